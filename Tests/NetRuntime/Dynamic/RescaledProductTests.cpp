// A quantised layer's 8-bit product that writes its rescaled floats itself (float(Σ) · scale + bias): the
// kernel on every path against the integer sum written out and the two float steps taken one at a time, and
// the graph's fused run against its nodes run one by one, bit for bit.

#include "Dynamic/DynamicNetwork.hpp"
#include "Kernels/QuantKernels.hpp"
#include "NetTestSupport.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace oskel::net {
namespace {

using test::OnnxWriter;
using Shape = std::vector<std::int64_t>;
using detail::quant::Path;

// float(Σ (a − aZero)(b − bZero)) · scale, then + bias, each step rounded on its own.
std::vector<float> rescaledReference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                                     bool isSigned, std::int64_t m, std::int64_t k, std::int64_t n, int aZero,
                                     int bZero, float scale, const std::vector<float>* bias) {
    std::vector<float> out(static_cast<std::size_t>(m * n));
    for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
            std::int64_t sum = 0;
            for (std::int64_t r = 0; r < k; ++r) {
                const std::uint8_t w = b[static_cast<std::size_t>(r * n + j)];
                const int wv = isSigned ? static_cast<std::int8_t>(w) : w;
                sum += std::int64_t{a[static_cast<std::size_t>(i * k + r)] - aZero} * (wv - bZero);
            }
            volatile float scaled = static_cast<float>(sum) * scale;
            out[static_cast<std::size_t>(i * n + j)] =
                bias ? scaled + (*bias)[static_cast<std::size_t>(j)] : scaled;
        }
    return out;
}

TEST(RescaledProduct, EveryPathGivesTheStepsOneAtATimeBitForBit) {
    struct Case {
        std::int64_t m, k, n;
        bool isSigned, withBias;
        int aZero, bZero;
    };
    // Rows past the 6-row and 32-row tiles, columns past the 16- and 64-column blocks, depth past a group;
    // on the AVX2 path, rows enough for the weights' 16-bit copy and too few.
    const std::vector<Case> cases = {
        {1, 4, 1, false, true, 0, 0},       {5, 7, 17, true, true, 255, -128},
        {7, 64, 64, false, true, 128, 255}, {13, 68, 130, true, false, 3, 5},
        {37, 512, 80, false, true, 200, 7}, {6, 2048, 64, true, true, 255, 127},
        {40, 128, 200, true, false, 1, -1}, {33, 64, 48, false, true, 9, 200},
        {70, 68, 130, true, true, 3, 5},    {64, 2048, 24, false, false, 200, 7}};
    std::mt19937 rng(31);
    for (const auto& c : cases) {
        std::vector<std::uint8_t> a(static_cast<std::size_t>(c.m * c.k)),
            b(static_cast<std::size_t>(c.k * c.n));
        for (auto& x : a)
            x = static_cast<std::uint8_t>(rng());
        for (auto& x : b)
            x = static_cast<std::uint8_t>(rng());
        std::vector<float> bias(static_cast<std::size_t>(c.n));
        for (auto& x : bias)
            x = std::uniform_real_distribution<float>(-3, 3)(rng);
        const float scale = 0.000137f;
        const auto want = rescaledReference(a, b, c.isSigned, c.m, c.k, c.n, c.aZero, c.bZero, scale,
                                            c.withBias ? &bias : nullptr);
        const auto packed = detail::quant::packInt8(b.data(), c.isSigned, c.k, c.n, c.n, 1, c.bZero);
        for (const Path p : test::kernelPaths()) {
            detail::quant::usePath(p);
            // Written into a wider array: the columns past n stay untouched.
            const std::int64_t ldc = c.n + 3;
            std::vector<float> got(static_cast<std::size_t>(c.m * ldc), -7.0f);
            detail::quant::gemmU8Scaled(a.data(), c.k, c.m, c.aZero, packed, scale,
                                        c.withBias ? bias.data() : nullptr, got.data(), ldc);
            for (std::int64_t i = 0; i < c.m; ++i) {
                for (std::int64_t j = 0; j < c.n; ++j)
                    ASSERT_EQ(got[static_cast<std::size_t>(i * ldc + j)],
                              want[static_cast<std::size_t>(i * c.n + j)])
                        << c.m << "x" << c.k << "x" << c.n << " at " << i << "," << j << " path "
                        << static_cast<int>(p);
                for (std::int64_t j = c.n; j < ldc; ++j)
                    ASSERT_EQ(got[static_cast<std::size_t>(i * ldc + j)], -7.0f) << "past row " << i;
            }
        }
    }
    detail::quant::usePath(detail::quant::fastestPath());
}

// DynamicQuantizeLinear's pattern after a product: Mul of the two scales, MatMulInteger by constant weights,
// Cast, Mul, Add of the bias, then what follows in a layer (nothing, a residual, GELU).
enum class After { nothing, residual, gelu };

OnnxWriter layerGraph(std::int64_t k, std::int64_t n, const std::vector<std::uint8_t>& weights,
                      const std::vector<float>& bias, After after) {
    OnnxWriter w;
    w.input("a", {1, -1, k}, OnnxWriter::uint8);
    w.input("za", {}, OnnxWriter::uint8);
    w.input("sa", {});
    w.input("residual", {1, -1, n});
    w.initializerRaw("w", {k, n}, OnnxWriter::int8, weights.data(), weights.size());
    const std::uint8_t zb = 3;
    w.initializerRaw("zb", {}, OnnxWriter::int8, &zb, 1);
    w.initializer("sb", {}, {0.0021f});
    w.initializer("bias", {n}, bias);
    w.initializer("root2", {}, {1.41421354f});
    w.initializer("one", {}, {1.0f});
    w.initializer("half", {}, {0.5f});
    w.node("Mul", {"sa", "sb"}, {"scale"});
    w.node("MatMulInteger", {"a", "w", "za", "zb"}, {"product"});
    w.node("Cast", {"product"}, {"f"}, {OnnxWriter::i("to", OnnxWriter::float32)});
    w.node("Mul", {"f", "scale"}, {"scaled"});
    w.node("Add", {"bias", "scaled"}, {"h"});
    switch (after) {
    case After::nothing:
        w.node("Identity", {"h"}, {"out"});
        break;
    case After::residual:
        w.node("Add", {"h", "residual"}, {"out"});
        break;
    case After::gelu:
        w.node("Div", {"h", "root2"}, {"d"});
        w.node("Erf", {"d"}, {"e"});
        w.node("Add", {"e", "one"}, {"e1"});
        w.node("Mul", {"h", "e1"}, {"g"});
        w.node("Mul", {"g", "half"}, {"out"});
        break;
    }
    w.output("out");
    return w;
}

TEST(RescaledProduct, FusedLayerEqualsItsNodesOneByOne) {
    // Asking for the integer product runs the chain's nodes one by one; without it, the product writes the
    // rescaled floats. Both give the same floats, bit for bit, on every path, and the formula's values.
    std::mt19937 rng(41);
    for (const After after : {After::nothing, After::residual, After::gelu})
        for (const auto& [t, k, n] :
             std::vector<std::tuple<int, int, int>>{{1, 16, 40}, {37, 68, 130}, {9, 512, 64}}) {
            std::vector<std::uint8_t> weights(static_cast<std::size_t>(k * n));
            for (auto& x : weights)
                x = static_cast<std::uint8_t>(rng());
            std::vector<float> bias(static_cast<std::size_t>(n)), residual(static_cast<std::size_t>(t * n));
            for (auto* v : {&bias, &residual})
                for (auto& x : *v)
                    x = std::uniform_real_distribution<float>(-1, 1)(rng);
            Tensor a(ElementType::uint8, {1, t, k});
            for (std::int64_t i = 0; i < a.size(); ++i)
                a.data<std::uint8_t>()[i] = static_cast<std::uint8_t>(rng());
            Tensor za(ElementType::uint8, {});
            za.data<std::uint8_t>()[0] = 131;
            const float sa = 0.0173f;
            const std::vector<Tensor> in = {a, za, Tensor::floats({}, std::vector<float>{sa}),
                                            Tensor::floats({1, t, n}, residual)};
            const auto net = DynamicNetwork::load(layerGraph(k, n, weights, bias, after).bytes(11));
            for (const Path p : test::kernelPaths()) {
                detail::quant::usePath(p);
                DynamicState state(net);
                const auto fused = state.run(in, std::vector<std::string>{"out"});
                const auto oneByOne = state.run(in, std::vector<std::string>{"out", "product"});
                ASSERT_EQ(fused[0].shape(), (Shape{1, t, n}));
                const std::vector<float> got(fused[0].data<float>(),
                                             fused[0].data<float>() + fused[0].size());
                const std::vector<float> ref(oneByOne[0].data<float>(),
                                             oneByOne[0].data<float>() + oneByOne[0].size());
                EXPECT_EQ(got, ref) << t << "x" << k << "x" << n << " after " << static_cast<int>(after)
                                    << " path " << static_cast<int>(p);
                for (int i = 0; i < t; ++i)
                    for (int j = 0; j < n; ++j) {
                        double h =
                            double(oneByOne[1].data<std::int32_t>()[i * n + j]) * (sa * 0.0021f) + bias[j];
                        if (after == After::residual) h += residual[static_cast<std::size_t>(i * n + j)];
                        if (after == After::gelu) h = h * 0.5 * (1 + std::erf(h / std::sqrt(2.0)));
                        ASSERT_NEAR(got[static_cast<std::size_t>(i * n + j)], h, 1e-5 * std::abs(h) + 1e-5)
                            << i << "," << j;
                    }
            }
        }
    detail::quant::usePath(detail::quant::fastestPath());
}

} // namespace
} // namespace oskel::net
