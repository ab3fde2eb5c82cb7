#include "Engines/DeepFilterEngine.hpp"

#include "DfNetwork.hpp"
#include "Sound/SampleBound.hpp"
#include "Values/EngineError.hpp"
#include "capi/deep_filter.h"

#include <algorithm>
#include <cmath>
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
    // The library's own rule for when it passes the input through (a factor of exactly 1 keeps it all).
    const std::optional<float> keep = df::attenuationFactor(attenuationLimitDB);
    latency_ = keep && *keep == 1.0f ? 0 : latencySamples;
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
    const std::ptrdiff_t total = n + latency_;
    const std::ptrdiff_t frames = (total + f - 1) / f;
    std::vector<float> output(static_cast<std::size_t>(frames * f), 0.0f);
    std::vector<float> run; // the input of one run, bounded, padded with zeros past the input's end
    std::ptrdiff_t nextReport = 0;

    for (std::ptrdiff_t i = 0; i < frames; i += framesPerRun_) {
        checkCancelled(stopToken);
        const std::ptrdiff_t count = std::min(framesPerRun_, frames - i);
        // Progress moves in steps of a hundred frames, each reported before the run that reaches it.
        for (; nextReport < i + count; nextReport += progressFrames)
            report(progress, static_cast<double>(nextReport) / static_cast<double>(frames));
        const std::ptrdiff_t start = i * f;
        // Every run goes through a bounded copy: one NaN, infinity or absurd value reaching the library
        // would stay in its filter and normalisation states and spoil the rest of the recording.
        const std::ptrdiff_t end = std::min(start + count * f, n);
        run.assign(static_cast<std::size_t>(count * f), 0.0f);
        if (start < end)
            copyBounded(
                samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), run);
        df_process_frames(state_, run.data(), output.data() + start, static_cast<std::uint64_t>(count));
    }
    report(progress, 1.0);
    // Bounded input gives finite sound; anything else is a broken library, not a result to keep.
    if (!std::all_of(output.begin(), output.end(), [](float v) { return std::isfinite(v); }))
        throw EngineError::couldNotStart();

    output.erase(output.begin(), output.begin() + latency_);
    output.resize(static_cast<std::size_t>(n));
    return output;
}

} // namespace oskel
