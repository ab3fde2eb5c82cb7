// The dynamic runtime on small graphs written here: typed tensors, shapes that change between runs, the
// quantised operators (exact integers), If with its branches, constant folding, and bad models or calls.

#include "Dynamic/DynamicNetwork.hpp"
#include "Kernels/QuantKernels.hpp"
#include "NetTestSupport.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>

namespace oskel::net {
namespace {

using test::OnnxWriter;
using test::values;
using Shape = std::vector<std::int64_t>;
using detail::quant::Path;

// All tests here but the corruption test serialise their graphs through this one call; that test
// calls bytes(11) itself.
std::vector<std::byte> bytesOf(const OnnxWriter& w) {
    return w.bytes(11);
}

// Loads a new network and builds a new state on each call, so nothing from one call is seen by the
// next; tests that reuse a state across runs build DynamicState themselves.
std::vector<Tensor> run(const OnnxWriter& w, const std::vector<Tensor>& inputs,
                        const std::vector<std::string>& wanted) {
    DynamicState state(DynamicNetwork::load(bytesOf(w)));
    return state.run(inputs, wanted);
}

// Writes each int into the tensor's raw bytes as uint8, so it suits only one-byte element types. A
// negative value for an int8 tensor, such as -128, becomes the byte 0x80, its two's-complement
// pattern. v must hold no more values than the tensor has elements.
Tensor bytesTensor(ElementType type, Shape shape, const std::vector<int>& v) {
    Tensor t(type, std::move(shape));
    for (std::size_t i = 0; i < v.size(); ++i)
        static_cast<std::uint8_t*>(const_cast<void*>(t.raw()))[i] = static_cast<std::uint8_t>(v[i]);
    return t;
}

// Returns the message of an Error thrown by f, or "(no error)" when f returns, so a find() for an
// expected message then fails; exceptions of other types are not caught here.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Each case's values span exactly 255 (0 to 255, -2.5 to 252.5, -3.5 to 251.5), which is why the
// scale checked below comes out 1 and the bytes show the rounding and clamping alone.
TEST(DynamicQuantize, RoundsHalvesToEvenAndSaturates) {
    OnnxWriter w;
    w.input("x", {-1});
    w.node("DynamicQuantizeLinear", {"x"}, {"y", "scale", "zero"});
    w.output("y");
    struct Case {
        std::vector<float> x;
        int zero;
        std::vector<int> y;
    };
    // Scale 1 in every case; the zero points 2 (from 2.5) and 4 (from 3.5) round to even too, and the last
    // row's 251.5 → 252 + 4 saturates at 255.
    const std::vector<Case> cases = {
        {{0, 0.5f, 1.5f, 2.5f, 3.5f, 100.5f, 101.5f, 254.5f, 255}, 0, {0, 0, 2, 2, 4, 100, 102, 254, 255}},
        {{-2.5f, 252.5f, -1.5f, -0.5f, 0.5f, 10.5f}, 2, {0, 254, 0, 2, 2, 12}},
        {{-3.5f, 251.5f, 0.5f, 1.5f}, 4, {0, 255, 4, 6}},
    };
    // Loaded once; each path and case then gets a fresh DynamicState built from the same network.
    auto net = DynamicNetwork::load(bytesOf(w));
    for (const Path path : test::kernelPaths()) {
        // usePath changes the kernel path used by the runs that follow; the loop covers every path
        // test::kernelPaths lists.
        detail::quant::usePath(path);
        for (const auto& c : cases) {
            // Repeated past a vector's width, so the vector path (not only its scalar tail) sees every value.
            std::vector<float> x;
            std::vector<int> want;
            for (int r = 0; r < 5; ++r) {
                x.insert(x.end(), c.x.begin(), c.x.end());
                want.insert(want.end(), c.y.begin(), c.y.end());
            }
            DynamicState state(net);
            const auto out =
                state.run(std::vector<Tensor>{Tensor::floats({static_cast<std::int64_t>(x.size())}, x)},
                          std::vector<std::string>{"y", "scale", "zero"});
            EXPECT_EQ(out[1].data<float>()[0], 1.0f);
            // Repeating a case five times leaves its range unchanged, so the zero point is the
            // single case's value.
            EXPECT_EQ(out[2].data<std::uint8_t>()[0], c.zero);
            const auto y = values<std::uint8_t>(out[0]);
            EXPECT_EQ(std::vector<int>(y.begin(), y.end()), want) << " path " << static_cast<int>(path);
        }
    }
    // Sets the path choice back to the fastest, so tests that follow do not run on the last path
    // looped over.
    detail::quant::usePath(detail::quant::fastestPath());
}

// Σ (a − za)(b − zb) by the definition, in 64 bits.
std::vector<std::int64_t> integerProduct(const std::vector<int>& a, const std::vector<int>& b, int m, int k,
                                         int n, int za, int zb) {
    // c starts zeroed; a is row-major [m, k] and b row-major [k, n]. Each term is widened to 64
    // bits before multiplying, so the reference does not overflow even at a depth of 2048 with
    // terms up to 255 · 255.
    std::vector<std::int64_t> c(static_cast<std::size_t>(m * n));
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            for (int r = 0; r < k; ++r)
                c[static_cast<std::size_t>(i * n + j)] +=
                    std::int64_t{a[static_cast<std::size_t>(i * k + r)] - za} *
                    (b[static_cast<std::size_t>(r * n + j)] - zb);
    return c;
}

TEST(MatMulInteger, SumsAreExactForSignedAndUnsignedWeightsOnEveryPath) {
    // A hand-computed case first: [[1,2],[3,4]] − 1 times [[5,6],[7,8]] − 5.
    {
        OnnxWriter w;
        w.input("a", {2, 2}, OnnxWriter::uint8);
        const std::uint8_t b[] = {5, 6, 7, 8}, za = 1, zb = 5;
        w.initializerRaw("b", {2, 2}, OnnxWriter::uint8, b, 4);
        w.initializerRaw("za", {}, OnnxWriter::uint8, &za, 1);
        w.initializerRaw("zb", {}, OnnxWriter::uint8, &zb, 1);
        w.node("MatMulInteger", {"a", "b", "za", "zb"}, {"c"});
        w.output("c");
        // The zero points reach the node as scalar initializers; the left matrix is the only
        // run-time input.
        const auto c = run(w, {bytesTensor(ElementType::uint8, {2, 2}, {1, 2, 3, 4})}, {"c"});
        // [[0,1],[2,3]] × [[0,1],[2,3]] = [[2,3],[6,11]]
        EXPECT_EQ(values<std::int32_t>(c[0]), (std::vector<std::int32_t>{2, 3, 6, 11}));
    }
    // Extremes and awkward sizes (depth not a multiple of 4, columns not of 16), batched rows, both paths.
    struct Case {
        int m, k, n;
        bool signedWeights;
        int za, zb;
    };
    // The zero points sit at the ends of their ranges in the first two cases (255 with -128, 0
    // with 255); the third sums over a depth of 2048; the last is a 1×3 by 3×1 product.
    const std::vector<Case> cases = {{3, 5, 17, true, 255, -128},
                                     {7, 64, 33, false, 0, 255},
                                     {5, 2048, 20, true, 128, 3},
                                     {1, 3, 1, false, 7, 0}};
    std::mt19937 rng(5);
    for (const auto& c : cases) {
        std::vector<int> a(static_cast<std::size_t>(c.m * c.k)), b(static_cast<std::size_t>(c.k * c.n));
        for (auto& x : a)
            x = static_cast<int>(rng() % 256);
        for (auto& x : b)
            x = c.signedWeights ? static_cast<int>(rng() % 256) - 128 : static_cast<int>(rng() % 256);
        a[0] = 255, b[0] = c.signedWeights ? -128 : 0; // the largest products
        const int wt = c.signedWeights ? OnnxWriter::int8 : OnnxWriter::uint8;
        const ElementType bt = c.signedWeights ? ElementType::int8 : ElementType::uint8;
        OnnxWriter w;
        // The batch axis is fixed at 1 and the row count is left dynamic (-1), so the output shape
        // [1, m, n] is settled by the run.
        w.input("a", {1, -1, c.k}, OnnxWriter::uint8);
        w.input("b", {c.k, c.n}, wt); // a run-time matrix takes the unpacked path
        // Converting to uint8 wraps negatives modulo 256, so the initializer's bytes hold the int8
        // weights' two's-complement patterns.
        std::vector<std::uint8_t> raw(b.begin(), b.end());
        w.initializerRaw("w", {c.k, c.n}, wt, raw.data(), raw.size());
        // A zb of -128 becomes the byte 128, which the int8-typed initializer reads back as -128.
        const std::uint8_t za = static_cast<std::uint8_t>(c.za), zb = static_cast<std::uint8_t>(c.zb);
        w.initializerRaw("za", {}, OnnxWriter::uint8, &za, 1);
        w.initializerRaw("zb", {}, wt, &zb, 1);
        // The same product twice: once against the weights as a load-time initializer ("packed")
        // and once against the run-time input b ("direct"). Only "packed" is a graph output, yet
        // both are asked for and both must equal the reference.
        w.node("MatMulInteger", {"a", "w", "za", "zb"}, {"packed"});
        w.node("MatMulInteger", {"a", "b", "za", "zb"}, {"direct"});
        w.output("packed");
        // One reference per case serves every path, since the result must not depend on the path.
        const auto want = integerProduct(a, b, c.m, c.k, c.n, c.za, c.zb);
        for (const Path path : test::kernelPaths()) {
            detail::quant::usePath(path);
            const auto out =
                run(w, {bytesTensor(ElementType::uint8, {1, c.m, c.k}, a), bytesTensor(bt, {c.k, c.n}, b)},
                    {"packed", "direct"});
            for (const auto& t : out) {
                ASSERT_EQ(t.shape(), (Shape{1, c.m, c.n}));
                const auto got = values<std::int32_t>(t);
                EXPECT_EQ(std::vector<std::int64_t>(got.begin(), got.end()), want)
                    << c.m << "x" << c.k << "x" << c.n << " path " << static_cast<int>(path);
            }
        }
    }
    detail::quant::usePath(detail::quant::fastestPath());
}

TEST(ConvInteger, PadsWithTheZeroPointAndStrides) {
    // x (1 channel, 4 samples) with zero point 10; kernel [2,2,3] − 1 → [1,1,2]; pads 1 and stride 2, so
    // the first window is [pad, x0, x1] and a padded sample counts as 0 (not as −10).
    OnnxWriter w;
    w.input("x", {1, 1, 4}, OnnxWriter::uint8);
    const std::uint8_t k[] = {2, 2, 3}, zx = 10, zw = 1;
    w.initializerRaw("w", {1, 1, 3}, OnnxWriter::uint8, k, 3);
    w.initializerRaw("zx", {}, OnnxWriter::uint8, &zx, 1);
    w.initializerRaw("zw", {}, OnnxWriter::uint8, &zw, 1);
    w.node("ConvInteger", {"x", "w", "zx", "zw"}, {"y"},
           {OnnxWriter::ints("pads", {1, 1}), OnnxWriter::ints("strides", {2}),
            OnnxWriter::ints("kernel_shape", {3})});
    w.output("y");
    // Output length (4 + 1 + 1 − 3) / 2 + 1 = 2.
    const auto y = run(w, {bytesTensor(ElementType::uint8, {1, 1, 4}, {12, 13, 20, 30})}, {"y"});
    // x − 10 = [2,3,10,20]; windows [0,2,3] → 0+2+6 = 8, [3,10,20] → 3+10+40 = 53.
    ASSERT_EQ(y[0].shape(), (Shape{1, 1, 2}));
    EXPECT_EQ(values<std::int32_t>(y[0]), (std::vector<std::int32_t>{8, 53}));
}

TEST(ConvInteger, ManyChannelsAndFiltersMatchTheSumOnEveryPath) {
    // Each output against the convolution's sum written out, for weights packed at load (a constant) and
    // given at run time, over a batch of two: channel, tap and filter orders all show.
    struct Case {
        std::int64_t channels, length, filters, kernel, stride, padBegin, padEnd;
        bool signedWeights, constantWeights;
    };
    // The cases mix signed and unsigned weights, strides 1 and 2, even padding and one-sided
    // padding (2 before, 0 after), and constant against run-time weights; 80 channels by kernel 3
    // gives a depth of 240.
    const std::vector<Case> cases = {{5, 11, 20, 3, 1, 1, 1, true, true},
                                     {7, 16, 70, 3, 2, 1, 1, false, true},
                                     {3, 9, 4, 5, 2, 2, 0, true, false},
                                     {80, 30, 64, 3, 1, 1, 1, true, false},
                                     // Outputs over several blocks of steps, the last one short.
                                     {16, 450, 40, 3, 1, 1, 1, false, true},
                                     {9, 801, 36, 3, 2, 1, 1, true, true}};
    std::mt19937 rng(9);
    for (const auto& c : cases) {
        // depth is the number of weights one filter applies per output step, channels × kernel.
        const std::int64_t batch = 2, depth = c.channels * c.kernel;
        // For example, (16 + 1 + 1 − 3) / 2 + 1 = 8 for the second case, and (801 + 1 + 1 − 3) / 2
        // + 1 = 401 for the last.
        const std::int64_t outLength = (c.length + c.padBegin + c.padEnd - c.kernel) / c.stride + 1;
        std::vector<int> x(static_cast<std::size_t>(batch * c.channels * c.length)),
            wv(static_cast<std::size_t>(c.filters * depth));
        for (auto& v : x)
            v = static_cast<int>(rng() % 256);
        for (auto& v : wv)
            v = static_cast<int>(rng() % 256);
        // -3 is stored as the byte 253 and read back as int8; the unsigned zero points 131 and 140
        // lie off the middle of the range.
        const int xZero = 131, wZero = c.signedWeights ? -3 : 140;
        const int wType = c.signedWeights ? OnnxWriter::int8 : OnnxWriter::uint8;
        const auto wElement = c.signedWeights ? ElementType::int8 : ElementType::uint8;
        std::vector<std::uint8_t> wBytes(wv.begin(), wv.end());
        const std::uint8_t zx = xZero, zw = static_cast<std::uint8_t>(wZero);
        OnnxWriter w;
        w.input("x", {batch, c.channels, c.length}, OnnxWriter::uint8);
        // Constant weights become an initializer; otherwise they are a graph input, the second
        // run-time input after x.
        if (c.constantWeights)
            w.initializerRaw("w", {c.filters, c.channels, c.kernel}, wType, wBytes.data(), wBytes.size());
        else
            w.input("w", {c.filters, c.channels, c.kernel}, wType);
        w.initializerRaw("zx", {}, OnnxWriter::uint8, &zx, 1);
        w.initializerRaw("zw", {}, wType, &zw, 1);
        w.node("ConvInteger", {"x", "w", "zx", "zw"}, {"y"},
               {OnnxWriter::ints("pads", {c.padBegin, c.padEnd}), OnnxWriter::ints("strides", {c.stride}),
                OnnxWriter::ints("kernel_shape", {c.kernel})});
        w.output("y");
        std::vector<std::int32_t> want;
        for (std::int64_t b = 0; b < batch; ++b)
            for (std::int64_t f = 0; f < c.filters; ++f)
                for (std::int64_t t = 0; t < outLength; ++t) {
                    std::int32_t sum = 0;
                    for (std::int64_t ch = 0; ch < c.channels; ++ch)
                        for (std::int64_t j = 0; j < c.kernel; ++j) {
                            // p is the position in the unpadded input; taps outside 0..length − 1
                            // are padding and add nothing, because padding holds the zero point
                            // and (zero − zero) is 0.
                            const std::int64_t p = t * c.stride + j - c.padBegin;
                            if (p < 0 || p >= c.length) continue;
                            const int raw =
                                wv[static_cast<std::size_t>((f * c.channels + ch) * c.kernel + j)];
                            // Signed weights are the same random bytes read as int8, matching how
                            // the byte tensor stores them.
                            const int wq = c.signedWeights ? static_cast<std::int8_t>(raw) : raw;
                            // Even the widest case, 240 taps of terms below 255², stays far inside
                            // int32.
                            sum +=
                                (x[static_cast<std::size_t>((b * c.channels + ch) * c.length + p)] - xZero) *
                                (wq - wZero);
                        }
                    want.push_back(sum);
                }
        // Input order follows the graph's declarations: x first, then w when it is not a constant.
        std::vector<Tensor> inputs = {bytesTensor(ElementType::uint8, {batch, c.channels, c.length}, x)};
        if (!c.constantWeights)
            inputs.push_back(bytesTensor(wElement, {c.filters, c.channels, c.kernel}, wv));
        for (Path p : test::kernelPaths()) {
            detail::quant::usePath(p);
            const auto y = run(w, inputs, {"y"});
            ASSERT_EQ(y[0].shape(), (Shape{batch, c.filters, outLength}));
            EXPECT_EQ(values<std::int32_t>(y[0]), want) << c.channels << " channels, path " << int(p);
        }
        // Reset inside the case loop, so each case ends on the fastest path.
        detail::quant::usePath(detail::quant::fastestPath());
    }
}

TEST(DequantizeLinear, EachIntegerTypeAndTheFoldedTableProduct) {
    struct Case {
        int onnxType;
        ElementType type;
        std::vector<int> x;
        int zero;
        std::vector<float> y;
    };
    // Dequantisation is (x − zero) · 0.5: for uint8, (255 − 128) · 0.5 = 63.5; for int8 with zero
    // -1, (−128 + 1) · 0.5 = −63.5 and (127 + 1) · 0.5 = 64.
    const std::vector<Case> cases = {
        {OnnxWriter::uint8, ElementType::uint8, {0, 128, 255}, 128, {-64, 0, 63.5f}},
        {OnnxWriter::int8, ElementType::int8, {-128, 0, 127}, -1, {-63.5f, 0.5f, 64}},
    };
    for (const auto& c : cases) {
        OnnxWriter w;
        w.input("x", {3}, c.onnxType);
        const float scale = 0.5f;
        // The zero point is stored as one byte, so -1 becomes 255 and the int8 initializer reads
        // it back as -1.
        const auto z = static_cast<std::uint8_t>(c.zero);
        w.initializer("s", {}, {scale});
        w.initializerRaw("z", {}, c.onnxType, &z, 1);
        w.node("DequantizeLinear", {"x", "s", "z"}, {"y"});
        w.output("y");
        EXPECT_EQ(values<float>(run(w, {bytesTensor(c.type, {3}, c.x)}, {"y"})[0]), c.y);
    }
    // A float MatMul by a dequantised constant table, through a Transpose: folded once at load, read as
    // bytes at run time, and the same as the float product.
    std::mt19937 rng(3);
    const int rows = 40, cols = 24; // table [rows, cols], used transposed as [cols, rows]
    std::vector<std::uint8_t> table(rows * cols);
    for (auto& t : table)
        t = static_cast<std::uint8_t>(rng());
    const std::uint8_t zero = 100;
    OnnxWriter w;
    w.input("h", {1, -1, cols});
    w.initializerRaw("table", {rows, cols}, OnnxWriter::uint8, table.data(), table.size());
    w.initializer("scale", {}, {0.01f});
    w.initializerRaw("zero", {}, OnnxWriter::uint8, &zero, 1);
    // The table is transposed before it is dequantised, so weights[c][r] = (table[r][c] − 100) ·
    // 0.01 and the logits come out as [1, 3, rows].
    w.node("Transpose", {"table"}, {"tt"}, {OnnxWriter::ints("perm", {1, 0})});
    w.node("DequantizeLinear", {"tt", "scale", "zero"}, {"weights"});
    w.node("MatMul", {"h", "weights"}, {"logits"});
    w.output("logits");
    auto net = DynamicNetwork::load(bytesOf(w));
    // A float copy would take 40 · 24 · 4 = 3840 bytes, while the table itself is 960.
    EXPECT_LT(net->constantBytes(), table.size() * sizeof(float)); // no float copy of the table is kept
    std::vector<float> h(3 * cols);
    for (auto& x : h)
        x = std::uniform_real_distribution<float>(-1, 1)(rng);
    for (const Path path : test::kernelPaths()) {
        detail::quant::usePath(path);
        DynamicState state(net);
        const auto out = state.run(std::vector<Tensor>{Tensor::floats({1, 3, cols}, h)},
                                   std::vector<std::string>{"logits"});
        ASSERT_EQ(out[0].shape(), (Shape{1, 3, rows}));
        for (int t = 0; t < 3; ++t)
            for (int r = 0; r < rows; ++r) {
                double want = 0;
                for (int c = 0; c < cols; ++c)
                    want += double(h[t * cols + c]) * ((table[r * cols + c] - zero) * 0.01f);
                EXPECT_NEAR(out[0].data<float>()[t * rows + r], want, 1e-4);
            }
    }
    detail::quant::usePath(detail::quant::fastestPath());
}

TEST(FloatOperators, ElementwiseAndSoftmaxMatchTheMathLibrary) {
    OnnxWriter w;
    // The column count is dynamic; only "soft" is a declared output, yet all five values can be
    // asked for by name.
    w.input("x", {2, -1});
    w.initializer("two", {}, {2.0f});
    w.node("Erf", {"x"}, {"erf"});
    w.node("Pow", {"x", "two"}, {"square"});
    w.node("Mul", {"x", "x"}, {"xx"});
    w.node("Sqrt", {"xx"}, {"abs"});
    w.node("Softmax", {"x"}, {"soft"}, {OnnxWriter::i("axis", -1)});
    w.node("ReduceMean", {"x"}, {"mean"}, {OnnxWriter::ints("axes", {-1})});
    w.output("soft");
    const int n = 37; // a whole vector and a remainder
    // Values step by 0.173 from −37 · 0.173 ≈ −6.4 to 36 · 0.173 ≈ 6.2, taking in both signs and
    // zero.
    std::vector<float> x(2 * n);
    for (int i = 0; i < 2 * n; ++i)
        x[i] = static_cast<float>(i - n) * 0.173f;
    for (const Path path : test::kernelPaths()) {
        detail::quant::usePath(path);
        const auto out = run(w, {Tensor::floats({2, n}, x)}, {"erf", "square", "abs", "soft", "mean"});
        for (int i = 0; i < 2 * n; ++i) {
            EXPECT_FLOAT_EQ(out[0].data<float>()[i], std::erf(x[i]));
            // Pow by two must give exactly x · x, not just a close value.
            EXPECT_EQ(out[1].data<float>()[i], x[i] * x[i]);
            EXPECT_FLOAT_EQ(out[2].data<float>()[i], std::abs(x[i]));
        }
        for (int r = 0; r < 2; ++r) {
            double total = 0, mean = 0;
            for (int i = 0; i < n; ++i)
                total += std::exp(double(x[r * n + i]));
            for (int i = 0; i < n; ++i) {
                // Softmax over each row of 37 against the double-precision ratio, to within 1e-7.
                EXPECT_NEAR(out[3].data<float>()[r * n + i], std::exp(double(x[r * n + i])) / total, 1e-7);
                mean += x[r * n + i] / double(n);
            }
            // ReduceMean keeps the reduced axis, so the means come out as [2, 1].
            ASSERT_EQ(out[4].shape(), (Shape{2, 1}));
            EXPECT_NEAR(out[4].data<float>()[r], mean, 1e-5);
        }
    }
    detail::quant::usePath(detail::quant::fastestPath());
}

TEST(ShapeOperators, IntegerAndBooleanGraphsGiveHandComputedValues) {
    // The causal mask a decoder builds from its token count, and friends, on int64 and bool tensors.
    const float minusInf = -1e9f, zeroF = 0;
    const std::int64_t seven = 7;
    OnnxWriter fixed;
    fixed.input("ids", {1, -1}, OnnxWriter::int64);
    fixed.initializerInts("zero", {}, {0});
    fixed.initializerInts("one", {}, {1});
    fixed.initializerInts("slice", {2}, {-3, -1});
    // Shape gives [1, 5]; Gather at index 1 picks the token count 5, and Range makes the positions
    // 0..4.
    fixed.node("Shape", {"ids"}, {"shape"});
    fixed.node("Gather", {"shape", "one"}, {"t"}, {OnnxWriter::i("axis", 0)});
    fixed.node("Range", {"zero", "t", "one"}, {"pos"});
    fixed.node("Unsqueeze", {"pos"}, {"col"}, {OnnxWriter::ints("axes", {1})});
    // pos [5] against col [5, 1] broadcasts to [5, 5] with element [i][j] = (j < i), so "future"
    // is true below the diagonal.
    fixed.node("Less", {"pos", "col"}, {"future"});
    fixed.node("Equal", {"pos", "col"}, {"diagonal"});
    fixed.initializer("blocked", {}, {minusInf});
    fixed.initializer("open", {}, {zeroF});
    // Below the diagonal takes 0 and the rest -1e9; the second Where then opens the diagonal,
    // leaving row i open at columns j ≤ i.
    fixed.node("Where", {"future", "open", "blocked"}, {"lower"});
    fixed.node("Where", {"diagonal", "open", "lower"}, {"mask"});
    // Joining the shape with itself gives [1, 5, 1, 5]; ConstantOfShape fills [1, 5] with sevens.
    fixed.node("Concat", {"shape", "shape"}, {"twice"}, {OnnxWriter::i("axis", 0)});
    fixed.node("ConstantOfShape", {"shape"}, {"sevens"},
               {OnnxWriter::tensor("value", OnnxWriter::int64, {1}, &seven, sizeof seven)});
    // Starting at the last index and stepping by -2 toward an end far below 0 reads indices 4, 2
    // and 0, that is 15, 13 and 11.
    fixed.initializerInts("starts", {1}, {-1});
    fixed.initializerInts("ends", {1}, {-100});
    fixed.initializerInts("axes", {1}, {1});
    fixed.initializerInts("steps", {1}, {-2});
    fixed.node("Slice", {"ids", "starts", "ends", "axes", "steps"}, {"backwards"});
    // Expanding col [5, 1] to [2, 1, 1] broadcasts to [2, 5, 1]; squeezing axis 2 leaves [2, 5],
    // the positions 0..4 twice.
    fixed.initializerInts("big", {3}, {2, 1, 1});
    fixed.node("Expand", {"col", "big"}, {"expanded"});
    fixed.node("Squeeze", {"expanded"}, {"squeezed"}, {OnnxWriter::ints("axes", {2})});
    fixed.node("Cast", {"future"}, {"futureF"}, {OnnxWriter::i("to", OnnxWriter::float32)});
    fixed.node("Transpose", {"futureF"}, {"pastF"}, {OnnxWriter::ints("perm", {1, 0})});
    fixed.initializerInts("flat", {2}, {1, -1});
    fixed.node("Reshape", {"pastF", "flat"}, {"flatF"});
    fixed.output("mask");

    const std::vector<std::int64_t> ids = {11, 12, 13, 14, 15};
    const auto out = run(fixed, {Tensor::int64s({1, 5}, ids)},
                         {"mask", "twice", "sevens", "backwards", "squeezed", "flatF"});
    // The mask's fill is the finite -1e9, so the whole mask can be compared exactly.
    const float b = minusInf;
    ASSERT_EQ(out[0].shape(), (Shape{5, 5}));
    // Row i may see columns j <= i.
    EXPECT_EQ(values<float>(out[0]), (std::vector<float>{0, b, b, b, b, 0, 0, b, b, b, 0, 0, 0,
                                                         b, b, 0, 0, 0, 0, b, 0, 0, 0, 0, 0}));
    EXPECT_EQ(values<std::int64_t>(out[1]), (std::vector<std::int64_t>{1, 5, 1, 5}));
    EXPECT_EQ(values<std::int64_t>(out[2]), (std::vector<std::int64_t>(5, 7)));
    EXPECT_EQ(out[2].shape(), (Shape{1, 5}));
    EXPECT_EQ(values<std::int64_t>(out[3]), (std::vector<std::int64_t>{15, 13, 11}));
    ASSERT_EQ(out[4].shape(), (Shape{2, 5}));
    EXPECT_EQ(values<std::int64_t>(out[4]), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4}));
    ASSERT_EQ(out[5].shape(), (Shape{1, 25}));
    EXPECT_EQ(out[5].data<float>()[1], 1.0f); // future[1][0] transposed to [0][1]
    // Element 5 is transposed [1][0], that is future[0][1] = (1 < 0), false.
    EXPECT_EQ(out[5].data<float>()[5], 0.0f);
}

TEST(ElementwiseChain, OnePassEqualsTheNodesOneByOne) {
    // An integer product's rescaling and GELU, then a per-row column taken away: the run becomes one pass
    // over blocks of rows, with the product of the two scales computed first. Asking for an inner value
    // runs the nodes one by one; both must give the same floats, bit for bit, and the formula's values.
    OnnxWriter w;
    // acc is an int32 product result [1, t, c]; column holds one value per row and bias one per
    // column, so the chain broadcasts both.
    w.input("acc", {1, -1, -1}, OnnxWriter::int32);
    w.input("sa", {});
    w.input("sb", {});
    w.input("column", {1, -1, 1});
    w.input("bias", {-1});
    w.initializer("root2", {}, {1.41421354f});
    w.initializer("one", {}, {1.0f});
    w.initializer("half", {}, {0.5f});
    w.node("Mul", {"sa", "sb"}, {"scale"});
    w.node("Cast", {"acc"}, {"f"}, {OnnxWriter::i("to", OnnxWriter::float32)});
    w.node("Mul", {"f", "scale"}, {"scaled"});
    w.node("Add", {"scaled", "bias"}, {"h"});
    w.node("Div", {"h", "root2"}, {"d"});
    w.node("Erf", {"d"}, {"e"});
    w.node("Add", {"e", "one"}, {"e1"});
    w.node("Mul", {"h", "e1"}, {"g"});
    w.node("Mul", {"g", "half"}, {"gelu"});
    w.node("Sub", {"gelu", "column"}, {"out"});
    w.output("out");
    auto net = DynamicNetwork::load(bytesOf(w));
    std::mt19937 rng(17);
    // Rows wide enough for the pass, and too narrow (3 columns: the nodes run one by one).
    for (const auto& [t, c] : std::vector<std::pair<int, int>>{{1, 40}, {37, 64}, {5, 3}}) {
        Tensor acc(ElementType::int32, {1, t, c});
        for (std::int64_t i = 0; i < acc.size(); ++i)
            acc.data<std::int32_t>()[i] = static_cast<std::int32_t>(rng() % 20001) - 10000;
        std::vector<float> column(static_cast<std::size_t>(t)), bias(static_cast<std::size_t>(c));
        for (auto* v : {&column, &bias})
            for (auto& x : *v)
                x = std::uniform_real_distribution<float>(-1, 1)(rng);
        const float sa = 0.0123f, sb = 0.0456f;
        const std::vector<Tensor> in = {acc, Tensor::floats({}, std::vector<float>{sa}),
                                        Tensor::floats({}, std::vector<float>{sb}),
                                        Tensor::floats({1, t, 1}, column), Tensor::floats({c}, bias)};
        // One state serves both runs, so a change in the wanted list on the same state must move
        // it between the single pass and node-by-node running.
        DynamicState state(net);
        const auto fused = state.run(in, std::vector<std::string>{"out"});
        // Asking for "h", an inner value, makes the nodes run one by one; the result must match
        // the single pass bit for bit.
        const auto oneByOne = state.run(in, std::vector<std::string>{"out", "h"});
        ASSERT_EQ(fused[0].shape(), (Shape{1, t, c}));
        EXPECT_EQ(values<float>(fused[0]), values<float>(oneByOne[0])) << t << "x" << c;
        for (int i = 0; i < t; ++i)
            for (int j = 0; j < c; ++j) {
                // sa · sb is rounded to float first, as the graph computes "scale" as one float
                // product before it scales.
                const double h = double(acc.data<std::int32_t>()[i * c + j]) * (sa * sb) + bias[j];
                const double want = h * 0.5 * (1 + std::erf(h / std::sqrt(2.0))) - column[i];
                // A relative tolerance of 1e-5 plus a floor, since for h near zero a purely
                // relative bound could not be met.
                EXPECT_NEAR(oneByOne[1].data<float>()[i * c + j], h, 1e-5 * std::abs(h) + 1e-6);
                ASSERT_NEAR(fused[0].data<float>()[i * c + j], want, 1e-5 * std::abs(want) + 1e-5)
                    << i << "," << j;
            }
    }
}

TEST(ElementwiseChain, LayerNormRowByRowEqualsTheNodesOneByOne) {
    // A transformer's layer norm as exporters write it; asking for the deviations runs the nodes one by one.
    OnnxWriter w;
    w.input("x", {-1, -1});
    w.input("gamma", {-1});
    w.input("beta", {-1});
    // test::writeLayerNorm builds the normalisation from x, gamma and beta and names its result
    // "out"; the reference below uses the population variance, with 1e-5 inside the root.
    test::writeLayerNorm(w, "out");
    w.output("out");
    auto net = DynamicNetwork::load(bytesOf(w));
    std::mt19937 rng(23);
    // Widths with and without a partial vector; γ of the wrong length must fail as the nodes would.
    for (const auto& [t, c] : std::vector<std::pair<int, int>>{{1, 40}, {37, 512}, {4, 7}}) {
        std::vector<float> x(static_cast<std::size_t>(t * c)), gamma(static_cast<std::size_t>(c)),
            beta(gamma);
        for (auto* v : {&x, &gamma, &beta})
            for (auto& e : *v)
                e = std::uniform_real_distribution<float>(-3, 3)(rng);
        const std::vector<Tensor> in = {Tensor::floats({t, c}, x), Tensor::floats({c}, gamma),
                                        Tensor::floats({c}, beta)};
        DynamicState state(net);
        const auto fused = state.run(in, std::vector<std::string>{"out"});
        // operatorsRun counts what the last run executed.
        EXPECT_EQ(state.operatorsRun(), 1u); // the nine nodes as one
        // Asking for "d" as well makes the same state run the nodes one by one.
        const auto oneByOne = state.run(in, std::vector<std::string>{"out", "d"});
        EXPECT_EQ(values<float>(fused[0]), values<float>(oneByOne[0])) << t << "x" << c;
        for (int i = 0; i < t; ++i) {
            double mean = 0, var = 0;
            for (int j = 0; j < c; ++j)
                mean += x[static_cast<std::size_t>(i * c + j)] / double(c);
            for (int j = 0; j < c; ++j)
                var += std::pow(x[static_cast<std::size_t>(i * c + j)] - mean, 2) / c;
            for (int j = 0; j < c; ++j) {
                const double want = (x[static_cast<std::size_t>(i * c + j)] - mean) / std::sqrt(var + 1e-5) *
                                        gamma[static_cast<std::size_t>(j)] +
                                    beta[static_cast<std::size_t>(j)];
                ASSERT_NEAR(fused[0].data<float>()[i * c + j], want, 1e-5 * (1 + std::abs(want)));
            }
        }
        // c − 1 values cannot broadcast against rows of c, for example 6 against 7.
        const std::vector<Tensor> shortGamma = {in[0], Tensor::floats({c - 1}, std::span(gamma).first(c - 1)),
                                                in[2]};
        EXPECT_THROW(state.run(shortGamma, std::vector<std::string>{"out"}), Error);
    }
}

TEST(Attention, FusedRunMatchesTheGraphWhetherOrNotTheProbabilitiesAreAsked) {
    // Q·Kᵀ → Softmax → a reshape by a computed shape (as exporters expose the probabilities) → ·V.
    OnnxWriter w;
    w.input("q", {2, -1, -1});
    w.input("k", {2, -1, -1});
    w.input("v", {2, -1, -1});
    // Batch 2 with dynamic rows and depth; k is transposed on its last two axes for Q·Kᵀ.
    w.node("Transpose", {"k"}, {"kt"}, {OnnxWriter::ints("perm", {0, 2, 1})});
    w.node("MatMul", {"q", "kt"}, {"scores"});
    w.node("Softmax", {"scores"}, {"probs"}, {OnnxWriter::i("axis", 2)});
    w.node("Shape", {"q"}, {"qShape"});
    w.node("Shape", {"k"}, {"kShape"});
    w.initializerInts("zero", {1}, {0});
    w.initializerInts("one", {1}, {1});
    w.initializerInts("two", {1}, {2});
    // The computed shape is [batch, rows of q, rows of k], exactly the shape probs already has, so
    // the Reshape moves no values and only puts a computed view between Softmax and the second
    // product.
    w.node("Slice", {"qShape", "zero", "two"}, {"batchAndRows"});
    w.node("Slice", {"kShape", "one", "two"}, {"columns"});
    w.node("Concat", {"batchAndRows", "columns"}, {"shape"}, {OnnxWriter::i("axis", 0)});
    w.node("Reshape", {"probs", "shape"}, {"viewed"});
    w.node("MatMul", {"viewed", "v"}, {"out"});
    w.output("out");
    auto net = DynamicNetwork::load(bytesOf(w));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-2, 2);
    // Rows × keys × depth × value width; the last: a block of 96 rows and a few left, the last key strip
    // partial, values one whole strip and part of one. Where the CPU has them, the split bf16 products on
    // AMX tiles run too: each score within 2⁻¹⁶ of Σ|q·k|, each weighted sum within 2⁻¹⁶ of Σ p·|v|.
    struct Case {
        int t, s, depth, dv;
    };
    for (const bool split : {false, true})
        for (const auto& [t, s, depth, dv] : {Case{1, 30, 8, 4}, Case{5, 7, 8, 4}, Case{40, 33, 8, 4},
                                              Case{200, 19, 8, 4}, Case{100, 600, 16, 40}}) {
            // Without split products the path is capped at avx512 by std::min, so the fastest path
            // is used only in the split pass.
            detail::quant::usePath(split
                                       ? detail::quant::fastestPath()
                                       : std::min(detail::quant::fastestPath(), detail::quant::Path::avx512));
            // break leaves the case loop, so every split case is skipped, not just this one.
            if (split && !detail::quant::splitProductsAvailable()) break;
            std::vector<float> q(2 * t * depth), k(2 * s * depth), v(2 * s * dv);
            for (auto* x : {&q, &k, &v})
                for (auto& e : *x)
                    e = u(rng);
            std::vector<Tensor> in = {Tensor::floats({2, t, depth}, q), Tensor::floats({2, s, depth}, k),
                                      Tensor::floats({2, s, dv}, v)};
            // Keys and values in half precision (a cache) give what their rounded values give as floats.
            const bool half = t == 5 || t == 40;
            if (half) {
                in[1] = in[1].toFloat16();
                in[2] = in[2].toFloat16();
                // k and v take back the float16-rounded values as float32, so the double reference
                // works with what the network read.
                const Tensor kr = in[1].toFloat32(), vr = in[2].toFloat32();
                k.assign(kr.data<float>(), kr.data<float>() + kr.size());
                v.assign(vr.data<float>(), vr.data<float>() + vr.size());
            }
            DynamicState state(net);
            const auto fused = state.run(in, std::vector<std::string>{"out"});
            // The second run also asks for the probabilities; both runs must meet the same
            // tolerance.
            const auto asked = state.run(in, std::vector<std::string>{"out", "probs"});
            ASSERT_EQ(fused[0].shape(), (Shape{2, t, dv}));
            for (int b = 0; b < 2; ++b)
                for (int i = 0; i < t; ++i) {
                    std::vector<double> p(s);
                    // size is the largest Σ|q·k| over this row's keys and widest the largest |v|
                    // in this batch; together they scale the split tolerance.
                    double top = -1e30, total = 0, size = 0, widest = 0;
                    for (int j = 0; j < s; ++j) {
                        double rowSize = 0;
                        for (int d = 0; d < depth; ++d) {
                            p[j] += double(q[(b * t + i) * depth + d]) * k[(b * s + j) * depth + d];
                            rowSize +=
                                std::abs(double(q[(b * t + i) * depth + d]) * k[(b * s + j) * depth + d]);
                        }
                        top = std::max(top, p[j]);
                        size = std::max(size, rowSize);
                    }
                    for (int j = 0; j < s * dv; ++j)
                        widest = std::max(widest, double(std::abs(v[b * s * dv + j])));
                    // Without split products the bound is 1e-5; with them, (size · 2⁻¹⁵ + 2⁻¹⁶) ·
                    // widest is added.
                    const double tolerance =
                        1e-5 + (split ? (std::ldexp(size, -15) + std::ldexp(1.0, -16)) * widest : 0.0);
                    // The scores are shifted by their maximum before exp, so no exponential
                    // overflows.
                    for (auto& x : p)
                        total += (x = std::exp(x - top));
                    for (int c = 0; c < dv; ++c) {
                        double want = 0;
                        for (int j = 0; j < s; ++j)
                            want += p[j] / total * v[(b * s + j) * dv + c];
                        const auto at = static_cast<std::size_t>((b * t + i) * dv + c);
                        EXPECT_NEAR(fused[0].data<float>()[at], want, tolerance) << t << "x" << s;
                        EXPECT_NEAR(asked[0].data<float>()[at], want, tolerance) << t << "x" << s;
                    }
                    // The probabilities are checked only at key 0 of each row, from the run that
                    // asked for them.
                    EXPECT_NEAR(asked[1].data<float>()[(b * t + i) * s], p[0] / total, 1e-6);
                }
        }
    detail::quant::usePath(detail::quant::fastestPath());
    // Half precision reaching an operator that only reads float32 is an error, not a misread.
    OnnxWriter sum;
    sum.input("x", {2, 3});
    sum.node("Add", {"x", "x"}, {"y"});
    sum.output("y");
    DynamicState adding(DynamicNetwork::load(bytesOf(sum)));
    const std::vector<Tensor> halfIn = {
        Tensor::floats({2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6}).toFloat16()};
    EXPECT_NE(errorOf([&] { adding.run(halfIn, std::vector<std::string>{"y"}); }).find("float16"),
              std::string::npos);
}

TEST(DynamicNetworkErrors, OnlyWhatTheWantedValuesNeedRuns) {
    // "bad" cannot be computed (mismatched product), but asking for "good" alone never runs it.
    OnnxWriter w;
    w.input("x", {2, 3});
    // Both values are graph outputs; what runs follows the wanted list, not the declared outputs.
    w.node("MatMul", {"x", "x"}, {"bad"});
    w.node("Add", {"x", "x"}, {"good"});
    w.output("bad");
    w.output("good");
    DynamicState state(DynamicNetwork::load(bytesOf(w)));
    const std::vector<Tensor> in = {Tensor::floats({2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6})};
    // After "good" succeeds, the same state still reaches the bad node when "bad" is asked for.
    EXPECT_EQ(values<float>(state.run(in, std::vector<std::string>{"good"})[0]),
              (std::vector<float>{2, 4, 6, 8, 10, 12}));
    EXPECT_NE(errorOf([&] { state.run(in, std::vector<std::string>{"bad"}); }).find("multiplies"),
              std::string::npos);

    // Likewise inside a branch: an If output nobody asked for is not computed.
    OnnxWriter body;
    body.node("MatMul", {"x", "x"}, {"branchBad"});
    body.node("Add", {"x", "x"}, {"branchGood"});
    // One body serves both branches; its outputs run good then bad, matching the If's outputs.
    body.output("branchGood");
    body.output("branchBad");
    OnnxWriter b;
    b.input("x", {2, 3});
    b.input("flag", {1}, OnnxWriter::boolean);
    b.node("If", {"flag"}, {"good", "bad"},
           {OnnxWriter::graph("then_branch", body), OnnxWriter::graph("else_branch", body)});
    b.output("good");
    b.output("bad");
    DynamicState branchState(DynamicNetwork::load(bytesOf(b)));
    // A flag of true takes then_branch; else_branch is the same body, so the choice does not
    // change the result.
    const std::array<bool, 1> yes = {true};
    const std::vector<Tensor> branchIn = {in[0], Tensor::booleans({1}, yes)};
    EXPECT_EQ(values<float>(branchState.run(branchIn, std::vector<std::string>{"good"})[0]),
              (std::vector<float>{2, 4, 6, 8, 10, 12}));
    EXPECT_NE(errorOf([&] { branchState.run(branchIn, std::vector<std::string>{"bad"}); }).find("multiplies"),
              std::string::npos);
}

// A table of positions read by a shorter input: the state's own cut of the constant, read in its place.
TEST(DynamicNetwork, AStateReadsItsReplacementOfAConstant) {
    // x has a dynamic row count while table is [4, 2]; Add needs x to broadcast against 4 rows,
    // which 2 rows cannot.
    OnnxWriter w;
    w.input("x", {-1, 2});
    w.initializer("table", {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
    w.node("Add", {"x", "table"}, {"y"});
    w.output("y");
    const auto network = DynamicNetwork::load(bytesOf(w));
    // constant gives a value only for a constant: the initializer "table", not the computed "y" or
    // the input "x".
    const auto table = network->constant("table");
    ASSERT_TRUE(table);
    EXPECT_EQ(values<float>(*table), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(network->constant("y"));
    EXPECT_FALSE(network->constant("x"));

    const std::vector<Tensor> two = {Tensor::floats({2, 2}, std::vector<float>{10, 20, 30, 40})};
    const std::vector<std::string> wanted = {"y"};
    // Two states on one network: whole keeps the loaded table, while cut takes a 2-row cut of it.
    DynamicState whole(network), cut(network);
    EXPECT_THROW(whole.run(two, wanted), Error);
    // The first four values, [1, 2, 3, 4], as a [2, 2] table, so 10 + 1, 20 + 2, 30 + 3 and 40 + 4
    // give 11, 22, 33 and 44.
    cut.replaceConstant("table", Tensor::floats({2, 2}, table->floatSpan().first(4)));
    EXPECT_EQ(values<float>(cut.run(two, wanted)[0]), (std::vector<float>{11, 22, 33, 44}));
    EXPECT_EQ(values<float>(cut.run(two, wanted)[0]), (std::vector<float>{11, 22, 33, 44})); // every run
    // The other state, and the network's constant, keep the whole table.
    const std::vector<Tensor> four = {Tensor::floats({4, 2}, std::vector<float>(8, 0))};
    EXPECT_EQ(values<float>(whole.run(four, wanted)[0]), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(values<float>(*network->constant("table")), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Replacing a value that is no constant, such as the input x, or an unknown name, throws
    // Error.
    EXPECT_NE(errorOf([&] { cut.replaceConstant("x", *table); }).find("no constant named 'x'"),
              std::string::npos);
    EXPECT_THROW(cut.replaceConstant("nothing", *table), Error);
}

// then: x + outer, else: x − outer; both read the outer value `outer` computed before the If.
OnnxWriter branchGraph() {
    // Both bodies define "inner" under the same name; asking for it gives the one from the branch
    // taken.
    OnnxWriter thenBody, elseBody;
    thenBody.node("Add", {"x", "outer"}, {"inner"});
    thenBody.node("Identity", {"inner"}, {"thenOut"});
    thenBody.output("thenOut");
    elseBody.node("Sub", {"x", "outer"}, {"inner"});
    elseBody.node("Identity", {"inner"}, {"elseOut"});
    elseBody.output("elseOut");
    OnnxWriter w;
    w.input("x", {-1});
    w.input("flag", {1}, OnnxWriter::boolean);
    w.initializer("ten", {}, {10.0f});
    // outer = 10x is computed outside the If and read by both bodies.
    w.node("Mul", {"x", "ten"}, {"outer"});
    w.node("If", {"flag"}, {"y"},
           {OnnxWriter::graph("then_branch", thenBody), OnnxWriter::graph("else_branch", elseBody)});
    w.output("y");
    return w;
}

TEST(If, RunsTheChosenBranchWithOuterValuesAndGivesItsInnerValues) {
    auto net = DynamicNetwork::load(bytesOf(branchGraph()));
    DynamicState state(net);
    // The flag switches between runs of one state, and the length changes with it, so branch and
    // shapes are chosen per run; x = [1, 2] with true gives 1 + 10 = 11 and 2 + 20 = 22.
    for (bool flag : {true, false, true}) {
        const std::array<bool, 1> f = {flag};
        // A different length each run: nothing is bound at load.
        const std::vector<float> x = flag ? std::vector<float>{1, 2} : std::vector<float>{1, 2, 3};
        // Both the If's output y and the branch's inner value are asked for.
        const auto out =
            state.run(std::vector<Tensor>{Tensor::floats({static_cast<std::int64_t>(x.size())}, x),
                                          Tensor::booleans({1}, f)},
                      std::vector<std::string>{"y", "inner"});
        std::vector<float> want;
        // Expected values follow this run's flag: v + 10v or v − 10v.
        for (float v : x)
            want.push_back(flag ? v + 10 * v : v - 10 * v);
        EXPECT_EQ(values<float>(out[0]), want) << flag;
        EXPECT_EQ(values<float>(out[1]), want) << flag; // the taken branch's "inner"
    }
}

TEST(If, ChosenRowsOfAValueComeBackAloneAndInOrder) {
    // y = x·w inside both branches of an If; in the second graph another operator reads y too, so the
    // product makes every row and the chosen ones are copied out after.
    std::mt19937 rng(5);
    for (bool read : {false, true}) {
        OnnxWriter body;
        body.node("MatMul", {"x", "w"}, {"product"});
        body.output("product");
        OnnxWriter g;
        // At run time x is [2, 6, 4], so y is [2, 6, 5], and the chosen rows index its middle
        // axis.
        g.input("x", {2, -1, 4});
        g.input("flag", {1}, OnnxWriter::boolean);
        g.randomInitializer("w", {4, 5}, 1, rng);
        g.node("If", {"flag"}, {"y"},
               {OnnxWriter::graph("then_branch", body), OnnxWriter::graph("else_branch", body)});
        g.output("y");
        if (read) {
            g.node("Add", {"y", "y"}, {"z"});
            g.output("z");
        }
        DynamicState state(DynamicNetwork::load(bytesOf(g)));
        std::vector<float> x(2 * 6 * 4);
        for (auto& v : x)
            v = std::uniform_real_distribution<float>(-1, 1)(rng);
        const std::array<bool, 1> yes = {true};
        const std::vector<Tensor> in = {Tensor::floats({2, 6, 4}, x), Tensor::booleans({1}, yes)};
        const std::vector<std::string> wanted = {"y"};
        const auto all = values<float>(state.run(in, wanted)[0]);
        // A single row, a repeated and reordered choice, and every row in order; the result keeps
        // repeats and order.
        for (const auto& rows : std::vector<std::vector<std::int64_t>>{{5}, {3, 0, 3}, {0, 1, 2, 3, 4, 5}}) {
            // The third argument maps a wanted value to the rows of it to return; the shape
            // becomes [2, number chosen, 5].
            const auto picked = state.run(in, wanted, {{"y", rows}})[0];
            ASSERT_EQ(picked.shape(), (Shape{2, static_cast<std::int64_t>(rows.size()), 5}));
            std::vector<float> want;
            for (std::size_t b = 0; b < 2; ++b)
                for (auto r : rows)
                    for (std::size_t c = 0; c < 5; ++c)
                        want.push_back(all[(b * 6 + static_cast<std::size_t>(r)) * 5 + c]);
            EXPECT_EQ(values<float>(picked), want) << (read ? "read" : "alone");
        }
        // Row 6 is past the last of the 6 rows (0..5) and the error names it; choosing rows of x
        // fails because x is not in the wanted list.
        EXPECT_NE(errorOf([&] { state.run(in, wanted, {{"y", {6}}}); }).find("Row 6"), std::string::npos);
        EXPECT_NE(errorOf([&] {
                      state.run(in, wanted, {{"x", {0}}});
                  }).find("not asked for"),
                  std::string::npos);
        // The state is whole again after a choice that failed.
        EXPECT_EQ(values<float>(state.run(in, wanted)[0]), all);
    }
}

TEST(DynamicNetworkErrors, BadModelsAndCallsGiveClearErrors) {
    auto net = DynamicNetwork::load(bytesOf(branchGraph()));
    DynamicState state(net);
    const std::array<bool, 1> yes = {true};
    const Tensor x = Tensor::floats({2}, std::vector<float>{1, 2});
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    OnnxWriter unknown;
    unknown.input("x", {2});
    unknown.node("Frobnicate", {"x"}, {"y"});
    unknown.output("y");
    OnnxWriter mismatch;
    mismatch.input("a", {2, 3});
    mismatch.input("b", {2, 3});
    mismatch.node("MatMul", {"a", "b"}, {"c"});
    mismatch.output("c");
    // graph is the valid serialised branch graph; dropping its last 3 bytes gives the truncated
    // case.
    const auto graph = bytesOf(branchGraph());
    const std::vector<Case> cases = {
        {"unknown operator", [&] { DynamicNetwork::load(bytesOf(unknown)); }, "Frobnicate is not supported"},
        {"truncated", [&] { DynamicNetwork::load(std::span(graph).first(graph.size() - 3)); }, "truncated"},
        {"wrong input type",
         [&] {
             // flag is given as a float tensor where a bool tensor is declared.
             state.run(std::vector<Tensor>{x, Tensor::floats({1}, std::vector<float>{1})},
                       std::vector<std::string>{"y"});
         },
         "Input 'flag' must be a bool tensor"},
        {"wrong rank",
         [&] {
             // x is declared [-1], rank 1, so a [1, 2] tensor is refused whatever its size.
             state.run(std::vector<Tensor>{Tensor::floats({1, 2}, std::vector<float>{1, 2}),
                                           Tensor::booleans({1}, yes)},
                       std::vector<std::string>{"y"});
         },
         "Input 'x' has shape [1,2]"},
        {"too few inputs", [&] { state.run(std::vector<Tensor>{x}, std::vector<std::string>{"y"}); },
         "takes 2 inputs"},
        {"unknown value",
         [&] {
             state.run(std::vector<Tensor>{x, Tensor::booleans({1}, yes)}, std::vector<std::string>{"nope"});
         },
         "no value named 'nope'"},
        {"shape mismatch",
         [&] {
             DynamicState s(DynamicNetwork::load(bytesOf(mismatch)));
             const std::vector<float> six(6, 1.0f);
             s.run(std::vector<Tensor>{Tensor::floats({2, 3}, six), Tensor::floats({2, 3}, six)},
                   std::vector<std::string>{"c"});
         },
         "(MatMul): multiplies [2,3] by [2,3]"},
    };
    // errorOf runs a call a second time only to print its message when the check fails.
    for (const auto& c : cases)
        EXPECT_NE(errorOf(c.call).find(c.message), std::string::npos) << c.name << ": " << errorOf(c.call);
    // The state still works after a failed run.
    EXPECT_EQ(values<float>(state.run(std::vector<Tensor>{x, Tensor::booleans({1}, yes)},
                                      std::vector<std::string>{"y"})[0]),
              (std::vector<float>{11, 22}));
}

// Truncated and altered copies of a small quantised graph with a branch, and truncated copies of the real
// decoder: each loads or throws Error, never crashes, and what loads runs or throws Error.
TEST(DynamicNetworkErrors, CorruptedModelsNeverCrash) {
    // small extends the branch graph: y is quantised, made [n, 1] and multiplied by the int8 [1,
    // 6] weights with qz as the left zero point, so changed bytes can land in quantised operators,
    // an If and its bodies.
    OnnxWriter small = branchGraph();
    small.node("DynamicQuantizeLinear", {"y"}, {"q", "qs", "qz"});
    const std::int8_t w[6] = {1, -2, 3, -4, 5, -6};
    small.initializerRaw("w", {1, 6}, OnnxWriter::int8, w, 6);
    small.node("Unsqueeze", {"q"}, {"q2"}, {OnnxWriter::ints("axes", {1})});
    small.node("MatMulInteger", {"q2", "w", "qz"}, {"p"});
    small.output("p");
    const auto original = small.bytes(11);
    // Truncations of a real decoder model test a graph far larger than small.
    const auto& decoder = test::speechModelFiles().at("decoder_model_merged_quantized.onnx");
    std::mt19937 rng(17);
    // loaded counts models that loaded, whether or not their run then threw; refused counts Errors
    // from either loading or running.
    int loaded = 0, refused = 0;
    // OSKEL_FUZZ_CASES raises the count for a longer hunt (e.g. in the sanitizer build).
    const char* env = std::getenv("OSKEL_FUZZ_CASES");
    // Any value below 1, or text atoi reads as 0, still runs one case.
    const int cases = env ? std::max(1, std::atoi(env)) : 200;
    for (int c = 0; c < cases; ++c) {
        std::vector<std::byte> bytes;
        // Every 40th case (5 of the default 200, starting at 0) cuts the decoder to a random
        // length from 0 to size − 1. Odd cases cut the small graph the same way, and the other
        // even ones overwrite 1 + c % 3, that is 1 to 3, of its bytes with random values.
        if (c % 40 == 0) {
            bytes.assign(decoder.begin(),
                         decoder.begin() + static_cast<std::ptrdiff_t>(rng() % decoder.size()));
        } else {
            bytes = original;
            // pos ranges over every index of the small graph's bytes.
            std::uniform_int_distribution<std::size_t> pos(0, bytes.size() - 1);
            if (c % 2)
                bytes.resize(pos(rng));
            else
                for (int k = 0; k < 1 + c % 3; ++k)
                    bytes[pos(rng)] = std::byte{static_cast<unsigned char>(rng())};
        }
        try {
            auto net = DynamicNetwork::load(bytes);
            ++loaded;
            std::vector<Tensor> in;
            // Inputs are zero-filled, with dynamic dimensions set to 2 and fixed ones capped at
            // 64, so a changed dimension cannot ask for a huge tensor.
            for (const auto& p : net->inputs()) {
                Shape s;
                for (auto d : p.shape)
                    s.push_back(d < 0 ? 2 : std::min<std::int64_t>(d, 64));
                Tensor t(p.type, s);
                std::memset(const_cast<void*>(t.raw()), 0, t.bytes());
                in.push_back(t);
            }
            // Every declared output is wanted, so every node any output needs is run.
            std::vector<std::string> wanted;
            for (const auto& o : net->outputs())
                wanted.push_back(o.name);
            DynamicState state(net);
            state.run(in, wanted);
        } catch (const Error& e) {
            // Each refusal must carry a message longer than 10 characters.
            EXPECT_GT(std::string(e.what()).size(), 10u);
            ++refused;
        }
    }
    // Both outcomes must occur among the cases.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
} // namespace oskel::net
