#include "PlaybackCursor.hpp"

#include <algorithm>
#include <cmath>

namespace oskel {

namespace {

float rampToward(float current, float target, float step) {
    return current < target ? std::min(current + step, target) : std::max(current - step, target);
}

} // namespace

PlaybackCursor::PlaybackCursor(int sampleRate, double rampSeconds, double loopFadeSeconds)
    : enhancer_(sampleRate),
      rampPerSample_(static_cast<float>(1.0 / std::max(rampSeconds * sampleRate, 1.0))),
      loopFadeSamples_(static_cast<float>(std::max(std::round(loopFadeSeconds * sampleRate), 1.0))) {}

void PlaybackCursor::render(std::size_t frames, std::span<const float> dry, std::span<const float> wet,
                            float* into) {
    const auto end = static_cast<std::int64_t>(std::min(dry.size(), wet.size()));
    const bool playing = isPlaying;
    if (!playing) {
        std::fill(into, into + frames, 0.0f);
        return;
    }
    if (position < 0) position = 0; // the owner may write the position directly

    std::size_t done = 0;
    while (done < frames && position < end) {
        // A run ends at the block's end, the sound's end or the loop's upper bound, where the jump happens.
        std::int64_t stop = std::min(end, position + static_cast<std::int64_t>(frames - done));
        const bool loops = loop && loop->lower < loop->upper;
        if (loops && position < loop->upper) stop = std::min(stop, loop->upper);
        const auto count = static_cast<std::size_t>(stop - position);
        renderRun(dry.data() + position, wet.data() + position, into + done, count);
        position = stop;
        done += count;
        if (loops && position == loop->upper) {
            position = loop->lower;
            loopFadeIn_ = static_cast<std::int64_t>(loopFadeSamples_);
            enhancer_.reset();
        }
    }
    std::fill(into + done, into + frames, 0.0f);
    if (position >= end) {
        isPlaying = false;
        didFinish = true;
    }
}

void PlaybackCursor::renderRun(const float* dry, const float* wet, float* out, std::size_t count) {
    // Strength mix first, then the enhancer over the whole run at once (same result as sample by sample),
    // then the Before/After mix and the loop fades.
    float strength = currentStrength;
    for (std::size_t i = 0; i < count; ++i) {
        strength = rampToward(strength, targetStrength, rampPerSample_);
        out[i] = dry[i] + strength * (wet[i] - dry[i]);
    }
    currentStrength = strength;
    enhancer_.process(std::span<float>(out, count));

    const float fade = loopFadeSamples_;
    const auto fadeLength = static_cast<std::int64_t>(fade);
    const bool hasLoop = loop.has_value();
    const std::int64_t lower = hasLoop ? loop->lower : 0, upper = hasLoop ? loop->upper : 0;
    float after = currentAfter;
    float peak = outputPeak_;
    for (std::size_t i = 0; i < count; ++i) {
        after = rampToward(after, targetAfter, rampPerSample_);
        float sample = dry[i] + after * (out[i] - dry[i]);
        const std::int64_t at = position + static_cast<std::int64_t>(i);
        // Fade out over the last samples before the loop's end; further from it the factor is exactly 1.
        if (hasLoop && lower <= at && at < upper && upper - at < fadeLength)
            sample *= static_cast<float>(upper - at) / fade;
        if (loopFadeIn_ > 0) {
            sample *= 1.0f - static_cast<float>(loopFadeIn_) / (fade + 1.0f);
            --loopFadeIn_;
        }
        out[i] = sample;
        peak = std::max(peak, std::fabs(sample));
    }
    currentAfter = after;
    outputPeak_ = peak;
}

void PlaybackCursor::seek(std::int64_t index) {
    position = std::max<std::int64_t>(index, 0);
    loopFadeIn_ = 0;
    enhancer_.reset();
}

float PlaybackCursor::takePeak() {
    const float peak = outputPeak_;
    outputPeak_ = 0;
    return peak;
}

void PlaybackCursor::configureEnhancer(float clarity, float loudness, const SpeechLevels& levels) {
    enhancer_.configure(clarity, loudness, levels);
}

} // namespace oskel
