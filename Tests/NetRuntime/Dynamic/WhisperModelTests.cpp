// The Whisper "base" speech model (8-bit ONNX, Vendor/speech) on the dynamic runtime, against the reference
// vectors that ship with it (Vendor/speech/vectors: made by another runtime and checked by an independent
// interpreter of the graphs).

#include "Dynamic/DynamicNetwork.hpp"
#include "Kernels/QuantKernels.hpp"
#include "Kernels/Simd.hpp"
#include "NetTestSupport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <numeric>
#include <thread>

namespace oskel::net {
namespace {

using test::speechModelFiles;
using test::speechVector;

constexpr std::int64_t vocabulary = 51865;
constexpr std::int64_t startOfTranscript = 50258, english = 50259, transcribe = 50359;

const std::shared_ptr<const DynamicNetwork>& encoder() {
    static const auto net = DynamicNetwork::load(speechModelFiles().at("encoder_model_quantized.onnx"));
    return net;
}
const std::shared_ptr<const DynamicNetwork>& decoder() {
    static const auto net =
        DynamicNetwork::load(speechModelFiles().at("decoder_model_merged_quantized.onnx"));
    return net;
}

double sum(const float* p, std::int64_t n) {
    double s = 0;
    for (std::int64_t i = 0; i < n; ++i)
        s += p[i];
    return s;
}
template <typename T> std::int64_t integerSum(const Tensor& t) {
    const T* p = t.data<T>();
    return std::accumulate(p, p + t.size(), std::int64_t{0});
}

// The encoder's output against the reference: 26 per-tensor quantisations make rounding flips certain, so
// faithful implementations differ by about 5 % (relative L2); a wrong GELU or convolution padding gives 7–9 %
// and far worse frames. Returns the relative L2.
double expectCloseToTheReference(const Tensor& hidden) {
    const auto reference = speechVector("librivox-0870.encoder_out.f32");
    EXPECT_EQ(static_cast<std::size_t>(hidden.size()), reference.size());
    if (static_cast<std::size_t>(hidden.size()) != reference.size()) return 1;
    const float* h = hidden.data<float>();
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
    const double relL2 = std::sqrt(diff2 / ref2);
    EXPECT_LE(relL2, 0.06);
    EXPECT_GE(worstCosine, 0.9);
    EXPECT_LE(maxAbs, 6.0);
    std::printf("encoder: rel L2 %.4f, worst frame cosine %.4f, max abs %.3f\n", relL2, worstCosine, maxAbs);
    return relL2;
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
    const auto out = state.run(in, wanted);

    // Quantisation of the input and the two convolutions: exact.
    EXPECT_EQ(out[1].data<float>()[0], 2.0f / 255.0f);
    EXPECT_EQ(out[2].data<std::uint8_t>()[0], 92);
    EXPECT_EQ(integerSum<std::uint8_t>(out[3]), 5080004);
    const std::uint8_t* q = out[3].data<std::uint8_t>();
    EXPECT_EQ(std::vector<int>(q, q + 4), (std::vector<int>{99, 125, 119, 134}));
    ASSERT_EQ(out[4].shape(), (std::vector<std::int64_t>{1, 512, 3000}));
    EXPECT_EQ(integerSum<std::int32_t>(out[4]), -4632011100);
    const std::int32_t* c1 = out[4].data<std::int32_t>();
    EXPECT_EQ(std::vector<int>(c1, c1 + 4), (std::vector<int>{22877, 32268, 32773, 32087}));
    EXPECT_NEAR(sum(out[5].data<float>(), out[5].size()), -589570.361493, 1e-3);
    EXPECT_FLOAT_EQ(out[6].data<float>()[0], 0.01601470262f);
    EXPECT_EQ(out[7].data<std::uint8_t>()[0], 11);
    EXPECT_EQ(integerSum<std::uint8_t>(out[8]), 16880285);
    ASSERT_EQ(out[9].shape(), (std::vector<std::int64_t>{1, 512, 1500}));
    EXPECT_EQ(integerSum<std::int32_t>(out[9]), -2772030985);
    const std::int32_t* c2 = out[9].data<std::int32_t>();
    EXPECT_EQ(std::vector<int>(c2, c2 + 4), (std::vector<int>{-449, -2108, -171, 501}));
    EXPECT_NEAR(sum(out[10].data<float>(), out[10].size()), 226619.8243, 0.05);

    ASSERT_EQ(out[0].shape(), (std::vector<std::int64_t>{1, 1500, 512}));
    const double relL2 = expectCloseToTheReference(out[0]);
    RecordProperty("relativeL2", std::to_string(relL2));
}

// A stop is seen before each operator (and between attention heads): the run ends before the next operator
// finishes, leaves no work going on, and the state runs the next window whole.
TEST(WhisperEncoder, AStopEndsTheRunWhenTheOperatorUnderWayEnds) {
    const std::vector<Tensor> in = {Tensor::floats({1, 80, 3000}, speechVector("librivox-0870.logmel.f32"))};
    const std::vector<std::string> wanted = {"last_hidden_state"};
    DynamicState state(encoder());
    std::stop_source before;
    before.request_stop();
    EXPECT_THROW(state.run(in, wanted, before.get_token()), Stopped);
    EXPECT_EQ(state.operatorsRun(), 0u);

    const Tensor whole = state.run(in, wanted)[0];
    const std::size_t all = state.operatorsRun();
    ASSERT_GT(all, 100u);

    DynamicState stopped(encoder());
    std::stop_source stop;
    std::atomic<bool> over = false;
    std::size_t seen = 0;
    std::thread stopper([&] {
        while (stopped.operatorsRun() < all / 3 && !over)
            std::this_thread::yield();
        stop.request_stop();
        seen = stopped.operatorsRun();
    });
    EXPECT_THROW(stopped.run(in, wanted, stop.get_token()), Stopped);
    over = true;
    stopper.join();
    EXPECT_GE(stopped.operatorsRun(), all / 3);
    EXPECT_LE(stopped.operatorsRun(), seen + 1);

    const Tensor again = stopped.run(in, wanted)[0];
    EXPECT_EQ(stopped.operatorsRun(), all);
    ASSERT_EQ(again.shape(), whole.shape());
    EXPECT_EQ(std::memcmp(again.raw(), whole.raw(), whole.bytes()), 0);
}

// Drives the merged decoder as its callers do: the whole prompt first with an empty cache (the else branch),
// then one token per call with the cache (the then branch), the cross-attention cache kept in half precision
// unless asked otherwise.
class Decoder {
public:
    explicit Decoder(const Tensor& encoderOut, bool halfCrossCache = true)
        : state_(decoder()), encoderOut_(encoderOut), halfCrossCache_(halfCrossCache) {
        const auto& net = *decoder();
        for (const auto& p : net.inputs()) {
            inputs_.push_back(Tensor());
            if (p.name.starts_with("past_key_values.")) pastNames_.push_back(p.name);
        }
        for (const auto& name : pastNames_) {
            std::string present = name;
            present.replace(0, std::string("past_key_values").size(), "present");
            presentNames_.push_back(present);
        }
    }

    // Runs the tokens (the prompt on the first call, one token later) and returns the logits of the last
    // position; `extra` names further values to fetch into `extras`.
    std::vector<float> step(const std::vector<std::int64_t>& tokens,
                            const std::vector<std::string>& extra = {}) {
        const bool cached = !past_.empty();
        set("input_ids", Tensor::int64s({1, static_cast<std::int64_t>(tokens.size())}, tokens));
        set("encoder_hidden_states", encoderOut_);
        const std::array<bool, 1> useCache = {cached};
        set("use_cache_branch", Tensor::booleans({1}, useCache));
        for (std::size_t k = 0; k < pastNames_.size(); ++k)
            set(pastNames_[k], cached ? past_[k] : Tensor(ElementType::float32, {1, 8, 0, 64}));
        std::vector<std::string> wanted = {"logits"};
        wanted.insert(wanted.end(), presentNames_.begin(), presentNames_.end());
        wanted.insert(wanted.end(), extra.begin(), extra.end());
        auto out = state_.run(inputs_, wanted);
        const Tensor& logits = out[0];
        const std::int64_t t = logits.shape()[1];
        const float* row = logits.data<float>() + (t - 1) * vocabulary;
        std::vector<float> last(row, row + vocabulary);
        std::vector<Tensor> next;
        for (std::size_t k = 0; k < presentNames_.size(); ++k) {
            // The cached branch returns dummies for the cross-attention cache: keep the first call's.
            const bool crossCache = presentNames_[k].find(".encoder.") != std::string::npos;
            next.push_back(!crossCache       ? out[1 + k]
                           : cached          ? past_[k]
                           : halfCrossCache_ ? out[1 + k].toFloat16()
                                             : out[1 + k]);
        }
        past_ = std::move(next);
        extras.assign(out.begin() + 1 + static_cast<std::ptrdiff_t>(presentNames_.size()), out.end());
        return last;
    }

    const std::vector<Tensor>& past() const { return past_; }
    const std::vector<std::string>& presentNames() const { return presentNames_; }
    std::vector<Tensor> extras;

private:
    void set(const std::string& name, Tensor t) { inputs_[*decoder()->inputIndex(name)] = std::move(t); }

    DynamicState state_;
    Tensor encoderOut_;
    bool halfCrossCache_;
    std::vector<Tensor> inputs_, past_;
    std::vector<std::string> pastNames_, presentNames_;
};

Tensor referenceEncoderOut() {
    return Tensor::floats({1, 1500, 512}, speechVector("librivox-0870.encoder_out.f32"));
}

std::vector<std::int64_t> topIds(const std::vector<float>& logits, std::size_t n) {
    std::vector<std::int64_t> ids(logits.size());
    std::iota(ids.begin(), ids.end(), 0);
    std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n), ids.end(),
                      [&](auto a, auto b) {
                          return logits[static_cast<std::size_t>(a)] > logits[static_cast<std::size_t>(b)];
                      });
    ids.resize(n);
    return ids;
}

TEST(WhisperDecoder, FirstStepsMatchTheReferenceLogitsAndCrossCache) {
    // Steps 2 and 3 read the cross-attention cache in half precision (as the recogniser keeps it) and in
    // float.
    for (bool half : {true, false}) {
        SCOPED_TRACE(half ? "half-precision cache" : "float cache");
        Decoder d(referenceEncoderOut(), half);
        const auto reference = speechVector("librivox-0870.logits_steps1-3.f32");
        const std::vector<std::vector<std::int64_t>> feed = {
            {startOfTranscript, english, transcribe}, {50364}, {400}};
        const std::vector<std::string> heads = {"cross_attentions.3", "cross_attentions.4",
                                                "cross_attentions.5"};
        for (std::size_t s = 0; s < feed.size(); ++s) {
            SCOPED_TRACE("step " + std::to_string(s + 1));
            const auto logits = d.step(feed[s], s == 0 ? heads : std::vector<std::string>{});
            const std::vector<float> ref(reference.begin() + static_cast<std::ptrdiff_t>(s) * vocabulary,
                                         reference.begin() + static_cast<std::ptrdiff_t>(s + 1) * vocabulary);
            double maxAbs = 0;
            for (std::size_t i = 0; i < ref.size(); ++i)
                maxAbs = std::max(maxAbs, double(std::abs(logits[i] - ref[i])));
            std::printf("step %zu: logits max abs %.3g\n", s + 1, maxAbs);
            // Step 1 reads the reference encoder output directly; later steps may see one activation rounding
            // flip (the half-precision cache's rounding flips one or two), which may swap a near-tie within
            // the ten: the same ten, the same first.
            EXPECT_LE(maxAbs, s == 0 ? 1e-4 : 0.5);
            auto top = topIds(logits, 10), refTop = topIds(ref, 10);
            if (half) {
                EXPECT_EQ(top[0], refTop[0]);
                std::sort(top.begin(), top.end());
                std::sort(refTop.begin(), refTop.end());
            }
            EXPECT_EQ(top, refTop);
            for (auto id : top)
                EXPECT_NEAR(logits[static_cast<std::size_t>(id)], ref[static_cast<std::size_t>(id)],
                            s == 0 ? 1e-4 : 0.5);
            if (s != 0) continue;
            // The cross-attention cache of the first call: layer sums of the reference.
            const std::vector<std::pair<double, double>> keyValueSums = {
                {-15088.239842, 1059.580706}, {51643.004846, -2255.566491}, {13037.002093, 1232.800763},
                {-29542.227085, -432.664355}, {-2379.098862, -6844.709889}, {-38853.755095, -2221.301033}};
            for (std::size_t k = 0; k < d.presentNames().size(); ++k) {
                const auto& name = d.presentNames()[k];
                if (name.find(".encoder.") == std::string::npos) continue;
                const auto layer = static_cast<std::size_t>(name[std::string("present.").size()] - '0');
                const Tensor& t = d.past()[k];
                if (t.type() != ElementType::float32) continue; // checked unrounded, in the float run
                ASSERT_EQ(t.shape(), (std::vector<std::int64_t>{1, 8, 1500, 64})) << name;
                const double want =
                    name.ends_with("key") ? keyValueSums[layer].first : keyValueSums[layer].second;
                EXPECT_NEAR(sum(t.data<float>(), t.size()), want, 1e-3 * std::max(1.0, std::abs(want)) + 0.05)
                    << name;
            }
            // Alignment heads at the last prompt position.
            const auto attention = speechVector("librivox-0870.xattn_step1_alignheads.f32");
            const std::vector<std::pair<int, int>> alignment = {{3, 1}, {4, 2}, {4, 3}, {4, 7},
                                                                {5, 1}, {5, 2}, {5, 4}, {5, 6}};
            double worst = 0;
            for (std::size_t h = 0; h < alignment.size(); ++h) {
                const Tensor& x = d.extras[static_cast<std::size_t>(alignment[h].first - 3)];
                ASSERT_EQ(x.shape(), (std::vector<std::int64_t>{1, 8, 3, 1500}));
                const float* row = x.data<float>() + (alignment[h].second * 3 + 2) * 1500;
                for (std::int64_t f = 0; f < 1500; ++f)
                    worst = std::max(
                        worst, double(std::abs(row[f] - attention[h * 1500 + static_cast<std::size_t>(f)])));
            }
            EXPECT_LE(worst, 1e-6);
        }
    }
}

// Greedy choice under the model's generation settings with timestamps (the rules the reference decoding
// used).
// generation_config.json's suppress_tokens.
const std::vector<std::int64_t> suppressTokens = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254, 50258, 50358, 50359, 50360, 50361, 50362};

std::int64_t chooseToken(std::vector<float> l, const std::vector<std::int64_t>& generated) {
    const auto& suppress = suppressTokens;
    constexpr std::int64_t endOfText = 50257, noTimestamps = 50363, firstTimestamp = 50364;
    const float none = -std::numeric_limits<float>::infinity();
    auto clear = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t i = std::max<std::int64_t>(from, 0); i < std::min(to, vocabulary); ++i)
            l[static_cast<std::size_t>(i)] = none;
    };
    for (auto id : suppress)
        l[static_cast<std::size_t>(id)] = none;
    if (generated.empty()) l[220] = l[endOfText] = none;
    l[noTimestamps] = none;
    const std::size_t n = generated.size();
    const bool lastIsTime = n >= 1 && generated[n - 1] >= firstTimestamp;
    const bool beforeIsTime = n < 2 || generated[n - 2] >= firstTimestamp;
    if (lastIsTime) {
        if (beforeIsTime)
            clear(firstTimestamp, vocabulary);
        else
            clear(0, endOfText);
    }
    std::int64_t lastTime = -1;
    for (auto t : generated)
        if (t >= firstTimestamp) lastTime = t;
    if (lastTime >= 0) clear(firstTimestamp, lastIsTime && !beforeIsTime ? lastTime : lastTime + 1);
    if (generated.empty()) {
        clear(0, firstTimestamp);
        clear(firstTimestamp + 2, vocabulary);
    }
    double top = none;
    for (float x : l)
        top = std::max(top, double(x));
    double all = 0, times = 0, bestText = none;
    for (std::int64_t i = 0; i < vocabulary; ++i) {
        const double x = l[static_cast<std::size_t>(i)];
        all += std::exp(x - top);
        if (i >= firstTimestamp)
            times += std::exp(x - top);
        else
            bestText = std::max(bestText, x);
    }
    if (std::log(times) > bestText - top) clear(0, firstTimestamp);
    return std::max_element(l.begin(), l.end()) - l.begin();
}

std::vector<std::int64_t> greedy(const Tensor& encoderOut, std::size_t limit = 224, bool halfCache = true) {
    Decoder d(encoderOut, halfCache);
    std::vector<std::int64_t> generated;
    std::vector<std::int64_t> feed = {startOfTranscript, english, transcribe};
    while (generated.size() < limit) {
        const std::int64_t next = chooseToken(d.step(feed), generated);
        if (next == 50257) break;
        generated.push_back(next);
        feed = {next};
    }
    return generated;
}

TEST(WhisperDecoder, GreedyDecodingWithTheCacheGivesTheReferenceTokens) {
    const std::vector<std::int64_t> reference = {50364, 400,  2221, 13,  2619, 23453, 6092, 632, 550,  31339,
                                                 281,   1949, 577,  709, 456,  1062,  312,  582, 532,  2276,
                                                 294,   702,  1347, 281, 360,  337,   552,  13,  50714};
    // The cross-attention cache in half precision (as the recogniser keeps it) and in float.
    for (bool half : {true, false})
        EXPECT_EQ(greedy(referenceEncoderOut(), 224, half), reference) << (half ? "half" : "float");
    // End to end from the features, through our own encoder.
    DynamicState state(encoder());
    const std::vector<std::string> wanted = {"last_hidden_state"};
    const std::vector<Tensor> features = {
        Tensor::floats({1, 80, 3000}, speechVector("librivox-0870.logmel.f32"))};
    EXPECT_EQ(greedy(state.run(features, wanted)[0]), reference);
    // Ten seconds of digital silence: every feature is -1.5. The model "hears" a stock word; gating on the
    // no-speech probability is the recogniser's job.
    const std::vector<float> silence(80 * 3000, -1.5f);
    const std::vector<Tensor> in = {Tensor::floats({1, 80, 3000}, silence)};
    EXPECT_EQ(greedy(state.run(in, wanted)[0]), (std::vector<std::int64_t>{50364, 291, 50464}));
}

TEST(WhisperDecoder, AnAvx2OnlyMachineDecodesTheReferenceTokensEndToEnd) {
    // The vector paths a CPU without AVX-512 takes, forced here: its encoder output is the AVX-512 path's
    // bit for bit (a layer norm's mean or a softmax's sum added in another order flips quantised values,
    // and one frame of this clip then drifts far from the reference), and greedy decoding gives the same
    // words.
    if (detail::quant::fastestPath() < detail::quant::Path::avx2) GTEST_SKIP() << "no AVX2 on this CPU";
    struct Restore {
        ~Restore() {
            detail::quant::usePath(detail::quant::fastestPath());
            detail::simd::useAvx512(true);
        }
    } restore;
    const std::vector<Tensor> features = {
        Tensor::floats({1, 80, 3000}, speechVector("librivox-0870.logmel.f32"))};
    auto encode = [&](detail::quant::Path path) {
        detail::quant::usePath(path);
        detail::simd::useAvx512(path >= detail::quant::Path::avx512);
        DynamicState state(encoder());
        return state.run(features, std::vector<std::string>{"last_hidden_state"})[0];
    };
    const Tensor hidden = encode(detail::quant::Path::avx2);
    expectCloseToTheReference(hidden);
    // AMX's split products round attention otherwise: the AVX-512 path is the one to match.
    if (detail::quant::pathAvailable(detail::quant::Path::avx512)) {
        const Tensor wide = encode(detail::quant::Path::avx512);
        ASSERT_EQ(wide.size(), hidden.size());
        EXPECT_EQ(0, std::memcmp(wide.data<float>(), hidden.data<float>(), hidden.bytes()));
    }
    detail::quant::usePath(detail::quant::Path::avx2);
    detail::simd::useAvx512(false);
    EXPECT_EQ(greedy(hidden),
              (std::vector<std::int64_t>{50364, 400,  2221, 13,  2619, 23453, 6092, 632, 550,  31339,
                                         281,   1949, 577,  709, 456,  1062,  312,  582, 532,  2276,
                                         294,   702,  1347, 281, 360,  337,   552,  13,  50714}));
}

TEST(WhisperEncoder, AvxVnniGivesTheAvx2PathsOutputBitForBit) {
    // On a CPU without AVX-512, AVX-VNNI only changes how the 8-bit products sum (four byte products per
    // instruction rather than pairs of widened ones): the sums are exact either way, so is the output.
    if (!detail::quant::pathAvailable(detail::quant::Path::avxvnni))
        GTEST_SKIP() << "no AVX-VNNI on this CPU";
    struct Restore {
        ~Restore() {
            detail::quant::usePath(detail::quant::fastestPath());
            detail::simd::useAvx512(true);
        }
    } restore;
    const std::vector<Tensor> features = {
        Tensor::floats({1, 80, 3000}, speechVector("librivox-0870.logmel.f32"))};
    auto encode = [&](detail::quant::Path path) {
        detail::quant::usePath(path);
        detail::simd::useAvx512(false);
        DynamicState state(encoder());
        return test::values<float>(state.run(features, std::vector<std::string>{"last_hidden_state"})[0]);
    };
    const auto avx2 = encode(detail::quant::Path::avx2);
    const auto vnni = encode(detail::quant::Path::avxvnni);
    ASSERT_EQ(vnni.size(), avx2.size());
    EXPECT_EQ(0, std::memcmp(vnni.data(), avx2.data(), avx2.size() * sizeof(float)));
}

TEST(WhisperDecoder, CachedStepsAgreeWithTheWholeSequenceRecomputedEachTime) {
    // Activations are quantised over all positions of a call, so a call over the whole sequence rounds a
    // little differently from one cached step: the logits agree closely, not exactly, and a near-tie may
    // tip the other way. A cache that mixed up positions or layers would be far off.
    const Tensor encoderOut = referenceEncoderOut();
    const std::vector<std::int64_t> prompt = {startOfTranscript, english, transcribe};
    Decoder cached(encoderOut);
    std::vector<std::int64_t> generated, feed = prompt;
    int flips = 0;
    for (int step = 0; step < 20; ++step) {
        SCOPED_TRACE("step " + std::to_string(step + 1));
        const auto viaCache = cached.step(feed);
        std::vector<std::int64_t> sequence = prompt;
        sequence.insert(sequence.end(), generated.begin(), generated.end());
        Decoder fresh(encoderOut);
        const auto viaWhole = fresh.step(sequence);
        // Log-probabilities of both, over the tokens either finds plausible (within 10 of its best).
        auto logSoftmax = [](const std::vector<float>& x) {
            const double top = *std::max_element(x.begin(), x.end());
            double s = 0;
            for (float v : x)
                s += std::exp(v - top);
            std::vector<double> r(x.size());
            for (std::size_t i = 0; i < x.size(); ++i)
                r[i] = x[i] - top - std::log(s);
            return r;
        };
        const auto a = logSoftmax(viaCache), b = logSoftmax(viaWhole);
        double diff2 = 0, norm2 = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] > -10 || b[i] > -10) {
                diff2 += (a[i] - b[i]) * (a[i] - b[i]);
                norm2 += b[i] * b[i];
            }
        // Faithful runs differ by 0.03–0.17 here (the whole sequence shares one coarse activation scale).
        EXPECT_LE(std::sqrt(diff2 / norm2), 0.3);
        const auto next = chooseToken(viaCache, generated);
        const auto other = chooseToken(viaWhole, generated);
        if (next != other) {
            // Only a near-tie may tip ("ud" or "udently" after "pr", 0.15 and 0.27 apart in the two runs).
            ++flips;
            EXPECT_LT(viaCache[static_cast<std::size_t>(next)] - viaCache[static_cast<std::size_t>(other)],
                      0.5);
            EXPECT_LT(viaWhole[static_cast<std::size_t>(other)] - viaWhole[static_cast<std::size_t>(next)],
                      0.5);
        }
        generated.push_back(next);
        feed = {next};
    }
    EXPECT_LE(flips, 1);
}

TEST(WhisperDecoder, StatesInSeveralThreadsGiveIdenticalLogits) {
    const Tensor encoderOut = referenceEncoderOut();
    auto run = [&] {
        Decoder d(encoderOut);
        std::vector<float> all = d.step({startOfTranscript, english, transcribe});
        for (std::int64_t token : {50364, 400}) {
            const auto more = d.step({token});
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    };
    const auto alone = run();
    std::vector<std::vector<float>> results(3);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&r, &run] { r = run(); });
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_TRUE(r == alone);
}

TEST(WhisperDecoder, NoTimestampDecodingAndItsAlignmentHeadsMatchTheReference) {
    // Greedy without timestamps (suppression only) from the reference encoder output; one row of the eight
    // alignment heads per call: the first call's last position, then each cached call. A rounding flip of an
    // activation quantisation (see the vectors' README) moves later rows by up to a few thousandths; the
    // frame each head attends to most, which word times come from, stays put. The half-precision cross
    // cache flips a few more: rows move by up to a hundredth or two, and a few of the 224 peaks by a frame
    // or more; the words stay the same.
    const std::vector<std::int64_t> text = {400, 2221, 13,  2619, 23453, 6092, 632, 550, 31339,
                                            281, 1949, 577, 709,  456,   1062, 312, 582, 24064,
                                            356, 294,  702, 1347, 281,   360,  337, 552, 13};
    const std::vector<std::pair<int, int>> heads = {{3, 1}, {4, 2}, {4, 3}, {4, 7},
                                                    {5, 1}, {5, 2}, {5, 4}, {5, 6}};
    const std::vector<std::string> attention = {"cross_attentions.3", "cross_attentions.4",
                                                "cross_attentions.5"};
    const auto reference = speechVector("librivox-0870.xattn_dtw_alignheads.f32"); // [8][28][1500]
    for (bool half : {true, false}) {
        SCOPED_TRACE(half ? "half-precision cache" : "float cache");
        Decoder d(referenceEncoderOut(), half);
        std::vector<std::int64_t> generated, feed = {startOfTranscript, english, transcribe, 50363};
        double worst = 0;
        int moved = 0;
        for (std::size_t row = 0; row < 28; ++row) {
            auto logits = d.step(feed, attention);
            for (std::size_t h = 0; h < heads.size(); ++h) {
                const Tensor& x = d.extras[static_cast<std::size_t>(heads[h].first - 3)];
                const std::int64_t t = x.shape()[2];
                const float* got = x.data<float>() + (heads[h].second * t + t - 1) * 1500;
                const float* want = reference.data() + (h * 28 + row) * 1500;
                for (std::size_t f = 0; f < 1500; ++f)
                    worst = std::max(worst, double(std::abs(got[f] - want[f])));
                const auto peak = std::max_element(got, got + 1500) - got;
                const auto wantedPeak = std::max_element(want, want + 1500) - want;
                if (std::abs(peak - wantedPeak) > 1) ++moved;
            }
            for (auto id : suppressTokens)
                logits[static_cast<std::size_t>(id)] = -std::numeric_limits<float>::infinity();
            if (generated.empty()) logits[220] = logits[50257] = -std::numeric_limits<float>::infinity();
            const auto next = std::max_element(logits.begin(), logits.end()) - logits.begin();
            if (next == 50257) break;
            generated.push_back(next);
            feed = {next};
        }
        EXPECT_EQ(generated, text);
        EXPECT_LE(worst, half ? 0.03 : 5e-3);
        EXPECT_LE(moved, half ? 6 : 0);
    }
}

} // namespace
} // namespace oskel::net
