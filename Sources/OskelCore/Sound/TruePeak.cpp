// The true-peak envelope: four-times interpolation by a Kaiser-windowed sinc, worked out in chunks that
// skip what no gain could take to the ceiling.

#include "Sound/CpuFeatures.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "Sound/LoudnessParts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace oskel {

namespace {

double besselI0(double z) {
    double sum = 1;
    double term = 1;
    for (int k = 1; k <= 29; ++k) {
        term *= (z / 2) / k;
        sum += term * term;
    }
    return sum;
}

} // namespace

const std::array<std::array<double, 12>, 3>& TruePeak::coefficients() {
    static const auto table = [] {
        std::array<std::array<double, 12>, 3> phases{};
        for (int j = 0; j < 3; ++j) {
            const double fraction = 0.25 * (j + 1);
            double total = 0;
            for (int l = 0; l < 12; ++l) {
                const double x = fraction - (l - 5);
                const double sinc =
                    std::fabs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                const double window = besselI0(6 * std::sqrt(1 - (x / 6) * (x / 6))) / besselI0(6);
                phases[j][l] = sinc * window;
                total += phases[j][l];
            }
            for (double& c : phases[j])
                c /= total;
        }
        return phases;
    }();
    return table;
}

namespace loudnessparts {

// The envelope of samples from to to (finite: all finite), into out (out[0] that of sample from), carrying
// the largest interpolated magnitude before sample from in previous (0 at the start). The interpolation is
// most of the work of normalising. On x86-64 GCC also builds copies for AVX-512 and AVX2, chosen at load
// time; without fused multiply-add (AVX-512 has it, so contraction is off here), so every machine gets the
// same envelope.
#if OSKEL_HAS_TARGET_CLONES
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("fp-contract=off")))
#endif
void envelopeInto(std::span<const float> samples, std::size_t from, std::size_t to, float* out,
                  double& previous, double mattersFrom, bool finite) {
    const std::size_t count = samples.size();
    const auto& c = TruePeak::coefficients();
    // No phase's magnitude exceeds the largest sample magnitude it reads times this (with room for rounding).
    double tapBound = 0;
    for (const auto& phase : c) {
        double sum = 0;
        for (double tap : phase)
            sum += std::fabs(tap);
        tapBound = std::max(tapBound, sum * (1 + 1e-6));
    }

    // Worked out in chunks, so the tap loops vectorise and no full-length scratch copy is needed: each chunk
    // reads its samples with five before and seven after (zeros outside the sound). Short chunks (5 ms) find
    // more quiet ones between syllables.
    constexpr std::size_t chunk = 256;
    std::array<double, chunk + 12> padded;
    // Largest interpolated magnitude between sample i - 1 and i at [i] (the previous chunk's last at [0]).
    std::array<double, chunk + 1> between;
    between[0] = previous;
    // The 0.75 phase mirrors the 0.25 one and the 0.5 phase is symmetric, so each pair of samples l and
    // 11 - l enters as its sum and difference: with u, v the 0.25 phase's taps there, u P + v Q and v P + u Q
    // are ((u + v)(P + Q) ± (u - v)(P - Q)) / 2. A third fewer products and sums than every tap of every
    // phase.
    double pairSums[6], pairDifferences[6], middle[6];
    for (int l = 0; l < 6; ++l) {
        pairSums[l] = c[0][l] + c[0][11 - l];
        pairDifferences[l] = c[0][l] - c[0][11 - l];
        middle[l] = c[1][l];
    }
    for (std::size_t start = from; start < to; start += chunk) {
        const std::size_t n = std::min(chunk, to - start);
        if (start >= 5 && start + n + 7 <= count) {
            const float* x = samples.data() + (start - 5);
            for (std::size_t j = 0; j < n + 12; ++j)
                padded[j] = x[j];
        } else {
            for (std::size_t j = 0; j < n + 12; ++j) {
                const std::size_t i = start + j; // sample i - 5
                padded[j] = i >= 5 && i - 5 < count ? samples[i - 5] : 0.0;
            }
        }
        // A chunk whose envelope cannot reach mattersFrom keeps its magnitudes instead (no more than its
        // envelope); only its last interpolated value is worked out, for the next chunk.
        bool quiet = false;
        if (mattersFrom > 0) {
            double highest = 0;
            for (std::size_t j = 0; j < n + 12; ++j)
                highest = std::max(highest, std::fabs(padded[j]));
            quiet = highest * tapBound < mattersFrom;
        }
        // Every phase of one sample in registers: the loops over the samples vectorise.
        const double* p = padded.data();
#define OSKEL_PHASE_SUMS                                                                                     \
    double sum = 0, difference = 0, half = 0;                                                                \
    _Pragma("GCC unroll 6") for (int l = 0; l < 6; ++l) {                                                    \
        const double together = p[i + l] + p[i + 11 - l], apart = p[i + l] - p[i + 11 - l];                  \
        sum += pairSums[l] * together;                                                                       \
        difference += pairDifferences[l] * apart;                                                            \
        half += middle[l] * together;                                                                        \
    }
        if (finite) {
            for (std::size_t i = quiet ? n - 1 : 0; i < n; ++i) {
                OSKEL_PHASE_SUMS
                // The larger of |sum ± difference| is |sum| + |difference|, rounded alike.
                const double outer = (std::fabs(sum) + std::fabs(difference)) * 0.5, inner = std::fabs(half);
                between[i + 1] = outer > inner ? outer : inner;
            }
        } else {
            for (std::size_t i = quiet ? n - 1 : 0; i < n; ++i) {
                OSKEL_PHASE_SUMS
                const double phases[3] = {(sum + difference) * 0.5, half, (sum - difference) * 0.5};
                double b = 0;
#pragma GCC unroll 3
                for (const double phase : phases) {
                    const double v = std::fabs(phase);
                    b = std::isnan(v) ? b : std::max(b, v);
                }
                between[i + 1] = b;
            }
        }
#undef OSKEL_PHASE_SUMS
        // Neither is NaN, so the maximum is the same in any order (and vectorises).
        const float* x = samples.data() + start;
        float* y = out + (start - from);
        if (quiet) {
            for (std::size_t i = 0; i < n; ++i)
                y[i] = std::fabs(x[i]);
            between[0] = between[n];
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            double own = std::fabs(static_cast<double>(x[i]));
            own = own == own ? own : 0.0; // NaN
            const double around = between[i] > between[i + 1] ? between[i] : between[i + 1];
            y[i] = static_cast<float>(own > around ? own : around);
        }
        between[0] = between[n];
    }
    previous = between[0];
}

} // namespace loudnessparts

using loudnessparts::allFinite;
using loudnessparts::envelopeInto;

std::vector<float> TruePeak::envelope(std::span<const float> samples) {
    std::vector<float> out(samples.size());
    double previous = 0;
    envelopeInto(samples, 0, samples.size(), out.data(), previous, 0,
                 allFinite(samples.data(), samples.size()));
    return out;
}

} // namespace oskel
