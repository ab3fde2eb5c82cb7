/*
 * Downsamples 48 kHz float sound to 16 kHz by running a 63-tap low-pass filter only at every third
 * input position. coefficients builds the normalised taps, and filter applies them at input
 * 3·(first + o). Both toSixteenKilohertz overloads go through that same path, which is why a
 * block's output equals the matching slice of the whole conversion.
 */
#include "Sound/Resample.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace oskel::Resample {

namespace {

// Index of the middle tap of taps 0…62, so h[centre] multiplies the input at mid itself.
constexpr int centre = 31;

void filter(std::span<const float> samples, std::size_t first, std::span<float> out,
            const std::array<float, tapCount>& h) {
    const auto n = static_cast<std::ptrdiff_t>(samples.size());
    for (std::size_t o = 0; o < out.size(); ++o) {
        // Output o of the block is global output first + o; e.g. first 10, o 2 centres on input 36
        // and reads inputs 5…67.
        const auto mid = static_cast<std::ptrdiff_t>(3 * (first + o));
        const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, mid - centre);
        // Taps that would fall before input 0 or past the last sample are skipped, not read as
        // zeros past the buffer.
        const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(mid + centre, n - 1);
        float sum = 0;
        for (std::ptrdiff_t k = lo; k <= hi; ++k)
            sum += samples[k] * h[k - mid + centre];
        out[o] = sum;
    }
}

} // namespace

std::array<float, tapCount> coefficients() {
    constexpr double fc = 7000.0 / 48000.0;
    constexpr double pi = std::numbers::pi;
    std::array<double, tapCount> raw{};
    for (int i = 0; i < static_cast<int>(tapCount); ++i) {
        const int d = i - centre;
        // At d == 0 the sinc's limit, 2·fc, avoids a division by zero.
        const double ideal = d == 0 ? 2 * fc : std::sin(2 * pi * fc * d) / (pi * d);
        // Blackman window over i = 0…62, so both end taps get weight 0.
        const double window = 0.42 - 0.5 * std::cos(2 * pi * i / 62.0) + 0.08 * std::cos(4 * pi * i / 62.0);
        raw[i] = ideal * window;
    }
    // Dividing by the tap sum makes the float taps add up to 1 (up to rounding), so a constant
    // passes at full level away from the ends.
    double sum = 0;
    for (double r : raw)
        sum += r;
    std::array<float, tapCount> h{};
    for (std::size_t i = 0; i < tapCount; ++i)
        h[i] = static_cast<float>(raw[i] / sum);
    return h;
}

std::size_t outputLength(std::size_t inputLength) {
    // Ceiling of N / 3, one output per input 0, 3, 6, …; e.g. 7 inputs give 3 outputs, on inputs
    // 0, 3 and 6.
    return (inputLength + 2) / 3;
}

std::vector<float> toSixteenKilohertz(std::span<const float> samples) {
    std::vector<float> out(outputLength(samples.size()));
    filter(samples, 0, out, coefficients());
    return out;
}

void toSixteenKilohertz(std::span<const float> samples, std::size_t first, std::span<float> out) {
    // Checked only in builds with assertions on; past that, filter would write beyond the wanted
    // block.
    assert(first + out.size() <= outputLength(samples.size()));
    filter(samples, first, out, coefficients());
}

} // namespace oskel::Resample
