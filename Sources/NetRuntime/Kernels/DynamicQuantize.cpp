// ONNX DynamicQuantizeLinear: the range of the values, the scale and zero point it gives, and the values
// rounded to 8 bits (AVX-512, AVX2 or plain, all rounding alike). The range can also be gathered by the step
// that writes the values, a block at a time while the block is in cache.

#include "Kernels/QuantInternal.hpp"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

namespace oskel::net::detail::quant {

namespace {

// 0…255, with anything that is not a number as 0.
inline std::uint8_t saturate(float v) {
    return v >= 0.0f ? static_cast<std::uint8_t>(v <= 255.0f ? v : 255.0f) : 0;
}

// y = saturate(round(x / scale) + zero) sixteen at a time; division and rounding as the scalar path.
__attribute__((target("avx512f"))) void quantize512(const float* x, std::int64_t n, float scale, float zero,
                                                    std::uint8_t* y) {
    const __m512 s = _mm512_set1_ps(scale), z = _mm512_set1_ps(zero), lo = _mm512_setzero_ps(),
                 hi = _mm512_set1_ps(255.0f);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 q = _mm512_maskz_roundscale_ps(0xffff, _mm512_div_ps(_mm512_loadu_ps(x + i), s),
                                              _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        q = _mm512_maskz_min_ps(0xffff, _mm512_maskz_max_ps(0xffff, _mm512_add_ps(q, z), lo), hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                         _mm512_maskz_cvtepi32_epi8(0xffff, _mm512_maskz_cvtps_epi32(0xffff, q)));
    }
    for (; i < n; ++i)
        y[i] = saturate(std::nearbyint(x[i] / scale) + zero);
}

__attribute__((target("avx512f"))) void range512(const float* x, std::int64_t n, float& lo, float& hi) {
    __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps();
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        a = _mm512_maskz_min_ps(0xffff, a, v);
        b = _mm512_maskz_max_ps(0xffff, b, v);
    }
    alignas(64) float pa[16], pb[16];
    _mm512_store_ps(pa, a);
    _mm512_store_ps(pb, b);
    lo = 0, hi = 0;
    for (int k = 0; k < 16; ++k)
        lo = std::min(lo, pa[k]), hi = std::max(hi, pb[k]);
    for (; i < n; ++i)
        lo = std::min(lo, x[i]), hi = std::max(hi, x[i]);
}

__attribute__((target("avx2,fma"))) void quantizeAvx2(const float* x, std::int64_t n, float scale, float zero,
                                                      std::uint8_t* y) {
    const __m256 s = _mm256_set1_ps(scale), z = _mm256_set1_ps(zero), lo = _mm256_setzero_ps(),
                 hi = _mm256_set1_ps(255.0f);
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 q = _mm256_round_ps(_mm256_div_ps(_mm256_loadu_ps(x + i), s),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        // max before min, the operand order of the AVX-512 path: a value that is not a number becomes 0.
        q = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(q, z), lo), hi);
        const __m256i v = _mm256_cvtps_epi32(q);
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y + i), _mm_packus_epi16(words, words));
    }
    for (; i < n; ++i)
        y[i] = saturate(std::nearbyint(x[i] / scale) + zero);
}

__attribute__((target("avx2,fma"))) void rangeAvx2(const float* x, std::int64_t n, float& lo, float& hi) {
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        a = _mm256_min_ps(a, v);
        b = _mm256_max_ps(b, v);
    }
    alignas(32) float pa[8], pb[8];
    _mm256_store_ps(pa, a);
    _mm256_store_ps(pb, b);
    lo = 0, hi = 0;
    for (int k = 0; k < 8; ++k)
        lo = std::min(lo, pa[k]), hi = std::max(hi, pb[k]);
    for (; i < n; ++i)
        lo = std::min(lo, x[i]), hi = std::max(hi, x[i]);
}

// The range of more values into r, and whether any is not a number (x == x fails only for those).
__attribute__((target("avx512f"))) void widen512(const float* x, std::int64_t n, ValueRange& r) {
    __m512 a = _mm512_set1_ps(r.lo), b = _mm512_set1_ps(r.hi);
    __mmask16 nan = 0;
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        a = _mm512_maskz_min_ps(0xffff, a, v); // the unmasked forms warn in GCC 12's header
        b = _mm512_maskz_max_ps(0xffff, b, v);
        nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    }
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
        a = _mm512_mask_min_ps(a, m, a, v);
        b = _mm512_mask_max_ps(b, m, b, v);
        nan |= _mm512_mask_cmp_ps_mask(m, v, v, _CMP_UNORD_Q);
    }
    alignas(64) float pa[16], pb[16];
    _mm512_store_ps(pa, a);
    _mm512_store_ps(pb, b);
    for (int k = 0; k < 16; ++k)
        r.lo = std::min(r.lo, pa[k]), r.hi = std::max(r.hi, pb[k]);
    r.nan = r.nan || nan != 0;
}

__attribute__((target("avx2,fma"))) void widenAvx2(const float* x, std::int64_t n, ValueRange& r) {
    __m256 a = _mm256_set1_ps(r.lo), b = _mm256_set1_ps(r.hi), nan = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        a = _mm256_min_ps(a, v);
        b = _mm256_max_ps(b, v);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    }
    alignas(32) float pa[8], pb[8];
    _mm256_store_ps(pa, a);
    _mm256_store_ps(pb, b);
    float lo = r.lo, hi = r.hi;
    for (int k = 0; k < 8; ++k)
        lo = std::min(lo, pa[k]), hi = std::max(hi, pb[k]);
    bool anyNan = _mm256_movemask_ps(nan) != 0;
    for (; i < n; ++i)
        lo = std::min(lo, x[i]), hi = std::max(hi, x[i]), anyNan = anyNan || x[i] != x[i];
    r.lo = lo, r.hi = hi;
    r.nan = r.nan || anyNan;
}

// The values rounded to 8 bits by the scale and zero point of the range [lo, lo + 255 · scale].
QuantParams quantizeWith(const float* x, std::int64_t n, std::uint8_t* y, float lo, float scale) {
    QuantParams q;
    q.scale = scale;
    // nearbyint rounds halves to even in the default rounding mode.
    q.zero = saturate(std::nearbyint(0.0f - lo / q.scale));
    const float zero = q.zero;
    if (path >= Path::avx512) {
        quantize512(x, n, q.scale, zero, y);
        return q;
    }
    if (onAvx2Path()) {
        quantizeAvx2(x, n, q.scale, zero, y);
        return q;
    }
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = saturate(std::nearbyint(x[i] / q.scale) + zero);
    return q;
}

} // namespace

void widenRange(const float* x, std::int64_t n, ValueRange& r) {
    if (path >= Path::avx512) return widen512(x, n, r);
    if (onAvx2Path()) return widenAvx2(x, n, r);
    for (std::int64_t i = 0; i < n; ++i) {
        r.lo = std::min(r.lo, x[i]);
        r.hi = std::max(r.hi, x[i]);
        r.nan = r.nan || x[i] != x[i];
    }
}

QuantParams dynamicQuantize(const float* x, std::int64_t n, std::uint8_t* y, const ValueRange* known) {
    // Only a range without a not-a-number is the one the pass below finds: where the pass meets one, its
    // result depends on the lane it falls in.
    if (known && known->complete && !known->nan) {
        const float scale = (known->hi - known->lo) / 255.0f;
        // All zeros (whose signs the pass picks by position) and infinities take the pass too.
        if (scale != 0 && std::isfinite(scale)) return quantizeWith(x, n, y, known->lo, scale);
    }
    float lo = 0, hi = 0;
    if (path >= Path::avx512) {
        range512(x, n, lo, hi);
    } else if (onAvx2Path()) {
        rangeAvx2(x, n, lo, hi);
    } else {
        for (std::int64_t i = 0; i < n; ++i) {
            lo = std::min(lo, x[i]);
            hi = std::max(hi, x[i]);
        }
    }
    QuantParams q;
    q.scale = (hi - lo) / 255.0f;
    if (q.scale == 0 || !std::isfinite(q.scale)) { // every value is 0, or some are not numbers
        std::fill(y, y + n, std::uint8_t{0});
        return q;
    }
    return quantizeWith(x, n, y, lo, q.scale);
}

} // namespace oskel::net::detail::quant
