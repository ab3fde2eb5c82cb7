#include "View/PlaybackCursor.hpp"

#include <algorithm>
#include <cmath>

namespace oskel {

namespace {

// out[i] = from[i] + v·(to[i] − from[i]), v moving toward `target` by at most `step` per sample before each
// sample (`to` may be `out`). Returns where v ends. The direction is settled once, outside the loop.
float rampedMix(float v, float target, float step, const float* from, const float* to, float* out,
                std::size_t count) {
    if (v < target) {
        for (std::size_t i = 0; i < count; ++i) {
            v = std::min(v + step, target);
            out[i] = from[i] + v * (to[i] - from[i]);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            v = std::max(v - step, target);
            out[i] = from[i] + v * (to[i] - from[i]);
        }
    }
    return v;
}

} // namespace

PlaybackCursor::PlaybackCursor(int sampleRate, double rampSeconds, double loopFadeSeconds)
    : enhancer_(sampleRate),
      rampPerSample_(static_cast<float>(1.0 / std::max(rampSeconds * sampleRate, 1.0))),
      loopFadeSamples_(static_cast<float>(std::max(std::round(loopFadeSeconds * sampleRate), 1.0))) {}

void PlaybackCursor::render(std::size_t frames, std::span<const float> dry, std::span<const float> wet,
                            float* into, float dryGain) {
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
        if (dryGain == 1) {
            renderRun(dry.data() + position, wet.data() + position, into + done, count);
        } else {
            // The scaled dry side in pieces on the stack: the run's result does not depend on where it is
            // split, as every state in it moves sample by sample.
            constexpr std::size_t piece = 256;
            float scaled[piece];
            for (std::size_t from = 0; from < count; from += piece) {
                const std::size_t n = std::min(piece, count - from);
                const float* d = dry.data() + position;
                for (std::size_t i = 0; i < n; ++i)
                    scaled[i] = d[i] * dryGain;
                renderRun(scaled, wet.data() + position, into + done + from, n);
                position += static_cast<std::int64_t>(n);
            }
        }
        position = stop;
        done += count;
        if (loops && position == loop->upper) {
            position = std::max<std::int64_t>(loop->lower, 0); // a loop reaching before the start begins at 0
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
    // then the Before/After mix, the loop fades and the peak. Settled mixes take loops without the ramp,
    // which the compiler can vectorise.
    if (currentStrength == targetStrength) {
        const float strength = currentStrength;
        for (std::size_t i = 0; i < count; ++i)
            out[i] = dry[i] + strength * (wet[i] - dry[i]);
    } else {
        currentStrength = rampedMix(currentStrength, targetStrength, rampPerSample_, dry, wet, out, count);
    }
    enhancer_.process(std::span<float>(out, count));

    if (currentAfter == targetAfter) {
        const float after = currentAfter;
        for (std::size_t i = 0; i < count; ++i)
            out[i] = dry[i] + after * (out[i] - dry[i]);
    } else {
        currentAfter = rampedMix(currentAfter, targetAfter, rampPerSample_, dry, out, out, count);
    }

    const float fade = loopFadeSamples_;
    const auto fadeLength = static_cast<std::int64_t>(fade);
    const auto runEnd = position + static_cast<std::int64_t>(count);
    if (loop) {
        // Fade out over the last samples before the loop's end; further from it the factor is exactly 1.
        const std::int64_t from = std::max({loop->lower, loop->upper - fadeLength + 1, position});
        const std::int64_t to = std::min(loop->upper, runEnd);
        for (std::int64_t at = from; at < to; ++at)
            out[at - position] *= static_cast<float>(loop->upper - at) / fade;
    }
    const auto fadingIn = static_cast<std::size_t>(std::min<std::int64_t>(loopFadeIn_, runEnd - position));
    for (std::size_t i = 0; i < fadingIn; ++i, --loopFadeIn_)
        out[i] *= 1.0f - static_cast<float>(loopFadeIn_) / (fade + 1.0f);

    float peak = outputPeak_;
    for (std::size_t i = 0; i < count; ++i)
        peak = std::max(peak, std::fabs(out[i]));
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
