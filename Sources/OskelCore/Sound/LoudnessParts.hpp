#pragma once

// The parts of integrated loudness that its pieces share: the K-weighting meter (measuring and normalising
// both run it), the check for samples that are not finite, and the true-peak envelope of a stretch.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define OSKEL_LOUDNESS_AVX2 1
#endif

namespace oskel::loudnessparts {

// A biquad in transposed direct form II. The state update is written in terms of the previous state instead
// of the new output (the same filter), which halves the dependency chain from one sample to the next.
struct Filter {
    double b0, b1, b2, a1, a2;
    double z1 = 0, z2 = 0;

    double operator()(double x) {
        const double y = b0 * x + z1;
        const double next = (z2 + (b1 - a1 * b0) * x) - a1 * z1;
        z2 = (b2 - a2 * b0) * x - a2 * z1;
        z1 = next;
        return y;
    }
};

// K-weighting at 48 kHz: the published coefficients of both stages.
inline constexpr Filter kShelf{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                               0.73248077421585};
inline constexpr Filter kHighPass{1, -2, 1, -1.99004745483398, 0.99007225036621};

// Both stages as one system of state (shelf z1, z2, high-pass z1, z2) worked eight samples at a time: the
// outputs and the next state as sums of products of the state and the eight inputs (column by column, so the
// products vectorise). Same filter as running the stages sample by sample, to rounding.
struct KBlocks {
    static constexpr int length = 8;
    double fromInput[length][length] = {}; // [input i][output j], zero for i > j
    double fromState[4][length] = {};      // [state c][output j]
    double nextFromInput[length][4] = {};  // [input i][next state r]
    double nextFromState[4][4] = {};       // [state c][next state r]
};

// Sum of the squared outputs of count samples (a multiple of eight) from the given state, which it advances.
// Without AVX2 in the build it is never called.
#ifdef OSKEL_LOUDNESS_AVX2
__attribute__((target("avx2,fma"))) double blockEnergy(const float* x, std::size_t count, double (&state)[4]);
#else
double blockEnergy(const float* x, std::size_t count, double (&state)[4]);
#endif

// Whether the meter takes blocks of eight samples (AVX2 and FMA there and not switched off).
extern bool useBlocks;

inline constexpr std::size_t blockLength = 19'200; // 400 ms
inline constexpr std::size_t hopLength = 4'800;    // 100 ms

inline double finite(float x) {
    return std::isfinite(x) ? x : 0.0;
}

// Whether no sample is infinite or NaN; a branch-free scan, so it vectorises.
inline bool allFinite(const float* x, std::size_t count) {
    // An all-ones exponent carries into the top bit when one is added to it.
    std::uint32_t carries = 0;
    for (std::size_t i = 0; i < count; ++i)
        carries |= (std::bit_cast<std::uint32_t>(x[i]) & 0x7F800000u) + 0x00800000u;
    return (carries & 0x80000000u) == 0;
}

// Mean squares of the K-weighted 400 ms blocks, one every 100 ms, each reported once complete. Sound shorter
// than a block is one block covering all of it. A block of 4 hops is kept as the sums of its 4 hop-long
// segments, which gives the same powers as a running sum over the block without its rounding drift.
class Meter {
public:
    explicit Meter(std::size_t count)
        : block_(std::max<std::size_t>(1, std::min(count, blockLength))),
          hop_(std::max<std::size_t>(1, std::min(count, hopLength))),
          segment_(block_ == 4 * hop_ ? hop_ : block_), segmentsPerBlock_(block_ / segment_) {
        powers_.reserve(count >= block_ ? (count - block_) / hop_ + 1 : 0);
    }

    // The next stretch of the input.
    void pushAll(std::span<const float> samples) {
        const float* x = samples.data();
        std::size_t left = samples.size();
        while (left > 0) {
            const std::size_t run = std::min({left, segment_ - segmentFill_, flushInterval - sinceFlush_});
            segmentSum_ += energy(x, run);
            if ((sinceFlush_ += run) == flushInterval) flushTinyStates();
            segmentFill_ += run;
            x += run;
            left -= run;
            if (segmentFill_ == segment_) closeSegment();
        }
    }

    const std::vector<double>& powers() const { return powers_; }

private:
    // In silence the filter states decay toward zero and would end up as subnormal numbers, which are many
    // times slower to compute with. States under 1e-20 (far below anything measurable) are set to zero every
    // 1,024 samples, before the fastest-decaying stage could get from there into the subnormal range.
    static constexpr std::size_t flushInterval = 1024;
    void flushTinyStates() {
        for (double* z : {&shelf_.z1, &shelf_.z2, &high_.z1, &high_.z2})
            if (std::fabs(*z) < 1e-20) *z = 0;
        sinceFlush_ = 0;
    }

    // Sum of the squared K-weighted samples, with both stages' coefficients as constants: few enough live
    // values that the loop keeps its state in registers.
    double energy(const float* x, std::size_t count) {
        if (!allFinite(x, count)) return energy<true>(x, count);
        if (!useBlocks) return energy<false>(x, count);
        const std::size_t whole = count - count % KBlocks::length;
        double state[4] = {shelf_.z1, shelf_.z2, high_.z1, high_.z2};
        const double sum = whole > 0 ? blockEnergy(x, whole, state) : 0.0;
        shelf_.z1 = state[0];
        shelf_.z2 = state[1];
        high_.z1 = state[2];
        high_.z2 = state[3];
        return sum + energy<false>(x + whole, count - whole);
    }

    template <bool replaceNonFinite> double energy(const float* x, std::size_t count) {
        constexpr Filter s = kShelf, h = kHighPass;
        constexpr double sc1 = s.b1 - s.a1 * s.b0, sc2 = s.b2 - s.a2 * s.b0;
        constexpr double hc1 = h.b1 - h.a1 * h.b0, hc2 = h.b2 - h.a2 * h.b0;
        static_assert(h.b0 == 1);
        // The second-state coefficients are read from memory on every use: keeping them out of registers
        // leaves room for every running value, so nothing on the sample-to-sample chain is spilled.
        static volatile const double memory[4] = {sc2, s.a2, hc2, h.a2};
        const volatile double* m = memory;
        double s1 = shelf_.z1, s2 = shelf_.z2, h1 = high_.z1, h2 = high_.z2;
        double sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const double v = replaceNonFinite ? finite(x[i]) : x[i];
            const double u = s.b0 * v + s1;
            const double nextS1 = (s2 + sc1 * v) - s.a1 * s1;
            s2 = m[0] * v - m[1] * s1;
            s1 = nextS1;
            const double y = u + h1;
            const double nextH1 = (h2 + hc1 * u) - h.a1 * h1;
            h2 = m[2] * u - m[3] * h1;
            h1 = nextH1;
            sum += y * y;
        }
        shelf_.z1 = s1;
        shelf_.z2 = s2;
        high_.z1 = h1;
        high_.z2 = h2;
        return sum;
    }

    void closeSegment() {
        recent_[segmentCount_ % 4] = segmentSum_;
        ++segmentCount_;
        segmentSum_ = 0;
        segmentFill_ = 0;
        if (segmentCount_ < segmentsPerBlock_) return;
        double sum = 0;
        for (std::size_t i = 0; i < segmentsPerBlock_; ++i)
            sum += recent_[(segmentCount_ - 1 - i) % 4];
        powers_.push_back(std::max(sum / static_cast<double>(block_), 0.0));
    }

    Filter shelf_ = kShelf;
    Filter high_ = kHighPass;
    std::size_t block_, hop_, segment_, segmentsPerBlock_;
    double segmentSum_ = 0;
    std::size_t segmentFill_ = 0;
    std::size_t segmentCount_ = 0;
    std::size_t sinceFlush_ = 0;
    std::array<double, 4> recent_{};
    std::vector<double> powers_;
};

// Absolute gate at -70 LUFS, then relative gate 10 LU under the mean of what passed.
std::optional<double> gatedLoudness(const std::vector<double>& powers);

// The envelope of samples from to to (finite: all finite), into out (out[0] that of sample from), carrying
// the largest interpolated magnitude before sample from in previous (0 at the start). Levels that cannot
// reach mattersFrom (when above 0) may stand as their magnitudes. Built for several processors, chosen at
// load time.
void envelopeInto(std::span<const float> samples, std::size_t from, std::size_t to, float* out,
                  double& previous, double mattersFrom, bool finite);

} // namespace oskel::loudnessparts
