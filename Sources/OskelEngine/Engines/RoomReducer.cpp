#include "Engines/RoomReducer.hpp"

#include "Engines/FftwTransform.hpp"
#include "Sound/CpuFeatures.hpp"
#include "Sound/LargeBuffer.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>

// The per-bin statistics are most of the work. Neighbouring bins are worked side by side in vectors, each
// group of bins with its frames side by side in memory: four bins a group in the plain and AVX2 (fused
// multiply-add) code, eight in the AVX-512 code; on x86-64 GCC the vector copies are chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define OSKEL_ROOM_AVX2 1
#endif

namespace oskel::RoomReducer {

namespace {

constexpr int delay = 3;
constexpr int taps = 5;
constexpr int firstPredicted = delay + taps; // frame 8
constexpr int pairs = taps * (taps + 1) / 2; // upper triangle of the Hermitian matrix

enum class Isa { plain, avx2, avx512 };

// W neighbouring bins side by side, and the same at any address (unaligned loads and stores).
template <int W> struct Vec {
    typedef double D __attribute__((vector_size(W * sizeof(double))));
    typedef double U __attribute__((vector_size(W * sizeof(double)), aligned(8), may_alias));
    typedef float F __attribute__((vector_size(W * sizeof(float)), aligned(4), may_alias));
    typedef std::int64_t M __attribute__((vector_size(W * sizeof(std::int64_t)))); // comparisons
};
// N floats, at any float's address, and N integers.
template <int N> struct FloatVec {
    typedef float F __attribute__((vector_size(N * sizeof(float)), aligned(4), may_alias));
    typedef std::int32_t I __attribute__((vector_size(N * sizeof(std::int32_t)), aligned(4), may_alias));
};
// Within a template with U = Vec<W>::U in scope.
#define OSKEL_LANES(p) (*reinterpret_cast<const U*>(p))
#define OSKEL_LANES_AT(p) (*reinterpret_cast<U*>(p))

// Weighted correlation of the taps (upper triangle, row by row) and of the taps with the observed value,
// summed over frames 8...frames-1, for W neighbouring bins. A group's frames follow each other, W values
// (one per bin) each.
template <int W> struct Statistics {
    typename Vec<W>::D rr[pairs] = {}, ri[pairs] = {};
    typename Vec<W>::D cr[taps] = {}, ci[taps] = {};
};

// Rows first...last-1 of the statistics in one sweep over the frames: few enough sums to stay in registers.
template <int W, int first, int last>
__attribute__((always_inline)) inline void sweep(const double* __restrict xr, const double* __restrict xi,
                                                 const double* __restrict inverse, int frames,
                                                 Statistics<W>& s) {
    using D = typename Vec<W>::D;
    using U = typename Vec<W>::U;
    constexpr int count = (last - first) * (2 * taps - first - last + 1) / 2;
    constexpr int offset = first * (2 * taps - first + 1) / 2; // index of (first, first) in the triangle
    D rr[count] = {}, ri[count] = {}, cr[last - first] = {}, ci[last - first] = {};
    for (int l = firstPredicted; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * W;
        const D yr = OSKEL_LANES(xr + o), yi = OSKEL_LANES(xi + o);
        int e = 0;
#pragma GCC unroll 5
        for (int m = first; m < last; ++m) {
            const std::size_t t = static_cast<std::size_t>(l - delay - m) * W;
            // The tap divided by the weight: conj(v_m) * v_n / lambda and conj(v_m) * x / lambda.
            const D weight = OSKEL_LANES(inverse + o);
            const D sr = OSKEL_LANES(xr + t) * weight, si = OSKEL_LANES(xi + t) * weight;
#pragma GCC unroll 5
            for (int n = m; n < taps; ++n, ++e) {
                const std::size_t u = static_cast<std::size_t>(l - delay - n) * W;
                const D vr = OSKEL_LANES(xr + u), vi = OSKEL_LANES(xi + u);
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

// 1 / v and sqrt(v) of positive normal lanes. The AVX-512 copy starts from the processor's 14-bit estimates
// and refines them twice (Newton's steps, a few multiply-adds instead of a long division or root): within a
// few units in the last place of the exact values, far below what single-precision output shows.
template <int W, Isa isa> __attribute__((always_inline)) inline void reciprocals(typename Vec<W>::D& v) {
    if constexpr (isa == Isa::avx512) {
        typename Vec<W>::D y;
        asm("vrcp14pd %1, %0" : "=v"(y) : "v"(v));
        y = y + y * (1.0 - v * y);
        v = y + y * (1.0 - v * y);
    } else {
        v = 1.0 / v;
    }
}

// a / b, exact but in the AVX-512 copy.
template <int W, Isa isa>
__attribute__((always_inline)) inline void divide(typename Vec<W>::D& a, const typename Vec<W>::D& b) {
    if constexpr (isa == Isa::avx512) {
        typename Vec<W>::D inverse = b;
        reciprocals<W, isa>(inverse);
        a = a * inverse;
    } else {
        a = a / b;
    }
}

template <int W, Isa isa> __attribute__((always_inline)) inline void squareRoots(typename Vec<W>::D& v) {
    if constexpr (isa == Isa::avx512) {
        typename Vec<W>::D y; // 1 / sqrt(v)
        asm("vrsqrt14pd %1, %0" : "=v"(y) : "v"(v));
        y = y + 0.5 * y * (1.0 - v * y * y);
        y = y + 0.5 * y * (1.0 - v * y * y);
        v = v * y;
    } else if constexpr (isa == Isa::avx2) {
        asm("vsqrtpd %0, %0" : "+v"(v));
    } else {
        for (int b = 0; b < W; ++b)
            v[b] = std::sqrt(v[b]);
    }
}

// 1 / weight of each frame from its power (in place): the first pass's weights.
template <int W, Isa isa>
__attribute__((always_inline)) inline void observedWeights(int frames, const double* weightFloor,
                                                           double* __restrict inverse) {
    using D = typename Vec<W>::D;
    using U = typename Vec<W>::U;
    const D floor = OSKEL_LANES(weightFloor);
    for (int l = firstPredicted; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * W;
        D power = OSKEL_LANES(inverse + o);
        power = power > floor ? power : floor;
        reciprocals<W, isa>(power);
        OSKEL_LANES_AT(inverse + o) = power;
    }
}

// With 32 vector registers (AVX-512) two sweeps keep every running sum in registers; with 16, four.
template <int W, Isa isa>
__attribute__((always_inline)) inline void accumulate(const double* __restrict xr,
                                                      const double* __restrict xi, int frames,
                                                      const double* __restrict inverse, Statistics<W>& s) {
    if constexpr (isa == Isa::avx512) {
        sweep<W, 0, 2>(xr, xi, inverse, frames, s);
        sweep<W, 2, 5>(xr, xi, inverse, frames, s);
        return;
    }
    sweep<W, 0, 1>(xr, xi, inverse, frames, s);
    sweep<W, 1, 2>(xr, xi, inverse, frames, s);
    sweep<W, 2, 3>(xr, xi, inverse, frames, s);
    sweep<W, 3, 5>(xr, xi, inverse, frames, s);
}

// A group's values in double precision (yr, yi), each frame's power and the mean power over all frames, in
// one sweep.
template <int W>
__attribute__((always_inline)) inline void widen(const float* xr, const float* xi, int frames,
                                                 double* __restrict yr, double* __restrict yi,
                                                 double* __restrict power, double* mean) {
    using D = typename Vec<W>::D;
    using U = typename Vec<W>::U;
    using F = typename Vec<W>::F;
    D sum = {};
    for (int l = 0; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * W;
        const D r = __builtin_convertvector(*reinterpret_cast<const F*>(xr + o), D);
        const D i = __builtin_convertvector(*reinterpret_cast<const F*>(xi + o), D);
        OSKEL_LANES_AT(yr + o) = r;
        OSKEL_LANES_AT(yi + o) = i;
        const D p = r * r + i * i;
        OSKEL_LANES_AT(power + o) = p;
        sum += p;
    }
    OSKEL_LANES_AT(mean) = sum / static_cast<double>(frames);
}

// Lowers each value by what the prediction explains: D = X * sqrt(clamp(|X - prediction|^2 / |X|^2, 0.16,
// 1)). Lanes that are not active keep their observed values. After the first pass only the next pass's
// weights are kept (1 / max(|D|^2, floor)); after the last, the lowered values of frames 8 on in single
// precision (dr, di).
template <int W, Isa isa, bool last>
__attribute__((always_inline)) inline void
applyGains(const double* __restrict xr, const double* __restrict xi, int frames, const typename Vec<W>::D* gr,
           const typename Vec<W>::D* gi, const double* active, const double* weightFloor,
           double* __restrict inverse, float* __restrict dr, float* __restrict di) {
    using D = typename Vec<W>::D;
    using U = typename Vec<W>::U;
    using F = typename Vec<W>::F;
    const D floor = OSKEL_LANES(weightFloor);
    // A whole-vector mask and a vector of ones: a scalar in the selection below makes GCC pick lane by lane.
    using M = typename Vec<W>::M;
    const M on = OSKEL_LANES(active) != 0;
    const D one = D{} + 1.0;
    const D g0r = gr[0], g1r = gr[1], g2r = gr[2], g3r = gr[3], g4r = gr[4];
    const D g0i = gi[0], g1i = gi[1], g2i = gi[2], g3i = gi[3], g4i = gi[4];
    const D cr[taps] = {g0r, g1r, g2r, g3r, g4r}, ci[taps] = {g0i, g1i, g2i, g3i, g4i};
    for (int l = firstPredicted; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * W;
        D pr = {}, pi = {};
#pragma GCC unroll 5
        for (int m = 0; m < taps; ++m) {
            const std::size_t t = static_cast<std::size_t>(l - delay - m) * W;
            const D vr = OSKEL_LANES(xr + t), vi = OSKEL_LANES(xi + t);
            pr = pr + cr[m] * vr - ci[m] * vi;
            pi = pi + cr[m] * vi + ci[m] * vr;
        }
        const D yr = OSKEL_LANES(xr + o), yi = OSKEL_LANES(xi + o);
        const D er = yr - pr, ei = yi - pi;
        const D error = er * er + ei * ei;
        if constexpr (!last) {
            // |D|^2 = |X|^2 * clamp(|X - prediction|^2 / |X|^2, 0.16, 1) = clamp(|X - prediction|^2, 0.16
            // |X|^2, |X|^2): the weights need neither the division nor the root. (Below 1e-20, where the
            // ratio's divisor is held, any active bin's weight is its floor either way.)
            const D observed = yr * yr + yi * yi, least = 0.16 * observed;
            D power = error < least ? least : error;
            power = power > observed ? observed : power;
            // (Lanes that are not active have no prediction and weigh only their own, unused statistics.)
            power = power > floor ? power : floor;
            reciprocals<W, isa>(power);
            OSKEL_LANES_AT(inverse + o) = power;
        } else {
            D observed = yr * yr + yi * yi;
            observed = observed > 1e-20 ? observed : 1e-20;
            D ratio = error;
            divide<W, isa>(ratio, observed);
            ratio = ratio < 0.16 ? 0.16 : ratio;
            ratio = ratio > 1.0 ? 1.0 : ratio;
            squareRoots<W, isa>(ratio);
            const D g = on ? ratio : one;
            *reinterpret_cast<F*>(dr + o) = __builtin_convertvector(yr * g, F);
            *reinterpret_cast<F*>(di + o) = __builtin_convertvector(yi * g, F);
        }
    }
}

// The normal equations of W lanes side by side: each lane's 5x6 augmented matrix, real and imaginary parts
// apart.
template <int W> struct Equations { typename Vec<W>::D r[taps][taps + 1], i[taps][taps + 1]; };

// A product rounded before it is summed, as in the plain copy: the empty asm keeps the vector copies from
// fusing it into a multiply-add.
template <Isa isa, class V> __attribute__((always_inline)) inline void rounded(V& v) {
    if constexpr (isa != Isa::plain) asm("" : "+v"(v));
}

template <int W> __attribute__((always_inline)) inline bool any(const typename Vec<W>::M& mask) {
    bool any = false;
    for (int b = 0; b < W; ++b)
        any |= mask[b] != 0;
    return any;
}

// |r + i i|^2.
template <int W, Isa isa>
__attribute__((always_inline)) inline void norm(const typename Vec<W>::D& r, const typename Vec<W>::D& i,
                                                typename Vec<W>::D& out) {
    typename Vec<W>::D rr = r * r, ii = i * i;
    rounded<isa>(rr);
    rounded<isa>(ii);
    out = rr + ii;
}

// Gauss-Jordan elimination with partial pivoting on each lane's matrix; columns whose pivot is too small are
// skipped, lane by lane. Leaves the solutions in the last column.
template <int W, Isa isa> __attribute__((always_inline)) inline void solve(Equations<W>& a) {
    using D = typename Vec<W>::D;
    using M = typename Vec<W>::M;
    for (int j = 0; j < taps; ++j) {
        // The first row from j on with the largest value in column j goes to row j.
        D best;
        norm<W, isa>(a.r[j][j], a.i[j][j], best);
        D pivot = D{} + j;
        for (int row = j + 1; row < taps; ++row) {
            D n;
            norm<W, isa>(a.r[row][j], a.i[row][j], n);
            const M larger = n > best;
            best = larger ? n : best;
            pivot = larger ? D{} + row : pivot;
        }
        for (int row = j + 1; row < taps; ++row) {
            const M swap = pivot == static_cast<double>(row);
            if (!any<W>(swap)) continue;
            for (int c = 0; c <= taps; ++c) {
                const D r = a.r[j][c], i = a.i[j][c];
                a.r[j][c] = swap ? a.r[row][c] : r;
                a.i[j][c] = swap ? a.i[row][c] : i;
                a.r[row][c] = swap ? r : a.r[row][c];
                a.i[row][c] = swap ? i : a.i[row][c];
            }
        }
        const M on = best > 1e-20;
        if (!any<W>(on)) continue;
        const D scale = 1 / (best < 1e-30 ? 1e-30 : best);
        const D fr = a.r[j][j] * scale, fi = -a.i[j][j] * scale; // conj(pivot) / |pivot|^2
        for (int c = 0; c <= taps; ++c) {
            D rr = a.r[j][c] * fr, ii = a.i[j][c] * fi, ri = a.r[j][c] * fi, ir = a.i[j][c] * fr;
            rounded<isa>(rr);
            rounded<isa>(ii);
            rounded<isa>(ri);
            rounded<isa>(ir);
            a.r[j][c] = on ? rr - ii : a.r[j][c];
            a.i[j][c] = on ? ri + ir : a.i[j][c];
        }
        for (int row = 0; row < taps; ++row) {
            if (row == j) continue;
            const D fr = a.r[row][j], fi = a.i[row][j];
            for (int c = 0; c <= taps; ++c) {
                D rr = fr * a.r[j][c], ii = fi * a.i[j][c], ri = fr * a.i[j][c], ir = fi * a.r[j][c];
                rounded<isa>(rr);
                rounded<isa>(ii);
                rounded<isa>(ri);
                rounded<isa>(ir);
                const D pr = rr - ii, pi = ri + ir;
                a.r[row][c] = on ? a.r[row][c] - pr : a.r[row][c];
                a.i[row][c] = on ? a.i[row][c] - pi : a.i[row][c];
            }
        }
    }
}

// Prediction coefficients of the active lanes from their statistics, with diagonal loading (zero elsewhere).
template <int W, Isa isa>
__attribute__((always_inline)) inline void coefficients(const Statistics<W>& s, const double* active,
                                                        typename Vec<W>::D* gr, typename Vec<W>::D* gi) {
    using D = typename Vec<W>::D;
    using U = typename Vec<W>::U;
    Equations<W> a;
    int e = 0;
    for (int m = 0; m < taps; ++m)
        for (int n = m; n < taps; ++n, ++e) {
            a.r[m][n] = s.rr[e];
            a.i[m][n] = s.ri[e];
            a.r[n][m] = s.rr[e];
            a.i[n][m] = -s.ri[e];
        }
    D trace = {};
    for (int m = 0; m < taps; ++m)
        trace += a.r[m][m];
    D loading = 0.002 * trace / taps;
    loading = loading < 1e-6 ? 1e-6 : loading;
    for (int m = 0; m < taps; ++m) {
        a.r[m][m] += loading;
        a.r[m][taps] = s.cr[m];
        a.i[m][taps] = s.ci[m];
    }
    solve<W, isa>(a);
    using M = typename Vec<W>::M;
    const M on = OSKEL_LANES(active) != 0;
    const D zero = {};
    for (int m = 0; m < taps; ++m) {
        gr[m] = on ? a.r[m][taps] : zero;
        gi[m] = on ? a.i[m][taps] : zero;
    }
}

// One group of W neighbouring bins (from firstBin on) fully lowered in place: two reweighting passes, the
// first weighing by the observed values themselves. The group is worked on in double precision in scratch
// (3 x frames x W values); its single-precision values are read once at the start, so the last pass writes
// the lowered ones straight back.
template <int W, Isa isa>
__attribute__((always_inline)) inline void lowerGroup(float* xr, float* xi, int frames, int firstBin,
                                                      double* scratch) {
    using D = typename Vec<W>::D;
    if (frames <= firstPredicted) return;
    const std::size_t size = static_cast<std::size_t>(frames) * W;
    double* yr = scratch;
    double* yi = scratch + size;
    double* inverse = scratch + 2 * size;
    alignas(64) double weightFloor[W], active[W], powers[W];
    widen<W>(xr, xi, frames, yr, yi, inverse, powers);
    for (int b = 0; b < W; ++b) {
        const int k = firstBin + b;
        // The lowest and highest bins and near-silent bins are left as they are.
        active[b] = k >= 1 && k <= bins - 2 && powers[b] > 1e-12 ? 1 : 0;
        weightFloor[b] = active[b] != 0 ? 0.05 * powers[b] : 1;
    }
    observedWeights<W, isa>(frames, weightFloor, inverse);
    for (int pass = 0; pass < 2; ++pass) {
        Statistics<W> s;
        accumulate<W, isa>(yr, yi, frames, inverse, s);
        D gr[taps], gi[taps];
        coefficients<W, isa>(s, active, gr, gi);
        // The first frames are not predicted and stay as observed.
        if (pass == 0)
            applyGains<W, isa, false>(yr, yi, frames, gr, gi, active, weightFloor, inverse, xr, xi);
        else
            applyGains<W, isa, true>(yr, yi, frames, gr, gi, active, weightFloor, inverse, xr, xi);
    }
}

void lowerGroupPlain(float* xr, float* xi, int frames, int firstBin, double* scratch) {
    lowerGroup<4, Isa::plain>(xr, xi, frames, firstBin, scratch);
}

#ifdef OSKEL_ROOM_AVX2
__attribute__((target("avx2,fma"))) void lowerGroupAvx2(float* xr, float* xi, int frames, int firstBin,
                                                        double* scratch) {
    lowerGroup<4, Isa::avx2>(xr, xi, frames, firstBin, scratch);
}

// Eight lanes in AVX-512's registers, with 32 of them for the running sums.
__attribute__((target("avx2,fma,avx512f,avx512vl"))) void lowerGroupAvx512(float* xr, float* xi, int frames,
                                                                           int firstBin, double* scratch) {
    lowerGroup<8, Isa::avx512>(xr, xi, frames, firstBin, scratch);
}

const bool cpuHasAvx2 = cpu::hasAvx2Fma();
const bool cpuHasAvx512 = cpu::hasAvx512();
#else
const bool cpuHasAvx2 = false;
const bool cpuHasAvx512 = false;
#endif
bool avx2 = cpuHasAvx2;
bool avx512 = cpuHasAvx512;

// Buffers of one segment's analysis, kept from block to block.
struct Workspace {
    // Spectra, real and imaginary parts apart, group by group, each group frame by frame: one group's whole
    // analysis stays in the nearest caches. Observed, then lowered in place.
    std::vector<float> xr, xi;
    std::vector<double> scratch; // one group's values in double precision and its frames' 1 / weight
    std::vector<float> out;
    std::vector<float> frames; // two frames' samples on their way to and from the transform
    std::unique_ptr<FftwComplexTransform> transform;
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

// count samples times the window; a corrupt sample is analysed as silence, so it cannot spread through the
// whole segment (an all-ones exponent marks infinities and NaNs). FW floats a vector.
template <int FW>
__attribute__((always_inline)) inline void windowed(const float* x, const float* w, float* out,
                                                    std::ptrdiff_t count) {
    using Floats = typename FloatVec<FW>::F;
    using Ints = typename FloatVec<FW>::I;
    std::ptrdiff_t n = 0;
    for (; n + FW <= count; n += FW) {
        const Floats v = *reinterpret_cast<const Floats*>(x + n);
        const Ints finite = (*reinterpret_cast<const Ints*>(x + n) & 0x7F800000) != 0x7F800000;
        *reinterpret_cast<Floats*>(out + n) = finite ? v * *reinterpret_cast<const Floats*>(w + n) : Floats{};
    }
    for (; n < count; ++n)
        out[n] = std::isfinite(x[n]) ? x[n] * w[n] : 0.0f;
}

// The synthesis window with the inverse transform's scale.
const std::array<float, transformLength>& synthesisWindow() {
    static const std::array<float, transformLength> synthesis = [] {
        const auto& w = detail::analysisWindow();
        std::array<float, transformLength> s;
        for (int n = 0; n < transformLength; ++n)
            s[n] = w[n] / transformLength;
        return s;
    }();
    return synthesis;
}

// Two real frames go through one complex transform as its real and imaginary parts (FW floats a vector):
// FW samples of each into z.
template <int FW>
__attribute__((always_inline)) inline void zip(const typename FloatVec<FW>::F& a,
                                               const typename FloatVec<FW>::F& b, float* z) {
    using Floats = typename FloatVec<FW>::F;
    Floats low, high;
    if constexpr (FW == 4) {
        low = __builtin_shufflevector(a, b, 0, 4, 1, 5);
        high = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    } else if constexpr (FW == 8) {
        low = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
        high = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
    } else {
        low = __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        high = __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    }
    *reinterpret_cast<Floats*>(z) = low;
    *reinterpret_cast<Floats*>(z + FW) = high;
}

template <int FW>
__attribute__((always_inline)) inline void interleave(const float* re, const float* im, float* z) {
    using Floats = typename FloatVec<FW>::F;
    for (int n = 0; n < transformLength; n += FW)
        zip<FW>(*reinterpret_cast<const Floats*>(re + n), *reinterpret_cast<const Floats*>(im + n),
                z + 2 * n);
}

// Two frames a hop apart from x on, windowed as windowed() does, straight into z.
template <int FW>
__attribute__((always_inline)) inline void windowedPair(const float* x, const float* w, float* z) {
    using Floats = typename FloatVec<FW>::F;
    using Ints = typename FloatVec<FW>::I;
    for (int n = 0; n < transformLength; n += FW) {
        const Floats window = *reinterpret_cast<const Floats*>(w + n);
        const Floats a = *reinterpret_cast<const Floats*>(x + n);
        const Floats b = *reinterpret_cast<const Floats*>(x + hop + n);
        const Ints aFinite = (*reinterpret_cast<const Ints*>(x + n) & 0x7F800000) != 0x7F800000;
        const Ints bFinite = (*reinterpret_cast<const Ints*>(x + hop + n) & 0x7F800000) != 0x7F800000;
        zip<FW>(aFinite ? a * window : Floats{}, bFinite ? b * window : Floats{}, z + 2 * n);
    }
}

// FW complex values at z, their real and imaginary parts apart.
template <int FW>
__attribute__((always_inline)) inline void unzip(const float* z, typename FloatVec<FW>::F& re,
                                                 typename FloatVec<FW>::F& im) {
    using Floats = typename FloatVec<FW>::F;
    const Floats a = *reinterpret_cast<const Floats*>(z);
    const Floats b = *reinterpret_cast<const Floats*>(z + FW);
    if constexpr (FW == 4) {
        re = __builtin_shufflevector(a, b, 0, 2, 4, 6);
        im = __builtin_shufflevector(a, b, 1, 3, 5, 7);
    } else if constexpr (FW == 8) {
        re = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
        im = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
    } else {
        re = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        im = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    }
}

// A transformed pair's share of the overlap-add, frame l from the real parts of z and frame l + 1 (when
// there is a pair) from the imaginary ones, frame l starting at target. Frame l's first half adds to the
// previous frame's second half (but for frame 0), its second half and frame l + 1's first add up, frame
// l + 1's second half is new. Each product is rounded before the sum, as in the plain copy (the empty asm
// keeps the vector copies from fusing them).
template <int FW>
__attribute__((always_inline)) inline void overlapAdd(const float* z, const float* synthesis, float* target,
                                                      bool first, bool pair) {
    using Floats = typename FloatVec<FW>::F;
    for (int n = 0; n < hop; n += FW) {
        Floats r0, i0, r1, i1; // both frames' samples n..., then hop + n...
        unzip<FW>(z + 2 * n, r0, i0);
        unzip<FW>(z + 2 * (hop + n), r1, i1);
        const Floats w0 = *reinterpret_cast<const Floats*>(synthesis + n);
        const Floats w1 = *reinterpret_cast<const Floats*>(synthesis + hop + n);
        Floats a = r0 * w0, b = r1 * w1;
        if (!first) {
            asm("" : "+x"(a));
            a += *reinterpret_cast<const Floats*>(target + n);
        }
        *reinterpret_cast<Floats*>(target + n) = a;
        if (pair) {
            Floats c = i0 * w0;
            asm("" : "+x"(b), "+x"(c));
            b += c;
            *reinterpret_cast<Floats*>(target + 2 * hop + n) = i1 * w1;
        }
        *reinterpret_cast<Floats*>(target + hop + n) = b;
    }
}

// FW / 2 complex values put in reverse order.
template <int FW> __attribute__((always_inline)) inline void reverse(typename FloatVec<FW>::F& v) {
    if constexpr (FW == 4)
        v = __builtin_shufflevector(v, v, 2, 3, 0, 1);
    else if constexpr (FW == 8)
        v = __builtin_shufflevector(v, v, 6, 7, 4, 5, 2, 3, 0, 1);
    else
        v = __builtin_shufflevector(v, v, 14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
}

// Each complex value's parts swapped.
template <int FW> __attribute__((always_inline)) inline void swap(typename FloatVec<FW>::F& v) {
    if constexpr (FW == 4)
        v = __builtin_shufflevector(v, v, 1, 0, 3, 2);
    else if constexpr (FW == 8)
        v = __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
    else
        v = __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
}

// Frames l and, when there is a pair, l + 1 of every group of W bins from the complex spectrum z of the two:
// X1[k] = (Z[k] + conj(Z[N - k])) / 2, X2[k] = (Z[k] - conj(Z[N - k])) / 2i. A pair's two frames share each
// group's cache lines. Past the highest bin, the last group is padded with zeros.
template <int W>
__attribute__((always_inline)) inline void split(const float* z, int l, bool pair, std::size_t groupSize,
                                                 int groups, float* xr, float* xi) {
    constexpr int F = 2 * W; // floats of W complex values
    using Floats = typename FloatVec<F>::F;
    using Lanes = typename FloatVec<W>::F;
    const std::size_t frame = static_cast<std::size_t>(l) * W;
    // The first and last groups, whose mirrored bins wrap around or are missing, one bin at a time.
    for (int g : {0, groups - 1}) {
        const std::size_t o = g * groupSize + frame;
        for (int b = 0; b < W; ++b) {
            const int k = g * W + b;
            float x1r = 0, x1i = 0, x2r = 0, x2i = 0;
            if (k < bins) {
                const int m = (transformLength - k) % transformLength;
                const float ar = z[2 * k], ai = z[2 * k + 1], br = z[2 * m], bi = -z[2 * m + 1];
                x1r = (ar + br) * 0.5f;
                x1i = (ai + bi) * 0.5f;
                x2r = (ai - bi) * 0.5f;
                x2i = (ar - br) * -0.5f;
            }
            xr[o + b] = x1r;
            xi[o + b] = x1i;
            if (pair) {
                xr[o + W + b] = x2r;
                xi[o + W + b] = x2i;
            }
        }
    }
    Floats conjugate, half, halfTurn;
    for (int j = 0; j < F; ++j) {
        conjugate[j] = j % 2 == 0 ? 1.0f : -1.0f;
        half[j] = 0.5f;
        halfTurn[j] = j % 2 == 0 ? 0.5f : -0.5f;
    }
    constexpr std::size_t ahead = 8 * W; // four pairs
    for (int g = 1; g < groups - 1; ++g) {
        const int k = g * W;
        const Floats a = *reinterpret_cast<const Floats*>(z + 2 * k);
        Floats b = *reinterpret_cast<const Floats*>(z + 2 * (transformLength - k - W + 1));
        reverse<F>(b);
        b *= conjugate;
        const Floats x1 = (a + b) * half;
        Floats x2 = a - b;
        swap<F>(x2);
        x2 *= halfTurn;
        const std::size_t o = g * groupSize + frame;
        // Each group is a stream of its own, too many for the processor to foresee: ask a few pairs ahead.
        __builtin_prefetch(xr + o + ahead, 1);
        __builtin_prefetch(xi + o + ahead, 1);
        if constexpr (W == 4) {
            *reinterpret_cast<Lanes*>(xr + o) = __builtin_shufflevector(x1, x1, 0, 2, 4, 6);
            *reinterpret_cast<Lanes*>(xi + o) = __builtin_shufflevector(x1, x1, 1, 3, 5, 7);
        } else {
            *reinterpret_cast<Lanes*>(xr + o) = __builtin_shufflevector(x1, x1, 0, 2, 4, 6, 8, 10, 12, 14);
            *reinterpret_cast<Lanes*>(xi + o) = __builtin_shufflevector(x1, x1, 1, 3, 5, 7, 9, 11, 13, 15);
        }
        if (!pair) continue;
        if constexpr (W == 4) {
            *reinterpret_cast<Lanes*>(xr + o + W) = __builtin_shufflevector(x2, x2, 0, 2, 4, 6);
            *reinterpret_cast<Lanes*>(xi + o + W) = __builtin_shufflevector(x2, x2, 1, 3, 5, 7);
        } else {
            *reinterpret_cast<Lanes*>(xr + o + W) =
                __builtin_shufflevector(x2, x2, 0, 2, 4, 6, 8, 10, 12, 14);
            *reinterpret_cast<Lanes*>(xi + o + W) =
                __builtin_shufflevector(x2, x2, 1, 3, 5, 7, 9, 11, 13, 15);
        }
    }
}

// The complex spectrum z = X1 + i X2 of frames l and l + 1 (silence when there is no pair) of every group. As
// for a real inverse transform, the imaginary parts of the lowest and highest bins do not count.
template <int W>
__attribute__((always_inline)) inline void merge(const float* xr, const float* xi, int l, bool pair,
                                                 std::size_t groupSize, int groups, float* z) {
    constexpr int F = 2 * W;
    using Floats = typename FloatVec<F>::F;
    using Lanes = typename FloatVec<W>::F;
    const std::size_t frame = static_cast<std::size_t>(l) * W;
    for (int g : {0, groups - 1}) {
        const std::size_t o = g * groupSize + frame;
        for (int b = 0; b < W; ++b) {
            const int k = g * W + b;
            if (k >= bins) break;
            const float x1r = xr[o + b], x1i = xi[o + b];
            const float x2r = pair ? xr[o + W + b] : 0.0f, x2i = pair ? xi[o + W + b] : 0.0f;
            if (k == 0 || k == bins - 1) {
                z[2 * k] = x1r;
                z[2 * k + 1] = x2r;
                continue;
            }
            const int m = transformLength - k;
            z[2 * k] = x1r - x2i;
            z[2 * k + 1] = x1i + x2r;
            z[2 * m] = x1r + x2i;
            z[2 * m + 1] = -x1i + x2r;
        }
    }
    Floats conjugate, turn;
    for (int j = 0; j < F; ++j) {
        conjugate[j] = j % 2 == 0 ? 1.0f : -1.0f;
        turn[j] = -conjugate[j];
    }
    const Lanes silence = {};
    constexpr std::size_t ahead = 8 * W; // four pairs
    for (int g = 1; g < groups - 1; ++g) {
        const std::size_t o = g * groupSize + frame;
        __builtin_prefetch(xr + o + ahead);
        __builtin_prefetch(xi + o + ahead);
        const Lanes r1 = *reinterpret_cast<const Lanes*>(xr + o),
                    i1 = *reinterpret_cast<const Lanes*>(xi + o);
        const Lanes r2 = pair ? *reinterpret_cast<const Lanes*>(xr + o + W) : silence;
        const Lanes i2 = pair ? *reinterpret_cast<const Lanes*>(xi + o + W) : silence;
        Floats a, q;
        if constexpr (W == 4) {
            a = __builtin_shufflevector(r1, i1, 0, 4, 1, 5, 2, 6, 3, 7);
            q = __builtin_shufflevector(i2, r2, 0, 4, 1, 5, 2, 6, 3, 7); // X2 with its parts swapped
        } else {
            a = __builtin_shufflevector(r1, i1, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
            q = __builtin_shufflevector(i2, r2, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
        }
        Floats mirrored = a * conjugate + q;
        reverse<F>(mirrored);
        const int k = g * W;
        *reinterpret_cast<Floats*>(z + 2 * k) = a + q * turn;
        *reinterpret_cast<Floats*>(z + 2 * (transformLength - k - W + 1)) = mirrored;
    }
}

// Frame l of the segment, windowed; only the first and last frames reach past the segment.
template <int FW>
__attribute__((always_inline)) inline void frame(std::span<const float> segment, int l, float* time) {
    const auto& w = detail::analysisWindow();
    const auto count = static_cast<std::ptrdiff_t>(segment.size());
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(l - 1) * hop;
    const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, -start);
    const std::ptrdiff_t to = std::min<std::ptrdiff_t>(transformLength, count - start);
    std::fill(time, time + from, 0.0f);
    std::fill(time + to, time + transformLength, 0.0f);
    windowed<FW>(segment.data() + (start + from), w.data() + from, time + from, to - from);
}

// The segment fully processed, in work.out, with groups of W bins; FW floats a vector elsewhere.
template <int W, Isa isa>
__attribute__((always_inline)) inline std::span<const float>
processWith(std::span<const float> segment, std::stop_token stop, Workspace& work) {
    constexpr int FW = isa == Isa::avx512 ? 16 : isa == Isa::avx2 ? 8 : 4;
    constexpr int groups = (bins + W - 1) / W; // group g holds bins W g...W g + W - 1, the last one padded
    auto& transform = *work.transform;
    const auto count = static_cast<std::ptrdiff_t>(segment.size());
    const int chunks = static_cast<int>((segment.size() + hop - 1) / hop);
    const int frames = chunks + 1;
    const std::size_t groupSize = static_cast<std::size_t>(frames) * W;
    const std::size_t size = groupSize * groups;

    auto& xr = work.xr;
    auto& xi = work.xi;
    xr.resize(size);
    xi.resize(size);
    auto* z = reinterpret_cast<float*>(transform.time().data());
    auto* spectrum = reinterpret_cast<float*>(transform.spectrum().data());
    work.frames.resize(2 * transformLength);
    float* first = work.frames.data();
    float* second = first + transformLength;
    // Frames in pairs; a last frame on its own pairs with silence.
    for (int l = 0; l < frames; l += 2) {
        const bool pair = l + 1 < frames;
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(l - 1) * hop;
        if (pair && start >= 0 && start + hop + transformLength <= count) {
            windowedPair<FW>(segment.data() + start, detail::analysisWindow().data(), z);
        } else {
            frame<FW>(segment, l, first);
            if (pair)
                frame<FW>(segment, l + 1, second);
            else
                std::fill(second, second + transformLength, 0.0f);
            interleave<FW>(first, second, z);
        }
        transform.forward();
        split<W>(spectrum, l, pair, groupSize, groups, xr.data(), xi.data());
    }
    work.scratch.resize(3 * groupSize);
    for (int g = 0; g < groups; ++g) {
        if (g % (24 / W) == 0 && g > 0 && frames > firstPredicted) checkCancelled(stop);
        const std::size_t o = g * groupSize;
        if constexpr (isa == Isa::plain)
            lowerGroupPlain(xr.data() + o, xi.data() + o, frames, g * W, work.scratch.data());
#ifdef OSKEL_ROOM_AVX2
        else if constexpr (isa == Isa::avx2)
            lowerGroupAvx2(xr.data() + o, xi.data() + o, frames, g * W, work.scratch.data());
        else
            lowerGroupAvx512(xr.data() + o, xi.data() + o, frames, g * W, work.scratch.data());
#endif
    }

    // Overlap-add; frame 0 starts half a frame before the segment.
    auto& out = work.out;
    out.resize(static_cast<std::size_t>(chunks) * hop + transformLength);
    const float* synthesis = synthesisWindow().data();
    for (int l = 0; l < frames; l += 2) {
        const bool pair = l + 1 < frames;
        merge<W>(xr.data(), xi.data(), l, pair, groupSize, groups, spectrum);
        transform.inverse();
        overlapAdd<FW>(z, synthesis, out.data() + static_cast<std::size_t>(l) * hop, l == 0, pair);
    }
    return std::span<const float>(out).subspan(hop, static_cast<std::size_t>(count));
}

std::span<const float> processPlain(std::span<const float> segment, std::stop_token stop, Workspace& work) {
    return processWith<4, Isa::plain>(segment, stop, work);
}

#ifdef OSKEL_ROOM_AVX2
__attribute__((target("avx2,fma"))) std::span<const float>
processAvx2(std::span<const float> segment, std::stop_token stop, Workspace& work) {
    return processWith<4, Isa::avx2>(segment, stop, work);
}

__attribute__((target("avx2,fma,avx512f,avx512vl"))) std::span<const float>
processAvx512(std::span<const float> segment, std::stop_token stop, Workspace& work) {
    return processWith<8, Isa::avx512>(segment, stop, work);
}
#endif

std::span<const float> process(std::span<const float> segment, std::stop_token stop, Workspace& work) {
    if (!work.transform) work.transform = std::make_unique<FftwComplexTransform>(transformLength);
#ifdef OSKEL_ROOM_AVX2
    if (avx2) return avx512 ? processAvx512(segment, stop, work) : processAvx2(segment, stop, work);
#endif
    return processPlain(segment, stop, work);
}

} // namespace

namespace {

// out = x + amount * (f - x): the input blended with the processed sound.
void blend(const float* x, const float* f, float amount, float* out, std::size_t n) {
    using Floats = FloatVec<8>::F;
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const Floats a = *reinterpret_cast<const Floats*>(x + j), b = *reinterpret_cast<const Floats*>(f + j);
        *reinterpret_cast<Floats*>(out + j) = a + amount * (b - a);
    }
    for (; j < n; ++j)
        out[j] = x[j] + amount * (f[j] - x[j]);
}

// The same where the processed sound fades from the last block's tail to this block's: (1 - h) tail + h f
// in double precision, rounded to single.
void crossFade(const float* x, const float* f, const float* tail, const double* rise, float amount,
               float* out, std::size_t n) {
    using Floats = FloatVec<4>::F;
    typedef double Doubles __attribute__((vector_size(4 * sizeof(double)), aligned(8), may_alias));
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const Doubles h = *reinterpret_cast<const Doubles*>(rise + j);
        const Doubles old = __builtin_convertvector(*reinterpret_cast<const Floats*>(tail + j), Doubles);
        const Doubles now = __builtin_convertvector(*reinterpret_cast<const Floats*>(f + j), Doubles);
        const Floats g = __builtin_convertvector((1 - h) * old + h * now, Floats);
        const Floats a = *reinterpret_cast<const Floats*>(x + j);
        *reinterpret_cast<Floats*>(out + j) = a + amount * (g - a);
    }
    for (; j < n; ++j) {
        const double h = rise[j];
        const auto g = static_cast<float>((1 - h) * tail[j] + h * f[j]);
        out[j] = x[j] + amount * (g - x[j]);
    }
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
        const std::size_t n = end - i;
        const float* f = processed.data() + (i - first);
        const std::size_t faded = std::min(fade, n);
        crossFade(samples.data() + i, f, tail.data(), rise.data(), amount, out.data() + i, faded);
        blend(samples.data() + i + faded, f + faded, amount, out.data() + i + faded, n - faded);
        tail.assign(processed.begin() + static_cast<std::ptrdiff_t>(end - first), processed.end());
    }
    return out;
}

} // namespace oskel::RoomReducer
