// Float products on AMX-BF16 tiles from floats split into two bf16 parts: the split itself, the packing of
// the matrix B (by columns or by rows) and the 32-row products.

#include "Kernels/QuantInternal.hpp"

#include <algorithm>
#include <cstring>
#include <immintrin.h>
#include <stdexcept>
#include <vector>

namespace oskel::net::detail::quant {

namespace {

// One 32 × 32 product step: rows of a in tiles 4 and 5, columns of b in tiles 6 and 7, sums in tiles 0–3.
__attribute__((target("amx-tile,amx-bf16"), always_inline)) inline void splitStep() {
    _tile_dpbf16ps(0, 4, 6);
    _tile_dpbf16ps(1, 4, 7);
    _tile_dpbf16ps(2, 5, 6);
    _tile_dpbf16ps(3, 5, 7);
}

// 32 rows of a times 32 columns of b into four accumulator tiles, over `steps` of 32 depth: aHi·bHi + aHi·bLo
// + aLo·bHi. A rows are `lda` values apart; b0/b1 are the two 16-column blocks, hi and lo, each a run of
// pair rows (16 columns × 2 values), 64 bytes apart.
__attribute__((target("amx-tile,amx-bf16"))) void
splitPanel(const std::uint16_t* aHi, const std::uint16_t* aLo, std::int64_t lda, const std::uint16_t* b0Hi,
           const std::uint16_t* b0Lo, const std::uint16_t* b1Hi, const std::uint16_t* b1Lo,
           std::int64_t steps, float* c, std::int64_t ldc) {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    const std::int64_t stride = lda * 2;
    for (std::int64_t s = 0; s < steps; ++s) {
        const std::int64_t ao = s * 32, bo = s * 16 * 32;
        _tile_loadd(4, aHi + ao, stride);
        _tile_loadd(5, aHi + 16 * lda + ao, stride);
        _tile_loadd(6, b0Hi + bo, 64);
        _tile_loadd(7, b1Hi + bo, 64);
        splitStep();
        _tile_loadd(4, aLo + ao, stride);
        _tile_loadd(5, aLo + 16 * lda + ao, stride);
        splitStep();
        _tile_loadd(4, aHi + ao, stride);
        _tile_loadd(5, aHi + 16 * lda + ao, stride);
        _tile_loadd(6, b0Lo + bo, 64);
        _tile_loadd(7, b1Lo + bo, 64);
        splitStep();
    }
    const std::int64_t ld = ldc * static_cast<std::int64_t>(sizeof(float));
    _tile_stored(0, c, ld);
    _tile_stored(1, c + 16, ld);
    _tile_stored(2, c + 16 * ldc, ld);
    _tile_stored(3, c + 16 * ldc + 16, ld);
}

// The nearest bf16 of x, and the nearest bf16 of what is left, for n values; zeros up to `padded` (a
// multiple of 16).
__attribute__((target("avx512f,avx512bw,avx512bf16"))) void
splitBf16Avx512(const float* x, std::int64_t n, std::int64_t padded, std::uint16_t* hi, std::uint16_t* lo) {
    for (std::int64_t i = 0; i < padded; i += 16) {
        const std::int64_t left = std::clamp<std::int64_t>(n - i, 0, 16);
        const __m512 v = _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << left) - 1), x + i);
        const __m256i h = reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v));
        const __m512 back =
            _mm512_castsi512_ps(_mm512_maskz_slli_epi32(0xffff, _mm512_maskz_cvtepu16_epi32(0xffff, h), 16));
        const __m256i l = reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(_mm512_sub_ps(v, back)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + i), h);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + i), l);
    }
}

} // namespace

void splitBf16(const float* x, std::int64_t n, std::int64_t padded, std::uint16_t* hi, std::uint16_t* lo) {
    if (!cpuHasSplit) throw std::logic_error("split products need AVX-512 BF16");
    splitBf16Avx512(x, n, padded, hi, lo);
}

namespace {
// Sizes p for k × n and fills it with zeros.
void zeroed(PackedSplit& p, std::int64_t k, std::int64_t n) {
    p.k = k;
    p.n = n;
    p.kPadded = (k + 31) / 32 * 32;
    p.nPadded = (n + 31) / 32 * 32;
    p.hi.assign(static_cast<std::size_t>(p.nPadded * p.kPadded), 0);
    p.lo.assign(p.hi.size(), 0);
}
} // namespace

void packSplit(const float* b, std::int64_t ldb, bool transposed, std::int64_t k, std::int64_t n,
               PackedSplit& p) {
    zeroed(p, k, n);
    const std::int64_t pairs = p.kPadded / 2;
    // Lines of b along the depth (columns, or rows when transposed), split in one go: a pair of depth
    // values of one column is one 32-bit word of its block.
    std::vector<float> line(static_cast<std::size_t>(p.kPadded), 0.0f);
    std::vector<std::uint16_t> hi(line.size()), lo(line.size());
    for (std::int64_t c = 0; c < n; ++c) {
        if (transposed)
            std::copy_n(b + c * ldb, k, line.data());
        else
            for (std::int64_t r = 0; r < k; ++r)
                line[static_cast<std::size_t>(r)] = b[r * ldb + c];
        splitBf16(line.data(), k, p.kPadded, hi.data(), lo.data());
        const std::int64_t at = (c / lanes) * pairs * lanes * 2 + (c % lanes) * 2;
        for (std::int64_t r = 0; r < p.kPadded; r += 2) {
            const auto to = static_cast<std::size_t>(at + r / 2 * lanes * 2);
            std::memcpy(p.hi.data() + to, hi.data() + r, 2 * sizeof(std::uint16_t));
            std::memcpy(p.lo.data() + to, lo.data() + r, 2 * sizeof(std::uint16_t));
        }
    }
}

// Values of b as rows: a pair of rows (k) of 16 columns interleaved into one pair row of each block.
void packSplitRows(const float* b, std::int64_t ldb, std::int64_t k, std::int64_t n, PackedSplit& p) {
    zeroed(p, k, n);
    const std::int64_t pairs = p.kPadded / 2;
    const auto width = static_cast<std::size_t>(p.nPadded);
    std::vector<std::uint16_t> hi(2 * width), lo(2 * width);
    for (std::int64_t r = 0; r < k; r += 2) {
        for (std::int64_t e = 0; e < 2; ++e)
            if (r + e < k)
                splitBf16(b + (r + e) * ldb, n, p.nPadded, hi.data() + e * width, lo.data() + e * width);
            else {
                std::fill_n(hi.data() + e * width, width, std::uint16_t(0));
                std::fill_n(lo.data() + e * width, width, std::uint16_t(0));
            }
        for (std::int64_t c = 0; c < p.nPadded; ++c) {
            const auto to = static_cast<std::size_t>((c / lanes) * pairs * lanes * 2 + r / 2 * lanes * 2 +
                                                     (c % lanes) * 2);
            const auto from = static_cast<std::size_t>(c);
            p.hi[to] = hi[from];
            p.hi[to + 1] = hi[width + from];
            p.lo[to] = lo[from];
            p.lo[to + 1] = lo[width + from];
        }
    }
}

void gemmSplit(const std::uint16_t* aHi, const std::uint16_t* aLo, std::int64_t lda, const PackedSplit& b,
               float* c, std::int64_t ldc) {
    if (!splitProductsAvailable()) throw std::logic_error("split products need AMX-BF16");
    const std::int64_t blockSize = b.kPadded * lanes;
    amxBegin();
    for (std::int64_t c0 = 0; c0 < b.nPadded; c0 += 2 * lanes) {
        const std::uint16_t* hi = b.hi.data() + c0 / lanes * blockSize;
        const std::uint16_t* lo = b.lo.data() + c0 / lanes * blockSize;
        splitPanel(aHi, aLo, lda, hi, lo, hi + blockSize, lo + blockSize, b.kPadded / 32, c + c0, ldc);
    }
    amxEnd();
}

} // namespace oskel::net::detail::quant
