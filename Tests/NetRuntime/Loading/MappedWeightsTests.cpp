// Networks whose 8-bit weights are read where they lie in a read-only mapped file: the same results bit for
// bit as a network loaded from its own copy of the bytes, and the mapping kept for as long as it is read.

#include "Dynamic/DynamicNetwork.hpp"
#include "Kernels/QuantKernels.hpp"
#include "NetTestSupport.hpp"
#include "TestSupport.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/mman.h>
#include <unistd.h>

namespace oskel::net {
namespace {

using test::OnnxWriter;
using Shape = std::vector<std::int64_t>;

// Bytes written to a file and mapped back private and read-only, as the cached model copy is: a write into
// them would fault. `unmapped` turns true when the mapping goes.
struct MappedBytes {
    // A read-only view of the mapped pages; the destructor unmaps exactly this range.
    std::span<const std::byte> bytes;
    // The flag is shared, so a test can still read it after the last owner of the mapping is gone.
    std::shared_ptr<std::atomic<bool>> unmapped = std::make_shared<std::atomic<bool>>(false);
    ~MappedBytes() {
        ::munmap(const_cast<std::byte*>(bytes.data()), bytes.size());
        *unmapped = true;
    }
};

std::shared_ptr<const MappedBytes> mapped(std::span<const std::byte> bytes) {
    // The file only lives in this directory; the mapping below is what the tests read from.
    const oskel::test::TempDir dir;
    const auto path = dir / "model.onnx";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    // MAP_PRIVATE with PROT_READ matches how the cached model copy is mapped, so any write through
    // it faults; closing the descriptor right after does not end the mapping.
    void* at = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) throw std::runtime_error("cannot map " + path.string());
    // From here the returned object owns the mapping, and dropping its last reference unmaps it
    // and sets the flag.
    auto out = std::make_shared<MappedBytes>();
    out->bytes = {static_cast<const std::byte*>(at), bytes.size()};
    return out;
}

std::vector<std::string> outputNames(const DynamicNetwork& net) {
    std::vector<std::string> names;
    for (const auto& o : net.outputs())
        names.push_back(o.name);
    return names;
}

// Type and shape must match before the raw bytes are compared with memcmp, so results must agree
// bit for bit; even a last-bit rounding difference fails.
void expectSameBits(const std::vector<Tensor>& a, const std::vector<Tensor>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].type(), b[i].type()) << what << " output " << i;
        ASSERT_EQ(a[i].shape(), b[i].shape()) << what << " output " << i;
        EXPECT_EQ(std::memcmp(a[i].raw(), b[i].raw(), a[i].bytes()), 0) << what << " output " << i;
    }
}

// Every way an 8-bit constant reaches a node: weights packed for an integer product and a convolution, a
// token table used through a Transpose and DequantizeLinear, a Constant node's bytes, and a branch's own
// initializer.
OnnxWriter eightBitGraph() {
    // A fixed seed makes the graph the same on every run.
    std::mt19937 rng(11);
    auto randomBytes = [&](std::size_t n) {
        std::vector<std::uint8_t> v(n);
        for (auto& x : v)
            x = static_cast<std::uint8_t>(rng());
        return v;
    };
    const int depth = 32, width = 24, rows = 40, channels = 3, filters = 5, kernel = 3;
    const auto weights = randomBytes(depth * width), table = randomBytes(rows * width),
               bias = randomBytes(rows), shift = randomBytes(rows),
               conv = randomBytes(filters * channels * kernel);
    // One zero point of 7 is shared by the branch's shift, the int8 weights and both sides of the
    // convolution.
    const std::uint8_t zero = 7, tableZero = 120;
    OnnxWriter then, otherwise;
    // This initializer belongs to the then-branch graph, so it reaches its node only through the
    // If.
    then.initializerRaw("shift", {rows}, OnnxWriter::uint8, shift.data(), shift.size());
    then.initializer("shiftScale", {}, {0.25f});
    then.initializerRaw("shiftZero", {}, OnnxWriter::uint8, &zero, 1);
    then.node("DequantizeLinear", {"shift", "shiftScale", "shiftZero"}, {"shiftF"});
    then.node("Add", {"logits", "shiftF"}, {"thenOut"});
    then.output("thenOut");
    otherwise.node("Identity", {"logits"}, {"elseOut"});
    otherwise.output("elseOut");

    OnnxWriter w;
    w.input("x", {-1, depth});
    w.input("flag", {1}, OnnxWriter::boolean);
    w.input("signal", {1, channels, -1}, OnnxWriter::uint8);
    w.initializerRaw("w", {depth, width}, OnnxWriter::int8, weights.data(), weights.size());
    w.initializerRaw("wz", {}, OnnxWriter::int8, &zero, 1);
    w.initializerRaw("table", {rows, width}, OnnxWriter::uint8, table.data(), table.size());
    w.initializer("tableScale", {}, {0.01f});
    w.initializerRaw("tableZero", {}, OnnxWriter::uint8, &tableZero, 1);
    w.initializerRaw("conv", {filters, channels, kernel}, OnnxWriter::uint8, conv.data(), conv.size());
    w.initializerRaw("cz", {}, OnnxWriter::uint8, &zero, 1);
    // The bias bytes sit inside a Constant node's attribute rather than among the initializers.
    w.node("Constant", {}, {"bias"},
           {OnnxWriter::tensor("value", OnnxWriter::uint8, {rows}, bias.data(), rows)});
    // x is quantized at run time and multiplied as integers with w, then scaled back to floats by
    // xs.
    w.node("DynamicQuantizeLinear", {"x"}, {"xq", "xs", "xz"});
    w.node("MatMulInteger", {"xq", "w", "xz", "wz"}, {"product"});
    w.node("Cast", {"product"}, {"productF"}, {OnnxWriter::i("to", 1)});
    w.node("Mul", {"productF", "xs"}, {"hidden"});
    // The table is transposed before it is dequantized, so the 8-bit bytes are read through a
    // Transpose.
    w.node("Transpose", {"table"}, {"tt"}, {OnnxWriter::ints("perm", {1, 0})});
    w.node("DequantizeLinear", {"tt", "tableScale", "tableZero"}, {"tableF"});
    w.node("MatMul", {"hidden", "tableF"}, {"raw"});
    w.node("Cast", {"bias"}, {"biasF"}, {OnnxWriter::i("to", 1)});
    w.node("Add", {"raw", "biasF"}, {"logits"});
    w.node("If", {"flag"}, {"y"},
           {OnnxWriter::graph("then_branch", then), OnnxWriter::graph("else_branch", otherwise)});
    // With a kernel of 3 and one step of padding on each side, the output keeps the signal's
    // length.
    w.node("ConvInteger", {"signal", "conv", "cz", "cz"}, {"filtered"}, {OnnxWriter::ints("pads", {1, 1})});
    w.output("y");
    w.output("filtered");
    return w;
}

TEST(MappedWeights, GiveTheSameBitsAsCopiedWeightsOnEveryPath) {
    const auto bytes = eightBitGraph().bytes(11);
    const auto copied = DynamicNetwork::load(bytes);
    const auto file = mapped(bytes);
    // The file's owner is handed to the loader, so the network can keep the mapping alive; copied
    // loads from the in-memory bytes.
    const auto borrowed = DynamicNetwork::load(file->bytes, file);
    std::mt19937 rng(5);
    std::vector<float> x(3 * 32);
    for (auto& v : x)
        v = std::uniform_real_distribution<float>(-2, 2)(rng);
    Tensor signal(ElementType::uint8, {1, 3, 9});
    for (std::int64_t i = 0; i < signal.size(); ++i)
        signal.data<std::uint8_t>()[i] = static_cast<std::uint8_t>(rng());
    // Each kernel path and both branches are compared, with fresh states for every run.
    for (const auto path : test::kernelPaths()) {
        detail::quant::usePath(path);
        for (const bool flag : {true, false}) {
            const std::array<bool, 1> f = {flag};
            const std::vector<Tensor> in = {Tensor::floats({3, 32}, x), Tensor::booleans({1}, f), signal};
            DynamicState a(copied), b(borrowed);
            const auto want = a.run(in, outputNames(*copied));
            expectSameBits(want, b.run(in, outputNames(*borrowed)),
                           "path " + std::to_string(int(path)) + (flag ? " then" : " else"));
        }
    }
    // Returns to the fastest path for the tests that follow.
    detail::quant::usePath(detail::quant::fastestPath());
}

TEST(MappedWeights, TheNetworkKeepsTheMappingUntilItAndItsStatesGo) {
    const auto bytes = eightBitGraph().bytes(11);
    auto file = mapped(bytes);
    const auto unmapped = file->unmapped;
    auto net = DynamicNetwork::load(file->bytes, file);
    // From here the network is the only holder of the mapping.
    file.reset(); // the loader's parse and the caller's hold are gone; the network's stays
    EXPECT_FALSE(*unmapped);
    const std::array<bool, 1> f = {true};
    const std::vector<Tensor> in = {Tensor::floats({1, 32}, std::vector<float>(32, 0.5f)),
                                    Tensor::booleans({1}, f), Tensor(ElementType::uint8, {1, 3, 4})};
    // The state keeps its own reference to the network.
    auto state = std::make_unique<DynamicState>(net);
    const auto first = state->run(in, outputNames(*net));
    net.reset();
    EXPECT_FALSE(*unmapped); // the state still runs the network
    // The caller's net pointer is null now, so the output names come through the state.
    expectSameBits(first, state->run(in, outputNames(state->network())), "after the caller let go");
    state.reset();
    // The state held the last reference to the network, and with it the mapping, so the mapping is
    // gone now.
    EXPECT_TRUE(*unmapped);
}

TEST(MappedWeights, TheSpeechModelGivesTheSameBitsAsFromTheArchive) {
    const auto& files = test::speechModelFiles();
    const auto& encoderBytes = files.at("encoder_model_quantized.onnx");
    const auto& decoderBytes = files.at("decoder_model_merged_quantized.onnx");
    const auto encoderFile = mapped(encoderBytes), decoderFile = mapped(decoderBytes);

    const std::vector<Tensor> features = {
        Tensor::floats({1, 80, 3000}, test::speechVector("librivox-0870.logmel.f32"))};
    const std::vector<std::string> hiddenName = {"last_hidden_state"};
    Tensor hidden;
    {
        DynamicState a(DynamicNetwork::load(encoderBytes));
        DynamicState b(DynamicNetwork::load(encoderFile->bytes, encoderFile));
        const auto want = a.run(features, hiddenName);
        expectSameBits(want, b.run(features, hiddenName), "encoder");
        // The copied encoder's output feeds both decoders, so any difference below comes from the
        // decoder alone.
        hidden = want[0];
    }

    // The prompt with an empty cache, then one token with the cache: both branches of the merged decoder.
    const auto copied = DynamicNetwork::load(decoderBytes);
    const auto borrowed = DynamicNetwork::load(decoderFile->bytes, decoderFile);
    const auto names = outputNames(*copied);
    DynamicState a(copied), b(borrowed);
    // Inputs are placed by their index in the network's own order; set replaces any earlier value.
    std::vector<Tensor> in(copied->inputs().size());
    auto set = [&](const std::string& name, Tensor t) { in[*copied->inputIndex(name)] = std::move(t); };
    set("encoder_hidden_states", hidden);
    std::vector<Tensor> out;
    // The first pass runs the prompt with empty past tensors; the second passes one token with the
    // previous pass's present tensors as its past.
    for (const bool cached : {false, true}) {
        const std::vector<std::int64_t> tokens =
            cached ? std::vector<std::int64_t>{400} : std::vector<std::int64_t>{50258, 50259, 50359, 50363};
        set("input_ids", Tensor::int64s({1, static_cast<std::int64_t>(tokens.size())}, tokens));
        const std::array<bool, 1> useCache = {cached};
        set("use_cache_branch", Tensor::booleans({1}, useCache));
        // Each output "present.X" feeds the input "past_key_values.X": the prefix is cut at the
        // length of "present" and the rest is kept.
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (!names[k].starts_with("present.")) continue;
            const std::string past = "past_key_values" + names[k].substr(std::string("present").size());
            set(past, cached ? out[k] : Tensor(ElementType::float32, {1, 8, 0, 64}));
        }
        // out keeps state a's results, and the next pass feeds them to both states, so the cached
        // step starts from identical inputs.
        out = a.run(in, names);
        expectSameBits(out, b.run(in, names), cached ? "cached decoder step" : "decoder prompt");
    }
}

} // namespace
} // namespace oskel::net
