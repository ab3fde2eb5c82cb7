#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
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

template <class Emit>
void run(std::span<const float> samples, std::span<const float> peaks, double gain, double ceiling,
         Emit&& emit) {
    constexpr std::ptrdiff_t L = lookAhead;
    const auto count = static_cast<std::ptrdiff_t>(samples.size());
    const auto peakCount = static_cast<std::ptrdiff_t>(peaks.size());

    // Sliding minimum of the needed gains over the last L steps (a ring larger than L + 1, indexed by mask).
    constexpr std::ptrdiff_t slots = 256, mask = slots - 1;
    static_assert(slots > L);
    std::array<double, slots> queueValue;
    std::array<std::ptrdiff_t, slots> queueStep;
    std::ptrdiff_t front = 0, back = 0; // back is one past the newest entry
    // Moving average of the smoothed gain over L steps.
    std::array<double, L> recent;
    recent.fill(1);
    double recentSum = L;
    std::ptrdiff_t oldest = 0;
    double smoothed = 1;

    // Worked out in stretches: first the running sums of the smoothed gain, a loop that carries only the
    // running state, then the gained samples, which depend on nothing before them (and so take the divisions).
    constexpr std::ptrdiff_t stretch = 512;
    std::array<double, stretch> sums;
    const std::ptrdiff_t steps = count + 2 * L - 2;
    for (std::ptrdiff_t base = 0; base < steps; base += stretch) {
        const std::ptrdiff_t end = std::min(base + stretch, steps);
        for (std::ptrdiff_t i = base; i < end; ++i) {
            double needed = 1;
            if (const std::ptrdiff_t k = i - (L - 1); k >= 0 && k < count) {
                const double peak = k < peakCount ? peaks[k] : std::abs(samples[k]);
                const double p = gain * peak;
                if (p > ceiling) needed = ceiling / p;
            }
            while (back != front && queueValue[(back - 1) & mask] >= needed)
                --back;
            queueValue[back & mask] = needed;
            queueStep[back & mask] = i;
            ++back;
            while (queueStep[front & mask] < i - (L - 1))
                ++front;
            const double lowest = queueValue[front & mask];

            smoothed += (1 - smoothed) * release;
            smoothed = std::min(smoothed, lowest);

            recentSum += smoothed - recent[oldest];
            recent[oldest] = smoothed;
            oldest = oldest + 1 == L ? 0 : oldest + 1;
            sums[i - base] = recentSum;
        }
        for (std::ptrdiff_t i = std::max(base, 2 * L - 2); i < end; ++i) {
            const std::ptrdiff_t n = i - (2 * L - 2);
            emit(n, static_cast<float>(sums[i - base] / L * gain * samples[n]));
        }
    }
}

} // namespace PeakLimiter

} // namespace oskel
