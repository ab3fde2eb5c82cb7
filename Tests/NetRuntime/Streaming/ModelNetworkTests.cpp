// The bundled DeepFilterNet3 graphs: signatures, whole-sequence vs frame-by-frame equality, value ranges.

#include "Kernels/Simd.hpp"
#include "NetTestSupport.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace oskel::net::test {
namespace {

// Frames per whole-mode run; streaming runs cover the same 12 frames.
constexpr std::int64_t modelFrames = 12;

// n is the frames per run in whole mode and the block size in streaming mode; compact asks for
// half-precision weights.
std::shared_ptr<const Network> load(const std::string& file, Mode mode, std::int64_t n = 1,
                                    bool compact = false) {
    return Network::load(modelFiles().at(file), LoadOptions{mode, n, compact});
}

// Returns an empty shape for an unknown name, so a wrong name fails the comparison instead of
// throwing.
std::vector<std::int64_t> shapeOf(const Network& net, const std::string& name, bool output) {
    const auto idx = output ? net.outputIndex(name) : net.inputIndex(name);
    if (!idx) return {};
    return (output ? net.outputs() : net.inputs())[*idx].shape;
}

TEST(ModelNetworks, signaturesMatchTheGraphs) {
    auto enc = load("enc.onnx", Mode::streaming);
    auto erb = load("erb_dec.onnx", Mode::streaming);
    // df_dec is loaded in whole mode with 7 frames, so its time dimensions read 7 below.
    auto df = load("df_dec.onnx", Mode::whole, 7);
    using V = std::vector<std::int64_t>;
    ASSERT_EQ(enc->inputs().size(), 2u);
    EXPECT_EQ(enc->inputs()[0].name, "feat_erb");
    EXPECT_EQ(enc->inputs()[1].shape, (V{1, 2, 1, 96}));
    std::vector<std::string> names;
    for (const auto& o : enc->outputs())
        names.push_back(o.name);
    EXPECT_EQ(names, (std::vector<std::string>{"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}));
    EXPECT_EQ(shapeOf(*enc, "e1", true), (V{1, 64, 1, 16}));
    EXPECT_EQ(shapeOf(*enc, "emb", true), (V{1, 1, 512}));
    EXPECT_EQ(shapeOf(*enc, "lsnr", true), (V{1, 1, 1}));
    names.clear();
    for (const auto& i : erb->inputs())
        names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"emb", "e3", "e2", "e1", "e0"}));
    EXPECT_EQ(shapeOf(*erb, "m", true), (V{1, 1, 1, 32}));
    EXPECT_EQ(shapeOf(*df, "c0", false), (V{1, 64, 7, 96}));
    EXPECT_EQ(shapeOf(*df, "coefs", true), (V{1, 7, 96, 10}));
    EXPECT_EQ(shapeOf(*df, "235", true), (V{1, 7, 1}));
    EXPECT_EQ(df->mode(), Mode::whole);
    EXPECT_FALSE(enc->inputIndex("nope"));

    // 2+2 frames of input history, 5 GRU states and 4 frames of c0: about 105 KB per stream.
    const std::size_t expected = 4 * (2 * 32 + 2 * 2 * 96 + 5 * 256) + 4 * 4 * 64 * 96;
    EXPECT_GE(enc->stateBytes() + erb->stateBytes() + load("df_dec.onnx", Mode::streaming)->stateBytes(),
              expected);
    EXPECT_LE(enc->stateBytes() + erb->stateBytes() + load("df_dec.onnx", Mode::streaming)->stateBytes(),
              expected + 1024);
}

// Outputs of the encoder and both decoders, each in its network's output order.
struct Chain {
    std::vector<Tensor> enc, erb, df;
};

// Encoder on random features, decoders on the encoder's outputs, as the library chains them; streaming runs
// blocks of `block` frames, `pieces` of them at a time (cycling).
Chain runChain(bool streaming, const std::vector<Tensor>& features, bool compact = false,
               std::int64_t block = 1, const std::vector<std::int64_t>& pieces = {}) {
    // The whole-mode networks are loaded even when streaming, because runStreaming takes its
    // output sizes from them.
    auto encW = load("enc.onnx", Mode::whole, modelFrames, compact);
    auto erbW = load("erb_dec.onnx", Mode::whole, modelFrames, compact);
    auto dfW = load("df_dec.onnx", Mode::whole, modelFrames, compact);
    Chain c;
    auto run = [&](const std::string& file, const std::shared_ptr<const Network>& whole,
                   const std::vector<Tensor>& in) {
        return streaming ? runStreaming(load(file, Mode::streaming, block, compact), *whole, in, modelFrames,
                                        pieces)
                         : runWhole(*whole, in);
    };
    c.enc = run("enc.onnx", encW, features);
    // Encoder outputs are fetched by name because erb_dec wants them in a different order (emb,
    // e3, e2, e1, e0) than the encoder writes them.
    auto out = [&](const char* name) { return c.enc[*encW->outputIndex(name)]; };
    c.erb = run("erb_dec.onnx", erbW, {out("emb"), out("e3"), out("e2"), out("e1"), out("e0")});
    c.df = run("df_dec.onnx", dfW, {out("emb"), out("c0")});
    return c;
}

TEST(ModelNetworks, frameByFrameEqualsWholeSequence) {
    std::mt19937 rng(7);
    // 32 values per frame for the first input and 2 · 96 for the second, matching the encoder's
    // input shapes.
    const std::vector<Tensor> features{randomTensor(modelFrames * 32, -1.0f, 0.5f, rng),
                                       randomTensor(2 * modelFrames * 96, -0.6f, 0.6f, rng)};
    const Chain whole = runChain(false, features);
    auto compare = [](const std::vector<Tensor>& a, const std::vector<Tensor>& b, const char* net) {
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i)
            EXPECT_LE(relativeError(a[i], b[i]), 1e-5) << net << " output " << i;
    };
    // One frame per run, full blocks of 5, and blocks of 5 run part-filled (the history outlives a block).
    for (const auto& [block, pieces] : std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>{
             {1, {}}, {5, {}}, {5, {5, 1, 3, 2}}}) {
        SCOPED_TRACE("block " + std::to_string(block) + (pieces.empty() ? "" : ", part-filled"));
        // Each streamed chain is compared against the single whole-sequence chain. In the
        // part-filled case, runs of 5, 1 and 3 frames leave the history spanning block boundaries
        // at different offsets.
        const Chain streamed = runChain(true, features, false, block, pieces);
        compare(whole.enc, streamed.enc, "enc");
        compare(whole.erb, streamed.erb, "erb_dec");
        compare(whole.df, streamed.df, "df_dec");
    }

    // Plausible values: lsnr within the model's [-15, 35], a sigmoid mask, small filter taps, alpha near 0.5.
    auto range = [](const Tensor& t) { return std::minmax_element(t.begin(), t.end()); };
    // Indices follow output order: enc[6] is lsnr, erb[0] the mask m, df[0] the coefficients and
    // df[1] the output named 235.
    const auto lsnr = range(whole.enc[6]);
    EXPECT_GE(*lsnr.first, -15.0f);
    EXPECT_LE(*lsnr.second, 35.0f);
    const auto m = range(whole.erb[0]);
    EXPECT_GT(*m.first, 0.0f);
    EXPECT_LT(*m.second, 1.0f);
    EXPECT_LT(*m.second - *m.first, 1.0f);
    const auto coefs = range(whole.df[0]);
    EXPECT_GE(*coefs.first, -1.0f);
    EXPECT_LE(*coefs.second, 1.0f);
    const auto alpha = range(whole.df[1]);
    EXPECT_GT(*alpha.first, 0.3f);
    EXPECT_LT(*alpha.second, 0.7f);
    // Prints the ranges for a reader of the log; nothing is asserted on it.
    std::printf("lsnr [%g, %g] m [%g, %g] coefs [%g, %g] 235 [%g, %g]\n", *lsnr.first, *lsnr.second, *m.first,
                *m.second, *coefs.first, *coefs.second, *alpha.first, *alpha.second);
}

// Half-precision GRU weights: streaming still equals whole, on both paths, and the outputs stay close to the
// full-precision ones.
TEST(ModelNetworks, compactWeightsStreamAndStayClose) {
    std::mt19937 rng(9);
    const std::vector<Tensor> features{randomTensor(modelFrames * 32, -1.0f, 0.5f, rng),
                                       randomTensor(2 * modelFrames * 96, -0.6f, 0.6f, rng)};
    // Four chains are built from the same features: full-precision whole, half-precision whole,
    // half-precision streaming on the vector path, and the same with AVX2 switched off.
    const Chain full = runChain(false, features);
    const Chain whole = runChain(false, features, true);
    const Chain streamed = runChain(true, features, true);
    detail::simd::useAvx2(false);
    const Chain plain = runChain(true, features, true);
    // The AVX2 switch outlives this test, so it is turned back on right away.
    detail::simd::useAvx2(true);
    auto check = [](const Chain& a, const Chain& b, double tolerance, const char* what) {
        for (std::size_t i = 0; i < a.enc.size(); ++i)
            EXPECT_LE(relativeError(a.enc[i], b.enc[i]), tolerance) << what << " enc " << i;
        EXPECT_LE(relativeError(a.erb[0], b.erb[0]), tolerance) << what << " erb_dec";
        EXPECT_LE(relativeError(a.df[0], b.df[0]), tolerance) << what << " df_dec";
        EXPECT_LE(relativeError(a.df[1], b.df[1]), tolerance) << what << " df_dec 235";
    };
    check(whole, streamed, 1e-5, "streaming");
    // The plain and vector paths sum in different orders, hence the looser 1e-4.
    check(streamed, plain, 1e-4, "plain");
    check(full, whole, 5e-3, "full precision"); // about 1e-3 with this model
    std::printf("half-precision weights: relative change of m %g, coefs %g, lsnr %g\n",
                relativeError(full.erb[0], whole.erb[0]), relativeError(full.df[0], whole.df[0]),
                relativeError(full.enc[6], whole.enc[6]));
    // An error of exactly zero would mean the compact flag changed nothing.
    EXPECT_GT(relativeError(full.erb[0], whole.erb[0]), 0.0) << "weights not compacted";
}

// The AVX2 and AVX-512 products and the plain x86-64 ones compute the same networks (up to rounding), one
// frame at a time and in blocks.
TEST(ModelNetworks, plainAndVectorPathsAgree) {
    if (!detail::simd::haveAvx2Fma()) GTEST_SKIP() << "no AVX2 on this CPU";
    std::mt19937 rng(8);
    const std::vector<Tensor> features{randomTensor(modelFrames * 32, -1.0f, 0.5f, rng),
                                       randomTensor(2 * modelFrames * 96, -0.6f, 0.6f, rng)};
    detail::simd::useAvx2(false);
    // The plain-path streaming chain is the reference, and is first checked against its own
    // whole-mode run.
    const Chain plain = runChain(true, features);
    const Chain plainWhole = runChain(false, features);
    EXPECT_LE(relativeError(plainWhole.erb[0], plain.erb[0]), 1e-5);
    EXPECT_LE(relativeError(plainWhole.df[0], plain.df[0]), 1e-5);
    detail::simd::useAvx2(true);
    for (bool avx512 : {false, true}) {
        // AVX-512 is tried only where the CPU has it; block 6 covers multi-frame runs.
        if (avx512 && !detail::simd::haveAvx512()) continue;
        detail::simd::useAvx512(avx512);
        for (std::int64_t block : {1, 6}) {
            SCOPED_TRACE(std::string(avx512 ? "AVX-512" : "AVX2") + ", block " + std::to_string(block));
            const Chain fast = runChain(true, features, false, block);
            for (std::size_t i = 0; i < fast.enc.size(); ++i)
                EXPECT_LE(relativeError(plain.enc[i], fast.enc[i]), 1e-4) << i;
            EXPECT_LE(relativeError(plain.erb[0], fast.erb[0]), 1e-4);
            EXPECT_LE(relativeError(plain.df[0], fast.df[0]), 1e-4);
            EXPECT_LE(relativeError(plain.df[1], fast.df[1]), 1e-4);
        }
    }
    // Leaves AVX-512 enabled again for later tests.
    detail::simd::useAvx512(true);
}

TEST(ModelNetworks, resetForgetsEarlierFrames) {
    auto enc = load("enc.onnx", Mode::streaming);
    State state(enc);
    std::mt19937 rng(3);
    // One ERB frame of 32 values and one spectrum frame of 2 · 96 values, fed unchanged at every
    // step.
    const Tensor erb = randomTensor(32, -1, 0.5f, rng), spec = randomTensor(192, -0.5f, 0.5f, rng);
    std::vector<Tensor> out;
    for (const auto& o : enc->outputs())
        out.emplace_back(o.elementCount());
    auto step = [&] {
        std::vector<std::span<const float>> in{erb, spec};
        std::vector<std::span<float>> o(out.begin(), out.end());
        state.run(in, o);
        return out[4]; // emb
    };
    const Tensor first = step();
    const Tensor second = step();
    // The input is the same both times, so the second output differs only through the recurrent
    // state carried from the first run.
    EXPECT_GT(relativeError(first, second), 1e-4) << "the GRU state must carry over";
    state.reset();
    // After reset the first output must come back bit for bit.
    EXPECT_EQ(step(), first);
}

} // namespace
} // namespace oskel::net::test
