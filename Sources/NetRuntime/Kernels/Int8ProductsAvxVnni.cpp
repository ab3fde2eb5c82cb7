// The 8-bit product of the AVX2 path on CPUs with AVX-VNNI: the 256-bit vpdpbusd sums four uint8 × int8
// products into each int32 lane exactly (no 16-bit saturation, no widening of the rows first), so its sums
// are the other paths' bit for bit at about twice the AVX2 kernel's rate.

#include "Kernels/QuantInternal.hpp"

#include <algorithm>
#include <cstring>
#include <immintrin.h>

namespace oskel::net::detail::quant {

namespace {

constexpr std::int64_t vnniRows = 6;

// R rows of a times one column block (16 columns, two vectors of 8): 2R accumulators, the block's two weight
// vectors and the broadcast row bytes fill fifteen of the sixteen registers. Each group of the packed block
// is 64 bytes: columns 0-7 then 8-15, four consecutive rows' bytes per column, which is vpdpbusd's order.
template <int R>
__attribute__((target("avx2,fma,avxvnni"))) void
tileAvxVnni(const std::uint8_t* a, std::int64_t lda, const std::int8_t* block, std::int64_t groups,
            std::int64_t columns, const std::int32_t* rowParts, const std::int32_t* columnParts,
            const Int8Output& to, std::int64_t i0, std::int64_t c0) {
    __m256i acc[R][2];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        acc[r][0] = acc[r][1] = _mm256_setzero_si256();
    for (std::int64_t g = 0; g < groups; ++g) {
        const std::int8_t* q = block + g * lanes * depth;
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            std::int32_t four;
            std::memcpy(&four, a + r * lda + g * depth, 4);
            const __m256i x = _mm256_set1_epi32(four);
            acc[r][0] = _mm256_dpbusd_avx_epi32(acc[r][0], x, w0);
            acc[r][1] = _mm256_dpbusd_avx_epi32(acc[r][1], x, w1);
            // Keeps the accumulators in registers: without it GCC copies them through the stack each group.
            __asm__("" : "+x"(acc[r][0]), "+x"(acc[r][1]));
        }
    }
    // Finished here, while the block's sums are in the registers: the zero-point terms, then integers or
    // rescaled floats, fewer columns at the matrix's edge.
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask[2] = {_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(columns)), index),
                             _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(columns - 8)), index)};
    const __m256 scale = _mm256_set1_ps(to.scale);
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        const __m256i columnPart = _mm256_maskload_epi32(columnParts + c0 + 8 * h, mask[h]);
        const __m256 bias = to.bias ? _mm256_maskload_ps(to.bias + c0 + 8 * h, mask[h]) : _mm256_setzero_ps();
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256i v =
                _mm256_sub_epi32(_mm256_add_epi32(acc[r][h], _mm256_set1_epi32(rowParts[r])), columnPart);
            const std::int64_t at = (i0 + r) * to.ldc + c0 + 8 * h;
            if (!to.f) {
                _mm256_maskstore_epi32(to.c + at, mask[h], v);
                continue;
            }
            __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(v), scale);
            if (to.bias) {
                // Kept apart from the multiply: a fused multiply-add would round once, not as the steps do.
                __asm__("" : "+x"(y));
                y = _mm256_add_ps(y, bias);
            }
            _mm256_maskstore_ps(to.f + at, mask[h], y);
        }
    }
}

void tileAvxVnniRows(std::int64_t rows, const std::uint8_t* a, std::int64_t lda, const std::int8_t* block,
                     std::int64_t groups, std::int64_t columns, const std::int32_t* rowParts,
                     const std::int32_t* columnParts, const Int8Output& to, std::int64_t i0,
                     std::int64_t c0) {
    switch (rows) {
    case 6:
        return tileAvxVnni<6>(a, lda, block, groups, columns, rowParts, columnParts, to, i0, c0);
    case 5:
        return tileAvxVnni<5>(a, lda, block, groups, columns, rowParts, columnParts, to, i0, c0);
    case 4:
        return tileAvxVnni<4>(a, lda, block, groups, columns, rowParts, columnParts, to, i0, c0);
    case 3:
        return tileAvxVnni<3>(a, lda, block, groups, columns, rowParts, columnParts, to, i0, c0);
    case 2:
        return tileAvxVnni<2>(a, lda, block, groups, columns, rowParts, columnParts, to, i0, c0);
    default:
        return tileAvxVnni<1>(a, lda, block, groups, columns, rowParts, columnParts, to, i0, c0);
    }
}

} // namespace

void productAvxVnni(const std::uint8_t* a, std::int64_t lda, std::int64_t m, const PackedInt8& b,
                    const std::int32_t* rowParts, const std::int32_t* columnParts, const Int8Output& to) {
    const std::int64_t blockBytes = b.groups * lanes * depth;
    // Block by block, all rows: the block's weights stay in the first-level cache while the rows stream by.
    for (std::int64_t blk = 0; blk < b.blocks; ++blk) {
        const std::int64_t c0 = blk * lanes;
        const std::int64_t columns = std::min(lanes, b.n - c0);
        for (std::int64_t i = 0; i < m; i += vnniRows)
            tileAvxVnniRows(std::min(vnniRows, m - i), a + i * lda, lda, b.data.data() + blk * blockBytes,
                            b.groups, columns, rowParts + i, columnParts, to, i, c0);
    }
}

} // namespace oskel::net::detail::quant
