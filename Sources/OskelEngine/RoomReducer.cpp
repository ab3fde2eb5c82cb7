#include "RoomReducer.hpp"

#include "Cancellation.hpp"
#include "FftwTransform.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

// The per-bin statistics are most of the work; on x86-64 GCC also builds an AVX2 copy, chosen at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define OSKEL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define OSKEL_VECTOR_CLONES
#endif

namespace oskel::RoomReducer {

namespace {

constexpr int delay = 3;
constexpr int taps = 5;
constexpr int firstPredicted = delay + taps; // frame 8
constexpr int lanes = 4;                     // neighbouring bins worked side by side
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

// Weighted correlation of the taps (upper triangle, row by row) and of the taps with the observed value,
// summed over frames 8...frames-1, for `lanes` neighbouring bins. Pointers are offset to the first bin.
struct Statistics {
    double rr[pairs][lanes] = {}, ri[pairs][lanes] = {};
    double cr[taps][lanes] = {}, ci[taps][lanes] = {};
};

OSKEL_VECTOR_CLONES
void accumulate(const double* xr, const double* xi, const double* dr, const double* di, int frames,
                const double* weightFloor, Statistics& s) {
    for (int l = firstPredicted; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * bins;
        double inverse[lanes];
        for (int b = 0; b < lanes; ++b)
            inverse[b] = 1 / std::max(dr[o + b] * dr[o + b] + di[o + b] * di[o + b], weightFloor[b]);
        double vr[taps][lanes], vi[taps][lanes];
        for (int m = 0; m < taps; ++m) {
            const std::size_t t = static_cast<std::size_t>(l - delay - m) * bins;
            for (int b = 0; b < lanes; ++b) {
                vr[m][b] = xr[t + b] * inverse[b];
                vi[m][b] = xi[t + b] * inverse[b];
            }
        }
        int e = 0;
        for (int m = 0; m < taps; ++m) {
            for (int n = m; n < taps; ++n, ++e) {
                const std::size_t u = static_cast<std::size_t>(l - delay - n) * bins;
                // conj(v_m) * v_n / lambda, with the weight already in v_m's scaled copy.
                for (int b = 0; b < lanes; ++b) {
                    s.rr[e][b] += vr[m][b] * xr[u + b] + vi[m][b] * xi[u + b];
                    s.ri[e][b] += vr[m][b] * xi[u + b] - vi[m][b] * xr[u + b];
                }
            }
            for (int b = 0; b < lanes; ++b) {
                s.cr[m][b] += vr[m][b] * xr[o + b] + vi[m][b] * xi[o + b];
                s.ci[m][b] += vr[m][b] * xi[o + b] - vi[m][b] * xr[o + b];
            }
        }
    }
}

// Lowers each value by what the prediction explains: D = X * sqrt(clamp(|X - prediction|^2 / |X|^2, 0.16,
// 1)). Lanes that are not active keep their observed values.
OSKEL_VECTOR_CLONES
void applyGains(const double* xr, const double* xi, double* dr, double* di, int frames,
                const double (*gr)[lanes], const double (*gi)[lanes], const double* active) {
    for (int l = firstPredicted; l < frames; ++l) {
        const std::size_t o = static_cast<std::size_t>(l) * bins;
        double pr[lanes] = {}, pi[lanes] = {};
        for (int m = 0; m < taps; ++m) {
            const std::size_t t = static_cast<std::size_t>(l - delay - m) * bins;
            for (int b = 0; b < lanes; ++b) {
                pr[b] += gr[m][b] * xr[t + b] - gi[m][b] * xi[t + b];
                pi[b] += gr[m][b] * xi[t + b] + gi[m][b] * xr[t + b];
            }
        }
        for (int b = 0; b < lanes; ++b) {
            const double er = xr[o + b] - pr[b], ei = xi[o + b] - pi[b];
            const double observed = xr[o + b] * xr[o + b] + xi[o + b] * xi[o + b];
            const double ratio = std::clamp((er * er + ei * ei) / std::max(observed, 1e-20), 0.16, 1.0);
            const double g = active[b] != 0 ? std::sqrt(ratio) : 1.0;
            dr[o + b] = xr[o + b] * g;
            di[o + b] = xi[o + b] * g;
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
    FftwTransform transform(transformLength);
    const auto& w = analysisWindow();
    const auto count = static_cast<std::ptrdiff_t>(segment.size());
    const int chunks = static_cast<int>((segment.size() + hop - 1) / hop);
    const int frames = chunks + 1;
    const std::size_t size = static_cast<std::size_t>(frames) * bins;

    // Observed (x) and lowered (d) spectra, frame-major, real and imaginary parts apart so that
    // neighbouring bins sit side by side.
    std::vector<double> xr(size), xi(size);
    auto time = transform.time();
    auto spectrum = transform.spectrum();
    for (int l = 0; l < frames; ++l) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(l - 1) * hop;
        for (int n = 0; n < transformLength; ++n) {
            const std::ptrdiff_t i = start + n;
            time[n] = i >= 0 && i < count ? segment[static_cast<std::size_t>(i)] * w[n] : 0.0f;
        }
        transform.forward();
        const std::size_t o = static_cast<std::size_t>(l) * bins;
        for (int k = 0; k < bins; ++k) {
            xr[o + k] = spectrum[k].real();
            xi[o + k] = spectrum[k].imag();
        }
    }
    std::vector<double> dr = xr, di = xi;

    if (frames > firstPredicted) {
        for (int k0 = 1; k0 <= bins - 2; k0 += lanes) {
            if ((k0 + lanes - 1) / 24 > (k0 - 1) / 24) checkCancelled(stop);
            double weightFloor[lanes], active[lanes];
            for (int b = 0; b < lanes; ++b) {
                const int k = k0 + b;
                double power = 0;
                for (int l = 0; l < frames; ++l) {
                    const std::size_t o = static_cast<std::size_t>(l) * bins + k;
                    power += xr[o] * xr[o] + xi[o] * xi[o];
                }
                power /= frames;
                // The highest bin and near-silent bins are left as they are.
                active[b] = k <= bins - 2 && power > 1e-12 ? 1 : 0;
                weightFloor[b] = active[b] != 0 ? 0.05 * power : 1;
            }
            for (int pass = 0; pass < 2; ++pass) {
                Statistics s;
                accumulate(xr.data() + k0, xi.data() + k0, dr.data() + k0, di.data() + k0, frames,
                           weightFloor, s);
                double gr[taps][lanes] = {}, gi[taps][lanes] = {};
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
    std::vector<float> out(static_cast<std::size_t>(chunks) * hop + transformLength, 0.0f);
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
    return {out.begin() + hop, out.begin() + hop + count};
}

} // namespace detail

std::vector<float> reduce(std::span<const float> samples, float amount, std::stop_token stop) {
    if (!(amount > 0) || samples.size() < shortestInput) return {samples.begin(), samples.end()};
    const std::size_t count = samples.size();
    std::vector<float> out(count);
    std::vector<float> tail;
    for (std::size_t i = 0; i < count; i += block) {
        checkCancelled(stop);
        const std::size_t first = i >= context ? i - context : 0;
        const std::size_t last = std::min(i + block + context, count);
        const auto processed = detail::window(samples.subspan(first, last - first), stop);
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
