#pragma once

// Live playback's render state, free of the audio device: position, the Before/After mix, the loop and the
// meter's peak.

#include "Sound/SpeechLevels.hpp"
#include "Sound/VoiceEnhancer.hpp"
#include "View/SoundTimeline.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace oskel {

// The per-sample render state of live playback: position, play state, the Before/After mix and the
// strength (both ramped so a change never clicks), an optional loop whose jumps are faded out and in, the
// output peak for the meter and a voice enhancer for live listening. Not thread-safe: its owner guards it.
struct PlaybackCursor {
    using Loop = LoopRange::SampleRange; // half-open: lower..<upper

    std::int64_t position = 0; // index of the next sample to play
    bool isPlaying = false;
    bool didFinish = false; // reached the end since the owner last cleared it
    float currentAfter = 0; // 0 = dry, 1 = processed
    float targetAfter = 0;
    float currentStrength = 1; // share of the wet sound in the processed mix
    float targetStrength = 1;
    std::optional<Loop> loop;

    PlaybackCursor(int sampleRate, double rampSeconds, double loopFadeSeconds);

    // Writes exactly `frames` samples to `into` (which must hold that many); renders silence when not
    // playing or past the end of the shorter of dry and wet, and stops with didFinish at the end. Each dry
    // sample is taken times `dryGain` first, exactly as from an array of dry[i] * dryGain, so a loudness-
    // matched original needs no array of its own.
    void render(std::size_t frames, std::span<const float> dry, std::span<const float> wet, float* into,
                float dryGain = 1);
    // Moves the position and clears the running state (loop fade, enhancer); mix, loop and play state stay.
    void seek(std::int64_t index);
    // The largest output magnitude since the previous call.
    float takePeak();
    void configureEnhancer(float clarity, float loudness, const SpeechLevels& levels);

    float outputPeak() const { return outputPeak_; }
    const VoiceEnhancer& enhancer() const { return enhancer_; }
    float rampPerSample() const { return rampPerSample_; }
    float loopFadeSamples() const { return loopFadeSamples_; }

private:
    // Renders `count` consecutive samples starting at `position` (no loop jump or end inside the run).
    void renderRun(const float* dry, const float* wet, float* out, std::size_t count);

    float outputPeak_ = 0;
    VoiceEnhancer enhancer_;
    float rampPerSample_;
    float loopFadeSamples_;
    std::int64_t loopFadeIn_ = 0;
};

} // namespace oskel
