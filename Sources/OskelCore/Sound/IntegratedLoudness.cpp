#include "Sound/IntegratedLoudness.hpp"

#include "Sound/CpuFeatures.hpp"
#include "Sound/LargeBuffer.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define OSKEL_LOUDNESS_AVX2 1
#endif

namespace oskel {

namespace {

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
constexpr Filter kShelf{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                        0.73248077421585};
constexpr Filter kHighPass{1, -2, 1, -1.99004745483398, 0.99007225036621};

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

const bool cpuHasAvx2 = cpu::hasAvx2Fma();
#else
double blockEnergy(const float*, std::size_t, double (&)[4]) {
    return 0;
}
const bool cpuHasAvx2 = false;
#endif
bool useBlocks = cpuHasAvx2;
bool skipQuietEnvelope = true;

constexpr std::size_t blockLength = 19'200; // 400 ms
constexpr std::size_t hopLength = 4'800;    // 100 ms

double finite(float x) {
    return std::isfinite(x) ? x : 0.0;
}

// Whether no sample is infinite or NaN; a branch-free scan, so it vectorises.
bool allFinite(const float* x, std::size_t count) {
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

double blockLoudness(double power) {
    return 10 * std::log10(power) - 0.691;
}

// Absolute gate at -70 LUFS, then relative gate 10 LU under the mean of what passed.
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

#if OSKEL_HAS_TARGET_CLONES
#define OSKEL_LOUDNESS_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define OSKEL_LOUDNESS_CLONES
#endif

// y = factor * x, each rounded once to a float: the same on every machine (copies chosen at load time).
OSKEL_LOUDNESS_CLONES void scaleInto(const double* __restrict factors, const float* __restrict x,
                                     float* __restrict y, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        y[k] = static_cast<float>(factors[k] * x[k]);
}

OSKEL_LOUDNESS_CLONES void clampAll(float* x, std::size_t count, float limit) {
    for (std::size_t i = 0; i < count; ++i)
        x[i] = std::clamp(x[i], -limit, limit);
}

// Gated loudness of the limited sound at a gain, the limited values clamped to the ceiling left in out. Each
// stretch is metered while still in cache, in pieces of whole flush intervals and segments (76,800 samples),
// so the meter's sums come out as in one push of everything.
// The limiter's windowed peaks of a whole sound's envelope.
std::vector<float> windowedPeaksOf(std::span<const float> peaks) {
    constexpr std::size_t more = PeakLimiter::lookAhead - 1;
    std::vector<float> windowed(peaks.size() + more);
    std::vector<std::int32_t> before, scratch;
    PeakLimiter::detail::Gains::windowedPeaks(peaks.data(), 0, peaks.size(), windowed.data(), before,
                                              scratch);
    const std::vector<float> after(more, 0.0f);
    PeakLimiter::detail::Gains::windowedPeaks(after.data(), peaks.size(), windowed.size(), windowed.data(),
                                              before, scratch);
    return windowed;
}

// The highest windowed peak in each stretch of the limiter, for a sound of count samples.
std::vector<float> stretchPeaksOfWindowed(std::span<const float> windowed, std::size_t count) {
    std::vector<float> highest(PeakLimiter::detail::Gains::stretchCount(count), 0.0f);
    PeakLimiter::detail::Gains::raiseStretchPeaks(windowed.data(), 0, windowed.size(), highest.data());
    return highest;
}

// windowedPeaks as the limiter takes them; meters only when asked. Throws Cancelled (checked every piece).
std::optional<double> limitedLoudness(std::span<const float> samples, std::span<const float> windowedPeaks,
                                      std::span<const float> stretchPeaks, double gain, float* out,
                                      bool measuring = true, const std::stop_token& stop = {}) {
    constexpr std::size_t piece = 76'800;
    const std::size_t count = samples.size();
    Meter meter(count);
    PeakLimiter::detail::Gains gains(samples, windowedPeaks, gain, IntegratedLoudness::ceiling, stretchPeaks,
                                     true);
    const auto limit = static_cast<float>(IntegratedLoudness::ceiling);
    std::size_t metered = 0;
    for (auto factors = gains.next(); !factors.empty(); factors = gains.next()) {
        const auto first = static_cast<std::size_t>(gains.first());
        scaleInto(factors.data(), samples.data() + first, out + first, factors.size());
        const std::size_t done = first + factors.size();
        const std::size_t upTo = done == count ? done : metered + (done - metered) / piece * piece;
        if (upTo > metered) {
            checkCancelled(stop);
            if (measuring) meter.pushAll({out + metered, upTo - metered});
            clampAll(out + metered, upTo - metered, limit);
            metered = upTo;
        }
    }
    return measuring ? gatedLoudness(meter.powers()) : std::nullopt;
}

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

bool IntegratedLoudness::detail::haveAvx2Fma() {
    return cpuHasAvx2;
}

void IntegratedLoudness::detail::useAvx2(bool enabled) {
    useBlocks = enabled && cpuHasAvx2;
}

void IntegratedLoudness::detail::skipQuietEnvelopes(bool enabled) {
    skipQuietEnvelope = enabled;
}

std::optional<double> IntegratedLoudness::detail::limitedLoudness(std::span<const float> samples,
                                                                  std::span<const float> peaks, double gain,
                                                                  std::span<float> out) {
    const auto windowed = windowedPeaksOf(peaks);
    const auto stretchPeaks = stretchPeaksOfWindowed(windowed, samples.size());
    return oskel::limitedLoudness(samples, windowed, stretchPeaks, gain, out.data());
}

std::optional<double> IntegratedLoudness::measure(std::span<const float> samples) {
    if (samples.empty()) return std::nullopt;
    Meter meter(samples.size());
    meter.pushAll(samples);
    return gatedLoudness(meter.powers());
}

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

namespace {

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

} // namespace

std::vector<float> TruePeak::envelope(std::span<const float> samples) {
    std::vector<float> out(samples.size());
    double previous = 0;
    envelopeInto(samples, 0, samples.size(), out.data(), previous, 0,
                 allFinite(samples.data(), samples.size()));
    return out;
}

// Exact on any machine (a minimum does not round); on x86-64 GCC also built for AVX-512 and AVX2, chosen at
// load time.
#if OSKEL_HAS_TARGET_CLONES
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void PeakLimiter::detail::pairMinima(const double* __restrict in, double* __restrict out, std::ptrdiff_t count,
                                     std::ptrdiff_t width) {
    for (std::ptrdiff_t t = 0; t < count; ++t)
        out[t] = in[t + width] < in[t] ? in[t + width] : in[t];
}

namespace {

#if OSKEL_HAS_TARGET_CLONES
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
// The highest of count levels, at least 0. Levels that are not negative order as their bits do (integer
// maxima vectorise); NaN comes out highest, so no gain passes it as calm.
float highestLevel(const float* levels, std::size_t count) {
    std::int32_t highest = 0;
    for (std::size_t i = 0; i < count; ++i)
        highest = std::max(highest, std::bit_cast<std::int32_t>(levels[i]));
    return std::bit_cast<float>(highest);
}

} // namespace

namespace {

constexpr std::ptrdiff_t lookAhead = PeakLimiter::lookAhead;
constexpr double keep = 1 - PeakLimiter::release;
constexpr std::ptrdiff_t largestStretch = 4096;

// keep^(j + 1) and keep^-(j + 1) for the steps of a stretch, each rounded once.
struct KeepPowers {
    double up[largestStretch], down[largestStretch];
    double window; // sum of keep^-k for k < lookAhead
};

const KeepPowers& keepPowers() {
    static const KeepPowers powers = [] {
        KeepPowers p;
        long double up = 1, down = 1;
        for (std::ptrdiff_t j = 0; j < largestStretch; ++j) {
            up *= static_cast<long double>(keep);
            down /= static_cast<long double>(keep);
            p.up[j] = static_cast<double>(up);
            p.down[j] = static_cast<double>(down);
        }
        long double window = 0;
        down = 1;
        for (std::ptrdiff_t k = 0; k < lookAhead; ++k, down /= static_cast<long double>(keep))
            window += down;
        p.window = static_cast<double>(window);
        return p;
    }();
    return powers;
}

// The smoothed gain over count steps (a multiple of eight) from their floors (null: all zero). Step by step,
// reduction = max(reduction * keep, floor), which over a stretch is keep^(j + 1) times the running maximum of
// the start's reduction and floor_k * keep^-(k + 1): a maximum (exact) and one product per step. The sum of
// the last lookAhead reductions follows from their differences. Both running values are carried eight steps
// at a time, with the eight steps' own maxima and sums worked out in registers, off the carried chain.
// history holds the lookAhead reductions before the stretch, then gets the stretch's; factors gets (lookAhead
// - sum) * scale.
// When the reductions have only decayed since lookAhead steps before the stretch (geometric), each step's sum
// is its reduction times the sum of keep^-k, with nothing carried.
[[gnu::always_inline]] inline void smoothBody(const double* floors, std::ptrdiff_t count, double* history,
                                              double& reduction, double& sum, double scale, double* factors,
                                              bool geometric) {
    typedef double Eight __attribute__((vector_size(8 * sizeof(double))));
    typedef double UnalignedEight __attribute__((vector_size(8 * sizeof(double)), aligned(8), may_alias));
    typedef std::int64_t Lanes __attribute__((vector_size(8 * sizeof(std::int64_t))));
    // Macros rather than lambdas: no vector value crosses a call (whose passing differs between the paths).
#define OSKEL_LOAD(p) Eight(*reinterpret_cast<const UnalignedEight*>(p))
#define OSKEL_STORE(p, v) (*reinterpret_cast<UnalignedEight*>(p) = (v))
    // Lanes moved up by 1, 2 and 4 (zeros below), and the last lane in all.
#define OSKEL_UP1(v) __builtin_shuffle(v, zero, Lanes{8, 0, 1, 2, 3, 4, 5, 6})
#define OSKEL_UP2(v) __builtin_shuffle(v, zero, Lanes{8, 9, 0, 1, 2, 3, 4, 5})
#define OSKEL_UP4(v) __builtin_shuffle(v, zero, Lanes{8, 9, 10, 11, 0, 1, 2, 3})
#define OSKEL_LAST(v) __builtin_shuffle(v, Lanes{7, 7, 7, 7, 7, 7, 7, 7})
    const Eight zero = {};
    const KeepPowers& powers = keepPowers();
    const Eight length = zero + static_cast<double>(lookAhead);
    Eight highest = zero + reduction, total = zero + sum;
    if (geometric) {
        const Eight window = zero + powers.window;
        for (std::ptrdiff_t b = 0; b < count; b += 8) {
            const Eight reductions = highest * OSKEL_LOAD(powers.up + b);
            OSKEL_STORE(history + lookAhead + b, reductions);
            OSKEL_STORE(factors + b, (length - reductions * window) * scale);
        }
        total = history[lookAhead + count - 1] * window + zero;
    }
    for (std::ptrdiff_t b = 0; b < (geometric ? 0 : count); b += 8) {
        if (floors) {
            // Each lane's maximum with every lane before it (the values are not negative).
            Eight scaled = OSKEL_LOAD(floors + b) * OSKEL_LOAD(powers.down + b), moved = OSKEL_UP1(scaled);
            scaled = scaled > moved ? scaled : moved;
            moved = OSKEL_UP2(scaled);
            scaled = scaled > moved ? scaled : moved;
            moved = OSKEL_UP4(scaled);
            scaled = scaled > moved ? scaled : moved;
            highest = scaled > highest ? scaled : highest;
        }
        const Eight reductions = highest * OSKEL_LOAD(powers.up + b);
        highest = OSKEL_LAST(highest);
        OSKEL_STORE(history + lookAhead + b, reductions);
        Eight changes = reductions - OSKEL_LOAD(history + b);
        changes += OSKEL_UP1(changes);
        changes += OSKEL_UP2(changes);
        changes += OSKEL_UP4(changes);
        total += changes;
        OSKEL_STORE(factors + b, (length - total) * scale);
        total = OSKEL_LAST(total);
    }
#undef OSKEL_LOAD
#undef OSKEL_STORE
#undef OSKEL_UP1
#undef OSKEL_UP2
#undef OSKEL_UP4
#undef OSKEL_LAST
    reduction = history[lookAhead + count - 1];
    sum = total[0];
}

using Path = PeakLimiter::detail::Path;

Path bestPath() {
#ifdef OSKEL_LOUDNESS_AVX2
    if (cpu::hasAvx512()) return Path::avx512;
    if (cpu::hasAvx2Fma()) return Path::avx2;
#endif
    return Path::plain;
}

Path limiterPath = bestPath();

} // namespace

std::vector<PeakLimiter::detail::Path> PeakLimiter::detail::availablePaths() {
    std::vector<Path> paths{Path::plain};
    if (bestPath() != Path::plain) paths.push_back(Path::avx2);
    if (bestPath() == Path::avx512) paths.push_back(Path::avx512);
    return paths;
}

void PeakLimiter::detail::usePath(Path path) {
    limiterPath = std::min(path, bestPath());
}

std::size_t PeakLimiter::detail::Gains::stretchCount(std::size_t count) {
    return (count + 2 * lookAhead - 2 + stretch - 1) / stretch;
}

void PeakLimiter::detail::Gains::raiseStretchPeaks(const float* levels, std::size_t from, std::size_t to,
                                                   float* highest) {
    // Stretch k looks at samples k * stretch - (lookAhead - 1) on.
    for (std::size_t i = from; i < to;) {
        const std::size_t k = (i + lookAhead - 1) / stretch;
        const std::size_t end = std::min(to, (k + 1) * stretch - (lookAhead - 1));
        const float level = highestLevel(levels + (i - from), end - i);
        highest[k] = std::bit_cast<float>(
            std::max(std::bit_cast<std::int32_t>(highest[k]), std::bit_cast<std::int32_t>(level)));
        i = end;
    }
}

namespace {
#if OSKEL_HAS_TARGET_CLONES
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
// out[t] = the highest of in[t + k * width] for k < 4, for t < count.
void fourMaxima(const std::int32_t* __restrict in, std::int32_t* __restrict out, std::size_t count,
                std::size_t width) {
    for (std::size_t t = 0; t < count; ++t)
        out[t] = std::max(std::max(in[t], in[t + width]), std::max(in[t + 2 * width], in[t + 3 * width]));
}
} // namespace

void PeakLimiter::detail::Gains::windowedPeaks(const float* levels, std::size_t from, std::size_t to,
                                               float* out, std::vector<std::int32_t>& before,
                                               std::vector<std::int32_t>& scratch) {
    // Levels that are not negative order as their bits do. Maxima over 4, 16 and 64 levels, then four
    // 64-level maxima (the last overlapping) cover each window.
    constexpr std::size_t L = lookAhead, width = 64;
    static_assert(L > 3 * width && L <= 4 * width);
    const std::size_t n = to - from, total = L - 1 + n;
    before.resize(L - 1, 0);
    scratch.resize(2 * total);
    std::int32_t* a = scratch.data();
    std::int32_t* b = a + total;
    std::copy(before.begin(), before.end(), a);
    for (std::size_t i = 0; i < n; ++i)
        a[L - 1 + i] = std::bit_cast<std::int32_t>(levels[i]);
    std::copy(a + n, a + total, before.begin());
    std::size_t valid = total; // a[t] holds a maximum for t < valid
    for (std::size_t w = 1; w < width; w *= 4) {
        valid -= 3 * w;
        fourMaxima(a, b, valid, w);
        std::swap(a, b);
    }
    for (std::size_t i = 0; i < n; ++i)
        out[from + i] = std::bit_cast<float>(
            std::max(std::max(a[i], a[i + width]), std::max(a[i + 2 * width], a[i + (L - width)])));
}

PeakLimiter::detail::Gains::Gains(std::span<const float> samples, std::span<const float> peaks, double gain,
                                  double ceiling, std::span<const float> stretchPeaks, bool windowed)
    : samples_(samples), peaks_(peaks), stretchPeaks_(stretchPeaks), windowed_(windowed), gain_(gain),
      ceiling_(ceiling), scale_(gain / lookAhead), count_(static_cast<std::ptrdiff_t>(samples.size())),
      steps_(count_ + 2 * lookAhead - 2) {
    static_assert(stretch % 8 == 0 && stretch <= largestStretch);
    constexpr auto windowLength = static_cast<std::size_t>(lookAhead - 1 + stretch);
    buffer_.resize(3 * windowLength + static_cast<std::size_t>(lookAhead + 3 * stretch));
    window_ = buffer_.data();
    half_ = window_ + windowLength;
    spare_ = half_ + windowLength;
    floors_ = spare_ + windowLength;
    reductions_ = floors_ + stretch;
    factors_ = reductions_ + lookAhead + stretch;
    // Before the first step: no gain needed (1 does not change a minimum), no reduction.
    std::fill(window_, window_ + (lookAhead - 1), 1.0);
    std::fill(reductions_, reductions_ + lookAhead, 0.0);
}

struct PeakLimiter::detail::Gains::Worker {
    [[gnu::always_inline]] static std::span<const double> next(Gains& g) { return g.work(); }
};

namespace {

using Gains = PeakLimiter::detail::Gains;

std::span<const double> nextPlain(Gains& g) {
    return Gains::Worker::next(g);
}

#ifdef OSKEL_LOUDNESS_AVX2
// Contraction off: the same results as the plain copy.
__attribute__((target("avx2,fma"), optimize("fp-contract=off"))) std::span<const double> nextAvx2(Gains& g) {
    return Gains::Worker::next(g);
}

__attribute__((target("avx512f,avx512vl"), optimize("fp-contract=off"))) std::span<const double>
nextAvx512(Gains& g) {
    return Gains::Worker::next(g);
}
#endif

} // namespace

std::span<const double> PeakLimiter::detail::Gains::next() {
#ifdef OSKEL_LOUDNESS_AVX2
    if (limiterPath == Path::avx512) return nextAvx512(*this);
    if (limiterPath == Path::avx2) return nextAvx2(*this);
#endif
    return nextPlain(*this);
}

// Worked out in stretches: first the gains each step needs, independent of each other (so the divisions
// vectorise), then their minima over the look-ahead, then the smoothed gain.
std::span<const double> PeakLimiter::detail::Gains::work() {
    constexpr std::ptrdiff_t L = lookAhead;
    while (base_ < steps_) {
        const std::ptrdiff_t base = base_, end = std::min(base + stretch, steps_);
        base_ = end;
        // Step i needs the gain of sample i - (L - 1), or none outside the sound. The window holds the
        // needed gains of the last L - 1 steps before the stretch, then the stretch's own.
        double* needs = window_ + (L - 1);
        const std::ptrdiff_t from = std::clamp<std::ptrdiff_t>(L - 1 - base, 0, end - base);
        const std::ptrdiff_t to = std::clamp<std::ptrdiff_t>(count_ + L - 1 - base, from, end - base);
        const std::ptrdiff_t firstSample = base - (L - 1);
        std::fill(needs, needs + from, 1.0);
        const auto peakCount = static_cast<std::ptrdiff_t>(peaks_.size());
        const std::ptrdiff_t withPeaks = std::clamp<std::ptrdiff_t>(peakCount - firstSample, from, to);
        const float* peak = peaks_.data();
        const float* sample = samples_.data();
        const double gain = gain_, ceiling = ceiling_;
        const std::ptrdiff_t blocks = (end - base + 7) / 8 * 8; // the last stretch rounded up to whole blocks
        const auto known = static_cast<std::size_t>(base / stretch);
        const bool knownCalm = known < stretchPeaks_.size() && gain * stretchPeaks_[known] <= ceiling;
        // Whether any level is above the ceiling, from the bits: for values that are not negative the
        // difference ceiling - p has its sign bit set exactly when p > ceiling (integer steps vectorise).
        const auto ceilingBits = std::bit_cast<std::int64_t>(ceiling);
        bool floored = false; // whether a floor of the stretch is above 0
        if (windowed_) {
            // Step i's floor comes from the highest level of samples i - 2L + 2 ... i - L + 1, held at
            // i - L + 1: as division and products round monotonically, 1 - ceiling / max(gain * highest,
            // ceiling) is exactly 1 - the lowest gain those samples need.
            if (!knownCalm) {
                const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(-firstSample, 0, end - base);
                const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(peakCount - firstSample, lo, end - base);
                std::int64_t above = 0;
                for (std::ptrdiff_t j = lo; j < hi; ++j) {
                    const double p = gain * peak[firstSample + j];
                    above |= ceilingBits - std::bit_cast<std::int64_t>(p);
                    floors_[j] = p;
                }
                floored = above < 0;
                if (floored) {
                    std::fill(floors_, floors_ + lo, 0.0);
                    for (std::ptrdiff_t j = lo; j < hi; ++j)
                        floors_[j] = 1 - ceiling / std::max(floors_[j], ceiling);
                    std::fill(floors_ + hi, floors_ + blocks, 0.0);
                }
            }
        } else {
            bool limiting = false;
            if (knownCalm) {
                std::fill(needs + from, needs + to, 1.0); // known to need no limiting: the peaks are not read
            } else {
                std::int64_t above = 0;
                for (std::ptrdiff_t j = from; j < withPeaks; ++j) {
                    const double p = gain * peak[firstSample + j];
                    above |= ceilingBits - std::bit_cast<std::int64_t>(p);
                    needs[j] = p;
                }
                for (std::ptrdiff_t j = withPeaks; j < to; ++j) {
                    const double p = gain * std::abs(sample[firstSample + j]);
                    above |= ceilingBits - std::bit_cast<std::int64_t>(p);
                    needs[j] = p;
                }
                limiting = above < 0;
                if (limiting)
                    for (std::ptrdiff_t j = from; j < to; ++j)
                        needs[j] =
                            ceiling / std::max(needs[j], ceiling); // exactly 1 when not above the ceiling
                else
                    std::fill(needs + from, needs + to, 1.0);
            }
            std::fill(needs + to, needs + (end - base), 1.0);

            // The floor of the reduction at each step: 1 - the lowest needed gain over its last L steps.
            // Minima over 2, 4, ... 128 steps in vectorisable passes; two overlapping 128-step minima cover
            // the L steps. A stretch where nothing needs limiting (nor in the L - 1 steps before it) has
            // none.
            const std::ptrdiff_t filled = L - 1 + (end - base);
            static_assert(L > 128 && L <= 256);
            if (limiting || limitedBefore_) {
                const double* in = window_;
                double* out = half_;
                double* other = spare_;
                for (std::ptrdiff_t width = 1; width < 128; width *= 2) {
                    pairMinima(in, out, filled - width, width);
                    in = out;
                    std::swap(out, other);
                }
                std::int64_t any = 0; // floors are not negative: any bit set is one above 0
                for (std::ptrdiff_t j = 0; j < end - base; ++j) {
                    floors_[j] = 1 - std::min(in[j], in[j + L - 128]);
                    any |= std::bit_cast<std::int64_t>(floors_[j]);
                }
                std::fill(floors_ + (end - base), floors_ + blocks, 0.0);
                floored = any != 0;
            }
            limitedBefore_ = limiting;
            std::copy(window_ + (end - base), window_ + filled, window_);
        }
        // Without floors here or in the stretch before, the reductions have only decayed for at least L
        // steps.
        const bool geometric = !floored && !flooredBefore_;
        flooredBefore_ = floored;
        smoothBody(floored ? floors_ : nullptr, blocks, reductions_, reduction_, recentSum_, scale_, factors_,
                   geometric);
        std::copy(reductions_ + (end - base), reductions_ + (end - base) + L, reductions_);
        // Long after the last limiting the reduction only decays, towards numbers too small to compute with
        // at speed; far below anything audible (the sum is taken from L) it is over.
        if (reduction_ > 0 && reduction_ < 1e-20 &&
            std::all_of(reductions_, reductions_ + L, [](double r) { return r < 1e-20; })) {
            reduction_ = recentSum_ = 0;
            std::fill(reductions_, reductions_ + L, 0.0);
        }

        // Step i sets the gain of sample i - (2L - 2).
        const std::ptrdiff_t emitFrom = std::max(base, 2 * L - 2);
        if (emitFrom < end) {
            first_ = emitFrom - (2 * L - 2);
            return {factors_ + (emitFrom - base), static_cast<std::size_t>(end - emitFrom)};
        }
    }
    return {};
}

std::vector<float> PeakLimiter::apply(std::span<const float> samples, std::span<const float> peaks,
                                      double gain, double ceiling) {
    auto out = largeBuffer(samples.size());
    const auto limit = static_cast<float>(ceiling);
    run(samples, peaks, gain, ceiling, [&](std::ptrdiff_t n, float value) {
        out[static_cast<std::size_t>(n)] = std::clamp(value, -limit, limit);
    });
    return out;
}

std::vector<float> IntegratedLoudness::normalize(std::span<const float> input, std::optional<double> target,
                                                 std::stop_token stop) {
    // Copied only when it is the answer: the sound may be an hour long.
    const auto unchanged = [&] { return std::vector<float>(input.begin(), input.end()); };
    if (!target || !std::isfinite(*target)) return unchanged();

    if (input.empty()) return unchanged();

    // Loudness, true-peak envelope (as the limiter's windowed peaks) and the highest of those in each stretch
    // of the limiter (so its passes skip the calm ones) in one pass over the sound, piece by piece while each
    // is in cache. Pieces of whole flush intervals and segments leave the meter's sums as in one push.
    constexpr std::size_t piece = 76'800;
    using Gains = PeakLimiter::detail::Gains;
    constexpr std::size_t more = PeakLimiter::lookAhead - 1;
    std::span<const float> samples = input;
    std::vector<float> cleaned; // the sound cleaned of samples that are not finite
    std::optional<double> loudness;
    // Every place is written before it is read: no need to clear an array as long as the sound.
    std::unique_ptr<float[]> windowed(new float[input.size() + more]);
    const std::span<float> peaks(windowed.get(), input.size() + more);
    std::vector<float> stretchPeaks(Gains::stretchCount(input.size()));
    // False, part-way, at the first piece holding a sample that is not finite.
    const auto firstPass = [&](std::span<const float> sound) {
        // Levels that no gain up to +18 dB takes to the ceiling change nothing: they need no exact envelope
        // (so long as what stands for them stays as low and is not 0 where it is not).
        const double mattersFrom = skipQuietEnvelope ? ceiling / std::pow(10, 18.0 / 20) * (1 - 1e-6) : 0.0;
        std::fill(stretchPeaks.begin(), stretchPeaks.end(), 0.0f);
        Meter meter(sound.size());
        double previous = 0;
        std::vector<float> envelope(std::min(piece, sound.size()));
        std::vector<std::int32_t> before, scratch;
        for (std::size_t from = 0; from < sound.size(); from += piece) {
            checkCancelled(stop);
            const std::size_t to = std::min(sound.size(), from + piece);
            if (!allFinite(sound.data() + from, to - from)) return false;
            meter.pushAll(sound.subspan(from, to - from));
            envelopeInto(sound, from, to, envelope.data(), previous, mattersFrom, true);
            Gains::windowedPeaks(envelope.data(), from, to, peaks.data(), before, scratch);
            Gains::raiseStretchPeaks(peaks.data() + from, from, to, stretchPeaks.data());
        }
        loudness = gatedLoudness(meter.powers());
        const std::vector<float> after(more, 0.0f);
        Gains::windowedPeaks(after.data(), sound.size(), peaks.size(), peaks.data(), before, scratch);
        Gains::raiseStretchPeaks(peaks.data() + sound.size(), sound.size(), peaks.size(),
                                 stretchPeaks.data());
        return true;
    };
    if (!firstPass(input)) {
        // Samples that are not finite would spread through the limiter's gain; they go out as silence (and
        // are measured so).
        cleaned.assign(input.begin(), input.end());
        for (float& x : cleaned)
            if (!std::isfinite(x)) x = 0;
        samples = cleaned;
        firstPass(samples);
    }
    if (!loudness) return unchanged();
    const double peak = *std::max_element(stretchPeaks.begin(), stretchPeaks.end());
    if (!(peak > 0)) return unchanged();

    double e = std::clamp(*target - *loudness, -24.0, 18.0);
    const double gain = std::pow(10, e / 20);
    if (gain * peak <= ceiling) {
        auto out = largeBuffer(samples.size());
        for (std::size_t from = 0; from < samples.size(); from += 16 * piece) {
            checkCancelled(stop);
            const std::size_t to = std::min(samples.size(), from + 16 * piece);
            for (std::size_t i = from; i < to; ++i)
                out[i] = static_cast<float>(samples[i] * gain);
        }
        return out;
    }

    // The limiter takes loudness away: search for the gain whose limited result meets the target. Each
    // candidate's limited sound is kept in the output, so the one chosen last needs no further limiter pass.
    auto out = largeBuffer(samples.size());
    double measuredE = std::numeric_limits<double>::quiet_NaN();
    double previousE = 0, previousL = 0;
    for (int measurement = 1; measurement <= 6; ++measurement) {
        const auto limited =
            limitedLoudness(samples, peaks, stretchPeaks, std::pow(10, e / 20), out.data(), true, stop);
        measuredE = e;
        if (!limited || std::fabs(*target - *limited) <= 0.05) break;
        double slope = 1;
        if (measurement > 1 && std::fabs(e - previousE) > 1e-6)
            slope = std::clamp((*limited - previousL) / (e - previousE), 0.2, 1.0);
        const double next = std::clamp(e + (*target - *limited) / slope, -24.0, 18.0);
        if (std::fabs(next - e) < 0.001) break;
        if (measurement == 6) {
            e = next;
            break;
        }
        previousE = e;
        previousL = *limited;
        e = next;
    }
    if (e != measuredE)
        limitedLoudness(samples, peaks, stretchPeaks, std::pow(10, e / 20), out.data(), false, stop);
    return out;
}

} // namespace oskel
