// The look-ahead peak limiter: the gains each step needs, their minima over the look-ahead and the smoothed
// gain, worked out a stretch at a time on the best vector path the processor has.

#include "Sound/CpuFeatures.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "Sound/LargeBuffer.hpp"
#include "Sound/LoudnessParts.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace oskel {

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

} // namespace oskel
