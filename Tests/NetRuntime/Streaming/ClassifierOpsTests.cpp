// The operators the sound classifier adds (HardSwish, GlobalAveragePool, Gemm), against values worked out
// by hand.

#include "NetTestSupport.hpp"

#include <gtest/gtest.h>

namespace oskel::net::test {
namespace {

using W = OnnxWriter;

// Builds a float attribute by hand; the writer's helpers used in these tests make integer
// attributes only.
W::Attr floatAttr(std::string name, float value) {
    W::Attr a;
    a.name = std::move(name);
    a.kind = W::Attr::Float;
    a.f = value;
    return a;
}

// Loads the written graph in whole mode for one frame and returns its first output.
Tensor runOnce(const W& w, const Tensor& x) {
    auto net = Network::load(w.bytes(14), {Mode::whole, 1});
    return runWhole(*net, {x})[0];
}

TEST(ClassifierOperators, hardSwish) {
    W w;
    w.input("x", {1, 8});
    w.node("HardSwish", {"x"}, {"y"});
    w.output("y");
    // x · clamp(x/6 + 1/2, 0, 1): zero up to -3, x itself from 3.
    const Tensor y = runOnce(w, {-4, -3, -1.5f, 0, 1.5f, 3, 4, -0.0f});
    // Worked: −1.5 · (−0.25 + 0.5) = −0.375 and 1.5 · 0.75 = 1.125. −0 gives a zero, which
    // EXPECT_FLOAT_EQ accepts with either sign.
    const Tensor expected{0, 0, -0.375f, 0, 1.125f, 3, 4, 0};
    for (std::size_t i = 0; i < y.size(); ++i)
        EXPECT_FLOAT_EQ(y[i], expected[i]) << i;
}

TEST(ClassifierOperators, globalAveragePoolAveragesEachChannel) {
    W w;
    w.input("x", {1, 2, 2, 3});
    w.node("GlobalAveragePool", {"x"}, {"y"});
    w.output("y");
    auto net = Network::load(w.bytes(14), {Mode::whole, 1});
    EXPECT_EQ(net->outputs()[0].shape, (std::vector<std::int64_t>{1, 2, 1, 1}));
    // Channel 0 holds 1 to 6 and channel 1 holds 7 to 12, giving means 3.5 and 9.5.
    const Tensor y = runWhole(*net, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}})[0];
    EXPECT_FLOAT_EQ(y[0], 3.5f);
    EXPECT_FLOAT_EQ(y[1], 9.5f);

    // Over the time axis it needs every frame, so it cannot stream.
    W timed;
    // −1 marks the time axis. Loaded whole with 2 frames, the same 12 values fill it.
    timed.input("x", {1, 2, -1, 3});
    timed.node("GlobalAveragePool", {"x"}, {"y"});
    timed.output("y");
    EXPECT_THROW(Network::load(timed.bytes(14), {Mode::streaming, 1}), Error);
    const Tensor all = runWhole(*Network::load(timed.bytes(14), {Mode::whole, 2}),
                                {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}})[0];
    EXPECT_FLOAT_EQ(all[1], 9.5f);
}

TEST(ClassifierOperators, gemmWithTranspositionsScalingAndBroadcastBias) {
    // A = [[1, 2, 3], [4, 5, 6]], B = [[1, 2], [0, 1], [-1, 0]]: A·B = [[-2, 4], [-2, 13]].
    const Tensor a{1, 2, 3, 4, 5, 6}, aT{1, 4, 2, 5, 3, 6};
    const Tensor b{1, 2, 0, 1, -1, 0}, bT{1, 0, -1, 2, 1, 0};
    struct Case {
        const char* name;
        bool transA, transB;
        std::vector<std::int64_t> cDims;
        Tensor c;
        Tensor expected; // 2·A·B + 0.5·C
    };
    // Worked for the first case: 2·A·B = [[−4, 8], [−4, 26]], and adding 0.5·[10, 20] gives [[1,
    // 18], [1, 36]]. The column bias instead adds 1 to row 0 and 2 to row 1.
    const Case cases[] = {
        {"row bias, B transposed", false, true, {2}, {10, 20}, {1, 18, 1, 36}},
        {"row bias, A transposed", true, false, {1, 2}, {10, 20}, {1, 18, 1, 36}},
        {"column bias, both transposed", true, true, {2, 1}, {2, 4}, {-3, 9, -2, 28}},
        {"no bias", false, false, {}, {}, {-4, 8, -4, 26}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        W w;
        w.input("a", c.transA ? std::vector<std::int64_t>{3, 2} : std::vector<std::int64_t>{2, 3});
        w.initializer("b", c.transB ? std::vector<std::int64_t>{2, 3} : std::vector<std::int64_t>{3, 2},
                      c.transB ? bT : b);
        std::vector<std::string> ins{"a", "b"};
        if (!c.c.empty()) {
            w.initializer("c", c.cDims, c.c);
            ins.push_back("c");
        }
        w.node("Gemm", ins, {"y"},
               {W::i("transA", c.transA), W::i("transB", c.transB), floatAttr("alpha", 2),
                floatAttr("beta", 0.5f)});
        w.output("y");
        // When transA is set the input is fed already transposed, so every case computes the same
        // A·B.
        const Tensor y = runOnce(w, c.transA ? aT : a);
        ASSERT_EQ(y.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(y[i], c.expected[i]) << i;
    }

    // B is 2×2 against A's 3 columns, so the shapes cannot multiply and loading itself must throw.
    W bad;
    bad.input("a", {2, 3});
    bad.initializer("b", {2, 2}, {1, 2, 3, 4});
    bad.node("Gemm", {"a", "b"}, {"y"});
    bad.output("y");
    EXPECT_THROW(Network::load(bad.bytes(14), {Mode::whole, 1}), Error);
}

} // namespace
} // namespace oskel::net::test
