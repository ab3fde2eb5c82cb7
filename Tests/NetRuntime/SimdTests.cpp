// Half-precision conversion and the packed products, against the CPU's own conversion and plain sums.

#include "Simd.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <immintrin.h>
#include <random>

namespace oskel::net::detail::simd {
namespace {

// Reference conversions done by the F16C instructions, rounding to nearest. The target attribute
// lets them compile without enabling F16C for the whole file, and they run only after the CPU
// check.
__attribute__((target("f16c"))) std::uint16_t hardwareHalf(float f) {
    return static_cast<std::uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) float hardwareFloat(std::uint16_t h) {
    return _cvtsh_ss(h);
}

TEST(Simd, halfConversionMatchesTheCpu) {
    if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "no F16C on this CPU";
    for (std::uint32_t h = 0; h < 65536; ++h) {
        const float a = halfToFloat(static_cast<std::uint16_t>(h)),
                    b = hardwareFloat(static_cast<std::uint16_t>(h));
        // Every half bit pattern is tried. For NaNs the software result need only be NaN, and the
        // bit patterns are not compared.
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
            // NaN inputs are skipped. The stride of 0x7ff visits about a million patterns per
            // sign.
            if (std::isnan(f)) continue;
            ASSERT_EQ(floatToHalf(f), hardwareHalf(f)) << std::hex << x;
        }
    }
    // Single values around the largest finite half and the smallest halves, checked with EXPECT so
    // every mismatch is reported.
    for (float f : {65504.0f, 65519.0f, 65520.0f, 5.9604645e-8f, 2.9802322e-8f, 2.9802326e-8f, 6.1035156e-5f})
        EXPECT_EQ(floatToHalf(f), hardwareHalf(f)) << f;
}

TEST(Simd, compactProductsMatchPlainSums) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (std::int64_t rows : {8, 27, 64, 100}) {
        const std::int64_t cols = 37;
        std::vector<float> a(static_cast<std::size_t>(rows * cols)), x(static_cast<std::size_t>(cols));
        for (auto& v : a)
            v = d(rng);
        for (auto& v : x)
            v = d(rng);
        for (bool avx : {true, false}) {
            useAvx2(avx);
            const PackedMatrix m = pack(a.data(), rows, cols, cols, false, true);
            std::vector<float> y(static_cast<std::size_t>(rows));
            gemv(m, x.data(), y.data());
            for (std::int64_t r = 0; r < rows; ++r) {
                // The reference rounds each weight through half and sums in double, so the packed
                // product must match it up to float summation order.
                double s = 0;
                for (std::int64_t c = 0; c < cols; ++c)
                    s += double(halfToFloat(floatToHalf(a[r * cols + c]))) * x[c];
                EXPECT_NEAR(y[r], s, 1e-4) << rows << " " << r << " avx " << avx;
            }
        }
        // Restores the vector path, since the switch outlives this test.
        useAvx2(true);
    }
}

} // namespace
} // namespace oskel::net::detail::simd
