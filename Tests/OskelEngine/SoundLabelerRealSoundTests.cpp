// The shipped classifier on real and generated sound, through the labeler's own entry point.
#include "SoundLabeler.hpp"
#include "TestSupport.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <set>

using namespace oskel;

namespace {

// The share of windows holding at least one of the labels.
double share(const std::vector<SoundWindow>& windows, const std::set<std::string>& labels) {
    // An empty list gives 0 rather than dividing by zero.
    if (windows.empty()) return 0;
    std::size_t hits = 0;
    for (const auto& w : windows)
        for (const auto& [label, confidence] : w.labels)
            if (labels.count(label)) {
                ++hits;
                // Stops at the first match, so a window with several of the labels is counted
                // once.
                break;
            }
    return static_cast<double>(hits) / static_cast<double>(windows.size());
}

// Mains hum as a microphone picks it up: 50 Hz with the rectifier's strong even harmonics and weaker odd
// ones, under a quiet room's noise.
std::vector<float> mainsHum(double seconds) {
    // A fixed seed makes the signal the same on every run.
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0, 1);
    // The buffer is at 48 kHz; 20 seconds gives 960000 samples.
    std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
    double rumble = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double phase = 2 * std::numbers::pi * 50 * static_cast<double>(i) / 48000;
        double x = std::sin(phase);
        // Even harmonics 2 to 16 fall by 0.7 per step: h=2 has weight 1, h=4 has 0.7, and h=16 has
        // 0.7^7, about 0.08.
        for (int h = 2; h <= 16; h += 2)
            x += std::sin(h * phase + h) * std::pow(0.7, h / 2 - 1);
        // With integer h/2, h=3 weighs 0.3·0.7=0.21 and h=15 weighs 0.3·0.7^7, so odd harmonics
        // stay weaker than even ones.
        for (int h = 3; h <= 15; h += 2)
            x += 0.3 * std::sin(h * phase + 2 * h) * std::pow(0.7, h / 2);
        // A one-pole low-pass over Gaussian noise leaves a slow rumble.
        rumble = 0.98 * rumble + 0.02 * gauss(rng);
        // The tones and the noise are both scaled by 0.01, so the result is a quiet signal.
        out[i] = static_cast<float>(0.01 * x + 0.01 * (0.3 * gauss(rng) + 3 * rumble));
    }
    return out;
}

} // namespace

TEST(SoundLabelerOnRealSound, ReadSpeechIsSpeech) {
    const std::filesystem::path folder = "/usr/share/pocketsphinx/test/data/librivox";
    // Skipped rather than failed when the test data is not installed.
    if (!std::filesystem::exists(folder)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    std::vector<float> samples;
    for (const char* clip : {"0870", "0880", "0890", "0920", "0930"}) {
        // The five clips are decoded one by one and joined into one buffer.
        const auto part = test::readWithSox(
            folder / ("sense_and_sensibility_01_austen_64kb-" + std::string(clip) + ".wav"));
        ASSERT_FALSE(part.empty()) << clip;
        samples.insert(samples.end(), part.begin(), part.end());
    }
    const auto windows = SoundLabeler::windows(samples);
    // One window per grid slot for this length at 48000 Hz.
    ASSERT_EQ(windows.size(), SoundWindowGrid::count(samples.size(), 48000));
    EXPECT_GE(share(windows, {"speech"}), 0.95);
    EXPECT_LE(share(windows, {"music"}), 0.1);
    // Not a single window may carry any hum or noise label.
    EXPECT_EQ(share(windows, {"hum", "mains_hum", "white_noise", "static"}), 0.0);
}

TEST(SoundLabelerOnRealSound, GeneratedHumIsHum) {
    // 20 seconds of generated hum; at least 60% of the windows must carry a hum label.
    const auto windows = SoundLabeler::windows(mainsHum(20));
    EXPECT_GE(share(windows, {"hum", "mains_hum"}), 0.6);
    EXPECT_EQ(share(windows, {"speech"}), 0.0);
}

TEST(SoundLabelerOnRealSound, WhiteNoiseIsNoise) {
    std::mt19937 rng(11);
    // Seed 11 and a standard deviation of 0.1 give reproducible noise.
    std::normal_distribution<float> gauss(0, 0.1f);
    std::vector<float> samples(20 * 48000);
    for (auto& s : samples)
        s = gauss(rng);
    const auto windows = SoundLabeler::windows(samples);
    EXPECT_GE(share(windows, {"white_noise", "pink_noise", "static", "noise"}), 0.7);
    EXPECT_EQ(share(windows, {"speech", "music"}), 0.0);
}

TEST(SoundLabelerOnRealSound, SilenceHasNoLabels) {
    const auto windows = SoundLabeler::windows(std::vector<float>(10 * 48000, 0.0f));
    // Ten seconds of zeros gives 20 windows, and none of them gets a label.
    ASSERT_EQ(windows.size(), 20u);
    for (const auto& w : windows)
        EXPECT_TRUE(w.labels.empty()) << w.start;
    // Empty input gives no windows.
    EXPECT_TRUE(SoundLabeler::windows({}).empty());
}

TEST(SoundLabelerOnRealSound, AMissingClassifierIsReported) {
    test::TempDir empty;
    // Points the resources folder at an empty temporary folder.
    test::ScopedEnv resources("VANTOR_RESOURCES", empty.path().c_str());
    // The source tree's copy is still found; a resources folder holding a broken model is used first.
    std::filesystem::create_directories(empty / "soundclass");
    // A file with junk content sits where the classifier is looked for first, so loading must
    // throw SoundClassifierError instead of falling back to the source tree's copy.
    std::ofstream(empty / "soundclass" / "efficientat_mn04_as.onnx") << "broken";
    EXPECT_THROW(SoundLabeler::windows(std::vector<float>(48000, 0.0f)), SoundClassifierError);
}
