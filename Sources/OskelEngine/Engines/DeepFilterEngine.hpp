#pragma once

// The `clean` engine, Vantor Clean, on the DeepFilterNet library.

#include "Values/Cancellation.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <stop_token>
#include <vector>

struct DFState;

namespace oskel {

// "Vantor Clean": runs a whole recording through the DeepFilterNet library, in runs of up to a hundred
// frames, and removes the library's delay so the cleaned sound lines up sample for sample with the input.
class DeepFilterEngine {
public:
    static constexpr int sampleRate = 48000;
    static constexpr std::ptrdiff_t latencySamples = 1440;

    // Throws EngineError::modelMissing when there is no file at modelURL, couldNotStart when the
    // library refuses it. A limit of 100 dB or more means no limit.
    DeepFilterEngine(const std::filesystem::path& modelURL, float attenuationLimitDB);
    ~DeepFilterEngine();
    DeepFilterEngine(const DeepFilterEngine&) = delete;
    DeepFilterEngine& operator=(const DeepFilterEngine&) = delete;

    // Mono 48 kHz in, the same number of cleaned samples out; a non-finite sample is read as 0, a larger one
    // as plus or minus sampleBound. Reports progress every 100 frames; throws Cancelled (checked before each
    // run of at most 100 frames), EngineError::couldNotStart if the library gives non-finite sound.
    std::vector<float> clean(std::span<const float> samples, const Progress& progress = {},
                             std::stop_token stopToken = {});

    std::ptrdiff_t frameLength() const { return frameLength_; }
    // The delay removed from the library's output: latencySamples, or 0 where the limit is too small for the
    // library to clean at all and it passes its input through undelayed.
    std::ptrdiff_t latency() const { return latency_; }

private:
    DFState* state_;
    std::ptrdiff_t frameLength_;
    std::ptrdiff_t latency_;
    std::ptrdiff_t framesPerRun_; // whole blocks of the library, at most 100 frames where it can
};

} // namespace oskel
