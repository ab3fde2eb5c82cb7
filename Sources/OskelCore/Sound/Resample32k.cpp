#include "Sound/Resample32k.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace oskel::Resample32k {

namespace {

constexpr double inputRate = 48000;
constexpr double cutoffHz = 15500; // -6 dB point
constexpr double kaiserBeta = 8.0;
constexpr std::size_t taps = halfLength + 1; // taps of the longer phase

// Zeroth-order modified Bessel function of the first kind, by its series.
double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

// The two polyphase branches in input order. An output on an even 96 kHz position (even j) meets the input
// at the even taps, -halfLength…halfLength (97 of them); an odd one at the odd taps (96, the last is 0).
struct Phases {
    std::array<std::array<float, taps>, 2> h{};
};

const Phases& phases() {
    static const Phases table = [] {
        Phases p;
        const double rate = 2 * inputRate;
        const double m = static_cast<double>(halfLength);
        for (int phase = 0; phase < 2; ++phase) {
            double sum = 0;
            std::array<double, taps> raw{};
            for (std::size_t k = 0; k < taps; ++k) {
                // tap offset from the centre, in 96 kHz samples, from +halfLength (earliest input) down
                const double offset = m - static_cast<double>(2 * k) - phase;
                if (offset < -m) break;
                const double x = 2 * cutoffHz / rate * offset;
                const double sinc =
                    offset == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                const double r = offset / m;
                const double window =
                    besselI0(kaiserBeta * std::sqrt(std::max(0.0, 1 - r * r))) / besselI0(kaiserBeta);
                raw[k] = sinc * window;
                sum += raw[k];
            }
            // Each branch on its own passes a constant unchanged.
            for (std::size_t k = 0; k < taps; ++k)
                p.h[phase][k] = static_cast<float>(raw[k] / sum);
        }
        return p;
    }();
    return table;
}

} // namespace

std::size_t outputLength(std::size_t inputLength) {
    return (2 * inputLength + 2) / 3;
}

void render(std::span<const float> input, std::ptrdiff_t first, std::span<float> out) {
    const Phases& p = phases();
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    const auto half = static_cast<std::ptrdiff_t>(halfLength);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const std::ptrdiff_t j = first + static_cast<std::ptrdiff_t>(k);
        const std::ptrdiff_t centre = 3 * j; // 96 kHz position
        const int phase = static_cast<int>(((centre % 2) + 2) % 2);
        // first input i with 2i >= centre - half; centre - half has the phase's parity, so this is exact
        const std::ptrdiff_t i0 = (centre - half + phase) / 2;
        const float* h = p.h[static_cast<std::size_t>(phase)].data();
        const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(taps) - phase;
        if (i0 >= 0 && i0 + count <= n) {
            const float* x = input.data() + i0;
            // Independent partial sums let the compiler keep them in vector registers.
            float acc[8] = {};
            std::ptrdiff_t t = 0;
            for (; t + 8 <= count; t += 8)
                for (int l = 0; l < 8; ++l)
                    acc[l] += x[t + l] * h[t + l];
            float sum = 0;
            for (; t < count; ++t)
                sum += x[t] * h[t];
            out[k] = sum + ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
        } else {
            float sum = 0;
            const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, -i0);
            const std::ptrdiff_t to = std::min<std::ptrdiff_t>(count, n - i0);
            for (std::ptrdiff_t t = from; t < to; ++t)
                sum += input[static_cast<std::size_t>(i0 + t)] * h[t];
            out[k] = sum;
        }
    }
}

std::vector<float> convert(std::span<const float> input) {
    std::vector<float> out(outputLength(input.size()));
    render(input, 0, out);
    return out;
}

} // namespace oskel::Resample32k
