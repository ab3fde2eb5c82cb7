// Small graphs built here, one per operator family: values checked against plain loops, and the
// whole-sequence run checked against the frame-by-frame run.

#include "Kernels/Kernels.hpp"
#include "Kernels/Simd.hpp"
#include "NetTestSupport.hpp"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>

namespace oskel::net::test {
namespace {

using W = OnnxWriter;
using Dims = std::vector<std::int64_t>;
// Frame count for every whole-mode load and for each reference loop over time; the streaming runs
// in checkStreaming also cover this many frames.
constexpr std::int64_t graphFrames = 9;

// Row-major flat offset of idx within shape, with no bounds check, so idx needs one in-range entry
// per axis. For example, shape {1,9,4,6} and idx {0,2,1,3} give ((0*9+2)*4+1)*6+3 = 57.
float at(const Tensor& t, const Dims& shape, const Dims& idx) {
    std::int64_t off = 0;
    for (std::size_t k = 0; k < shape.size(); ++k)
        off = off * shape[k] + idx[k];
    return t[static_cast<std::size_t>(off)];
}

// Product of the dimensions; an empty Dims gives 1. Callers here pass only concrete shapes, since
// a -1 open axis would wrap to a huge size_t.
std::size_t count(const Dims& d) {
    std::size_t n = 1;
    for (auto x : d)
        n *= static_cast<std::size_t>(x);
    return n;
}

// Loads both modes, feeds random inputs, and checks frame-by-frame and block streaming against whole. Returns
// the whole outputs.
std::vector<Tensor> checkStreaming(const OnnxWriter& w, std::vector<Tensor>* inputsOut = nullptr,
                                   std::uint32_t seed = 1) {
    // Serialized once, so the whole load and both streaming loads read identical model bytes.
    const auto bytes = w.bytes();
    // The whole network fixes the time length at graphFrames, and its input shapes decide how many
    // random values each input gets.
    auto whole = Network::load(bytes, {Mode::whole, graphFrames});
    auto streaming = Network::load(bytes, {Mode::streaming, 1});
    std::mt19937 rng(seed);
    std::vector<Tensor> inputs;
    // All inputs come from one generator seeded by seed, so a given seed reproduces the same
    // inputs, in the whole network's input order.
    for (const auto& i : whole->inputs())
        inputs.push_back(randomTensor(i.elementCount(), -1, 1, rng));
    // Reference result: the whole sequence in one run, which both streaming results must match.
    const auto a = runWhole(*whole, inputs);
    // The same inputs fed one frame per call to the single-frame streaming network.
    const auto b = runStreaming(streaming, *whole, inputs, graphFrames);
    // Blocks of 4 frames, also run part-filled.
    const auto blocks =
        runStreaming(Network::load(bytes, {Mode::streaming, 4}), *whole, inputs, graphFrames, {4, 1, 3});
    // Each output is compared by relative error, and a failure message names the output index and
    // which streaming run differed.
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_LE(relativeError(a[i], b[i]), 1e-5) << "output " << i;
        EXPECT_LE(relativeError(a[i], blocks[i]), 1e-5) << "output " << i << " in blocks";
    }
    // Inputs are handed back so a test can build its reference from exactly the values the network
    // saw.
    if (inputsOut) *inputsOut = inputs;
    return a;
}

// One Conv setup: a 3-entry input shape means a 1-D convolution. Pads follow ONNX order, all begin
// pads before all end pads; the reference below reads only the begin pads and takes output sizes
// from the loaded network.
struct ConvCase {
    const char* name;
    Dims input, weight;
    std::int64_t group;
    Dims strides, pads;
    bool bias;
};

// Conv against the textbook sum, for the paths the kernel takes (im2col, pointwise, depthwise, grouped, 1-D).
TEST(SmallGraphs, convolutionMatchesDirectSum) {
    // For "3x3 padded", pads {1,1,0,1} mean top 1, left 1, bottom 0, right 1, giving oh =
    // 5+1+0-3+1 = 4 and ow = 7+1+1-3+1 = 7.
    const std::vector<ConvCase> cases{
        {"3x3 padded", {1, 2, 5, 7}, {4, 2, 3, 3}, 1, {1, 1}, {1, 1, 0, 1}, true},
        {"pointwise", {1, 6, 3, 5}, {4, 6, 1, 1}, 1, {1, 1}, {0, 0, 0, 0}, true},
        {"depthwise strided", {1, 4, 3, 9}, {4, 1, 1, 3}, 4, {1, 2}, {0, 1, 0, 1}, false},
        {"depthwise along frequency, wide", {1, 3, 4, 40}, {3, 1, 1, 3}, 3, {1, 1}, {0, 1, 0, 1}, true},
        {"depthwise 1x5 stride 2, wide", {1, 2, 5, 67}, {2, 1, 1, 5}, 2, {1, 2}, {0, 2, 0, 2}, true},
        {"depthwise 3x3 padded", {1, 3, 6, 17}, {3, 1, 3, 3}, 3, {1, 1}, {1, 1, 1, 1}, true},
        {"depthwise 5x5 padded", {1, 3, 6, 11}, {3, 1, 5, 5}, 3, {1, 1}, {2, 2, 2, 2}, true},
        {"depthwise 5x5 stride 2", {1, 2, 7, 21}, {2, 1, 5, 5}, 2, {2, 2}, {2, 2, 2, 2}, true},
        {"depthwise stride 3", {1, 2, 5, 10}, {2, 1, 3, 3}, 2, {1, 3}, {1, 1, 1, 1}, false},
        {"depthwise 1x1", {1, 4, 3, 5}, {4, 1, 1, 1}, 4, {1, 1}, {0, 0, 0, 0}, true},
        {"grouped time kernel", {1, 4, 6, 5}, {6, 2, 3, 1}, 2, {1, 1}, {0, 0, 0, 0}, false},
        {"time kernel over every frame", {1, 4, 5, 6}, {6, 2, 5, 1}, 2, {1, 1}, {0, 0, 0, 0}, false},
        {"1-D", {2, 3, 10}, {2, 3, 4}, 1, {3}, {2, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded per case, and the draw order (weights, optional bias, then x) matters: the check
        // below replays the same sequence to recover the weights and bias.
        std::mt19937 rng(5);
        W w;
        w.input("x", c.input);
        w.randomInitializer("w", c.weight, 0.5f, rng);
        std::vector<std::string> in{"x", "w"};
        if (c.bias) {
            w.randomInitializer("b", {c.weight[0]}, 0.5f, rng);
            in.push_back("b");
        }
        w.node("Conv", in, {"y"},
               {W::i("group", c.group), W::ints("strides", c.strides), W::ints("pads", c.pads)});
        w.output("y");
        // Conv input shapes are fixed here, so the output shape is read from the loaded network
        // instead of being computed by the test.
        auto net = Network::load(w.bytes(), {Mode::whole, 1});
        const Tensor x = randomTensor(count(c.input), -1, 1, rng);
        const Dims& ys = net->outputs()[0].shape;
        // Every product path: plain, AVX2, AVX-512 (where the CPU has them).
        std::vector<Tensor> ys3;
        // Level 0 runs the plain path, level 1 enables AVX2, and level 2 enables AVX2 and AVX-512.
        // All three results are checked against the same direct sum.
        for (int level = 0; level < 3; ++level) {
            detail::simd::useAvx2(level > 0);
            detail::simd::useAvx512(level > 1);
            ys3.push_back(runWhole(*net, {x})[0]);
        }
        // Both switches are set back on so the next case and later tests do not inherit the
        // plain-only path.
        detail::simd::useAvx2(true);
        detail::simd::useAvx512(true);
        for (const Tensor& y : ys3) {
            // Recover the weights from the same random sequence.
            std::mt19937 again(5);
            // This replay relies on randomInitializer with scale 0.5 drawing the same values as
            // randomTensor over [-0.5, 0.5] from the same generator state.
            const Tensor wt = randomTensor(count(c.weight), -0.5f, 0.5f, again);
            const Tensor bt =
                c.bias ? randomTensor(static_cast<std::size_t>(c.weight[0]), -0.5f, 0.5f, again) : Tensor{};
            // In 1-D the width axis is the only spatial axis, so H, kh, oh and sh become 1, and
            // stride and pad come from the single entry. For "1-D", ow = (10+2+1-4)/3+1 = 4.
            const bool oneD = c.input.size() == 3;
            // cg is the number of input channels each group reads, and mg is the number of output
            // channels per group. For "grouped time kernel", cg = 4/2 = 2 and mg = 6/2 = 3.
            const std::int64_t cg = c.input[1] / c.group, mg = c.weight[0] / c.group;
            const std::int64_t H = oneD ? 1 : c.input[2], Wd = c.input.back(), kh = oneD ? 1 : c.weight[2];
            const std::int64_t kw = c.weight.back(), oh = oneD ? 1 : ys[2], ow = ys.back();
            const std::int64_t sh = oneD ? 1 : c.strides[0], sw = c.strides.back();
            const std::int64_t ph = oneD ? 0 : c.pads[0], pw = oneD ? c.pads[0] : c.pads[1];
            double worst = 0;
            // Direct sum: for each output element, accumulate in double over the group's input
            // channels and every kernel tap, starting from the bias when there is one.
            for (std::int64_t n = 0; n < c.input[0]; ++n)
                for (std::int64_t m = 0; m < c.weight[0]; ++m)
                    for (std::int64_t i = 0; i < oh; ++i)
                        for (std::int64_t j = 0; j < ow; ++j) {
                            double acc = c.bias ? bt[static_cast<std::size_t>(m)] : 0.0;
                            // Output channel m belongs to group g and reads input channels g*cg
                            // through g*cg+cg-1.
                            const std::int64_t g = m / mg;
                            for (std::int64_t ci = 0; ci < cg; ++ci)
                                for (std::int64_t a = 0; a < kh; ++a)
                                    for (std::int64_t b = 0; b < kw; ++b) {
                                        // Taps that land outside the input act as zero padding and
                                        // are skipped. In "depthwise 1x5 stride 2", j = 0 with pw
                                        // = 2 and b = 0 gives xx = -2, which is skipped.
                                        const std::int64_t yy = i * sh - ph + a, xx = j * sw - pw + b;
                                        if (yy < 0 || yy >= H || xx < 0 || xx >= Wd) continue;
                                        const std::int64_t ch = g * cg + ci;
                                        // The weight is laid out [M, cg, kh, kw] and the input [N,
                                        // C, H, W]; ch picks the real input channel inside the
                                        // group.
                                        acc +=
                                            wt[static_cast<std::size_t>(((m * cg + ci) * kh + a) * kw + b)] *
                                            x[static_cast<std::size_t>(((n * c.input[1] + ch) * H + yy) * Wd +
                                                                       xx)];
                                    }
                            // The output is laid out [N, M, oh, ow].
                            const double got =
                                y[static_cast<std::size_t>(((n * c.weight[0] + m) * oh + i) * ow + j)];
                            worst = std::max(worst, std::abs(got - acc));
                        }
            // Absolute worst-case difference across the tensor, for each SIMD level.
            EXPECT_LT(worst, 1e-5);
        }
    }
}

// A Relu runs inside the convolution before it only when nothing else reads the convolution's output.
TEST(SmallGraphs, reluJoinsTheProductOnlyWhenItAloneReadsIt) {
    // With c also a graph output, the Relu after it must not run inside the first convolution,
    // because c has to keep its negative values.
    for (bool convAlsoOutput : {false, true}) {
        SCOPED_TRACE(convAlsoOutput);
        std::mt19937 rng(4);
        W w;
        w.input("x", {1, 3, 1, 8});
        w.randomInitializer("w", {4, 3, 1, 1}, 1.0f, rng);
        w.randomInitializer("b", {4}, 0.5f, rng);
        // The first Relu reaches the convolution only through a Reshape to [4,8], so fusion has to
        // see past the Reshape.
        w.node("Conv", {"x", "w", "b"}, {"c"});
        w.initializerInts("shape", {2}, {4, 8});
        w.node("Reshape", {"c", "shape"}, {"flat"});
        w.node("Relu", {"flat"}, {"r"});
        // The second convolution has no bias; its output feeds both a Relu and the Add.
        w.node("Conv", {"x", "w"}, {"c2"});
        w.node("Relu", {"c2"}, {"r2"});
        w.node("Add", {"c2", "c2"}, {"twice"}); // a second reader: r2 must not change c2
        w.output("r");
        w.output("twice");
        w.output("r2");
        // Adding c as an output gives the first convolution a second reader.
        if (convAlsoOutput) w.output("c");
        auto net = Network::load(w.bytes(), {Mode::whole, 1});
        // x is drawn after the weights, from the same generator.
        const Tensor x = randomTensor(24, -1, 1, rng);
        const auto out = runWhole(*net, {x});
        // The plain product, from the weights' random sequence.
        std::mt19937 again(4);
        // Replays the 12 weights over [-1,1] and the 4 biases over [-0.5,0.5] in their drawing
        // order.
        const Tensor wt = randomTensor(12, -1, 1, again), bt = randomTensor(4, -0.5f, 0.5f, again);
        int negatives = 0;
        for (std::size_t m = 0; m < 4; ++m)
            for (std::size_t j = 0; j < 8; ++j) {
                // acc is the first convolution, with bias; plain is the second, without. x is
                // channel-major [3,8] because the input is [1,3,1,8].
                double acc = bt[m], plain = 0;
                for (std::size_t c = 0; c < 3; ++c) {
                    acc += wt[m * 3 + c] * x[c * 8 + j];
                    plain += wt[m * 3 + c] * x[c * 8 + j];
                }
                // Counts negative pre-activations, so the Relu comparisons actually test clamping.
                negatives += acc < 0;
                EXPECT_NEAR(out[0][m * 8 + j], std::max(acc, 0.0), 1e-5);
                EXPECT_NEAR(out[1][m * 8 + j], 2 * plain, 1e-5);
                EXPECT_NEAR(out[2][m * 8 + j], std::max(plain, 0.0), 1e-5);
                if (convAlsoOutput) {
                    EXPECT_NEAR(out[3][m * 8 + j], acc, 1e-5);
                }
            }
        // Without at least one negative value, a Relu that did nothing would pass as well.
        EXPECT_GT(negatives, 0);
        // Two convolutions, the Add and the second Relu; the first Relu joined its convolution unless that
        // output is wanted too.
        EXPECT_EQ(net->kernelCount(), convAlsoOutput ? 5u : 4u);
    }
}

// Transposed convolutions along frequency against the textbook scatter: depthwise ones as in the ERB decoder
// (stride 2, pads 1/1, output padding 1: 4 bins become 8) and a few neighbours, and a grouped one.
TEST(SmallGraphs, transposedConvolutionUpsamplesFrequency) {
    struct Case {
        std::int64_t channels, outPerGroup, group, width, kernel, stride, padBegin, padEnd, outputPadding;
        bool bias;
    };
    std::mt19937 rng(2);
    // Trace of the first case: ow = (4-1)*2+3-1-1+1 = 8. The fourth case is grouped, with 4 input
    // channels, 2 groups and 3 outputs each, giving 6 outputs.
    for (const Case& c : {Case{2, 1, 2, 4, 3, 2, 1, 1, 1, false}, Case{3, 1, 3, 5, 3, 1, 1, 1, 0, true},
                          Case{2, 1, 2, 6, 5, 3, 0, 2, 1, true}, Case{4, 3, 2, 4, 3, 2, 1, 1, 1, true}}) {
        const std::int64_t out = c.outPerGroup * c.group;
        // The transposed-convolution output width. For the third case: (6-1)*3+5-0-2+1 = 19.
        const std::int64_t ow = (c.width - 1) * c.stride + c.kernel - c.padBegin - c.padEnd + c.outputPadding;
        W w;
        w.input("x", {1, c.channels, 1, c.width});
        const Tensor wt =
            randomTensor(static_cast<std::size_t>(c.channels * c.outPerGroup * c.kernel), -1, 1, rng);
        // The bias is drawn even when it is unused, so x gets the same draws whether or not a bias
        // is present.
        const Tensor b = randomTensor(static_cast<std::size_t>(out), -1, 1, rng);
        // ConvTranspose weights are [input channels, outputs per group, 1, kernel], so indexing
        // starts from the input channel.
        w.initializer("w", {c.channels, c.outPerGroup, 1, c.kernel}, wt);
        std::vector<std::string> ins{"x", "w"};
        if (c.bias) {
            w.initializer("b", {out}, b);
            ins.push_back("b");
        }
        w.node("ConvTranspose", ins, {"y"},
               {W::i("group", c.group), W::ints("strides", {1, c.stride}),
                W::ints("pads", {0, c.padBegin, 0, c.padEnd}),
                W::ints("output_padding", {0, c.outputPadding})});
        w.output("y");
        auto net = Network::load(w.bytes(), {Mode::whole, 1});
        // Stops before the loops index y with a wrong size.
        ASSERT_EQ(net->outputs()[0].shape, (Dims{1, out, 1, ow}));
        const Tensor x = randomTensor(static_cast<std::size_t>(c.channels * c.width), -1, 1, rng);
        const Tensor y = runWhole(*net, {x})[0];
        // Output channel m belongs to group g and reads that group's perGroup input channels; ml
        // is its index within the group.
        const std::int64_t perGroup = c.channels / c.group;
        for (std::int64_t m = 0; m < out; ++m)
            for (std::int64_t o = 0; o < ow; ++o) {
                // Scatter written as a gather: input i with tap k lands at i*stride - padBegin +
                // k. In the first case, o = 1 collects (i=0,k=2) and (i=1,k=0). Output padding
                // only lengthens ow.
                double acc = c.bias ? b[static_cast<std::size_t>(m)] : 0.0;
                const std::int64_t g = m / c.outPerGroup, ml = m % c.outPerGroup;
                for (std::int64_t ch = g * perGroup; ch < (g + 1) * perGroup; ++ch)
                    for (std::int64_t i = 0; i < c.width; ++i)
                        for (std::int64_t k = 0; k < c.kernel; ++k)
                            if (i * c.stride - c.padBegin + k == o)
                                acc += x[static_cast<std::size_t>(ch * c.width + i)] *
                                       wt[static_cast<std::size_t>((ch * c.outPerGroup + ml) * c.kernel + k)];
                // y is [1, out, 1, ow], so its flat index is m*ow + o.
                EXPECT_NEAR(y[static_cast<std::size_t>(m * ow + o)], acc, 1e-5) << m << "," << o;
            }
    }
}

TEST(SmallGraphs, convolutionChainStreams) {
    // Causal time padding in front of time kernels (via a reverse-sliced pad vector, as exported graphs do),
    // strided and transposed frequency convolutions, activations.
    std::mt19937 rng(11);
    W w;
    // Axis 2 is the open time axis; the frequency axis has 8 bins.
    w.input("x", {1, 2, -1, 8});
    w.initializerInts("padsRev", {8}, {0, 0, 0, 0, 0, 2, 0, 0}); // reversed below into [0,0,2,0,0,0,0,0]
    w.initializerInts("s", {1}, {-1});
    // The lowest start-to-end bound with step -1, so the Slice runs to the front and reverses all
    // 8 pad entries.
    w.initializerInts("e", {1}, {-9223372036854775807LL});
    w.initializerInts("ax", {1}, {0});
    w.initializerInts("st", {1}, {-1});
    // After reversal the pads add 2 frames before the time axis, exactly what the 3-tall kernel of
    // w0 needs to stay causal.
    w.node("Slice", {"padsRev", "s", "e", "ax", "st"}, {"pads"});
    w.node("Pad", {"x", "pads"}, {"xp"});
    w.randomInitializer("w0", {4, 2, 3, 3}, 0.4f, rng);
    w.randomInitializer("b0", {4}, 0.2f, rng);
    // The convolution pads only frequency, so its time kernel depends on the Pad above for
    // history.
    w.node("Conv", {"xp", "w0", "b0"}, {"c0"},
           {W::ints("pads", {0, 1, 0, 1}), W::ints("kernel_shape", {3, 3})});
    w.node("Relu", {"c0"}, {"r0"});
    w.randomInitializer("w1", {4, 1, 1, 3}, 0.6f, rng);
    // Depthwise along frequency with stride 2: 8 bins become (8+1+1-3)/2+1 = 4.
    w.node("Conv", {"r0", "w1"}, {"c1"},
           {W::i("group", 4), W::ints("strides", {1, 2}), W::ints("pads", {0, 1, 0, 1})});
    w.randomInitializer("w2", {4, 1, 1, 3}, 0.6f, rng);
    // The transposed convolution brings the bins back: (4-1)*2+3-1-1+1 = 8, matching r0 for the
    // Add.
    w.node("ConvTranspose", {"c1", "w2"}, {"c2"},
           {W::i("group", 4), W::ints("strides", {1, 2}), W::ints("pads", {0, 1, 0, 1}),
            W::ints("output_padding", {0, 1})});
    w.node("Add", {"c2", "r0"}, {"sum"});
    // Four frames before the time axis feed the 5-tall kernel of w3.
    w.initializerInts("pads4", {8}, {0, 0, 4, 0, 0, 0, 0, 0});
    w.node("Pad", {"sum", "pads4"}, {"sp"});
    w.randomInitializer("w3", {2, 2, 5, 1}, 0.4f, rng);
    // Two groups over sum's 4 channels, each reading 2 channels through a 5x1 time kernel.
    w.node("Conv", {"sp", "w3"}, {"c3"}, {W::i("group", 2)});
    w.node("Tanh", {"c3"}, {"y"});
    w.randomInitializer("w4", {1, 4, 1, 1}, 0.4f, rng);
    // A pointwise 4-to-1 convolution that reads sum directly, with no time padding.
    w.node("Conv", {"sum", "w4"}, {"c4"});
    w.node("Sigmoid", {"c4"}, {"m"});
    w.output("y");
    w.output("m");
    const auto out = checkStreaming(w);
    ASSERT_EQ(out.size(), 2u);
    // Expected state: 2 kept frames of x (2 channels by 8 bins = 32 floats) plus 16, and 4 kept
    // frames of sum (4 by 4 by 8 = 128 floats) plus 16.
    auto net = Network::load(w.bytes());
    // The kept frames, and a ring position per history (each block aligned to 16 floats).
    EXPECT_EQ(net->stateBytes(), (2 * 2 * 8 + 16 + 4 * 4 * 8 + 16) * sizeof(float));
}

// Single-direction GRU with gates in z, r, n order in W, R and the first and second halves of B. h
// is taken by value and advanced each step; each step's state is written to y at t*hid.
void gruReference(const Tensor& x, std::int64_t steps, std::int64_t in, std::int64_t hid, const Tensor& wt,
                  const Tensor& rt, const Tensor& bt, Tensor h, bool lbr, Tensor& y) {
    auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (std::int64_t t = 0; t < steps; ++t) {
        Tensor next(h.size());
        for (std::int64_t j = 0; j < hid; ++j) {
            // g holds the input side of each gate and r the recurrent side, each starting from its
            // own bias.
            double g[3], r[3];
            for (int gate = 0; gate < 3; ++gate) {
                g[gate] = bt[static_cast<std::size_t>(gate * hid + j)];
                r[gate] = bt[static_cast<std::size_t>(3 * hid + gate * hid + j)];
                for (std::int64_t i = 0; i < in; ++i)
                    g[gate] += wt[static_cast<std::size_t>((gate * hid + j) * in + i)] *
                               x[static_cast<std::size_t>(t * in + i)];
                // Without linear_before_reset, the third gate's recurrent product needs r ⊙ h, so
                // it is skipped here and r[2] keeps only its bias.
                for (std::int64_t i = 0; i < hid; ++i)
                    if (gate < 2 || lbr)
                        r[gate] += rt[static_cast<std::size_t>((gate * hid + j) * hid + i)] *
                                   h[static_cast<std::size_t>(i)];
            }
            // z is the update gate and rr the reset gate of unit j.
            const double z = sig(g[0] + r[0]), rr = sig(g[1] + r[1]);
            double n;
            if (lbr) {
                n = std::tanh(g[2] + rr * r[2]);
            } else {
                // Recomputes every unit i's reset gate from scratch, because unit j's candidate
                // sums R over r_i times h_i across all units.
                double acc = r[2];
                for (std::int64_t i = 0; i < hid; ++i) {
                    // (r ⊙ h) needs every unit's reset gate.
                    double gi =
                        bt[static_cast<std::size_t>(hid + i)] + bt[static_cast<std::size_t>(4 * hid + i)];
                    for (std::int64_t k = 0; k < in; ++k)
                        gi += wt[static_cast<std::size_t>((hid + i) * in + k)] *
                              x[static_cast<std::size_t>(t * in + k)];
                    for (std::int64_t k = 0; k < hid; ++k)
                        gi += rt[static_cast<std::size_t>((hid + i) * hid + k)] *
                              h[static_cast<std::size_t>(k)];
                    // Row 2*hid+j of R is unit j's candidate row; each term is scaled by unit i's
                    // reset gate.
                    acc += rt[static_cast<std::size_t>((2 * hid + j) * hid + i)] * sig(gi) *
                           h[static_cast<std::size_t>(i)];
                }
                n = std::tanh(g[2] + acc);
            }
            // New state: (1-z)*n + z*h, rounded to float as the network stores it.
            next[static_cast<std::size_t>(j)] =
                static_cast<float>((1 - z) * n + z * h[static_cast<std::size_t>(j)]);
        }
        // next is built apart from h, so every unit of step t reads the previous state.
        h = next;
        std::copy(h.begin(), h.end(), y.begin() + t * hid);
    }
}

TEST(SmallGraphs, gruMatchesItsEquationsAndStreams) {
    // Different seeds per variant give different weights and inputs for each equation.
    for (bool lbr : {true, false}) {
        SCOPED_TRACE(lbr ? "linear before reset" : "reset before linear");
        std::mt19937 rng(lbr ? 21 : 22);
        const std::int64_t in = 6, hid = 5;
        const Tensor wt = randomTensor(3 * hid * in, -0.6f, 0.6f, rng),
                     rt = randomTensor(3 * hid * hid, -0.6f, 0.6f, rng);
        const Tensor bt = randomTensor(6 * hid, -0.3f, 0.3f, rng), h0 = randomTensor(hid, -0.5f, 0.5f, rng);
        W w;
        // Sequence-first layout [T, batch 1, features], so the open axis is the GRU's time axis.
        w.input("x", {-1, 1, in});
        w.initializer("W", {1, 3 * hid, in}, wt);
        w.initializer("R", {1, 3 * hid, hid}, rt);
        w.initializer("B", {1, 6 * hid}, bt);
        w.initializer("h0", {1, 1, hid}, h0);
        // The empty name skips sequence lengths, so h0 is the initial state. y is [T, 1, 1, hid],
        // and the Squeeze drops the direction axis.
        w.node("GRU", {"x", "W", "R", "B", "", "h0"}, {"y", "yh"},
               {W::i("hidden_size", hid), W::i("linear_before_reset", lbr ? 1 : 0)});
        w.node("Squeeze", {"y"}, {"ys"}, {W::ints("axes", {1})});
        w.output("ys");
        std::vector<Tensor> inputs;
        // The inputs checkStreaming drew are reused, so the reference sees identical values.
        const auto out = checkStreaming(w, &inputs);
        Tensor expected(static_cast<std::size_t>(graphFrames * hid));
        gruReference(inputs[0], graphFrames, in, hid, wt, rt, bt, h0, lbr, expected);
        EXPECT_LE(relativeError(expected, out[0]), 1e-5);
    }
}

TEST(SmallGraphs, groupedLinearAndMatMulMatchLoops) {
    // Reshape targets come from Shape/Gather/Unsqueeze/Concat plumbing as exported graphs build them.
    std::mt19937 rng(31);
    W w;
    // Axis 1 is the open time axis; each frame holds 4 groups of 6 features.
    w.input("x", {1, -1, 4, 6});
    const Tensor ew = randomTensor(4 * 6 * 3, -0.5f, 0.5f, rng), mw = randomTensor(12 * 5, -0.5f, 0.5f, rng);
    const Tensor bias = randomTensor(5, -0.5f, 0.5f, rng);
    w.initializer("ew", {4, 6, 3}, ew);
    w.initializer("mw", {12, 5}, mw);
    w.initializer("bias", {5}, bias);
    // Per-group linear: e[b,t,g,h] is the sum over i of x[b,t,g,i]*ew[g,i,h], giving [1,T,4,3].
    w.node("Einsum", {"x", "ew"}, {"e"}, {W::str("equation", "btgi, gih -> btgh")});
    // The reshape target is built from e's own shape: [d0, d1, -1] = [1, T, 12], so it changes
    // with the frame count.
    w.node("Shape", {"e"}, {"shape"});
    w.initializerInts("i0", {}, {0});
    w.initializerInts("i1", {}, {1});
    w.node("Gather", {"shape", "i0"}, {"d0"});
    w.node("Gather", {"shape", "i1"}, {"d1"});
    w.node("Unsqueeze", {"d0"}, {"u0"}, {W::ints("axes", {0})});
    w.node("Unsqueeze", {"d1"}, {"u1"}, {W::ints("axes", {0})});
    w.initializerInts("rest", {1}, {-1});
    w.node("Concat", {"u0", "u1", "rest"}, {"target"}, {W::i("axis", 0)});
    w.node("Reshape", {"e", "target"}, {"flat"});
    // [1,T,12] times [12,5]; the bias is then added as the first operand, so broadcasting has to
    // work in that order.
    w.node("MatMul", {"flat", "mw"}, {"mm"});
    w.node("Add", {"bias", "mm"}, {"lin"});
    w.initializer("half", {}, {0.5f});
    // Mul, Sub and Div by the scalar 0.5 give (lin*0.5-0.5)/0.5 = lin-1. For example, lin = 3
    // gives 1.5-0.5 = 1, then 2.
    w.node("Mul", {"lin", "half"}, {"scaled"});
    w.node("Sub", {"scaled", "half"}, {"shifted"});
    w.node("Div", {"shifted", "half"}, {"div"});
    w.node("Relu", {"div"}, {"y"});
    w.output("y");
    std::vector<Tensor> inputs;
    const auto out = checkStreaming(w, &inputs);
    const Tensor& x = inputs[0];
    Tensor expected;
    for (std::int64_t t = 0; t < graphFrames; ++t)
        for (int n = 0; n < 5; ++n) {
            double acc = bias[static_cast<std::size_t>(n)];
            for (int g = 0; g < 4; ++g)
                for (int h = 0; h < 3; ++h) {
                    double e = 0;
                    for (int i = 0; i < 6; ++i)
                        e += at(x, {1, graphFrames, 4, 6}, {0, t, g, i}) *
                             ew[static_cast<std::size_t>((g * 6 + i) * 3 + h)];
                    // Index g*3+h matches flattening e's last two axes, [4,3], into 12.
                    acc += e * mw[static_cast<std::size_t>((g * 3 + h) * 5 + n)];
                }
            // Relu of lin-1, computed in the same order as the graph.
            expected.push_back(static_cast<float>(std::max(0.0, (acc * 0.5 - 0.5) / 0.5)));
        }
    EXPECT_LE(relativeError(expected, out[0]), 1e-5);
}

// A half-precision output (as a model exported in float16 gives it) arrives rounded to half precision.
TEST(SmallGraphs, castToHalfRoundsLikeHalfPrecision) {
    W w;
    w.input("x", {1, -1, 8});
    // 65504 is the largest finite half. 65519 lies below the midpoint to the next step and rounds
    // down to it. 2049 lies midway between halves 2048 and 2050, and round-to-even gives 2048.
    w.initializer("k", {8}, {0.1f, 1.0f / 3, 65504.0f, 65519.0f, 2049.0f, 1e-8f, 3e-6f, -2.5e-5f});
    // To 10 is the ONNX FLOAT16 type; the constant and the input are both rounded.
    w.node("Cast", {"k"}, {"kh"}, {W::i("to", 10)});
    w.node("Cast", {"x"}, {"xh"}, {W::i("to", 10)});
    w.node("Add", {"xh", "kh"}, {"y"});
    w.output("y");
    w.output("xh");
    std::vector<Tensor> inputs;
    const auto out = checkStreaming(w, &inputs);
    // Extra edge values: signed zeros, ties at 1 + 1/2048 and 1 + 3/2048, tiny values, 65520 (the
    // tie between 65504 and overflow), and 1e9.
    Tensor values = inputs[0];
    for (float v :
         {0.0f, -0.0f, 1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 6.1e-5f, -7e-8f, 2.9e-8f, 65520.0f, 1e9f})
        values.push_back(v);
    // Reference rounding through the compiler's _Float16 conversion.
    auto half = [](float v) { return static_cast<float>(static_cast<_Float16>(v)); };
    // Bits are compared, so the sign of zero and overflow to infinity must match exactly.
    for (float v : values)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(detail::roundToHalf(v)), std::bit_cast<std::uint32_t>(half(v)))
            << v;
    const float k[] = {0.1f, 1.0f / 3, 65504.0f, 65519.0f, 2049.0f, 1e-8f, 3e-6f, -2.5e-5f};
    // out[0] is [1,T,8] flattened, so k broadcasts along the last axis as k[i % 8].
    for (std::size_t i = 0; i < out[0].size(); ++i) {
        // The cast output must match rounding exactly; the sum uses a ULP-based float comparison.
        EXPECT_EQ(out[1][i], half(inputs[0][i]));
        EXPECT_FLOAT_EQ(out[0][i], half(inputs[0][i]) + half(k[i % 8])) << i;
    }
}

TEST(SmallGraphs, layoutOperatorsMoveTheRightValues) {
    W w;
    // Channels first, time on axis 2 and 4 bins on axis 3; the Transpose moves channels last.
    w.input("x", {1, 3, -1, 4});
    w.node("Transpose", {"x"}, {"t"}, {W::ints("perm", {0, 2, 3, 1})}); // [1,S,4,3]
    w.initializerInts("s", {1}, {1});
    w.initializerInts("e", {1}, {3});
    w.initializerInts("a", {1}, {2});
    // Keeps bins 1 and 2 of the transposed tensor.
    w.node("Slice", {"t", "s", "e", "a"}, {"sl"}); // [1,S,2,3]
    w.initializerInts("rs", {1}, {-1});
    w.initializerInts("re", {1}, {-9223372036854775807LL});
    w.initializerInts("ra", {1}, {3});
    w.initializerInts("rst", {1}, {-1});
    // Step -1 over axis 3 reverses the 3 channels.
    w.node("Slice", {"sl", "rs", "re", "ra", "rst"}, {"rev"}); // channels reversed
    w.initializerInts("gi", {2}, {1, 0});
    // Indices {1,0} on axis 2 swap the two kept bins.
    w.node("Gather", {"rev", "gi"}, {"g"}, {W::i("axis", 2)}); // rows swapped
    // Unsqueeze then Squeeze on axis 0 must leave values and shape unchanged.
    w.node("Unsqueeze", {"g"}, {"u"}, {W::ints("axes", {0})});
    w.node("Squeeze", {"u"}, {"sq"}, {W::ints("axes", {0})});
    w.initializer("k", {1, 1, 2, 1}, {10.0f, 20.0f});
    w.initializerInts("c0", {1}, {0});
    w.initializerInts("c1", {1}, {1});
    w.initializerInts("c3", {1}, {3});
    // The first channel supplies a [1,S,2,1] shape; multiplying by zero and adding k gives k
    // broadcast to every frame.
    w.node("Slice", {"sq", "c0", "c1", "c3"}, {"first"}); // [1,S,2,1]
    w.initializerInts("shape", {1}, {1});
    // With no value attribute, ConstantOfShape gives a one-element zero.
    w.node("ConstantOfShape", {"shape"}, {"zero"});
    w.node("Mul", {"first", "zero"}, {"zeros"});
    w.node("Add", {"zeros", "k"}, {"kk"});
    w.node("Concat", {"sq", "kk"}, {"y"}, {W::i("axis", 3)}); // [1,S,2,4]: k joined as a 4th channel
    w.output("y");
    std::vector<Tensor> inputs;
    const auto out = checkStreaming(w, &inputs);
    const Tensor& x = inputs[0];
    ASSERT_EQ(out[0].size(), static_cast<std::size_t>(graphFrames * 8));
    for (std::int64_t t = 0; t < graphFrames; ++t)
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 4; ++c) {
                // Output row r came from transposed bin (1-r)+1, and channel c from reversed
                // channel 2-c. For t = 0, r = 0, c = 0 that is x[0,2,0,2]; channel 3 holds k.
                const float expected = c == 3 ? (r == 0 ? 10.0f : 20.0f)
                                              : at(x, {1, 3, graphFrames, 4}, {0, 2 - c, t, (1 - r) + 1});
                EXPECT_EQ(at(out[0], {1, graphFrames, 2, 4}, {0, t, r, c}), expected)
                    << t << "," << r << "," << c;
            }
}

// The runtime reads inputs and writes outputs in the caller's buffers: outputs that are the input itself, a
// view of it, or views of one another still come out whole and right.
TEST(SmallGraphs, outputsSharingBuffersWithInputsOrEachOther) {
    W w;
    // Time is axis 1, with 2 values per frame.
    w.input("x", {1, -1, 2});
    w.node("Identity", {"x"}, {"same"});
    w.initializerInts("rows", {2}, {-1, 2});
    // {-1,2} gives [T,2] with the same values, only a new shape.
    w.node("Reshape", {"x", "rows"}, {"view"}); // [S, 2]
    w.node("Relu", {"x"}, {"r"});
    w.node("Reshape", {"r", "rows"}, {"rview"});
    w.node("Sigmoid", {"x"}, {"s"});
    // Five outputs: the input itself, a reshape of it, a Relu, a reshape of that Relu, and a
    // Sigmoid.
    for (const char* o : {"same", "view", "r", "rview", "s"})
        w.output(o);
    std::vector<Tensor> inputs;
    const auto out = checkStreaming(w, &inputs);
    const Tensor& x = inputs[0];
    ASSERT_EQ(out.size(), 5u);
    // Copies and Relu must match exactly; the sigmoid gets a small tolerance.
    for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(out[0][i], x[i]);
        EXPECT_EQ(out[1][i], x[i]);
        EXPECT_EQ(out[2][i], std::max(x[i], 0.0f));
        EXPECT_EQ(out[3][i], std::max(x[i], 0.0f));
        EXPECT_NEAR(out[4][i], 1.0f / (1.0f + std::exp(-x[i])), 1e-6f);
    }
}

// One graph the streaming load must reject: build adds nodes that read "x" and write "y", and
// message must appear somewhere in the error text.
struct Refusal {
    const char* name;
    void (*build)(OnnxWriter&);
    const char* message; // part of the error text
    bool wholeLoads;     // the whole mode accepts the graph
};

TEST(SmallGraphs, streamingRefusesWhatItCannotStream) {
    const std::vector<Refusal> cases{
        {"look-ahead pad",
         [](W& w) {
             // The 2 lands at the end pad of the time axis, padding after the last frame, which
             // needs future frames.
             w.initializerInts("p", {8}, {0, 0, 0, 0, 0, 0, 2, 0});
             w.node("Pad", {"x", "p"}, {"xp"});
             w.initializer("w", {1, 1, 3, 1}, {1, 2, 3});
             w.node("Conv", {"xp", "w"}, {"y"});
         },
         "look-ahead", true},
        {"time kernel padded by the convolution itself",
         [](W& w) {
             w.initializer("w", {1, 1, 3, 1}, {1, 2, 3});
             // The Conv pads time itself through its first begin pad instead of a separate Pad.
             w.node("Conv", {"x", "w"}, {"y"}, {W::ints("pads", {2, 0, 0, 0})});
         },
         "pads along time itself", true},
        {"pad shorter than the kernel",
         [](W& w) {
             // One frame of history for a 3-tall kernel.
             w.initializerInts("p", {8}, {0, 0, 1, 0, 0, 0, 0, 0});
             w.node("Pad", {"x", "p"}, {"xp"});
             w.initializer("w", {1, 1, 3, 1}, {1, 2, 3});
             w.node("Conv", {"xp", "w"}, {"y"});
         },
         "cannot", true},
        {"time padding feeding an addition",
         [](W& w) {
             // The time padding is read by an Add instead of a convolution.
             w.initializerInts("p", {8}, {0, 0, 1, 0, 0, 0, 0, 0});
             w.node("Pad", {"x", "p"}, {"xp"});
             w.node("Add", {"xp", "xp"}, {"y"});
         },
         "other than a convolution", true},
        {"slice along time",
         [](W& w) {
             w.initializerInts("s", {1}, {1});
             // The slice starts at frame 1 along the time axis.
             w.initializerInts("e", {1}, {1000});
             w.initializerInts("a", {1}, {2});
             w.node("Slice", {"x", "s", "e", "a"}, {"y"});
         },
         "slices along the time axis", true},
        {"concat along time",
         [](W& w) {
             // Joins x with itself along axis 2, the time axis.
             w.node("Concat", {"x", "x"}, {"y"}, {W::i("axis", 2)});
         },
         "joins along the time axis", true},
        {"unknown operator", [](W& w) { w.node("Softmax", {"x"}, {"y"}); }, "'Softmax' is not supported",
         false},
        {"GRU end state reused",
         [](W& w) {
             // [1,1,T,2] becomes [T,1,2], so the GRU runs over time.
             w.initializerInts("shape", {3}, {-1, 1, 2});
             w.node("Reshape", {"x", "shape"}, {"seq"});
             w.initializer("W", {1, 6, 2}, std::vector<float>(12, 0.1f));
             w.initializer("R", {1, 6, 2}, std::vector<float>(12, 0.1f));
             // Only the final state yh is taken; the empty name skips the sequence output. The Add
             // then reads that final state.
             w.node("GRU", {"seq", "W", "R"}, {"", "yh"}, {W::i("hidden_size", 2)});
             w.node("Add", {"seq", "yh"}, {"y"});
         },
         "cannot", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        W w;
        // Time is axis 2, matching the axes the cases pad, slice and join along.
        w.input("x", {1, 1, -1, 2});
        c.build(w);
        w.output("y");
        const auto bytes = w.bytes();
        // A load that throws no Error is a failure; the expected text is matched as a substring.
        try {
            Network::load(bytes, {Mode::streaming, 1});
            ADD_FAILURE() << "loaded";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Whole mode with 4 frames tells refusals that are specific to streaming apart from
        // unsupported graphs.
        if (c.wholeLoads)
            EXPECT_NO_THROW(Network::load(bytes, {Mode::whole, 4}));
        else
            EXPECT_THROW(Network::load(bytes, {Mode::whole, 4}), Error);
    }
}

} // namespace
} // namespace oskel::net::test
