#pragma once

// The `apple` engine on the desktop's voice-call noise suppressor, and the slice loop that lines its output
// up with the input.

#include "Values/Cancellation.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace oskel {

// The `apple` engine, "WebRTC Noise Suppression": the desktop's own voice-call noise suppressor run over
// the whole recording, with its processing delay removed so the result lines up sample for sample with
// the original. Holds nothing; every audio object lives for one clean() call.
class VoiceIsolationEngine {
public:
    static constexpr int sampleRate = 48000;
    // Cancellation and progress step (about 85 ms of sound).
    static constexpr std::size_t sliceFrames = 4096;
    // The suppressor takes 10 ms blocks.
    static constexpr std::size_t blockFrames = 480;
    // The suppressor's fixed delay at 48 kHz, where a click comes out; the same at every level (the
    // experimental suppressor, kept off, would change it). Below about 1 kHz its phase lags a few samples
    // more.
    static constexpr std::size_t latencyFrames = 334;
    // How much of the suppressor's output makes the result: all of it, nothing of the original mixed back.
    static constexpr double processedShare = 1.0;

    // True when a noise suppressor for 48 kHz mono can be made on this system. Checked once per process.
    static bool isAvailable();

    // Returns exactly samples.size() cleaned samples (mono, 48 kHz); a non-finite sample is read as 0, a
    // larger one as plus or minus sampleBound. Throws EngineError::couldNotStart
    // when the suppressor cannot be made or gives unusable sound, Cancelled when `stop` is requested
    // (checked before each slice). Progress is reported after each slice.
    std::vector<float> clean(std::span<const float> samples, const Progress& progress = {},
                             std::stop_token stop = {}) const;
};

namespace voice_isolation {

// One run of the noise suppressor over one input, frames past the input's end being silence. Output is
// delayed by VoiceIsolationEngine::latencyFrames against the input.
class Suppressor {
public:
    // Throws EngineError::couldNotStart when the suppressor cannot be made. `input` must outlive it.
    explicit Suppressor(std::span<const float> input);
    ~Suppressor();
    Suppressor(const Suppressor&) = delete;
    Suppressor& operator=(const Suppressor&) = delete;

    // Renders the next out.size() processed frames. Throws EngineError::couldNotStart on a failed block.
    void render(std::span<float> out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Fills its argument with the next frames of the processed (padded) input.
using RenderNext = std::function<void(std::span<float>)>;

// The slice loop: renders samples.size() + latency frames in slices of sliceFrames, checking `stop`
// before and reporting progress after each slice, drops the first `latency` frames and keeps
// samples.size(). Throws EngineError::couldNotStart for a short or non-finite result.
std::vector<float> renderAligned(std::span<const float> samples, std::size_t latency,
                                 const RenderNext& renderNext, const Progress& progress,
                                 std::stop_token stop);

} // namespace voice_isolation

} // namespace oskel
