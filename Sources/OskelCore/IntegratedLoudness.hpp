#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace oskel {

// Integrated loudness of 48 kHz mono sound (BS.1770: K-weighting, gated 400 ms blocks) and normalisation to a
// loudness target under a -1 dBTP ceiling.
namespace IntegratedLoudness {

// -1 dBTP as a linear amplitude.
inline constexpr double ceiling = 0.8912509381337456;

// Loudness in LUFS; nothing for empty input or when no block passes the gates. Input shorter than 400 ms is
// measured as one block. Samples that are not finite are measured as silence.
std::optional<double> measure(std::span<const float> samples);

namespace detail {
// Whether K-weighting runs eight samples at a time on AVX2/FMA (else sample by sample); tests switch to the
// plain form to check it on machines that have AVX2 (not thread-safe: set before runs).
bool haveAvx2Fma();
void useAvx2(bool enabled);
} // namespace detail

// Brings the sound to the target (gain limited to -24...+18 dB), limiting its true peak to the ceiling.
// No or a non-finite target, unmeasurable sound or a true peak of 0 return the input unchanged.
std::vector<float> normalize(std::span<const float> samples, std::optional<double> target);

} // namespace IntegratedLoudness

// True-peak envelope by 4x interpolation.
namespace TruePeak {

// Three interpolation phases (at 0.25, 0.5, 0.75 of a sample) of 12 taps each; built once.
const std::array<std::array<double, 12>, 3>& coefficients();

// One value per sample: the estimated true-peak magnitude around it.
std::vector<float> envelope(std::span<const float> samples);

} // namespace TruePeak

// Look-ahead limiter for 48 kHz sound: instant attack, 80 ms release, 5 ms look-ahead, no delay.
namespace PeakLimiter {

inline constexpr double release = 0.0002603827611897813; // 1 - e^(-1/(0.08 * 48000))
inline constexpr std::ptrdiff_t lookAhead = 240;

// Hands every limited, gained sample with its index to emit, in order, unclamped.
template <class Emit>
void run(std::span<const float> samples, std::span<const float> peaks, double gain, double ceiling,
         Emit&& emit);

// The limited, gained samples, each clamped to the ceiling.
std::vector<float> apply(std::span<const float> samples, std::span<const float> peaks, double gain,
                         double ceiling);

namespace detail {
// out[t] = min(in[t], in[t + width]) for t < count.
void pairMinima(const double* in, double* out, std::ptrdiff_t count, std::ptrdiff_t width);
} // namespace detail

template <class Emit>
void run(std::span<const float> samples, std::span<const float> peaks, double gain, double ceiling,
         Emit&& emit) {
    constexpr std::ptrdiff_t L = lookAhead;
    const auto count = static_cast<std::ptrdiff_t>(samples.size());
    const auto peakCount = static_cast<std::ptrdiff_t>(peaks.size());

    // Moving average of the smoothed gain over L steps.
    std::array<double, L> recent;
    recent.fill(1);
    double recentSum = L;
    std::ptrdiff_t oldest = 0;
    // The smoothed gain is kept as its distance from 1: the release, s += (1 - s) * release, then scales that
    // distance by 1 - release, and holding the gain at most the lowest needed keeps the distance at least
    // 1 - lowest. One product and one maximum per step carry the running value.
    constexpr double keep = 1 - release, keepTwice = keep * keep;
    double reduction = 0;
    // The average's divisor and the gain in one factor.
    const double scale = gain / L;

    // Worked out in stretches: first the gains each step needs, independent of each other (so the divisions
    // vectorise), then the running sums of the smoothed gain, a loop that carries only the running state,
    // then the gained samples, which depend on nothing before them.
    constexpr std::ptrdiff_t stretch = 512;
    std::array<double, stretch> sums;
    // The needed gains of the last L - 1 steps before the stretch (1 before the first step: no gain needed
    // is above 1, so they do not change a minimum), then the stretch's own.
    std::array<double, L - 1 + stretch> window, half, spare;
    const double* minima = half.data(); // over the 128 steps from each step of the window on
    bool limitedBefore = false;         // whether a step of the stretch before needed limiting
    std::fill(window.begin(), window.begin() + (L - 1), 1.0);
    double* needs = window.data() + (L - 1);
    const std::ptrdiff_t steps = count + 2 * L - 2;
    for (std::ptrdiff_t base = 0; base < steps; base += stretch) {
        const std::ptrdiff_t end = std::min(base + stretch, steps);
        // Step i needs the gain of sample i - (L - 1), or none outside the sound.
        const std::ptrdiff_t from = std::clamp<std::ptrdiff_t>(L - 1 - base, 0, end - base);
        const std::ptrdiff_t to = std::clamp<std::ptrdiff_t>(count + L - 1 - base, from, end - base);
        const std::ptrdiff_t firstSample = base - (L - 1);
        std::fill(needs, needs + from, 1.0);
        const std::ptrdiff_t withPeaks = std::clamp<std::ptrdiff_t>(peakCount - firstSample, from, to);
        const float* peak = peaks.data();
        // Whether any level is above the ceiling, from the bits: for values that are not negative the
        // difference ceiling - p has its sign bit set exactly when p > ceiling (integer steps vectorise).
        const auto ceilingBits = std::bit_cast<std::int64_t>(ceiling);
        std::int64_t above = 0;
        for (std::ptrdiff_t j = from; j < withPeaks; ++j) {
            const double p = gain * peak[firstSample + j];
            above |= ceilingBits - std::bit_cast<std::int64_t>(p);
            needs[j] = p;
        }
        for (std::ptrdiff_t j = withPeaks; j < to; ++j) {
            const double p = gain * std::abs(samples[firstSample + j]);
            above |= ceilingBits - std::bit_cast<std::int64_t>(p);
            needs[j] = p;
        }
        const bool limiting = above < 0;
        if (limiting)
            for (std::ptrdiff_t j = from; j < to; ++j)
                needs[j] = ceiling / std::max(needs[j], ceiling); // exactly 1 when not above the ceiling
        else
            std::fill(needs + from, needs + to, 1.0);
        std::fill(needs + to, needs + (end - base), 1.0);

        // The lowest needed gain over the last L steps of each step. Minima over 2, 4, ... 128 steps in
        // vectorisable passes; two overlapping 128-step minima cover the L steps. A stretch where nothing
        // needs limiting skips it.
        const std::ptrdiff_t filled = L - 1 + (end - base);
        // Only the last L - 1 steps of the stretch before matter.
        const bool calm = !limiting && !limitedBefore;
        limitedBefore = limiting;
        static_assert(L > 128 && L <= 256);
        if (!calm) {
            const double* in = window.data();
            double* out = half.data();
            double* other = spare.data();
            for (std::ptrdiff_t width = 1; width < 128; width *= 2) {
                detail::pairMinima(in, out, filled - width, width);
                in = out;
                std::swap(out, other);
            }
            minima = in;
        }

        // Two steps at a time: the running values then carry one product and maximum, and one sum, per pair.
        const auto floorAt = [&](std::ptrdiff_t i) {
            const std::ptrdiff_t t = i - base + L - 1; // step i in the window
            return calm ? 0.0 : 1 - std::min(minima[t - (L - 1)], minima[t - 127]);
        };
        std::ptrdiff_t i = base;
        for (; i + 1 < end; i += 2) {
            const double floor0 = floorAt(i), floor1 = floorAt(i + 1);
            const double first = std::max(reduction * keep, floor0);
            reduction = std::max(reduction * keepTwice, std::max(floor0 * keep, floor1));
            const double s0 = 1 - first, s1 = 1 - reduction;
            const std::ptrdiff_t next = oldest + 1 == L ? 0 : oldest + 1;
            const double change0 = s0 - recent[oldest], change1 = s1 - recent[next];
            recent[oldest] = s0;
            recent[next] = s1;
            oldest = next + 1 == L ? 0 : next + 1;
            sums[i - base] = recentSum + change0;
            recentSum += change0 + change1;
            sums[i + 1 - base] = recentSum;
        }
        for (; i < end; ++i) {
            reduction = std::max(reduction * keep, floorAt(i));
            const double smoothed = 1 - reduction;
            recentSum += smoothed - recent[oldest];
            recent[oldest] = smoothed;
            oldest = oldest + 1 == L ? 0 : oldest + 1;
            sums[i - base] = recentSum;
        }
        std::copy(window.begin() + (end - base), window.begin() + filled, window.begin());
        for (i = std::max(base, 2 * L - 2); i < end; ++i) {
            const std::ptrdiff_t n = i - (2 * L - 2);
            emit(n, static_cast<float>(sums[i - base] * scale * samples[n]));
        }
    }
}

} // namespace PeakLimiter

} // namespace oskel
