#include "RoomReducer.hpp"

#include "Cancellation.hpp"
#include "FftwTransform.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

// The per-bin statistics are most of the work. Neighbouring bins are worked four at a time in vectors; on
// x86-64 GCC also builds a copy for AVX2 with fused multiply-add, chosen at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define OSKEL_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define OSKEL_VECTOR_CLONES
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
// summed over frames 8...frames-1, for four neighbouring bins. Pointers are offset to the first bin.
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
        const std::size_t o = static_cast<std::size_t>(l) * bins;
        const Lanes yr = OSKEL_LANES(xr + o), yi = OSKEL_LANES(xi + o);
        int e = 0;
#pragma GCC unroll 5
        for (int m = first; m < last; ++m) {
            const std::size_t t = static_cast<std::size_t>(l - delay - m) * bins;
            // The tap divided by the weight: conj(v_m) * v_n / lambda and conj(v_m) * x / lambda.
            const Lanes weight = OSKEL_LANES(inverse + lanes * l);
            const Lanes sr = OSKEL_LANES(xr + t) * weight, si = OSKEL_LANES(xi + t) * weight;
#pragma GCC unroll 5
            for (int n = m; n < taps; ++n, ++e) {
                const std::size_t u = static_cast<std::size_t>(l - delay - n) * bins;
                const Lanes vr = OSKEL_LANES(xr + u), vi = OSKEL_LANES(xi + u);
                rr[e] += sr * vr + si * vi;
                ri[e] += sr * vi - si * vr;
            }
            cr[m - first] += sr * yr + si * yi;
            ci[m - first] += sr * yi - si * yr;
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

OSKEL_VECTOR_CLONES
void accumulate(const double* __restrict xr, const double* __restrict xi, const double* __restrict dr,
                const double* __restrict di, int frames, const double* weightFloor,
                double* __restrict inverse, Statistics& s) {
    const Lanes floor = OSKEL_LANES(weightFloor);
    for (int l = firstPredicted; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * bins;
        const Lanes pr = OSKEL_LANES(dr + o), pi = OSKEL_LANES(di + o);
        const Lanes power = pr * pr + pi * pi;
        OSKEL_LANES_AT(inverse + lanes * l) = 1.0 / (power > floor ? power : floor);
    }
    sweep<0, 1>(xr, xi, inverse, frames, s);
    sweep<1, 2>(xr, xi, inverse, frames, s);
    sweep<2, 3>(xr, xi, inverse, frames, s);
    sweep<3, 5>(xr, xi, inverse, frames, s);
}

// Mean power over all frames of four neighbouring bins.
OSKEL_VECTOR_CLONES
void meanPower(const double* xr, const double* xi, int frames, double* out) {
    Lanes sum = {};
    for (int l = 0; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * bins;
        const Lanes r = OSKEL_LANES(xr + o), i = OSKEL_LANES(xi + o);
        sum += r * r + i * i;
    }
    OSKEL_LANES_AT(out) = sum / static_cast<double>(frames);
}

// Lowers each value by what the prediction explains: D = X * sqrt(clamp(|X - prediction|^2 / |X|^2, 0.16,
// 1)). Lanes that are not active keep their observed values.
OSKEL_VECTOR_CLONES
void applyGains(const double* __restrict xr, const double* __restrict xi, double* __restrict dr,
                double* __restrict di, int frames, const Lanes* gr, const Lanes* gi, const double* active) {
    const Lanes on = OSKEL_LANES(active);
    const Lanes g0r = gr[0], g1r = gr[1], g2r = gr[2], g3r = gr[3], g4r = gr[4];
    const Lanes g0i = gi[0], g1i = gi[1], g2i = gi[2], g3i = gi[3], g4i = gi[4];
    const Lanes cr[taps] = {g0r, g1r, g2r, g3r, g4r}, ci[taps] = {g0i, g1i, g2i, g3i, g4i};
    for (int l = firstPredicted; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * bins;
        Lanes pr = {}, pi = {};
#pragma GCC unroll 5
        for (int m = 0; m < taps; ++m) {
            const std::size_t t = static_cast<std::size_t>(l - delay - m) * bins;
            const Lanes vr = OSKEL_LANES(xr + t), vi = OSKEL_LANES(xi + t);
            pr += cr[m] * vr - ci[m] * vi;
            pi += cr[m] * vi + ci[m] * vr;
        }
        const Lanes yr = OSKEL_LANES(xr + o), yi = OSKEL_LANES(xi + o);
        const Lanes er = yr - pr, ei = yi - pi;
        Lanes observed = yr * yr + yi * yi;
        observed = observed > 1e-20 ? observed : 1e-20;
        Lanes ratio = (er * er + ei * ei) / observed;
        ratio = ratio < 0.16 ? 0.16 : ratio;
        ratio = ratio > 1.0 ? 1.0 : ratio;
        double root[lanes];
        __builtin_memcpy(root, &ratio, sizeof root);
        for (double& r : root)
            r = std::sqrt(r);
        Lanes g;
        __builtin_memcpy(&g, root, sizeof g);
        g = on != 0 ? g : 1.0;
        OSKEL_LANES_AT(dr + o) = yr * g;
        OSKEL_LANES_AT(di + o) = yi * g;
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

// Buffers of one segment's analysis, kept from block to block.
struct Workspace {
    std::vector<double> xr, xi, dr, di; // observed (x) and lowered (d) spectra
    std::vector<double> inverse;        // 1 / weight of each frame, for four bins side by side
    std::vector<float> out;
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

std::vector<float> window(std::span<const float> segment, std::stop_token stop) {
    Workspace work;
    const auto processed = process(segment, stop, work);
    return {processed.begin(), processed.end()};
}

} // namespace detail

namespace {

// The segment fully processed, in work.out.
std::span<const float> process(std::span<const float> segment, std::stop_token stop, Workspace& work) {
    FftwTransform transform(transformLength);
    const auto& w = detail::analysisWindow();
    const auto count = static_cast<std::ptrdiff_t>(segment.size());
    const int chunks = static_cast<int>((segment.size() + hop - 1) / hop);
    const int frames = chunks + 1;
    const std::size_t size = static_cast<std::size_t>(frames) * bins;

    // Observed (x) and lowered (d) spectra, frame-major, real and imaginary parts apart so that
    // neighbouring bins sit side by side.
    auto& xr = work.xr;
    auto& xi = work.xi;
    xr.resize(size);
    xi.resize(size);
    auto time = transform.time();
    auto spectrum = transform.spectrum();
    for (int l = 0; l < frames; ++l) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(l - 1) * hop;
        const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, -start);
        const std::ptrdiff_t to = std::min<std::ptrdiff_t>(transformLength, count - start);
        std::fill(time.begin(), time.end(), 0.0f);
        for (std::ptrdiff_t n = from; n < to; ++n) {
            // A corrupt sample is analysed as silence, so it cannot spread through the whole segment.
            const float v = segment[static_cast<std::size_t>(start + n)];
            time[static_cast<std::size_t>(n)] = std::isfinite(v) ? v * w[static_cast<std::size_t>(n)] : 0.0f;
        }
        transform.forward();
        const std::size_t o = static_cast<std::size_t>(l) * bins;
        for (int k = 0; k < bins; ++k) {
            xr[o + k] = spectrum[k].real();
            xi[o + k] = spectrum[k].imag();
        }
    }
    auto& dr = work.dr;
    auto& di = work.di;
    dr.assign(xr.begin(), xr.end());
    di.assign(xi.begin(), xi.end());
    work.inverse.resize(static_cast<std::size_t>(frames) * lanes);

    if (frames > firstPredicted) {
        for (int k0 = 1; k0 <= bins - 2; k0 += lanes) {
            if ((k0 + lanes - 1) / 24 > (k0 - 1) / 24) checkCancelled(stop);
            double weightFloor[lanes], active[lanes], powers[lanes];
            meanPower(xr.data() + k0, xi.data() + k0, frames, powers);
            for (int b = 0; b < lanes; ++b) {
                const int k = k0 + b;
                const double power = powers[b];
                // The highest bin and near-silent bins are left as they are.
                active[b] = k <= bins - 2 && power > 1e-12 ? 1 : 0;
                weightFloor[b] = active[b] != 0 ? 0.05 * power : 1;
            }
            for (int pass = 0; pass < 2; ++pass) {
                Statistics s;
                accumulate(xr.data() + k0, xi.data() + k0, dr.data() + k0, di.data() + k0, frames,
                           weightFloor, work.inverse.data(), s);
                Lanes gr[taps] = {}, gi[taps] = {};
                for (int b = 0; b < lanes; ++b) {
                    if (active[b] == 0) continue;
                    const auto g = coefficients(s, b);
                    for (int m = 0; m < taps; ++m) {
                        gr[m][b] = g[m].r;
                        gi[m][b] = g[m].i;
                    }
                }
                applyGains(xr.data() + k0, xi.data() + k0, dr.data() + k0, di.data() + k0, frames, gr, gi,
                           active);
            }
        }
    }

    // Overlap-add; frame 0 starts half a frame before the segment.
    auto& out = work.out;
    out.assign(static_cast<std::size_t>(chunks) * hop + transformLength, 0.0f);
    std::array<float, transformLength> synthesis;
    for (int n = 0; n < transformLength; ++n)
        synthesis[n] = w[n] / transformLength;
    for (int l = 0; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * bins;
        for (int k = 0; k < bins; ++k)
            spectrum[k] = {static_cast<float>(dr[o + k]), static_cast<float>(di[o + k])};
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
    std::vector<float> out(count);
    std::vector<float> tail;
    Workspace work;
    for (std::size_t i = 0; i < count; i += block) {
        checkCancelled(stop);
        const std::size_t first = i >= context ? i - context : 0;
        const std::size_t last = std::min(i + block + context, count);
        const auto processed = process(samples.subspan(first, last - first), stop, work);
        const std::size_t end = std::min(i + block, count);
        const std::size_t fade = tail.size();
        for (std::size_t p = i; p < end; ++p) {
            const std::size_t j = p - i;
            float f = processed[p - first];
            if (j < fade) {
                const double h = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(j) / fade);
                f = static_cast<float>((1 - h) * tail[j] + h * f);
            }
            out[p] = samples[p] + amount * (f - samples[p]);
        }
        tail.assign(processed.begin() + static_cast<std::ptrdiff_t>(end - first), processed.end());
    }
    return out;
}

} // namespace oskel::RoomReducer
