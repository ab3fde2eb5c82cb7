#include "Sound/LevelAnalysis.hpp"
#include "TestSupport.hpp"
#include "TestValues.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

using namespace oskel;

namespace {

using oskel::test::rate;
constexpr std::size_t levelFrame = 960;

// Appends frames whose every sample has the given magnitude (alternating sign), so each frame's level is
// exact.
void addFrames(std::vector<float>& samples, std::size_t frames, double levelDB) {
    const auto amplitude = static_cast<float>(levelDB <= -300 ? 0.0 : std::pow(10, levelDB / 20));
    for (std::size_t i = 0; i < frames * levelFrame; ++i)
        samples.push_back(i % 2 ? -amplitude : amplitude);
}

struct Stretch {
    std::size_t frames;
    double levelDB; // -999 is digital silence
};

std::vector<float> build(std::initializer_list<Stretch> stretches) {
    std::vector<float> samples;
    for (const auto& s : stretches)
        addFrames(samples, s.frames, s.levelDB);
    return samples;
}

} // namespace

TEST(LevelAnalysis, MeasuresSpeechAndFloorOfFramedInput) {
    struct Row {
        const char* name;
        std::vector<float> samples;
        float speech, floor;
    };
    const std::vector<Row> rows = {
        {"empty", {}, -30, -70},
        {"less than one frame", std::vector<float>(959, 0.5f), -30, -70},
        {"exactly one frame of a tone", build({{1, -23}}), -40, -23},
        {"constant tone above -20 dB keeps its own level", build({{100, -9}}), -40, -9},
        {"speech over a quiet background", build({{50, -60}, {50, -20}}), -20, -60},
        {"a floor estimate above -20 dB is reported as -20", build({{50, -18}, {50, -1}}), -1, -20},
        {"louder than full scale reports 0 dB", build({{50, -60}, {50, 6}}), 0, -60},
        {"digital silence", build({{100, -999}}), -40, -90},
        // 40 sounding frames: the silent ones do not pull the floor estimate down.
        {"mostly digital silence", build({{100, -999}, {30, -50}, {10, -20}}), -20, -50},
        // 24 sounding frames are too few: the silence counts and the gate falls to -60 dB.
        {"few sounding frames", build({{100, -999}, {24, -30}}), -30, -90},
        // Speech frames under -60 dB never count.
        {"everything very quiet", build({{50, -95}, {50, -70}}), -40, -90},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SpeechLevels levels = LevelAnalysis::analyze(row.samples, rate);
        EXPECT_NEAR(levels.speechDB, row.speech, 1e-3);
        EXPECT_NEAR(levels.floorDB, row.floor, 1e-3);
    }
}

TEST(LevelAnalysis, FramesFollowTheSampleRateAndIgnoreThePartialTail) {
    // 8 kHz: 160-sample frames; a loud partial frame at the end is not measured.
    std::vector<float> samples(160 * 60, 0.001f);
    for (std::size_t i = 160 * 30; i < samples.size(); ++i)
        samples[i] = 0.1f;
    std::vector<float> withTail = samples;
    withTail.insert(withTail.end(), 159, 1.0f);
    EXPECT_EQ(LevelAnalysis::analyze(withTail, 8000), LevelAnalysis::analyze(samples, 8000));
    EXPECT_NEAR(LevelAnalysis::analyze(samples, 8000).speechDB, -20, 1e-3);

    // Below 50 Hz every sample is a frame.
    const std::vector<float> tiny{0.0001f, 0.0001f, 0.0001f, 0.0001f, 0.1f};
    EXPECT_NEAR(LevelAnalysis::analyze(tiny, 10).speechDB, -20, 1e-3);
    EXPECT_NEAR(LevelAnalysis::analyze(tiny, 10).floorDB, -80, 1e-3);
}

TEST(LevelAnalysis, CorruptFramesAreLeftOut) {
    std::vector<float> samples = build({{50, -60}, {50, -20}});
    const SpeechLevels clean = LevelAnalysis::analyze(samples, rate);
    std::vector<float> withNaN = build({{50, -60}, {1, -20}, {50, -20}});
    withNaN[50 * levelFrame + 7] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(LevelAnalysis::analyze(withNaN, rate), clean);
    EXPECT_EQ(LevelAnalysis::analyze(std::vector<float>(levelFrame * 3, std::nanf("")), rate),
              SpeechLevels::unknown());

    // An infinite frame is louder than anything: speech at the top of the range.
    std::vector<float> withInf = samples;
    withInf.back() = std::numeric_limits<float>::infinity();
    EXPECT_EQ(LevelAnalysis::analyze(withInf, rate).speechDB, 0);
    EXPECT_EQ(LevelAnalysis::analyze(withInf, rate).floorDB, clean.floorDB);
}

TEST(LevelAnalysis, GeneratedSpeechOverNoiseFindsBothLevels) {
    std::vector<float> speech =
        test::synthesizeSpeech("The quick brown fox jumps over the lazy dog. Then it rests.");
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    // Two seconds of pause on each side, and noise at -60 dBFS (RMS) everywhere.
    std::vector<float> samples(2 * rate, 0.0f);
    samples.insert(samples.end(), speech.begin(), speech.end());
    samples.insert(samples.end(), 2 * rate, 0.0f);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    for (float& x : samples)
        x += noise(random);

    const SpeechLevels levels = LevelAnalysis::analyze(samples, rate);
    EXPECT_NEAR(levels.floorDB, -60, 1.0);
    EXPECT_GT(levels.speechDB, -35);
    EXPECT_LT(levels.speechDB, -5);
}

// The partial sums cover every sample, whatever is left over after the groups of eight.
TEST(LevelAnalysis, SumOfSquaresCoversEveryLength) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1, 1);
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 960u, 963u}) {
        std::vector<float> x(n);
        long double exact = 0;
        for (float& v : x) {
            v = value(random);
            exact += static_cast<long double>(v) * v;
        }
        EXPECT_NEAR(LevelAnalysis::sumOfSquares(x), static_cast<double>(exact), 1e-12 * (1 + n)) << n;
    }
}

// The speech frames handed out are the ones analyze counted, by frame number (a left-out corrupt frame keeps
// its place), so the same frames can be measured again after the sound is changed.
TEST(LevelAnalysis, SpeechFramesAreTheOnesAnalyzeCounts) {
    struct Row {
        const char* name;
        std::vector<float> samples;
        std::vector<std::pair<std::size_t, std::size_t>> speech; // frame ranges [from, to)
        double power;
    };
    auto withNaN = build({{50, -60}, {20, -20}, {30, -60}, {10, -30}});
    withNaN[50 * levelFrame + 3] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Row> rows = {
        {"two stretches over the gate",
         build({{50, -60}, {20, -20}, {30, -60}, {10, -30}}),
         {{50, 70}, {100, 110}},
         (20 * 1e-2 + 10 * 1e-3) / 30},
        {"a corrupt frame keeps its place", withNaN, {{51, 70}, {100, 110}}, (19 * 1e-2 + 10 * 1e-3) / 29},
        {"no speech", build({{100, -9}}), {}, 0},
        {"less than one frame", std::vector<float>(959, 0.5f), {}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto found = LevelAnalysis::analyzeFrames(row.samples, rate);
        EXPECT_EQ(found.levels, LevelAnalysis::analyze(row.samples, rate));
        std::vector<bool> expected(row.samples.size() / levelFrame, false);
        for (const auto& [from, to] : row.speech)
            for (std::size_t f = from; f < to; ++f)
                expected[f] = true;
        EXPECT_EQ(found.speech, expected);
        EXPECT_NEAR(found.power, row.power, 1e-9);
        EXPECT_NEAR(LevelAnalysis::meanPower(row.samples, rate, found.speech), row.power, 1e-9);
    }

    // The same frames of a changed sound; frames beyond the sound's whole frames are not there to measure.
    auto halved = build({{50, -60}, {20, -20}, {30, -60}, {10, -30}});
    const auto frames = LevelAnalysis::analyzeFrames(halved, rate).speech;
    for (float& x : halved)
        x *= 0.5f;
    EXPECT_NEAR(LevelAnalysis::meanPower(halved, rate, frames), (20 * 1e-2 + 10 * 1e-3) / 30 / 4, 1e-9);
    halved.resize(60 * levelFrame + 100);
    EXPECT_NEAR(LevelAnalysis::meanPower(halved, rate, frames), 1e-2 / 4, 1e-9);
}
