#pragma once

// Pink noise for the tests and the benchmarks, the same numbers for the same seed wherever it is made.
// Header only: the benchmarks use it too.

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace oskel::test {

// Paul Kellet's filter over white noise from `seed`, unscaled.
inline std::vector<double> kelletPink(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> white(0, 1);
    std::vector<double> y(count);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (double& v : y) {
        const double w = white(random);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
    }
    return y;
}

// Samples of y scaled to the given RMS, as floats.
inline std::vector<float> scaledToRms(const std::vector<double>& y, double rms) {
    double sum = 0;
    for (double v : y)
        sum += v * v;
    const double scale = rms / std::sqrt(sum / static_cast<double>(y.size()));
    std::vector<float> out(y.size());
    for (std::size_t i = 0; i < y.size(); ++i)
        out[i] = static_cast<float>(y[i] * scale);
    return out;
}

} // namespace oskel::test
