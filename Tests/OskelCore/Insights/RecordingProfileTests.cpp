#include "Insights/SetupAdvisor.hpp"
#include "TestValues.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

using namespace oskel;

namespace {

using oskel::test::rate;
constexpr std::size_t profileFrame = 480; // 10 ms at 48 kHz
constexpr float nanSample = std::numeric_limits<float>::quiet_NaN();
using oskel::test::inf;

// Uniform noise in [-1, 1), the same on every machine.
class Noise {
public:
    explicit Noise(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    double next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<double>(state_ >> 11) / 4503599627370496.0 - 1;
    }

private:
    std::uint64_t state_;
};

double fromDB(double db) {
    return std::pow(10.0, db / 20);
}

// A voiced sound: harmonics of 200 Hz up to 1 kHz with whole cycles in every 10 ms frame, so a stretch of
// constant amplitude has exactly the same level in every frame. `rmsDB` is its level at gain 1.
double voice(std::size_t i, double rmsDB) {
    const double t = static_cast<double>(i) / rate;
    double x = 0;
    for (int h = 1; h <= 5; ++h)
        x += std::sin(2 * std::numbers::pi * 200 * h * t) / h;
    // The five harmonics' mean square is (1 + 1/4 + 1/9 + 1/16 + 1/25) / 2.
    constexpr double meanSquare = (1 + 0.25 + 1.0 / 9 + 0.0625 + 0.04) / 2;
    return x * fromDB(rmsDB) / std::sqrt(meanSquare);
}

std::vector<float> whiteNoise(std::size_t count, double rmsDB, std::uint64_t seed) {
    Noise noise(seed);
    std::vector<float> x(count);
    for (auto& v : x)
        v = static_cast<float>(noise.next() * std::sqrt(3.0) * fromDB(rmsDB));
    return x;
}

void add(std::vector<float>& to, const std::vector<float>& x) {
    for (std::size_t i = 0; i < to.size() && i < x.size(); ++i)
        to[i] += x[i];
}

bool finiteOrAbsent(const std::optional<double>& v) {
    return !v || std::isfinite(*v);
}

void expectFiniteOrAbsent(const RecordingProfile& p) {
    EXPECT_TRUE(std::isfinite(p.levels.speechDB));
    EXPECT_TRUE(std::isfinite(p.levels.floorDB));
    EXPECT_TRUE(finiteOrAbsent(p.roomSeconds));
    EXPECT_TRUE(std::isfinite(p.loudnessSpread));
    EXPECT_TRUE(std::isfinite(p.highShareDB));
    EXPECT_TRUE(std::isfinite(p.sibilanceDB));
    EXPECT_TRUE(finiteOrAbsent(p.floorSpreadDB));
    EXPECT_TRUE(finiteOrAbsent(p.audibleFloorDB));
    EXPECT_TRUE(std::isfinite(p.signalToNoise()));
}

// A frame-level list of `count` frames at `level`, the given frames changed.
std::vector<double> levels(std::size_t count, double level) {
    return std::vector<double>(count, level);
}

// One decay of `frames` (at least 6) frames from `peak`: 3 dB over the first five frames, so that it
// counts as the start of a decay, then evenly down to exactly peak - 20 dB on its last frame; then silence.
void appendDecay(std::vector<double>& f, double peak, int frames) {
    f.push_back(peak);
    for (int j = 1; j <= frames; ++j)
        f.push_back(j <= 5 ? peak - 0.6 * j : peak - 3 - 17.0 * (j - 5) / (frames - 5));
    for (int j = 0; j < 10; ++j)
        f.push_back(-60);
}

} // namespace

TEST(RecordingProfile, TooLittleInputGivesTheFallbacks) {
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, profileFrame - 1}) {
        SCOPED_TRACE(count);
        const auto p = RecordingProfile::measure(whiteNoise(count, -10, 1), rate);
        EXPECT_EQ(p.levels, SpeechLevels::unknown());
        EXPECT_EQ(p.highShareDB, -30);
        EXPECT_EQ(p.sibilanceDB, -15);
        EXPECT_EQ(p.loudnessSpread, 0);
        EXPECT_FALSE(p.roomSeconds);
        EXPECT_FALSE(p.floorSpreadDB);
        EXPECT_FALSE(p.audibleFloorDB);
    }
    // 2,047 loud samples make four frames but no 2,048-sample window.
    const auto shortNoise = RecordingProfile::measure(whiteNoise(2047, -10, 2), rate);
    EXPECT_EQ(shortNoise.highShareDB, -30);
    EXPECT_EQ(shortNoise.sibilanceDB, -15);
}

TEST(RecordingProfile, ToneAnalysesOnlyLoudFramesWithAWholeWindow) {
    // 2,528 samples: frames 0...4; only frames 0 and 1 have 2,048 samples from their start.
    const auto x = whiteNoise(2528, -10, 3);
    const RecordingProfile::Tone fallback{-30, -15};
    struct Row {
        const char* name;
        std::vector<double> frameDB;
        bool analysed;
    };
    const std::vector<Row> rows{
        {"frame 1 is loud and fits", {-40, -10, -40, -40, -40}, true},
        {"frame 2 is loud and does not fit", {-40, -40, -10, -40, -40}, false},
        {"exactly 6 dB under the speech level counts", {-40, -16, -40, -40, -40}, true},
        {"no frame within 6 dB of the speech", {-16.01, -16.01, -40, -40, -40}, false},
        {"no frames", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto tone = RecordingProfile::tone(x, rate, row.frameDB, profileFrame, -10);
        if (row.analysed) {
            EXPECT_NE(tone, fallback);
            // Uniform noise has a flat spectrum: 810 of the 1,023 bins lie from 5 kHz up.
            EXPECT_NEAR(tone.high, 10 * std::log10(810.0 / 1023), 0.5);
        } else {
            EXPECT_EQ(tone, fallback);
        }
    }
}

TEST(RecordingProfile, ToneTransformsEveryStepthCandidate) {
    // Windows that do not overlap (a "frame" of 2,048 samples): even windows hold a 6 kHz tone (bin 256, all
    // of it from 5 kHz up), odd windows a 2 kHz tone of the same level. Every (candidates / 240)-th
    // candidate is analysed, so with a step of 2 only 6 kHz is heard, with steps of 1 and 3 both equally.
    const std::size_t window = 2048;
    struct Row {
        std::size_t candidates;
        double evenShare; // of the analysed windows
    };
    for (const Row row : {Row{239, 120.0 / 239}, Row{240, 0.5}, Row{479, 240.0 / 479}, Row{480, 1},
                          Row{481, 1}, Row{720, 0.5}}) {
        SCOPED_TRACE(row.candidates);
        std::vector<float> x(row.candidates * window);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double frequency = (i / window) % 2 ? 2000 : 6000;
            x[i] = static_cast<float>(
                0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
        }
        const auto tone = RecordingProfile::tone(x, rate, levels(row.candidates, -10), window, -10);
        EXPECT_NEAR(tone.high, 10 * std::log10(row.evenShare), 0.005);
    }
}

TEST(RecordingProfile, ToneBandsIncludeTheirLowerEdgeOnly) {
    // At 51.2 kHz every band edge is a bin of its own (25 Hz apart). A Hann-windowed tone on bin b puts its
    // power on bins b - 1, b and b + 1 in the ratio 1/4 : 1 : 1/4, so a tone on an edge gives 5/4 of a
    // share to the band above it and 1/4 to the band below. A constant of 0.3 adds 1 share on bin 1 (and 4 on
    // bin 0, which is not used).
    const int sampleRate = 51'200;
    const auto tones = [&](double a, double b, double offset) {
        std::vector<float> x(2048);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / sampleRate;
            x[i] = static_cast<float>(offset + 0.3 * std::sin(2 * std::numbers::pi * a * t) +
                                      0.3 * std::sin(2 * std::numbers::pi * b * t + 1));
        }
        return RecordingProfile::tone(x, sampleRate, std::vector<double>{-10}, 2048, -10);
    };
    struct Row {
        double a, b, offset;
        double high, sibilance;
    };
    for (const auto row :
         {Row{4000, 9000, 0, 1.5 / 3, 0.25 / 0.25}, Row{1000, 5000, 0, 1.25 / 3, 1.25 / 1.25},
          Row{975, 4975, 0, 0.25 / 3, 0.25 / 0.25}, Row{4000, 9000, 0.3, 1.5 / 4, 0.25 / 0.25}}) {
        SCOPED_TRACE(testing::Message() << row.a << " Hz and " << row.b << " Hz, offset " << row.offset);
        const auto tone = tones(row.a, row.b, row.offset);
        EXPECT_NEAR(tone.high, 10 * std::log10(row.high), 1e-3);
        EXPECT_NEAR(tone.sibilance, 10 * std::log10(row.sibilance), 1e-3);
    }
    // The Hann window keeps a low tone's leakage far under everything from 5 kHz up.
    std::vector<float> low(4800);
    for (std::size_t i = 0; i < low.size(); ++i)
        low[i] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.5 * static_cast<double>(i) / rate));
    EXPECT_LT(RecordingProfile::tone(low, rate, levels(10, -10), profileFrame, -10).high, -90);
}

TEST(RecordingProfile, AudibleFloorAndFloorSpreadNeedFiftyFrames) {
    // Levels -30, -31, ... one per frame, with digital silence (-100 and below) around them, which never
    // counts.
    const auto build = [](int count) {
        std::vector<double> f{-100, -120};
        for (int k = 0; k < count; ++k)
            f.push_back(-30.0 - (k * 13) % count); // every level once, out of order
        f.push_back(-100);
        return f;
    };
    EXPECT_FALSE(RecordingProfile::audibleFloor(build(49)));
    EXPECT_EQ(RecordingProfile::audibleFloor(build(50)), -30.0 - 44); // ascending, index 5 of 50
    EXPECT_EQ(RecordingProfile::audibleFloor(build(60)), -30.0 - 53); // index 6 of 60

    // Quiet frames are those under floor + 10: with the floor at -80, -30 ... -69 are too loud.
    EXPECT_FALSE(RecordingProfile::floorSpread(build(90), -80)); // only -71 ... -99: 29 frames
    EXPECT_FALSE(RecordingProfile::floorSpread(build(49), -10));
    // 50 quiet frames -30 ... -79: (v[37] - v[12]) / 1.349.
    const auto spread = RecordingProfile::floorSpread(build(50), -10);
    ASSERT_TRUE(spread);
    EXPECT_DOUBLE_EQ(*spread, ((-79.0 + 37) - (-79.0 + 12)) / 1.349);
}

TEST(RecordingProfile, RoomTimeNeedsAGapAndThreeDecays) {
    const double frameSeconds = 0.01;
    // Decays after a -20 dB peak; the speech level is -20.
    const auto frames = [](std::initializer_list<int> decays) {
        std::vector<double> f{-60, -60};
        for (int d : decays)
            appendDecay(f, -20, d);
        return f;
    };
    // A fall from -20 dB, a jump to `rise`, then 1 dB a frame from -27 down to -60. Up to e + 1 the jump is
    // part of the 20-frame decay from -20; above it that decay is given up and the one from the jump
    // (to -38.9 dB, 13 frames on) is measured instead.
    const auto risingAgain = [](double rise) {
        std::vector<double> f{-60};
        for (int k = 0; k < 3; ++k) {
            f.insert(f.end(), {-20, -22, -23, -24, -25, -26, rise});
            for (int level = -27; level >= -60; --level)
                f.push_back(level);
        }
        return f;
    };
    // Two decays, then one that reaches 19 or 20 dB down on the recording's last frame.
    const auto endingWith = [&](int lastDrop) {
        auto f = frames({30, 40});
        f.push_back(-20);
        for (int j = 1; j <= lastDrop; ++j)
            f.push_back(-20.0 - j);
        return f;
    };
    struct Row {
        const char* name;
        std::vector<double> frameDB;
        double floor;
        std::optional<double> room;
    };
    const std::vector<Row> rows{
        {"two decays", frames({20, 30}), -60, std::nullopt},
        {"three decays: three times the smallest", frames({30, 20, 40}), -60, 3 * 0.20},
        {"four decays: still index 0", frames({30, 20, 40, 25}), -60, 3 * 0.20},
        {"five decays: index 1", frames({30, 20, 40, 25, 35}), -60, 3 * 0.25},
        {"a gap of 24.9 dB", frames({30, 20, 40}), -44.9, std::nullopt},
        {"a gap of 25 dB", frames({30, 20, 40}), -45, 3 * 0.20},
        {"peaks under speech - 6 start nothing",
         [] {
             std::vector<double> f{-60};
             for (int k = 0; k < 3; ++k)
                 appendDecay(f, -26.01, 20);
             return f;
         }(),
         -60, std::nullopt},
        {"a level back up to e + 1 stays in the decay", risingAgain(-19), -60, 3 * 0.20},
        {"a level above e + 1 gives the decay up", risingAgain(-18.9), -60, 3 * 0.13},
        {"a decay cut off by the end of the recording", endingWith(19), -60, std::nullopt},
        {"a decay ending on the last frame", endingWith(20), -60, 3 * 0.20},
        {"decays of 160 frames and more are not counted", frames({160, 170, 180}), -60, std::nullopt},
        {"a decay of exactly 150 frames counts", frames({150, 150, 150}), -60, 3 * 1.50},
        // From the peak the walk stops at 150 frames; the decay from two frames later reaches the silence
        // after it on its 150th frame.
        {"a decay of 151 frames is measured from a later frame", frames({151, 151, 151}), -60, 3 * 1.50},
        // 2 dB in five frames exactly is too little: the decays start one frame later, 5 frames long.
        {"a fall of exactly 2 dB in five frames starts no decay",
         [] {
             std::vector<double> f{-60};
             for (int k = 0; k < 3; ++k)
                 f.insert(f.end(), {-20, -20.5, -21, -21.5, -21.75, -22, -60, -60});
             return f;
         }(),
         -60, 3 * 0.05},
        {"too few frames", {-20, -30, -50}, -60, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto room = RecordingProfile::roomTime(row.frameDB, frameSeconds, -20, row.floor);
        ASSERT_EQ(room.has_value(), row.room.has_value());
        if (room) {
            EXPECT_NEAR(*room, *row.room, 1e-9);
        }
    }
    // Without a time scale (a sample rate of zero or below) nothing is measured.
    EXPECT_FALSE(RecordingProfile::roomTime(frames({30, 20, 40}), inf, -20, -60));
    EXPECT_FALSE(RecordingProfile::roomTime(frames({30, 20, 40}), -0.01, -20, -60));
}

TEST(RecordingProfile, SpreadNeedsFiveLoudBlocksOfFortyFrames) {
    const auto blocks = [](std::initializer_list<double> blockLevels, std::size_t tail = 0) {
        std::vector<double> f;
        for (double level : blockLevels)
            f.insert(f.end(), 40, level);
        f.insert(f.end(), tail, 0.0); // a partial block, never measured
        return f;
    };
    struct Row {
        const char* name;
        std::vector<double> frameDB;
        double spread;
    };
    const std::vector<Row> rows{
        {"39 frames", levels(39, -20), 0},
        {"four kept blocks", blocks({-30, -20, -64, -10, -15}, 39), 0},
        // Sorted -30, -25, -20, -15, -10: indices 3 and 0.
        {"five kept blocks", blocks({-20, -30, -10, -70, -25, -15}, 39), 15},
        {"a block just under floor + 15 is left out", blocks({-20, -30, -10, -45.01, -25, -15}), 15},
        {"a block at floor + 15 is kept", blocks({-20, -30, -10, -45, -25, -15}), 30},
        // Eleven kept: indices 9 and 1.
        {"eleven kept blocks", blocks({-10, -11, -12, -13, -14, -15, -16, -17, -18, -19, -40}), 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NEAR(RecordingProfile::spread(row.frameDB, -60), row.spread, 1e-6);
    }
    // A block's level is that of its mean power: frames at -10 and -20 dB make -12.596 dB.
    std::vector<double> mixed;
    for (int b = 0; b < 5; ++b)
        for (int k = 0; k < 40; ++k)
            mixed.push_back(b == 0 ? (k % 2 ? -10 : -20) : -10 + b);
    // Sorted: the mixed block, -9, -8, -7, -6; indices 3 and 0. The mean of the dB values would give 8.
    EXPECT_NEAR(RecordingProfile::spread(mixed, -60), -7 - 10 * std::log10((0.1 + 0.01) / 2), 1e-6);
}

TEST(RecordingProfile, RoomTimeOfGeneratedDecays) {
    // Voiced bursts of 300 ms, growing 0.1 dB a frame, each followed by an exponential decay with a known
    // 20 dB time and 600 ms of a -80 dB background. The frame levels average each 10 ms, so a decay is
    // measured between half a frame and one and a half frames long: 3 × (T + 10 ms) ± 20 ms. (A decay must
    // fall 2 dB within five frames to be noticed, which 20 dB times of up to about 0.4 s do.)
    struct Row {
        std::vector<double> decays; // 20 dB times in seconds
        double lowerQuartile;
    };
    for (const auto& row : {Row{{0.25, 0.12, 0.30, 0.20, 0.40}, 0.20}, Row{{0.35, 0.15, 0.15}, 0.15},
                            Row{{0.3, 0.22, 0.18, 0.35, 0.25, 0.28, 0.36, 0.33, 0.32}, 0.25}}) {
        SCOPED_TRACE(row.lowerQuartile);
        std::vector<float> x;
        std::size_t i = 0;
        for (double t20 : row.decays) {
            const std::size_t burst = 30 * profileFrame,
                              decay = static_cast<std::size_t>(std::ceil(4 * t20 * 100)) * profileFrame;
            for (std::size_t n = 0; n < burst; ++n, ++i)
                x.push_back(static_cast<float>(voice(i, -13 + 0.1 * static_cast<double>(n) / profileFrame)));
            for (std::size_t n = 0; n < decay; ++n, ++i)
                x.push_back(static_cast<float>(voice(i, -10 - 20 * static_cast<double>(n) / rate / t20)));
            x.insert(x.end(), 60 * profileFrame, 0.0f);
            i += 60 * profileFrame;
        }
        add(x, whiteNoise(x.size(), -80, 4));
        const auto p = RecordingProfile::measure(x, rate);
        ASSERT_TRUE(p.roomSeconds);
        EXPECT_NEAR(*p.roomSeconds, 3 * (row.lowerQuartile + 0.01), 0.02);
    }
}

TEST(RecordingProfile, LoudnessSpreadOfAlternatingBlocks) {
    // Cycles of 400 ms loud voice, 400 ms voice `difference` dB quieter and 400 ms of a -80 dB background,
    // each on a 40-frame block, so the block levels are known exactly.
    for (double difference : {0.0, 6.0, 12.0, 20.0}) {
        SCOPED_TRACE(difference);
        const std::size_t block = 40 * profileFrame;
        std::vector<float> x(10 * 3 * block);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const std::size_t part = (i / block) % 3;
            if (part < 2) x[i] = static_cast<float>(voice(i, part == 0 ? -12 : -12 - difference));
        }
        add(x, whiteNoise(x.size(), -80, 5));
        const auto p = RecordingProfile::measure(x, rate);
        EXPECT_NEAR(p.levels.floorDB, -80, 1);
        EXPECT_NEAR(p.loudnessSpread, difference, 0.05);
    }
}

TEST(RecordingProfile, FloorSpreadTellsSteadyFromFluctuatingBackgrounds) {
    // 10 s: a 300 ms voiced burst every second over a -60 dB noise that is steady or swings ±6 dB.
    const auto recording = [](double swingDB) {
        Noise noise(6);
        std::vector<float> x(10 * rate);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            const double backgroundDB = -60 + swingDB * std::sin(2 * std::numbers::pi * 0.37 * t);
            x[i] = static_cast<float>(noise.next() * std::sqrt(3.0) * fromDB(backgroundDB) +
                                      (std::fmod(t, 1.0) < 0.3 ? voice(i, -15) : 0));
        }
        return RecordingProfile::measure(x, rate);
    };
    const auto steady = recording(0), fluctuating = recording(6);
    ASSERT_TRUE(steady.floorSpreadDB);
    ASSERT_TRUE(fluctuating.floorSpreadDB);
    EXPECT_LT(*steady.floorSpreadDB, 1.0);
    EXPECT_GT(*fluctuating.floorSpreadDB, 3.5);
    ASSERT_TRUE(steady.audibleFloorDB);
    EXPECT_NEAR(*steady.audibleFloorDB, -60, 1);
    EXPECT_NEAR(steady.signalToNoise(), -15 - *steady.audibleFloorDB, 1);
}

TEST(RecordingProfile, BrightnessAndSibilanceFollowTheSpectrum) {
    // Two seconds of steady sound: every frame is loud enough to be analysed.
    const std::size_t count = 2 * rate;
    const auto white = whiteNoise(count, -20, 7);
    std::vector<float> lowPassed(count), sharp = white;
    double y = 0, z = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Two one-pole low-passes at about 800 Hz.
        y = 0.9 * y + 0.1 * white[i];
        z = 0.9 * z + 0.1 * y;
        lowPassed[i] = static_cast<float>(z * 4);
        sharp[i] +=
            static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 6000 * static_cast<double>(i) / rate));
    }
    const auto w = RecordingProfile::measure(white, rate), l = RecordingProfile::measure(lowPassed, rate),
               s = RecordingProfile::measure(sharp, rate);
    // A flat spectrum: 810 of the 1,023 bins from 5 kHz up; 170 bins in 5-9 kHz against 128 in 1-4 kHz.
    EXPECT_NEAR(w.highShareDB, 10 * std::log10(810.0 / 1023), 0.3);
    EXPECT_NEAR(w.sibilanceDB, 10 * std::log10(170.0 / 128), 0.3);
    EXPECT_LT(l.highShareDB, w.highShareDB - 10);
    EXPECT_LT(l.sibilanceDB, w.sibilanceDB - 10);
    EXPECT_GT(s.sibilanceDB, w.sibilanceDB + 3);
    EXPECT_GT(s.highShareDB, w.highShareDB);
}

TEST(RecordingProfile, FramesFollowTheSampleRate) {
    // 60 samples of 0.01, 0.02, ... 0.60 in a shuffled order. Below 100 Hz (and at 100 Hz) every sample is a
    // frame, so 60 frames give an audible floor: the 7th lowest, 0.07. At 200 Hz, 30 frames give none.
    std::vector<float> x(60);
    for (std::size_t k = 0; k < x.size(); ++k)
        x[k] = static_cast<float>(0.01 * static_cast<double>((k * 37) % 60 + 1));
    for (int sampleRate : {1, 99, 100}) {
        SCOPED_TRACE(sampleRate);
        const auto floor = RecordingProfile::measure(x, sampleRate).audibleFloorDB;
        ASSERT_TRUE(floor);
        EXPECT_NEAR(*floor, 10 * std::log10(std::pow(static_cast<double>(0.07f), 2) + 1e-12), 1e-9);
    }
    EXPECT_FALSE(RecordingProfile::measure(x, 200).audibleFloorDB);
}

TEST(RecordingProfile, BadInputGivesFiniteOrAbsentFields) {
    const std::size_t count = 48'000;
    std::vector<float> square(count), infinite(count), speech(count), speechWithNaN;
    for (std::size_t i = 0; i < count; ++i) {
        square[i] = (i / 24) % 2 ? 1.0f : -1.0f;
        infinite[i] = i % 2 ? static_cast<float>(inf) : static_cast<float>(-inf);
        speech[i] =
            static_cast<float>((i / 4800) % 2 ? voice(i, -15) : 0) + 0.0001f * static_cast<float>(i % 7);
    }
    speechWithNaN = speech;
    speechWithNaN[4800 + 1000] = nanSample;
    std::vector<float> someInfinite = speech;
    someInfinite[3 * 4800 + 17] = static_cast<float>(inf);
    struct Signal {
        const char* name;
        std::vector<float> samples;
    };
    const std::vector<Signal> signals{
        {"zeros", std::vector<float>(count, 0.0f)},
        {"all NaN", std::vector<float>(count, nanSample)},
        {"plus and minus infinity", infinite},
        {"full-scale square wave", square},
        {"one sample", {0.5f}},
        {"2,047 samples", std::vector<float>(square.begin(), square.begin() + 2047)},
        {"speech with one NaN", speechWithNaN},
        {"speech with one infinity", someInfinite},
    };
    for (const auto& signal : signals)
        for (int sampleRate : {-48'000, 0, 1, 99, 100, 8'000, 48'000, 192'000}) {
            SCOPED_TRACE(std::string(signal.name) + " at " + std::to_string(sampleRate));
            expectFiniteOrAbsent(RecordingProfile::measure(signal.samples, sampleRate));
        }

    // One sample that is not a number drops its frame and the windows over it, not the measurement.
    // (An infinite one makes the landed speech level 0 dB, so its profile is only required to be finite.)
    const auto clean = RecordingProfile::measure(speech, rate);
    {
        const auto p = RecordingProfile::measure(speechWithNaN, rate);
        EXPECT_NEAR(p.highShareDB, clean.highShareDB, 0.5);
        EXPECT_NEAR(p.sibilanceDB, clean.sibilanceDB, 0.5);
        ASSERT_EQ(p.audibleFloorDB.has_value(), clean.audibleFloorDB.has_value());
        if (p.audibleFloorDB) {
            EXPECT_NEAR(*p.audibleFloorDB, *clean.audibleFloorDB, 0.1);
        }
    }
}
