// The float steps around the quantised products: element-wise arithmetic with a broadcast row, int32 to
// float, erf, softmax (and its undivided form) and row means, each on AVX-512, AVX2 or plain code.

#include "Kernels/QuantInternal.hpp"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

namespace oskel::net::detail::quant {

namespace {

// exp(x) for x ≤ 0 (a softmax row less its maximum; not-a-number as -87): range reduction to
// [-ln2/2, ln2/2] in one fused step, whose error grows with n but stays below an ulp of the result for the
// values that matter (x > -6), and Cephes' degree-6 polynomial for expf in Horner's form.
__attribute__((target("avx512f"), always_inline)) inline __m512 expNegative512(__m512 x) {
    // The second operand wins when either is not a number, so a NaN lane becomes -87. The -87
    // floor also keeps 2^n normal: -87 / ln2 ≈ -125.5, which rounds to n = -126.
    x = _mm512_maskz_max_ps(0xffff, x, _mm512_set1_ps(-87.0f));
    // n is x / ln2 rounded to the nearest integer, the power of two the polynomial's result is
    // scaled by at the end.
    const __m512 n =
        _mm512_maskz_roundscale_ps(0xffff, _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // The remainder x − n·ln2 comes from one fused multiply-add with a single rounding, and it
    // lies within ±ln2/2 because n was rounded to nearest.
    x = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693147180559945f), x);
    // Horner's scheme runs from the highest coefficient down, each step one fused multiply-add on
    // the reduced x.
    __m512 p = _mm512_set1_ps(1.9875691500E-4f);
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(1.3981999507E-3f));
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(8.3334519073E-3f));
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(4.1665795894E-2f));
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(1.6666665459E-1f));
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(5.0000001201E-1f));
    // The last two steps give 1 + x·(1 + x·(…)), the polynomial's linear and constant terms.
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(1.0f));
    // scalef multiplies p by 2^n with n held as a float, so no exponent bits are built by hand
    // here.
    return _mm512_maskz_scalef_ps(0xffff, p, n);
}

// Each row's exp(x − max) into y and 1 / its sum into inverse[r]; with `scale` the row is then divided by
// its sum. Four vectors at a time with their own maxima and sums, so the additions do not wait on one
// another.
template <bool scale>
__attribute__((target("avx512f"))) void expRows512(const float* x, float* y, std::int64_t rows,
                                                   std::int64_t cols, float* inverse) {
    // Rows lie one after another, cols floats apart, in both x and y; out is written in the second
    // pass and read back only for the divided form.
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = x + r * cols;
        float* out = y + r * cols;
        // Each of the four running maxima starts at minus infinity, so one that never sees a value
        // leaves the fold unchanged.
        __m512 top[4];
        for (auto& t : top)
            t = _mm512_set1_ps(-INFINITY);
        std::int64_t j = 0;
        for (; j + 64 <= cols; j += 64)
            for (int u = 0; u < 4; ++u)
                top[u] = _mm512_maskz_max_ps(0xffff, top[u], _mm512_loadu_ps(in + j + 16 * u));
        // Whole 16-column blocks past the last 64-column group go into the first maximum only.
        for (; j + 16 <= cols; j += 16)
            top[0] = _mm512_maskz_max_ps(0xffff, top[0], _mm512_loadu_ps(in + j));
        // Stored and folded by hand: GCC 12 warns about the undefined pass-through in _mm512_reduce_*.
        alignas(64) float part[16];
        // The maxima fold as (0 with 1) and (2 with 3) before the lanes are scanned, the same
        // order the AVX2 path takes.
        _mm512_store_ps(part, _mm512_maskz_max_ps(0xffff, _mm512_maskz_max_ps(0xffff, top[0], top[1]),
                                                  _mm512_maskz_max_ps(0xffff, top[2], top[3])));
        float best = part[0];
        for (float v : part)
            best = std::max(best, v);
        // The last cols % 16 columns are compared one by one; with fewer than 16 columns, best
        // comes from this loop alone.
        for (std::int64_t t = j; t < cols; ++t)
            best = std::max(best, in[t]);
        // Every value minus the row maximum is ≤ 0, the range expNegative512 is built for, and the
        // maximum itself becomes exp(0) = 1.
        const __m512 shift = _mm512_set1_ps(best);
        __m512 total[4];
        for (auto& t : total)
            t = _mm512_setzero_ps();
        // The second pass writes each exponential to out and adds it to the sum of its 16-lane
        // slot in the 64-column group.
        for (j = 0; j + 64 <= cols; j += 64)
            for (int u = 0; u < 4; ++u) {
                const __m512 e = expNegative512(_mm512_sub_ps(_mm512_loadu_ps(in + j + 16 * u), shift));
                _mm512_storeu_ps(out + j + 16 * u, e);
                total[u] = _mm512_add_ps(total[u], e);
            }
        for (; j + 16 <= cols; j += 16) {
            const __m512 e = expNegative512(_mm512_sub_ps(_mm512_loadu_ps(in + j), shift));
            _mm512_storeu_ps(out + j, e);
            total[0] = _mm512_add_ps(total[0], e);
        }
        if (j < cols) {
            // For cols − j = 5 the mask is 0x1f, the low five lanes.
            const auto mask = static_cast<__mmask16>((1u << (cols - j)) - 1);
            // Lanes outside the mask load 0, and exp(0 − best) is not zero, so those lanes must be
            // cleared before they reach the sum.
            const __m512 e = expNegative512(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, in + j), shift));
            _mm512_mask_storeu_ps(out + j, mask, e);
            // The tail's sum goes into total[1], as the AVX2 path does lane for lane.
            total[1] = _mm512_add_ps(total[1], _mm512_maskz_mov_ps(mask, e));
        }
        // The sums fold as (total0 + total1) + (total2 + total3), then the 16 lanes are added in
        // order; the AVX2 path adds in this same order.
        _mm512_store_ps(part,
                        _mm512_add_ps(_mm512_add_ps(total[0], total[1]), _mm512_add_ps(total[2], total[3])));
        float sum = 0;
        for (float v : part)
            sum += v;
        // An empty row leaves sum 0 and an infinite inverse.
        const float inv = 1.0f / sum;
        // inverse is optional: softmaxRows passes null, while expRows lets the caller pass one
        // float per row.
        if (inverse) inverse[r] = inv;
        // The divided form multiplies by the reciprocal instead of dividing each value, so every
        // value is rounded as exp · (1/sum).
        if constexpr (scale) {
            const __m512 iv = _mm512_set1_ps(inv);
            for (j = 0; j + 16 <= cols; j += 16)
                _mm512_storeu_ps(out + j, _mm512_mul_ps(_mm512_loadu_ps(out + j), iv));
            for (; j < cols; ++j)
                out[j] *= inv;
        }
    }
}

// erf by a 13/8-degree rational function on [-4, 4] (a couple of ulp; outside, erf is ±1 in float), the
// interpolant Eigen uses for float. The AVX2 version below takes the same steps, so both give the same bits.
__attribute__((target("avx512f"), always_inline)) inline __m512 erf512(__m512 in) {
#define c(v) _mm512_set1_ps(v)
    // Inputs are clamped to [-4, 4], where the rational function holds, so any input beyond it
    // gives what ±4 gives.
    const __m512 x = _mm512_maskz_min_ps(0xffff, _mm512_maskz_max_ps(0xffff, in, c(-4.0f)), c(4.0f));
    // The numerator is x times a polynomial in x² and the denominator a polynomial in x² alone, so
    // the quotient is odd: erf(−x) comes out as exactly −erf(x).
    const __m512 x2 = _mm512_mul_ps(x, x);
    __m512 p = _mm512_fmadd_ps(x2, c(-2.72614225801306e-10f), c(2.77068142495902e-08f));
    p = _mm512_fmadd_ps(x2, p, c(-2.10102402082508e-06f));
    p = _mm512_fmadd_ps(x2, p, c(-5.69250639462346e-05f));
    p = _mm512_fmadd_ps(x2, p, c(-7.34990630326855e-04f));
    p = _mm512_fmadd_ps(x2, p, c(-2.95459980854025e-03f));
    p = _mm512_fmadd_ps(x2, p, c(-1.60960333262415e-02f));
    // The numerator's factor x is applied last, after all the steps in x².
    p = _mm512_mul_ps(x, p);
    __m512 q = _mm512_fmadd_ps(x2, c(-1.45660718464996e-05f), c(-2.13374055278905e-04f));
    q = _mm512_fmadd_ps(x2, q, c(-1.68282697438203e-03f));
    q = _mm512_fmadd_ps(x2, q, c(-7.37332916720468e-03f));
    q = _mm512_fmadd_ps(x2, q, c(-1.42647390514189e-02f));
    // Divided, not taken through a refined reciprocal: that one misses the rounded quotient now and then
    // (mostly for tiny x), and the AVX2 path, which has no 14-bit reciprocal to copy, divides. An encoder
    // window takes some 1.3 million of these divisions, little beside its products.
    return _mm512_div_ps(p, q);
#undef c
}

// For n = 20 the second step has i = 16 and mask 0xf; masked-off lanes load 0 and are never
// stored.
__attribute__((target("avx512f"))) void erf512(const float* in, float* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; i += 16) {
        const auto mask = static_cast<__mmask16>(n - i >= 16 ? 0xffff : (1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(out + i, mask, erf512(_mm512_maskz_loadu_ps(mask, in + i)));
    }
}

// GELU's steps in one pass, each rounded on its own as the separate passes round it (the barriers keep
// the compiler from fusing a multiply into the add after it).
__attribute__((target("avx512f"))) void gelu512(const float* in, float divisor, float add, float scale,
                                                float* out, std::int64_t n) {
    // Each parameter is broadcast once, and every element becomes (erf(x / divisor) + add) · x ·
    // scale.
    const __m512 d = _mm512_set1_ps(divisor), a = _mm512_set1_ps(add), s = _mm512_set1_ps(scale);
    for (std::int64_t i = 0; i < n; i += 16) {
        const auto mask = static_cast<__mmask16>(n - i >= 16 ? 0xffff : (1u << (n - i)) - 1);
        const __m512 x = _mm512_maskz_loadu_ps(mask, in + i);
        // This is a true division by divisor, not a product with its reciprocal, so it rounds as a
        // separate division step would.
        __m512 e = erf512(_mm512_div_ps(x, d));
        __asm__("" : "+v"(e));
        // x · (e + add) is rounded before the multiply by scale, the same order the plain path
        // keeps with volatile.
        __m512 g = _mm512_mul_ps(x, _mm512_add_ps(e, a));
        __asm__("" : "+v"(g));
        _mm512_mask_storeu_ps(out + i, mask, _mm512_mul_ps(g, s));
    }
}

// The operation is chosen at compile time; any value that is not add, sub or mul falls through to
// division.
template <Binary Op>
__attribute__((target("avx512f"), always_inline)) inline __m512 apply512(__m512 a, __m512 b) {
    if constexpr (Op == Binary::add) return _mm512_add_ps(a, b);
    if constexpr (Op == Binary::sub) return _mm512_sub_ps(a, b);
    if constexpr (Op == Binary::mul) return _mm512_mul_ps(a, b);
    return _mm512_div_ps(a, b);
}

// A zero stride broadcasts the first element; any nonzero stride reads consecutive floats.
template <Binary Op>
__attribute__((target("avx512f"))) void binary512(const float* x, std::int64_t sx, const float* y,
                                                  std::int64_t sy, float* z, std::int64_t n) {
    // x[0] and y[0] are read before the loop whatever n and the strides are, so each pointer needs
    // at least one readable float.
    const __m512 xs = _mm512_set1_ps(x[0]), ys = _mm512_set1_ps(y[0]);
    for (std::int64_t i = 0; i < n; i += 16) {
        // The mask covers all sixteen lanes until fewer than 16 values remain, then only the low n
        // − i bits.
        const auto mask = static_cast<__mmask16>(n - i >= 16 ? 0xffff : (1u << (n - i)) - 1);
        const __m512 a = sx ? _mm512_maskz_loadu_ps(mask, x + i) : xs;
        const __m512 b = sy ? _mm512_maskz_loadu_ps(mask, y + i) : ys;
        _mm512_mask_storeu_ps(z + i, mask, apply512<Op>(a, b));
    }
}

// The conversion uses the current rounding mode, round to nearest by default, so integers above
// 2^24 in magnitude can land on a neighbouring float.
__attribute__((target("avx512f"))) void int32ToFloat512(const std::int32_t* x, float* y, std::int64_t n) {
    for (std::int64_t i = 0; i < n; i += 16) {
        const auto mask = static_cast<__mmask16>(n - i >= 16 ? 0xffff : (1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(y + i, mask,
                              _mm512_maskz_cvtepi32_ps(0xffff, _mm512_maskz_loadu_epi32(mask, x + i)));
    }
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256 expNegative256(__m256 x) {
    // As expNegative512, with 2^n built in the exponent bits (n stays within a normal float's range).
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    x = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693147180559945f), x);
    __m256 p = _mm256_set1_ps(1.9875691500E-4f);
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.3981999507E-3f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(8.3334519073E-3f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(4.1665795894E-2f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.6666665459E-1f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(5.0000001201E-1f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.0f));
    // Shifting n + 127 into the exponent field gives 2^n; for n = −126 the field is 1, the
    // smallest normal power, and the -87 floor keeps n from going lower.
    const __m256i pow2 =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    // The result is p scaled by an exact power of two, where the AVX-512 version uses scalef.
    return _mm256_mul_ps(p, _mm256_castsi256_ps(pow2));
}

// Lanes below `count` set, for masked loads and stores of a row's tail.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i tailMask(std::int64_t count) {
    // For count 3, lanes 0–2 are set; a count ≤ 0 sets none and a count ≥ 8 sets all, so callers
    // may pass a negative remainder for an upper half.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// As expRows512, bit for bit: each 16-lane vector of that path is a pair of 8-lane ones here (lo, hi), taken
// through the same maxima, the same four sums and the same folds in the same order. A softmax row summed in
// another order rounds its probabilities otherwise, and every quantisation after it may flip.
template <bool scale>
__attribute__((target("avx2,fma"))) void expRowsAvx2(const float* x, float* y, std::int64_t rows,
                                                     std::int64_t cols, float* inverse) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = x + r * cols;
        float* out = y + r * cols;
        // top[u][0] holds lanes 0–7 of the AVX-512 path's 16-lane maximum u, and top[u][1] holds
        // lanes 8–15.
        __m256 top[4][2];
        for (auto& t : top)
            t[0] = t[1] = _mm256_set1_ps(-INFINITY);
        std::int64_t j = 0;
        for (; j + 64 <= cols; j += 64)
            for (int u = 0; u < 4; ++u)
                for (int h = 0; h < 2; ++h)
                    top[u][h] = _mm256_max_ps(top[u][h], _mm256_loadu_ps(in + j + 16 * u + 8 * h));
        for (; j + 16 <= cols; j += 16)
            for (int h = 0; h < 2; ++h)
                top[0][h] = _mm256_max_ps(top[0][h], _mm256_loadu_ps(in + j + 8 * h));
        // part is filled in expRows512's 16-lane order, low half then high half, so the scalar
        // scan meets the values in the same order.
        alignas(32) float part[16];
        for (int h = 0; h < 2; ++h)
            _mm256_store_ps(part + 8 * h, _mm256_max_ps(_mm256_max_ps(top[0][h], top[1][h]),
                                                        _mm256_max_ps(top[2][h], top[3][h])));
        float best = part[0];
        for (float v : part)
            best = std::max(best, v);
        for (std::int64_t t = j; t < cols; ++t)
            best = std::max(best, in[t]);
        const __m256 shift = _mm256_set1_ps(best);
        __m256 total[4][2];
        for (auto& t : total)
            t[0] = t[1] = _mm256_setzero_ps();
        // This follows the same traversal as the AVX-512 second pass: the 64-column group, then
        // vector u, then half h.
        for (j = 0; j + 64 <= cols; j += 64)
            for (int u = 0; u < 4; ++u)
                for (int h = 0; h < 2; ++h) {
                    const float* at = in + j + 16 * u + 8 * h;
                    const __m256 e = expNegative256(_mm256_sub_ps(_mm256_loadu_ps(at), shift));
                    // at − in is the column offset, so the output lands at the same position as
                    // its input.
                    _mm256_storeu_ps(out + (at - in), e);
                    total[u][h] = _mm256_add_ps(total[u][h], e);
                }
        for (; j + 16 <= cols; j += 16)
            for (int h = 0; h < 2; ++h) {
                const __m256 e = expNegative256(_mm256_sub_ps(_mm256_loadu_ps(in + j + 8 * h), shift));
                _mm256_storeu_ps(out + j + 8 * h, e);
                total[0][h] = _mm256_add_ps(total[0][h], e);
            }
        // The tail of up to 15 columns splits into two halves: for cols − j = 5, h = 0 takes five
        // lanes and h = 1 gets a negative count and an empty mask.
        if (j < cols)
            for (int h = 0; h < 2; ++h) {
                const __m256i mask = tailMask(cols - j - 8 * h);
                // ANDing with the mask clears lanes outside the row, since they load 0 and exp(0 −
                // best) is not zero; this matches maskz_mov in the AVX-512 path.
                const __m256 e = _mm256_and_ps(
                    expNegative256(_mm256_sub_ps(_mm256_maskload_ps(in + j + 8 * h, mask), shift)),
                    _mm256_castsi256_ps(mask));
                _mm256_maskstore_ps(out + j + 8 * h, mask, e);
                total[1][h] = _mm256_add_ps(total[1][h], e);
            }
        // Each half folds as (0 + 1) + (2 + 3), as the 16-lane sums do, into the matching half of
        // part.
        for (int h = 0; h < 2; ++h)
            _mm256_store_ps(part + 8 * h, _mm256_add_ps(_mm256_add_ps(total[0][h], total[1][h]),
                                                        _mm256_add_ps(total[2][h], total[3][h])));
        float sum = 0;
        for (float v : part)
            sum += v;
        const float inv = 1.0f / sum;
        if (inverse) inverse[r] = inv;
        if constexpr (scale) {
            const __m256 iv = _mm256_set1_ps(inv);
            for (j = 0; j + 8 <= cols; j += 8)
                _mm256_storeu_ps(out + j, _mm256_mul_ps(_mm256_loadu_ps(out + j), iv));
            for (; j < cols; ++j)
                out[j] *= inv;
        }
    }
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256 erf256(__m256 x) {
#define c(v) _mm256_set1_ps(v)
    // This uses the same clamp and the same sequence of fused steps as erf512, so each lane gets
    // the same bits.
    x = _mm256_min_ps(_mm256_max_ps(x, c(-4.0f)), c(4.0f));
    const __m256 x2 = _mm256_mul_ps(x, x);
    __m256 p = _mm256_fmadd_ps(x2, c(-2.72614225801306e-10f), c(2.77068142495902e-08f));
    p = _mm256_fmadd_ps(x2, p, c(-2.10102402082508e-06f));
    p = _mm256_fmadd_ps(x2, p, c(-5.69250639462346e-05f));
    p = _mm256_fmadd_ps(x2, p, c(-7.34990630326855e-04f));
    p = _mm256_fmadd_ps(x2, p, c(-2.95459980854025e-03f));
    p = _mm256_fmadd_ps(x2, p, c(-1.60960333262415e-02f));
    p = _mm256_mul_ps(x, p);
    __m256 q = _mm256_fmadd_ps(x2, c(-1.45660718464996e-05f), c(-2.13374055278905e-04f));
    q = _mm256_fmadd_ps(x2, q, c(-1.68282697438203e-03f));
    q = _mm256_fmadd_ps(x2, q, c(-7.37332916720468e-03f));
    q = _mm256_fmadd_ps(x2, q, c(-1.42647390514189e-02f));
    return _mm256_div_ps(p, q);
#undef c
}

__attribute__((target("avx2,fma"))) void erfAvx2(const float* in, float* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, erf256(_mm256_loadu_ps(in + i)));
    if (i < n) {
        // The tail holds at most 7 values; masked-off lanes load 0 and are never stored.
        const __m256i mask = tailMask(n - i);
        _mm256_maskstore_ps(out + i, mask, erf256(_mm256_maskload_ps(in + i, mask)));
    }
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256 gelu256(__m256 x, __m256 d, __m256 a,
                                                                         __m256 s) {
    __m256 e = erf256(_mm256_div_ps(x, d));
    // The "+x" constraint holds e in a vector register through the empty asm, the AVX2 counterpart
    // of "+v" in gelu512.
    __asm__("" : "+x"(e));
    __m256 g = _mm256_mul_ps(x, _mm256_add_ps(e, a));
    __asm__("" : "+x"(g));
    return _mm256_mul_ps(g, s);
}

__attribute__((target("avx2,fma"))) void geluAvx2(const float* in, float divisor, float add, float scale,
                                                  float* out, std::int64_t n) {
    const __m256 d = _mm256_set1_ps(divisor), a = _mm256_set1_ps(add), s = _mm256_set1_ps(scale);
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, gelu256(_mm256_loadu_ps(in + i), d, a, s));
    if (i < n) {
        const __m256i mask = tailMask(n - i);
        _mm256_maskstore_ps(out + i, mask, gelu256(_mm256_maskload_ps(in + i, mask), d, a, s));
    }
}

template <Binary Op>
__attribute__((target("avx2,fma"), always_inline)) inline __m256 apply256(__m256 a, __m256 b) {
    if constexpr (Op == Binary::add) return _mm256_add_ps(a, b);
    if constexpr (Op == Binary::sub) return _mm256_sub_ps(a, b);
    if constexpr (Op == Binary::mul) return _mm256_mul_ps(a, b);
    return _mm256_div_ps(a, b);
}

template <Binary Op>
__attribute__((target("avx2,fma"))) void binaryAvx2(const float* x, std::int64_t sx, const float* y,
                                                    std::int64_t sy, float* z, std::int64_t n) {
    // As in binary512, x[0] and y[0] are read for the broadcast whatever the strides are.
    const __m256 xs = _mm256_set1_ps(x[0]), ys = _mm256_set1_ps(y[0]);
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 a = sx ? _mm256_loadu_ps(x + i) : xs;
        const __m256 b = sy ? _mm256_loadu_ps(y + i) : ys;
        _mm256_storeu_ps(z + i, apply256<Op>(a, b));
    }
    // Only strided inputs take masked loads; a broadcast operand is used whole, and only the
    // masked lanes are stored.
    if (i < n) {
        const __m256i mask = tailMask(n - i);
        const __m256 a = sx ? _mm256_maskload_ps(x + i, mask) : xs;
        const __m256 b = sy ? _mm256_maskload_ps(y + i, mask) : ys;
        _mm256_maskstore_ps(z + i, mask, apply256<Op>(a, b));
    }
}

__attribute__((target("avx2,fma"))) void int32ToFloatAvx2(const std::int32_t* x, float* y, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i,
                         _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i))));
    // The scalar tail converts with static_cast, which rounds as _mm256_cvtepi32_ps does in the
    // default mode.
    for (; i < n; ++i)
        y[i] = static_cast<float>(x[i]);
}

__attribute__((target("avx512f"))) void rowMeans512(const float* x, float* y, std::int64_t rows,
                                                    std::int64_t cols) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = x + r * cols;
        __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps();
        std::int64_t j = 0;
        // Two accumulators take alternate 16-column halves of each 32 columns, so consecutive adds
        // do not wait on one another.
        for (; j + 32 <= cols; j += 32) {
            a = _mm512_add_ps(a, _mm512_loadu_ps(in + j));
            b = _mm512_add_ps(b, _mm512_loadu_ps(in + j + 16));
        }
        // Left-over columns (fewer than 32) go into a, 16 at a time; for cols = 40, one masked
        // step at j = 32 adds eight values.
        for (; j < cols; j += 16) {
            const auto mask = static_cast<__mmask16>(cols - j >= 16 ? 0xffff : (1u << (cols - j)) - 1);
            a = _mm512_add_ps(a, _mm512_maskz_loadu_ps(mask, in + j));
        }
        alignas(64) float part[16];
        _mm512_store_ps(part, _mm512_add_ps(a, b)); // (GCC 12 warns inside _mm512_reduce_add_ps)
        // The fold is pairwise: lane l gains lane l + 8, then l + 4, l + 2 and l + 1, which leaves
        // the row sum in part[0].
        for (int w = 8; w > 0; w /= 2)
            for (int l = 0; l < w; ++l)
                part[l] += part[l + w];
        // cols is positive here, because rowMeans returns early otherwise.
        y[r] = part[0] / static_cast<float>(cols);
    }
}

// As rowMeans512, bit for bit: its two 16-lane sums as four 8-lane ones, the leftover columns masked into
// the first, and the same fold (the two halves of the 16 lanes first, then sum8's order). A layer norm's mean
// summed otherwise moves its output by a rounding step, and the quantisation after it flips values.
__attribute__((target("avx2,fma"))) void rowMeansAvx2(const float* x, float* y, std::int64_t rows,
                                                      std::int64_t cols) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = x + r * cols;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), b0 = _mm256_setzero_ps(),
               b1 = _mm256_setzero_ps();
        std::int64_t j = 0;
        // a0 and a1 are the low and high halves of rowMeans512's a, and b0 and b1 are the halves
        // of its b.
        for (; j + 32 <= cols; j += 32) {
            a0 = _mm256_add_ps(a0, _mm256_loadu_ps(in + j));
            a1 = _mm256_add_ps(a1, _mm256_loadu_ps(in + j + 8));
            b0 = _mm256_add_ps(b0, _mm256_loadu_ps(in + j + 16));
            b1 = _mm256_add_ps(b1, _mm256_loadu_ps(in + j + 24));
        }
        // For cols = 40, the step at j = 32 loads eight values into a0 and none into a1 (count 0);
        // each masked-off lane adds 0.
        for (; j < cols; j += 16) {
            a0 = _mm256_add_ps(a0, _mm256_maskload_ps(in + j, tailMask(cols - j)));
            a1 = _mm256_add_ps(a1, _mm256_maskload_ps(in + j + 8, tailMask(cols - j - 8)));
        }
        // a0 + b0 and a1 + b1 are the two halves of the AVX-512 a + b, and adding them is that
        // path's first fold step (lane l plus lane l + 8).
        y[r] = sum8(_mm256_add_ps(_mm256_add_ps(a0, b0), _mm256_add_ps(a1, b1))) / static_cast<float>(cols);
    }
}

} // namespace

void binaryRow(Binary op, const float* x, std::int64_t xStride, const float* y, std::int64_t yStride,
               float* z, std::int64_t n) {
    // Dispatch order: a path at or above avx512 takes the 512-bit kernels, otherwise onAvx2Path
    // decides, and the plain loop comes last.
    if (path >= Path::avx512) {
        switch (op) {
        case Binary::add:
            return binary512<Binary::add>(x, xStride, y, yStride, z, n);
        case Binary::sub:
            return binary512<Binary::sub>(x, xStride, y, yStride, z, n);
        case Binary::mul:
            return binary512<Binary::mul>(x, xStride, y, yStride, z, n);
        case Binary::div:
            return binary512<Binary::div>(x, xStride, y, yStride, z, n);
        }
    }
    if (onAvx2Path()) {
        switch (op) {
        case Binary::add:
            return binaryAvx2<Binary::add>(x, xStride, y, yStride, z, n);
        case Binary::sub:
            return binaryAvx2<Binary::sub>(x, xStride, y, yStride, z, n);
        case Binary::mul:
            return binaryAvx2<Binary::mul>(x, xStride, y, yStride, z, n);
        case Binary::div:
            return binaryAvx2<Binary::div>(x, xStride, y, yStride, z, n);
        }
    }
    // The plain loop multiplies each index by its stride, so a stride of 0 repeats the first
    // element.
    for (std::int64_t i = 0; i < n; ++i) {
        const float a = x[i * xStride], b = y[i * yStride];
        // Any op that is not add, sub or mul divides, as apply512 and apply256 do.
        z[i] = op == Binary::add ? a + b : op == Binary::sub ? a - b : op == Binary::mul ? a * b : a / b;
    }
}

void int32ToFloat(const std::int32_t* x, float* y, std::int64_t n) {
    if (path >= Path::avx512) return int32ToFloat512(x, y, n);
    if (onAvx2Path()) return int32ToFloatAvx2(x, y, n);
    // static_cast rounds to nearest in the default mode, as the vector conversions do.
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = static_cast<float>(x[i]);
}

void erf(const float* x, float* y, std::int64_t n) {
    if (path >= Path::avx512) return erf512(x, y, n);
    if (onAvx2Path()) return erfAvx2(x, y, n);
    // The plain path calls std::erf, without the clamp or the rational function of the vector
    // paths.
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = std::erf(x[i]);
}

void gelu(const float* x, float divisor, float add, float scale, float* y, std::int64_t n) {
    if (path >= Path::avx512) return gelu512(x, divisor, add, scale, y, n);
    if (onAvx2Path()) return geluAvx2(x, divisor, add, scale, y, n);
    for (std::int64_t i = 0; i < n; ++i) {
        // volatile makes each intermediate be stored as a float, so the compiler cannot fuse the
        // steps, and each rounds separately as behind the vector paths' barriers.
        volatile float e = std::erf(x[i] / divisor);
        volatile float g = x[i] * (e + add);
        y[i] = g * scale;
    }
}

namespace {
template <bool scale>
void expRowsPlain(const float* x, float* y, std::int64_t rows, std::int64_t cols, float* inverse) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = x + r * cols;
        float* out = y + r * cols;
        // This starts at minus infinity as the vector paths do; an empty row leaves sum 0 and an
        // infinite inverse.
        float top = -INFINITY;
        for (std::int64_t j = 0; j < cols; ++j)
            top = std::max(top, in[j]);
        float sum = 0;
        for (std::int64_t j = 0; j < cols; ++j) {
            // std::exp is applied to values ≤ 0 and the results are summed in column order, which
            // need not round as the vector paths' four-way sums do.
            out[j] = std::exp(in[j] - top);
            sum += out[j];
        }
        const float inv = 1.0f / sum;
        if (inverse) inverse[r] = inv;
        if constexpr (scale)
            for (std::int64_t j = 0; j < cols; ++j)
                out[j] *= inv;
    }
}
} // namespace

// This is the divided form, with no inverse buffer.
void softmaxRows(const float* x, float* y, std::int64_t rows, std::int64_t cols) {
    if (path >= Path::avx512) return expRows512<true>(x, y, rows, cols, nullptr);
    if (onAvx2Path()) return expRowsAvx2<true>(x, y, rows, cols, nullptr);
    expRowsPlain<true>(x, y, rows, cols, nullptr);
}

// These are the undivided exponentials; inverse, if not null, receives 1/sum for each row so the
// caller can scale later.
void expRows(const float* x, float* y, std::int64_t rows, std::int64_t cols, float* inverse) {
    if (path >= Path::avx512) return expRows512<false>(x, y, rows, cols, inverse);
    if (onAvx2Path()) return expRowsAvx2<false>(x, y, rows, cols, inverse);
    expRowsPlain<false>(x, y, rows, cols, inverse);
}

void rowMeans(const float* x, float* y, std::int64_t rows, std::int64_t cols) {
    // With no columns there is no mean to take, so y is left unwritten rather than divided by
    // zero.
    if (cols <= 0) return;
    if (path >= Path::avx512) return rowMeans512(x, y, rows, cols);
    if (onAvx2Path()) return rowMeansAvx2(x, y, rows, cols);
    for (std::int64_t r = 0; r < rows; ++r) {
        float s = 0;
        for (std::int64_t j = 0; j < cols; ++j)
            s += x[r * cols + j];
        y[r] = s / static_cast<float>(cols);
    }
}

} // namespace oskel::net::detail::quant
