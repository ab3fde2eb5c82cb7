// Float products with a constant matrix kept as its 8-bit values (a token table): the packing, and rows of
// a times it with the bytes turned into floats as they are read (AVX-512, AVX2 or plain).

#include "Kernels/QuantInternal.hpp"

#include <algorithm>
#include <immintrin.h>
#include <vector>

namespace oskel::net::detail::quant {

namespace {

// Sixteen bytes as floats less the zero point.
template <bool Signed>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512 bytesToFloats(const std::uint8_t* q,
                                                                                       __m512i zero) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // The masked forms: GCC 12 warns about the undefined pass-through of the plain ones.
    const __m512i wide =
        Signed ? _mm512_maskz_cvtepi8_epi32(0xffff, bytes) : _mm512_maskz_cvtepu8_epi32(0xffff, bytes);
    return _mm512_maskz_cvtepi32_ps(0xffff, _mm512_sub_epi32(wide, zero));
}

// Σ_r a[r] · B[r][c] for four column blocks at once.
template <bool Signed>
__attribute__((target("avx512f,avx512bw"))) void
dequantRow512(const float* a, const std::uint8_t* data, std::int64_t k, std::int64_t blocks,
              std::int32_t zero, float scale, float* out, std::int64_t n) {
    const __m512i z = _mm512_set1_epi32(zero);
    const __m512 s = _mm512_set1_ps(scale);
    std::int64_t blk = 0;
    for (; blk + 4 <= blocks; blk += 4) {
        __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
        const std::uint8_t* q = data + blk * k * lanes;
        for (std::int64_t r = 0; r < k; ++r) {
            // The table streams from memory once per row of a: each block's bytes 1 KB ahead.
            if (r % 4 == 0 && r + 64 < k)
                for (int j = 0; j < 4; ++j)
                    _mm_prefetch(reinterpret_cast<const char*>(q + (j * k + r + 64) * lanes), _MM_HINT_T0);
            const __m512 x = _mm512_set1_ps(a[r]);
            for (int j = 0; j < 4; ++j)
                acc[j] = _mm512_fmadd_ps(x, bytesToFloats<Signed>(q + (j * k + r) * lanes, z), acc[j]);
        }
        for (int j = 0; j < 4; ++j) {
            const std::int64_t c0 = (blk + j) * lanes;
            const __m512 v = _mm512_mul_ps(acc[j], s);
            if (c0 + lanes <= n)
                _mm512_storeu_ps(out + c0, v);
            else
                _mm512_mask_storeu_ps(out + c0, static_cast<__mmask16>((1u << (n - c0)) - 1), v);
        }
    }
    for (; blk < blocks; ++blk) {
        __m512 acc = _mm512_setzero_ps();
        const std::uint8_t* q = data + blk * k * lanes;
        for (std::int64_t r = 0; r < k; ++r)
            acc = _mm512_fmadd_ps(_mm512_set1_ps(a[r]), bytesToFloats<Signed>(q + r * lanes, z), acc);
        const std::int64_t c0 = blk * lanes;
        const __m512 v = _mm512_mul_ps(acc, s);
        if (c0 + lanes <= n)
            _mm512_storeu_ps(out + c0, v);
        else
            _mm512_mask_storeu_ps(out + c0, static_cast<__mmask16>((1u << (n - c0)) - 1), v);
    }
}

// Eight bytes as floats less the zero point.
template <bool Signed>
__attribute__((target("avx2,fma"), always_inline)) inline __m256 bytesToFloats8(const std::uint8_t* q,
                                                                                __m256i zero) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q));
    const __m256i wide = Signed ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
    return _mm256_cvtepi32_ps(_mm256_sub_epi32(wide, zero));
}

// Stores 16 sums times the scale, the columns past n left alone.
__attribute__((target("avx2,fma"), always_inline)) inline void
storeBlockAvx2(__m256 lo, __m256 hi, __m256 s, float* out, std::int64_t c0, std::int64_t n) {
    if (c0 + lanes <= n) {
        _mm256_storeu_ps(out + c0, _mm256_mul_ps(lo, s));
        _mm256_storeu_ps(out + c0 + 8, _mm256_mul_ps(hi, s));
        return;
    }
    alignas(32) float part[lanes];
    _mm256_store_ps(part, _mm256_mul_ps(lo, s));
    _mm256_store_ps(part + 8, _mm256_mul_ps(hi, s));
    for (std::int64_t l = 0; l < lanes && c0 + l < n; ++l)
        out[c0 + l] = part[l];
}

// Four column blocks at a time: eight running sums hide the multiply-adds' latency, and each block's bytes
// are fetched ahead, as the table streams from memory once per row of a. Every column still sums its rows in
// order with one multiply-add each, so the results are those of the AVX-512 path, bit for bit.
template <bool Signed>
__attribute__((target("avx2,fma"))) void
dequantRowAvx2(const float* a, const std::uint8_t* data, std::int64_t k, std::int64_t blocks,
               std::int32_t zero, float scale, float* out, std::int64_t n) {
    const __m256i z = _mm256_set1_epi32(zero);
    const __m256 s = _mm256_set1_ps(scale);
    std::int64_t blk = 0;
    for (; blk + 4 <= blocks; blk += 4) {
        __m256 acc[8];
        for (auto& v : acc)
            v = _mm256_setzero_ps();
        const std::uint8_t* q = data + blk * k * lanes;
        for (std::int64_t r = 0; r < k; ++r) {
            if (r % 4 == 0 && r + 64 < k)
                for (int j = 0; j < 4; ++j)
                    _mm_prefetch(reinterpret_cast<const char*>(q + (j * k + r + 64) * lanes), _MM_HINT_T0);
            const __m256 x = _mm256_broadcast_ss(a + r);
            for (int j = 0; j < 4; ++j) {
                const std::uint8_t* row = q + (j * k + r) * lanes;
                acc[2 * j] = _mm256_fmadd_ps(x, bytesToFloats8<Signed>(row, z), acc[2 * j]);
                acc[2 * j + 1] = _mm256_fmadd_ps(x, bytesToFloats8<Signed>(row + 8, z), acc[2 * j + 1]);
            }
        }
        for (int j = 0; j < 4; ++j)
            storeBlockAvx2(acc[2 * j], acc[2 * j + 1], s, out, (blk + j) * lanes, n);
    }
    for (; blk < blocks; ++blk) {
        __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
        const std::uint8_t* q = data + blk * k * lanes;
        for (std::int64_t r = 0; r < k; ++r) {
            const __m256 x = _mm256_broadcast_ss(a + r);
            lo = _mm256_fmadd_ps(x, bytesToFloats8<Signed>(q + r * lanes, z), lo);
            hi = _mm256_fmadd_ps(x, bytesToFloats8<Signed>(q + r * lanes + 8, z), hi);
        }
        storeBlockAvx2(lo, hi, s, out, blk * lanes, n);
    }
}

} // namespace

PackedDequant packDequant(const std::uint8_t* b, bool isSigned, std::int64_t k, std::int64_t n, float scale,
                          std::int32_t zero, bool transposed) {
    PackedDequant p;
    p.k = k;
    p.n = n;
    p.blocks = (n + lanes - 1) / lanes;
    p.scale = scale;
    p.zero = zero;
    p.isSigned = isSigned;
    // Padding columns hold the zero point, so they add nothing. The table is read whole on every decoding
    // step: on huge pages where the system gives them (advised before anything touches the memory).
    const auto bytes = static_cast<std::size_t>(p.blocks * k * lanes);
    p.data.reserve(bytes);
    adviseHugePages(p.data.data(), bytes);
    p.data.assign(bytes, static_cast<std::uint8_t>(zero));
    std::uint8_t* out = p.data.data();
    if (transposed) {
        // Column c of B is row c of b: it fills lane c % 16 of its block, row after row.
        for (std::int64_t c = 0; c < n; ++c) {
            const std::uint8_t* column = b + c * k;
            std::uint8_t* lane = out + c / lanes * k * lanes + c % lanes;
            for (std::int64_t r = 0; r < k; ++r)
                lane[r * lanes] = column[r];
        }
        return p;
    }
    for (std::int64_t r = 0; r < k; ++r)
        for (std::int64_t c = 0; c < n; ++c)
            out[(c / lanes * k + r) * lanes + c % lanes] = b[r * n + c];
    return p;
}

void gemmDequant(const float* a, std::int64_t lda, std::int64_t m, const PackedDequant& b, float* c,
                 std::int64_t ldc) {
    if (path >= Path::avx512) {
        for (std::int64_t i = 0; i < m; ++i) {
            if (b.isSigned)
                dequantRow512<true>(a + i * lda, b.data.data(), b.k, b.blocks, b.zero, b.scale, c + i * ldc,
                                    b.n);
            else
                dequantRow512<false>(a + i * lda, b.data.data(), b.k, b.blocks, b.zero, b.scale, c + i * ldc,
                                     b.n);
        }
        return;
    }
    if (onAvx2Path()) {
        for (std::int64_t i = 0; i < m; ++i) {
            if (b.isSigned)
                dequantRowAvx2<true>(a + i * lda, b.data.data(), b.k, b.blocks, b.zero, b.scale, c + i * ldc,
                                     b.n);
            else
                dequantRowAvx2<false>(a + i * lda, b.data.data(), b.k, b.blocks, b.zero, b.scale, c + i * ldc,
                                      b.n);
        }
        return;
    }
    std::vector<float> acc(lanes);
    for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t blk = 0; blk < b.blocks; ++blk) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            const std::uint8_t* q = b.data.data() + blk * b.k * lanes;
            for (std::int64_t r = 0; r < b.k; ++r) {
                const float x = a[i * lda + r];
                for (std::int64_t l = 0; l < lanes; ++l) {
                    const std::int32_t v =
                        b.isSigned ? static_cast<std::int8_t>(q[r * lanes + l]) : q[r * lanes + l];
                    acc[static_cast<std::size_t>(l)] += x * static_cast<float>(v - b.zero);
                }
            }
            for (std::int64_t l = 0; l < lanes && blk * lanes + l < b.n; ++l)
                c[i * ldc + blk * lanes + l] = acc[static_cast<std::size_t>(l)] * b.scale;
        }
}

} // namespace oskel::net::detail::quant
