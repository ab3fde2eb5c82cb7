// The Whisper "base" speech model (8-bit ONNX, Vendor/speech) on the dynamic runtime, against the reference
// vectors that ship with it (Vendor/speech/vectors: made by another runtime and checked by an independent
// interpreter of the graphs).

#include "DynamicNetwork.hpp"
#include "NetTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>

namespace oskel::net {
namespace {

using test::speechModelFiles;
using test::speechVector;

constexpr std::int64_t vocabulary = 51865;
constexpr std::int64_t startOfTranscript = 50258, english = 50259, transcribe = 50359;

// A function-local static, so the model loads once, on first use, and every test shares it.
// Looking up a name the file list lacks fails here.
const std::shared_ptr<const DynamicNetwork>& encoder() {
    static const auto net = DynamicNetwork::load(speechModelFiles().at("encoder_model_quantized.onnx"));
    return net;
}
const std::shared_ptr<const DynamicNetwork>& decoder() {
    static const auto net = DynamicNetwork::load(speechModelFiles().at("decoder_model_merged_quantized.onnx"));
    return net;
}

// Accumulates in double: the tensors hold about 1.5 million floats, and float accumulation would
// drift past the 1e-3 tolerance used below.
double sum(const float* p, std::int64_t n) {
    double s = 0;
    for (std::int64_t i = 0; i < n; ++i)
        s += p[i];
    return s;
}
// Sums into int64 whatever the element type, because totals such as -4632011100 lie outside int32.
template <typename T> std::int64_t integerSum(const Tensor& t) {
    const T* p = t.data<T>();
    return std::accumulate(p, p + t.size(), std::int64_t{0});
}

TEST(WhisperEncoder, MatchesTheReferenceExactlyWhereIntegerAndWithinToleranceAfter) {
    const auto logmel = speechVector("librivox-0870.logmel.f32");
    DynamicState state(encoder());
    const std::vector<std::string> wanted = {"last_hidden_state",
                                             "input_features_scale",
                                             "input_features_zero_point",
                                             "input_features_quantized",
                                             "/conv1/Conv_output_0_output_quantized",
                                             "/conv1/Conv_output_0",
                                             "/Mul_1_output_0_scale",
                                             "/Mul_1_output_0_zero_point",
                                             "/Mul_1_output_0_quantized",
                                             "/conv2/Conv_output_0_output_quantized",
                                             "/Add_2_output_0"};
    const std::vector<Tensor> in = {Tensor::floats({1, 80, 3000}, logmel)};
    // The outputs come back in the order of wanted, so out[0] is last_hidden_state and out[10] is
    // /Add_2_output_0.
    const auto out = state.run(in, wanted);

    // Quantisation of the input and the two convolutions: exact.
    EXPECT_EQ(out[1].data<float>()[0], 2.0f / 255.0f);
    EXPECT_EQ(out[2].data<std::uint8_t>()[0], 92);
    EXPECT_EQ(integerSum<std::uint8_t>(out[3]), 5080004);
    const std::uint8_t* q = out[3].data<std::uint8_t>();
    EXPECT_EQ(std::vector<int>(q, q + 4), (std::vector<int>{99, 125, 119, 134}));
    // The first convolution keeps all 3000 frames and gives 512 channels.
    ASSERT_EQ(out[4].shape(), (std::vector<std::int64_t>{1, 512, 3000}));
    EXPECT_EQ(integerSum<std::int32_t>(out[4]), -4632011100);
    const std::int32_t* c1 = out[4].data<std::int32_t>();
    EXPECT_EQ(std::vector<int>(c1, c1 + 4), (std::vector<int>{22877, 32268, 32773, 32087}));
    // Dequantised floats are compared as sums with a tolerance, not exactly.
    EXPECT_NEAR(sum(out[5].data<float>(), out[5].size()), -589570.361493, 1e-3);
    EXPECT_FLOAT_EQ(out[6].data<float>()[0], 0.01601470262f);
    EXPECT_EQ(out[7].data<std::uint8_t>()[0], 11);
    EXPECT_EQ(integerSum<std::uint8_t>(out[8]), 16880285);
    // After the second convolution the frame count has halved, from 3000 to 1500.
    ASSERT_EQ(out[9].shape(), (std::vector<std::int64_t>{1, 512, 1500}));
    EXPECT_EQ(integerSum<std::int32_t>(out[9]), -2772030985);
    const std::int32_t* c2 = out[9].data<std::int32_t>();
    EXPECT_EQ(std::vector<int>(c2, c2 + 4), (std::vector<int>{-449, -2108, -171, 501}));
    // The tolerance is looser than conv1's because this sum is later in the graph and larger.
    EXPECT_NEAR(sum(out[10].data<float>(), out[10].size()), 226619.8243, 0.05);

    // The output: 26 per-tensor quantisations make rounding flips certain, so faithful implementations
    // differ by about 5 % (relative L2); a wrong GELU or convolution padding gives 7–9 % and far worse frames.
    const auto reference = speechVector("librivox-0870.encoder_out.f32");
    const Tensor& hidden = out[0];
    // Frames-major layout, so value d of frame f is at f * 512 + d. The reference must hold at
    // least 768000 floats.
    ASSERT_EQ(hidden.shape(), (std::vector<std::int64_t>{1, 1500, 512}));
    const float* h = hidden.data<float>();
    // worstCosine starts at 1, the largest a cosine can be, and keeps the lowest frame value.
    double diff2 = 0, ref2 = 0, maxAbs = 0, worstCosine = 1;
    for (std::int64_t f = 0; f < 1500; ++f) {
        double dot = 0, a2 = 0, b2 = 0;
        for (std::int64_t d = 0; d < 512; ++d) {
            const double a = h[f * 512 + d], b = reference[static_cast<std::size_t>(f * 512 + d)];
            diff2 += (a - b) * (a - b);
            ref2 += b * b;
            maxAbs = std::max(maxAbs, std::abs(a - b));
            dot += a * b, a2 += a * a, b2 += b * b;
        }
        worstCosine = std::min(worstCosine, dot / std::sqrt(a2 * b2));
    }
    // Relative L2 is the norm of the whole difference over the norm of the reference; 0.05 means
    // the error is 5 % of the signal. The 0.06 bound sits between a faithful run's 5 % and the 7 %
    // of a wrong one.
    const double relL2 = std::sqrt(diff2 / ref2);
    EXPECT_LE(relL2, 0.06);
    EXPECT_GE(worstCosine, 0.9);
    EXPECT_LE(maxAbs, 6.0);
    // Stored in the gtest XML report, so the value can be followed across runs.
    RecordProperty("relativeL2", std::to_string(relL2));
    std::printf("encoder: rel L2 %.4f, worst frame cosine %.4f, max abs %.3f\n", relL2, worstCosine, maxAbs);
}

} // namespace
} // namespace oskel::net
