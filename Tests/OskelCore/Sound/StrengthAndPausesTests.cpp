#include "Sound/QuietPauses.hpp"
#include "Sound/Strength.hpp"
#include "TestValues.hpp"
#include "Transcript/SpeechRanges.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

using namespace oskel;

namespace {

using oskel::test::rate;
constexpr float pauseGain = 0.17782794100389228f;

// Each step rounded to float on its own.
float stepwiseMix(float dry, float wet, float amount) {
    volatile float difference = wet - dry;
    volatile float scaled = difference * amount;
    return dry + scaled;
}

std::vector<float> ones(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * rate), 1.0f);
}

float at(const std::vector<float>& x, double seconds) {
    return x[static_cast<std::size_t>(std::lround(seconds * rate))];
}

} // namespace

TEST(Strength, PercentsAndAmounts) {
    struct Row {
        int percent;
        int clamped;
        float amount;
    };
    for (const Row& row : {Row{80, 80, 0.8f}, Row{150, 100, 1.0f}, Row{-20, 0, 0.0f}, Row{0, 0, 0.0f},
                           Row{100, 100, 1.0f}, Row{65, 65, 0.65f}}) {
        EXPECT_EQ(Strength::clampedPercent(row.percent), row.clamped) << row.percent;
        EXPECT_EQ(Strength::wetAmount(row.percent), row.amount) << row.percent;
    }
    EXPECT_EQ(Strength::wetAmount(Strength::defaultPercent), 0.8f);
}

TEST(Strength, MixRoundsEachStepAndExtrapolates) {
    EXPECT_FLOAT_EQ(Strength::mix(0.2f, 0.6f, 1.5f), 0.8f);
    EXPECT_EQ(Strength::mix(0.2f, 0.6f, 1.5f), stepwiseMix(0.2f, 0.6f, 1.5f));
    EXPECT_EQ(Strength::mix(0.3f, -0.7f, 0.0f), 0.3f);
    EXPECT_EQ(Strength::mix(0.3f, -0.7f, 1.0f), -0.7f);

    // Long enough for any vectorised body and remainder.
    std::vector<float> dry(1003), wet(1003);
    for (std::size_t i = 0; i < dry.size(); ++i) {
        dry[i] = std::sin(0.37f * static_cast<float>(i)) * 0.71f;
        wet[i] = std::cos(0.11f * static_cast<float>(i)) * 0.33f;
    }
    const auto mixed = Strength::mixed(dry, wet, 0.65f);
    ASSERT_EQ(mixed.size(), dry.size());
    for (std::size_t i = 0; i < mixed.size(); ++i)
        ASSERT_EQ(mixed[i], stepwiseMix(dry[i], wet[i], 0.65f)) << i;
}

TEST(Strength, MixedIsAsLongAsTheShorterInput) {
    const std::vector<float> dry{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, wet{1, 1, 1};
    const auto mixed = Strength::mixed(dry, wet, 0.5f);
    ASSERT_EQ(mixed.size(), 3u);
    EXPECT_EQ(mixed[2], Strength::mix(0.3f, 1, 0.5f));
    EXPECT_TRUE(Strength::mixed({}, wet, 0.5f).empty());
}

// A minute's mix takes the large-buffer path: every sample still set.
TEST(Strength, LongMixFillsEverySample) {
    std::vector<float> dry(3'000'000), wet(dry.size());
    for (std::size_t i = 0; i < dry.size(); ++i) {
        dry[i] = static_cast<float>(i % 1000) / 1000;
        wet[i] = -dry[i];
    }
    const auto mixed = Strength::mixed(dry, wet, 0.25f);
    ASSERT_EQ(mixed.size(), dry.size());
    for (std::size_t i = 0; i < mixed.size(); ++i)
        ASSERT_EQ(mixed[i], Strength::mix(dry[i], wet[i], 0.25f)) << i;
}

TEST(QuietPauses, JoinedSortsAndMergesCloseRanges) {
    using R = std::vector<ClosedRange>;
    struct Row {
        R in, out;
    };
    for (const Row& row : {
             Row{{}, {}},
             Row{{{2, 3}, {0, 1}}, {{0, 1}, {2, 3}}},
             Row{{{0, 1}, {1.3, 2}}, {{0, 2}}},             // 0.3 s apart: joined
             Row{{{0, 1}, {1.35, 2}}, {{0, 1}, {1.35, 2}}}, // exactly the shortest pause: kept apart
             Row{{{0, 5}, {1, 2}}, {{0, 5}}},               // inside another: the larger end stays
             Row{{{1, 2}, {0, 1.5}, {0.5, 0.6}}, {{0, 2}}},
         }) {
        EXPECT_EQ(QuietPauses::joined(row.in), row.out);
    }
}

TEST(QuietPauses, SpeechFromTranscriptWords) {
    Transcript transcript({{"one", 0.5, 0.8}, {"two", 0.9, 1.2}, {"three", 3.0, 3.4}}, "en_US");
    EXPECT_EQ(QuietPauses::speech(transcript), (std::vector<ClosedRange>{{0.5, 1.2}, {3.0, 3.4}}));
    EXPECT_TRUE(QuietPauses::speech(Transcript{}).empty());

    // A word read back from stored data with its end before its start still marks speech.
    TranscriptWord reversed("odd", 2.0, 2.0);
    reversed.end = 1.8;
    transcript.words.push_back(reversed);
    EXPECT_EQ(QuietPauses::speech(transcript),
              (std::vector<ClosedRange>{{0.5, 1.2}, {1.8, 2.0}, {3.0, 3.4}}));
}

TEST(QuietPauses, SpeechFromSoundKeepsLoudStretchesOfATenthOrMore) {
    // A quiet background of 20 ms frames with loud frames placed by frame number.
    auto sound = [](std::initializer_list<int> loudFrames) {
        std::vector<float> x(static_cast<std::size_t>(3 * rate));
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = (i % 2 ? 1 : -1) * 0.001f;
        for (int f : loudFrames)
            for (int i = f * 960; i < (f + 1) * 960; ++i)
                x[i] = (i % 2 ? 1 : -1) * 0.3f;
        return x;
    };
    EXPECT_TRUE(QuietPauses::speech(sound({50}), rate).empty());
    const auto six = QuietPauses::speech(sound({50, 51, 52, 53, 54, 55}), rate);
    ASSERT_EQ(six.size(), 1u);
    EXPECT_NEAR(six[0].lower, 1.0, 1e-12);
    EXPECT_NEAR(six[0].upper, 1.12, 1e-12);
    // 0.3 s apart: one range of 0.34 s.
    const auto pair = QuietPauses::speech(sound({50, 66}), rate);
    ASSERT_EQ(pair.size(), 1u);
    EXPECT_NEAR(pair[0].upper - pair[0].lower, 0.34, 1e-12);
    EXPECT_TRUE(QuietPauses::speech({}, rate).empty());
}

TEST(QuietPauses, AmountNotAboveZeroChangesNothing) {
    const std::vector<ClosedRange> speech{{1, 1.5}};
    for (double amount : {0.0, -0.5, std::numeric_limits<double>::quiet_NaN()}) {
        auto x = ones(3);
        QuietPauses::apply(x, rate, speech, amount);
        EXPECT_EQ(x, ones(3)) << amount;
    }
}

TEST(QuietPauses, LowersLongPausesWithRampsAroundWidenedSpeech) {
    // Words at 1.0...1.5 and 2.2...2.6: 0.7 s apart, widened to 0.85...1.65 and 2.05...2.75.
    const std::vector<ClosedRange> speech{{1.0, 1.5}, {2.2, 2.6}};
    auto full = ones(4);
    QuietPauses::apply(full, rate, speech, 1);
    auto twice = ones(4);
    QuietPauses::apply(twice, rate, speech, 2);
    EXPECT_EQ(full, twice);

    EXPECT_FLOAT_EQ(at(full, 0.2), pauseGain);
    EXPECT_EQ(at(full, 0.85), 1.0f);
    EXPECT_EQ(at(full, 1.2), 1.0f);
    EXPECT_EQ(at(full, 1.65), 1.0f);
    EXPECT_NEAR(at(full, 1.69), pauseGain + (1 - pauseGain) * 0.5, 1e-4); // halfway down the ramp
    EXPECT_FLOAT_EQ(at(full, 1.73), pauseGain);
    EXPECT_FLOAT_EQ(at(full, 1.85), pauseGain);
    EXPECT_FLOAT_EQ(at(full, 1.97), pauseGain);
    EXPECT_NEAR(at(full, 2.01), pauseGain + (1 - pauseGain) * 0.5, 1e-4);
    EXPECT_FLOAT_EQ(at(full, 3.5), pauseGain);
    // The ramp falls monotonically.
    for (double t = 1.65; t < 1.73; t += 0.001)
        ASSERT_GE(at(full, t), at(full, t + 0.001)) << t;

    // Half the amount: half the decibels.
    auto half = ones(4);
    QuietPauses::apply(half, rate, speech, 0.5);
    EXPECT_NEAR(20 * std::log10(at(half, 1.85)), -7.5, 1e-4);
}

TEST(QuietPauses, ShortGapsStayAndRangesMayComeInAnyOrder) {
    // 0.5 s apart: the widened ranges are 0.2 s apart and merge.
    auto x = ones(3);
    QuietPauses::apply(x, rate, std::vector<ClosedRange>{{1.0, 1.2}, {1.7, 2.0}}, 1);
    EXPECT_EQ(at(x, 1.45), 1.0f);

    // A word at 0.1 s widens to start at 0, not before.
    auto early = ones(1);
    QuietPauses::apply(early, rate, std::vector<ClosedRange>{{0.1, 0.3}}, 1);
    EXPECT_EQ(early[0], 1.0f);

    const std::vector<ClosedRange> messy{{2.2, 2.6}, {1.0, 1.3}, {1.2, 1.5}, {2.3, 2.4}};
    const std::vector<ClosedRange> tidy{{1.0, 1.5}, {2.2, 2.6}};
    auto a = ones(4), b = ones(4);
    QuietPauses::apply(a, rate, messy, 0.8);
    QuietPauses::apply(b, rate, tidy, 0.8);
    EXPECT_EQ(a, b);

    // An empty list and a sound with nothing standing out of its background: everything is a pause.
    auto none = ones(1);
    QuietPauses::apply(none, rate, {}, 1);
    for (float v : none)
        ASSERT_FLOAT_EQ(v, pauseGain);
}

TEST(QuietPauses, AnEmptySpeechListIsFoundInTheSound) {
    // A quiet background with a loud second of "talk" in the middle, as a transcript without words leaves it.
    std::vector<float> x(3 * rate);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>((t >= 1 && t < 2 ? 0.3 : 0.003) * std::sin(2 * M_PI * 200 * t));
    }
    const auto found = QuietPauses::speech(x, rate);
    ASSERT_EQ(found.size(), 1u);
    auto fromEmpty = x, fromFound = x;
    QuietPauses::apply(fromEmpty, rate, {}, 1);
    QuietPauses::apply(fromFound, rate, found, 1);
    EXPECT_EQ(fromEmpty, fromFound);
    EXPECT_EQ(at(fromEmpty, 1.5), at(x, 1.5));                             // the talk keeps its level
    EXPECT_NEAR(at(fromEmpty, 0.25125) / at(x, 0.25125), pauseGain, 1e-6); // a crest of the tone
}

// Every sample by the rule: full level within the widened speech, a raised-cosine ramp over the 80 ms next to
// it, the pause gain beyond. Long stretches are worked as runs; each sample must come out as the rule says.
TEST(QuietPauses, EverySampleFollowsTheRule) {
    const auto reference = [](std::vector<float> x, int sampleRate, std::vector<ClosedRange> speech,
                              double amount) {
        const double gain = std::pow(10.0, -QuietPauses::maxReductionDB * amount / 20);
        std::vector<ClosedRange> widened;
        for (const auto& r : QuietPauses::joined(speech))
            widened.push_back({std::max(r.lower - QuietPauses::hold, 0.0), r.upper + QuietPauses::hold});
        const auto ranges = QuietPauses::joined(widened);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / sampleRate;
            double distance = INFINITY;
            for (const auto& r : ranges)
                distance = std::min(distance, t >= r.lower && t <= r.upper
                                                  ? 0
                                                  : std::min(std::fabs(t - r.lower), std::fabs(t - r.upper)));
            if (distance == 0) continue;
            const double g =
                distance >= QuietPauses::ramp
                    ? gain
                    : gain + (1 - gain) * (0.5 + 0.5 * std::cos(M_PI * distance / QuietPauses::ramp));
            x[i] = static_cast<float>(x[i] * g);
        }
        return x;
    };
    struct Case {
        int sampleRate;
        std::vector<ClosedRange> speech;
        double amount;
    };
    const Case cases[] = {
        {48'000, {{0.0, 0.4}, {1.0, 1.05}, {1.9, 3.1}, {3.62, 3.9}, {5.5, 7.5}}, 0.7},
        {44'100, {{-0.3, 0.05}, {0.9, 1.4}, {2.5, 2.51}, {6.9, 9.0}}, 0.35},
        {16'000, {{2.0, 2.1}}, 0.9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sampleRate);
        std::vector<float> x(static_cast<std::size_t>(8 * c.sampleRate));
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
        auto lowered = x;
        QuietPauses::apply(lowered, c.sampleRate, c.speech, c.amount);
        const auto expected = reference(x, c.sampleRate, c.speech, c.amount);
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(lowered[i], expected[i]) << i;
    }
}
