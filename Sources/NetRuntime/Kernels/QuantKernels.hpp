#pragma once

// Integer products of 8-bit quantised networks, and the float steps around them, with AVX2/FMA and AVX-512
// VNNI versions chosen at run time. Integer results are exact whichever path runs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace oskel::net::detail::quant {

// AVX-512 means AVX-512 F, BW, VL and VNNI; AVX2 comes with FMA and F16C; AVX-VNNI is the AVX2 path with
// the 256-bit 8-bit dot product (VEX vpdpbusd) for its integer products, everything else as AVX2 (CPUs
// with AVX-512 run the wider path, but may still lack it); AMX adds the tile registers' 8-bit products
// (AMX-TILE, AMX-INT8) to AVX-512 for integer products of many rows.
enum class Path { plain, avx2, avxvnni, avx512, amx };
Path fastestPath();
// Whether this CPU can run p (every path up to the fastest, but AVX-VNNI only where the CPU has it).
bool pathAvailable(Path p);
// Tests and benchmarks force a slower path to check it against the others (not thread-safe: set before
// runs); a path the CPU lacks falls back to the fastest it has below it.
void usePath(Path p);

// A weight matrix B (k × n) of 8-bit values with one zero point, kept as signed bytes (unsigned ones shifted
// by 128) in blocks of 16 columns, 4 consecutive rows per column together: the layout of a VNNI dot product.
struct PackedInt8 {
    std::int64_t k = 0, n = 0, groups = 0, blocks = 0; // groups of 4 rows, blocks of 16 columns
    std::int32_t zero = 0;                             // zero point in the shifted domain
    std::vector<std::int8_t> data;
    std::vector<std::int32_t> columnSums; // Σ_k B'[k][c], for the zero-point correction
    // The same values widened to 16 bits for the AVX2 product of many rows (wideWeights), made by its first
    // such product and shared by copies of the matrix.
    struct Wide {
        std::once_flag once;
        std::vector<std::int16_t> values;
    };
    std::shared_ptr<Wide> wide = std::make_shared<Wide>();
};

// B[r][c] = b[r * rowStride + c * colStride]; `isSigned` says whether the bytes are int8 or uint8.
PackedInt8 packInt8(const std::uint8_t* b, bool isSigned, std::int64_t k, std::int64_t n,
                    std::int64_t rowStride, std::int64_t colStride, std::int32_t zeroPoint);

// b's values widened to 16 bits, made on the first call (from any thread): the AVX2 path has no 8-bit
// multiply-add, and widening once spares the shuffles in its inner loop. Blocks of 8 columns, each group of
// 4 rows as 32 values, column by column. Only products of many rows read it (wideRowsFrom): for a few rows
// the loads of twice the bytes cost more than the widening, and the weights of a decoder's steps never
// get the copy.
const std::vector<std::int16_t>& wideWeights(const PackedInt8& b);
constexpr std::int64_t wideRowsFrom = 64;

// c[i][j] = Σ_r (a[i][r] − aZero) · (B[r][j] − bZero) exactly, for m rows of a (uint8, lda apart).
void gemmU8(const std::uint8_t* a, std::int64_t lda, std::int64_t m, std::int32_t aZero, const PackedInt8& b,
            std::int32_t* c, std::int64_t ldc);

// The same rescaled as a quantised layer's output: c[i][j] = float(that sum) · scale + bias[j] (no bias when
// null), the multiply and the add rounded one after the other, as separate steps would be.
void gemmU8Scaled(const std::uint8_t* a, std::int64_t lda, std::int64_t m, std::int32_t aZero,
                  const PackedInt8& b, float scale, const float* bias, float* c, std::int64_t ldc);

// A float product's constant matrix that the graph dequantises from 8 bits (a token table): kept as its
// bytes in blocks of 16 columns, each block row by row, and turned into floats as it is read.
struct PackedDequant {
    std::int64_t k = 0, n = 0, blocks = 0;
    float scale = 1;
    std::int32_t zero = 0;
    bool isSigned = false;
    std::vector<std::uint8_t> data;
};
// b is B (k × n) row by row, or its transpose (n × k) when `transposed`.
PackedDequant packDequant(const std::uint8_t* b, bool isSigned, std::int64_t k, std::int64_t n, float scale,
                          std::int32_t zero, bool transposed = false);
// c[i][j] = Σ_r a[i][r] · (B[r][j] − zero) · scale, for m rows of a.
void gemmDequant(const float* a, std::int64_t lda, std::int64_t m, const PackedDequant& b, float* c,
                 std::int64_t ldc);

// Float products for a few rows of a (attention over a cache): c (m × n) = a (m × k) × b, where b is k × n
// (row-major, ldb apart), or n × k when transposed.
void gemmFewRows(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, bool transposed,
                 float* c, std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k);

// The same with b in IEEE half precision (bits), widened as it is read: half the bytes of an attention
// cache that is read far more often than it is written.
void gemmFewRows(const float* a, std::int64_t lda, const std::uint16_t* b, std::int64_t ldb, bool transposed,
                 float* c, std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k);

// IEEE half precision (binary16) bits: from floats rounded to nearest, halves to even (overflow to infinity,
// not-a-number kept quiet, as the CPU's own conversion does), and back, exactly.
std::uint16_t floatToHalf(float x);
float halfToFloat(std::uint16_t h);
void toHalf(const float* x, std::uint16_t* y, std::int64_t n);
void fromHalf(const std::uint16_t* x, float* y, std::int64_t n);

// Asks the system to back the whole 2 MB pages inside [p, p + bytes) with huge pages once they are first
// written (Linux; nothing elsewhere): large buffers streamed once per step or per layer then fault in and
// miss the TLB 512 times less often, and the hardware prefetcher is not stopped every 4 KB.
void adviseHugePages(void* p, std::size_t bytes);

// ONNX DynamicQuantizeLinear over n values: y = saturate(round(x / scale) + zero), halves to even.
struct QuantParams {
    float scale = 0;
    std::uint8_t zero = 0;
};
// The least and greatest of the values a step wrote, from 0 as that range starts, and whether one was not a
// number; `complete` once the step has covered all it wrote.
struct ValueRange {
    float lo = 0, hi = 0;
    bool nan = false, complete = false;
};
void widenRange(const float* x, std::int64_t n, ValueRange& r);
// `known`, when complete, spares the pass over x that finds the range; the result is the same bit for bit.
QuantParams dynamicQuantize(const float* x, std::int64_t n, std::uint8_t* y,
                            const ValueRange* known = nullptr);

// z[i] = x[i·xStride] ∘ y[i·yStride] for n values, strides 0 or 1 (a broadcast row).
enum class Binary { add, sub, mul, div };
void binaryRow(Binary op, const float* x, std::int64_t xStride, const float* y, std::int64_t yStride,
               float* z, std::int64_t n);
void int32ToFloat(const std::int32_t* x, float* y, std::int64_t n);

// Element-wise error function and row-wise softmax (x and y may be the same array). Like rowMeans, gelu and
// expRows below, they give the same bits on every vector path; the plain path takes the C library's erf and
// exp and sums in order, a few rounding errors apart.
void erf(const float* x, float* y, std::int64_t n);
void softmaxRows(const float* x, float* y, std::int64_t rows, std::int64_t cols);
// GELU as a graph spells it, in one pass: y = (x · (erf(x / divisor) + add)) · scale, each step rounded as
// its own node's pass rounds it (erf as erf() computes it), so the values are the same bit for bit.
void gelu(const float* x, float divisor, float add, float scale, float* y, std::int64_t n);
// A softmax left undivided, for a caller that divides what it makes of the row instead (a weighted sum of
// a few values rather than of the whole row): y = exp(x − the row's maximum), inverse[r] = 1 / Σ y of row r.
void expRows(const float* x, float* y, std::int64_t rows, std::int64_t cols, float* inverse);
// Float products on AMX-BF16 tiles: each float split into its nearest bf16 and the nearest bf16 of the rest,
// and a·b taken as aHi·bHi + aHi·bLo + aLo·bHi summed in float. Each product is within about 2⁻¹⁶ of its
// value (the low parts' product is left out): far finer than bf16 alone, three tile products for one.
// Available on the AMX path of CPUs with AMX-BF16; the functions below need it.
bool splitProductsAvailable();
// Split n values, zeros after them up to `padded` (a multiple of 16).
void splitBf16(const float* x, std::int64_t n, std::int64_t padded, std::uint16_t* hi, std::uint16_t* lo);
// A matrix B (k × n) for gemmSplit: in blocks of 16 columns, each block pairs of rows (16 columns × 2
// values), k padded to a multiple of 32 and n to a multiple of 32 with zeros.
struct PackedSplit {
    std::int64_t k = 0, n = 0, kPadded = 0, nPadded = 0;
    std::vector<std::uint16_t> hi, lo;
};
// B[r][c] = b[r * ldb + c], or b[c * ldb + r] when transposed.
void packSplit(const float* b, std::int64_t ldb, bool transposed, std::int64_t k, std::int64_t n,
               PackedSplit& out);
// The same for B[r][c] = b[r * ldb + c] read row by row (faster for many rows of few columns).
void packSplitRows(const float* b, std::int64_t ldb, std::int64_t k, std::int64_t n, PackedSplit& out);
// c (32 × b.nPadded, ldc apart) = a · B for exactly 32 rows of a, split (aHi, aLo: lda values apart,
// b.kPadded of them per row, zeros past b.k).
void gemmSplit(const std::uint16_t* aHi, const std::uint16_t* aLo, std::int64_t lda, const PackedSplit& b,
               float* c, std::int64_t ldc);
// y[r] = the mean of row r (the plain path adds in another order: a few rounding errors from the vector
// paths, which give the same bits).
void rowMeans(const float* x, float* y, std::int64_t rows, std::int64_t cols);

} // namespace oskel::net::detail::quant
