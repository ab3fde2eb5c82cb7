#pragma once

#include <span>
#include <vector>

namespace oskel {

// Cleanup strength: how much of the engine output replaces the original.
namespace Strength {

inline constexpr int defaultPercent = 80;
inline constexpr int minimumPercent = 0;
inline constexpr int maximumPercent = 100;

// The percent limited to 0...100.
int clampedPercent(int percent);
// The clamped percent as a fraction (80 gives 0.8).
float wetAmount(int percent);

// dry + (wet - dry) * amount, each step rounded to float on its own (no fused multiply-add), so the live
// mix and the rendered mix agree to the bit. The amount is not limited: values outside 0...1 extrapolate.
inline float mix(float dry, float wet, float amount) {
    const float difference = wet - dry;
    const float scaled = difference * amount;
    return dry + scaled;
}

// The element-wise mix, as long as the shorter input.
std::vector<float> mixed(std::span<const float> dry, std::span<const float> wet, float amount);

} // namespace Strength

} // namespace oskel
