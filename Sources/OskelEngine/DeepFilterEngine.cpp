#include "DeepFilterEngine.hpp"

#include "EngineError.hpp"
#include "capi/deep_filter.h"

#include <algorithm>
#include <limits>
#include <system_error>

namespace oskel {

DeepFilterEngine::DeepFilterEngine(const std::filesystem::path& modelURL, float attenuationLimitDB) {
    std::error_code error;
    if (!std::filesystem::exists(modelURL, error)) throw EngineError::modelMissing();
    state_ = df_create(modelURL.c_str(), attenuationLimitDB, nullptr);
    if (!state_) throw EngineError::couldNotStart();
    const std::uint64_t length = df_get_frame_length(state_);
    // Every frame divides by the length; an absurd one is refused rather than divided by.
    if (length == 0 || length > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        df_free(state_);
        throw EngineError::couldNotStart();
    }
    frameLength_ = static_cast<std::ptrdiff_t>(length);
}

DeepFilterEngine::~DeepFilterEngine() {
    df_free(state_);
}

std::vector<float> DeepFilterEngine::clean(std::span<const float> samples, const Progress& progress,
                                           std::stop_token stopToken) {
    const auto n = static_cast<std::ptrdiff_t>(samples.size());
    if (n == 0) return {};
    const std::ptrdiff_t f = frameLength_;
    const std::ptrdiff_t total = n + latencySamples;
    const std::ptrdiff_t frames = (total + f - 1) / f;
    std::vector<float> output(static_cast<std::size_t>(frames * f), 0.0f);
    std::vector<float> inFrame(static_cast<std::size_t>(f));
    std::vector<float> outFrame(static_cast<std::size_t>(f));

    for (std::ptrdiff_t i = 0; i < frames; ++i) {
        if (i % 100 == 0) {
            checkCancelled(stopToken);
            report(progress, static_cast<double>(i) / static_cast<double>(frames));
        }
        const std::ptrdiff_t start = i * f;
        const std::ptrdiff_t available = std::clamp<std::ptrdiff_t>(n - start, 0, f);
        std::copy_n(samples.begin() + start, available, inFrame.begin());
        std::fill(inFrame.begin() + available, inFrame.end(), 0.0f);
        df_process_frame(state_, inFrame.data(), outFrame.data());
        std::copy(outFrame.begin(), outFrame.end(), output.begin() + start);
    }
    report(progress, 1.0);

    output.erase(output.begin(), output.begin() + latencySamples);
    output.resize(static_cast<std::size_t>(n));
    return output;
}

} // namespace oskel
