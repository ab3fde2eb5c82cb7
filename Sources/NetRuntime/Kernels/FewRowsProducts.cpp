// Float products for a few rows of a (attention over a cache), with b in floats or in half precision, plain
// or transposed: each row of b streamed once per row of a (AVX-512, AVX2 or plain).

#include "Kernels/QuantInternal.hpp"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

namespace oskel::net::detail::quant {

namespace {

// Loads of sixteen (eight) floats from floats or from half-precision bits.
__attribute__((target("avx512f"), always_inline)) inline __m512 load16(const float* p) {
    return _mm512_loadu_ps(p);
}
__attribute__((target("avx512f"), always_inline)) inline __m512 load16(const std::uint16_t* p) {
    return _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
__attribute__((target("avx512f"), always_inline)) inline __m512 maskLoad16(__mmask16 m, const float* p) {
    return _mm512_maskz_loadu_ps(m, p);
}
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline __m512
maskLoad16(__mmask16 m, const std::uint16_t* p) {
    return _mm512_maskz_cvtph_ps(0xffff, _mm256_maskz_loadu_epi16(m, p));
}
__attribute__((target("avx2,fma"), always_inline)) inline __m256 load8(const float* p) {
    return _mm256_loadu_ps(p);
}
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 load8(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline float toFloat(float x) {
    return x;
}

inline float toFloat(std::uint16_t h) {
    return widenHalf(h);
}

// One value as the AVX2 kernels' scalar tails read it (inlined alike for both types, so their products and
// sums compile to the same instructions).
__attribute__((target("avx2,fma"), always_inline)) inline float load1(const float* p) {
    return *p;
}
__attribute__((target("avx2,fma,f16c"), always_inline)) inline float load1(const std::uint16_t* p) {
    return _cvtsh_ss(*p);
}

// c_i = a_i × B for a few rows: each row of B is read once per row of a, in 64-column strips.
template <typename B>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void
fewRows512(const float* a, std::int64_t lda, const B* b, std::int64_t ldb, float* c, std::int64_t ldc,
           std::int64_t m, std::int64_t n, std::int64_t k) {
    for (std::int64_t i = 0; i < m; ++i) {
        const float* x = a + i * lda;
        float* y = c + i * ldc;
        std::int64_t j = 0;
        for (; j + 64 <= n; j += 64) {
            // Two sets of accumulators over alternate rows of b: with one, each multiply-add would wait
            // for the one before (a long k is latency-bound).
            __m512 acc[2][4];
            for (auto& set : acc)
                for (auto& v : set)
                    v = _mm512_setzero_ps();
            std::int64_t r = 0;
            for (; r + 2 <= k; r += 2)
                for (int h = 0; h < 2; ++h) {
                    const __m512 xr = _mm512_set1_ps(x[r + h]);
                    const B* q = b + (r + h) * ldb + j;
                    // The rows of a cache of values sixteen ahead (read once per step, from memory).
                    if (r + h + 16 < k)
                        for (std::int64_t at = 0; at < 64 * static_cast<std::int64_t>(sizeof(B)); at += 64)
                            _mm_prefetch(reinterpret_cast<const char*>(q + 16 * ldb) + at, _MM_HINT_T0);
                    for (int v = 0; v < 4; ++v)
                        acc[h][v] = _mm512_fmadd_ps(xr, load16(q + 16 * v), acc[h][v]);
                }
            if (r < k) {
                const __m512 xr = _mm512_set1_ps(x[r]);
                for (int v = 0; v < 4; ++v)
                    acc[0][v] = _mm512_fmadd_ps(xr, load16(b + r * ldb + j + 16 * v), acc[0][v]);
            }
            for (int v = 0; v < 4; ++v)
                _mm512_storeu_ps(y + j + 16 * v, _mm512_add_ps(acc[0][v], acc[1][v]));
        }
        for (; j < n; j += 16) {
            const auto mask = static_cast<__mmask16>(n - j >= 16 ? 0xffff : (1u << (n - j)) - 1);
            __m512 acc = _mm512_setzero_ps();
            for (std::int64_t r = 0; r < k; ++r)
                acc = _mm512_fmadd_ps(_mm512_set1_ps(x[r]), maskLoad16(mask, b + r * ldb + j), acc);
            _mm512_mask_storeu_ps(y + j, mask, acc);
        }
    }
}

// Sixteen vectors to the sixteen sums of their lanes, in one vector: halves, quarters, then pairs and single
// lanes are added across vectors, so the tree costs fifteen additions for all sixteen (not fifteen each).
__attribute__((target("avx512f"), always_inline)) inline __m512 sum16x16(__m512 (&v)[16]) {
    // (The masked forms: GCC 12 warns about the undefined pass-through of the plain ones.)
    __m512 w[8], u[4], y[2];
    for (int p = 0; p < 8; ++p) // lanes 0–7: 8 partial sums of vector 2p, lanes 8–15: of 2p + 1
        w[p] = _mm512_add_ps(
            _mm512_maskz_shuffle_f32x4(0xffff, v[2 * p], v[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
            _mm512_maskz_shuffle_f32x4(0xffff, v[2 * p], v[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    for (int q = 0; q < 4; ++q) // 128-bit chunk c: 4 partial sums of vector 4q + c
        u[q] = _mm512_add_ps(
            _mm512_maskz_shuffle_f32x4(0xffff, w[2 * q], w[2 * q + 1], _MM_SHUFFLE(2, 0, 2, 0)),
            _mm512_maskz_shuffle_f32x4(0xffff, w[2 * q], w[2 * q + 1], _MM_SHUFFLE(3, 1, 3, 1)));
    for (int s = 0; s < 2; ++s) // chunk c: 2 partial sums each of vectors 8s + c and 8s + 4 + c, interleaved
        y[s] = _mm512_add_ps(_mm512_maskz_unpacklo_ps(0xffff, u[2 * s], u[2 * s + 1]),
                             _mm512_maskz_unpackhi_ps(0xffff, u[2 * s], u[2 * s + 1]));
    // chunk c: the sums of vectors c, 8 + c, 4 + c, 12 + c
    const __m512 z = _mm512_add_ps(_mm512_maskz_unpacklo_ps(0xffff, y[0], y[1]),
                                   _mm512_maskz_unpackhi_ps(0xffff, y[0], y[1]));
    return _mm512_maskz_permutexvar_ps(
        0xffff, _mm512_setr_epi32(0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15), z);
}

// c[i][j] = a_i · b_j (b row j holds k values): sixteen rows of b at a time, one accumulator each.
template <typename B>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void
dotRows512(const float* a, std::int64_t lda, const B* b, std::int64_t ldb, float* c, std::int64_t ldc,
           std::int64_t m, std::int64_t n, std::int64_t k) {
    const auto tail = static_cast<__mmask16>(k % 16 ? (1u << (k % 16)) - 1 : 0xffff);
    const std::int64_t whole = k % 16 ? k - k % 16 : k - 16; // columns read without a mask
    for (std::int64_t i = 0; i < m; ++i) {
        const float* x = a + i * lda;
        for (std::int64_t j0 = 0; j0 < n; j0 += 16) {
            const std::int64_t keys = std::min<std::int64_t>(16, n - j0);
            // A cache of keys is read once per step from memory: ask for the rows two blocks ahead.
            if (j0 + 48 <= n)
                for (int t = 0; t < 16; ++t)
                    for (std::int64_t at = 0; at < k * static_cast<std::int64_t>(sizeof(B)); at += 64)
                        _mm_prefetch(reinterpret_cast<const char*>(b + (j0 + 32 + t) * ldb) + at,
                                     _MM_HINT_T0);
            __m512 acc[16];
            for (auto& v : acc)
                v = _mm512_setzero_ps();
            if (k > 0) {
                std::int64_t r = 0;
                for (; r < whole; r += 16) {
                    const __m512 xv = _mm512_loadu_ps(x + r);
                    for (int t = 0; t < 16; ++t)
                        if (t < keys) acc[t] = _mm512_fmadd_ps(xv, load16(b + (j0 + t) * ldb + r), acc[t]);
                }
                const __m512 xv = _mm512_maskz_loadu_ps(tail, x + r);
                for (int t = 0; t < 16; ++t)
                    if (t < keys)
                        acc[t] = _mm512_fmadd_ps(xv, maskLoad16(tail, b + (j0 + t) * ldb + r), acc[t]);
            }
            _mm512_mask_storeu_ps(c + i * ldc + j0, static_cast<__mmask16>((1u << keys) - 1), sum16x16(acc));
        }
    }
}

template <typename B>
__attribute__((target("avx2,fma,f16c"))) void fewRowsAvx2(const float* a, std::int64_t lda, const B* b,
                                                          std::int64_t ldb, float* c, std::int64_t ldc,
                                                          std::int64_t m, std::int64_t n, std::int64_t k) {
    for (std::int64_t i = 0; i < m; ++i) {
        const float* x = a + i * lda;
        float* y = c + i * ldc;
        std::int64_t j = 0;
        for (; j + 32 <= n; j += 32) {
            // Two sets of accumulators over alternate rows of b, as in the AVX-512 version.
            __m256 acc[2][4];
            for (auto& set : acc)
                for (auto& v : set)
                    v = _mm256_setzero_ps();
            std::int64_t r = 0;
            for (; r + 2 <= k; r += 2)
                for (int h = 0; h < 2; ++h) {
                    const __m256 xr = _mm256_broadcast_ss(x + r + h);
                    const B* q = b + (r + h) * ldb + j;
                    for (int v = 0; v < 4; ++v)
                        acc[h][v] = _mm256_fmadd_ps(xr, load8(q + 8 * v), acc[h][v]);
                }
            if (r < k) {
                const __m256 xr = _mm256_broadcast_ss(x + r);
                for (int v = 0; v < 4; ++v)
                    acc[0][v] = _mm256_fmadd_ps(xr, load8(b + r * ldb + j + 8 * v), acc[0][v]);
            }
            for (int v = 0; v < 4; ++v)
                _mm256_storeu_ps(y + j + 8 * v, _mm256_add_ps(acc[0][v], acc[1][v]));
        }
        for (; j + 8 <= n; j += 8) {
            __m256 acc = _mm256_setzero_ps();
            for (std::int64_t r = 0; r < k; ++r)
                acc = _mm256_fmadd_ps(_mm256_broadcast_ss(x + r), load8(b + r * ldb + j), acc);
            _mm256_storeu_ps(y + j, acc);
        }
        for (; j < n; ++j) {
            float s = 0;
            for (std::int64_t r = 0; r < k; ++r)
                // Fused by hand: left to the compiler, the float loop becomes vector products and scalar
                // sums, which round otherwise than the half-precision one.
                s = std::fma(x[r], load1(b + r * ldb + j), s);
            y[j] = s;
        }
    }
}

template <typename B>
__attribute__((target("avx2,fma,f16c"))) void dotRowsAvx2(const float* a, std::int64_t lda, const B* b,
                                                          std::int64_t ldb, float* c, std::int64_t ldc,
                                                          std::int64_t m, std::int64_t n, std::int64_t k) {
    for (std::int64_t i = 0; i < m; ++i) {
        const float* x = a + i * lda;
        for (std::int64_t j = 0; j < n; ++j) {
            const B* q = b + j * ldb;
            __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
            std::int64_t r = 0;
            for (; r + 16 <= k; r += 16) {
                acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + r), load8(q + r), acc0);
                acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + r + 8), load8(q + r + 8), acc1);
            }
            for (; r + 8 <= k; r += 8)
                acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + r), load8(q + r), acc0);
            float sum = sum8(_mm256_add_ps(acc0, acc1));
            for (; r < k; ++r)
                sum = std::fma(x[r], load1(q + r), sum);
            c[i * ldc + j] = sum;
        }
    }
}

template <typename B>
void fewRowsOn(const float* a, std::int64_t lda, const B* b, std::int64_t ldb, bool transposed, float* c,
               std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k) {
    if (path >= Path::avx512) {
        if (transposed)
            dotRows512(a, lda, b, ldb, c, ldc, m, n, k);
        else
            fewRows512(a, lda, b, ldb, c, ldc, m, n, k);
        return;
    }
    if (onAvx2Path()) {
        if (transposed)
            dotRowsAvx2(a, lda, b, ldb, c, ldc, m, n, k);
        else
            fewRowsAvx2(a, lda, b, ldb, c, ldc, m, n, k);
        return;
    }
    for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
            float s = 0;
            for (std::int64_t r = 0; r < k; ++r)
                s += a[i * lda + r] * toFloat(transposed ? b[j * ldb + r] : b[r * ldb + j]);
            c[i * ldc + j] = s;
        }
}

} // namespace

void gemmFewRows(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, bool transposed,
                 float* c, std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k) {
    fewRowsOn(a, lda, b, ldb, transposed, c, ldc, m, n, k);
}

void gemmFewRows(const float* a, std::int64_t lda, const std::uint16_t* b, std::int64_t ldb, bool transposed,
                 float* c, std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k) {
    fewRowsOn(a, lda, b, ldb, transposed, c, ldc, m, n, k);
}

} // namespace oskel::net::detail::quant
