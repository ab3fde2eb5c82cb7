/*
 * Matrix products and row-wise maths for the runtime. Each kernel has a plain C++ version and
 * hand-vectorised AVX2+FMA and AVX-512 versions, and AMX tile versions exist for the int8 and
 * split-bf16 products. The CPU is probed once at static initialisation into cpuPath, and every
 * public entry point branches on the global path, which usePath can only lower. Weights are first
 * packed by packInt8, packDequant, packSplit or packSplitRows into blocks of 16 columns, and the
 * gemm functions read only those packed layouts. AMX work is bracketed by amxBegin, which
 * configures the tile registers, and amxEnd, which releases them.
 */
#include "QuantKernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <stdexcept>

#ifdef __linux__
#include <cpuid.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace oskel::net::detail::quant {

namespace {

// AMX tiles need the CPU's AMX-TILE and AMX-INT8 and the kernel's leave to use the tile registers (Linux
// grants it per process on request).
bool amxUsable() {
#ifdef __linux__
    // CPUID leaf 7, subleaf 0: both EDX bits tested must be set before the kernel is asked for
    // tile permission.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    if (!(edx & (1u << 24)) || !(edx & (1u << 25))) return false;
    constexpr long requestPermission = 0x1023, tileData = 18; // ARCH_REQ_XCOMP_PERM, XFEATURE_XTILEDATA
    // The request succeeds once per process. If it fails, cpuPath falls back to avx512 rather than
    // risking a fault on the first tile instruction.
    return syscall(SYS_arch_prctl, requestPermission, tileData) == 0;
#else
    return false;
#endif
}

// Evaluated once during static initialisation. The order of the checks picks the widest
// instruction set whose required features are all reported.
const Path cpuPath = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vl"))
        return amxUsable() ? Path::amx : Path::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
        return Path::avx2;
    return Path::plain;
}();
// Every dispatching function reads this, not cpuPath, so usePath switches all of them at once.
Path path = cpuPath;

// One block is 16 columns, the number of int32 or float lanes in a 512-bit vector.
constexpr std::int64_t lanes = 16; // columns per block

// 0…255, with anything that is not a number as 0.
inline std::uint8_t saturate(float v) {
    // Truncates after clamping, so callers round first. For example, 300 gives 255, -3 gives 0,
    // and 12.7 gives 12. NaN fails the >= test and gives 0.
    return v >= 0.0f ? static_cast<std::uint8_t>(v <= 255.0f ? v : 255.0f) : 0;
}
// Four consecutive rows of one column are stored together, so one 32-bit word holds the four bytes
// that one VNNI multiply-add consumes.
constexpr std::int64_t depth = 4; // rows per group

// Σ_r a[r] · B'[r][c] for the columns of one block, plainly.
void rowTimesBlockPlain(const std::uint8_t* a, const std::int8_t* block, std::int64_t groups,
                        std::int32_t* acc) {
    for (std::int64_t l = 0; l < lanes; ++l)
        acc[l] = 0;
    // Packed layout: group g, lane l, row j sits at block[(g * lanes + l) * depth + j]. For
    // example, group 1, lane 3, row 2 sits at (16 + 3) * 4 + 2 = 78.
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

// The 64-byte block that ldtilecfg reads: palette, start row, 14 reserved bytes, then bytes per
// row and row counts for 16 tiles. alignas(64) keeps the whole block in one cache line.
struct alignas(64) TileConfig {
    std::uint8_t palette = 1, startRow = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t bytesPerRow[16] = {};
    std::uint8_t rows[16] = {};
};

__attribute__((target("amx-tile"))) void amxBegin() {
    // Eight tiles, each 16 rows by 64 bytes. That shape fits an int8 A tile (16 rows × 64 depth),
    // an int8 B tile (16 groups × 16 lanes × 4) and an int32 C tile (16 × 16 values). The
    // split-bf16 product uses the same configuration.
    TileConfig config;
    for (int t = 0; t < 8; ++t) {
        config.rows[t] = 16;
        config.bytesPerRow[t] = 64;
    }
    // The whole configuration as the operand: GCC 12's _tile_loadconfig names only its first 8 bytes, so the
    // stores to the rest may be dropped.
    __asm__ volatile("ldtilecfg %0" : : "m"(config));
}
__attribute__((target("amx-tile"))) void amxEnd() {
    // Every amxBegin in this file is paired with this call before its function returns.
    _tile_release();
}

// out (32 × 32 int32, row by row) = Σ a'·B' over `groups` (a multiple of 16); b1 may be null.
__attribute__((target("amx-tile,amx-int8"))) void amxPanel(const std::uint8_t* a, std::int64_t lda,
                                                           const std::int8_t* b0, const std::int8_t* b1,
                                                           std::int64_t groups, std::int32_t* out) {
    // Tiles 0–3 accumulate: rows 0–15 and 16–31 against blocks b0 and b1. Tiles 4 and 5 hold the
    // two 16-row halves of a, and tiles 6 and 7 hold the two blocks.
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    // Each step consumes 64 depth values. For example, k = 256 gives 64 groups and so 4 steps.
    // groups must be a multiple of 16, which gemmU8 ensures by requiring kPadded % 64 == 0.
    const std::int64_t steps = groups * depth / amxDepth;
    // 1024 bytes per step. Read with a 64-byte row stride, each tile row is one group's 16 lanes ×
    // 4 bytes, which is the packed order itself.
    const std::int64_t bStep = amxDepth * lanes; // bytes of a block per 64 of depth
    for (std::int64_t s = 0; s < steps; ++s) {
        _tile_loadd(4, a + s * amxDepth, lda);
        _tile_loadd(5, a + 16 * lda + s * amxDepth, lda);
        _tile_loadd(6, b0 + s * bStep, 64);
        _tile_dpbusd(0, 4, 6);
        _tile_dpbusd(2, 5, 6);
        // With b1 null, tiles 1 and 3 stay zero and are still stored; gemmU8 reads only `count`
        // columns of each row.
        if (b1) {
            _tile_loadd(7, b1 + s * bStep, 64);
            _tile_dpbusd(1, 4, 7);
            _tile_dpbusd(3, 5, 7);
        }
    }
    // out rows are 32 int32 = 128 bytes. Tiles 1 and 3 start 16 columns in, and tiles 2 and 3
    // start at row 16 (16 * 32 values).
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
            // Bytes past k are masked to zero so they add nothing. For example, with k = 100 the
            // second pass (r = 64) sets the low 36 mask bits.
            const auto mask = k - r >= 64 ? ~__mmask64{0} : (__mmask64{1} << (k - r)) - 1;
            // The sum of absolute differences against zero adds each 8 bytes into a 64-bit lane,
            // so no lane can overflow however long the row is.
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

// out[j] = raw[j] + rowPart − columnPart[j] for n values.
__attribute__((target("avx512f"))) void finish512(const std::int32_t* raw, std::int32_t rowPart,
                                                  const std::int32_t* columnPart, std::int32_t* out,
                                                  std::int64_t n) {
    const __m512i row = _mm512_set1_epi32(rowPart);
    for (std::int64_t j = 0; j < n; j += 16) {
        // Only the last step of a row may be partial; its mask covers n − j values.
        const auto mask = static_cast<__mmask16>(n - j >= 16 ? 0xffff : (1u << (n - j)) - 1);
        const __m512i v = _mm512_sub_epi32(_mm512_add_epi32(_mm512_maskz_loadu_epi32(mask, raw + j), row),
                                           _mm512_maskz_loadu_epi32(mask, columnPart + j));
        _mm512_mask_storeu_epi32(out + j, mask, v);
    }
}

// Four rows of a times two column blocks: eight accumulators, each B vector read once per four rows.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void
tileVnni(const std::uint8_t* a, std::int64_t lda, std::int64_t rows, const std::int8_t* b0,
         const std::int8_t* b1, std::int64_t groups, std::int32_t* out, std::int64_t ldo) {
    // acc[r][0] and acc[r][1] hold the 16 columns of b0 and b1 for row r. The multiply-add takes x
    // as unsigned bytes and the weights as signed bytes, summing four products into each int32
    // lane.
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
        // With b1 null, w1 is zero, so the second accumulators stay zero.
        const __m512i w1 = b1 ? _mm512_loadu_si512(b1 + g * lanes * depth) : _mm512_setzero_si512();
        for (std::int64_t r = 0; r < 4; ++r) {
            if (r >= rows) break;
            std::int32_t four;
            // The four bytes of group g in row r are broadcast to all 16 lanes, so lane l meets
            // the four weights of column l.
            std::memcpy(&four, a + r * lda + g * depth, 4);
            const __m512i x = _mm512_set1_epi32(four);
            acc[r][0] = _mm512_dpbusd_epi32(acc[r][0], x, w0);
            acc[r][1] = _mm512_dpbusd_epi32(acc[r][1], x, w1);
        }
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        // Each row stores 32 int32; gemmU8 passes ldo = 2 * lanes, so tile holds 4 rows of 32.
        _mm512_storeu_si512(out + r * ldo, acc[r][0]);
        _mm512_storeu_si512(out + r * ldo + lanes, acc[r][1]);
    }
}

// Sixteen bytes as floats less the zero point.
template <bool Signed>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512 bytesToFloats(const std::uint8_t* q,
                                                                                       __m512i zero) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // The masked forms: GCC 12 warns about the undefined pass-through of the plain ones.
    const __m512i wide =
        Signed ? _mm512_maskz_cvtepi8_epi32(0xffff, bytes) : _mm512_maskz_cvtepu8_epi32(0xffff, bytes);
    // The masked conversions with full masks behave as the plain ones would.
    return _mm512_maskz_cvtepi32_ps(0xffff, _mm512_sub_epi32(wide, zero));
}

// Σ_r a[r] · B[r][c] for four column blocks at once.
template <bool Signed>
__attribute__((target("avx512f,avx512bw"))) void
dequantRow512(const float* a, const std::uint8_t* data, std::int64_t k, std::int64_t blocks,
              std::int32_t zero, float scale, float* out, std::int64_t n) {
    // packDequant stores block blk as k rows of 16 bytes, so byte (row r, lane l) sits at
    // data[(blk * k + r) * 16 + l], and q + (j * k + r) * lanes reaches block blk + j. The scale
    // is applied once at the end: scale · Σ a · (q − zero).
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
            // The last block may reach past n. For example, with n = 40, block 2 starts at c0 = 32
            // and stores only 8 lanes.
            if (c0 + lanes <= n)
                _mm512_storeu_ps(out + c0, v);
            else
                _mm512_mask_storeu_ps(out + c0, static_cast<__mmask16>((1u << (n - c0)) - 1), v);
        }
    }
    // Blocks left over after the groups of four are done one at a time, without prefetching.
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

// Loads of sixteen (eight) floats from floats or from half-precision bits.
__attribute__((target("avx512f"), always_inline)) inline __m512 load16(const float* p) {
    return _mm512_loadu_ps(p);
}
__attribute__((target("avx512f"), always_inline)) inline __m512 load16(const std::uint16_t* p) {
    // Converts 16 half-precision values from one 256-bit load.
    return _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
__attribute__((target("avx512f"), always_inline)) inline __m512 maskLoad16(__mmask16 m, const float* p) {
    return _mm512_maskz_loadu_ps(m, p);
}
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline __m512
maskLoad16(__mmask16 m, const std::uint16_t* p) {
    // Halves outside m are loaded as zero bits, and zero bits convert to 0.0f, so the full
    // conversion mask is harmless.
    return _mm512_maskz_cvtph_ps(0xffff, _mm256_maskz_loadu_epi16(m, p));
}
__attribute__((target("avx2,fma"), always_inline)) inline __m256 load8(const float* p) {
    return _mm256_loadu_ps(p);
}
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 load8(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// toFloat lets the plain fallback in fewRowsOn serve float and half weights with one template.
inline float toFloat(float x) {
    return x;
}
inline float toFloat(std::uint16_t h) {
    return halfToFloat(h);
}
// One value as the AVX2 kernels' scalar tails read it (inlined alike for both types, so their products and
// sums compile to the same instructions).
__attribute__((target("avx2,fma"), always_inline)) inline float load1(const float* p) {
    return *p;
}
__attribute__((target("avx2,fma,f16c"), always_inline)) inline float load1(const std::uint16_t* p) {
    return _cvtsh_ss(*p);
}

// c_i = a_i × B for a few rows: each row of B is read once per row of a, in 64-column strips.
template <typename B>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void
fewRows512(const float* a, std::int64_t lda, const B* b, std::int64_t ldb, float* c, std::int64_t ldc,
           std::int64_t m, std::int64_t n, std::int64_t k) {
    // b is k × n with row stride ldb. Every row of a runs through all of b in strips of 64
    // columns, with four vectors per accumulator set.
    for (std::int64_t i = 0; i < m; ++i) {
        const float* x = a + i * lda;
        float* y = c + i * ldc;
        std::int64_t j = 0;
        for (; j + 64 <= n; j += 64) {
            // Two sets of accumulators over alternate rows of b: with one, each multiply-add would wait
            // for the one before (a long k is latency-bound).
            __m512 acc[2][4];
            for (auto& set : acc)
                for (auto& v : set)
                    v = _mm512_setzero_ps();
            std::int64_t r = 0;
            for (; r + 2 <= k; r += 2)
                for (int h = 0; h < 2; ++h) {
                    const __m512 xr = _mm512_set1_ps(x[r + h]);
                    const B* q = b + (r + h) * ldb + j;
                    // The rows of a cache of values sixteen ahead (read once per step, from memory).
                    if (r + h + 16 < k)
                        for (std::int64_t at = 0; at < 64 * static_cast<std::int64_t>(sizeof(B)); at += 64)
                            _mm_prefetch(reinterpret_cast<const char*>(q + 16 * ldb) + at, _MM_HINT_T0);
                    for (int v = 0; v < 4; ++v)
                        acc[h][v] = _mm512_fmadd_ps(xr, load16(q + 16 * v), acc[h][v]);
                }
            // With an odd k, the last row goes into the first set only.
            if (r < k) {
                const __m512 xr = _mm512_set1_ps(x[r]);
                for (int v = 0; v < 4; ++v)
                    acc[0][v] = _mm512_fmadd_ps(xr, load16(b + r * ldb + j + 16 * v), acc[0][v]);
            }
            for (int v = 0; v < 4; ++v)
                _mm512_storeu_ps(y + j + 16 * v, _mm512_add_ps(acc[0][v], acc[1][v]));
        }
        // Leftover columns in masked steps of 16. For example, with n = 70 the strip covers 0–63,
        // then j = 64 uses a 6-lane mask.
        for (; j < n; j += 16) {
            const auto mask = static_cast<__mmask16>(n - j >= 16 ? 0xffff : (1u << (n - j)) - 1);
            __m512 acc = _mm512_setzero_ps();
            for (std::int64_t r = 0; r < k; ++r)
                acc = _mm512_fmadd_ps(_mm512_set1_ps(x[r]), maskLoad16(mask, b + r * ldb + j), acc);
            _mm512_mask_storeu_ps(y + j, mask, acc);
        }
    }
}

// Sixteen vectors to the sixteen sums of their lanes, in one vector: halves, quarters, then pairs and single
// lanes are added across vectors, so the tree costs fifteen additions for all sixteen (not fifteen each).
__attribute__((target("avx512f"), always_inline)) inline __m512 sum16x16(__m512 (&v)[16]) {
    // (The masked forms: GCC 12 warns about the undefined pass-through of the plain ones.)
    __m512 w[8], u[4], y[2];
    for (int p = 0; p < 8; ++p) // lanes 0–7: 8 partial sums of vector 2p, lanes 8–15: of 2p + 1
        w[p] = _mm512_add_ps(
            _mm512_maskz_shuffle_f32x4(0xffff, v[2 * p], v[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
            _mm512_maskz_shuffle_f32x4(0xffff, v[2 * p], v[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    for (int q = 0; q < 4; ++q) // 128-bit chunk c: 4 partial sums of vector 4q + c
        u[q] = _mm512_add_ps(
            _mm512_maskz_shuffle_f32x4(0xffff, w[2 * q], w[2 * q + 1], _MM_SHUFFLE(2, 0, 2, 0)),
            _mm512_maskz_shuffle_f32x4(0xffff, w[2 * q], w[2 * q + 1], _MM_SHUFFLE(3, 1, 3, 1)));
    for (int s = 0; s < 2; ++s) // chunk c: 2 partial sums each of vectors 8s + c and 8s + 4 + c, interleaved
        y[s] = _mm512_add_ps(_mm512_maskz_unpacklo_ps(0xffff, u[2 * s], u[2 * s + 1]),
                             _mm512_maskz_unpackhi_ps(0xffff, u[2 * s], u[2 * s + 1]));
    // chunk c: the sums of vectors c, 8 + c, 4 + c, 12 + c
    const __m512 z = _mm512_add_ps(_mm512_maskz_unpacklo_ps(0xffff, y[0], y[1]),
                                   _mm512_maskz_unpackhi_ps(0xffff, y[0], y[1]));
    // Output lane t takes the z lane that holds vector t. For example, vector 5 = 4 + c with c = 1
    // sits in chunk 1's third lane, z lane 6, and index 5 of the table is 6.
    return _mm512_maskz_permutexvar_ps(
        0xffff, _mm512_setr_epi32(0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15), z);
}

// c[i][j] = a_i · b_j (b row j holds k values): sixteen rows of b at a time, one accumulator each.
template <typename B>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void
dotRows512(const float* a, std::int64_t lda, const B* b, std::int64_t ldb, float* c, std::int64_t ldc,
           std::int64_t m, std::int64_t n, std::int64_t k) {
    // There is always exactly one masked step at the end. For k = 40, whole = 32 and the tail mask
    // covers 8 lanes; for k = 32, whole = 16 and the last 16 values are read with a full mask.
    const auto tail = static_cast<__mmask16>(k % 16 ? (1u << (k % 16)) - 1 : 0xffff);
    const std::int64_t whole = k % 16 ? k - k % 16 : k - 16; // columns read without a mask
    for (std::int64_t i = 0; i < m; ++i) {
        const float* x = a + i * lda;
        for (std::int64_t j0 = 0; j0 < n; j0 += 16) {
            // The last block of b rows may hold fewer than 16; accumulators past keys stay zero,
            // and their lanes are not stored.
            const std::int64_t keys = std::min<std::int64_t>(16, n - j0);
            // A cache of keys is read once per step from memory: ask for the rows two blocks ahead.
            if (j0 + 48 <= n)
                for (int t = 0; t < 16; ++t)
                    for (std::int64_t at = 0; at < k * static_cast<std::int64_t>(sizeof(B)); at += 64)
                        _mm_prefetch(reinterpret_cast<const char*>(b + (j0 + 32 + t) * ldb) + at,
                                     _MM_HINT_T0);
            __m512 acc[16];
            for (auto& v : acc)
                v = _mm512_setzero_ps();
            // When k = 0, nothing is read, and zeros are stored.
            if (k > 0) {
                std::int64_t r = 0;
                for (; r < whole; r += 16) {
                    const __m512 xv = _mm512_loadu_ps(x + r);
                    for (int t = 0; t < 16; ++t)
                        if (t < keys) acc[t] = _mm512_fmadd_ps(xv, load16(b + (j0 + t) * ldb + r), acc[t]);
                }
                const __m512 xv = _mm512_maskz_loadu_ps(tail, x + r);
                for (int t = 0; t < 16; ++t)
                    if (t < keys)
                        acc[t] = _mm512_fmadd_ps(xv, maskLoad16(tail, b + (j0 + t) * ldb + r), acc[t]);
            }
            _mm512_mask_storeu_ps(c + i * ldc + j0, static_cast<__mmask16>((1u << keys) - 1), sum16x16(acc));
        }
    }
}

// exp(x) for x ≤ 0 (a softmax row less its maximum; not-a-number as -87): range reduction to
// [-ln2/2, ln2/2] in one fused step, whose error grows with n but stays below an ulp of the result for the
// values that matter (x > -6), and Cephes' degree-6 polynomial for expf in Horner's form.
__attribute__((target("avx512f"), always_inline)) inline __m512 expNegative512(__m512 x) {
    x = _mm512_maskz_max_ps(0xffff, x, _mm512_set1_ps(-87.0f));
    const __m512 n =
        _mm512_maskz_roundscale_ps(0xffff, _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // r = x − n · ln 2 lies in [−ln2/2, ln2/2]; the polynomial gives e^r, and scalef multiplies by
    // 2^n. For example, x = −3 gives x · log2 e = −4.33, so n = −4 and r = −0.227; then e^r =
    // 0.797, and 0.797 × 2^−4 = 0.0498 ≈ e^−3.
    x = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693147180559945f), x);
    __m512 p = _mm512_set1_ps(1.9875691500E-4f);
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(1.3981999507E-3f));
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(8.3334519073E-3f));
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(4.1665795894E-2f));
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(1.6666665459E-1f));
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(5.0000001201E-1f));
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(1.0f));
    return _mm512_maskz_scalef_ps(0xffff, p, n);
}

// Each row's exp(x − max) into y and 1 / its sum into inverse[r]; with `scale` the row is then divided by
// its sum. Four vectors at a time with their own maxima and sums, so the additions do not wait on one
// another.
template <bool scale>
__attribute__((target("avx512f"))) void expRows512(const float* x, float* y, std::int64_t rows,
                                                   std::int64_t cols, float* inverse) {
    // Three passes over each row: the maximum, then the exponentials stored with their sum, then,
    // with `scale`, the division by the sum.
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = x + r * cols;
        float* out = y + r * cols;
        __m512 top[4];
        for (auto& t : top)
            t = _mm512_set1_ps(-INFINITY);
        std::int64_t j = 0;
        for (; j + 64 <= cols; j += 64)
            for (int u = 0; u < 4; ++u)
                top[u] = _mm512_maskz_max_ps(0xffff, top[u], _mm512_loadu_ps(in + j + 16 * u));
        // Leftover 16-column steps go into the first accumulator; fewer than 16 columns are taken
        // by the scalar loop below.
        for (; j + 16 <= cols; j += 16)
            top[0] = _mm512_maskz_max_ps(0xffff, top[0], _mm512_loadu_ps(in + j));
        // Stored and folded by hand: GCC 12 warns about the undefined pass-through in _mm512_reduce_*.
        alignas(64) float part[16];
        // Unused accumulators still hold −inf, which never wins a max. When cols < 16, all lanes
        // are −inf and the scalar loop supplies best.
        _mm512_store_ps(part, _mm512_maskz_max_ps(0xffff, _mm512_maskz_max_ps(0xffff, top[0], top[1]),
                                                  _mm512_maskz_max_ps(0xffff, top[2], top[3])));
        float best = part[0];
        for (float v : part)
            best = std::max(best, v);
        for (std::int64_t t = j; t < cols; ++t)
            best = std::max(best, in[t]);
        const __m512 shift = _mm512_set1_ps(best);
        __m512 total[4];
        for (auto& t : total)
            t = _mm512_setzero_ps();
        for (j = 0; j + 64 <= cols; j += 64)
            for (int u = 0; u < 4; ++u) {
                const __m512 e = expNegative512(_mm512_sub_ps(_mm512_loadu_ps(in + j + 16 * u), shift));
                _mm512_storeu_ps(out + j + 16 * u, e);
                total[u] = _mm512_add_ps(total[u], e);
            }
        for (; j + 16 <= cols; j += 16) {
            const __m512 e = expNegative512(_mm512_sub_ps(_mm512_loadu_ps(in + j), shift));
            _mm512_storeu_ps(out + j, e);
            total[0] = _mm512_add_ps(total[0], e);
        }
        if (j < cols) {
            const auto mask = static_cast<__mmask16>((1u << (cols - j)) - 1);
            const __m512 e = expNegative512(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, in + j), shift));
            _mm512_mask_storeu_ps(out + j, mask, e);
            // Zeroed input lanes would give exp(−best) ≠ 0, so the masked move clears them before
            // they reach the sum. The store above already writes only live lanes.
            total[1] = _mm512_add_ps(total[1], _mm512_maskz_mov_ps(mask, e));
        }
        _mm512_store_ps(part,
                        _mm512_add_ps(_mm512_add_ps(total[0], total[1]), _mm512_add_ps(total[2], total[3])));
        float sum = 0;
        for (float v : part)
            sum += v;
        // When best is finite, the row's largest element contributes exp(0) = 1, so sum ≥ 1.
        const float inv = 1.0f / sum;
        if (inverse) inverse[r] = inv;
        if constexpr (scale) {
            const __m512 iv = _mm512_set1_ps(inv);
            for (j = 0; j + 16 <= cols; j += 16)
                _mm512_storeu_ps(out + j, _mm512_mul_ps(_mm512_loadu_ps(out + j), iv));
            for (; j < cols; ++j)
                out[j] *= inv;
        }
    }
}

// y = saturate(round(x / scale) + zero) sixteen at a time; division and rounding as the scalar path.
__attribute__((target("avx512f"))) void quantize512(const float* x, std::int64_t n, float scale, float zero,
                                                    std::uint8_t* y) {
    // The value is rounded to nearest even, the zero point added, the result clamped to [0, 255],
    // then narrowed to bytes. For example, x = 1.0 with scale 0.02 and zero 128 gives 50 + 128 =
    // 178.
    const __m512 s = _mm512_set1_ps(scale), z = _mm512_set1_ps(zero), lo = _mm512_setzero_ps(),
                 hi = _mm512_set1_ps(255.0f);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 q = _mm512_maskz_roundscale_ps(0xffff, _mm512_div_ps(_mm512_loadu_ps(x + i), s),
                                              _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        // If q is NaN, the max returns its second operand, 0, so NaN becomes byte 0.
        q = _mm512_maskz_min_ps(0xffff, _mm512_maskz_max_ps(0xffff, _mm512_add_ps(q, z), lo), hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                         _mm512_maskz_cvtepi32_epi8(0xffff, _mm512_maskz_cvtps_epi32(0xffff, q)));
    }
    // The scalar tail uses the same formula, so a value gives the same byte whether it lands in a
    // vector or in the tail.
    for (; i < n; ++i)
        y[i] = saturate(std::nearbyint(x[i] / scale) + zero);
}

__attribute__((target("avx512f"))) void range512(const float* x, std::int64_t n, float& lo, float& hi) {
    // The accumulators start at 0, so lo ≤ 0 ≤ hi always, and 0 stays representable. For example,
    // values 2 to 5 give lo = 0 and hi = 5.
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

// erf by a 13/8-degree rational function on [-4, 4] (a couple of ulp; outside, erf is ±1 in float), the
// interpolant Eigen uses for float.
__attribute__((target("avx512f"))) void erf512(const float* in, float* out, std::int64_t n) {
// Inputs are clamped to [−4, 4], then an odd polynomial p in x is divided by an even polynomial q
// in x². Masked-out lanes load 0 and give 0 / q, a finite value that is not stored.
#define c(v) _mm512_set1_ps(v)
    std::int64_t i = 0;
    for (; i < n; i += 16) {
        const auto mask = static_cast<__mmask16>(n - i >= 16 ? 0xffff : (1u << (n - i)) - 1);
        const __m512 x = _mm512_maskz_min_ps(
            0xffff, _mm512_maskz_max_ps(0xffff, _mm512_maskz_loadu_ps(mask, in + i), c(-4.0f)), c(4.0f));
        const __m512 x2 = _mm512_mul_ps(x, x);
        __m512 p = _mm512_fmadd_ps(x2, c(-2.72614225801306e-10f), c(2.77068142495902e-08f));
        p = _mm512_fmadd_ps(x2, p, c(-2.10102402082508e-06f));
        p = _mm512_fmadd_ps(x2, p, c(-5.69250639462346e-05f));
        p = _mm512_fmadd_ps(x2, p, c(-7.34990630326855e-04f));
        p = _mm512_fmadd_ps(x2, p, c(-2.95459980854025e-03f));
        p = _mm512_fmadd_ps(x2, p, c(-1.60960333262415e-02f));
        p = _mm512_mul_ps(x, p);
        __m512 q = _mm512_fmadd_ps(x2, c(-1.45660718464996e-05f), c(-2.13374055278905e-04f));
        q = _mm512_fmadd_ps(x2, q, c(-1.68282697438203e-03f));
        q = _mm512_fmadd_ps(x2, q, c(-7.37332916720468e-03f));
        q = _mm512_fmadd_ps(x2, q, c(-1.42647390514189e-02f));
        _mm512_mask_storeu_ps(out + i, mask, _mm512_div_ps(p, q));
    }
#undef c
}

template <Binary Op>
__attribute__((target("avx512f"), always_inline)) inline __m512 apply512(__m512 a, __m512 b) {
    // Op is a template parameter, so each instantiation compiles to a single instruction with no
    // branch.
    if constexpr (Op == Binary::add) return _mm512_add_ps(a, b);
    if constexpr (Op == Binary::sub) return _mm512_sub_ps(a, b);
    if constexpr (Op == Binary::mul) return _mm512_mul_ps(a, b);
    return _mm512_div_ps(a, b);
}

template <Binary Op>
__attribute__((target("avx512f"))) void binary512(const float* x, std::int64_t sx, const float* y,
                                                  std::int64_t sy, float* z, std::int64_t n) {
    // A zero stride broadcasts element 0. A nonzero stride reads the operand contiguously from i.
    const __m512 xs = _mm512_set1_ps(x[0]), ys = _mm512_set1_ps(y[0]);
    for (std::int64_t i = 0; i < n; i += 16) {
        const auto mask = static_cast<__mmask16>(n - i >= 16 ? 0xffff : (1u << (n - i)) - 1);
        const __m512 a = sx ? _mm512_maskz_loadu_ps(mask, x + i) : xs;
        const __m512 b = sy ? _mm512_maskz_loadu_ps(mask, y + i) : ys;
        _mm512_mask_storeu_ps(z + i, mask, apply512<Op>(a, b));
    }
}

__attribute__((target("avx512f"))) void int32ToFloat512(const std::int32_t* x, float* y, std::int64_t n) {
    for (std::int64_t i = 0; i < n; i += 16) {
        const auto mask = static_cast<__mmask16>(n - i >= 16 ? 0xffff : (1u << (n - i)) - 1);
        // The masked load zeroes lanes past n, and only lanes below n are stored.
        _mm512_mask_storeu_ps(y + i, mask,
                              _mm512_maskz_cvtepi32_ps(0xffff, _mm512_maskz_loadu_epi32(mask, x + i)));
    }
}

// --- AVX2 + FMA ---

// Six rows of a times eight columns (half a block). Without VNNI the bytes widen to 16 bits, where
// _mm256_madd_epi16 sums pairs of products exactly (the 8-bit multiply-add would saturate at 16 bits).
// The rows of a come widened already (a16: four 16-bit values per group, one 64-bit broadcast from memory),
// so the shuffle port only widens the weights, once per six rows. Each column's four bytes of a group give
// two pair sums, added horizontally at the end.
constexpr std::int64_t avx2Rows = 6;
// half points to 8 lanes of a block, 32 bytes in. w0 widens bytes 0–15 (columns 0–3, four rows
// each) and w1 widens bytes 16–31 (columns 4–7). The madd pairs xv's four 16-bit values with a
// column's four weights, so each column gets two 32-bit pair sums in adjacent lanes.
__attribute__((target("avx2,fma"))) void tileAvx2(const std::int16_t* a16, std::int64_t lda,
                                                  std::int64_t rows, const std::int8_t* half,
                                                  std::int64_t groups, std::int32_t* out, std::int64_t ldo) {
    __m256i acc[avx2Rows][2];
    for (auto& r : acc)
        r[0] = r[1] = _mm256_setzero_si256();
    for (std::int64_t g = 0; g < groups; ++g) {
        const std::int8_t* q = half + g * lanes * depth;
        const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
        const __m256i w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16)));
        for (std::int64_t r = 0; r < avx2Rows; ++r) {
            if (r >= rows) break;
            long long four;
            // Eight bytes are the four 16-bit values of group g; broadcasting them as one 64-bit
            // word repeats them for every column.
            std::memcpy(&four, a16 + r * lda + g * depth, 8);
            const __m256i xv = _mm256_set1_epi64x(four);
            acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(xv, w0));
            acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(xv, w1));
        }
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        // hadd gives columns [0 1 4 5 | 2 3 6 7]; the permute puts them in order.
        const __m256i sums =
            _mm256_permute4x64_epi64(_mm256_hadd_epi32(acc[r][0], acc[r][1]), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * ldo), sums);
    }
}

// Eight bytes as floats less the zero point.
template <bool Signed>
__attribute__((target("avx2,fma"), always_inline)) inline __m256 bytesToFloats8(const std::uint8_t* q,
                                                                                __m256i zero) {
    // Reads 8 bytes, widens them to 32 bits (signed or unsigned per Signed), subtracts the zero
    // point and converts to float.
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q));
    const __m256i wide = Signed ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
    return _mm256_cvtepi32_ps(_mm256_sub_epi32(wide, zero));
}

template <bool Signed>
__attribute__((target("avx2,fma"))) void
dequantRowAvx2(const float* a, const std::uint8_t* data, std::int64_t k, std::int64_t blocks,
               std::int32_t zero, float scale, float* out, std::int64_t n) {
    const __m256i z = _mm256_set1_epi32(zero);
    const __m256 s = _mm256_set1_ps(scale);
    std::int64_t blk = 0;
    for (; blk < blocks; blk += 2) {
        // Two blocks per pass, or one at an odd end; acc[2j] and acc[2j+1] hold the low and high 8
        // columns of block j.
        const int count = blk + 1 < blocks ? 2 : 1;
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        const std::uint8_t* q = data + blk * k * lanes;
        for (std::int64_t r = 0; r < k; ++r) {
            const __m256 x = _mm256_broadcast_ss(a + r);
            for (int j = 0; j < count; ++j) {
                const std::uint8_t* row = q + (j * k + r) * lanes;
                acc[2 * j] = _mm256_fmadd_ps(x, bytesToFloats8<Signed>(row, z), acc[2 * j]);
                acc[2 * j + 1] = _mm256_fmadd_ps(x, bytesToFloats8<Signed>(row + 8, z), acc[2 * j + 1]);
            }
        }
        for (int v = 0; v < 2 * count; ++v) {
            const std::int64_t c0 = blk * lanes + v * 8;
            alignas(32) float part[8];
            _mm256_store_ps(part, _mm256_mul_ps(acc[v], s));
            // Columns past n are padding in the packed table, so they are dropped one by one here.
            for (std::int64_t l = 0; l < 8 && c0 + l < n; ++l)
                out[c0 + l] = part[l];
        }
    }
}

__attribute__((target("avx2,fma"), always_inline)) inline float sum8(__m256 v) {
    // Folds 8 lanes into 4, then 2, then 1.
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

template <typename B>
__attribute__((target("avx2,fma,f16c"))) void fewRowsAvx2(const float* a, std::int64_t lda, const B* b,
                                                          std::int64_t ldb, float* c, std::int64_t ldc,
                                                          std::int64_t m, std::int64_t n, std::int64_t k) {
    for (std::int64_t i = 0; i < m; ++i) {
        const float* x = a + i * lda;
        float* y = c + i * ldc;
        std::int64_t j = 0;
        // Strips of 32 columns first, then 8-column steps, then single columns in the scalar loop
        // below.
        for (; j + 32 <= n; j += 32) {
            // Two sets of accumulators over alternate rows of b, as in the AVX-512 version.
            __m256 acc[2][4];
            for (auto& set : acc)
                for (auto& v : set)
                    v = _mm256_setzero_ps();
            std::int64_t r = 0;
            for (; r + 2 <= k; r += 2)
                for (int h = 0; h < 2; ++h) {
                    const __m256 xr = _mm256_broadcast_ss(x + r + h);
                    const B* q = b + (r + h) * ldb + j;
                    for (int v = 0; v < 4; ++v)
                        acc[h][v] = _mm256_fmadd_ps(xr, load8(q + 8 * v), acc[h][v]);
                }
            if (r < k) {
                const __m256 xr = _mm256_broadcast_ss(x + r);
                for (int v = 0; v < 4; ++v)
                    acc[0][v] = _mm256_fmadd_ps(xr, load8(b + r * ldb + j + 8 * v), acc[0][v]);
            }
            for (int v = 0; v < 4; ++v)
                _mm256_storeu_ps(y + j + 8 * v, _mm256_add_ps(acc[0][v], acc[1][v]));
        }
        for (; j + 8 <= n; j += 8) {
            __m256 acc = _mm256_setzero_ps();
            for (std::int64_t r = 0; r < k; ++r)
                acc = _mm256_fmadd_ps(_mm256_broadcast_ss(x + r), load8(b + r * ldb + j), acc);
            _mm256_storeu_ps(y + j, acc);
        }
        for (; j < n; ++j) {
            float s = 0;
            for (std::int64_t r = 0; r < k; ++r)
                // Fused by hand: left to the compiler, the float loop becomes vector products and scalar
                // sums, which round otherwise than the half-precision one.
                s = std::fma(x[r], load1(b + r * ldb + j), s);
            y[j] = s;
        }
    }
}

// b holds one row per output column (n rows of k values), so each output is one dot product. Two
// accumulators take 16 values per step.
template <typename B>
__attribute__((target("avx2,fma,f16c"))) void dotRowsAvx2(const float* a, std::int64_t lda, const B* b,
                                                          std::int64_t ldb, float* c, std::int64_t ldc,
                                                          std::int64_t m, std::int64_t n, std::int64_t k) {
    for (std::int64_t i = 0; i < m; ++i) {
        const float* x = a + i * lda;
        for (std::int64_t j = 0; j < n; ++j) {
            const B* q = b + j * ldb;
            __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
            std::int64_t r = 0;
            for (; r + 16 <= k; r += 16) {
                acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + r), load8(q + r), acc0);
                acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + r + 8), load8(q + r + 8), acc1);
            }
            for (; r + 8 <= k; r += 8)
                acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + r), load8(q + r), acc0);
            float sum = sum8(_mm256_add_ps(acc0, acc1));
            // Up to 7 leftover values are added one by one with explicit FMA after the vector sum.
            for (; r < k; ++r)
                sum = std::fma(x[r], load1(q + r), sum);
            c[i * ldc + j] = sum;
        }
    }
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256 expNegative256(__m256 x) {
    // As expNegative512, with 2^n built in the exponent bits (n stays within a normal float's range).
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    x = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693147180559945f), x);
    __m256 p = _mm256_set1_ps(1.9875691500E-4f);
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.3981999507E-3f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(8.3334519073E-3f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(4.1665795894E-2f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.6666665459E-1f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(5.0000001201E-1f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.0f));
    // x ≥ −87 gives x · log2 e ≥ −125.5, so n lies in [−126, 0], and n + 127 ≥ 1 is a normal
    // exponent field. For example, n = −4 gives field 123, which is 2^−4.
    const __m256i pow2 =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(pow2));
}

// Lanes below `count` set, for masked loads and stores of a row's tail.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i tailMask(std::int64_t count) {
    // Lane i is set when count > i. For example, count 3 sets lanes 0–2. The masked loads and
    // stores below touch only set lanes.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

template <bool scale>
__attribute__((target("avx2,fma"))) void expRowsAvx2(const float* x, float* y, std::int64_t rows,
                                                     std::int64_t cols, float* inverse) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = x + r * cols;
        float* out = y + r * cols;
        // As expRows512, but with a single accumulator for the maximum and for the sum.
        __m256 top = _mm256_set1_ps(-INFINITY);
        std::int64_t j = 0;
        for (; j + 8 <= cols; j += 8)
            top = _mm256_max_ps(top, _mm256_loadu_ps(in + j));
        alignas(32) float part[8];
        _mm256_store_ps(part, top);
        float best = part[0];
        for (float v : part)
            best = std::max(best, v);
        for (std::int64_t t = j; t < cols; ++t)
            best = std::max(best, in[t]);
        const __m256 shift = _mm256_set1_ps(best);
        __m256 total = _mm256_setzero_ps();
        for (j = 0; j + 8 <= cols; j += 8) {
            const __m256 e = expNegative256(_mm256_sub_ps(_mm256_loadu_ps(in + j), shift));
            _mm256_storeu_ps(out + j, e);
            total = _mm256_add_ps(total, e);
        }
        if (j < cols) {
            const __m256i mask = tailMask(cols - j);
            const __m256 e =
                _mm256_and_ps(expNegative256(_mm256_sub_ps(_mm256_maskload_ps(in + j, mask), shift)),
                              _mm256_castsi256_ps(mask));
            _mm256_maskstore_ps(out + j, mask, e);
            total = _mm256_add_ps(total, e);
        }
        const float inv = 1.0f / sum8(total);
        if (inverse) inverse[r] = inv;
        if constexpr (scale) {
            const __m256 iv = _mm256_set1_ps(inv);
            for (j = 0; j + 8 <= cols; j += 8)
                _mm256_storeu_ps(out + j, _mm256_mul_ps(_mm256_loadu_ps(out + j), iv));
            for (; j < cols; ++j)
                out[j] *= inv;
        }
    }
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
        // q is already an integer in [0, 255], so the conversion is exact. The signed pack to 16
        // bits cannot saturate, and the unsigned pack gives the bytes; the low 8 of them are
        // stored.
        const __m256i v = _mm256_cvtps_epi32(q);
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y + i), _mm_packus_epi16(words, words));
    }
    for (; i < n; ++i)
        y[i] = saturate(std::nearbyint(x[i] / scale) + zero);
}

__attribute__((target("avx2,fma"))) void rangeAvx2(const float* x, std::int64_t n, float& lo, float& hi) {
    // Same as range512 at eight lanes; the zero start again keeps 0 inside [lo, hi].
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

__attribute__((target("avx2,fma"), always_inline)) inline __m256 erf256(__m256 x) {
#define c(v) _mm256_set1_ps(v)
    x = _mm256_min_ps(_mm256_max_ps(x, c(-4.0f)), c(4.0f));
    const __m256 x2 = _mm256_mul_ps(x, x);
    __m256 p = _mm256_fmadd_ps(x2, c(-2.72614225801306e-10f), c(2.77068142495902e-08f));
    p = _mm256_fmadd_ps(x2, p, c(-2.10102402082508e-06f));
    p = _mm256_fmadd_ps(x2, p, c(-5.69250639462346e-05f));
    p = _mm256_fmadd_ps(x2, p, c(-7.34990630326855e-04f));
    p = _mm256_fmadd_ps(x2, p, c(-2.95459980854025e-03f));
    p = _mm256_fmadd_ps(x2, p, c(-1.60960333262415e-02f));
    p = _mm256_mul_ps(x, p);
    __m256 q = _mm256_fmadd_ps(x2, c(-1.45660718464996e-05f), c(-2.13374055278905e-04f));
    q = _mm256_fmadd_ps(x2, q, c(-1.68282697438203e-03f));
    q = _mm256_fmadd_ps(x2, q, c(-7.37332916720468e-03f));
    q = _mm256_fmadd_ps(x2, q, c(-1.42647390514189e-02f));
    return _mm256_div_ps(p, q);
#undef c
}

__attribute__((target("avx2,fma"))) void erfAvx2(const float* in, float* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, erf256(_mm256_loadu_ps(in + i)));
    // The masked load gives zeros in dead lanes, and the masked store writes only live ones.
    if (i < n) {
        const __m256i mask = tailMask(n - i);
        _mm256_maskstore_ps(out + i, mask, erf256(_mm256_maskload_ps(in + i, mask)));
    }
}

template <Binary Op>
__attribute__((target("avx2,fma"), always_inline)) inline __m256 apply256(__m256 a, __m256 b) {
    if constexpr (Op == Binary::add) return _mm256_add_ps(a, b);
    if constexpr (Op == Binary::sub) return _mm256_sub_ps(a, b);
    if constexpr (Op == Binary::mul) return _mm256_mul_ps(a, b);
    return _mm256_div_ps(a, b);
}

template <Binary Op>
__attribute__((target("avx2,fma"))) void binaryAvx2(const float* x, std::int64_t sx, const float* y,
                                                    std::int64_t sy, float* z, std::int64_t n) {
    // As binary512: a zero stride broadcasts element 0, and a nonzero stride reads contiguously.
    const __m256 xs = _mm256_set1_ps(x[0]), ys = _mm256_set1_ps(y[0]);
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 a = sx ? _mm256_loadu_ps(x + i) : xs;
        const __m256 b = sy ? _mm256_loadu_ps(y + i) : ys;
        _mm256_storeu_ps(z + i, apply256<Op>(a, b));
    }
    if (i < n) {
        const __m256i mask = tailMask(n - i);
        const __m256 a = sx ? _mm256_maskload_ps(x + i, mask) : xs;
        const __m256 b = sy ? _mm256_maskload_ps(y + i, mask) : ys;
        _mm256_maskstore_ps(z + i, mask, apply256<Op>(a, b));
    }
}

__attribute__((target("avx2,fma"))) void int32ToFloatAvx2(const std::int32_t* x, float* y, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i,
                         _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i))));
    for (; i < n; ++i)
        y[i] = static_cast<float>(x[i]);
}

// Two accumulators take 32 values per step. The leftovers are added in masked 16-value steps to
// the first, then the 16 lanes are folded by halves (8, 4, 2, 1).
__attribute__((target("avx512f"))) void rowMeans512(const float* x, float* y, std::int64_t rows,
                                                    std::int64_t cols) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = x + r * cols;
        __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps();
        std::int64_t j = 0;
        for (; j + 32 <= cols; j += 32) {
            a = _mm512_add_ps(a, _mm512_loadu_ps(in + j));
            b = _mm512_add_ps(b, _mm512_loadu_ps(in + j + 16));
        }
        for (; j < cols; j += 16) {
            const auto mask = static_cast<__mmask16>(cols - j >= 16 ? 0xffff : (1u << (cols - j)) - 1);
            a = _mm512_add_ps(a, _mm512_maskz_loadu_ps(mask, in + j));
        }
        alignas(64) float part[16];
        _mm512_store_ps(part, _mm512_add_ps(a, b)); // (GCC 12 warns inside _mm512_reduce_add_ps)
        for (int w = 8; w > 0; w /= 2)
            for (int l = 0; l < w; ++l)
                part[l] += part[l + w];
        y[r] = part[0] / static_cast<float>(cols);
    }
}

__attribute__((target("avx2,fma"))) void rowMeansAvx2(const float* x, float* y, std::int64_t rows,
                                                      std::int64_t cols) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = x + r * cols;
        // Leftovers are summed as scalars and added after the vector fold.
        __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
        std::int64_t j = 0;
        for (; j + 16 <= cols; j += 16) {
            a = _mm256_add_ps(a, _mm256_loadu_ps(in + j));
            b = _mm256_add_ps(b, _mm256_loadu_ps(in + j + 8));
        }
        float tail = 0;
        for (; j < cols; ++j)
            tail += in[j];
        y[r] = (sum8(_mm256_add_ps(a, b)) + tail) / static_cast<float>(cols);
    }
}

} // namespace

// start is rounded up and end rounded down to 2 MiB boundaries, so only huge pages lying wholly in
// the range are advised. For example, p = 3 MiB with 6 MiB of bytes gives start 4 MiB and end 8
// MiB. A range with no whole huge page, or a null p, is left alone, and madvise's result is
// ignored.
void adviseHugePages(void* p, std::size_t bytes) {
#ifdef __linux__
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    const auto start = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
    if (p && end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

Path fastestPath() {
    // Reports the CPU's path whatever usePath has set.
    return cpuPath;
}
void usePath(Path p) {
    // std::min on Path means a request can only lower the path in the enum's order, never go
    // beyond what the CPU offers.
    path = std::min(p, cpuPath);
}

// Unsigned weights are shifted to signed by −128, and the zero point is shifted by the same
// amount, so v − zero is unchanged. For example, byte 200 with zero point 128 becomes 72 with zero
// point 0. The row and column strides let the source be read either way round, and padding rows
// and columns stay 0. columnSums holds the sums of the stored (shifted) values.
PackedInt8 packInt8(const std::uint8_t* b, bool isSigned, std::int64_t k, std::int64_t n,
                    std::int64_t rowStride, std::int64_t colStride, std::int32_t zeroPoint) {
    PackedInt8 p;
    p.k = k;
    p.n = n;
    p.groups = (k + depth - 1) / depth;
    p.blocks = (n + lanes - 1) / lanes;
    p.zero = isSigned ? zeroPoint : zeroPoint - 128;
    p.data.assign(static_cast<std::size_t>(p.blocks * p.groups * lanes * depth), 0);
    p.columnSums.assign(static_cast<std::size_t>(n), 0);
    for (std::int64_t r = 0; r < k; ++r)
        for (std::int64_t c = 0; c < n; ++c) {
            const std::uint8_t byte = b[r * rowStride + c * colStride];
            const std::int32_t v =
                isSigned ? static_cast<std::int8_t>(byte) : static_cast<std::int32_t>(byte) - 128;
            const std::int64_t at =
                ((c / lanes * p.groups + r / depth) * lanes + c % lanes) * depth + r % depth;
            p.data[static_cast<std::size_t>(at)] = static_cast<std::int8_t>(v);
            p.columnSums[static_cast<std::size_t>(c)] += v;
        }
    return p;
}

// Σ (a − aZero)(b − bZero) expands to Σ a·b − bZero·Σ a − aZero·Σ b + k·aZero·bZero. The kernels
// give the raw Σ a·b; finish adds rowPart = k·aZero·bZero − bZero·rowSum and subtracts columnPart
// = aZero·columnSum. bZero here is the shifted b.zero from packInt8.
void gemmU8(const std::uint8_t* a, std::int64_t lda, std::int64_t m, std::int32_t aZero, const PackedInt8& b,
            std::int32_t* c, std::int64_t ldc) {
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
    // 128 int32: room for 4 rows × 32 columns from tileVnni, 6 rows × 16 from tileAvx2, or one row
    // of 16 from the plain kernel.
    alignas(64) std::int32_t tile[4 * 2 * lanes];
    std::vector<std::int32_t> columnPart(b.columnSums.size());
    for (std::size_t j = 0; j < columnPart.size(); ++j)
        columnPart[j] = aZero * b.columnSums[j];
    auto finish = [&](std::int64_t i, std::int64_t c0, const std::int32_t* raw, std::int64_t count) {
        std::int32_t* out = c + i * ldc + c0;
        const std::int32_t rowPart = both - bZero * rowSums[static_cast<std::size_t>(i)];
        if (wide) return finish512(raw, rowPart, columnPart.data() + c0, out, count);
        for (std::int64_t j = 0; j < count; ++j)
            out[j] = raw[j] + rowPart - columnPart[static_cast<std::size_t>(c0 + j)];
    };
    // AMX needs depth in whole 64-byte steps and at least 16 rows of a, since every panel computes
    // 32 rows whatever m is.
    if (path == Path::amx && m >= amxRows / 2 && kPadded % amxDepth == 0) {
        alignas(64) std::int32_t panel[amxRows * 2 * lanes];
        std::vector<std::uint8_t> last; // the rows of a last, partial panel, with zero rows after them
        amxBegin();
        for (std::int64_t i = 0; i < m; i += amxRows) {
            const std::int64_t rows = std::min(amxRows, m - i);
            const std::uint8_t* rowsOfA = a + i * lda;
            std::int64_t stride = lda;
            // A short last panel is copied into 32 zero-filled rows, so the tile loads never read
            // past a; only `rows` results are finished.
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
        // Blocks are the outer loop, so a pair of blocks stays in cache while every group of four
        // rows passes over it.
        for (std::int64_t blk = 0; blk < b.blocks; blk += 2) {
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
    if (path == Path::avx2) {
        // Rows of a are widened to 16 bits once for all blocks. The padded copy above guarantees
        // kPadded readable bytes per row.
        std::vector<std::int16_t> a16(static_cast<std::size_t>(m * kPadded));
        for (std::int64_t i = 0; i < m; ++i)
            for (std::int64_t r = 0; r < kPadded; ++r)
                a16[static_cast<std::size_t>(i * kPadded + r)] = a[i * lda + r];
        for (std::int64_t blk = 0; blk < b.blocks; ++blk) {
            const std::int64_t c0 = blk * lanes;
            const std::int64_t count = std::min<std::int64_t>(lanes, b.n - c0);
            for (std::int64_t i = 0; i < m; i += avx2Rows) {
                const std::int64_t rows = std::min<std::int64_t>(avx2Rows, m - i);
                // Each half fills 8 columns of tile; the row stride is lanes, so the two halves
                // interleave into 16-column rows.
                for (int half = 0; half < 2; ++half)
                    tileAvx2(a16.data() + i * kPadded, kPadded, rows,
                             b.data.data() + blk * blockBytes + half * 8 * depth, b.groups, tile + half * 8,
                             lanes);
                for (std::int64_t r = 0; r < rows; ++r)
                    finish(i + r, c0, tile + r * lanes, count);
            }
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

// Layout data[(c / 16 · k + r) · 16 + c % 16]. The raw bytes are kept (no −128 shift, unlike
// packInt8), together with the sign flag and zero point. The padding byte is the zero point's low
// byte. For example, a signed zero point −5 is stored as 251, which reads back as int8 −5, so
// padding contributes 0.
PackedDequant packDequant(const std::uint8_t* b, bool isSigned, std::int64_t k, std::int64_t n, float scale,
                          std::int32_t zero) {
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
    for (std::int64_t r = 0; r < k; ++r)
        for (std::int64_t c = 0; c < n; ++c)
            p.data[static_cast<std::size_t>((c / lanes * k + r) * lanes + c % lanes)] = b[r * n + c];
    return p;
}

void gemmDequant(const float* a, std::int64_t lda, std::int64_t m, const PackedDequant& b, float* c,
                 std::int64_t ldc) {
    // One row of a at a time; each call reads the whole packed table.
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
    if (path == Path::avx2) {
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
    // Plain fallback: one 16-column block at a time, subtracting the zero point per value and
    // scaling at the end.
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

namespace {

template <typename B>
void fewRowsOn(const float* a, std::int64_t lda, const B* b, std::int64_t ldb, bool transposed, float* c,
               std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k) {
    // transposed means b holds n rows of k values (dot products); otherwise b is k × n (row
    // broadcasts).
    if (path >= Path::avx512) {
        if (transposed)
            dotRows512(a, lda, b, ldb, c, ldc, m, n, k);
        else
            fewRows512(a, lda, b, ldb, c, ldc, m, n, k);
        return;
    }
    if (path == Path::avx2) {
        if (transposed)
            dotRowsAvx2(a, lda, b, ldb, c, ldc, m, n, k);
        else
            fewRowsAvx2(a, lda, b, ldb, c, ldc, m, n, k);
        return;
    }
    for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
            float s = 0;
            for (std::int64_t r = 0; r < k; ++r)
                s += a[i * lda + r] * toFloat(transposed ? b[j * ldb + r] : b[r * ldb + j]);
            c[i * ldc + j] = s;
        }
}

} // namespace

void gemmFewRows(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, bool transposed,
                 float* c, std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k) {
    fewRowsOn(a, lda, b, ldb, transposed, c, ldc, m, n, k);
}

void gemmFewRows(const float* a, std::int64_t lda, const std::uint16_t* b, std::int64_t ldb, bool transposed,
                 float* c, std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k) {
    fewRowsOn(a, lda, b, ldb, transposed, c, ldc, m, n, k);
}

// Rounds to nearest, ties to even, in every range, matching the hardware conversions used by
// toHalf.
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
    // Subtracting 112 << 23 moves the exponent bias from 127 to 15. Adding 0xfff plus the lowest
    // kept bit rounds to nearest even before the shift, and a carry may raise the exponent, which
    // is still correct. For example, 1.0f = 0x3f800000 gives m = 0x07800000, and m >> 13 = 0x3c00,
    // half 1.0.
    const std::uint32_t m = abs - 0x38000000u; // exponent rebased from 127 to 15
    return static_cast<std::uint16_t>(sign | ((m + 0xfffu + ((m >> 13) & 1u)) >> 13));
}

float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu;
    std::uint32_t x;
    // A zero exponent means zero or a subnormal; mantissa · 2^−24 is exact in float.
    if (exponent == 0) {
        const float v = static_cast<float>(mantissa) * 0x1p-24f;
        std::memcpy(&x, &v, sizeof x);
        x |= sign;
    } else if (exponent == 31) {
        x = sign | 0x7f800000u | (mantissa << 13);
    } else {
        // Adding 112 rebiases the exponent from 15 to 127. For example, 0x3c00 has exponent 15,
        // which becomes 127, so the result is 1.0.
        x = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &x, sizeof f);
    return f;
}

namespace {

__attribute__((target("avx512f"))) void toHalf512(const float* x, std::uint16_t* y, std::int64_t n) {
    std::int64_t i = 0;
    // The vector conversion rounds to nearest even; the scalar tail uses floatToHalf, which rounds
    // the same way.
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
    if (path == Path::avx2) return toHalfAvx2(x, y, n);
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = floatToHalf(x[i]);
}

// Only a scalar loop exists for this conversion.
void fromHalf(const std::uint16_t* x, float* y, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = halfToFloat(x[i]);
}

// Unlike the vector kernels, the plain loop multiplies the index by each stride.
void binaryRow(Binary op, const float* x, std::int64_t xStride, const float* y, std::int64_t yStride,
               float* z, std::int64_t n) {
    if (path >= Path::avx512) {
        switch (op) {
        case Binary::add:
            return binary512<Binary::add>(x, xStride, y, yStride, z, n);
        case Binary::sub:
            return binary512<Binary::sub>(x, xStride, y, yStride, z, n);
        case Binary::mul:
            return binary512<Binary::mul>(x, xStride, y, yStride, z, n);
        case Binary::div:
            return binary512<Binary::div>(x, xStride, y, yStride, z, n);
        }
    }
    if (path == Path::avx2) {
        switch (op) {
        case Binary::add:
            return binaryAvx2<Binary::add>(x, xStride, y, yStride, z, n);
        case Binary::sub:
            return binaryAvx2<Binary::sub>(x, xStride, y, yStride, z, n);
        case Binary::mul:
            return binaryAvx2<Binary::mul>(x, xStride, y, yStride, z, n);
        case Binary::div:
            return binaryAvx2<Binary::div>(x, xStride, y, yStride, z, n);
        }
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const float a = x[i * xStride], b = y[i * yStride];
        z[i] = op == Binary::add ? a + b : op == Binary::sub ? a - b : op == Binary::mul ? a * b : a / b;
    }
}

void int32ToFloat(const std::int32_t* x, float* y, std::int64_t n) {
    if (path >= Path::avx512) return int32ToFloat512(x, y, n);
    if (path == Path::avx2) return int32ToFloatAvx2(x, y, n);
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = static_cast<float>(x[i]);
}

// Asymmetric uint8: scale = (hi − lo) / 255 and zero = round(−lo / scale). For example, lo = −1
// and hi = 3 give scale 4/255 ≈ 0.0157 and zero = round(63.75) = 64; then 3 maps to 191 + 64 =
// 255, and −1 maps to −64 + 64 = 0.
QuantParams dynamicQuantize(const float* x, std::int64_t n, std::uint8_t* y) {
    float lo = 0, hi = 0;
    if (path >= Path::avx512) {
        range512(x, n, lo, hi);
    } else if (path == Path::avx2) {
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
        // The early return leaves q.zero at the value QuantParams gives it by default.
        std::fill(y, y + n, std::uint8_t{0});
        return q;
    }
    // nearbyint rounds halves to even in the default rounding mode.
    q.zero = saturate(std::nearbyint(0.0f - lo / q.scale));
    const float zero = q.zero;
    if (path >= Path::avx512) {
        quantize512(x, n, q.scale, zero, y);
        return q;
    }
    if (path == Path::avx2) {
        quantizeAvx2(x, n, q.scale, zero, y);
        return q;
    }
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = saturate(std::nearbyint(x[i] / q.scale) + zero);
    return q;
}

void erf(const float* x, float* y, std::int64_t n) {
    if (path >= Path::avx512) return erf512(x, y, n);
    if (path == Path::avx2) return erfAvx2(x, y, n);
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = std::erf(x[i]);
}

namespace {
template <bool scale>
void expRowsPlain(const float* x, float* y, std::int64_t rows, std::int64_t cols, float* inverse) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = x + r * cols;
        float* out = y + r * cols;
        float top = -INFINITY;
        for (std::int64_t j = 0; j < cols; ++j)
            top = std::max(top, in[j]);
        float sum = 0;
        for (std::int64_t j = 0; j < cols; ++j) {
            out[j] = std::exp(in[j] - top);
            sum += out[j];
        }
        const float inv = 1.0f / sum;
        if (inverse) inverse[r] = inv;
        if constexpr (scale)
            for (std::int64_t j = 0; j < cols; ++j)
                out[j] *= inv;
    }
}
} // namespace

// Normalised rows; no per-row inverse is reported.
void softmaxRows(const float* x, float* y, std::int64_t rows, std::int64_t cols) {
    if (path >= Path::avx512) return expRows512<true>(x, y, rows, cols, nullptr);
    if (path == Path::avx2) return expRowsAvx2<true>(x, y, rows, cols, nullptr);
    expRowsPlain<true>(x, y, rows, cols, nullptr);
}

// Leaves the rows unnormalised and reports 1/sum per row, so a caller can apply the normalisation
// later.
void expRows(const float* x, float* y, std::int64_t rows, std::int64_t cols, float* inverse) {
    if (path >= Path::avx512) return expRows512<false>(x, y, rows, cols, inverse);
    if (path == Path::avx2) return expRowsAvx2<false>(x, y, rows, cols, inverse);
    expRowsPlain<false>(x, y, rows, cols, inverse);
}

namespace {

// AMX-BF16 (CPUID leaf 7, EDX bit 22) with AVX-512 BF16 for the conversions.
const bool cpuHasSplit = [] {
#ifdef __linux__
    // Requires the AMX path already found, plus one more CPUID bit and AVX-512 BF16.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return cpuPath == Path::amx && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (edx & (1u << 22)) &&
           __builtin_cpu_supports("avx512bf16");
#else
    return false;
#endif
}();

// One 32 × 32 product step: rows of a in tiles 4 and 5, columns of b in tiles 6 and 7, sums in tiles 0–3.
__attribute__((target("amx-tile,amx-bf16"), always_inline)) inline void splitStep() {
    // Tile 0 is rows 0–15 × block 0, tile 1 is rows 0–15 × block 1, tile 2 is rows 16–31 × block
    // 0, and tile 3 is rows 16–31 × block 1; all four accumulate in float.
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
    // lda counts 16-bit values, so the byte stride is lda · 2. A tile row is 32 bf16 values = 64
    // bytes. Each step moves 32 depth values in a, and 16 pair rows × 32 values in b.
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
        // Tiles 4 and 5 were overwritten by aLo, so aHi is loaded again for the product with the
        // low parts of b.
        _tile_loadd(4, aHi + ao, stride);
        _tile_loadd(5, aHi + 16 * lda + ao, stride);
        _tile_loadd(6, b0Lo + bo, 64);
        _tile_loadd(7, b1Lo + bo, 64);
        splitStep();
    }
    const std::int64_t ld = ldc * static_cast<std::int64_t>(sizeof(float));
    // ld converts ldc floats to bytes; tiles 1 and 3 start 16 columns in, and tiles 2 and 3 start
    // 16 rows down.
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
        // Lanes past n are masked to zero, so the padding gets hi = lo = 0. back is h widened to
        // float by a 16-bit shift, and lo is the rounded remainder. For example, 1 + 2^−10 gives h
        // = 1.0 and lo = 2^−10.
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

bool splitProductsAvailable() {
    // Needs both the current path and the CPU, so a lowered path turns split products off.
    return path == Path::amx && cpuHasSplit;
}

void splitBf16(const float* x, std::int64_t n, std::int64_t padded, std::uint16_t* hi, std::uint16_t* lo) {
    // Checks only the CPU, not path, since the conversion needs no tiles.
    if (!cpuHasSplit) throw std::logic_error("split products need AVX-512 BF16");
    splitBf16Avx512(x, n, padded, hi, lo);
}

namespace {
// Sizes p for k × n and fills it with zeros.
void zeroed(PackedSplit& p, std::int64_t k, std::int64_t n) {
    p.k = k;
    p.n = n;
    // Both sizes are rounded up to whole 32s. For example, k = 70 gives kPadded 96.
    p.kPadded = (k + 31) / 32 * 32;
    p.nPadded = (n + 31) / 32 * 32;
    p.hi.assign(static_cast<std::size_t>(p.nPadded * p.kPadded), 0);
    p.lo.assign(p.hi.size(), 0);
}
} // namespace

// In each block, word (r/2, lane) holds depth values r and r + 1 of one column. The offset is
// (c/16) · pairs · 32 + (r/2) · 32 + (c % 16) · 2. For example, c = 17, r = 4, pairs = 16 gives
// 512 + 64 + 2 = 578.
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
    // b is read as rows along the depth (k rows of n). Two rows are split at a time, and for an
    // odd k the missing second row is all zeros.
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
        // splitBf16 padded each row to nPadded, so the columns from n to nPadded come out as
        // zeros.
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

// Computes exactly 32 rows. a must hold 32 split rows of kPadded values, and c needs room for
// nPadded columns. Each 32-column panel runs through the full padded depth.
void gemmSplit(const std::uint16_t* aHi, const std::uint16_t* aLo, std::int64_t lda, const PackedSplit& b,
               float* c, std::int64_t ldc) {
    if (!splitProductsAvailable()) throw std::logic_error("split products need AMX-BF16");
    const std::int64_t blockSize = b.kPadded * lanes;
    amxBegin();
    for (std::int64_t c0 = 0; c0 < b.nPadded; c0 += 2 * lanes) {
        const std::uint16_t* hi = b.hi.data() + c0 / lanes * blockSize;
        const std::uint16_t* lo = b.lo.data() + c0 / lanes * blockSize;
        // nPadded is a multiple of 32, so the second block of every panel exists.
        splitPanel(aHi, aLo, lda, hi, lo, hi + blockSize, lo + blockSize, b.kPadded / 32, c + c0, ldc);
    }
    amxEnd();
}

void rowMeans(const float* x, float* y, std::int64_t rows, std::int64_t cols) {
    // With no columns, y is left untouched, which avoids dividing by zero.
    if (cols <= 0) return;
    if (path >= Path::avx512) return rowMeans512(x, y, rows, cols);
    if (path == Path::avx2) return rowMeansAvx2(x, y, rows, cols);
    for (std::int64_t r = 0; r < rows; ++r) {
        float s = 0;
        for (std::int64_t j = 0; j < cols; ++j)
            s += x[r * cols + j];
        y[r] = s / static_cast<float>(cols);
    }
}

} // namespace oskel::net::detail::quant
