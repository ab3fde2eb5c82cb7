#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

// Natural logarithm and exponential for the per-sample signal paths. Inline, branch-free and table-driven
// with short polynomials, so their latency stays low inside a sample's dependency chain; accurate to about
// 1e-14 relative.
namespace oskel::fastmath {

namespace detail {

struct Tables {
    static constexpr int lnBits = 7;                         // 128 intervals of the mantissa
    static constexpr int expBits = 6;                        // 64 steps of 2^(j/64)
    std::array<double, 1 << lnBits> inverseCentre{};         // 1/c for the centre c of each mantissa interval
    std::array<double, 1 << lnBits> lnCentre{};              // ln c, matching the rounded inverse exactly
    std::array<std::uint64_t, 1 << expBits> twoToFraction{}; // bits of 2^(j/64)

    Tables() {
        for (int j = 0; j < (1 << lnBits); ++j) {
            const double centre = 1 + (j + 0.5) / (1 << lnBits);
            inverseCentre[j] = 1 / centre;
            lnCentre[j] = -std::log(inverseCentre[j]);
        }
        for (int j = 0; j < (1 << expBits); ++j)
            twoToFraction[j] =
                std::bit_cast<std::uint64_t>(std::exp2(static_cast<double>(j) / (1 << expBits)));
    }
};

inline const Tables tables;

// Whole numbers below 2^51 in magnitude to and from doubles through the bits of 1.5 · 2^52 + k: exact, and
// unlike the converting instructions available in vector form on every x86-64.
inline constexpr double wholeOffset = 6755399441055744.0; // 1.5 · 2^52
inline double toDouble(std::int64_t k) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(wholeOffset) + static_cast<std::uint64_t>(k)) -
           wholeOffset;
}

} // namespace detail

// ln x for positive, finite, normal x. The vector form (the same results) converts whole numbers through their
// bits, so loops of it vectorise; the scalar conversions are quicker one at a time.
template <bool vector = false> inline double ln(double x) {
    using detail::Tables;
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const auto k = static_cast<std::int64_t>(bits >> 52) - 1023;
    const double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull); // [1, 2)
    const auto j = static_cast<std::size_t>((bits >> (52 - Tables::lnBits)) & ((1u << Tables::lnBits) - 1));
    const double r = m * detail::tables.inverseCentre[j] - 1; // |r| < 1/256
    const double r2 = r * r;
    // ln(1 + r) to r⁵; the first term left out is below 1e-15.
    const double poly = (r - r2 * 0.5) + r2 * r * ((1.0 / 3 - r * 0.25) + r2 * 0.2);
    constexpr double ln2 = 0.6931471805599453094;
    const double whole = vector ? detail::toDouble(k) : static_cast<double>(k);
    return (whole * ln2 + detail::tables.lnCentre[j]) + poly;
}

// e^x for |x| < 700 (callers keep their arguments well inside that); vector form as for ln.
template <bool vector = false> inline double exp(double x) {
    using detail::Tables;
    constexpr int steps = 1 << Tables::expBits;
    constexpr double scale = steps / 0.6931471805599453094; // 64 / ln 2
    constexpr double round = detail::wholeOffset; // adding it rounds to a whole number
    constexpr double stepHigh = 6.93147180369123816490e-01 / steps; // ln 2 / 64 in two parts, the first short
    constexpr double stepLow = 1.90821492927058770002e-10 / steps;  // enough that kf · stepHigh is exact
    const double shifted = x * scale + round;
    const double kf = shifted - round;
    const double r = (x - kf * stepHigh) - kf * stepLow; // |r| ≤ ln 2 / 128
    const double r2 = r * r;
    // e^r to r⁵; the first term left out is below 1e-16.
    const double poly = (1 + r) + r2 * ((0.5 + r * (1.0 / 6)) + r2 * (1.0 / 24 + r * (1.0 / 120)));
    const auto whole = vector ? static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(shifted) -
                                                           std::bit_cast<std::uint64_t>(round))
                              : static_cast<std::int64_t>(kf);
    const std::uint64_t fraction =
        detail::tables.twoToFraction[static_cast<std::size_t>(whole & (steps - 1))];
    const double twoToWhole =
        std::bit_cast<double>(fraction + (static_cast<std::uint64_t>(whole >> Tables::expBits) << 52));
    return twoToWhole * poly;
}

} // namespace oskel::fastmath
