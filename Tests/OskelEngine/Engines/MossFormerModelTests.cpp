// The Pro engine on tiny models of the real model's contract, run by our own runtime.
#include "Engines/MossFormerEngine.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

using namespace oskel;
namespace Plan = MossFormerPlan;
namespace fs = std::filesystem;

namespace {

// Just enough of the ONNX protobuf wire format to write small graphs.
class Proto {
public:
    Proto& varint(int field, std::uint64_t value) {
        key(field, 0);
        raw(value);
        return *this;
    }
    // Wire type 2: the length as a varint, then the bytes themselves; message reuses this for a
    // Proto that is already encoded.
    Proto& bytes(int field, const std::string& value) {
        key(field, 2);
        raw(value.size());
        text_ += value;
        return *this;
    }
    Proto& message(int field, const Proto& value) { return bytes(field, value.text_); }
    const std::string& text() const { return text_; }

private:
    // A protobuf key is the field number shifted left three bits, with the wire type in the low
    // bits: field 2 with wire type 2 gives 0x12.
    void key(int field, int wire) {
        raw(static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wire));
    }
    // Base-128 varint, low seven bits first, with the high bit set on every byte but the last: 300
    // becomes 0xAC 0x02.
    void raw(std::uint64_t v) {
        while (v >= 0x80) {
            text_ += static_cast<char>((v & 0x7F) | 0x80);
            v >>= 7;
        }
        text_ += static_cast<char>(v);
    }
    std::string text_;
};

// ONNX TensorProto element types: 1 is FLOAT and 10 is FLOAT16.
constexpr int float32 = 1;
constexpr int float16 = 10;

// A ValueInfoProto: the name, then a TypeProto whose tensor_type holds the element type and a
// shape of dim_value entries.
Proto valueInfo(const std::string& name, int type, const std::vector<std::int64_t>& dims) {
    Proto shape;
    for (auto d : dims)
        shape.message(1, Proto().varint(1, static_cast<std::uint64_t>(d)));
    Proto tensorType;
    tensorType.varint(1, static_cast<std::uint64_t>(type)).message(2, shape);
    return Proto().bytes(1, name).message(2, Proto().message(1, tensorType));
}

// A TensorProto initializer: its dims, data_type float32, the name, and the floats copied as
// raw_data, four bytes per value.
Proto initializer(const std::string& name, const std::vector<std::int64_t>& dims,
                  const std::vector<float>& values) {
    Proto t;
    for (auto d : dims)
        t.varint(1, static_cast<std::uint64_t>(d));
    std::string data(values.size() * 4, '\0');
    std::memcpy(data.data(), values.data(), data.size());
    return t.varint(2, float32).bytes(8, name).bytes(9, data);
}

// A NodeProto: inputs, the output, a name made unique by the output, the op type and at most one
// integer attribute, typed INT by field 20 = 2.
Proto node(const std::string& op, const std::vector<std::string>& inputs, const std::string& output,
           const std::optional<std::pair<std::string, std::int64_t>>& attribute = {}) {
    Proto n;
    for (const auto& in : inputs)
        n.bytes(1, in);
    n.bytes(2, output).bytes(3, op + "_" + output).bytes(4, op);
    if (attribute)
        n.message(5, Proto()
                         .bytes(1, attribute->first)
                         .varint(3, static_cast<std::uint64_t>(attribute->second))
                         .varint(20, 2));
    return n;
}

// The weights of the tiny mask network: mask = sigmoid(features x W + B), a gain per bin that follows the
// features.
float weightAt(std::size_t e, std::size_t b) {
    // The 0.002 factor keeps each product small, so the logits stay near the bias and the sigmoid
    // does not saturate.
    return 0.002f * static_cast<float>(std::sin(0.7 * e + 0.3 * b));
}
float biasAt(std::size_t b) {
    return static_cast<float>(std::cos(0.01 * b));
}

// The defaults follow the contract the engine expects: float32 features [1, 512, 180] in, a mask
// [1, 512, 961] out, and one input; each test changes one field to get a model the engine must
// refuse.
struct ModelShape {
    std::string inputName = "features";
    std::vector<std::int64_t> input{1, 512, 180};
    std::string outputName = "mask";
    std::vector<std::int64_t> output{1, 512, 961};
    int outputType = float32;
    bool extraInput = false;
};

std::string tinyModel(const ModelShape& shape = {}) {
    const auto features = static_cast<std::size_t>(shape.input.back());
    const auto bins = static_cast<std::size_t>(shape.output.back());
    // W is laid out features by bins, row-major, so a MatMul of [1, 512, features] with it gives
    // [1, 512, bins].
    std::vector<float> w(features * bins), b(bins);
    for (std::size_t e = 0; e < features; ++e)
        for (std::size_t j = 0; j < bins; ++j)
            w[e * bins + j] = weightAt(e, j);
    for (std::size_t j = 0; j < bins; ++j)
        b[j] = biasAt(j);
    Proto graph;
    graph.message(1, node("MatMul", {shape.inputName, "W"}, "projected"));
    graph.message(1, node("Add", {"projected", "B"}, "logits"));
    // For a half-precision output, the sigmoid gets an inner name and a Cast with to = 10 produces
    // the named output.
    if (shape.outputType == float16) {
        graph.message(1, node("Sigmoid", {"logits"}, "gains"));
        graph.message(1, node("Cast", {"gains"}, shape.outputName,
                              std::pair<std::string, std::int64_t>{"to", float16}));
    } else {
        graph.message(1, node("Sigmoid", {"logits"}, shape.outputName));
    }
    // Graph fields: nodes 1, name 2, initializers 5, inputs 11, outputs 12.
    graph.bytes(2, "tiny-mask");
    graph.message(
        5, initializer("W", {static_cast<std::int64_t>(features), static_cast<std::int64_t>(bins)}, w));
    graph.message(5, initializer("B", {static_cast<std::int64_t>(bins)}, b));
    graph.message(11, valueInfo(shape.inputName, float32, shape.input));
    if (shape.extraInput) graph.message(11, valueInfo("extra", float32, {1, 4}));
    graph.message(12, valueInfo(shape.outputName, shape.outputType, shape.output));
    Proto model;
    // A ModelProto with ir_version 8, an opset import of the default domain at version 13, and the
    // graph.
    model.varint(1, 8).message(8, Proto().bytes(1, "").varint(2, 13)).message(7, graph);
    return model.text();
}

// The same maths in the test, in double precision.
std::vector<float> referenceMask(std::span<const float> features) {
    // Built once and transposed to bins by features, so the dot product for each bin walks
    // contiguous memory.
    static const std::vector<double> weights = [] {
        std::vector<double> w(Plan::bins * Plan::featureCount);
        for (std::size_t j = 0; j < Plan::bins; ++j)
            for (std::size_t e = 0; e < Plan::featureCount; ++e)
                w[j * Plan::featureCount + e] = weightAt(e, j);
        return w;
    }();
    // Assumes features holds chunkFrames rows of featureCount values, as chunkFeatures gives.
    std::vector<float> mask(MossFormerEngine::maskValues);
    for (std::size_t f = 0; f < Plan::chunkFrames; ++f)
        for (std::size_t j = 0; j < Plan::bins; ++j) {
            double sum = biasAt(j);
            const float* x = &features[f * Plan::featureCount];
            const double* w = &weights[j * Plan::featureCount];
            for (std::size_t e = 0; e < Plan::featureCount; ++e)
                sum += static_cast<double>(x[e]) * w[e];
            // The sums and the sigmoid are done in double and rounded to float only at the end, so
            // the tolerance measures the model's own float error.
            mask[f * Plan::bins + j] = static_cast<float>(1 / (1 + std::exp(-sum)));
        }
    return mask;
}

// dir is declared first, so it exists before bundle and file are built from its path; the file is
// written at construction.
struct InstalledModel {
    test::TempDir dir;
    Bundle bundle{dir.path()};
    fs::path file = dir / "Pro" / "MossFormer2SE48K.onnx";
    explicit InstalledModel(const std::string& bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
};

std::vector<float> someSound(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] =
            static_cast<float>(0.2 * std::sin(i * 0.031) + 0.05 * std::sin(i * 1.3) * std::sin(i * 0.0007));
    return out;
}

std::vector<float> chunkFeatures() {
    // Plan::padded(1).samples is the padded length of a one-sample recording, enough sound for a
    // single chunk whose frames 0 to 512 are fed to mask.
    const auto sound = someSound(Plan::padded(1).samples);
    std::vector<float> scaled(sound.size());
    for (std::size_t i = 0; i < sound.size(); ++i)
        scaled[i] = sound[i] * Plan::scale;
    return MossFormerFeatures().features(scaled, 0, 512, 512, true);
}

} // namespace

TEST(MossFormerModel, RunsATinyModelOfTheContract) {
    InstalledModel installed(tinyModel());
    // bundledModel finds the file, and isAvailable also accepts it, since this model meets the
    // contract.
    EXPECT_EQ(MossFormerEngine::bundledModel(installed.bundle), installed.file);
    EXPECT_TRUE(MossFormerEngine::isAvailable(installed.bundle));

    // The path constructor loads the ONNX file, and mask runs one chunk directly.
    MossFormerEngine engine(installed.file, true);
    const auto features = chunkFeatures();
    const auto mask = engine.mask(features);
    const auto expected = referenceMask(features);
    ASSERT_EQ(mask.size(), expected.size());
    for (std::size_t i = 0; i < mask.size(); ++i)
        ASSERT_NEAR(mask[i], expected[i], 2e-5) << i;

    // The whole engine: the same as the reference network behind the seam.
    const auto sound = someSound(48000);
    // referenceMask behind the function constructor gives the whole-engine answer, so the model
    // path and the function path must agree within 1e-4.
    MossFormerEngine reference(referenceMask, true);
    const auto cleaned = engine.clean(sound);
    const auto wanted = reference.clean(sound);
    ASSERT_EQ(cleaned.size(), sound.size());
    double worst = 0;
    for (std::size_t i = 0; i < sound.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::abs(cleaned[i] - wanted[i])));
    EXPECT_LT(worst, 1e-4);
}

TEST(MossFormerModel, ReadsAHalfPrecisionMask) {
    ModelShape shape;
    shape.outputType = float16;
    InstalledModel installed(tinyModel(shape));
    MossFormerEngine engine(installed.file, true);
    const auto features = chunkFeatures();
    const auto mask = engine.mask(features);
    const auto expected = referenceMask(features);
    ASSERT_EQ(mask.size(), expected.size());
    std::size_t rounded = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        // A round trip through _Float16 that changes nothing shows that each value already is half
        // precision; the tolerance allows for half's rounding step.
        const auto half = static_cast<float>(static_cast<_Float16>(mask[i]));
        ASSERT_EQ(half, mask[i]) << "not a half-precision value at " << i;
        ASSERT_NEAR(mask[i], expected[i], 1.0 / 2048 + 2e-5) << i;
        rounded += mask[i] != expected[i];
    }
    // More than half of the values differing from the double reference shows that the half
    // rounding really happened.
    EXPECT_GT(rounded, mask.size() / 2);
}

TEST(MossFormerModel, ModelsOfAnotherShapeDoNotStart) {
    std::vector<std::pair<std::string, std::string>> models;
    // Each variant changes one thing from the default shape, so each refusal is caused by that
    // change alone.
    auto variant = [&](const std::string& what, auto change) {
        ModelShape shape;
        change(shape);
        models.emplace_back(what, tinyModel(shape));
    };
    variant("fewer features", [](ModelShape& s) { s.input = {1, 512, 100}; });
    // The comma operator lets one statement set both input and output to 256 frames.
    variant("shorter chunk", [](ModelShape& s) { s.input = {1, 256, 180}, s.output = {1, 256, 961}; });
    variant("input named otherwise", [](ModelShape& s) { s.inputName = "input"; });
    variant("output named otherwise", [](ModelShape& s) { s.outputName = "gains"; });
    variant("fewer bins", [](ModelShape& s) { s.output = {1, 512, 960}; });
    variant("two inputs", [](ModelShape& s) { s.extraInput = true; });
    models.emplace_back("not a model", "this is not a model");
    models.emplace_back("empty file", "");
    for (const auto& [what, bytes] : models) {
        InstalledModel installed(bytes);
        // Each such model must be reported as not available, and constructing an engine from it
        // must throw couldNotStart.
        EXPECT_FALSE(MossFormerEngine::isAvailable(installed.bundle)) << what;
        try {
            MossFormerEngine engine(installed.file, true);
            ADD_FAILURE() << what << " started";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), EngineError::Case::couldNotStart) << what;
        }
    }
    test::TempDir dir;
    // A folder at the model's path is neither available nor openable; a bundle folder that does
    // not exist is not available either.
    fs::create_directories(dir / "Pro" / "MossFormer2SE48K.onnx"); // a folder, not a file
    EXPECT_FALSE(MossFormerEngine::isAvailable(Bundle{dir.path()}));
    EXPECT_THROW(MossFormerEngine(dir / "Pro" / "MossFormer2SE48K.onnx", true), EngineError);
    EXPECT_FALSE(MossFormerEngine::isAvailable(Bundle{dir / "nowhere"}));
}

// The installed application carries no Pro model for now.
TEST(MossFormerModel, NotInstalledIsNotAvailable) {
    test::TempDir dir;
    // VANTOR_RESOURCES points the argument-free isAvailable at an empty folder.
    test::ScopedEnv resources("VANTOR_RESOURCES", dir.path().c_str());
    EXPECT_FALSE(MossFormerEngine::isAvailable());
}

// Asked again whenever the engines are listed: a model installed, damaged or replaced while the program
// runs is seen at the next question.
TEST(MossFormerModel, AvailabilityFollowsTheInstalledFileWithoutRestart) {
    test::TempDir dir;
    test::ScopedEnv resources("VANTOR_RESOURCES", dir.path().c_str());
    const fs::path file = dir / "Pro" / "MossFormer2SE48K.onnx";
    const auto install = [&](const std::string& bytes) {
        fs::create_directories(file.parent_path());
        // trunc makes each install replace the file completely, so a shorter text leaves no tail
        // of the earlier model behind.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
    EXPECT_FALSE(MossFormerEngine::isAvailable());
    install(tinyModel());
    EXPECT_TRUE(MossFormerEngine::isAvailable());
    // Asking twice must give the same answer.
    EXPECT_TRUE(MossFormerEngine::isAvailable());
    install("this is not a model");
    EXPECT_FALSE(MossFormerEngine::isAvailable());
    install(tinyModel());
    EXPECT_TRUE(MossFormerEngine::isAvailable());
    // Removing the file is also seen at the next question.
    fs::remove(file);
    EXPECT_FALSE(MossFormerEngine::isAvailable());
}
