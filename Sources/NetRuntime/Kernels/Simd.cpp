/*
 * Float kernels for matrix-vector and matrix-matrix products, sigmoid, tanh, depthwise row
 * convolution and scale-shift. Each public entry picks at call time among AVX-512, AVX2+FMA and
 * plain loops by the avx2 and avx512 switches, and AVX-512 code runs only when avx2 is also on.
 * The switches start from CPU detection at static initialisation and never go beyond it. For the
 * vector products, pack first reorders a matrix into panels of up to 32 rows stored column by
 * column, optionally as half floats; gemv and gemvBatch walk those panels. gemm works on plain
 * row-major strided matrices with an optional per-row bias.
 */
#include "Kernels/Simd.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <stdexcept>

namespace oskel::net::detail::simd {

namespace {

// Rows per packed panel. pack pads rows only to a multiple of 8, so the last panel of a matrix may
// be 8, 16 or 24 wide, and every switch over widths below relies on that.
constexpr std::int64_t panel = 32;

bool detectAvx2Fma() {
    __builtin_cpu_init(); // may run before libgcc's own initialiser
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
// CPUID leaf 1 reports F16C in bit 29 of ECX.
bool detectF16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
    return (ecx >> 29) & 1u;
}
// Evaluated once at static initialisation. F16C and AVX-512 are only looked for when AVX2+FMA is
// present, so a CPU without it takes the plain paths everywhere.
const bool cpuHasAvx2 = detectAvx2Fma();
const bool cpuHasF16c = cpuHasAvx2 && detectF16c();
const bool cpuHasAvx512 = cpuHasAvx2 && __builtin_cpu_supports("avx512f");
// The switches the kernels actually read, on every call, so a change by useAvx2 or useAvx512
// applies from the next kernel call on.
bool avx2 = cpuHasAvx2;
bool avx512 = cpuHasAvx512;

using MatR = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using StridedR = Eigen::Map<const MatR, 0, Eigen::OuterStride<>>;
using StridedRW = Eigen::Map<MatR, 0, Eigen::OuterStride<>>;

// --- plain x86-64 ---

template <int W> void panelPlain(const float* p, std::int64_t cols, const float* x, float* out) {
    // Within a panel, column k holds W consecutive weights, one per row, so row j's sum is
    // q[j]·x[k] over all k. Worked: W=8, cols=3 puts column 0 at p[0..7], column 1 at p[8..15],
    // column 2 at p[16..23].
    float acc[W] = {};
    for (std::int64_t k = 0; k < cols; ++k) {
        const float xv = x[k];
        const float* q = p + k * W;
        for (int j = 0; j < W; ++j)
            acc[j] += q[j] * xv;
    }
    // Writes all W sums, padded rows included, so out needs room for the whole panel.
    std::memcpy(out, acc, sizeof acc);
}

// padded is a row count from p and a multiple of 8. Each panel starts r0·cols elements in because
// every earlier panel is 32 wide. Worked: padded=40 runs a 32-row panel, then an 8-row panel
// starting at 32·cols.
void gemvPlain(const float* p, std::int64_t padded, std::int64_t cols, const float* x, float* y) {
    for (std::int64_t r0 = 0; r0 < padded; r0 += panel) {
        const std::int64_t w = std::min(panel, padded - r0);
        const float* q = p + r0 * cols;
        switch (w) {
        case 8:
            panelPlain<8>(q, cols, x, y + r0);
            break;
        case 16:
            panelPlain<16>(q, cols, x, y + r0);
            break;
        case 24:
            panelPlain<24>(q, cols, x, y + r0);
            break;
        // With padded a multiple of 8, the only width left here is 32.
        default:
            panelPlain<32>(q, cols, x, y + r0);
            break;
        }
    }
}

// Same as panelPlain, each half-float weight widened through halfToFloat as it is used.
template <int W> void panelPlainHalf(const std::uint16_t* p, std::int64_t cols, const float* x, float* out) {
    float acc[W] = {};
    for (std::int64_t k = 0; k < cols; ++k) {
        const float xv = x[k];
        const std::uint16_t* q = p + k * W;
        for (int j = 0; j < W; ++j)
            acc[j] += halfToFloat(q[j]) * xv;
    }
    std::memcpy(out, acc, sizeof acc);
}

// Same panel walk as gemvPlain over half-float weights.
void gemvPlainHalf(const std::uint16_t* p, std::int64_t padded, std::int64_t cols, const float* x, float* y) {
    for (std::int64_t r0 = 0; r0 < padded; r0 += panel) {
        const std::int64_t w = std::min(panel, padded - r0);
        const std::uint16_t* q = p + r0 * cols;
        switch (w) {
        case 8:
            panelPlainHalf<8>(q, cols, x, y + r0);
            break;
        case 16:
            panelPlainHalf<16>(q, cols, x, y + r0);
            break;
        case 24:
            panelPlainHalf<24>(q, cols, x, y + r0);
            break;
        default:
            panelPlainHalf<32>(q, cols, x, y + r0);
            break;
        }
    }
}

// Eigen's product keeps its packing buffers on the stack up to 128 KB and takes the heap beyond: splitting
// the product keeps every piece under that, so a run never allocates.
void gemmPlain(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c, std::int64_t ldc,
               std::int64_t m, std::int64_t n, std::int64_t k, bool add) {
    // kc caps the depth of a slice at 16384 floats; mc and nc then keep an mb×kb block of A and a
    // kb×nb block of B at that many floats (64 KB) each. Worked: k=1000 gives kc=1000 and
    // mc=nc=16; k=40000 gives kc=16384 and mc=nc=1.
    constexpr std::int64_t limit = 16384; // floats per packed panel
    const std::int64_t kc = std::min<std::int64_t>(k, limit);
    const std::int64_t mc = std::max<std::int64_t>(1, limit / kc), nc = std::max<std::int64_t>(1, limit / kc);
    for (std::int64_t k0 = 0; k0 < k; k0 += kc) {
        const std::int64_t kb = std::min(kc, k - k0);
        for (std::int64_t m0 = 0; m0 < m; m0 += mc) {
            const std::int64_t mb = std::min(mc, m - m0);
            const StridedR A(a + m0 * lda + k0, mb, kb, Eigen::OuterStride<>(lda));
            for (std::int64_t n0 = 0; n0 < n; n0 += nc) {
                const std::int64_t nb = std::min(nc, n - n0);
                StridedRW C(c + m0 * ldc + n0, mb, nb, Eigen::OuterStride<>(ldc));
                const StridedR B(b + k0 * ldb + n0, kb, nb, Eigen::OuterStride<>(ldb));
                // Only the first depth slice may overwrite C, and only when add is off; every
                // later slice, and every slice when add is on, accumulates onto what is there.
                if (k0 == 0 && !add)
                    C.noalias() = A * B;
                else
                    C.noalias() += A * B;
            }
        }
    }
}

// --- AVX2 + FMA (only ever called after checking the CPU) ---

template <int V>
__attribute__((target("avx2,fma"))) void panelAvx2(const float* p, std::int64_t cols, const float* x,
                                                   float* out) {
    // V registers of 8 floats cover the panel's W=8V rows. Even columns go into acc and odd ones
    // into acc2, two chains that are summed only at the end.
    constexpr int W = 8 * V;
    __m256 acc[V], acc2[V];
    for (int v = 0; v < V; ++v)
        acc[v] = acc2[v] = _mm256_setzero_ps();
    std::int64_t k = 0;
    for (; k + 1 < cols; k += 2) {
        const __m256 x0 = _mm256_broadcast_ss(x + k), x1 = _mm256_broadcast_ss(x + k + 1);
        const float* q = p + k * W;
        // 1024 floats (4 KB) ahead is 1024/W columns further into the panel, e.g. 32 columns for
        // W=32. A prefetch does not fault, so running ahead of the panel's end needs no check.
        _mm_prefetch(reinterpret_cast<const char*>(q + 1024), _MM_HINT_T0);
        for (int v = 0; v < V; ++v) {
            acc[v] = _mm256_fmadd_ps(_mm256_loadu_ps(q + 8 * v), x0, acc[v]);
            acc2[v] = _mm256_fmadd_ps(_mm256_loadu_ps(q + W + 8 * v), x1, acc2[v]);
        }
    }
    // With an odd column count the last column goes into acc alone.
    if (k < cols) {
        const __m256 x0 = _mm256_broadcast_ss(x + k);
        for (int v = 0; v < V; ++v)
            acc[v] = _mm256_fmadd_ps(_mm256_loadu_ps(p + k * W + 8 * v), x0, acc[v]);
    }
    for (int v = 0; v < V; ++v)
        _mm256_storeu_ps(out + 8 * v, _mm256_add_ps(acc[v], acc2[v]));
}

// Same panel walk as gemvPlain, with V=width/8 registers per panel.
__attribute__((target("avx2,fma"))) void gemvAvx2(const float* p, std::int64_t padded, std::int64_t cols,
                                                  const float* x, float* y) {
    for (std::int64_t r0 = 0; r0 < padded; r0 += panel) {
        const std::int64_t w = std::min(panel, padded - r0);
        const float* q = p + r0 * cols;
        switch (w) {
        case 8:
            panelAvx2<1>(q, cols, x, y + r0);
            break;
        case 16:
            panelAvx2<2>(q, cols, x, y + r0);
            break;
        case 24:
            panelAvx2<3>(q, cols, x, y + r0);
            break;
        default:
            panelAvx2<4>(q, cols, x, y + r0);
            break;
        }
    }
}

// Widens 8 half floats (16 bytes) to 8 floats with the F16C conversion.
__attribute__((target("avx2,fma,f16c"))) inline __m256 loadHalf(const std::uint16_t* q) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
}

template <int V>
__attribute__((target("avx2,fma,f16c"))) void panelAvx2Half(const std::uint16_t* p, std::int64_t cols,
                                                            const float* x, float* out) {
    constexpr int W = 8 * V;
    __m256 acc[V], acc2[V];
    for (int v = 0; v < V; ++v)
        acc[v] = acc2[v] = _mm256_setzero_ps();
    std::int64_t k = 0;
    for (; k + 1 < cols; k += 2) {
        const __m256 x0 = _mm256_broadcast_ss(x + k), x1 = _mm256_broadcast_ss(x + k + 1);
        const std::uint16_t* q = p + k * W;
        // 2048 halves are the same 4 KB ahead as the float kernel's 1024 floats.
        _mm_prefetch(reinterpret_cast<const char*>(q + 2048), _MM_HINT_T0);
        for (int v = 0; v < V; ++v) {
            acc[v] = _mm256_fmadd_ps(loadHalf(q + 8 * v), x0, acc[v]);
            acc2[v] = _mm256_fmadd_ps(loadHalf(q + W + 8 * v), x1, acc2[v]);
        }
    }
    if (k < cols) {
        const __m256 x0 = _mm256_broadcast_ss(x + k);
        for (int v = 0; v < V; ++v)
            acc[v] = _mm256_fmadd_ps(loadHalf(p + k * W + 8 * v), x0, acc[v]);
    }
    for (int v = 0; v < V; ++v)
        _mm256_storeu_ps(out + 8 * v, _mm256_add_ps(acc[v], acc2[v]));
}

// Same panel walk as gemvAvx2 over half-float weights.
__attribute__((target("avx2,fma,f16c"))) void gemvAvx2Half(const std::uint16_t* p, std::int64_t padded,
                                                           std::int64_t cols, const float* x, float* y) {
    for (std::int64_t r0 = 0; r0 < padded; r0 += panel) {
        const std::int64_t w = std::min(panel, padded - r0);
        const std::uint16_t* q = p + r0 * cols;
        switch (w) {
        case 8:
            panelAvx2Half<1>(q, cols, x, y + r0);
            break;
        case 16:
            panelAvx2Half<2>(q, cols, x, y + r0);
            break;
        case 24:
            panelAvx2Half<3>(q, cols, x, y + r0);
            break;
        default:
            panelAvx2Half<4>(q, cols, x, y + r0);
            break;
        }
    }
}

// R rows of C times V vectors of 8 columns, the whole depth k in registers.
template <int R, int V>
__attribute__((target("avx2,fma"))) void blockAvx2(const float* a, std::int64_t lda, const float* b,
                                                   std::int64_t ldb, float* c, std::int64_t ldc,
                                                   std::int64_t k, bool add, const float* bias) {
    // Accumulators start from C when add is on, else from the row's bias broadcast over every
    // column, else zero; add is checked first, so a bias is ignored while adding.
    __m256 acc[R][V];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v)
            acc[r][v] = add    ? _mm256_loadu_ps(c + r * ldc + 8 * v)
                        : bias ? _mm256_broadcast_ss(bias + r)
                               : _mm256_setzero_ps();
    // Each depth step loads row kk of B once as V vectors and reuses them for all R rows, with one
    // broadcast of A per row.
    for (std::int64_t kk = 0; kk < k; ++kk) {
        __m256 bv[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v)
            bv[v] = _mm256_loadu_ps(b + kk * ldb + 8 * v);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256 av = _mm256_broadcast_ss(a + r * lda + kk);
            for (int v = 0; v < V; ++v)
                acc[r][v] = _mm256_fmadd_ps(av, bv[v], acc[r][v]);
        }
    }
#pragma GCC unroll 8
    // Stores exactly 8·V columns of each of the R rows, so C and B must have all of them.
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v)
            _mm256_storeu_ps(c + r * ldc + 8 * v, acc[r][v]);
}

// Rows of C in blocks of up to R, one strip of V vectors wide.
template <int R, int V>
__attribute__((target("avx2,fma"))) void
stripAvx2(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c, std::int64_t ldc,
          std::int64_t m, std::int64_t k, bool add, const float* bias) {
    // Full blocks of R rows first, then the leftover m mod R rows as one smaller block. Worked:
    // R=6, m=20 runs three 6-row blocks, then a 2-row block.
    std::int64_t i = 0;
    for (; i + R <= m; i += R)
        blockAvx2<R, V>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, add, bias ? bias + i : nullptr);
    const float* ai = a + i * lda;
    float* ci = c + i * ldc;
    const float* bi = bias ? bias + i : nullptr;
    // The leftover is always below R, so cases 7 and 6 are compiled only when R exceeds them; with
    // R=6 neither can occur.
    switch (m - i) {
    case 7:
        if constexpr (R > 7) blockAvx2<7, V>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 6:
        if constexpr (R > 6) blockAvx2<6, V>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 5:
        blockAvx2<5, V>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 4:
        blockAvx2<4, V>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 3:
        blockAvx2<3, V>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 2:
        blockAvx2<2, V>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 1:
        blockAvx2<1, V>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    // No leftover rows.
    default:
        break;
    }
}

// --- AVX-512 matrix product: R rows of C times 32 columns (two registers), the whole depth in registers ---

template <int R>
__attribute__((target("avx512f"))) void block512(const float* a, std::int64_t lda, const float* b,
                                                 std::int64_t ldb, float* c, std::int64_t ldc, std::int64_t k,
                                                 bool add, const float* bias) {
    // Two 16-float registers per row cover 32 columns. The start follows blockAvx2: C when adding,
    // else the row's bias, else zero.
    __m512 lo[R], hi[R];
    for (int r = 0; r < R; ++r) {
        if (add) {
            lo[r] = _mm512_loadu_ps(c + r * ldc);
            hi[r] = _mm512_loadu_ps(c + r * ldc + 16);
        } else {
            lo[r] = hi[r] = bias ? _mm512_set1_ps(bias[r]) : _mm512_setzero_ps();
        }
    }
    for (std::int64_t kk = 0; kk < k; ++kk) {
        const __m512 b0 = _mm512_loadu_ps(b + kk * ldb), b1 = _mm512_loadu_ps(b + kk * ldb + 16);
        for (int r = 0; r < R; ++r) {
            const __m512 av = _mm512_set1_ps(a[r * lda + kk]);
            lo[r] = _mm512_fmadd_ps(av, b0, lo[r]);
            hi[r] = _mm512_fmadd_ps(av, b1, hi[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        _mm512_storeu_ps(c + r * ldc, lo[r]);
        _mm512_storeu_ps(c + r * ldc + 16, hi[r]);
    }
}

__attribute__((target("avx512f"))) void strip512(const float* a, std::int64_t lda, const float* b,
                                                 std::int64_t ldb, float* c, std::int64_t ldc, std::int64_t m,
                                                 std::int64_t k, bool add, const float* bias) {
    // 12 rows by 2 registers make 24 accumulators, leaving room for the two B vectors and a
    // broadcast among AVX-512's 32 registers.
    constexpr int R = 12;
    std::int64_t i = 0;
    for (; i + R <= m; i += R)
        block512<R>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, add, bias ? bias + i : nullptr);
    const float* ai = a + i * lda;
    float* ci = c + i * ldc;
    const float* bi = bias ? bias + i : nullptr;
    switch (m - i) {
    case 11:
        block512<11>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 10:
        block512<10>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 9:
        block512<9>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 8:
        block512<8>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 7:
        block512<7>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 6:
        block512<6>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 5:
        block512<5>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 4:
        block512<4>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 3:
        block512<3>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 2:
        block512<2>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    case 1:
        block512<1>(ai, lda, b, ldb, ci, ldc, k, add, bi);
        break;
    default:
        break;
    }
}

// Column strips of 16 (6 rows × 2 vectors per block: 12 accumulators, 8 loads per 12 FMAs), then one of 8;
// a strip of B stays in L1 while all of A passes.
__attribute__((target("avx2,fma"))) void gemmAvx2(const float* a, std::int64_t lda, const float* b,
                                                  std::int64_t ldb, float* c, std::int64_t ldc,
                                                  std::int64_t m, std::int64_t n, std::int64_t k, bool add,
                                                  const float* bias) {
    // j is the first column not yet done: 32-wide AVX-512 strips, then 16-wide and 8-wide AVX2
    // strips, then single columns each take what the previous left. Worked: n=61 with AVX-512
    // gives one 32 strip, one 16, one 8 and 5 scalar columns.
    std::int64_t j = 0;
    // A strip of B rows far apart in memory would crowd a few cache sets and fall out of L1 between the
    // row blocks: copied into one contiguous piece first, it stays.
    constexpr std::int64_t packDepth = 1024;
    // 1024 rows of a 32-wide strip, 128 KB on the stack, shared by both packing loops.
    alignas(64) float strip[packDepth * 32];
    if (avx512) {
        // Packing is skipped when there is at most one 12-row block to reuse the strip, or when
        // B's rows are already 32 floats apart.
        const bool pack = m > 12 && ldb != 32;
        for (; j + 32 <= n; j += 32) {
            if (!pack) {
                strip512(a, lda, b + j, ldb, c + j, ldc, m, k, add, bias);
                continue;
            }
            // Deep products go through in slices of 1024 rows of B; after the first slice add is
            // forced and the bias dropped, so later slices accumulate onto C rather than overwrite
            // it.
            for (std::int64_t k0 = 0; k0 < k; k0 += packDepth) {
                const std::int64_t kb = std::min(packDepth, k - k0);
                for (std::int64_t kk = 0; kk < kb; ++kk)
                    std::memcpy(strip + kk * 32, b + (k0 + kk) * ldb + j, 32 * sizeof(float));
                strip512(a + k0, lda, strip, 32, c + j, ldc, m, kb, add || k0 > 0, k0 > 0 ? nullptr : bias);
            }
        }
    }
    // Same rule for 16-wide strips, whose blocks are 6 rows.
    const bool pack = m > 6 && ldb != 16;
    for (; j + 16 <= n; j += 16) {
        if (!pack) {
            stripAvx2<6, 2>(a, lda, b + j, ldb, c + j, ldc, m, k, add, bias);
            continue;
        }
        for (std::int64_t k0 = 0; k0 < k; k0 += packDepth) {
            const std::int64_t kb = std::min(packDepth, k - k0);
            for (std::int64_t kk = 0; kk < kb; ++kk)
                std::memcpy(strip + kk * 16, b + (k0 + kk) * ldb + j, 16 * sizeof(float));
            stripAvx2<6, 2>(a + k0, lda, strip, 16, c + j, ldc, m, kb, add || k0 > 0,
                            k0 > 0 ? nullptr : bias);
        }
    }
    // At most one 8-column strip is left; with one register per row, 8-row blocks fit.
    for (; j + 8 <= n; j += 8)
        stripAvx2<8, 1>(a, lda, b + j, ldb, c + j, ldc, m, k, add, bias);
    // The last 0 to 7 columns one dot product at a time, started from C, the bias or zero like the
    // vector blocks.
    for (; j < n; ++j)
        for (std::int64_t i = 0; i < m; ++i) {
            float s = add ? c[i * ldc + j] : bias ? bias[i] : 0.0f;
            for (std::int64_t kk = 0; kk < k; ++kk)
                s += a[i * lda + kk] * b[kk * ldb + j];
            c[i * ldc + j] = s;
        }
}

// --- matrix times several vectors over packed panels ---

template <bool Half> inline const void* panelAt(const PackedMatrix& a, std::int64_t r0) {
    // Every earlier panel is 32 rows wide, so the panel at row r0 starts r0·cols elements into
    // whichever array holds the weights.
    if constexpr (Half)
        return a.half.data() + r0 * a.cols;
    else
        return a.data.data() + r0 * a.cols;
}

// Loads 8 weights at element offset at, widened from half floats when Half.
template <bool Half>
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const void* p, std::int64_t at) {
    if constexpr (Half)
        return _mm256_cvtph_ps(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const std::uint16_t*>(p) + at)));
    else
        return _mm256_loadu_ps(static_cast<const float*>(p) + at);
}

// T vectors through one panel of 8·V rows; every weight load serves all T of them.
template <bool Half, int V, int T>
__attribute__((target("avx2,fma,f16c"))) void batchAvx2(const void* p, std::int64_t cols, const float* x,
                                                        std::int64_t ldx, float* y, std::int64_t ldy) {
    // Each column's V weight vectors are loaded once and multiplied by x[k] of every one of the T
    // inputs, which lie ldx floats apart; results land ldy floats apart. T=3 with V=4 is never
    // instantiated.
    constexpr int W = 8 * V;
    __m256 acc[T][V];
    for (int t = 0; t < T; ++t)
        for (int v = 0; v < V; ++v)
            acc[t][v] = _mm256_setzero_ps();
    for (std::int64_t k = 0; k < cols; ++k) {
        __m256 w[V];
        for (int v = 0; v < V; ++v)
            w[v] = load8<Half>(p, k * W + 8 * v);
        for (int t = 0; t < T; ++t) {
            const __m256 xv = _mm256_broadcast_ss(x + t * ldx + k);
            for (int v = 0; v < V; ++v)
                acc[t][v] = _mm256_fmadd_ps(w[v], xv, acc[t][v]);
        }
    }
    for (int t = 0; t < T; ++t)
        for (int v = 0; v < V; ++v)
            _mm256_storeu_ps(y + t * ldy + 8 * v, acc[t][v]);
}

// Loads 16 weights at element offset at: 32 bytes of halves widened, or 16 floats. The all-ones
// mask keeps every lane, so the masked conversion gives the same result as the plain one.
template <bool Half> __attribute__((target("avx512f"))) inline __m512 load16(const void* p, std::int64_t at) {
    if constexpr (Half)
        // The masked form: GCC 12's plain one reads an "undefined" register and warns.
        return _mm512_mask_cvtph_ps(
            _mm512_setzero_ps(), static_cast<__mmask16>(0xffff),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const std::uint16_t*>(p) + at)));
    else
        return _mm512_loadu_ps(static_cast<const float*>(p) + at);
}

// T vectors through one panel of 16·V rows (V registers per vector).
template <bool Half, int V, int T>
__attribute__((target("avx512f"))) void batch512(const void* p, std::int64_t cols, const float* x,
                                                 std::int64_t ldx, float* y, std::int64_t ldy) {
    // Same scheme as batchAvx2, with 16 floats per register.
    constexpr int W = 16 * V;
    __m512 acc[T][V];
    for (int t = 0; t < T; ++t)
        for (int v = 0; v < V; ++v)
            acc[t][v] = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < cols; ++k) {
        __m512 w[V];
        for (int v = 0; v < V; ++v)
            w[v] = load16<Half>(p, k * W + 16 * v);
        for (int t = 0; t < T; ++t) {
            const __m512 xv = _mm512_set1_ps(x[t * ldx + k]);
            for (int v = 0; v < V; ++v)
                acc[t][v] = _mm512_fmadd_ps(w[v], xv, acc[t][v]);
        }
    }
    for (int t = 0; t < T; ++t)
        for (int v = 0; v < V; ++v)
            _mm512_storeu_ps(y + t * ldy + 16 * v, acc[t][v]);
}

// One vector through one panel of 32 rows, four columns per step so the sums do not wait on each other.
template <bool Half>
__attribute__((target("avx512f"))) void single512(const void* p, std::int64_t cols, const float* x,
                                                  float* y) {
    // lo and hi hold rows 0–15 and 16–31 for four column phases, added together at the end. Column
    // k's weights start at k·32, and the cols mod 4 leftover columns all go to phase 0.
    __m512 lo[4], hi[4];
    for (int j = 0; j < 4; ++j)
        lo[j] = hi[j] = _mm512_setzero_ps();
    std::int64_t k = 0;
    for (; k + 4 <= cols; k += 4)
        for (int j = 0; j < 4; ++j) {
            const __m512 xv = _mm512_set1_ps(x[k + j]);
            lo[j] = _mm512_fmadd_ps(load16<Half>(p, (k + j) * 32), xv, lo[j]);
            hi[j] = _mm512_fmadd_ps(load16<Half>(p, (k + j) * 32 + 16), xv, hi[j]);
        }
    for (; k < cols; ++k) {
        const __m512 xv = _mm512_set1_ps(x[k]);
        lo[0] = _mm512_fmadd_ps(load16<Half>(p, k * 32), xv, lo[0]);
        hi[0] = _mm512_fmadd_ps(load16<Half>(p, k * 32 + 16), xv, hi[0]);
    }
    _mm512_storeu_ps(y, _mm512_add_ps(_mm512_add_ps(lo[0], lo[1]), _mm512_add_ps(lo[2], lo[3])));
    _mm512_storeu_ps(y + 16, _mm512_add_ps(_mm512_add_ps(hi[0], hi[1]), _mm512_add_ps(hi[2], hi[3])));
}

__attribute__((target("avx2,fma"))) inline __m256 expAvx2(__m256 x) {
    // Range reduction to [-ln2/2, ln2/2] and a degree-6 polynomial (about 1 ulp), as in Cephes' expf.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    // fx is x/ln2 rounded to the nearest integer, as floor(x·log2 e + 0.5).
    const __m256 fx =
        _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
    // ln2 is subtracted in two parts, a short exact one and a small correction, so the reduced x
    // keeps its precision.
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 p = _mm256_set1_ps(1.9875691500E-4f);
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.3981999507E-3f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(8.3334519073E-3f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(4.1665795894E-2f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.6666665459E-1f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(5.0000001201E-1f));
    // e^r ≈ 1 + r + r²·p(r).
    const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(x, x), x), _mm256_set1_ps(1.0f));
    // Builds 2^fx as float bits: biased exponent fx+127 in bits 23–30, mantissa zero.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

__attribute__((target("avx2,fma"))) inline __m256 sigmoidAvx2(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    // Thanks to the clamp in expAvx2, very negative x gives 1/(1+e^88), close to 0, rather than an
    // infinity.
    return _mm256_div_ps(one, _mm256_add_ps(one, expAvx2(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// Whole groups of 8 are vectorised; the last n mod 8 elements use std::exp.
__attribute__((target("avx2,fma"))) void sigmoidArrayAvx2(const float* x, float* y, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, sigmoidAvx2(_mm256_loadu_ps(x + i)));
    for (; i < n; ++i)
        y[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

__attribute__((target("avx2,fma"))) void tanhArrayAvx2(const float* x, float* y, std::int64_t n) {
    // tanh x = 2 sigmoid(2x) - 1; small |x| keeps an absolute error near 1e-7.
    const __m256 two = _mm256_set1_ps(2.0f), one = _mm256_set1_ps(1.0f);
    std::int64_t i = 0;
    // fmsub gives 2·s − 1 with a single rounding.
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i,
                         _mm256_fmsub_ps(two, sigmoidAvx2(_mm256_mul_ps(two, _mm256_loadu_ps(x + i))), one));
    // The tail uses std::tanh directly, not the sigmoid identity.
    for (; i < n; ++i)
        y[i] = std::tanh(x[i]);
}

} // namespace

// What the CPU supports, whatever the switches are set to.
bool haveAvx2Fma() {
    return cpuHasAvx2;
}
// Enabling never goes beyond the CPU; turning avx2 off also stops every AVX-512 path, since each
// of them tests avx2 as well.
void useAvx2(bool enabled) {
    avx2 = enabled && cpuHasAvx2;
}
bool haveAvx512() {
    return cpuHasAvx512;
}
// Enabling never goes beyond the CPU; the AVX-512 paths still need avx2 on too.
void useAvx512(bool enabled) {
    avx512 = enabled && cpuHasAvx512;
}

// Rebiases the 5-bit exponent (bias 15) to float's bias 127 by adding 112 and moves the 10-bit
// mantissa up 13 bits. Worked: 0x3c00 has exponent 15, which becomes 127 with mantissa 0, giving
// 1.0f.
float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exp = (h >> 10) & 0x1fu, mant = h & 0x3ffu, bits;
    // All-ones exponent is infinity or NaN; the payload is kept.
    if (exp == 0x1f)
        bits = sign | 0x7f800000u | (mant << 13);
    else if (exp != 0)
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    else if (mant == 0)
        bits = sign;
    else { // subnormal: normalise
        // Every half subnormal is a normal float: shift the mantissa until its implicit bit 0x400
        // appears, lowering the exponent once per shift. Worked: mant=1 needs 10 shifts, leaving
        // exponent 103, i.e. 2^-24.
        exp = 113;
        while (!(mant & 0x400u)) {
            mant <<= 1;
            --exp;
        }
        bits = sign | (exp << 23) | ((mant & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Rounds to nearest, ties to even, in every finite range.
std::uint16_t floatToHalf(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t absx = x & 0x7fffffffu;
    // A NaN gets the quiet bit 0x200 so it stays a NaN; its payload is dropped.
    if (absx >= 0x7f800000u) // infinity or NaN
        return static_cast<std::uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0u));
    // 0x477ff000 is 65520, halfway between 65504 and 65536; since 65504's mantissa is odd, ties to
    // even rounds it up to infinity along with everything larger.
    if (absx >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u); // rounds past 65504
    if (absx < 0x38800000u) {                                                   // half subnormal or zero
        // Below 2^-25, half the smallest subnormal, everything rounds to zero; 2^-25 itself is a
        // tie against an even zero and also gives zero below.
        if (absx < 0x33000000u) return sign;
        const std::uint32_t e = absx >> 23, m = (absx & 0x7fffffu) | 0x800000u;
        const std::uint32_t shift = 126 - e; // 14..24
        // Shifting the full 24-bit significand leaves units of 2^-24, the half subnormal step.
        // Worked: 2^-24 has e=103, shift 23, giving r=1.
        std::uint32_t r = m >> shift;
        const std::uint32_t rest = m & ((1u << shift) - 1), halfway = 1u << (shift - 1);
        // A carry from 0x3ff to 0x400 gives exactly the smallest normal half.
        if (rest > halfway || (rest == halfway && (r & 1u))) ++r;
        return static_cast<std::uint16_t>(sign | r);
    }
    // Drops 13 mantissa bits and subtracts the exponent difference in place; exponent and mantissa
    // are adjacent, so one subtraction does both. Worked: 1.0f = 0x3f800000 gives 0x1fc00 −
    // 0x1c000 = 0x3c00.
    std::uint32_t r = ((absx >> 13) - (112u << 10));
    const std::uint32_t rest = absx & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (r & 1u))) ++r; // carries into the exponent correctly
    return static_cast<std::uint16_t>(sign | r);
}

// Element (r, k) goes to q[k·w + r − r0] of the panel starting at r0; transposed reads it from
// source[k·ld + r] instead of source[r·ld + k]. Worked: rows=40, cols=3 makes panels of 32 and 8,
// and row 35, column 2 lands at data[96 + 16 + 3] = data[115].
PackedMatrix pack(const float* source, std::int64_t rows, std::int64_t cols, std::int64_t ld, bool transposed,
                  bool compact) {
    PackedMatrix m;
    m.rows = rows;
    m.cols = cols;
    const std::int64_t padded = (rows + 7) / 8 * 8;
    // The zero fill makes every padded row sum to 0.
    m.data.assign(static_cast<std::size_t>(padded * cols), 0.0f);
    for (std::int64_t r0 = 0; r0 < padded; r0 += panel) {
        const std::int64_t w = std::min(panel, padded - r0);
        float* q = m.data.data() + r0 * cols;
        for (std::int64_t k = 0; k < cols; ++k)
            for (std::int64_t j = 0; j < w && r0 + j < rows; ++j) {
                const std::int64_t r = r0 + j;
                q[k * w + j] = transposed ? source[k * ld + r] : source[r * ld + k];
            }
    }
    // A compact matrix keeps only half weights and an empty data; every kernel picks its form by
    // testing half.empty().
    if (compact) {
        m.half.resize(m.data.size());
        std::transform(m.data.begin(), m.data.end(), m.half.begin(), floatToHalf);
        m.data = {};
    }
    return m;
}

namespace {
// from and to are panel-aligned row offsets; y receives to−from sums from y[0], padded rows
// included. The F16C kernel needs the CPU flag besides avx2.
void gemvRows(const PackedMatrix& a, std::int64_t from, std::int64_t to, const float* x, float* y) {
    if (a.half.empty()) {
        if (avx2)
            gemvAvx2(a.data.data() + from * a.cols, to - from, a.cols, x, y);
        else
            gemvPlain(a.data.data() + from * a.cols, to - from, a.cols, x, y);
    } else {
        if (avx2 && cpuHasF16c)
            gemvAvx2Half(a.half.data() + from * a.cols, to - from, a.cols, x, y);
        else
            gemvPlainHalf(a.half.data() + from * a.cols, to - from, a.cols, x, y);
    }
}
} // namespace

namespace {

// One panel (rows r0 … r0 + w) for `count` vectors; results to y (rows ldy apart, only the panel's real
// rows).
template <bool Half>
void panelBatch(const PackedMatrix& a, std::int64_t r0, std::int64_t w, const float* x, std::int64_t ldx,
                float* y, std::int64_t ldy, std::int64_t count) {
    const void* p = panelAt<Half>(a, r0);
    // real is how many of the panel's w rows exist in the matrix; only the last panel can have
    // fewer.
    const std::int64_t cols = a.cols, real = std::min(w, a.rows - r0);
    constexpr int maxGroup = 8;
    // Scratch for up to 8 vectors of 32 rows, used when a panel's padded rows would run past a row
    // of y.
    float tail[maxGroup * panel];
    for (std::int64_t t0 = 0; t0 < count;) {
        const std::int64_t left = count - t0;
        const float* xt = x + t0 * ldx;
        // Rows past the matrix go to a scratch block, real ones are copied out of it.
        const bool direct = real == w;
        float* out = direct ? y + t0 * ldy + r0 : tail;
        const std::int64_t ldo = direct ? ldy : panel;
        std::int64_t done;
        // AVX-512 takes up to 8 vectors per pass, on 32-wide panels always and on 16-wide ones for
        // two or more vectors; 8- and 24-wide panels fall through to AVX2. One vector on a 32-wide
        // panel goes to single512.
        if (avx2 && avx512 && (w == 32 || (w == 16 && left > 1))) {
            done = std::min<std::int64_t>(left, 8);
            auto run = [&]<int V>() {
                switch (done) {
                case 8:
                    batch512<Half, V, 8>(p, cols, xt, ldx, out, ldo);
                    break;
                case 7:
                    batch512<Half, V, 7>(p, cols, xt, ldx, out, ldo);
                    break;
                case 6:
                    batch512<Half, V, 6>(p, cols, xt, ldx, out, ldo);
                    break;
                case 5:
                    batch512<Half, V, 5>(p, cols, xt, ldx, out, ldo);
                    break;
                case 4:
                    batch512<Half, V, 4>(p, cols, xt, ldx, out, ldo);
                    break;
                case 3:
                    batch512<Half, V, 3>(p, cols, xt, ldx, out, ldo);
                    break;
                case 2:
                    batch512<Half, V, 2>(p, cols, xt, ldx, out, ldo);
                    break;
                default:
                    if constexpr (V == 2) single512<Half>(p, cols, xt, out);
                    break;
                }
            };
            if (w == 32)
                run.template operator()<2>();
            else
                run.template operator()<1>();
        } else if (avx2 && (!Half || cpuHasF16c) && left > 1) {
            done = w == 32 ? 2 : 3;
            done = std::min(done, left);
            auto run = [&]<int V>() {
                if (done == 3) {
                    if constexpr (V < 4) batchAvx2<Half, V, 3>(p, cols, xt, ldx, out, ldo);
                } else if (done == 2)
                    batchAvx2<Half, V, 2>(p, cols, xt, ldx, out, ldo);
            };
            switch (w) {
            case 8:
                run.template operator()<1>();
                break;
            case 16:
                run.template operator()<2>();
                break;
            case 24:
                run.template operator()<3>();
                break;
            default:
                run.template operator()<4>();
                break;
            }
        } else {
            // One vector through the gemv kernels, which write all w rows.
            done = 1;
            gemvRows(a, r0, r0 + w, xt, out);
        }
        // Only the real rows of each finished vector are copied from scratch into y.
        if (!direct)
            for (std::int64_t t = 0; t < done; ++t)
                std::memcpy(y + (t0 + t) * ldy + r0, tail + t * panel,
                            static_cast<std::size_t>(real) * sizeof(float));
        t0 += done;
    }
}

} // namespace

void gemvBatch(const PackedMatrix& a, const float* x, std::int64_t ldx, float* y, std::int64_t ldy,
               std::int64_t count) {
    // count input vectors, ldx floats apart, give count outputs of a.rows floats, ldy apart; with
    // count 1 neither stride is applied, which is why gemv can pass 0.
    const std::int64_t padded = (a.rows + 7) / 8 * 8;
    for (std::int64_t r0 = 0; r0 < padded; r0 += panel) {
        const std::int64_t w = std::min(panel, padded - r0);
        if (a.half.empty())
            panelBatch<false>(a, r0, w, x, ldx, y, ldy, count);
        else
            panelBatch<true>(a, r0, w, x, ldx, y, ldy, count);
    }
}

void gemv(const PackedMatrix& a, const float* x, float* y) {
    if (avx2 && avx512) return gemvBatch(a, x, 0, y, 0, 1);
    const std::int64_t padded = (a.rows + 7) / 8 * 8;
    // No padding, so y has room for every row computed.
    if (padded == a.rows) return gemvRows(a, 0, padded, x, y);
    // The padded rows need somewhere to go; only the last panel writes past the end.
    const std::int64_t head = (padded - 1) / panel * panel;
    if (head > 0) gemvRows(a, 0, head, x, y);
    float tail[panel];
    gemvRows(a, head, padded, x, tail);
    std::memcpy(y + head, tail, static_cast<std::size_t>(a.rows - head) * sizeof(float));
}

void sigmoid(const float* x, float* y, std::int64_t n) {
    // The vector path is used whenever avx2 is on; there is no AVX-512 form.
    if (avx2) return sigmoidArrayAvx2(x, y, n);
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

void tanh(const float* x, float* y, std::int64_t n) {
    if (avx2) return tanhArrayAvx2(x, y, n);
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = std::tanh(x[i]);
}

void gemm(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c, std::int64_t ldc,
          std::int64_t m, std::int64_t n, std::int64_t k, bool add, const float* rowBias) {
    // gemmAvx2 is given the bias only when not adding, matching its block kernels, where add wins.
    if (avx2) return gemmAvx2(a, lda, b, ldb, c, ldc, m, n, k, add, add ? nullptr : rowBias);
    // gemmPlain takes no bias, so each row of C is filled with its bias and then accumulated onto.
    if (rowBias && !add) {
        for (std::int64_t i = 0; i < m; ++i)
            std::fill(c + i * ldc, c + i * ldc + n, rowBias[i]);
        add = true;
    }
    gemmPlain(a, lda, b, ldb, c, ldc, m, n, k, add);
}

namespace {

// Plain loops the compiler vectorises for whichever instruction set the calling function targets.
template <int KW, int SW>
[[gnu::always_inline]] inline void depthwiseRowsBody(const float* plane, std::int64_t width,
                                                     std::int64_t half, std::int64_t rows, const float* w,
                                                     float bias, float* out, std::int64_t ow) {
    // Each of rows output rows gets ow sums of bias plus w[j] times a tap. Stride 1 reads taps
    // p[x..x+KW−1]; stride 2 reads tap j from p[(j&1)·half + x + j/2], e.g. KW=3 gives p[x],
    // p[half+x], p[x+1].
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* p = plane + r * width;
        float* o = out + r * ow;
        for (std::int64_t x = 0; x < ow; ++x) {
            float acc = bias;
            for (int j = 0; j < KW; ++j)
                acc += w[j] * (SW == 1 ? p[x + j] : p[(j & 1) * half + x + j / 2]);
            o[x] = acc;
        }
    }
}

[[gnu::always_inline]] inline void scaleShiftBody(const float* x, float* y, std::int64_t n, float a,
                                                  float b) {
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = a * x[i] + b;
}

// The three wrappers compile the same always-inlined body under different target attributes, so
// each copy is vectorised for its wrapper's instruction set.
template <int KW, int SW>
__attribute__((target("avx512f"))) void depthwiseRows512(const float* plane, std::int64_t width,
                                                         std::int64_t half, std::int64_t rows, const float* w,
                                                         float bias, float* out, std::int64_t ow) {
    depthwiseRowsBody<KW, SW>(plane, width, half, rows, w, bias, out, ow);
}
template <int KW, int SW>
__attribute__((target("avx2,fma"))) void
depthwiseRowsAvx2(const float* plane, std::int64_t width, std::int64_t half, std::int64_t rows,
                  const float* w, float bias, float* out, std::int64_t ow) {
    depthwiseRowsBody<KW, SW>(plane, width, half, rows, w, bias, out, ow);
}
template <int KW, int SW>
void depthwiseRowsPlain(const float* plane, std::int64_t width, std::int64_t half, std::int64_t rows,
                        const float* w, float bias, float* out, std::int64_t ow) {
    depthwiseRowsBody<KW, SW>(plane, width, half, rows, w, bias, out, ow);
}

template <int KW, int SW>
void depthwiseRowsFor(const float* plane, std::int64_t width, std::int64_t half, std::int64_t rows,
                      const float* w, float bias, float* out, std::int64_t ow) {
    // The same switch order as everywhere else: AVX-512 only when avx2 is also on.
    if (avx2 && avx512) return depthwiseRows512<KW, SW>(plane, width, half, rows, w, bias, out, ow);
    if (avx2) return depthwiseRowsAvx2<KW, SW>(plane, width, half, rows, w, bias, out, ow);
    depthwiseRowsPlain<KW, SW>(plane, width, half, rows, w, bias, out, ow);
}

__attribute__((target("avx512f"))) void scaleShift512(const float* x, float* y, std::int64_t n, float a,
                                                      float b) {
    scaleShiftBody(x, y, n, a, b);
}
__attribute__((target("avx2,fma"))) void scaleShiftAvx2(const float* x, float* y, std::int64_t n, float a,
                                                        float b) {
    scaleShiftBody(x, y, n, a, b);
}

} // namespace

void depthwiseRows(const float* plane, std::int64_t width, std::int64_t half, std::int64_t rows,
                   const float* w, std::int64_t kernel, std::int64_t stride, float bias, float* out,
                   std::int64_t outWidth) {
    // Only kernel 3 or 5 with stride 1 or 2 has a compiled body; any other pair throws
    // logic_error.
    if (kernel == 3 && stride == 1)
        return depthwiseRowsFor<3, 1>(plane, width, half, rows, w, bias, out, outWidth);
    if (kernel == 3 && stride == 2)
        return depthwiseRowsFor<3, 2>(plane, width, half, rows, w, bias, out, outWidth);
    if (kernel == 5 && stride == 1)
        return depthwiseRowsFor<5, 1>(plane, width, half, rows, w, bias, out, outWidth);
    if (kernel == 5 && stride == 2)
        return depthwiseRowsFor<5, 2>(plane, width, half, rows, w, bias, out, outWidth);
    throw std::logic_error("depthwiseRows: kernel 3 or 5, stride 1 or 2");
}

void scaleShift(const float* x, float* y, std::int64_t n, float scale, float shift) {
    // y = scale·x + shift element by element, through the same always-inlined body under each
    // instruction set.
    if (avx2 && avx512) return scaleShift512(x, y, n, scale, shift);
    if (avx2) return scaleShiftAvx2(x, y, n, scale, shift);
    scaleShiftBody(x, y, n, scale, shift);
}

} // namespace oskel::net::detail::simd
