#include "RoomReducer.hpp"

#include "Cancellation.hpp"
#include "CpuFeatures.hpp"
#include "LargeBuffer.hpp"
#include "FftwTransform.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>

// The per-bin statistics are most of the work. Neighbouring bins are worked four at a time in vectors, each
// group of four with its frames side by side in memory; on x86-64 GCC copies for AVX2 with fused multiply-add
// and for AVX-512 (the same four lanes, more registers) are chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define OSKEL_ROOM_AVX2 1
#endif

namespace oskel::RoomReducer {

namespace {

constexpr int delay = 3;
constexpr int taps = 5;
constexpr int firstPredicted = delay + taps; // frame 8
constexpr int pairs = taps * (taps + 1) / 2; // upper triangle of the Hermitian matrix

struct Complex {
    double r = 0, i = 0;
};

inline Complex operator*(Complex a, Complex b) {
    return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
}
inline Complex operator-(Complex a, Complex b) {
    return {a.r - b.r, a.i - b.i};
}
inline Complex conj(Complex a) {
    return {a.r, -a.i};
}
inline double norm(Complex a) {
    return a.r * a.r + a.i * a.i;
}

// Four neighbouring bins side by side.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));
constexpr int lanes = 4;

// The same, at any double's address (unaligned loads and stores).
typedef double UnalignedLanes __attribute__((vector_size(4 * sizeof(double)), aligned(8), may_alias));
#define OSKEL_LANES(p) (*reinterpret_cast<const UnalignedLanes*>(p))
#define OSKEL_LANES_AT(p) (*reinterpret_cast<UnalignedLanes*>(p))

// Weighted correlation of the taps (upper triangle, row by row) and of the taps with the observed value,
// summed over frames 8...frames-1, for four neighbouring bins. A group's frames follow each other, four
// values (one per bin) each.
struct Statistics {
    Lanes rr[pairs] = {}, ri[pairs] = {};
    Lanes cr[taps] = {}, ci[taps] = {};
};

// Rows first...last-1 of the statistics in one sweep over the frames: few enough sums to stay in registers.
template <int first, int last>
__attribute__((always_inline)) inline void sweep(const double* __restrict xr, const double* __restrict xi,
                                                 const double* __restrict inverse, int frames,
                                                 Statistics& s) {
    constexpr int count = (last - first) * (2 * taps - first - last + 1) / 2;
    constexpr int offset = first * (2 * taps - first + 1) / 2; // index of (first, first) in the triangle
    Lanes rr[count] = {}, ri[count] = {}, cr[last - first] = {}, ci[last - first] = {};
    for (int l = firstPredicted; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * lanes;
        const Lanes yr = OSKEL_LANES(xr + o), yi = OSKEL_LANES(xi + o);
        int e = 0;
#pragma GCC unroll 5
        for (int m = first; m < last; ++m) {
            const std::size_t t = static_cast<std::size_t>(l - delay - m) * lanes;
            // The tap divided by the weight: conj(v_m) * v_n / lambda and conj(v_m) * x / lambda.
            const Lanes weight = OSKEL_LANES(inverse + lanes * l);
            const Lanes sr = OSKEL_LANES(xr + t) * weight, si = OSKEL_LANES(xi + t) * weight;
#pragma GCC unroll 5
            for (int n = m; n < taps; ++n, ++e) {
                const std::size_t u = static_cast<std::size_t>(l - delay - n) * lanes;
                const Lanes vr = OSKEL_LANES(xr + u), vi = OSKEL_LANES(xi + u);
                // Summed term by term, so each product can fuse into its sum.
                rr[e] = rr[e] + sr * vr + si * vi;
                ri[e] = ri[e] + sr * vi - si * vr;
            }
            cr[m - first] = cr[m - first] + sr * yr + si * yi;
            ci[m - first] = ci[m - first] + sr * yi - si * yr;
        }
    }
    for (int e = 0; e < count; ++e) {
        s.rr[offset + e] = rr[e];
        s.ri[offset + e] = ri[e];
    }
    for (int m = first; m < last; ++m) {
        s.cr[m] = cr[m - first];
        s.ci[m] = ci[m - first];
    }
}

// 1 / weight of each frame from its observed values: the first pass's weights.
__attribute__((always_inline)) inline void observedWeights(const double* __restrict xr,
                                                           const double* __restrict xi, int frames,
                                                           const double* weightFloor,
                                                           double* __restrict inverse) {
    const Lanes floor = OSKEL_LANES(weightFloor);
    for (int l = firstPredicted; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * lanes;
        const Lanes pr = OSKEL_LANES(xr + o), pi = OSKEL_LANES(xi + o);
        const Lanes power = pr * pr + pi * pi;
        OSKEL_LANES_AT(inverse + lanes * l) = 1.0 / (power > floor ? power : floor);
    }
}

// With 32 vector registers (wide) two sweeps keep every running sum in registers; with 16, four.
template <bool wide>
__attribute__((always_inline)) inline void accumulate(const double* __restrict xr,
                                                      const double* __restrict xi, int frames,
                                                      const double* __restrict inverse, Statistics& s) {
    if constexpr (wide) {
        sweep<0, 2>(xr, xi, inverse, frames, s);
        sweep<2, 5>(xr, xi, inverse, frames, s);
        return;
    }
    sweep<0, 1>(xr, xi, inverse, frames, s);
    sweep<1, 2>(xr, xi, inverse, frames, s);
    sweep<2, 3>(xr, xi, inverse, frames, s);
    sweep<3, 5>(xr, xi, inverse, frames, s);
}

// Mean power over all frames of four neighbouring bins.
__attribute__((always_inline)) inline void meanPower(const double* xr, const double* xi, int frames,
                                                     double* out) {
    Lanes sum = {};
    for (int l = 0; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * lanes;
        const Lanes r = OSKEL_LANES(xr + o), i = OSKEL_LANES(xi + o);
        sum += r * r + i * i;
    }
    OSKEL_LANES_AT(out) = sum / static_cast<double>(frames);
}

// Lowers each value by what the prediction explains: D = X * sqrt(clamp(|X - prediction|^2 / |X|^2, 0.16,
// 1)). Lanes that are not active keep their observed values. After the first pass only the next pass's
// weights are kept (1 / max(|D|^2, floor)); after the last, the lowered values in single precision.
template <bool last>
__attribute__((always_inline)) inline void
applyGains(const double* __restrict xr, const double* __restrict xi, int frames, const Lanes* gr,
           const Lanes* gi, const double* active, const double* weightFloor, double* __restrict inverse,
           float* __restrict dr, float* __restrict di) {
    const Lanes floor = OSKEL_LANES(weightFloor);
    const Lanes on = OSKEL_LANES(active);
    const Lanes g0r = gr[0], g1r = gr[1], g2r = gr[2], g3r = gr[3], g4r = gr[4];
    const Lanes g0i = gi[0], g1i = gi[1], g2i = gi[2], g3i = gi[3], g4i = gi[4];
    const Lanes cr[taps] = {g0r, g1r, g2r, g3r, g4r}, ci[taps] = {g0i, g1i, g2i, g3i, g4i};
    for (int l = firstPredicted; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * lanes;
        Lanes pr = {}, pi = {};
#pragma GCC unroll 5
        for (int m = 0; m < taps; ++m) {
            const std::size_t t = static_cast<std::size_t>(l - delay - m) * lanes;
            const Lanes vr = OSKEL_LANES(xr + t), vi = OSKEL_LANES(xi + t);
            pr += cr[m] * vr - ci[m] * vi;
            pi += cr[m] * vi + ci[m] * vr;
        }
        const Lanes yr = OSKEL_LANES(xr + o), yi = OSKEL_LANES(xi + o);
        const Lanes er = yr - pr, ei = yi - pi;
        const Lanes error = er * er + ei * ei;
        if constexpr (!last) {
            // |D|^2 = |X|^2 * clamp(|X - prediction|^2 / |X|^2, 0.16, 1) = clamp(|X - prediction|^2, 0.16
            // |X|^2, |X|^2): the weights need neither the division nor the root. (Below 1e-20, where the
            // ratio's divisor is held, any active bin's weight is its floor either way.)
            const Lanes observed = yr * yr + yi * yi, least = 0.16 * observed;
            Lanes power = error < least ? least : error;
            power = power > observed ? observed : power;
            power = on != 0 ? power : observed;
            OSKEL_LANES_AT(inverse + o) = 1.0 / (power > floor ? power : floor);
        } else {
            Lanes observed = yr * yr + yi * yi;
            observed = observed > 1e-20 ? observed : 1e-20;
            Lanes ratio = error / observed;
            ratio = ratio < 0.16 ? 0.16 : ratio;
            ratio = ratio > 1.0 ? 1.0 : ratio;
            double root[lanes];
            __builtin_memcpy(root, &ratio, sizeof root);
            for (double& r : root)
                r = std::sqrt(r);
            Lanes g;
            __builtin_memcpy(&g, root, sizeof g);
            g = on != 0 ? g : 1.0;
            typedef float Floats4 __attribute__((vector_size(4 * sizeof(float))));
            *reinterpret_cast<Floats4*>(dr + o) = __builtin_convertvector(yr * g, Floats4);
            *reinterpret_cast<Floats4*>(di + o) = __builtin_convertvector(yi * g, Floats4);
        }
    }
}

// Gauss-Jordan elimination with partial pivoting on the 5x6 augmented matrix; columns whose pivot is too
// small are skipped. Returns the last column.
std::array<Complex, taps> solve(std::array<std::array<Complex, taps + 1>, taps> a) {
    for (int j = 0; j < taps; ++j) {
        int pivot = j;
        double best = norm(a[j][j]);
        for (int row = j + 1; row < taps; ++row)
            if (norm(a[row][j]) > best) {
                best = norm(a[row][j]);
                pivot = row;
            }
        std::swap(a[j], a[pivot]);
        if (!(best > 1e-20)) continue;
        const Complex p = conj(a[j][j]);
        const double scale = 1 / std::max(best, 1e-30);
        for (auto& v : a[j])
            v = v * Complex{p.r * scale, p.i * scale};
        for (int row = 0; row < taps; ++row) {
            if (row == j) continue;
            const Complex f = a[row][j];
            for (int c = 0; c <= taps; ++c)
                a[row][c] = a[row][c] - f * a[j][c];
        }
    }
    std::array<Complex, taps> g;
    for (int m = 0; m < taps; ++m)
        g[m] = a[m][taps];
    return g;
}

// Prediction coefficients of one lane from its statistics, with diagonal loading.
std::array<Complex, taps> coefficients(const Statistics& s, int b) {
    std::array<std::array<Complex, taps + 1>, taps> a{};
    // Lane b of the vectors.
    int e = 0;
    for (int m = 0; m < taps; ++m)
        for (int n = m; n < taps; ++n, ++e) {
            a[m][n] = {s.rr[e][b], s.ri[e][b]};
            a[n][m] = {s.rr[e][b], -s.ri[e][b]};
        }
    double trace = 0;
    for (int m = 0; m < taps; ++m)
        trace += a[m][m].r;
    const double loading = std::max(0.002 * trace / taps, 1e-6);
    for (int m = 0; m < taps; ++m) {
        a[m][m].r += loading;
        a[m][taps] = {s.cr[m][b], s.ci[m][b]};
    }
    return solve(a);
}

// One group of four neighbouring bins (from firstBin on) fully lowered in place: two reweighting passes, the
// first weighing by the observed values themselves. The group is worked on in double precision in scratch
// (3 x frames x 4 values); lowered (2 x frames x 4) holds its lowered real and imaginary parts until the end.
template <bool wide>
__attribute__((always_inline)) inline void lowerGroup(float* xr, float* xi, int frames, int firstBin,
                                                      double* scratch, float* lowered) {
    if (frames <= firstPredicted) return;
    const std::size_t size = static_cast<std::size_t>(frames) * lanes;
    double* yr = scratch;
    double* yi = scratch + size;
    double* inverse = scratch + 2 * size;
    for (std::size_t i = 0; i < size; ++i) {
        yr[i] = xr[i];
        yi[i] = xi[i];
    }
    double weightFloor[lanes], active[lanes], powers[lanes];
    meanPower(yr, yi, frames, powers);
    for (int b = 0; b < lanes; ++b) {
        const int k = firstBin + b;
        // The lowest and highest bins and near-silent bins are left as they are.
        active[b] = k >= 1 && k <= bins - 2 && powers[b] > 1e-12 ? 1 : 0;
        weightFloor[b] = active[b] != 0 ? 0.05 * powers[b] : 1;
    }
    float* dr = lowered;
    float* di = lowered + size;
    observedWeights(yr, yi, frames, weightFloor, inverse);
    for (int pass = 0; pass < 2; ++pass) {
        Statistics s;
        accumulate<wide>(yr, yi, frames, inverse, s);
        Lanes gr[taps] = {}, gi[taps] = {};
        for (int b = 0; b < lanes; ++b) {
            if (active[b] == 0) continue;
            const auto g = coefficients(s, b);
            for (int m = 0; m < taps; ++m) {
                gr[m][b] = g[m].r;
                gi[m][b] = g[m].i;
            }
        }
        if (pass == 0)
            applyGains<false>(yr, yi, frames, gr, gi, active, weightFloor, inverse, dr, di);
        else
            applyGains<true>(yr, yi, frames, gr, gi, active, weightFloor, inverse, dr, di);
    }
    // The first frames are not predicted and stay as observed.
    const std::size_t from = static_cast<std::size_t>(firstPredicted) * lanes;
    std::copy(dr + from, dr + size, xr + from);
    std::copy(di + from, di + size, xi + from);
}

void lowerGroupPlain(float* xr, float* xi, int frames, int firstBin, double* scratch, float* lowered) {
    lowerGroup<false>(xr, xi, frames, firstBin, scratch, lowered);
}

#ifdef OSKEL_ROOM_AVX2
__attribute__((target("avx2,fma"))) void lowerGroupAvx2(float* xr, float* xi, int frames, int firstBin,
                                                        double* scratch, float* lowered) {
    lowerGroup<false>(xr, xi, frames, firstBin, scratch, lowered);
}

// The same four-lane code with AVX-512's 32 vector registers: the running sums no longer spill.
__attribute__((target("avx2,fma,avx512f,avx512vl"))) void lowerGroupAvx512(float* xr, float* xi, int frames,
                                                                          int firstBin, double* scratch,
                                                                          float* lowered) {
    lowerGroup<true>(xr, xi, frames, firstBin, scratch, lowered);
}

const bool cpuHasAvx2 = cpu::hasAvx2Fma();
const bool cpuHasAvx512 = cpu::hasAvx512();
#else
const bool cpuHasAvx2 = false;
const bool cpuHasAvx512 = false;
#endif
bool avx2 = cpuHasAvx2;
bool avx512 = cpuHasAvx512;

// Groups of four bins: group g holds bins 4g...4g+3 (the last one padded).
constexpr int groups = (bins + lanes - 1) / lanes;

// Buffers of one segment's analysis, kept from block to block.
struct Workspace {
    // Spectra, real and imaginary parts apart, group by group, each group frame by frame: one group's whole
    // analysis stays in the nearest caches. Observed, then lowered in place.
    std::vector<float> xr, xi;
    std::vector<double> scratch; // one group's values in double precision and its frames' 1 / weight
    std::vector<float> lowered;  // one group's lowered values until its analysis is done
    std::vector<float> out;
    std::vector<float> staged; // a few frames' spectra on their way between the transform and the groups
    std::unique_ptr<FftwTransform> transform;
};

std::span<const float> process(std::span<const float> segment, std::stop_token stop, Workspace& work);

} // namespace

namespace detail {

const std::vector<float>& analysisWindow() {
    static const std::vector<float> w = [] {
        std::vector<float> v(transformLength);
        for (int n = 0; n < transformLength; ++n) {
            const double s = std::sin(std::numbers::pi * (n + 0.5) / transformLength);
            v[n] = static_cast<float>(std::sin(std::numbers::pi / 2 * s * s));
        }
        return v;
    }();
    return w;
}

bool haveAvx2Fma() {
    return cpuHasAvx2;
}
void useAvx2(bool enabled) {
    avx2 = enabled && cpuHasAvx2;
}
bool haveAvx512() {
    return cpuHasAvx512;
}
void useAvx512(bool enabled) {
    avx512 = enabled && cpuHasAvx512;
}

std::vector<float> window(std::span<const float> segment, std::stop_token stop) {
    Workspace work;
    const auto processed = process(segment, stop, work);
    return {processed.begin(), processed.end()};
}

} // namespace detail

namespace {

typedef float Floats __attribute__((vector_size(4 * sizeof(float)), aligned(4), may_alias));
typedef float FloatPairs __attribute__((vector_size(8 * sizeof(float)), aligned(4), may_alias));
typedef std::int32_t Ints __attribute__((vector_size(4 * sizeof(std::int32_t))));

// count samples times the window; a corrupt sample is analysed as silence, so it cannot spread through the
// whole segment (an all-ones exponent marks infinities and NaNs).
void windowed(const float* x, const float* w, float* out, std::ptrdiff_t count) {
    std::ptrdiff_t n = 0;
    for (; n + 4 <= count; n += 4) {
        const Floats v = *reinterpret_cast<const Floats*>(x + n);
        const Ints finite = (std::bit_cast<Ints>(v) & 0x7F800000) != 0x7F800000;
        *reinterpret_cast<Floats*>(out + n) = finite ? v * *reinterpret_cast<const Floats*>(w + n) : Floats{};
    }
    for (; n < count; ++n)
        out[n] = std::isfinite(x[n]) ? x[n] * w[n] : 0.0f;
}

// Spectra move between the transform and the groups a few frames at a time, so that each group's memory is
// written and read in whole cache lines. A staged frame holds real and imaginary parts in turn.
constexpr int batch = 8;
constexpr std::size_t stagedFrame = 2 * lanes * groups;

// Staged frames first...first+n-1 into their places in every group, and back.
void spread(const float* staged, int first, int n, std::size_t groupSize, float* xr, float* xi) {
    typedef float Four __attribute__((vector_size(4 * sizeof(float)), aligned(4), may_alias));
    for (int g = 0; g < groups; ++g) {
        for (int j = 0; j < n; ++j) {
            const std::size_t o = g * groupSize + static_cast<std::size_t>(first + j) * lanes;
            const FloatPairs v =
                *reinterpret_cast<const FloatPairs*>(staged + j * stagedFrame + 2 * lanes * g);
            *reinterpret_cast<Four*>(xr + o) = __builtin_shufflevector(v, v, 0, 2, 4, 6);
            *reinterpret_cast<Four*>(xi + o) = __builtin_shufflevector(v, v, 1, 3, 5, 7);
        }
    }
}

void gather(const float* xr, const float* xi, int first, int n, std::size_t groupSize, float* staged) {
    typedef float Four __attribute__((vector_size(4 * sizeof(float)), aligned(4), may_alias));
    for (int g = 0; g < groups; ++g) {
        for (int j = 0; j < n; ++j) {
            const std::size_t o = g * groupSize + static_cast<std::size_t>(first + j) * lanes;
            const Four r = *reinterpret_cast<const Four*>(xr + o), i = *reinterpret_cast<const Four*>(xi + o);
            *reinterpret_cast<FloatPairs*>(staged + j * stagedFrame + 2 * lanes * g) =
                __builtin_shufflevector(r, i, 0, 4, 1, 5, 2, 6, 3, 7);
        }
    }
}

// The segment fully processed, in work.out.
std::span<const float> process(std::span<const float> segment, std::stop_token stop, Workspace& work) {
    if (!work.transform) work.transform = std::make_unique<FftwTransform>(transformLength);
    FftwTransform& transform = *work.transform;
    const auto& w = detail::analysisWindow();
    const auto count = static_cast<std::ptrdiff_t>(segment.size());
    const int chunks = static_cast<int>((segment.size() + hop - 1) / hop);
    const int frames = chunks + 1;
    const std::size_t groupSize = static_cast<std::size_t>(frames) * lanes;
    const std::size_t size = groupSize * groups;

    auto& xr = work.xr;
    auto& xi = work.xi;
    xr.resize(size);
    xi.resize(size);
    auto time = transform.time();
    auto spectrum = transform.spectrum();
    work.staged.resize(batch * stagedFrame);
    float* staged = work.staged.data();
    for (int l = 0; l < frames; ++l) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(l - 1) * hop;
        const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, -start);
        const std::ptrdiff_t to = std::min<std::ptrdiff_t>(transformLength, count - start);
        std::fill(time.begin(), time.end(), 0.0f);
        windowed(segment.data() + (start + from), w.data() + from, time.data() + from, to - from);
        transform.forward();
        // Past the highest bin, the last group is padded with zeros.
        float* f = staged + (l % batch) * stagedFrame;
        std::copy_n(reinterpret_cast<const float*>(spectrum.data()), 2 * bins, f);
        std::fill(f + 2 * bins, f + stagedFrame, 0.0f);
        if (l % batch == batch - 1 || l == frames - 1)
            spread(staged, l - l % batch, l % batch + 1, groupSize, xr.data(), xi.data());
    }
    work.scratch.resize(3 * groupSize);
    work.lowered.resize(2 * groupSize);
#ifdef OSKEL_ROOM_AVX2
    const auto lower = avx2 ? (avx512 ? lowerGroupAvx512 : lowerGroupAvx2) : lowerGroupPlain;
#else
    const auto lower = lowerGroupPlain;
#endif
    for (int g = 0; g < groups; ++g) {
        if (g % 6 == 0 && g > 0 && frames > firstPredicted) checkCancelled(stop);
        const std::size_t o = g * groupSize;
        lower(xr.data() + o, xi.data() + o, frames, g * lanes, work.scratch.data(), work.lowered.data());
    }

    // Overlap-add; frame 0 starts half a frame before the segment.
    auto& out = work.out;
    out.assign(static_cast<std::size_t>(chunks) * hop + transformLength, 0.0f);
    std::array<float, transformLength> synthesis;
    for (int n = 0; n < transformLength; ++n)
        synthesis[n] = w[n] / transformLength;
    for (int l = 0; l < frames; ++l) {
        if (l % batch == 0) gather(xr.data(), xi.data(), l, std::min(batch, frames - l), groupSize, staged);
        std::copy_n(staged + (l % batch) * stagedFrame, 2 * bins, reinterpret_cast<float*>(spectrum.data()));
        transform.inverse();
        float* target = out.data() + static_cast<std::size_t>(l) * hop;
        for (int n = 0; n < transformLength; ++n)
            target[n] += time[n] * synthesis[n];
    }
    return std::span<const float>(out).subspan(hop, static_cast<std::size_t>(count));
}

} // namespace

std::vector<float> reduce(std::span<const float> samples, float amount, std::stop_token stop) {
    if (!(amount > 0) || samples.size() < shortestInput) return {samples.begin(), samples.end()};
    const std::size_t count = samples.size();
    auto out = largeBuffer(count);
    std::vector<float> tail;
    std::vector<double> rise; // the cross-fade's weight of the new block, for the last fade length
    Workspace work;
    for (std::size_t i = 0; i < count; i += block) {
        checkCancelled(stop);
        const std::size_t first = i >= context ? i - context : 0;
        const std::size_t last = std::min(i + block + context, count);
        const auto processed = process(samples.subspan(first, last - first), stop, work);
        const std::size_t end = std::min(i + block, count);
        const std::size_t fade = tail.size();
        if (rise.size() != fade) {
            rise.resize(fade);
            for (std::size_t j = 0; j < fade; ++j)
                rise[j] = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(j) / fade);
        }
        for (std::size_t p = i; p < end; ++p) {
            const std::size_t j = p - i;
            float f = processed[p - first];
            if (j < fade) {
                const double h = rise[j];
                f = static_cast<float>((1 - h) * tail[j] + h * f);
            }
            out[p] = samples[p] + amount * (f - samples[p]);
        }
        tail.assign(processed.begin() + static_cast<std::ptrdiff_t>(end - first), processed.end());
    }
    return out;
}

} // namespace oskel::RoomReducer
