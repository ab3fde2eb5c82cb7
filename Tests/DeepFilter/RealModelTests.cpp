// Noise removal with the shipped DeepFilterNet3 model, measured on generated speech and noise.

#include "DeepFilterTestSupport.hpp"
#include "Engines/DeepFilterEngine.hpp"
#include "Engines/SelfTest.hpp"
#include "capi/deep_filter.h"

#include <gtest/gtest.h>
#include <iostream>

using namespace oskel;

namespace {

// A fresh engine per call, so no state from one signal carries into the next.
std::vector<float> clean(const std::vector<float>& input) {
    DeepFilterEngine engine(test::shippedModel(), 100.0f);
    return engine.clean(input);
}

const std::vector<float>& speech() {
    // Synthesised once per process; empty when the tools are missing, which the speech tests turn
    // into a skip.
    static const std::vector<float> samples = [] {
        auto s = test::synthesizeSpeech("Please clean this recording, it was made in a noisy room.");
        for (auto& v : s)
            v *= 0.5f; // leave headroom for the noise
        return s;
    }();
    return samples;
}

} // namespace

TEST(RealModel, NoiseAloneIsRemoved) {
    const auto noise = SelfTest::testSignal();
    const auto out = clean(noise);
    ASSERT_EQ(out.size(), noise.size());
    // The floor of 1e-18 keeps the ratio finite if the cleaned span is exactly silent.
    const double reduction =
        test::decibels(test::power(noise, 24000, 91200) / std::max(test::power(out, 24000, 91200), 1e-18));
    std::cout << "[ figures  ] self-test noise reduced by " << reduction << " dB\n";
    EXPECT_GT(reduction, 35.0); // about 46 dB with this model
}

TEST(RealModel, SpeechInNoiseGainsSignalToDistortion) {
    if (speech().empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    // Each noise is made at the speech length, so mix can scale it by mean power over the same
    // samples.
    const auto white = test::whiteNoise(speech().size(), 1.0f, 0xBEEFu);
    const auto brown = test::brownNoise(speech().size());
    struct Case {
        const char* name;
        const std::vector<float>* noise;
        double snr;
        double minimumGain;
    };
    // Limits sit 3-4 dB under what this model measures on this clip (12.9, 8.9, 15.5 and 6.0 dB).
    for (const Case& c : {Case{"white", &white, 0.0, 9.0}, Case{"white", &white, 10.0, 5.0},
                          Case{"brown", &brown, 0.0, 11.0}, Case{"brown", &brown, 10.0, 3.0}}) {
        const auto noisy = test::mix(speech(), *c.noise, c.snr);
        // SI-SDR is measured before and after cleaning, and the gain is their difference in dB.
        const double before = test::siSdr(speech(), noisy);
        const double after = test::siSdr(speech(), clean(noisy));
        std::cout << "[ figures  ] speech + " << c.name << " noise at " << c.snr << " dB SNR: SI-SDR "
                  << before << " -> " << after << " dB (gain " << after - before << " dB)\n";
        EXPECT_GT(after - before, c.minimumGain) << c.name << " " << c.snr;
    }
    // Cleaning speech with no noise added must keep it close to the original.
    const double alone = test::siSdr(speech(), clean(speech()));
    std::cout << "[ figures  ] clean speech alone comes back at " << alone << " dB SI-SDR\n";
    EXPECT_GT(alone, 13.0); // 17.4 dB on this clip
}

TEST(RealModel, CleanedSpeechLinesUpWithTheOriginal) {
    if (speech().empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    const auto noisy = test::mix(speech(), test::whiteNoise(speech().size(), 1.0f, 7u), 10.0);
    const auto out = clean(noisy);
    // Cross-correlates output and speech over lags of up to ±240 samples, half a hop; trimming
    // 1000 samples at each end keeps i + lag inside the speech, and a best lag of 0 shows clean()
    // returns output lined up with its input.
    long bestLag = 0;
    double best = -1e300;
    for (long lag = -240; lag <= 240; ++lag) {
        double sum = 0.0;
        for (std::size_t i = 1000; i + 1000 < out.size(); ++i)
            sum += double(out[i]) * speech()[static_cast<std::size_t>(long(i) + lag)];
        if (sum > best) best = sum, bestLag = lag;
    }
    EXPECT_EQ(bestLag, 0);
}

TEST(RealModel, CInterfaceHandlesAreIndependent) {
    const auto path = test::shippedModel().string();
    // Two handles made from the same archive.
    DFState* first = df_create(path.c_str(), 100.0f, nullptr);
    DFState* second = df_create(path.c_str(), 100.0f, nullptr);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(df_get_frame_length(first), 480u);
    const auto input = test::whiteNoise(480 * 12, 0.05f);
    std::vector<float> a(input.size()), b(input.size());
    // The second starts half-way through the first, and outlives it.
    for (std::size_t f = 0; f < 12; ++f) {
        df_process_frame(first, input.data() + f * 480, a.data() + f * 480);
        if (f >= 6) df_process_frame(second, input.data() + (f - 6) * 480, b.data() + (f - 6) * 480);
    }
    df_free(first);
    for (std::size_t f = 6; f < 12; ++f)
        df_process_frame(second, input.data() + f * 480, b.data() + f * 480);
    df_free(second);
    EXPECT_EQ(a, b);
}

TEST(RealModel, ArchiveLayoutAndModelTypeAtCreation) {
    // The shipped archive is unpacked, and its four files under tmp/export are repacked at the top
    // level of a new archive, which df_create must also accept.
    test::TempDir dir;
    ASSERT_EQ(
        test::runCommand("tar -C '" + dir.path().string() + "' -xzf '" + test::shippedModel().string() + "'")
            .status,
        0);
    const auto exported = dir / "tmp/export";
    const auto topLevel =
        test::packTarGz(exported, "enc.onnx erb_dec.onnx df_dec.onnx config.ini", dir / "top.tar.gz");
    DFState* state = df_create(topLevel.c_str(), 100.0f, nullptr);
    EXPECT_NE(state, nullptr);
    if (state) df_free(state);

    auto config = test::readFile(exported / "config.ini");
    // 22 is the length of "model = deepfilternet3", so only the model name changes.
    config.replace(config.find("model = deepfilternet3"), 22, "model = deepfilternet2");
    test::writeFile(exported / "config.ini", config);
    const auto old =
        test::packTarGz(exported, "enc.onnx erb_dec.onnx df_dec.onnx config.ini", dir / "old.tar.gz");
    testing::internal::CaptureStderr();
    // The deepfilternet2 archive is refused at creation, with both a general and a model-specific
    // message on stderr.
    EXPECT_EQ(df_create(old.c_str(), 100.0f, nullptr), nullptr);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not initialize DeepFilter runtime."), std::string::npos) << err;
    EXPECT_NE(err.find("DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."),
              std::string::npos)
        << err;
}

TEST(RealModel, BlocksSoundLikeSingleHops) {
    const auto input = test::speechWithSilences();
    if (input.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    const auto oneFrameNets = [](df::DfParams& p, const df::NetSizes& sizes, const df::DfNetworkOptions& o) {
        // The last argument 1 builds nets that take one frame at a time, the reference against
        // which the default block nets are compared.
        return df::makeOnnxNets(p, sizes, o, 1);
    };
    // This model keeps every frame inside both stages; narrower limits make the decoders skip frames
    // within blocks.
    df::DfNetworkOptions narrow;
    // Narrower limits than the defaults, so that some hops skip both decoders and some skip only
    // the deep filter.
    narrow.minLsnrDb = -5.0f;
    narrow.maxLsnrErbDb = 20.0f;
    narrow.maxLsnrDfDb = 10.0f;
    for (const auto& options : {df::DfNetworkOptions{}, narrow}) {
        auto single = df::DfNetwork::create(df::DfParams::load(test::shippedModel()), options, oneFrameNets);
        auto blocks = df::DfNetwork::create(df::DfParams::load(test::shippedModel()), options);
        const std::size_t hops = input.size() / 480;
        std::vector<float> expected(hops * 480), actual(hops * 480), expectedLsnr(hops), actualLsnr(hops);
        for (std::size_t h = 0; h < hops; ++h)
            expectedLsnr[h] = single->process(std::span(input).subspan(h * 480, 480),
                                              std::span(expected).subspan(h * 480, 480));
        // Runs that are not whole blocks leave part-filled blocks behind.
        for (std::size_t h = 0; h < hops; h += 37) {
            const std::size_t n = std::min<std::size_t>(37, hops - h);
            blocks->processBlock(std::span(input).subspan(h * 480, n * 480),
                                 std::span(actual).subspan(h * 480, n * 480),
                                 std::span(actualLsnr).subspan(h, n));
        }
        std::cout << "[ figures  ] " << blocks->blockFrames() << "-frame blocks differ from single hops by "
                  << test::relativeDifference(expected, actual) << " of the peak (stages up to "
                  << options.maxLsnrErbDb << " dB)\n";
        // Block and single-hop outputs may differ by at most 1e-4 of the single-hop peak.
        EXPECT_LE(test::relativeDifference(expected, actual), 1e-4f);
        for (std::size_t h = 0; h < hops; ++h)
            ASSERT_NEAR(actualLsnr[h], expectedLsnr[h], 1e-3f) << "hop " << h;
        // The silent-hop counters must end equal as well.
        EXPECT_EQ(blocks->silentHops(), single->silentHops());
        if (options.maxLsnrErbDb == narrow.maxLsnrErbDb) {
            const auto within = [&](float low, float high) {
                return std::count_if(expectedLsnr.begin(), expectedLsnr.end(),
                                     [&](float v) { return v >= low && v <= high; });
            };
            // These counts show that the narrow limits really send more than 20 hops down each of
            // the three paths.
            EXPECT_GT(within(-100.0f, -5.01f), 20); // no decoders
            EXPECT_GT(within(10.01f, 20.0f), 20);   // ERB decoder only
            EXPECT_GT(within(-5.0f, 10.0f), 20);    // both
        }
    }
}
