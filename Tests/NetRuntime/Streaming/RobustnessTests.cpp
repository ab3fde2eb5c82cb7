// Bad bytes, bad calls, and the promise that a frame allocates nothing.

#include "NetTestSupport.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Counting is compiled only without AddressSanitizer and ThreadSanitizer, which install their own
// allocators.
#define OSKEL_COUNT_MALLOC 1
// Counts every allocation of this program while armed (glibc's own entry points do the work).
extern "C" void* __libc_malloc(std::size_t);
// glibc's internal allocators; the replacements below call them so that they do not call
// themselves.
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
namespace {
// Turned on only around the measured runs, and read with relaxed order on every allocation.
std::atomic<bool> countAllocations{false};
std::atomic<long> allocations{0};
} // namespace
// Replaces the program's malloc, calloc and realloc. While armed, each call adds one before
// handing the work to glibc; free is not counted.
extern "C" void* malloc(std::size_t n) {
    if (countAllocations.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
    if (countAllocations.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) {
    if (countAllocations.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    return __libc_realloc(p, n);
}
#endif

namespace oskel::net::test {
namespace {

// Copies the characters without a terminating zero.
std::vector<std::byte> text(const std::string& s) {
    std::vector<std::byte> b(s.size());
    std::memcpy(b.data(), s.data(), s.size());
    return b;
}

TEST(Robustness, garbageAndTruncatedModelsGiveClearErrors) {
    const auto& enc = modelFiles().at("enc.onnx");
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        const char* message;
    };
    // Each case pairs its bytes with a text the error message must contain.
    const std::vector<Case> cases{
        {"empty", {}, "empty"},
        {"text", text("this is not a network at all"), "Not a valid ONNX model"},
        {"half of enc.onnx", std::vector<std::byte>(enc.begin(), enc.begin() + enc.size() / 2), "truncated"},
        {"enc.onnx minus one byte", std::vector<std::byte>(enc.begin(), enc.end() - 1), "truncated"},
    };
    for (const auto& c : cases) {
        try {
            Network::load(c.bytes);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    EXPECT_THROW(Network::loadFile("/nonexistent/enc.onnx"), Error);
    // A whole-mode load with zero frames is rejected.
    EXPECT_THROW(Network::load(enc, {Mode::whole, 0}), Error);
}

TEST(Robustness, modelMissingAnInputIsRefused) {
    // A node reading a value nothing defines, as when a graph input was dropped.
    OnnxWriter w;
    // −1 marks the time axis. 'bias' is neither an input nor an initializer, so the load must fail
    // and name it in quotes.
    w.input("x", {1, -1, 4});
    w.node("Add", {"x", "bias"}, {"y"});
    w.output("y");
    try {
        Network::load(w.bytes());
        ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("'bias'"), std::string::npos) << e.what();
    }
}

// Truncated and bit-flipped copies of real and small graphs: each must load or throw Error, never crash,
// and what loads must run.
TEST(Robustness, corruptedModelsNeverCrash) {
    std::mt19937 rng(99);
    OnnxWriter small;
    // Worked shapes: x of 1×2×T×8 gains 2 leading time frames from Pad. The 3×3 Conv with
    // frequency padding 1 gives 1×4×T×8. Transpose and Reshape give 1×T×32, and the last Transpose
    // gives T×1×32 for the GRU, whose W has 24 = 3 · 8 rows.
    small.input("x", {1, 2, -1, 8});
    small.initializerInts("p", {8}, {0, 0, 2, 0, 0, 0, 0, 0});
    small.node("Pad", {"x", "p"}, {"xp"});
    small.randomInitializer("w", {4, 2, 3, 3}, 0.5f, rng);
    small.node("Conv", {"xp", "w"}, {"c"}, {OnnxWriter::ints("pads", {0, 1, 0, 1})});
    small.initializerInts("shape", {3}, {1, -1, 32});
    small.node("Transpose", {"c"}, {"t"}, {OnnxWriter::ints("perm", {0, 2, 1, 3})});
    small.node("Reshape", {"t", "shape"}, {"r"});
    small.node("Transpose", {"r"}, {"seq"}, {OnnxWriter::ints("perm", {1, 0, 2})});
    small.randomInitializer("W", {1, 24, 32}, 0.3f, rng);
    small.randomInitializer("R", {1, 24, 8}, 0.3f, rng);
    small.node("GRU", {"seq", "W", "R"}, {"y"},
               {OnnxWriter::i("hidden_size", 8), OnnxWriter::i("linear_before_reset", 1)});
    small.output("y");
    const std::vector<std::vector<std::byte>> originals{small.bytes(), modelFiles().at("erb_dec.onnx")};

    int loaded = 0, refused = 0;
    // OSKEL_FUZZ_CASES raises the count for a longer hunt (e.g. in the sanitizer build).
    const char* env = std::getenv("OSKEL_FUZZ_CASES");
    // Runs at least one case, and 300 by default.
    const int cases = env ? std::max(1, std::atoi(env)) : 300;
    for (int c = 0; c < cases; ++c) {
        // Cases 0, 10, 20 and 30 fall on c % 3 = 0, 1, 2 and 0, so the real graph meets every kind
        // of mutation.
        const bool real = c % 10 == 0; // the real graph is large: fewer cases
        std::vector<std::byte> bytes = originals[real ? 1 : 0];
        std::uniform_int_distribution<std::size_t> pos(0, bytes.size() - 1);
        // The mutations cut the bytes at a random length, flip one to four single bits, or
        // overwrite three whole bytes.
        switch (c % 3) {
        case 0:
            bytes.resize(pos(rng));
            break;
        case 1:
            for (int k = 0; k < 1 + c % 4; ++k)
                bytes[pos(rng)] ^= std::byte{static_cast<unsigned char>(1u << (rng() % 8))};
            break;
        default:
            // Flips in the structure near the start, where names, shapes and attributes live.
            for (int k = 0; k < 3; ++k) {
                // In the real graph the overwritten bytes stay within its first 4096.
                const std::size_t p = real ? pos(rng) % 4096 : pos(rng);
                bytes[p] = std::byte{static_cast<unsigned char>(rng())};
            }
        }
        for (Mode mode : {Mode::streaming, Mode::whole}) {
            try {
                // Each mutated model is tried in both modes with 3 frames per run. Anything that
                // loads must also run on constant inputs.
                auto net = Network::load(bytes, {mode, 3});
                State state(net);
                std::vector<Tensor> in, out;
                for (const auto& i : net->inputs())
                    in.emplace_back(i.elementCount(), 0.25f);
                for (const auto& o : net->outputs())
                    out.emplace_back(o.elementCount());
                std::vector<std::span<const float>> ins(in.begin(), in.end());
                std::vector<std::span<float>> outs(out.begin(), out.end());
                state.run(ins, outs);
                ++loaded;
            } catch (const Error& e) {
                // A refusal must carry a message longer than ten characters.
                EXPECT_GT(std::string(e.what()).size(), 10u);
                ++refused;
            }
        }
    }
    // Both outcomes must occur, so the mutations neither all pass nor all fail.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

TEST(Robustness, runChecksItsBuffers) {
    auto net = Network::load(modelFiles().at("df_dec.onnx"));
    State state(net);
    // df_dec takes emb (512 values) and c0 (64 · 96 values), and writes 960 coefficients and one
    // value per frame.
    std::vector<Tensor> in{Tensor(512), Tensor(64 * 96)}, out{Tensor(960), Tensor(1)};
    std::vector<std::span<const float>> ins(in.begin(), in.end());
    std::vector<std::span<float>> outs(out.begin(), out.end());
    EXPECT_NO_THROW(state.run(ins, outs));
    // Too few inputs, a short input and a wrong-sized output each make run throw.
    EXPECT_THROW(state.run(std::span(ins).first(1), outs), Error);
    Tensor shortC0(100);
    std::vector<std::span<const float>> bad{in[0], shortC0};
    EXPECT_THROW(state.run(bad, outs), Error);
    Tensor wrongOut(10);
    std::vector<std::span<float>> badOut{out[0], wrongOut};
    EXPECT_THROW(state.run(ins, badOut), Error);

    // A block takes 1 to its size frames; a whole-mode run all of them.
    auto blocks = Network::load(modelFiles().at("df_dec.onnx"), {Mode::streaming, 3});
    State blockState(blocks);
    // With a block of 3, each buffer holds three frames.
    std::vector<Tensor> bin{Tensor(3 * 512), Tensor(3 * 64 * 96)}, bout{Tensor(3 * 960), Tensor(3)};
    std::vector<std::span<const float>> bins(bin.begin(), bin.end());
    std::vector<std::span<float>> bouts(bout.begin(), bout.end());
    for (std::int64_t n : {1, 2, 3})
        EXPECT_NO_THROW(blockState.run(bins, bouts, n));
    // Frame counts outside 1 to the block size of 3 throw.
    for (std::int64_t n : {0, -1, 4})
        EXPECT_THROW(blockState.run(bins, bouts, n), Error);
    EXPECT_THROW(Network::load(modelFiles().at("df_dec.onnx"), {Mode::streaming, 0}), Error);
    auto whole = Network::load(modelFiles().at("df_dec.onnx"), {Mode::whole, 3});
    State wholeState(whole);
    // A whole-mode State refuses any frame count passed to run.
    EXPECT_THROW(wholeState.run(bins, bouts, 2), Error);
}

#ifdef OSKEL_COUNT_MALLOC
TEST(Robustness, framesAllocateNothing) {
    std::vector<std::shared_ptr<const Network>> nets;
    for (const char* f : {"enc.onnx", "erb_dec.onnx", "df_dec.onnx"})
        nets.push_back(Network::load(modelFiles().at(f)));
    nets.push_back(Network::load(modelFiles().at("erb_dec.onnx"), {Mode::whole, 16}));
    nets.push_back(Network::load(modelFiles().at("df_dec.onnx"), {Mode::streaming, 1, true}));
    nets.push_back(Network::load(modelFiles().at("enc.onnx"), {Mode::streaming, 8, true}));
    for (const auto& net : nets) {
        State state(net);
        std::vector<Tensor> in, out;
        for (const auto& i : net->inputs())
            in.emplace_back(i.elementCount(), 0.1f);
        for (const auto& o : net->outputs())
            out.emplace_back(o.elementCount());
        std::vector<std::span<const float>> ins(in.begin(), in.end());
        std::vector<std::span<float>> outs(out.begin(), out.end());
        // An uncounted first run, so any one-time setup inside run stays outside the count.
        state.run(ins, outs);
        allocations = 0;
        countAllocations = true;
        // Five more runs must make no call to malloc, calloc or realloc.
        for (int f = 0; f < 5; ++f)
            state.run(ins, outs);
        countAllocations = false;
        // The first input's name tells which network allocated.
        EXPECT_EQ(allocations.load(), 0) << net->inputs()[0].name;
    }
}
#endif

TEST(Robustness, statesOfOneNetworkAreIndependent) {
    auto net = Network::load(modelFiles().at("erb_dec.onnx"));
    // Two States on one Network must not share recurrent state.
    State a(net), b(net);
    std::vector<Tensor> in, outA, outB;
    std::mt19937 rng(4);
    for (const auto& i : net->inputs())
        in.push_back(randomTensor(i.elementCount(), 0, 1, rng));
    outA.emplace_back(32);
    outB.emplace_back(32);
    std::vector<std::span<const float>> ins(in.begin(), in.end());
    std::vector<std::span<float>> oa(outA.begin(), outA.end()), ob(outB.begin(), outB.end());
    a.run(ins, oa);
    a.run(ins, oa); // a is one frame ahead
    b.run(ins, ob);
    // b, one frame in, is moved into c. c's run is then its second frame, so its output must equal
    // a's second frame exactly.
    State c(std::move(b));
    c.run(ins, ob);
    EXPECT_EQ(outA[0], outB[0]);
}

} // namespace
} // namespace oskel::net::test
