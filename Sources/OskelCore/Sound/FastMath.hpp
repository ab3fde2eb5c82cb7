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
    // The vector forms' 16-entry tables, which fit in registers.
    alignas(64) double vectorInverseCentre[16]{};
    alignas(64) double vectorLnCentre[16]{};
    alignas(64) double vectorTwoToFraction[16]{};

    Tables() {
        for (int j = 0; j < (1 << lnBits); ++j) {
            const double centre = 1 + (j + 0.5) / (1 << lnBits);
            inverseCentre[j] = 1 / centre;
            lnCentre[j] = -std::log(inverseCentre[j]);
        }
        for (int j = 0; j < (1 << expBits); ++j)
            twoToFraction[j] =
                std::bit_cast<std::uint64_t>(std::exp2(static_cast<double>(j) / (1 << expBits)));
        for (int j = 0; j < 16; ++j) {
            vectorInverseCentre[j] = 1 / (1 + (j + 0.5) / 16);
            vectorLnCentre[j] = -std::log(vectorInverseCentre[j]);
            vectorTwoToFraction[j] = std::exp2(j / 16.0);
        }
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

#if defined(__GNUC__) && !defined(__clang__)
// ln and exp on whole vectors of 8 doubles, for code built for AVX-512 (GCC vector types, always inlined into
// it). Loads lane by lane from tables would cost more than the arithmetic, so these use 16-entry tables held
// in registers and picked from by one vpermt2pd each, with longer polynomials to make up for the coarser
// steps; accurate to about 1e-14 relative like the scalar ones. (With AVX2's 4 lanes a 16-entry pick takes
// two two-register permutes and a blend, which measured slower than the four loads.)
// The vectors pass by value only within code inlined into one built for their width: no ABI concerns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
namespace vector {

template <int w> struct Lanes; // 8 only
template <> struct Lanes<8> {
    typedef double V __attribute__((vector_size(8 * sizeof(double))));
    typedef std::int64_t I __attribute__((vector_size(8 * sizeof(double))));
    typedef std::uint64_t U __attribute__((vector_size(8 * sizeof(double))));
    typedef double Unaligned __attribute__((vector_size(8 * sizeof(double)), aligned(8), may_alias));
};

template <int w> class Math {
public:
    using V = typename Lanes<w>::V;
    using I = typename Lanes<w>::I;
    using U = typename Lanes<w>::U;

    [[gnu::always_inline]] Math() {
        load(inverseCentre_, detail::tables.vectorInverseCentre);
        load(lnCentre_, detail::tables.vectorLnCentre);
        load(twoToFraction_, detail::tables.vectorTwoToFraction);
    }

    // ln x for positive, finite, normal x.
    [[gnu::always_inline]] V ln(V x) const {
        const U bits = reinterpret_cast<U>(x);
        const V m = reinterpret_cast<V>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull); // [1, 2)
        const I j = reinterpret_cast<I>(bits >> 48); // the mantissa's top four bits: pick takes j modulo 16
        const V r = m * pick(inverseCentre_, j) - 1; // |r| < 1/32
        const V r2 = r * r;
        // ln(1 + r) to r⁹; the first term left out is below 1e-16.
        const V high = (1.0 / 3 - r * 0.25) +
                       r2 * ((0.2 - r * (1.0 / 6)) + r2 * ((1.0 / 7 - r * 0.125) + r2 * (1.0 / 9)));
        const V poly = (r - r2 * 0.5) + r2 * r * high;
        // The exponent k = (bits >> 52) - 1023 as a double, through the bits of 1.5 · 2^52 + k.
        const V whole = reinterpret_cast<V>((bits >> 52) + (wholeBits - 1023)) - detail::wholeOffset;
        return (whole * 0.6931471805599453094 + pick(lnCentre_, j)) + poly;
    }

    // e^x for |x| < 700.
    [[gnu::always_inline]] V exp(V x) const {
        constexpr double scale = 16 / 0.6931471805599453094; // 16 / ln 2
        // ln 2 / 16 in two parts, the first short enough that kf · stepHigh is exact.
        constexpr double stepHigh = 6.93147180369123816490e-01 / 16;
        constexpr double stepLow = 1.90821492927058770002e-10 / 16;
        const V shifted = x * scale + detail::wholeOffset; // rounds to a whole number
        const V kf = shifted - detail::wholeOffset;
        const V r = (x - kf * stepHigh) - kf * stepLow; // |r| ≤ ln 2 / 32
        const V r2 = r * r;
        // e^r to r⁶; the first term left out is below 1e-15.
        const V poly =
            (1 + r) + r2 * ((0.5 + r * (1.0 / 6)) + r2 * ((1.0 / 24 + r * (1.0 / 120)) + r2 * (1.0 / 720)));
        const U k = reinterpret_cast<U>(shifted) - wholeBits;
        const U j = k & 15;
        // 2^(k / 16) as 2^(j / 16) with floor(k / 16) added to its exponent (k - j is 16 · floor(k / 16)).
        const U scaleBits =
            reinterpret_cast<U>(pick(twoToFraction_, reinterpret_cast<I>(j))) + ((k - j) << 48);
        return reinterpret_cast<V>(scaleBits) * poly;
    }

private:
    static constexpr std::uint64_t wholeBits = std::bit_cast<std::uint64_t>(detail::wholeOffset);
    using Table = V[16 / w];

    [[gnu::always_inline]] static void load(Table& table, const double* values) {
        for (int part = 0; part < 16 / w; ++part)
            for (int lane = 0; lane < w; ++lane)
                table[part][lane] = values[part * w + lane];
    }
    // Entry j modulo 16 of each lane.
    [[gnu::always_inline]] static V pick(const Table& table, I j) {
        return __builtin_shuffle(table[0], table[1], j);
    }

    Table inverseCentre_, lnCentre_, twoToFraction_;
};

} // namespace vector
#pragma GCC diagnostic pop
#endif

} // namespace oskel::fastmath
