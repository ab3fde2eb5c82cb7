#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace oskel {

// 48 kHz to 16 kHz: a 63-tap windowed-sinc low-pass (7 kHz cut-off, Blackman window, unity gain at 0 Hz),
// keeping every third filter position. Output j is centred on input 3j; windows cut by the ends are not
// renormalised.
namespace Resample {

inline constexpr std::size_t tapCount = 63;

// The normalised filter, recomputed on every call.
std::array<float, tapCount> coefficients();

// (N + 2) / 3 samples for N input samples.
std::size_t outputLength(std::size_t inputLength);

std::vector<float> toSixteenKilohertz(std::span<const float> samples);

// Output samples first ..< first + out.size() of toSixteenKilohertz(samples), bit for bit, without
// making the whole output: long recordings are converted block by block.
void toSixteenKilohertz(std::span<const float> samples, std::size_t first, std::span<float> out);

} // namespace Resample
} // namespace oskel
