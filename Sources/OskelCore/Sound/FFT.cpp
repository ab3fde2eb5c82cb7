#include "Sound/FFT.hpp"

#include "Sound/CpuFeatures.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

namespace oskel {

FFT::FFT(int n) {
    // Anything else would index past the tables in transform().
    if (n < 0 || (n & (n - 1)) != 0)
        throw std::invalid_argument("FFT size must be 0 or a power of two, not " + std::to_string(n));
    const auto count = static_cast<std::size_t>(n);
    size = n;
    while ((std::size_t{1} << levels) < count)
        ++levels;
    cosines.resize(count / 2);
    sines.resize(count / 2);
    for (std::size_t k = 0; k < count / 2; ++k) {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / n;
        cosines[k] = std::cos(angle);
        sines[k] = std::sin(angle);
    }
    reversed.resize(count);
    for (std::size_t j = 0; j < count; ++j) {
        std::size_t r = 0;
        for (int bit = 0; bit < levels; ++bit)
            if (j & (std::size_t{1} << bit)) r |= std::size_t{1} << (levels - 1 - bit);
        reversed[j] = static_cast<int>(r);
    }
    stageCosines_.resize(count);
    stageSines_.resize(count);
    for (std::size_t m = 2; m <= count; m <<= 1)
        for (std::size_t j = 0; j < m / 2; ++j) {
            stageCosines_[m / 2 + j] = cosines[j * (count / m)];
            stageSines_[m / 2 + j] = sines[j * (count / m)];
        }
}

namespace {

inline void butterfly(double& uRe, double& uIm, double& vRe, double& vIm, double c, double d) {
    const double tRe = c * vRe + d * vIm;
    const double tIm = c * vIm - d * vRe;
    vRe = uRe - tRe;
    vIm = uIm - tIm;
    uRe = tRe + uRe;
    uIm = tIm + uIm;
}

// The stages' inner loop is most of the work; on x86-64 GCC also builds an AVX2 copy, chosen at load
// time. AVX2 brings no fused multiply-add, so both copies give the same bits.
#if OSKEL_HAS_TARGET_CLONES
#define OSKEL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define OSKEL_VECTOR_CLONES
#endif

// One block of a stage: upper halves u, lower halves v, twiddles c and d, all `half` long and apart.
OSKEL_VECTOR_CLONES void block(double* __restrict uRe, double* __restrict uIm, double* __restrict vRe,
                               double* __restrict vIm, const double* __restrict c, const double* __restrict d,
                               std::size_t half) {
    for (std::size_t j = 0; j < half; ++j) {
        const double tRe = c[j] * vRe[j] + d[j] * vIm[j];
        const double tIm = c[j] * vIm[j] - d[j] * vRe[j];
        vRe[j] = uRe[j] - tRe;
        vIm[j] = uIm[j] - tIm;
        uRe[j] = tRe + uRe[j];
        uIm[j] = tIm + uIm[j];
    }
}

} // namespace

void FFT::transform(std::span<double> real, std::span<double> imaginary) const {
    const auto n = static_cast<std::size_t>(size);
    if (real.size() < n || imaginary.size() < n)
        throw std::invalid_argument("FFT input is shorter than the transform size");
    if (n == 0) return;
    double* __restrict re = real.data();
    double* __restrict im = imaginary.data();
    for (std::size_t i = 0; i < n; ++i) {
        const auto j = static_cast<std::size_t>(reversed[i]);
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    if (n < 2) return;
    std::size_t m = 2;
    if (n >= 4) {
        // The two shortest stages together, block by block: their inner loops are too short to pay.
        const double c1 = cosines[0], d1 = sines[0];
        const double c2 = cosines[0], d2 = sines[0], c3 = cosines[n / 4], d3 = sines[n / 4];
        for (std::size_t s = 0; s < n; s += 4) {
            butterfly(re[s], im[s], re[s + 1], im[s + 1], c1, d1);
            butterfly(re[s + 2], im[s + 2], re[s + 3], im[s + 3], c1, d1);
            butterfly(re[s], im[s], re[s + 2], im[s + 2], c2, d2);
            butterfly(re[s + 1], im[s + 1], re[s + 3], im[s + 3], c3, d3);
        }
        m = 8;
    }
    for (; m <= n; m <<= 1) {
        const std::size_t half = m / 2;
        for (std::size_t s = 0; s < n; s += m)
            block(re + s, im + s, re + s + half, im + s + half, stageCosines_.data() + half,
                  stageSines_.data() + half, half);
    }
}

} // namespace oskel
