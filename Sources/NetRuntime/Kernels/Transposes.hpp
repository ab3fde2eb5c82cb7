#pragma once

// Matrix transposes for the dynamic network's operators and its loader.

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace oskel::net::detail::dynamic {

// One rows x cols matrix of 4-byte or 1-byte elements transposed in vector blocks; the words also between
// rows of given strides (ldSrc in src, ldDst in dst).
void transposeWords(const std::uint32_t* src, std::int64_t ldSrc, std::uint32_t* dst, std::int64_t ldDst,
                    std::int64_t rows, std::int64_t cols);
void transposeBytes(const std::uint8_t* src, std::uint8_t* dst, std::int64_t rows, std::int64_t cols);

// Swaps the last two axes of `batches` matrices of rows x cols, a tile at a time so the rows read and the
// rows written both stay in cache (an element-wise strided copy misses on every element of a large one).
template <typename T>
void transposeLastTwo(const T* src, T* dst, std::int64_t batches, std::int64_t rows, std::int64_t cols) {
    if constexpr (std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 1)) {
        // Moved as raw bits: the same for floats, integers and bytes.
        using Raw = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint8_t>;
        const auto* from = reinterpret_cast<const Raw*>(src);
        auto* to = reinterpret_cast<Raw*>(dst);
        for (std::int64_t b = 0; b < batches; ++b, from += rows * cols, to += rows * cols) {
            if constexpr (sizeof(T) == 4)
                transposeWords(from, cols, to, rows, rows, cols);
            else
                transposeBytes(from, to, rows, cols);
        }
        return;
    }
    constexpr std::int64_t tile = 32;
    for (std::int64_t b = 0; b < batches; ++b, src += rows * cols, dst += rows * cols)
        for (std::int64_t r0 = 0; r0 < rows; r0 += tile)
            for (std::int64_t c0 = 0; c0 < cols; c0 += tile) {
                const std::int64_t r1 = std::min(rows, r0 + tile), c1 = std::min(cols, c0 + tile);
                for (std::int64_t c = c0; c < c1; ++c)
                    for (std::int64_t r = r0; r < r1; ++r)
                        dst[c * rows + r] = src[r * cols + c];
            }
}

} // namespace oskel::net::detail::dynamic
