// Measuring integrated loudness: the gates over the meter's blocks, and the meter's AVX2 block form (the
// meter itself sits in LoudnessParts.hpp, as normalising runs it too).

#include "Sound/CpuFeatures.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "Sound/LoudnessParts.hpp"

#include <algorithm>
#include <cmath>

namespace oskel::loudnessparts {

namespace {

#ifdef OSKEL_LOUDNESS_AVX2
const bool cpuHasAvx2 = cpu::hasAvx2Fma();
#else
const bool cpuHasAvx2 = false;
#endif

const KBlocks& kBlocks() {
    static const KBlocks blocks = [] {
        using Real = long double;
        constexpr Filter s = kShelf, h = kHighPass;
        // One sample: next state = A state + B input, output = C state + D input.
        const Real sc1 = Real(s.b1) - Real(s.a1) * s.b0, sc2 = Real(s.b2) - Real(s.a2) * s.b0;
        const Real hc1 = Real(h.b1) - Real(h.a1) * h.b0, hc2 = Real(h.b2) - Real(h.a2) * h.b0;
        const Real a[4][4] = {{-Real(s.a1), 1, 0, 0},
                              {-Real(s.a2), 0, 0, 0},
                              {hc1, 0, -Real(h.a1), 1},
                              {hc2, 0, -Real(h.a2), 0}};
        const Real b[4] = {sc1, sc2, hc1 * s.b0, hc2 * s.b0};
        const Real c[4] = {h.b0, 0, 1, 0};
        const Real d = Real(h.b0) * s.b0;
        static_assert(h.b0 == 1);
        // C v, then v becomes A v.
        const auto outputThenStep = [&](Real(&v)[4]) {
            Real y = 0;
            for (int r = 0; r < 4; ++r)
                y += c[r] * v[r];
            Real next[4];
            for (int r = 0; r < 4; ++r) {
                next[r] = 0;
                for (int q = 0; q < 4; ++q)
                    next[r] += a[r][q] * v[q];
            }
            std::copy(next, next + 4, v);
            return static_cast<double>(y);
        };
        KBlocks k;
        constexpr int n = KBlocks::length;
        // Output j from state c: C A^j e_c; from input i < j: C A^(j-1-i) B; from input j: D.
        for (int col = 0; col < 4; ++col) {
            Real v[4] = {};
            v[col] = 1;
            for (int j = 0; j < n; ++j)
                k.fromState[col][j] = outputThenStep(v);
            for (int r = 0; r < 4; ++r)
                k.nextFromState[col][r] = static_cast<double>(v[r]);
        }
        for (int i = 0; i < n; ++i) {
            k.fromInput[i][i] = static_cast<double>(d);
            Real v[4] = {b[0], b[1], b[2], b[3]}; // state after input i alone
            for (int j = i + 1; j < n; ++j)
                k.fromInput[i][j] = outputThenStep(v);
            for (int r = 0; r < 4; ++r)
                k.nextFromInput[i][r] = static_cast<double>(v[r]);
        }
        return k;
    }();
    return blocks;
}

double blockLoudness(double power) {
    return 10 * std::log10(power) - 0.691;
}

} // namespace

bool useBlocks = cpuHasAvx2;

#ifdef OSKEL_LOUDNESS_AVX2
// Sum of the squared outputs of count samples (a multiple of eight) from the given state, which it advances.
// The state carried from block to block is a short chain per eight samples instead of two per sample, and
// the rest is independent products.
__attribute__((target("avx2,fma"))) double blockEnergy(const float* x, std::size_t count,
                                                       double (&state)[4]) {
    typedef double Four __attribute__((vector_size(4 * sizeof(double))));
    typedef double UnalignedFour __attribute__((vector_size(4 * sizeof(double)), aligned(8), may_alias));
#define OSKEL_FOUR(p) (*reinterpret_cast<const UnalignedFour*>(p))
    const KBlocks& k = kBlocks();
    Four low = {}, high = {}; // squared outputs 0...3 and 4...7 of every block
    Four z = {state[0], state[1], state[2], state[3]};
    for (std::size_t start = 0; start < count; start += KBlocks::length) {
        Four y0 = {}, y1 = {}, next = {};
        for (int i = 0; i < KBlocks::length; ++i) {
            const double v = x[start + static_cast<std::size_t>(i)];
            if (i < 4) y0 += OSKEL_FOUR(k.fromInput[i]) * v; // outputs 0...3 take nothing from later inputs
            y1 += OSKEL_FOUR(k.fromInput[i] + 4) * v;
            next += OSKEL_FOUR(k.nextFromInput[i]) * v;
        }
        for (int c = 0; c < 4; ++c) {
            y0 += OSKEL_FOUR(k.fromState[c]) * z[c];
            y1 += OSKEL_FOUR(k.fromState[c] + 4) * z[c];
        }
        low += y0 * y0;
        high += y1 * y1;
        z = next + ((OSKEL_FOUR(k.nextFromState[0]) * z[0] + OSKEL_FOUR(k.nextFromState[1]) * z[1]) +
                    (OSKEL_FOUR(k.nextFromState[2]) * z[2] + OSKEL_FOUR(k.nextFromState[3]) * z[3]));
    }
#undef OSKEL_FOUR
    for (int r = 0; r < 4; ++r)
        state[r] = z[r];
    const Four sums = low + high;
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}
#else
double blockEnergy(const float*, std::size_t, double (&)[4]) {
    return 0;
}
#endif

std::optional<double> gatedLoudness(const std::vector<double>& powers) {
    const auto passesAbsolute = [](double p) { return blockLoudness(std::max(p, 1e-20)) >= -70; };
    double sum = 0;
    std::size_t kept = 0;
    for (double p : powers) {
        if (passesAbsolute(p)) {
            sum += p;
            ++kept;
        }
    }
    if (kept == 0) return std::nullopt;
    const double relative = sum / static_cast<double>(kept) / 10;
    sum = 0;
    kept = 0;
    for (double p : powers) {
        if (passesAbsolute(p) && p >= relative) {
            sum += p;
            ++kept;
        }
    }
    return blockLoudness(sum / static_cast<double>(kept));
}

} // namespace oskel::loudnessparts

namespace oskel {

using loudnessparts::cpuHasAvx2;
using loudnessparts::gatedLoudness;
using loudnessparts::Meter;
using loudnessparts::useBlocks;

bool IntegratedLoudness::detail::haveAvx2Fma() {
    return cpuHasAvx2;
}

void IntegratedLoudness::detail::useAvx2(bool enabled) {
    useBlocks = enabled && cpuHasAvx2;
}

std::optional<double> IntegratedLoudness::measure(std::span<const float> samples) {
    if (samples.empty()) return std::nullopt;
    Meter meter(samples.size());
    meter.pushAll(samples);
    return gatedLoudness(meter.powers());
}

} // namespace oskel
