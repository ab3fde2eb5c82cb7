#include "DeepFilterEngine.hpp"

#include "EngineError.hpp"
#include "capi/deep_filter.h"

#include <algorithm>
#include <limits>
#include <system_error>

namespace oskel {

namespace {
constexpr std::ptrdiff_t progressFrames = 100;
}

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
    // Runs of whole blocks keep the library from finishing a part-filled block at the end of each run.
    const std::uint64_t block = std::clamp<std::uint64_t>(df_get_block_length(state_), 1, progressFrames);
    framesPerRun_ = static_cast<std::ptrdiff_t>(progressFrames / block * block);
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
    std::vector<float> padded; // a run reaching past the input, padded with zeros
    std::ptrdiff_t nextReport = 0;

    for (std::ptrdiff_t i = 0; i < frames; i += framesPerRun_) {
        checkCancelled(stopToken);
        const std::ptrdiff_t count = std::min(framesPerRun_, frames - i);
        // Progress moves in steps of a hundred frames, each reported before the run that reaches it.
        for (; nextReport < i + count; nextReport += progressFrames)
            report(progress, static_cast<double>(nextReport) / static_cast<double>(frames));
        const std::ptrdiff_t start = i * f;
        const float* in = padded.data();
        if (start + count * f <= n) {
            in = samples.data() + start;
        } else {
            padded.assign(static_cast<std::size_t>(count * f), 0.0f);
            std::copy(samples.begin() + std::min(start, n), samples.end(), padded.begin());
            in = padded.data();
        }
        df_process_frames(state_, in, output.data() + start, static_cast<std::uint64_t>(count));
    }
    report(progress, 1.0);

    output.erase(output.begin(), output.begin() + latencySamples);
    output.resize(static_cast<std::size_t>(n));
    return output;
}

} // namespace oskel
