// The shipped classifier on real and generated sound, through the labeler's own entry point.
#include "Insights/SoundEvents.hpp"
#include "Speech/SoundLabeler.hpp"
#include "Speech/SteadyBackground.hpp"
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
    if (windows.empty()) return 0;
    std::size_t hits = 0;
    for (const auto& w : windows)
        for (const auto& [label, confidence] : w.labels)
            if (labels.count(label)) {
                ++hits;
                break;
            }
    return static_cast<double>(hits) / static_cast<double>(windows.size());
}

// Mains hum as a microphone picks it up: 50 Hz with the rectifier's strong even harmonics and weaker odd
// ones, under a quiet room's noise.
std::vector<float> mainsHum(double seconds) {
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0, 1);
    std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
    double rumble = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double phase = 2 * std::numbers::pi * 50 * static_cast<double>(i) / 48000;
        double x = std::sin(phase);
        for (int h = 2; h <= 16; h += 2)
            x += std::sin(h * phase + h) * std::pow(0.7, h / 2 - 1);
        for (int h = 3; h <= 15; h += 2)
            x += 0.3 * std::sin(h * phase + 2 * h) * std::pow(0.7, h / 2);
        rumble = 0.98 * rumble + 0.02 * gauss(rng);
        out[i] = static_cast<float>(0.01 * x + 0.01 * (0.3 * gauss(rng) + 3 * rumble));
    }
    return out;
}

// Sound made by sox from a synth command line ("synth 10 pinknoise vol 0.1"), mono 48 kHz, the same noise on
// every run; empty without sox.
std::vector<float> soxSound(const std::string& effects) {
    if (!test::haveProgram("sox")) return {};
    test::TempDir dir;
    const auto file = dir / "sound.wav";
    if (test::runCommand("sox -R -n -r 48000 -c 1 -b 32 -e float '" + file.string() + "' " + effects)
            .status != 0)
        return {};
    return test::readWithSox(file);
}

std::vector<float> mixed(std::vector<float> a, std::span<const float> b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        a[i] += b[i];
    return a;
}

std::string listed(const SoundEvents& events) {
    std::string out;
    for (const auto& e : events.events)
        out += " " + e.label + " " + std::to_string(e.start) + "-" + std::to_string(e.end);
    return out.empty() ? " nothing" : out;
}

const std::filesystem::path librivox = "/usr/share/pocketsphinx/test/data/librivox";

std::vector<float> librivoxClip(const char* clip) {
    return test::readWithSox(librivox /
                             ("sense_and_sensibility_01_austen_64kb-" + std::string(clip) + ".wav"));
}

} // namespace

TEST(SoundLabelerOnRealSound, ReadSpeechIsSpeech) {
    const std::filesystem::path folder = "/usr/share/pocketsphinx/test/data/librivox";
    if (!std::filesystem::exists(folder)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    std::vector<float> samples;
    for (const char* clip : {"0870", "0880", "0890", "0920", "0930"}) {
        const auto part = test::readWithSox(
            folder / ("sense_and_sensibility_01_austen_64kb-" + std::string(clip) + ".wav"));
        ASSERT_FALSE(part.empty()) << clip;
        samples.insert(samples.end(), part.begin(), part.end());
    }
    const auto windows = SoundLabeler::windows(samples);
    ASSERT_EQ(windows.size(), SoundWindowGrid::count(samples.size(), 48000));
    EXPECT_GE(share(windows, {"speech"}), 0.95);
    EXPECT_LE(share(windows, {"music"}), 0.1);
    EXPECT_EQ(share(windows, {"hum", "mains_hum", "white_noise", "static"}), 0.0);
}

// Clean read speech has no background sounds: no voice class passes for one (male speech, babble …) and
// nothing heard for a moment is listed.
TEST(SoundLabelerOnRealSound, ReadSpeechListsNoBackgroundSounds) {
    if (!std::filesystem::exists(librivox)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    std::vector<float> together, apart;
    for (const char* clip : {"0870", "0880", "0890", "0920", "0930"}) {
        const auto part = librivoxClip(clip);
        ASSERT_FALSE(part.empty()) << clip;
        together.insert(together.end(), part.begin(), part.end());
        apart.insert(apart.end(), part.begin(), part.end());
        apart.insert(apart.end(), 72000, 0.0f); // 1.5 s of silence after each clip
    }
    for (const auto* samples : {&together, &apart}) {
        const SoundEvents events(SoundLabeler::windows(*samples),
                                 static_cast<double>(samples->size()) / 48000);
        EXPECT_TRUE(events.events.empty()) << listed(events);
        EXPECT_TRUE(events.summary.empty());
        EXPECT_FALSE(events.hasMusic());
    }
}

// Steady noise and hum, alone and under speech, are each one stretch over the whole recording at the
// events' own level of certainty; the classifier alone hears them in a few windows or not at all.
TEST(SoundLabelerOnRealSound, SteadyNoiseAndHumAreOneEventEach) {
    const auto speech = test::synthesizeSpeech(
        "We measured the hiss before and after cleaning. Keep a hand's width between your mouth and the "
        "microphone, and speak slowly.");
    const auto probe = soxSound("synth 0.1 sine 50");
    if (speech.empty() || probe.empty()) GTEST_SKIP() << "sox or espeak-ng is not installed";
    struct Row {
        const char* what;
        std::string effects;
        const char* label;
    };
    const Row rows[] = {
        {"white noise", "synth 10 whitenoise vol 0.05", "white_noise"},
        {"pink noise", "synth 10 pinknoise vol 0.1", "pink_noise"},
        {"brown noise", "synth 10 brownnoise vol 0.2", "noise"},
        {"a fan: band noise with the blades' beat", "synth 10 pinknoise sinc 60-1500 tremolo 28 15 vol 0.2",
         "mechanical_fan"},
        {"50 Hz hum with harmonics",
         "synth 10 sine 50 synth 10 sine amod 100 0 synth 10 sine mix 150 vol 0.1", "mains_hum"},
        {"a filtered 50 Hz square wave", "synth 10 square 50 vol 0.05 lowpass 400", "mains_hum"},
        {"a 60 Hz sawtooth", "synth 10 sawtooth 60 vol 0.05", "mains_hum"},
    };
    for (const auto& row : rows) {
        const auto background = soxSound(row.effects);
        ASSERT_EQ(background.size(), 480000u) << row.what;
        for (const bool talking : {false, true}) {
            const auto samples = talking ? mixed(background, speech) : background;
            const SoundEvents events(SoundLabeler::windows(samples), 10);
            ASSERT_EQ(events.events.size(), 1u)
                << row.what << (talking ? " under speech:" : ":") << listed(events);
            const auto& event = events.events[0];
            EXPECT_EQ(event.label, row.label) << row.what << (talking ? " under speech" : "");
            EXPECT_EQ(event.start, 0.0) << row.what;
            EXPECT_NEAR(event.end, 10.0, 1e-9) << row.what;
        }
    }
}

// The same under real read speech, which leaves few pauses to hear the background in.
TEST(SoundLabelerOnRealSound, SteadyNoiseAndHumUnderReadSpeech) {
    if (!std::filesystem::exists(librivox)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    std::vector<float> speech;
    for (const char* clip : {"0870", "0880", "0890", "0920", "0930"}) {
        const auto part = librivoxClip(clip);
        speech.insert(speech.end(), part.begin(), part.end());
    }
    const double seconds = static_cast<double>(speech.size()) / 48000;
    const std::pair<const char*, const char*> rows[] = {
        {"whitenoise vol 0.02", "white_noise"},
        {"brownnoise vol 0.05", "noise"},
        {"sawtooth 60 vol 0.01", "mains_hum"},
    };
    for (const auto& [effect, label] : rows) {
        const auto background = soxSound("synth " + std::to_string(seconds) + " " + effect);
        if (background.empty()) GTEST_SKIP() << "sox is not installed";
        const SoundEvents events(SoundLabeler::windows(mixed(speech, background)), seconds);
        ASSERT_EQ(events.events.size(), 1u) << effect << ":" << listed(events);
        EXPECT_EQ(events.events[0].label, label) << effect;
        EXPECT_EQ(events.events[0].start, 0.0) << effect;
        EXPECT_NEAR(events.events[0].end, seconds, 1e-3) << effect;
    }
}

// The measure behind it: noise colours by their slope, hum by its mains frequency, none in silence.
TEST(SteadyBackground, MeasuresSlopeAndMainsFrequency) {
    if (soxSound("synth 0.1 sine 50").empty()) GTEST_SKIP() << "sox is not installed";
    struct Row {
        const char* effects;
        double slope; // dB per octave, ±1.5
        double humBase;
    };
    const Row rows[] = {
        {"synth 10 whitenoise vol 0.05", 0, 0},
        {"synth 10 pinknoise vol 0.1", -3, 0},
        {"synth 10 brownnoise vol 0.2", -6, 0},
        {"synth 10 sine 50 synth 10 whitenoise mix vol 0.05", 0, 50},
        {"synth 10 sawtooth 60 synth 10 pinknoise mix vol 0.05", -3, 60},
    };
    for (const auto& row : rows) {
        const auto m = SteadyBackground::measure(soxSound(row.effects));
        EXPECT_NEAR(m.slope, row.slope, 1.5) << row.effects;
        EXPECT_EQ(m.humBase, row.humBase) << row.effects;
        EXPECT_GT(m.noiseLevel, SteadyBackground::leastLevel) << row.effects;
    }
    EXPECT_TRUE(SteadyBackground::find(std::vector<float>(480000, 0.0f)).empty());
    EXPECT_TRUE(SteadyBackground::find({}).empty());
}

// A 1 kHz tone from 6 to 8 s: the classifier hears it with a second of sound around each window, but the
// event starts and ends with the tone.
TEST(SoundLabelerOnRealSound, AToneIsListedWhereItSounds) {
    const auto tone = soxSound("synth 2 sine 1000 vol 0.3 pad 6 4");
    if (tone.empty()) GTEST_SKIP() << "sox is not installed";
    const SoundEvents events(SoundLabeler::windows(tone), 12);
    ASSERT_FALSE(events.events.empty());
    for (const auto& event : events.events) {
        EXPECT_NEAR(event.start, 6.0, 0.25) << event.label;
        EXPECT_NEAR(event.end, 8.0, 0.25) << event.label;
    }
}

TEST(SoundLabelerOnRealSound, GeneratedHumIsHum) {
    const auto windows = SoundLabeler::windows(mainsHum(20));
    EXPECT_GE(share(windows, {"hum", "mains_hum"}), 0.6);
    EXPECT_EQ(share(windows, {"speech"}), 0.0);
}

TEST(SoundLabelerOnRealSound, WhiteNoiseIsNoise) {
    std::mt19937 rng(11);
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
    ASSERT_EQ(windows.size(), 20u);
    for (const auto& w : windows)
        EXPECT_TRUE(w.labels.empty()) << w.start;
    EXPECT_TRUE(SoundLabeler::windows({}).empty());
}

TEST(SoundLabelerOnRealSound, AMissingClassifierIsReported) {
    test::TempDir empty;
    test::ScopedEnv resources("VANTOR_RESOURCES", empty.path().c_str());
    // The source tree's copy is still found; a resources folder holding a broken model is used first.
    std::filesystem::create_directories(empty / "soundclass");
    std::ofstream(empty / "soundclass" / "efficientat_mn04_as.onnx") << "broken";
    EXPECT_THROW(SoundLabeler::windows(std::vector<float>(48000, 0.0f)), SoundClassifierError);
}
