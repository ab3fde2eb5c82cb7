// Packing an 8-bit weight matrix into the layout the integer products read (PackedInt8), with its column
// sums for the zero-point correction, and its 16-bit copy for the AVX2 path.

#include "Kernels/QuantInternal.hpp"

#include <algorithm>
#include <cstring>
#include <immintrin.h>

namespace oskel::net::detail::quant {

PackedInt8 packInt8(const std::uint8_t* b, bool isSigned, std::int64_t k, std::int64_t n,
                    std::int64_t rowStride, std::int64_t colStride, std::int32_t zeroPoint) {
    PackedInt8 p;
    p.k = k;
    p.n = n;
    p.groups = (k + depth - 1) / depth;
    p.blocks = (n + lanes - 1) / lanes;
    p.zero = isSigned ? zeroPoint : zeroPoint - 128;
    p.data.resize(static_cast<std::size_t>(p.blocks * p.groups * lanes * depth));
    p.columnSums.assign(static_cast<std::size_t>(n), 0);
    // Unsigned bytes become signed by flipping the top bit (b − 128); rows and columns past the matrix are
    // packed as 0, which is the byte 128 before the flip.
    const std::uint8_t flip = isSigned ? 0 : 0x80;
    const __m128i flipAll = _mm_set1_epi8(static_cast<char>(flip));
    const std::int64_t blockBytes = p.groups * lanes * depth;
    // One group of 4 rows at a time, read along the rows; each 16-column block of it is one 64-byte line
    // of the packed matrix (4 rows × 16 columns, interleaved column by column).
    alignas(16) std::uint8_t tile[depth][lanes];
    for (std::int64_t g = 0; g < p.groups; ++g) {
        const std::int64_t r0 = g * depth, rows = std::min(depth, k - r0);
        for (std::int64_t blk = 0; blk < p.blocks; ++blk) {
            const std::int64_t c0 = blk * lanes, cols = std::min(lanes, n - c0);
            __m128i row[depth];
            if (rows == depth && cols == lanes && colStride == 1) {
                for (std::int64_t j = 0; j < depth; ++j)
                    row[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + (r0 + j) * rowStride + c0));
            } else {
                std::memset(tile, flip, sizeof tile);
                for (std::int64_t j = 0; j < rows; ++j)
                    for (std::int64_t l = 0; l < cols; ++l)
                        tile[j][l] = b[(r0 + j) * rowStride + (c0 + l) * colStride];
                for (std::int64_t j = 0; j < depth; ++j)
                    row[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(tile[j]));
            }
            for (auto& v : row)
                v = _mm_xor_si128(v, flipAll);
            const __m128i low01 = _mm_unpacklo_epi8(row[0], row[1]),
                          high01 = _mm_unpackhi_epi8(row[0], row[1]);
            const __m128i low23 = _mm_unpacklo_epi8(row[2], row[3]),
                          high23 = _mm_unpackhi_epi8(row[2], row[3]);
            auto* out = reinterpret_cast<__m128i*>(p.data.data() + blk * blockBytes + g * lanes * depth);
            _mm_storeu_si128(out + 0, _mm_unpacklo_epi16(low01, low23));
            _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(low01, low23));
            _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(high01, high23));
            _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(high01, high23));
        }
    }
    std::int32_t* sums = p.columnSums.data();
    for (std::int64_t r = 0; r < k; ++r) {
        const std::uint8_t* from = b + r * rowStride;
        if (colStride == 1)
            for (std::int64_t c = 0; c < n; ++c)
                sums[c] += static_cast<std::int8_t>(from[c] ^ flip);
        else
            for (std::int64_t c = 0; c < n; ++c)
                sums[c] += static_cast<std::int8_t>(from[c * colStride] ^ flip);
    }
    return p;
}

const std::vector<std::int16_t>& wideWeights(const PackedInt8& b) {
    std::call_once(b.wide->once, [&] {
        auto& wide = b.wide->values;
        wide.resize(b.data.size());
        constexpr std::int64_t halfBytes = lanes / 2 * depth;
        const std::int64_t blockBytes = b.groups * lanes * depth;
        for (std::int64_t blk = 0; blk < b.blocks; ++blk)
            for (std::int64_t half = 0; half < 2; ++half) {
                std::int16_t* to = wide.data() + (blk * 2 + half) * b.groups * halfBytes;
                const std::int8_t* from = b.data.data() + blk * blockBytes + half * halfBytes;
                for (std::int64_t g = 0; g < b.groups; ++g)
                    for (std::int64_t j = 0; j < halfBytes; ++j)
                        to[g * halfBytes + j] = from[g * lanes * depth + j];
            }
    });
    return b.wide->values;
}

} // namespace oskel::net::detail::quant
