// Exact products of uint8 rows by a packed int8 matrix (gemmU8, gemmU8Scaled): on AMX tiles for many rows,
// AVX-512 VNNI, AVX2 (bytes widened to 16 bits; the AVX-VNNI kernel has its own file) or plain code, each
// followed by the zero-point correction and, for a quantised layer, the rescaling to floats.

#include "Kernels/QuantInternal.hpp"
#include "Kernels/RunBuffers.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <vector>

namespace oskel::net::detail::quant {

namespace {

// Σ_r a[r] · B'[r][c] for the columns of one block, plainly.
void rowTimesBlockPlain(const std::uint8_t* a, const std::int8_t* block, std::int64_t groups,
                        std::int32_t* acc) {
    for (std::int64_t l = 0; l < lanes; ++l)
        acc[l] = 0;
    for (std::int64_t g = 0; g < groups; ++g) {
        const std::int8_t* q = block + g * lanes * depth;
        const std::uint8_t* x = a + g * depth;
        for (std::int64_t l = 0; l < lanes; ++l) {
            std::int32_t s = 0;
            for (std::int64_t j = 0; j < depth; ++j)
                s += static_cast<std::int32_t>(x[j]) * q[l * depth + j];
            acc[l] += s;
        }
    }
}

// AMX: 32 rows of a times two column blocks, in four 16 × 16 accumulator tiles; a and the packed blocks are
// read 64 bytes of depth (16 groups) at a time, which is the packed layout's own order.
constexpr std::int64_t amxRows = 32, amxDepth = 64;

// out (32 × 32 int32, row by row) = Σ a'·B' over `groups` (a multiple of 16); b1 may be null.
__attribute__((target("amx-tile,amx-int8"))) void amxPanel(const std::uint8_t* a, std::int64_t lda,
                                                           const std::int8_t* b0, const std::int8_t* b1,
                                                           std::int64_t groups, std::int32_t* out) {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    const std::int64_t steps = groups * depth / amxDepth;
    const std::int64_t bStep = amxDepth * lanes; // bytes of a block per 64 of depth
    for (std::int64_t s = 0; s < steps; ++s) {
        _tile_loadd(4, a + s * amxDepth, lda);
        _tile_loadd(5, a + 16 * lda + s * amxDepth, lda);
        _tile_loadd(6, b0 + s * bStep, 64);
        _tile_dpbusd(0, 4, 6);
        _tile_dpbusd(2, 5, 6);
        if (b1) {
            _tile_loadd(7, b1 + s * bStep, 64);
            _tile_dpbusd(1, 4, 7);
            _tile_dpbusd(3, 5, 7);
        }
    }
    constexpr std::int64_t ld = 2 * lanes * sizeof(std::int32_t);
    _tile_stored(0, out, ld);
    _tile_stored(1, out + lanes, ld);
    _tile_stored(2, out + 16 * 2 * lanes, ld);
    _tile_stored(3, out + 16 * 2 * lanes + lanes, ld);
}

// Σ of each row's k bytes, 64 at a time.
__attribute__((target("avx512f,avx512bw"))) void
rowSums512(const std::uint8_t* a, std::int64_t lda, std::int64_t m, std::int64_t k, std::int32_t* sums) {
    for (std::int64_t i = 0; i < m; ++i) {
        const std::uint8_t* row = a + i * lda;
        __m512i total = _mm512_setzero_si512();
        for (std::int64_t r = 0; r < k; r += 64) {
            const auto mask = k - r >= 64 ? ~__mmask64{0} : (__mmask64{1} << (k - r)) - 1;
            total = _mm512_add_epi64(
                total, _mm512_sad_epu8(_mm512_maskz_loadu_epi8(mask, row + r), _mm512_setzero_si512()));
        }
        alignas(64) std::int64_t part[8];
        _mm512_store_si512(part, total);
        std::int64_t sum = 0;
        for (auto v : part)
            sum += v;
        sums[i] = static_cast<std::int32_t>(sum);
    }
}

// The same with AVX2, 32 bytes at a time.
__attribute__((target("avx2"))) void rowSumsAvx2(const std::uint8_t* a, std::int64_t lda, std::int64_t m,
                                                 std::int64_t k, std::int32_t* sums) {
    for (std::int64_t i = 0; i < m; ++i) {
        const std::uint8_t* row = a + i * lda;
        __m256i total = _mm256_setzero_si256();
        std::int64_t r = 0;
        for (; r + 32 <= k; r += 32)
            total = _mm256_add_epi64(
                total, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + r)),
                                       _mm256_setzero_si256()));
        alignas(32) std::int64_t part[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(part), total);
        std::int64_t sum = part[0] + part[1] + part[2] + part[3];
        for (; r < k; ++r)
            sum += row[r];
        sums[i] = static_cast<std::int32_t>(sum);
    }
}

// raw[j] + row − columnPart[j] for the 16 values at j that mask keeps.
__attribute__((target("avx512f"), always_inline)) inline __m512i corrected512(const std::int32_t* raw, __m512i row,
                                                                            const std::int32_t* columnPart,
                                                                            __mmask16 mask, std::int64_t j) {
    return _mm512_sub_epi32(_mm512_add_epi32(_mm512_maskz_loadu_epi32(mask, raw + j), row),
                            _mm512_maskz_loadu_epi32(mask, columnPart + j));
}

// out[j] = raw[j] + rowPart − columnPart[j] for n values.
__attribute__((target("avx512f"))) void finish512(const std::int32_t* raw, std::int32_t rowPart,
                                                  const std::int32_t* columnPart, std::int32_t* out,
                                                  std::int64_t n) {
    const __m512i row = _mm512_set1_epi32(rowPart);
    for (std::int64_t j = 0; j < n; j += 16) {
        const auto mask = static_cast<__mmask16>(n - j >= 16 ? 0xffff : (1u << (n - j)) - 1);
        _mm512_mask_storeu_epi32(out + j, mask, corrected512(raw, row, columnPart, mask, j));
    }
}

// out[j] = float(raw[j] + rowPart − columnPart[j]) · scale (+ bias[j]) for n values: the rescaling after a
// product, while its tile is still in cache. The multiply and the add stay two rounded steps (not fused), as
// they are when they run as the graph's own nodes.
__attribute__((target("avx512f"))) void finishScaled512(const std::int32_t* raw, std::int32_t rowPart,
                                                        const std::int32_t* columnPart, float scale,
                                                        const float* bias, float* out, std::int64_t n) {
    const __m512i row = _mm512_set1_epi32(rowPart);
    const __m512 s = _mm512_set1_ps(scale);
    for (std::int64_t j = 0; j < n; j += 16) {
        const auto mask = static_cast<__mmask16>(n - j >= 16 ? 0xffff : (1u << (n - j)) - 1);
        __m512 y =
            _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xffff, corrected512(raw, row, columnPart, mask, j)), s);
        if (bias) {
            __asm__("" : "+v"(y));
            y = _mm512_add_ps(y, _mm512_maskz_loadu_ps(mask, bias + j));
        }
        _mm512_mask_storeu_ps(out + j, mask, y);
    }
}

__attribute__((target("avx2,fma"))) void finishScaledAvx2(const std::int32_t* raw, std::int32_t rowPart,
                                                          const std::int32_t* columnPart, float scale,
                                                          const float* bias, float* out, std::int64_t n) {
    const __m256i row = _mm256_set1_epi32(rowPart);
    const __m256 s = _mm256_set1_ps(scale);
    std::int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256i v = _mm256_sub_epi32(
            _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + j)), row),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columnPart + j)));
        __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(v), s);
        if (bias) {
            __asm__("" : "+x"(y));
            y = _mm256_add_ps(y, _mm256_loadu_ps(bias + j));
        }
        _mm256_storeu_ps(out + j, y);
    }
    for (; j < n; ++j) {
        float y = static_cast<float>(raw[j] + rowPart - columnPart[j]) * scale;
        __asm__("" : "+x"(y));
        out[j] = bias ? y + bias[j] : y;
    }
}

// Four rows of a times two column blocks: eight accumulators, each B vector read once per four rows.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void
tileVnni(const std::uint8_t* a, std::int64_t lda, std::int64_t rows, const std::int8_t* b0,
         const std::int8_t* b1, std::int64_t groups, std::int32_t* out, std::int64_t ldo) {
    __m512i acc[4][2];
    for (auto& r : acc)
        r[0] = r[1] = _mm512_setzero_si512();
    for (std::int64_t g = 0; g < groups; ++g) {
        // For a row or a few, the weights stream from memory once per product: ask for them 1 KB ahead.
        if (g + 16 < groups) {
            _mm_prefetch(reinterpret_cast<const char*>(b0 + (g + 16) * lanes * depth), _MM_HINT_T0);
            if (b1) _mm_prefetch(reinterpret_cast<const char*>(b1 + (g + 16) * lanes * depth), _MM_HINT_T0);
        }
        const __m512i w0 = _mm512_loadu_si512(b0 + g * lanes * depth);
        const __m512i w1 = b1 ? _mm512_loadu_si512(b1 + g * lanes * depth) : _mm512_setzero_si512();
        for (std::int64_t r = 0; r < 4; ++r) {
            if (r >= rows) break;
            std::int32_t four;
            std::memcpy(&four, a + r * lda + g * depth, 4);
            const __m512i x = _mm512_set1_epi32(four);
            acc[r][0] = _mm512_dpbusd_epi32(acc[r][0], x, w0);
            acc[r][1] = _mm512_dpbusd_epi32(acc[r][1], x, w1);
        }
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        _mm512_storeu_si512(out + r * ldo, acc[r][0]);
        _mm512_storeu_si512(out + r * ldo + lanes, acc[r][1]);
    }
}

// Where a tile's finished sums go, each pointer at the tile's first row and column: the zero-point terms
// added (rowParts per row, columnParts per column), then stored as integers to c, or rescaled (· scale,
// + bias when not null, two rounded steps as the graph's own nodes take them) and stored as floats to f.
struct Epilogue {
    std::int32_t* c = nullptr;
    float* f = nullptr;
    std::int64_t ldc = 0, columns = 0;
    const std::int32_t* rowParts = nullptr;
    const std::int32_t* columnParts = nullptr;
    float scale = 1;
    const float* bias = nullptr;
};

// R rows of a times four column blocks (64 columns), for many rows: 4R accumulators, so each group's four
// weight vectors serve R broadcasts and the multiply-adds, not the loads, set the pace. The loops over rows
// are unrolled on request: left rolled, the compiler keeps the accumulators on the stack. The sums are
// finished here, while the tile is in cache.
template <int R>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void
wideVnni(const std::uint8_t* a, std::int64_t lda, const std::int8_t* b, std::int64_t blockBytes,
         std::int64_t groups, const Epilogue& e) {
    __m512i acc[R][4];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        acc[r][0] = acc[r][1] = acc[r][2] = acc[r][3] = _mm512_setzero_si512();
    for (std::int64_t g = 0; g < groups; ++g) {
        const std::int8_t* q = b + g * lanes * depth;
        const __m512i w0 = _mm512_loadu_si512(q), w1 = _mm512_loadu_si512(q + blockBytes),
                      w2 = _mm512_loadu_si512(q + 2 * blockBytes),
                      w3 = _mm512_loadu_si512(q + 3 * blockBytes);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            std::int32_t four;
            std::memcpy(&four, a + r * lda + g * depth, 4);
            const __m512i x = _mm512_set1_epi32(four);
            acc[r][0] = _mm512_dpbusd_epi32(acc[r][0], x, w0);
            acc[r][1] = _mm512_dpbusd_epi32(acc[r][1], x, w1);
            acc[r][2] = _mm512_dpbusd_epi32(acc[r][2], x, w2);
            acc[r][3] = _mm512_dpbusd_epi32(acc[r][3], x, w3);
        }
    }
    // Through a tile in cache: finished straight from the registers, the compiler keeps the accumulators
    // on the stack inside the loop above.
    alignas(64) std::int32_t tile[R][4 * lanes];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < 4; ++j)
            _mm512_store_si512(tile[r] + j * lanes, acc[r][j]);
    __mmask16 mask[4];
    for (int j = 0; j < 4; ++j) {
        const std::int64_t left = e.columns - j * lanes;
        mask[j] = static_cast<__mmask16>(left >= lanes ? 0xffff : left <= 0 ? 0 : (1u << left) - 1);
    }
    const __m512 scale = _mm512_set1_ps(e.scale);
    for (int r = 0; r < R; ++r) {
        const __m512i row = _mm512_set1_epi32(e.rowParts[r]);
        for (int j = 0; j < 4; ++j) {
            const __m512i v = _mm512_sub_epi32(_mm512_add_epi32(_mm512_load_si512(tile[r] + j * lanes), row),
                                               _mm512_maskz_loadu_epi32(mask[j], e.columnParts + j * lanes));
            if (!e.f) {
                _mm512_mask_storeu_epi32(e.c + r * e.ldc + j * lanes, mask[j], v);
                continue;
            }
            __m512 y = _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xffff, v), scale);
            if (e.bias) {
                __asm__("" : "+v"(y));
                y = _mm512_add_ps(y, _mm512_maskz_loadu_ps(mask[j], e.bias + j * lanes));
            }
            _mm512_mask_storeu_ps(e.f + r * e.ldc + j * lanes, mask[j], y);
        }
    }
}
constexpr std::int64_t wideRows = 6;
void wideVnniRows(std::int64_t rows, const std::uint8_t* a, std::int64_t lda, const std::int8_t* b,
                  std::int64_t blockBytes, std::int64_t groups, const Epilogue& e) {
    switch (rows) {
    case 6:
        return wideVnni<6>(a, lda, b, blockBytes, groups, e);
    case 5:
        return wideVnni<5>(a, lda, b, blockBytes, groups, e);
    case 4:
        return wideVnni<4>(a, lda, b, blockBytes, groups, e);
    case 3:
        return wideVnni<3>(a, lda, b, blockBytes, groups, e);
    case 2:
        return wideVnni<2>(a, lda, b, blockBytes, groups, e);
    default:
        return wideVnni<1>(a, lda, b, blockBytes, groups, e);
    }
}

// Six rows of a times eight columns (half a block). Without VNNI the bytes widen to 16 bits, where
// _mm256_madd_epi16 sums pairs of products exactly (the 8-bit multiply-add would saturate at 16 bits).
// The rows of a come widened already (a16: four 16-bit values per group, one 64-bit broadcast from memory),
// and for many rows the weights too, from their 16-bit copy (for a few they widen here, once per six rows,
// on the shuffle port). Each column's four bytes of a group give two pair sums, added horizontally at the
// end.
// The row count is a template argument: with it known, the loop over rows has no exits, and the twelve
// accumulators, two weight vectors and the broadcast fit the sixteen registers.
// A row of bytes widened to 16 bits, for the AVX2 kernel.
__attribute__((target("avx2"))) void widenRow(const std::uint8_t* a, std::int16_t* a16, std::int64_t n) {
    std::int64_t r = 0;
    for (; r + 16 <= n; r += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a16 + r),
                            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + r))));
    for (; r < n; ++r)
        a16[r] = a[r];
}

constexpr std::int64_t avx2Rows = 6;
// The weights are the packed bytes (W = int8, groups 64 bytes apart) or their 16-bit copy (W = int16, groups
// one after the other), which needs no widening here.
template <int R, typename W>
__attribute__((target("avx2,fma"))) void tileAvx2(const std::int16_t* a16, std::int64_t lda, const W* half,
                                                  std::int64_t groups, const Epilogue& e) {
    __m256i acc[R][2];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        acc[r][0] = acc[r][1] = _mm256_setzero_si256();
    for (std::int64_t g = 0; g < groups; ++g) {
        __m256i w0, w1;
        if constexpr (sizeof(W) == 2) {
            const W* q = half + g * lanes / 2 * depth;
            w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
            w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 16));
        } else {
            const W* q = half + g * lanes * depth;
            w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
            w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16)));
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            long long four;
            std::memcpy(&four, a16 + r * lda + g * depth, 8);
            __m256i xv = _mm256_set1_epi64x(four);
            if constexpr (sizeof(W) == 2) {
                // Written out so that each sum is added in place, the broadcast reused for the second
                // product: twelve accumulators, two weights, the broadcast and one product fill the sixteen
                // registers, where the compiler's own choice adds a register move to every add.
                __m256i product;
                __asm__("vpmaddwd %[w0], %[x], %[p]\n\t"
                        "vpmaddwd %[w1], %[x], %[x]\n\t"
                        "vpaddd %[p], %[a0], %[a0]\n\t"
                        "vpaddd %[x], %[a1], %[a1]"
                        : [a0] "+x"(acc[r][0]), [a1] "+x"(acc[r][1]), [x] "+x"(xv), [p] "=&x"(product)
                        : [w0] "x"(w0), [w1] "x"(w1));
            } else {
                acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(xv, w0));
                acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(xv, w1));
                // Keeps the rows in order: interleaved, they need more registers than there are.
                __asm__("" : "+x"(acc[r][0]), "+x"(acc[r][1]));
            }
        }
    }
    // Finished here, eight columns per row (fewer at the matrix's edge).
    const std::int64_t columns = std::min<std::int64_t>(e.columns, 8);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(columns)),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i columnParts = _mm256_maskload_epi32(e.columnParts, mask);
    const __m256 bias = e.bias ? _mm256_maskload_ps(e.bias, mask) : _mm256_setzero_ps();
    const __m256 scale = _mm256_set1_ps(e.scale);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        // hadd gives columns [0 1 4 5 | 2 3 6 7]; the permute puts them in order.
        const __m256i sums =
            _mm256_permute4x64_epi64(_mm256_hadd_epi32(acc[r][0], acc[r][1]), _MM_SHUFFLE(3, 1, 2, 0));
        const __m256i v =
            _mm256_sub_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(e.rowParts[r])), columnParts);
        if (!e.f) {
            _mm256_maskstore_epi32(e.c + r * e.ldc, mask, v);
            continue;
        }
        __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(v), scale);
        if (e.bias) {
            __asm__("" : "+x"(y));
            y = _mm256_add_ps(y, bias);
        }
        _mm256_maskstore_ps(e.f + r * e.ldc, mask, y);
    }
}
template <typename W>
void tileAvx2Rows(std::int64_t rows, const std::int16_t* a16, std::int64_t lda, const W* half,
                  std::int64_t groups, const Epilogue& e) {
    switch (rows) {
    case 6:
        return tileAvx2<6>(a16, lda, half, groups, e);
    case 5:
        return tileAvx2<5>(a16, lda, half, groups, e);
    case 4:
        return tileAvx2<4>(a16, lda, half, groups, e);
    case 3:
        return tileAvx2<3>(a16, lda, half, groups, e);
    case 2:
        return tileAvx2<2>(a16, lda, half, groups, e);
    default:
        return tileAvx2<1>(a16, lda, half, groups, e);
    }
}

} // namespace

namespace {

using Output = Int8Output;

void product(const std::uint8_t* a, std::int64_t lda, std::int64_t m, std::int32_t aZero, const PackedInt8& b,
             const Output& to) {
    const std::int64_t kPadded = b.groups * depth;
    // Rows whose length is not a whole number of groups are copied with zeros after them (a zero byte adds
    // nothing to the raw sum; the row sum below uses the true length).
    std::vector<std::uint8_t> padded;
    if (kPadded != b.k) {
        padded.assign(static_cast<std::size_t>(m * kPadded), 0);
        for (std::int64_t i = 0; i < m; ++i)
            std::memcpy(padded.data() + i * kPadded, a + i * lda, static_cast<std::size_t>(b.k));
        a = padded.data();
        lda = kPadded;
    }
    std::vector<std::int32_t> rowSums(static_cast<std::size_t>(m));
    const bool wide = path >= Path::avx512;
    if (wide)
        rowSums512(a, lda, m, b.k, rowSums.data());
    else if (onAvx2Path())
        rowSumsAvx2(a, lda, m, b.k, rowSums.data());
    else
        for (std::int64_t i = 0; i < m; ++i) {
            std::int32_t s = 0;
            for (std::int64_t r = 0; r < b.k; ++r)
                s += a[i * lda + r];
            rowSums[static_cast<std::size_t>(i)] = s;
        }
    const std::int32_t bZero = b.zero;
    const std::int32_t both = static_cast<std::int32_t>(b.k) * aZero * bZero;
    const std::int64_t blockBytes = b.groups * lanes * depth;
    alignas(64) std::int32_t tile[4 * 2 * lanes];
    std::vector<std::int32_t> columnPart(b.columnSums.size());
    for (std::size_t j = 0; j < columnPart.size(); ++j)
        columnPart[j] = aZero * b.columnSums[j];
    auto finish = [&](std::int64_t i, std::int64_t c0, const std::int32_t* raw, std::int64_t count) {
        const std::int32_t rowPart = both - bZero * rowSums[static_cast<std::size_t>(i)];
        if (to.f) {
            float* out = to.f + i * to.ldc + c0;
            const float* bias = to.bias ? to.bias + c0 : nullptr;
            if (wide)
                return finishScaled512(raw, rowPart, columnPart.data() + c0, to.scale, bias, out, count);
            if (onAvx2Path())
                return finishScaledAvx2(raw, rowPart, columnPart.data() + c0, to.scale, bias, out, count);
            for (std::int64_t j = 0; j < count; ++j) {
                float y =
                    static_cast<float>(raw[j] + rowPart - columnPart[static_cast<std::size_t>(c0 + j)]) *
                    to.scale;
                __asm__("" : "+x"(y));
                out[j] = bias ? y + bias[j] : y;
            }
            return;
        }
        std::int32_t* out = to.c + i * to.ldc + c0;
        if (wide) return finish512(raw, rowPart, columnPart.data() + c0, out, count);
        for (std::int64_t j = 0; j < count; ++j)
            out[j] = raw[j] + rowPart - columnPart[static_cast<std::size_t>(c0 + j)];
    };
    if (path == Path::amx && m >= amxRows / 2 && kPadded % amxDepth == 0) {
        alignas(64) std::int32_t panel[amxRows * 2 * lanes];
        std::vector<std::uint8_t> last; // the rows of a last, partial panel, with zero rows after them
        amxBegin();
        for (std::int64_t i = 0; i < m; i += amxRows) {
            const std::int64_t rows = std::min(amxRows, m - i);
            const std::uint8_t* rowsOfA = a + i * lda;
            std::int64_t stride = lda;
            if (rows < amxRows) {
                last.assign(static_cast<std::size_t>(amxRows * kPadded), 0);
                for (std::int64_t r = 0; r < rows; ++r)
                    std::memcpy(last.data() + r * kPadded, rowsOfA + r * lda,
                                static_cast<std::size_t>(kPadded));
                rowsOfA = last.data();
                stride = kPadded;
            }
            for (std::int64_t blk = 0; blk < b.blocks; blk += 2) {
                const std::int8_t* b0 = b.data.data() + blk * blockBytes;
                const std::int8_t* b1 = blk + 1 < b.blocks ? b0 + blockBytes : nullptr;
                const std::int64_t c0 = blk * lanes;
                const std::int64_t count = std::min<std::int64_t>(2 * lanes, b.n - c0);
                amxPanel(rowsOfA, stride, b0, b1, b.groups, panel);
                for (std::int64_t r = 0; r < rows; ++r)
                    finish(i + r, c0, panel + r * 2 * lanes, count);
            }
        }
        amxEnd();
        return;
    }
    if (path >= Path::avx512) {
        std::int64_t blk = 0;
        if (m > 4) {
            std::vector<std::int32_t> rowParts(static_cast<std::size_t>(m));
            for (std::int64_t i = 0; i < m; ++i)
                rowParts[static_cast<std::size_t>(i)] = both - bZero * rowSums[static_cast<std::size_t>(i)];
            for (; blk + 4 <= b.blocks; blk += 4) {
                const std::int64_t c0 = blk * lanes;
                Epilogue e{.ldc = to.ldc,
                           .columns = std::min<std::int64_t>(4 * lanes, b.n - c0),
                           .columnParts = columnPart.data() + c0,
                           .scale = to.scale,
                           .bias = to.bias ? to.bias + c0 : nullptr};
                for (std::int64_t i = 0; i < m; i += wideRows) {
                    const std::int64_t rows = std::min(wideRows, m - i);
                    e.rowParts = rowParts.data() + i;
                    if (to.f)
                        e.f = to.f + i * to.ldc + c0;
                    else
                        e.c = to.c + i * to.ldc + c0;
                    wideVnniRows(rows, a + i * lda, lda, b.data.data() + blk * blockBytes, blockBytes,
                                 b.groups, e);
                }
            }
        }
        for (; blk < b.blocks; blk += 2) {
            const std::int8_t* b0 = b.data.data() + blk * blockBytes;
            const std::int8_t* b1 = blk + 1 < b.blocks ? b0 + blockBytes : nullptr;
            const std::int64_t c0 = blk * lanes;
            const std::int64_t count = std::min<std::int64_t>(2 * lanes, b.n - c0);
            for (std::int64_t i = 0; i < m; i += 4) {
                const std::int64_t rows = std::min<std::int64_t>(4, m - i);
                tileVnni(a + i * lda, lda, rows, b0, b1, b.groups, tile, 2 * lanes);
                for (std::int64_t r = 0; r < rows; ++r)
                    finish(i + r, c0, tile + r * 2 * lanes, count);
            }
        }
        return;
    }
    if (path == Path::avxvnni) {
        std::vector<std::int32_t> rowParts(static_cast<std::size_t>(m));
        for (std::int64_t i = 0; i < m; ++i)
            rowParts[static_cast<std::size_t>(i)] = both - bZero * rowSums[static_cast<std::size_t>(i)];
        return productAvxVnni(a, lda, m, b, rowParts.data(), columnPart.data(), to);
    }
    if (onAvx2Path()) {
        // Every value is written below: a run's buffer pool lends it (a window's products widen up to 6 MB
        // each, and fresh pages, zeroed twice, cost more than the widening).
        const std::shared_ptr<std::byte[]> widened =
            runBuffer(std::max<std::size_t>(static_cast<std::size_t>(m * kPadded) * sizeof(std::int16_t), 1));
        auto* a16 = reinterpret_cast<std::int16_t*>(widened.get());
        for (std::int64_t i = 0; i < m; ++i)
            widenRow(a + i * lda, a16 + i * kPadded, kPadded);
        std::vector<std::int32_t> rowParts(static_cast<std::size_t>(m));
        for (std::int64_t i = 0; i < m; ++i)
            rowParts[static_cast<std::size_t>(i)] = both - bZero * rowSums[static_cast<std::size_t>(i)];
        // Six rows times eight columns (half a block), the columns from c0.
        const std::int16_t* weights16 = m >= wideRowsFrom ? wideWeights(b).data() : nullptr;
        auto tile = [&](std::int64_t i, std::int64_t blk, std::int64_t half) {
            const std::int64_t c0 = blk * lanes + half * 8;
            Epilogue e{.ldc = to.ldc,
                       .columns = b.n - c0,
                       .rowParts = rowParts.data() + i,
                       .columnParts = columnPart.data() + c0,
                       .scale = to.scale,
                       .bias = to.bias ? to.bias + c0 : nullptr};
            if (to.f)
                e.f = to.f + i * to.ldc + c0;
            else
                e.c = to.c + i * to.ldc + c0;
            const std::int64_t rows = std::min<std::int64_t>(avx2Rows, m - i);
            if (weights16)
                tileAvx2Rows(rows, a16 + i * kPadded, kPadded,
                             weights16 + (blk * 2 + half) * b.groups * 8 * depth, b.groups, e);
            else
                tileAvx2Rows(rows, a16 + i * kPadded, kPadded,
                             b.data.data() + blk * blockBytes + half * 8 * depth, b.groups, e);
        };
        const std::int64_t halves = (b.n + 7) / 8;
        if (weights16) {
            // Six rows at a time across every column: their widened values stay in the first-level cache
            // while the weights stream from the second.
            for (std::int64_t i = 0; i < m; i += avx2Rows)
                for (std::int64_t h = 0; h < halves; ++h)
                    tile(i, h / 2, h % 2);
        } else {
            for (std::int64_t blk = 0; blk < b.blocks; ++blk)
                for (std::int64_t i = 0; i < m; i += avx2Rows)
                    for (std::int64_t h = blk * 2; h < std::min(blk * 2 + 2, halves); ++h)
                        tile(i, blk, h % 2);
        }
        return;
    }
    for (std::int64_t blk = 0; blk < b.blocks; ++blk) {
        const std::int64_t c0 = blk * lanes;
        const std::int64_t count = std::min<std::int64_t>(lanes, b.n - c0);
        for (std::int64_t i = 0; i < m; ++i) {
            rowTimesBlockPlain(a + i * lda, b.data.data() + blk * blockBytes, b.groups, tile);
            finish(i, c0, tile, count);
        }
    }
}

} // namespace

void gemmU8(const std::uint8_t* a, std::int64_t lda, std::int64_t m, std::int32_t aZero, const PackedInt8& b,
            std::int32_t* c, std::int64_t ldc) {
    product(a, lda, m, aZero, b, {.c = c, .ldc = ldc});
}

void gemmU8Scaled(const std::uint8_t* a, std::int64_t lda, std::int64_t m, std::int32_t aZero,
                  const PackedInt8& b, float scale, const float* bias, float* c, std::int64_t ldc) {
    product(a, lda, m, aZero, b, {.f = c, .ldc = ldc, .scale = scale, .bias = bias});
}

} // namespace oskel::net::detail::quant
