#pragma once

#include <algorithm>
#include <cmath>
#include <span>

namespace oskel {

// The largest sample magnitude the cleanup engines and the renderer take in: 8, which is +18 dB over full
// scale. Float recordings can carry peaks over full scale, a few dB in practice, and those pass untouched;
// beyond that a sample can only be damage (3e38 in a float file). Within the bound, squares and sums over a
// frame stay far from float overflow in every engine (a 960-point spectrum's power at most about 6e7), and a
// single damaged sample weighs no more in the loudness measure than a loud click.
inline constexpr float sampleBound = 8.0f;

// A sample as the engines and the renderer take it: not finite gives 0 (a dropout, not a poisoned filter
// state), anything else is clamped to plus or minus sampleBound.
inline float boundedSample(float x) {
    return std::isfinite(x) ? std::clamp(x, -sampleBound, sampleBound) : 0.0f;
}

// Copies `from` into `to` (of at least the same size) through boundedSample.
void copyBounded(std::span<const float> from, std::span<float> to);
// The same in place.
void bound(std::span<float> samples);

} // namespace oskel
