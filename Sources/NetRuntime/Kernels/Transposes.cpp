// Matrix transposes in SSE2 blocks (4 × 4 words, 16 × 16 bytes), a cache tile at a time; the rows and
// columns past the last whole block are copied one element at a time.

#include "Kernels/Transposes.hpp"

#include <emmintrin.h>

namespace oskel::net::detail::dynamic {

namespace {

// Tiles of this many rows and columns keep both the rows read and the rows written in the first-level cache.
constexpr std::int64_t tile = 64;

// Each stage interleaves register i with register i + n/2, which rotates the bits of an element's
// (row, column) address by one; log2(n) stages swap row and column.
template <int n, typename Low, typename High>
inline void interleaveStages(__m128i (&x)[n], Low low, High high) {
    for (int stage = (n == 4 ? 2 : 4); stage-- > 0;) {
        __m128i y[n];
        for (int i = 0; i < n / 2; ++i) {
            y[2 * i] = low(x[i], x[i + n / 2]);
            y[2 * i + 1] = high(x[i], x[i + n / 2]);
        }
        for (int i = 0; i < n; ++i)
            x[i] = y[i];
    }
}

template <typename T> constexpr int blockOf = 16 / static_cast<int>(sizeof(T));

// One block: n rows of n elements from src (row stride cols) to n rows of dst (row stride rows).
template <typename T> inline void block(const T* src, std::int64_t cols, T* dst, std::int64_t rows) {
    constexpr int n = blockOf<T>;
    __m128i x[n];
    for (int i = 0; i < n; ++i)
        x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * cols));
    if constexpr (n == 4)
        interleaveStages<4>(
            x, [](__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); },
            [](__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); });
    else
        interleaveStages<16>(
            x, [](__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); },
            [](__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); });
    for (int i = 0; i < n; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * rows), x[i]);
}

// src rows × cols (row stride ldSrc) to dst cols × rows (row stride ldDst).
template <typename T>
void transpose(const T* src, std::int64_t ldSrc, T* dst, std::int64_t ldDst, std::int64_t rows,
               std::int64_t cols) {
    constexpr std::int64_t n = blockOf<T>;
    const std::int64_t wholeRows = rows - rows % n, wholeCols = cols - cols % n;
    for (std::int64_t r0 = 0; r0 < wholeRows; r0 += tile)
        for (std::int64_t c0 = 0; c0 < wholeCols; c0 += tile) {
            const std::int64_t r1 = std::min(wholeRows, r0 + tile), c1 = std::min(wholeCols, c0 + tile);
            for (std::int64_t c = c0; c < c1; c += n)
                for (std::int64_t r = r0; r < r1; r += n)
                    block(src + r * ldSrc + c, ldSrc, dst + c * ldDst + r, ldDst);
        }
    for (std::int64_t c = wholeCols; c < cols; ++c) // the last columns, every row
        for (std::int64_t r = 0; r < rows; ++r)
            dst[c * ldDst + r] = src[r * ldSrc + c];
    for (std::int64_t c = 0; c < wholeCols; ++c) // the last rows, the other columns
        for (std::int64_t r = wholeRows; r < rows; ++r)
            dst[c * ldDst + r] = src[r * ldSrc + c];
}

} // namespace

void transposeWords(const std::uint32_t* src, std::int64_t ldSrc, std::uint32_t* dst, std::int64_t ldDst,
                    std::int64_t rows, std::int64_t cols) {
    transpose(src, ldSrc, dst, ldDst, rows, cols);
}

void transposeBytes(const std::uint8_t* src, std::uint8_t* dst, std::int64_t rows, std::int64_t cols) {
    transpose(src, cols, dst, rows, rows, cols);
}

} // namespace oskel::net::detail::dynamic
