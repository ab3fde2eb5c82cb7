// The quantised-network kernels on every path this CPU can run (plain, AVX2, AVX-VNNI, AVX-512, AMX), each
// against the plain one: integer products and conversions exactly, float steps within a few rounding errors.
// Sizes straddle the vector widths (8 and 16 lanes), the 4-row tiles and AMX's 32-row panels and 64-byte
// depth.

#include "Kernels/QuantKernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace oskel::net::detail::quant {
namespace {

std::vector<Path> fasterPaths() {
    std::vector<Path> all;
    for (Path p : {Path::avx2, Path::avxvnni, Path::avx512, Path::amx})
        if (pathAvailable(p)) all.push_back(p);
    return all;
}

// What f computes on the plain path and on each faster one.
template <typename T>
void comparePaths(const std::function<std::vector<T>()>& f,
                  const std::function<void(const std::vector<T>&, const std::vector<T>&, Path)>& check) {
    usePath(Path::plain);
    const auto want = f();
    for (Path p : fasterPaths()) {
        usePath(p);
        check(want, f(), p);
    }
    usePath(fastestPath());
}

template <typename T> void expectSame(const std::vector<T>& want, const std::vector<T>& got, Path p) {
    EXPECT_EQ(got, want) << "path " << static_cast<int>(p);
}

void expectClose(const std::vector<float>& want, const std::vector<float>& got, Path p, float rel,
                 float abs) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], abs + rel * std::abs(want[i]))
            << "at " << i << " path " << static_cast<int>(p);
}

std::vector<float> randomFloats(std::mt19937& rng, std::size_t n, float lo, float hi) {
    std::vector<float> v(n);
    for (auto& x : v)
        x = std::uniform_real_distribution<float>(lo, hi)(rng);
    return v;
}

TEST(QuantKernelPaths, IntegerProductsAreExactForEveryShape) {
    struct Case {
        std::int64_t m, k, n;
        bool isSigned;
        int aZero, bZero;
    };
    const std::vector<Case> cases = {
        {1, 4, 1, false, 0, 0},
        {3, 7, 9, true, 255, -128},
        {4, 64, 16, false, 128, 255},
        {5, 66, 31, true, 17, 5},
        {9, 512, 40, false, 3, 128},
        {2, 2048, 8, true, 255, 127},
        {16, 64, 16, true, 1, -1},
        {37, 128, 48, false, 200, 7},
        {64, 512, 32, true, 255, -128},
        // Many rows by four column blocks at a time, with rows and blocks left over.
        {23, 68, 130, false, 9, 200},
        {7, 512, 64, true, 255, -128},
        {12, 2048, 80, false, 0, 255},
        {5, 36, 256, true, 128, 3},
        // Rows enough for the AVX2 path's 16-bit copy of the weights, with rows and columns left over.
        {64, 36, 8, false, 0, 0},
        {71, 68, 130, true, 255, -128},
        {100, 2048, 40, false, 17, 255}};
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        std::vector<std::uint8_t> a(static_cast<std::size_t>(c.m * c.k)),
            b(static_cast<std::size_t>(c.k * c.n));
        for (auto& x : a)
            x = static_cast<std::uint8_t>(rng());
        for (auto& x : b)
            x = static_cast<std::uint8_t>(rng());
        // The largest products, where a 16-bit pair sum would overflow.
        std::fill(a.begin(), a.begin() + std::min<std::int64_t>(c.k, 8), 255);
        for (std::int64_t r = 0; r < std::min<std::int64_t>(c.k, 8); ++r)
            b[static_cast<std::size_t>(r * c.n)] = c.isSigned ? 0x80 : 0;
        const auto packed = packInt8(b.data(), c.isSigned, c.k, c.n, c.n, 1, c.bZero);
        comparePaths<std::int32_t>(
            [&] {
                std::vector<std::int32_t> out(static_cast<std::size_t>(c.m * c.n));
                gemmU8(a.data(), c.k, c.m, c.aZero, packed, out.data(), c.n);
                return out;
            },
            expectSame<std::int32_t>);
        // Made by the AVX2 product of many rows, and only by it.
        if (pathAvailable(Path::avx2)) {
            EXPECT_EQ(packed.wide->values.empty(), c.m < wideRowsFrom) << c.m << " rows";
        }
    }
}

// Products that start together on the AVX2 path share one 16-bit copy of the weights, made by whichever
// comes first while the others wait for it.
TEST(QuantKernelPaths, ProductsStartingTogetherShareTheWeightsCopy) {
    if (!pathAvailable(Path::avx2)) GTEST_SKIP() << "no AVX2 here";
    const std::int64_t m = wideRowsFrom + 5, k = 132, n = 72;
    std::mt19937 rng(5);
    std::vector<std::uint8_t> a(static_cast<std::size_t>(m * k)), b(static_cast<std::size_t>(k * n));
    for (auto& x : a)
        x = static_cast<std::uint8_t>(rng());
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    const auto packed = packInt8(b.data(), false, k, n, n, 1, 131);
    std::vector<std::int32_t> want(static_cast<std::size_t>(m * n));
    usePath(Path::plain);
    gemmU8(a.data(), k, m, 9, packed, want.data(), n);
    usePath(Path::avx2);
    std::vector<std::vector<std::int32_t>> got(4, std::vector<std::int32_t>(want.size()));
    {
        std::vector<std::jthread> runs;
        for (auto& out : got)
            runs.emplace_back([&] { gemmU8(a.data(), k, m, 9, packed, out.data(), n); });
    }
    usePath(fastestPath());
    for (const auto& out : got)
        EXPECT_EQ(out, want);
}

// The packed layout read back element by element: blocks of 16 columns, groups of 4 rows, zeros past the
// matrix, unsigned bytes shifted by 128, and each column's sum; from row-major and transposed sources. The
// AVX2 path's 16-bit copy holds the same values in blocks of 8 columns.
TEST(QuantKernelPaths, PackingPlacesEveryWeight) {
    struct Case {
        std::int64_t k, n;
        bool transposed, isSigned;
    };
    const std::vector<Case> cases = {{1, 1, false, false},   {4, 16, false, true},   {5, 17, false, false},
                                     {3, 15, true, true},    {64, 48, false, false}, {66, 31, true, false},
                                     {512, 40, false, true}, {9, 130, true, true}};
    std::mt19937 rng(21);
    for (const auto& c : cases) {
        std::vector<std::uint8_t> b(static_cast<std::size_t>(c.k * c.n));
        for (auto& x : b)
            x = static_cast<std::uint8_t>(rng());
        const std::int64_t rowStride = c.transposed ? 1 : c.n, colStride = c.transposed ? c.k : 1;
        const auto p = packInt8(b.data(), c.isSigned, c.k, c.n, rowStride, colStride, 7);
        ASSERT_EQ(p.groups, (c.k + 3) / 4);
        ASSERT_EQ(p.blocks, (c.n + 15) / 16);
        ASSERT_EQ(p.data.size(), static_cast<std::size_t>(p.blocks * p.groups * 64));
        EXPECT_EQ(p.zero, c.isSigned ? 7 : 7 - 128);
        for (std::int64_t col = 0; col < p.blocks * 16; ++col) {
            std::int32_t sum = 0;
            for (std::int64_t r = 0; r < p.groups * 4; ++r) {
                std::int32_t want = 0;
                if (r < c.k && col < c.n) {
                    const std::uint8_t byte = b[static_cast<std::size_t>(r * rowStride + col * colStride)];
                    want = c.isSigned ? static_cast<std::int8_t>(byte) : byte - 128;
                }
                sum += want;
                const auto at =
                    static_cast<std::size_t>(((col / 16 * p.groups + r / 4) * 16 + col % 16) * 4 + r % 4);
                ASSERT_EQ(p.data[at], want)
                    << "k " << c.k << " n " << c.n << " row " << r << " column " << col;
                // The 16-bit copy, in blocks of 8 columns.
                const auto at16 =
                    static_cast<std::size_t>(((col / 8 * p.groups + r / 4) * 8 + col % 8) * 4 + r % 4);
                ASSERT_EQ(wideWeights(p)[at16], want)
                    << "16-bit, k " << c.k << " n " << c.n << " row " << r << " column " << col;
            }
            if (col < c.n) {
                EXPECT_EQ(p.columnSums[static_cast<std::size_t>(col)], sum) << "column " << col;
            }
        }
    }
}

TEST(QuantKernelPaths, FloatProductsAgree) {
    std::mt19937 rng(12);
    struct Case {
        std::int64_t m, n, k;
    };
    for (const auto& c :
         std::vector<Case>{{1, 1, 1}, {1, 7, 9}, {2, 33, 64}, {3, 70, 17}, {2, 20, 16}, {1, 1500, 64}}) {
        const auto a = randomFloats(rng, static_cast<std::size_t>(c.m * c.k), -1, 1);
        const auto b = randomFloats(rng, static_cast<std::size_t>(c.k * c.n), -1, 1);
        for (bool transposed : {false, true})
            comparePaths<float>(
                [&] {
                    std::vector<float> out(static_cast<std::size_t>(c.m * c.n));
                    gemmFewRows(a.data(), c.k, b.data(), transposed ? c.k : c.n, transposed, out.data(), c.n,
                                c.m, c.n, c.k);
                    return out;
                },
                [&](const auto& want, const auto& got, Path p) { expectClose(want, got, p, 1e-5f, 1e-5f); });
    }
    // A dequantised byte table, both kinds of byte, columns past a whole number of blocks.
    for (bool isSigned : {false, true}) {
        const std::int64_t k = 37, n = 53, m = 2;
        std::vector<std::uint8_t> table(static_cast<std::size_t>(k * n));
        for (auto& t : table)
            t = static_cast<std::uint8_t>(rng());
        const auto packed = packDequant(table.data(), isSigned, k, n, 0.02f, isSigned ? -3 : 131);
        const auto a = randomFloats(rng, static_cast<std::size_t>(m * k), -1, 1);
        comparePaths<float>(
            [&] {
                std::vector<float> out(static_cast<std::size_t>(m * n));
                gemmDequant(a.data(), k, m, packed, out.data(), n);
                return out;
            },
            [&](const auto& want, const auto& got, Path p) { expectClose(want, got, p, 1e-5f, 1e-5f); });
    }
}

// A token table's product at widths around the kernels' four-block groups (64 columns) and a block's tail:
// each path near the sum written out, and the vector paths bit for bit alike, since every column sums its
// rows in the same order on each (a decoder's logits, and so its tokens, don't depend on the CPU).
TEST(QuantKernelPaths, TableProductsAgreeBitForBitAcrossVectorPaths) {
    std::mt19937 rng(74);
    struct Case {
        std::int64_t m, k, n;
        bool isSigned;
    };
    for (const auto& c : std::vector<Case>{{1, 512, 64, false},
                                           {1, 512, 65, true},
                                           {1, 70, 127, false},
                                           {2, 96, 176, true},
                                           {1, 3, 200, false},
                                           {1, 130, 1000, false}}) {
        std::vector<std::uint8_t> table(static_cast<std::size_t>(c.n * c.k));
        for (auto& t : table)
            t = static_cast<std::uint8_t>(rng());
        const std::int32_t zero = c.isSigned ? -3 : 131;
        const float scale = 0.02f;
        const auto packed = packDequant(table.data(), c.isSigned, c.k, c.n, scale, zero, true);
        const auto a = randomFloats(rng, static_cast<std::size_t>(c.m * c.k), -1, 1);
        std::vector<std::vector<float>> vectorPaths;
        for (Path p : fasterPaths()) {
            if (p > Path::avx512) continue;
            usePath(p);
            // Filled first: a column the kernel skipped would keep the marker.
            std::vector<float> out(static_cast<std::size_t>(c.m * c.n), -12345.0f);
            gemmDequant(a.data(), c.k, c.m, packed, out.data(), c.n);
            for (std::int64_t i = 0; i < c.m; ++i)
                for (std::int64_t j = 0; j < c.n; ++j) {
                    double sum = 0;
                    for (std::int64_t r = 0; r < c.k; ++r) {
                        const std::uint8_t byte = table[static_cast<std::size_t>(j * c.k + r)];
                        const int v = c.isSigned ? static_cast<std::int8_t>(byte) : byte;
                        sum += double(a[static_cast<std::size_t>(i * c.k + r)]) * (v - zero);
                    }
                    const double got = out[static_cast<std::size_t>(i * c.n + j)];
                    ASSERT_NEAR(got, sum * scale, 1e-3 + 1e-5 * std::abs(sum * scale))
                        << "row " << i << " column " << j << " of " << c.n << ", path "
                        << static_cast<int>(p);
                }
            vectorPaths.push_back(std::move(out));
        }
        usePath(fastestPath());
        for (std::size_t v = 1; v < vectorPaths.size(); ++v)
            EXPECT_EQ(0, std::memcmp(vectorPaths[v].data(), vectorPaths[0].data(),
                                     vectorPaths[0].size() * sizeof(float)))
                << c.n << " columns";
    }
}

TEST(QuantKernelPaths, HalfPrecisionRoundsToNearestEven) {
    struct Case {
        float x;
        std::uint16_t half;
    };
    const std::vector<Case> cases = {
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {-0.0f, 0x8000},
        {1.0f / 3, 0x3555},
        {1.0f + 0x1p-11f, 0x3c00},            // a tie: down to the even mantissa
        {1.0f + 3 * 0x1p-11f, 0x3c02},        // a tie: up to the even mantissa
        {1.0f + 0x1p-11f + 0x1p-20f, 0x3c01}, // just above a tie
        {65504.0f, 0x7bff},
        {65519.0f, 0x7bff},
        {65520.0f, 0x7c00}, // overflows to infinity
        {-1e9f, 0xfc00},
        {INFINITY, 0x7c00},
        {0x1p-14f, 0x0400},     // the smallest normal
        {0x1p-24f, 0x0001},     // the smallest subnormal
        {0x1p-25f, 0x0000},     // a tie below it: to zero
        {3 * 0x1p-25f, 0x0002}, // a tie: up to the even one
        {0x1p-26f, 0x0000},
        {1023 * 0x1p-24f + 0x1p-25f, 0x0400}, // the largest subnormal's tie rounds into the normals
    };
    std::vector<float> x;
    for (const auto& c : cases)
        x.push_back(c.x);
    comparePaths<std::uint16_t>(
        [&] {
            std::vector<std::uint16_t> y(x.size());
            toHalf(x.data(), y.data(), static_cast<std::int64_t>(x.size()));
            for (std::size_t i = 0; i < cases.size(); ++i)
                EXPECT_EQ(y[i], cases[i].half) << "case " << i;
            return y;
        },
        expectSame<std::uint16_t>);
    // Random bit patterns (not-a-number payloads, subnormals and overflow included) agree with the CPU's
    // own conversion, and every half widens to a float that converts back to it.
    std::mt19937 rng(21);
    std::vector<float> bits(100003);
    for (auto& f : bits) {
        const std::uint32_t u = static_cast<std::uint32_t>(rng());
        std::memcpy(&f, &u, sizeof f);
    }
    comparePaths<std::uint16_t>(
        [&] {
            std::vector<std::uint16_t> y(bits.size());
            toHalf(bits.data(), y.data(), static_cast<std::int64_t>(bits.size()));
            return y;
        },
        expectSame<std::uint16_t>);
    std::vector<std::uint16_t> all(65536);
    for (std::size_t h = 0; h < all.size(); ++h)
        all[h] = static_cast<std::uint16_t>(h);
    std::vector<float> wide(all.size());
    fromHalf(all.data(), wide.data(), static_cast<std::int64_t>(all.size()));
    for (std::size_t h = 0; h < all.size(); ++h) {
        const bool nan = (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0;
        EXPECT_EQ(std::isnan(wide[h]), nan) << h;
        EXPECT_EQ(floatToHalf(wide[h]), nan ? all[h] | 0x200 : all[h]) << h;
    }
}

// Half-precision matrices give on every path exactly what the same path gives for their values as floats.
TEST(QuantKernelPaths, HalfPrecisionProductsMatchTheirFloatValues) {
    std::mt19937 rng(22);
    struct Case {
        std::int64_t m, n, k;
    };
    for (const auto& c : std::vector<Case>{{1, 1, 1}, {1, 7, 9}, {2, 33, 64}, {3, 70, 17}, {1, 1500, 64}}) {
        const auto a = randomFloats(rng, static_cast<std::size_t>(c.m * c.k), -1, 1);
        const auto b = randomFloats(rng, static_cast<std::size_t>(c.k * c.n), -3, 3);
        std::vector<std::uint16_t> half(b.size());
        std::vector<float> widened(b.size());
        toHalf(b.data(), half.data(), static_cast<std::int64_t>(b.size()));
        fromHalf(half.data(), widened.data(), static_cast<std::int64_t>(half.size()));
        for (bool transposed : {false, true}) {
            const std::int64_t ldb = transposed ? c.k : c.n;
            auto run = [&](auto* matrix) {
                std::vector<float> out(static_cast<std::size_t>(c.m * c.n));
                gemmFewRows(a.data(), c.k, matrix, ldb, transposed, out.data(), c.n, c.m, c.n, c.k);
                return out;
            };
            for (Path p : [] {
                     auto all = fasterPaths();
                     all.insert(all.begin(), Path::plain);
                     return all;
                 }()) {
                usePath(p);
                EXPECT_EQ(run(half.data()), run(widened.data()))
                    << "path " << static_cast<int>(p) << " " << c.m << "×" << c.k << "×" << c.n
                    << (transposed ? "ᵀ" : "");
            }
            usePath(fastestPath());
        }
    }
}

// GELU in one pass against its steps taken one pass each on the same path (bit for bit: each step rounds as
// its own pass does), and against the formula in double; lengths past the 8- and 16-lane vectors.
TEST(QuantKernelPaths, GeluInOnePassEqualsItsStepsOneByOne) {
    std::mt19937 rng(23);
    const float root2 = 1.41421354f, one = 1.0f, half = 0.5f;
    for (const std::int64_t n : {1, 7, 8, 15, 16, 17, 33, 100, 2048}) {
        const auto x = randomFloats(rng, static_cast<std::size_t>(n), -7, 7);
        for (const Path p : std::vector<Path>{Path::plain, Path::avx2, Path::avx512}) {
            if (p > fastestPath()) continue;
            usePath(p);
            std::vector<float> steps(static_cast<std::size_t>(n)), e(steps.size()),
                fused(steps.size() + 1, -9.0f);
            binaryRow(Binary::div, x.data(), 1, &root2, 0, steps.data(), n);
            erf(steps.data(), e.data(), n);
            binaryRow(Binary::add, e.data(), 1, &one, 0, e.data(), n);
            binaryRow(Binary::mul, x.data(), 1, e.data(), 1, steps.data(), n);
            binaryRow(Binary::mul, steps.data(), 1, &half, 0, steps.data(), n);
            gelu(x.data(), root2, one, half, fused.data(), n);
            EXPECT_EQ(fused[static_cast<std::size_t>(n)], -9.0f) << "wrote past " << n;
            fused.pop_back();
            EXPECT_EQ(fused, steps) << n << " path " << static_cast<int>(p);
            for (std::int64_t i = 0; i < n; ++i) {
                const double v = x[static_cast<std::size_t>(i)];
                const double want = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
                ASSERT_NEAR(fused[static_cast<std::size_t>(i)], want, 1e-6 + 1e-6 * std::abs(want)) << i;
            }
        }
    }
    usePath(fastestPath());
}

TEST(QuantKernelPaths, ElementwiseStepsAgree) {
    std::mt19937 rng(13);
    for (std::int64_t n : {1, 5, 8, 21, 64, 1500}) {
        const auto x = randomFloats(rng, static_cast<std::size_t>(n), -6, 6);
        const auto y = randomFloats(rng, static_cast<std::size_t>(n), 0.5f, 3);
        // Arithmetic (with a broadcast scalar on either side) and int32 → float are exact on every path.
        for (Binary op : {Binary::add, Binary::sub, Binary::mul, Binary::div})
            for (auto [sx, sy] : {std::pair{1, 1}, std::pair{0, 1}, std::pair{1, 0}})
                comparePaths<float>(
                    [&] {
                        std::vector<float> z(static_cast<std::size_t>(n));
                        binaryRow(op, x.data(), sx, y.data(), sy, z.data(), n);
                        return z;
                    },
                    expectSame<float>);
        std::vector<std::int32_t> ints(static_cast<std::size_t>(n));
        for (auto& v : ints)
            v = static_cast<std::int32_t>(rng());
        comparePaths<float>(
            [&] {
                std::vector<float> z(static_cast<std::size_t>(n));
                int32ToFloat(ints.data(), z.data(), n);
                return z;
            },
            expectSame<float>);
        // Quantisation divides and rounds as the plain path does, so its bytes and parameters are the same.
        comparePaths<std::uint8_t>(
            [&] {
                std::vector<std::uint8_t> q(static_cast<std::size_t>(n) + 2);
                const auto params = dynamicQuantize(x.data(), n, q.data());
                std::memcpy(&q[static_cast<std::size_t>(n)], &params.zero, 1);
                q[static_cast<std::size_t>(n) + 1] =
                    static_cast<std::uint8_t>(std::lround(params.scale * 1e4f));
                return q;
            },
            expectSame<std::uint8_t>);
        // erf and softmax are approximations of a few ulp.
        comparePaths<float>(
            [&] {
                std::vector<float> z(static_cast<std::size_t>(n));
                erf(x.data(), z.data(), n);
                return z;
            },
            [&](const auto& want, const auto& got, Path p) { expectClose(want, got, p, 1e-6f, 1e-6f); });
        comparePaths<float>(
            [&] {
                std::vector<float> z(2);
                rowMeans(x.data(), z.data(), 2, n / 2);
                return z;
            },
            [&](const auto& want, const auto& got, Path p) { expectClose(want, got, p, 1e-5f, 1e-6f); });
        comparePaths<float>(
            [&] {
                std::vector<float> z(x);
                softmaxRows(z.data(), z.data(), 1, n);
                return z;
            },
            [&](const auto& want, const auto& got, Path p) { expectClose(want, got, p, 1e-5f, 1e-9f); });
        // The undivided softmax of two rows (the second far below the first), with each row's 1 / sum
        // after it: the same probabilities once divided on every path.
        std::vector<float> two(x);
        two.insert(two.end(), x.begin(), x.end());
        for (std::int64_t j = 0; j < n; ++j)
            two[static_cast<std::size_t>(n + j)] -= 80 + static_cast<float>(j % 7) * 3;
        auto expRowsOf = [&] {
            std::vector<float> z(two.size() + 2);
            expRows(two.data(), z.data(), 2, n, &z[two.size()]);
            return z;
        };
        comparePaths<float>(expRowsOf, [&](const auto& want, const auto& got, Path p) {
            expectClose(want, got, p, 1e-5f, 1e-9f);
        });
        for (Path p : std::vector<Path>{Path::plain, fastestPath()}) {
            usePath(p);
            const auto z = expRowsOf();
            std::vector<float> divided(two.size()), soft(two);
            for (std::size_t i = 0; i < two.size(); ++i)
                divided[i] = z[i] * z[two.size() + i / static_cast<std::size_t>(n)];
            softmaxRows(soft.data(), soft.data(), 2, n);
            expectClose(soft, divided, p, 1e-6f, 1e-9f);
        }
        usePath(fastestPath());
    }
}

// A row's sum in the order every vector path takes it: 16 lanes in `sets` accumulators that take 16 values
// in turn, whole 16s left over to the first, the last few to `partialTo`; the sets added pairwise, then the
// lanes, halving (a mean) or one after another (a softmax).
float vectorSum(const float* v, std::int64_t n, int sets, int partialTo, bool halving) {
    float acc[4][16] = {};
    std::int64_t j = 0;
    for (; j + 16 * sets <= n; j += 16 * sets)
        for (int s = 0; s < sets; ++s)
            for (int l = 0; l < 16; ++l)
                acc[s][l] += v[j + 16 * s + l];
    for (; j + 16 <= n; j += 16)
        for (int l = 0; l < 16; ++l)
            acc[0][l] += v[j + l];
    for (int l = 0; j + l < n; ++l)
        acc[partialTo][l] += v[j + l];
    float lane[16];
    for (int l = 0; l < 16; ++l)
        lane[l] = sets == 2 ? acc[0][l] + acc[1][l] : (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
    if (!halving) {
        float sum = 0;
        for (float x : lane)
            sum += x;
        return sum;
    }
    for (int w = 8; w > 0; w /= 2)
        for (int l = 0; l < w; ++l)
            lane[l] += lane[l + w];
    return lane[0];
}

// The float steps of a layer norm, an attention and a GELU give the same bits on every vector path: a row
// summed in another order moves a mean or a probability by a rounding step, the 8-bit quantisation after it
// flips values, and a CPU without AVX-512 then encodes speech otherwise. So the sums follow one order
// (checked here on whichever vector paths the CPU has) and the paths are compared with one another. Lengths
// straddle the 8 and 16 lanes and the 32 and 64 values the sums take per step; the values span decades, so
// that any other order rounds otherwise.
TEST(QuantKernelPaths, VectorPathsGiveTheFloatStepsBitForBit) {
    const auto paths = fasterPaths();
    if (paths.empty()) GTEST_SKIP() << "no vector path on this CPU";
    std::mt19937 rng(29);
    for (const std::int64_t n : {1, 7, 9, 16, 17, 31, 33, 63, 65, 100, 512, 1500, 2048}) {
        auto x = randomFloats(rng, static_cast<std::size_t>(2 * n), -6, 6);
        for (auto& v : x)
            v *= std::exp(std::uniform_real_distribution<float>(-6, 2)(rng));
        const auto size = static_cast<std::size_t>(2 * n);
        auto steps = [&] {
            std::vector<float> means(2), e(size), g(size), soft(size), undivided(size + 2);
            rowMeans(x.data(), means.data(), 2, n);
            erf(x.data(), e.data(), 2 * n);
            gelu(x.data(), 1.41421354f, 1.0f, 0.5f, g.data(), 2 * n);
            softmaxRows(x.data(), soft.data(), 2, n);
            expRows(x.data(), undivided.data(), 2, n, undivided.data() + size);
            for (std::int64_t r = 0; r < 2; ++r) {
                EXPECT_EQ(means[static_cast<std::size_t>(r)],
                          vectorSum(x.data() + r * n, n, 2, 0, true) / static_cast<float>(n))
                    << "mean of " << n;
                EXPECT_EQ(undivided[size + static_cast<std::size_t>(r)],
                          1.0f / vectorSum(undivided.data() + r * n, n, 4, 1, false))
                    << "softmax sum of " << n;
            }
            std::vector<std::uint32_t> bits;
            for (const auto* part : {&means, &e, &g, &soft, &undivided}) {
                const auto at = bits.size();
                bits.resize(at + part->size());
                std::memcpy(bits.data() + at, part->data(), part->size() * sizeof(float));
            }
            return bits;
        };
        usePath(paths.front());
        const auto want = steps();
        for (const Path p : paths) {
            usePath(p);
            const auto got = steps();
            const auto at = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
            EXPECT_EQ(at, static_cast<std::ptrdiff_t>(got.size()))
                << n << " values: path " << static_cast<int>(p) << " differs at " << at;
        }
    }
    usePath(fastestPath());
}

// Split bf16 products on AMX tiles: within 2⁻¹⁶ of Σ|a·b| of the exact product (plain bf16 is 2⁻⁸ off), for
// values over six decades; B packed by columns and by rows alike; padding adds nothing.
TEST(SplitProducts, NearlyExactForAnyShapeAndScale) {
    if (!splitProductsAvailable()) GTEST_SKIP() << "no AMX-BF16 here";
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> mantissa(-1, 1), decade(-3, 3);
    auto value = [&] { return mantissa(rng) * std::pow(10.0f, decade(rng)); };
    struct Case {
        std::int64_t k, n;
    };
    for (const auto& [k, n] : {Case{64, 32}, Case{8, 40}, Case{33, 17}, Case{1500, 64}, Case{97, 1}}) {
        SCOPED_TRACE(std::to_string(k) + " × " + std::to_string(n));
        std::vector<float> a(static_cast<std::size_t>(32 * k)), b(static_cast<std::size_t>(k * n));
        for (auto* x : {&a, &b})
            for (auto& e : *x)
                e = value();
        PackedSplit byColumns, byRows;
        packSplit(b.data(), n, false, k, n, byColumns);
        packSplitRows(b.data(), n, k, n, byRows);
        EXPECT_EQ(byColumns.hi, byRows.hi);
        EXPECT_EQ(byColumns.lo, byRows.lo);
        std::vector<float> bt(b.size());
        for (std::int64_t r = 0; r < k; ++r)
            for (std::int64_t c = 0; c < n; ++c)
                bt[static_cast<std::size_t>(c * k + r)] = b[static_cast<std::size_t>(r * n + c)];
        PackedSplit transposed;
        packSplit(bt.data(), k, true, k, n, transposed);
        EXPECT_EQ(transposed.hi, byRows.hi);
        const std::int64_t kp = byRows.kPadded, ldc = byRows.nPadded + 3;
        std::vector<std::uint16_t> hi(static_cast<std::size_t>(32 * kp)), lo(hi.size());
        for (std::int64_t r = 0; r < 32; ++r)
            splitBf16(a.data() + r * k, k, kp, hi.data() + r * kp, lo.data() + r * kp);
        std::vector<float> c(static_cast<std::size_t>(32 * ldc), -1.0f);
        gemmSplit(hi.data(), lo.data(), kp, byRows, c.data(), ldc);
        for (std::int64_t i = 0; i < 32; ++i)
            for (std::int64_t j = 0; j < ldc; ++j) {
                const float got = c[static_cast<std::size_t>(i * ldc + j)];
                if (j >= byRows.nPadded) {
                    ASSERT_EQ(got, -1.0f) << "written past the panel";
                    continue;
                }
                double exact = 0, size = 0;
                for (std::int64_t r = 0; j < n && r < k; ++r) {
                    const double p = double(a[static_cast<std::size_t>(i * k + r)]) *
                                     b[static_cast<std::size_t>(r * n + j)];
                    exact += p, size += std::abs(p);
                }
                ASSERT_NEAR(got, exact, std::ldexp(size, -16)) << i << ", " << j;
            }
    }
}

} // namespace
} // namespace oskel::net::detail::quant
