// Half-precision conversion and the packed products, against the CPU's own conversion and plain sums.

#include "Kernels/Simd.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <immintrin.h>
#include <random>

namespace oskel::net::detail::simd {
namespace {

// Compiles this one function for F16C without enabling it for the whole file, so it may only be
// called after the runtime check at the top of the test; the rounding mode picks
// round-to-nearest-even, the same mode the library conversion is held to.
__attribute__((target("f16c"))) std::uint16_t hardwareHalf(float f) {
    return static_cast<std::uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) float hardwareFloat(std::uint16_t h) {
    return _cvtsh_ss(h);
}

TEST(Simd, halfConversionMatchesTheCpu) {
    // The hardware conversions are the reference, so without F16C there is nothing to compare
    // against and the test is skipped rather than failed.
    if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "no F16C on this CPU";
    // Every one of the 65536 half encodings is converted, so this half of the test is exhaustive.
    for (std::uint32_t h = 0; h < 65536; ++h) {
        const float a = halfToFloat(static_cast<std::uint16_t>(h)),
                    b = hardwareFloat(static_cast<std::uint16_t>(h));
        // NaN payloads may differ between the two conversions, so for NaN only the NaN-ness is
        // checked; every other value must match exactly, which also tells signed zeros apart only
        // through their bits, not through ==.
        if (std::isnan(b))
            EXPECT_TRUE(std::isnan(a)) << h;
        else
            ASSERT_EQ(a, b) << h;
    }
    // Every float whose top bits walk the half range, including ties, subnormals, overflow and rounding
    // carries.
    for (std::uint32_t bits = 0; bits < 0x80000000u; bits += 0x7ffu) {
        for (std::uint32_t sign : {0u, 0x80000000u}) {
            const std::uint32_t x = bits | sign;
            float f;
            std::memcpy(&f, &x, sizeof f);
            // NaN inputs are skipped, so their half encodings are never compared.
            if (std::isnan(f)) continue;
            ASSERT_EQ(floatToHalf(f), hardwareHalf(f)) << std::hex << x;
        }
    }
    // Single values at the edges of the half range are checked directly, since the stride above
    // may step over them.
    for (float f : {65504.0f, 65519.0f, 65520.0f, 5.9604645e-8f, 2.9802322e-8f, 2.9802326e-8f, 6.1035156e-5f})
        EXPECT_EQ(floatToHalf(f), hardwareHalf(f)) << f;
}

// One row of settings for useAvx2 and useAvx512; the AVX-512 level keeps avx2 on as well.
struct Level {
    bool avx2, avx512;
};

// The product paths this CPU can run: plain always, AVX2 and AVX-512 when present.
std::vector<Level> pathsOfThisCpu() {
    // The plain path is always first, so each test also runs on CPUs with neither extension.
    std::vector<Level> levels{{false, false}};
    if (haveAvx2Fma()) levels.push_back({true, false});
    if (haveAvx512()) levels.push_back({true, true});
    return levels;
}

// Every product path (plain, AVX2, AVX-512 where the CPU has them), full and half precision weights, one
// vector and batches of several, against double sums of the weights as stored.
TEST(Simd, productsMatchPlainSums) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const std::vector<Level> levels = pathsOfThisCpu();
    for (std::int64_t rows : {8, 27, 64, 100, 256}) {
        // ldx is larger than cols and ldy larger than rows, so the inputs are strided and each
        // output row has three spare slots that the kernels must leave alone; count is the largest
        // batch tried.
        const std::int64_t cols = 37, ldx = 41, ldy = rows + 3, count = 11;
        std::vector<float> a(static_cast<std::size_t>(rows * cols)), x(static_cast<std::size_t>(ldx * count));
        for (auto& v : a)
            v = d(rng);
        for (auto& v : x)
            v = d(rng);
        for (bool compact : {false, true}) {
            const PackedMatrix m = pack(a.data(), rows, cols, cols, false, compact);
            // With compact packing the reference rounds each weight through half and back, so the
            // expected sums use the weights as they are stored, not the float originals.
            auto weight = [&](std::int64_t i) {
                return compact ? double(halfToFloat(floatToHalf(a[static_cast<std::size_t>(i)])))
                               : double(a[static_cast<std::size_t>(i)]);
            };
            for (const Level& level : levels) {
                useAvx2(level.avx2);
                useAvx512(level.avx512);
                std::vector<float> one(static_cast<std::size_t>(rows));
                // The single-vector product reads x's first vector, so it is checked against the
                // batch's vector 0 below.
                gemv(m, x.data(), one.data());
                for (std::int64_t n : {1, 2, 3, 5, 8, 11}) {
                    // Sentinels between the rows of y must survive.
                    std::vector<float> y(static_cast<std::size_t>(ldy * n), 7.0f);
                    gemvBatch(m, x.data(), ldx, y.data(), ldy, n);
                    for (std::int64_t t = 0; t < n; ++t) {
                        for (std::int64_t r = 0; r < rows; ++r) {
                            double s = 0;
                            for (std::int64_t c = 0; c < cols; ++c)
                                s += weight(r * cols + c) * x[static_cast<std::size_t>(t * ldx + c)];
                            // The tolerance is absolute, with 37 terms each in [-1, 1].
                            ASSERT_NEAR(y[static_cast<std::size_t>(t * ldy + r)], s, 1e-4)
                                << rows << " rows, vector " << t << " of " << n << ", row " << r << ", avx2 "
                                << level.avx2 << ", avx512 " << level.avx512 << ", compact " << compact;
                            if (t == 0) {
                                ASSERT_NEAR(one[static_cast<std::size_t>(r)], s, 1e-4);
                            }
                        }
                        // Slots rows..ldy-1 of each output vector were filled with 7 and must
                        // still hold it.
                        for (std::int64_t r = rows; r < ldy; ++r)
                            ASSERT_EQ(y[static_cast<std::size_t>(t * ldy + r)], 7.0f);
                    }
                }
            }
        }
    }
    // The switches are left on for whatever runs after this test.
    useAvx2(true);
    useAvx512(true);
}

// The matrix product on every path, with shapes that leave partial row blocks and column strips, strided
// operands, accumulation and a row bias.
TEST(Simd, matrixProductsMatchPlainSums) {
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const std::vector<Level> levels = pathsOfThisCpu();
    struct Shape {
        std::int64_t m, n, k;
    };
    for (const Shape& sh :
         {Shape{1, 5, 3}, Shape{5, 40, 32}, Shape{13, 71, 9}, Shape{64, 96, 64}, Shape{30, 33, 1100}}) {
        // Each operand gets its own padding, so a kernel that confuses a leading dimension with
        // the row length reads or writes the wrong cells.
        const std::int64_t lda = sh.k + 2, ldb = sh.n + 5, ldc = sh.n + 3;
        std::vector<float> a(static_cast<std::size_t>(sh.m * lda)), b(static_cast<std::size_t>(sh.k * ldb)),
            bias(static_cast<std::size_t>(sh.m)), start(static_cast<std::size_t>(sh.m * ldc));
        for (auto* v : {&a, &b, &bias, &start})
            for (auto& x : *v)
                x = d(rng);
        for (const Level& level : levels)
            for (int mode = 0; mode < 3; ++mode) { // plain, with bias, adding to C
                useAvx2(level.avx2);
                useAvx512(level.avx512);
                std::vector<float> c = start;
                // mode 2 asks the kernel to add to C's starting contents, and mode 1 passes the
                // bias; mode 0 overwrites C.
                gemm(a.data(), lda, b.data(), ldb, c.data(), ldc, sh.m, sh.n, sh.k, mode == 2,
                     mode == 1 ? bias.data() : nullptr);
                for (std::int64_t i = 0; i < sh.m; ++i)
                    for (std::int64_t j = 0; j < ldc; ++j) {
                        const auto at = static_cast<std::size_t>(i * ldc + j);
                        if (j >= sh.n) {
                            ASSERT_EQ(c[at], start[at]); // the gap between rows stays untouched
                            continue;
                        }
                        // The expected sum starts from what the mode adds: C's old value, the
                        // row's bias, or zero.
                        double sum = mode == 2   ? start[at]
                                     : mode == 1 ? bias[static_cast<std::size_t>(i)]
                                                 : 0.0;
                        for (std::int64_t kk = 0; kk < sh.k; ++kk)
                            sum += double(a[static_cast<std::size_t>(i * lda + kk)]) *
                                   b[static_cast<std::size_t>(kk * ldb + j)];
                        // The tolerance grows with the square root of the inner length: for k = 3
                        // it is about 1.7e-4, for k = 1100 about 3.3e-3.
                        ASSERT_NEAR(c[at], sum, 1e-4 * std::sqrt(double(sh.k)))
                            << sh.m << "x" << sh.n << "x" << sh.k << " mode " << mode << " avx2 "
                            << level.avx2 << " avx512 " << level.avx512 << " at " << i << "," << j;
                    }
            }
    }
    useAvx2(true);
    useAvx512(true);
}

} // namespace
} // namespace oskel::net::detail::simd
