/*
 * Turns cleanup-strength percents into wet fractions and blends original and engine samples one by
 * one through Strength::mix, so rendered output matches the live mix.
 */
#include "Sound/Strength.hpp"

#include "Sound/LargeBuffer.hpp"

#include <algorithm>

namespace oskel::Strength {

int clampedPercent(int percent) {
    return std::min(std::max(percent, minimumPercent), maximumPercent);
}

float wetAmount(int percent) {
    // Clamping first keeps the fraction within 0...1: 150 gives 1.0 and -5 gives 0.
    return static_cast<float>(clampedPercent(percent)) / 100;
}

std::vector<float> mixed(std::span<const float> dry, std::span<const float> wet, float amount) {
    const std::size_t n = std::min(dry.size(), wet.size());
    auto out = largeBuffer(n);
    const float* d = dry.data();
    const float* w = wet.data();
    float* o = out.data();
    for (std::size_t i = 0; i < n; ++i)
        o[i] = mix(d[i], w[i], amount);
    return out;
}

} // namespace oskel::Strength
