#pragma once

// The products every frame spends its time in, with AVX2/FMA and AVX-512 versions chosen at run time when
// the CPU has them (the build itself targets plain x86-64).

#include <cstdint>
#include <vector>

namespace oskel::net::detail::simd {

bool haveAvx2Fma();
bool haveAvx512();
// Tests switch to the plain path to check it on machines that have AVX2 (not thread-safe: set before runs).
void useAvx2(bool enabled);
// Likewise for the AVX-512 products (used only where the CPU has them and AVX2 is on).
void useAvx512(bool enabled);

// A matrix A (rows × cols) laid out for y = A x: rows in panels of up to 32, each panel column by column,
// so one product reads the weights once, front to back.
// Compact matrices hold IEEE half-precision values instead (half the bytes to stream per product).
struct PackedMatrix {
    std::int64_t rows = 0, cols = 0;
    std::vector<float> data;
    std::vector<std::uint16_t> half;
};

// A[r][c] = source[r * ld + c], or source[c * ld + r] when transposed; compact rounds to half precision.
PackedMatrix pack(const float* source, std::int64_t rows, std::int64_t cols, std::int64_t ld, bool transposed,
                  bool compact = false);

// y = A x (y holds a.rows values).
void gemv(const PackedMatrix& a, const float* x, float* y);

// y_t = A x_t for `count` vectors (x_t at x + t·ldx, y_t at y + t·ldy): each panel of A is read once from
// memory for all of them, which is what makes a block of frames cheaper per frame than one frame.
void gemvBatch(const PackedMatrix& a, const float* x, std::int64_t ldx, float* y, std::int64_t ldy,
               std::int64_t count);

// Element-wise logistic and hyperbolic tangent (x and y may be the same array).
void sigmoid(const float* x, float* y, std::int64_t n);
void tanh(const float* x, float* y, std::int64_t n);

// C (m × n) = A (m × k) × B (k × n), row-major with leading dimensions; with add, C += A × B.
// With rowBias (m values) and not add, C = A × B + rowBias[i] per row i.
void gemm(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c, std::int64_t ldc,
          std::int64_t m, std::int64_t n, std::int64_t k, bool add = false, const float* rowBias = nullptr);

// A depthwise convolution along one axis over `rows` independent rows: out[r][o] = bias + Σ_j w[j] ·
// in[r][o·stride + j], kernel width 3 or 5, stride 1 or 2. `plane` rows are `width` apart and zero-padded on
// both sides; with stride 2 each row holds its even columns, then (from `half` on) its odd ones, so every tap
// reads contiguously.
void depthwiseRows(const float* plane, std::int64_t width, std::int64_t half, std::int64_t rows,
                   const float* w, std::int64_t kernel, std::int64_t stride, float bias, float* out,
                   std::int64_t outWidth);

// y = scale · x + shift over n values.
void scaleShift(const float* x, float* y, std::int64_t n, float scale, float shift);

float halfToFloat(std::uint16_t h);
std::uint16_t floatToHalf(float f);

} // namespace oskel::net::detail::simd
