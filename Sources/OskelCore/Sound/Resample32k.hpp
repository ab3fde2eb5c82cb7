#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace oskel {

// Conversion of 48 kHz sound to 32 kHz (2 up, 3 down) for the sound classifier, which hears up to 15 kHz.
// A Kaiser-windowed sinc low-pass at 96 kHz keeps 0–14 kHz flat and is down 90 dB from 17 kHz, so what
// folds back lands above the classifier's top band. Output sample j sits on input sample 1.5·j; any
// output can be computed on its own, so long recordings are converted piece by piece.
namespace Resample32k {

// Filter taps on each side of the centre, at 96 kHz.
inline constexpr std::size_t halfLength = 96;

// ⌈2·n / 3⌉: the outputs whose position lies inside the input.
std::size_t outputLength(std::size_t inputLength);

// out[k] = output sample first + k of `input`, the input counting as silence outside its span (so outputs
// before 0 or past the end are allowed and fade to zero). Allocates nothing.
void render(std::span<const float> input, std::ptrdiff_t first, std::span<float> out);

// The whole input converted.
std::vector<float> convert(std::span<const float> input);

} // namespace Resample32k
} // namespace oskel
