#pragma once

// What the files of the quantised kernels share: the path chosen at run time, the packed layouts' block
// sizes, the AMX tile set-up and the small vector helpers more than one of them inlines. Internal to
// NetRuntime.

#include "Kernels/QuantKernels.hpp"

#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace oskel::net::detail::quant {

// The fastest path this CPU has, the one that runs (usePath may lower it), and whether the CPU has AMX-BF16
// for split products (QuantKernels.cpp, which sets them in this order). Hidden, so that each dispatch reads
// them directly rather than through the global offset table.
__attribute__((visibility("hidden"))) extern const Path cpuPath;
__attribute__((visibility("hidden"))) extern Path path;
__attribute__((visibility("hidden"))) extern const bool cpuHasSplit;
// Whether the CPU has AVX-VNNI (set before cpuPath, which depends on it).
__attribute__((visibility("hidden"))) extern const bool cpuHasAvxVnni;

// The AVX2 path, with or without AVX-VNNI: every kernel but the 8-bit products runs the same code on both.
inline bool onAvx2Path() {
    return path == Path::avx2 || path == Path::avxvnni;
}

constexpr std::int64_t lanes = 16; // columns per block
constexpr std::int64_t depth = 4;  // rows per group

// Where an 8-bit product's rows go: exact integers to c, or rescaled floats to f (· scale, + bias when not
// null, two rounded steps as the graph's own nodes take them).
struct Int8Output {
    std::int32_t* c = nullptr;
    float* f = nullptr;
    std::int64_t ldc = 0;
    float scale = 1;
    const float* bias = nullptr;
};
// The AVX-VNNI product (Int8ProductsAvxVnni.cpp): a (m rows, lda apart, b.groups · 4 bytes each, zeros past
// b.k) times b, each raw sum finished as sum + rowParts[i] − columnParts[j] (the zero-point terms).
void productAvxVnni(const std::uint8_t* a, std::int64_t lda, std::int64_t m, const PackedInt8& b,
                    const std::int32_t* rowParts, const std::int32_t* columnParts, const Int8Output& to);

// AMX tiles are set up once per product, eight of them at 16 rows of 64 bytes, and released after it.
struct alignas(64) TileConfig {
    std::uint8_t palette = 1, startRow = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t bytesPerRow[16] = {};
    std::uint8_t rows[16] = {};
};

__attribute__((target("amx-tile"))) inline void amxBegin() {
    TileConfig config;
    for (int t = 0; t < 8; ++t) {
        config.rows[t] = 16;
        config.bytesPerRow[t] = 64;
    }
    // The whole configuration as the operand: GCC 12's _tile_loadconfig names only its first 8 bytes, so the
    // stores to the rest may be dropped.
    __asm__ volatile("ldtilecfg %0" : : "m"(config));
}
__attribute__((target("amx-tile"))) inline void amxEnd() {
    _tile_release();
}

// The sum of a vector's eight lanes.
__attribute__((target("avx2,fma"), always_inline)) inline float sum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Half-precision bits as a float, exactly (halfToFloat), for loops that widen values as they read them.
inline float widenHalf(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu;
    std::uint32_t x;
    if (exponent == 0) {
        const float v = static_cast<float>(mantissa) * 0x1p-24f;
        std::memcpy(&x, &v, sizeof x);
        x |= sign;
    } else if (exponent == 31) {
        x = sign | 0x7f800000u | (mantissa << 13);
    } else {
        x = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &x, sizeof f);
    return f;
}

} // namespace oskel::net::detail::quant
