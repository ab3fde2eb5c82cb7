// IEEE half precision: single values both ways, rounded as the CPU rounds, and arrays of floats to half
// precision (AVX-512, F16C or plain) and back.

#include "Kernels/QuantInternal.hpp"

#include <cmath>
#include <cstring>
#include <immintrin.h>

namespace oskel::net::detail::quant {

std::uint16_t floatToHalf(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t abs = x & 0x7fffffffu;
    if (abs > 0x7f800000u) // not a number: quiet, with the top of its payload
        return static_cast<std::uint16_t>(sign | 0x7e00u | ((abs >> 13) & 0x3ffu));
    if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u); // from 65520 up: infinity
    if (abs < 0x38800000u) { // below 2^-14: a multiple of 2^-24, rounded by the float unit (halves to even)
        float v;
        std::memcpy(&v, &abs, sizeof v);
        return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(std::nearbyint(v * 0x1p24f)));
    }
    const std::uint32_t m = abs - 0x38000000u; // exponent rebased from 127 to 15
    return static_cast<std::uint16_t>(sign | ((m + 0xfffu + ((m >> 13) & 1u)) >> 13));
}

float halfToFloat(std::uint16_t h) {
    return widenHalf(h);
}

namespace {

__attribute__((target("avx512f"))) void toHalf512(const float* x, std::uint16_t* y, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i),
                            _mm512_maskz_cvtps_ph(0xffff, _mm512_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < n; ++i)
        y[i] = floatToHalf(x[i]);
}

__attribute__((target("avx2,f16c"))) void toHalfAvx2(const float* x, std::uint16_t* y, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < n; ++i)
        y[i] = floatToHalf(x[i]);
}

} // namespace

void toHalf(const float* x, std::uint16_t* y, std::int64_t n) {
    if (path >= Path::avx512) return toHalf512(x, y, n);
    if (onAvx2Path()) return toHalfAvx2(x, y, n);
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = floatToHalf(x[i]);
}

void fromHalf(const std::uint16_t* x, float* y, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = halfToFloat(x[i]);
}

} // namespace oskel::net::detail::quant
