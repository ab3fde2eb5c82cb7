#include "Sound/FastMath.hpp"
#include "Sound/LevelAnalysis.hpp"
#include "Sound/VoiceEnhancer.hpp"
#include "Sound/VoiceEnhancerBlocks.hpp"
#include "TestValues.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

using namespace oskel;
using Biquad = VoiceEnhancer::Biquad;

namespace {

using oskel::test::rate;

std::vector<float> sineSamples(double frequency, double amplitude, std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate));
    return out;
}

// Samples of one magnitude at `levelDB`, alternating in sign, on which the level detectors settle exactly.
std::vector<float> steadyLevel(double levelDB, std::size_t count) {
    const auto a = static_cast<float>(std::pow(10, levelDB / 20));
    std::vector<float> x(count);
    for (std::size_t i = 0; i < count; ++i)
        x[i] = i % 2 ? -a : a;
    return x;
}

std::vector<float> runEnhancer(VoiceEnhancer& enhancer, const std::vector<float>& input) {
    std::vector<float> out;
    out.reserve(input.size());
    for (float x : input)
        out.push_back(enhancer.process(x));
    return out;
}

double rmsDB(const std::vector<float>& x, std::size_t from = 0) {
    double sum = 0;
    for (std::size_t i = from; i < x.size(); ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return 10 * std::log10(sum / static_cast<double>(x.size() - from));
}

// Magnitude response of a section in dB at one frequency.
double responseDB(const Biquad& s, double frequency) {
    const std::complex<double> z = std::polar(1.0, -2 * std::numbers::pi * frequency / rate);
    const auto h = (s.b0 + s.b1 * z + s.b2 * z * z) / (1.0 + s.a1 * z + s.a2 * z * z);
    return 20 * std::log10(std::abs(h));
}

SoundSettings settings(double clarity, double level, double sibilance, double warmth, bool rumble) {
    SoundSettings s;
    s.clarity = clarity;
    s.level = level;
    s.sibilance = sibilance;
    s.warmth = warmth;
    s.removeRumble = rumble;
    return s;
}

const SpeechLevels typical{-30, -70};

} // namespace

TEST(VoiceEnhancerFilters, DesignsHaveTheirIntendedResponses) {
    struct Row {
        const char* name;
        Biquad section;
        double frequency, expectedDB, tolerance;
    };
    const Row rows[] = {
        {"low shelf at DC", Biquad::lowShelf(200, 6, rate), 1, 6, 0.01},
        {"low shelf far above", Biquad::lowShelf(200, 6, rate), 20000, 0, 0.01},
        {"low shelf halfway at its frequency", Biquad::lowShelf(200, 6, rate), 200, 3, 0.05},
        {"high shelf at Nyquist", Biquad::highShelf(9000, 1.5, rate), 24000, 1.5, 0.01},
        {"high shelf far below", Biquad::highShelf(9000, 1.5, rate), 100, 0, 0.01},
        {"presence peak centre", Biquad::peaking(3200, 3.5, rate), 3200, 3.5, 1e-6},
        {"presence peak far away", Biquad::peaking(3200, 3.5, rate), 50, 0, 0.01},
        {"sibilance band centre", Biquad::bandPass(7000, rate), 7000, 0, 1e-6},
        {"sibilance band below", Biquad::bandPass(7000, rate), 1000, -19.0, 0.1}, // Q 1.2
        {"rumble filter passes voice", Biquad::highPass(80, rate), 1000, 0, 0.01},
        {"rumble filter corner", Biquad::highPass(80, rate), 80, -3.01, 0.01},
        {"rumble filter stops hum", Biquad::highPass(80, rate), 20, -24, 0.2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NEAR(responseDB(row.section, row.frequency), row.expectedDB, row.tolerance);
        EXPECT_EQ(row.section.z1, 0);
        EXPECT_EQ(row.section.z2, 0);
    }
    // Low device rates keep every section stable (poles inside the unit circle).
    for (int low : {8000, 11025, 16000}) {
        for (const Biquad& s : {Biquad::bandPass(7000, low), Biquad::highShelf(9000, 1.5, low)}) {
            EXPECT_LT(std::fabs(s.a2), 1.0) << low;
            EXPECT_LT(std::fabs(s.a1), 1 + s.a2) << low;
        }
    }
}

TEST(VoiceEnhancer, BypassedChainsReturnTheirInputUnchanged) {
    const std::vector<float> input{0.5f, -1.5f, std::nanf(""), std::numeric_limits<float>::infinity(), 0.25f};
    VoiceEnhancer fresh(rate);
    VoiceEnhancer allZero(rate);
    allZero.configure(settings(0, 0, 0, 0, false), typical);
    VoiceEnhancer liveZero(rate);
    liveZero.configure(0.0f, 0.0f, typical);
    for (VoiceEnhancer* e : {&fresh, &allZero, &liveZero}) {
        EXPECT_TRUE(e->isBypassed());
        const auto out = runEnhancer(*e, input);
        for (std::size_t i = 0; i < input.size(); ++i)
            EXPECT_EQ(std::memcmp(&out[i], &input[i], sizeof(float)), 0) << i;
    }
    EXPECT_EQ(fresh.outputCeiling(), 0.98);
    EXPECT_EQ(fresh.makeupGainDB(), 0);
}

TEST(VoiceEnhancer, RumbleAloneHighPassesAndLimits) {
    VoiceEnhancer enhancer(rate);
    enhancer.configure(settings(0, 0, 0, 0, true), typical);
    EXPECT_FALSE(enhancer.isBypassed());
    EXPECT_EQ(enhancer.highPass(), Biquad::highPass(80, rate));
    EXPECT_EQ(enhancer.outputCeiling(), 0.98);

    // A quiet signal comes out exactly as the high-pass alone makes it.
    const auto input = sineSamples(440, 0.3, 4800);
    Biquad reference = Biquad::highPass(80, rate);
    const auto out = runEnhancer(enhancer, input);
    for (std::size_t i = 0; i < input.size(); ++i)
        ASSERT_EQ(out[i], static_cast<float>(reference(input[i])));

    // Hum is removed; full scale comes out at no more than the ceiling.
    VoiceEnhancer hum(rate);
    hum.configure(settings(0, 0, 0, 0, true), typical);
    EXPECT_LT(rmsDB(runEnhancer(hum, sineSamples(20, 0.5, rate)), rate / 2) -
                  rmsDB(sineSamples(20, 0.5, rate)),
              -20);
    VoiceEnhancer loud(rate);
    loud.configure(settings(0, 0, 0, 0, true), typical);
    for (float y : runEnhancer(loud, sineSamples(1000, 1.0, rate)))
        ASSERT_LE(std::fabs(y), 0.98f);
}

TEST(VoiceEnhancer, RenderingSettingsSetEveryStage) {
    VoiceEnhancer enhancer(rate);
    enhancer.configure(settings(25, 35, 20, 10, true), typical);
    EXPECT_FALSE(enhancer.isBypassed());
    EXPECT_TRUE(enhancer.removeRumble());
    EXPECT_EQ(enhancer.highPass(), Biquad::highPass(80, rate));
    EXPECT_NEAR(responseDB(enhancer.lowShelf(), 1), 0.4, 1e-6);
    EXPECT_NEAR(responseDB(enhancer.presence(), 3200), 0.875, 1e-6);
    EXPECT_NEAR(responseDB(enhancer.airShelf(), 24000), 0.375, 1e-3);
    EXPECT_NEAR(enhancer.deEssRatio(), 1.6, 1e-6);
    EXPECT_NEAR(enhancer.ratio(), 2.225, 1e-6);
    EXPECT_EQ(enhancer.thresholdDB(), -44);
    EXPECT_NEAR(enhancer.outputCeiling(), 0.98 - 0.09 * 0.35, 1e-6);

    // Settings that are not finite count as 0.
    VoiceEnhancer odd(rate);
    odd.configure(settings(std::nan(""), -5, INFINITY, 0, false), typical);
    EXPECT_TRUE(odd.isBypassed());
}

TEST(VoiceEnhancer, LiveAmountsAreClampedAndDriveEveryStage) {
    struct Row {
        float clarity, loudness;
        double expectedClarity, expectedLoudness;
        bool bypassed;
    };
    const Row rows[] = {
        {0, 0, 0, 0, true},           {1.5f, 0, 1, 0, false},
        {-0.5f, 0.5f, 0, 0.5, false}, {std::nanf(""), 0, 0, 0, true},
        {0.3f, 2, 0.3f, 1, false},
    };
    for (const auto& row : rows) {
        VoiceEnhancer e(rate);
        e.configure(row.clarity, row.loudness, typical);
        EXPECT_EQ(e.clarity(), row.expectedClarity);
        EXPECT_EQ(e.loudness(), row.expectedLoudness);
        EXPECT_EQ(e.warmthAmount(), row.expectedClarity);
        EXPECT_EQ(e.deEssAmount(), row.expectedClarity);
        EXPECT_EQ(e.removeRumble(), row.expectedClarity > 0);
        EXPECT_EQ(e.isBypassed(), row.bypassed);
    }
    VoiceEnhancer e(rate);
    e.configure(1.0f, 0.0f, typical);
    EXPECT_EQ(e.highPass(), Biquad::highPass(70, rate));
    EXPECT_NEAR(responseDB(e.lowShelf(), 1), 2, 1e-6);
    EXPECT_EQ(e.deEssRatio(), 4);
}

TEST(VoiceEnhancer, MakeupGainFollowsSpeechAndFloor) {
    struct Row {
        float loudness;
        SpeechLevels levels;
        double makeup, ratio, threshold;
    };
    const Row rows[] = {
        {1, {-30, -70}, 18, 4.5, -44},                           // wanted 20.89, capped by the floor at 18
        {1, {-30, -45}, 3, 4.5, -44},                            // a loud floor caps at 3
        {1, {-1, -70}, -6, 4.5, -15},                            // wanted -8.11, never below -6
        {0.5f, {-30, -70}, 5 + 0.6363636363636 * 14, 2.75, -44}, // wanted 13.9, under the cap
        {1, {-30, -52}, 7, 4.5, -44},                            // cap = -45 - (-52)
        {0, {-30, -70}, 0, 1, -44},
        {1, {NAN, INFINITY}, 18, 4.5, -44}, // unusable levels count as unmeasured
    };
    for (const auto& row : rows) {
        VoiceEnhancer e(rate);
        e.configure(0.0f, row.loudness, row.levels);
        EXPECT_NEAR(e.makeupGainDB(), row.makeup, 1e-9);
        EXPECT_NEAR(e.ratio(), row.ratio, 1e-12);
        EXPECT_NEAR(e.thresholdDB(), row.threshold, 1e-12);
        EXPECT_NEAR(e.outputCeiling(), 0.98 - 0.09 * row.loudness, 1e-12);
    }
}

TEST(VoiceEnhancer, FullScaleStaysUnderTheCeiling) {
    for (float loudness : {0.0f, 1.0f}) {
        VoiceEnhancer e(rate);
        e.configure(0.4f, loudness, typical);
        const float ceiling = static_cast<float>(e.outputCeiling());
        for (float y : runEnhancer(e, std::vector<float>(4800, 1.0f)))
            ASSERT_LE(std::fabs(y), ceiling);
        for (float y : runEnhancer(e, sineSamples(3000, 1.0, 4800)))
            ASSERT_LE(std::fabs(y), ceiling);
    }
}

TEST(VoiceEnhancer, LiftAppliesOnlyNearTheSpeechLevel) {
    // Compressor and lift only (clarity 0), on signals of constant magnitude so the detectors settle exactly.
    // A stretch 35 dB under the speech level passes untouched: no lift, no compression.
    VoiceEnhancer quiet(rate);
    quiet.configure(0.0f, 1.0f, {-30, -70});
    ASSERT_EQ(quiet.makeupGainDB(), 18);
    const auto low = steadyLevel(-65, rate);
    EXPECT_EQ(runEnhancer(quiet, low), low);
    EXPECT_EQ(quiet.liftShare(), 0);

    // At the speech level the lift applies in full: 14 dB over the threshold is reduced to 14/4.5 dB, then
    // +18.
    VoiceEnhancer speech(rate);
    speech.configure(0.0f, 1.0f, {-30, -70});
    const auto voice = steadyLevel(-30, 2 * rate);
    const auto voiceOut = runEnhancer(speech, voice);
    EXPECT_NEAR(speech.liftShare(), 1, 1e-9);
    EXPECT_NEAR(20 * std::log10(std::fabs(voiceOut.back() / voice.back())), 18 + (14 / 4.5 - 14), 1e-6);

    // Inside the knee (2 dB over the threshold): (2 + 4)² · (1/4.5 - 1) / 16 dB, lift full.
    VoiceEnhancer knee(rate);
    knee.configure(0.0f, 1.0f, {-30, -70});
    const auto kneeIn = steadyLevel(-42, 2 * rate);
    const auto kneeOut = runEnhancer(knee, kneeIn);
    EXPECT_NEAR(20 * std::log10(std::fabs(kneeOut.back() / kneeIn.back())), 18 + 36 * (1 / 4.5 - 1) / 16,
                1e-6);

    // 25 dB under the speech level: half the lift.
    VoiceEnhancer half(rate);
    half.configure(0.0f, 1.0f, {-30, -70});
    const auto halfIn = steadyLevel(-55, 2 * rate);
    const auto halfOut = runEnhancer(half, halfIn);
    EXPECT_NEAR(20 * std::log10(std::fabs(halfOut.back() / halfIn.back())), 9, 1e-4);

    // A negative make-up gain applies everywhere, even in the quiet stretch.
    VoiceEnhancer cut(rate);
    cut.configure(0.0f, 1.0f, {-1, -70});
    ASSERT_EQ(cut.makeupGainDB(), -6);
    const auto cutOut = runEnhancer(cut, low);
    EXPECT_NEAR(20 * std::log10(std::fabs(cutOut.back() / low.back())), -6, 1e-6);
}

// A background that lies close under the voice is never lifted with it: the gate stays shut up to 6 dB over
// the floor and opens fully 12 dB over it, never further than the speech level's own window allows.
TEST(VoiceEnhancer, LiftStaysShutNearTheFloor) {
    struct Row {
        SpeechLevels levels;
        double levelDB, share;
    };
    const Row rows[] = {
        {{-30, -52}, -47, 0},       // inside the speech level's window, but only 5 dB over the floor
        {{-30, -52}, -43, 0.5},     // half way through the floor's margin
        {{-30, -52}, -39, 1},       // clear of the floor
        {{-30, -80}, -55, 0.5},     // a quiet floor leaves the speech level's window as it was
        {{-30, -45}, -37, 1.0 / 3}, // a loud floor: the lift waits for the loud syllables
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.levelDB);
        VoiceEnhancer e(rate);
        e.configure(0.0f, 1.0f, row.levels);
        const auto in = steadyLevel(row.levelDB, 2 * rate);
        runEnhancer(e, in);
        EXPECT_NEAR(e.liftShare(), row.share, 1e-6);
        EXPECT_NEAR(VoiceEnhancer::gateShare(row.levelDB, row.levels.speechDB, row.levels.floorDB), row.share,
                    1e-9);
    }

    // Noise standing at the floor the analysis measures gets no lift: white noise 20 dB under the speech
    // level with bursts of speech level over it.
    std::mt19937 random(3);
    std::normal_distribution<float> white(0, 0.01f);
    std::vector<float> talk(4 * rate);
    for (std::size_t i = 0; i < talk.size(); ++i)
        talk[i] = white(random) + (i / (rate / 2) % 2 ? 0.1f * std::sin(0.05f * i) : 0.0f);
    VoiceEnhancer e(rate);
    e.configure(0.0f, 1.0f, LevelAnalysis::analyze(talk, rate));
    ASSERT_GT(e.makeupGainDB(), 0);
    const auto out = runEnhancer(e, talk);
    const auto pauseDB = [](const std::vector<float>& x) {
        double sum = 0;
        for (std::size_t i = 3 * rate + rate / 10; i < 3 * rate + rate / 2; ++i)
            sum += static_cast<double>(x[i]) * x[i];
        return 10 * std::log10(sum);
    };
    EXPECT_LT(pauseDB(out) - pauseDB(talk), 0.2);
}

TEST(VoiceEnhancer, DeEsserTurnsDownOnlyTheSibilantBand) {
    const auto measure = [](double frequency) {
        VoiceEnhancer e(rate);
        e.configure(settings(0, 0, 100, 0, false), typical);
        const auto input = sineSamples(frequency, 0.3, rate);
        return rmsDB(runEnhancer(e, input), rate / 2) - rmsDB(input, rate / 2);
    };
    // Ratio 4 at 7 kHz: gain (threshold / envelope)^(3/4), the envelope settling between the mean (0.191,
    // -14.7 dB) and the peak (0.3, -17.7 dB) of the band's magnitude.
    EXPECT_LT(measure(7000), -14.7);
    EXPECT_GT(measure(7000), -17.7);
    EXPECT_GT(measure(500), -0.5);
}

TEST(VoiceEnhancer, StateLifecycle) {
    const auto input = sineSamples(300, 0.2, 2400);
    VoiceEnhancer e(rate);
    e.configure(0.5f, 0.5f, typical);
    const auto first = runEnhancer(e, input);
    e.reset();
    EXPECT_EQ(runEnhancer(e, input), first);

    // Reconfiguring keeps the filter states; clarity 0 clears them, loudness 0 clears the detectors.
    e.configure(0.6f, 0.5f, typical);
    EXPECT_NE(e.highPass().z1, 0);
    const double z1 = e.highPass().z1;
    e.configure(0.7f, 0.5f, typical);
    EXPECT_EQ(e.highPass().z1, z1);
    e.configure(0.0f, 0.5f, typical);
    EXPECT_EQ(e.highPass().z1, 0);
    EXPECT_EQ(e.sibilance().z2, 0);
    EXPECT_GT(e.liftShare(), 0);
    e.configure(0.0f, 0.0f, typical);
    EXPECT_EQ(e.liftShare(), 0);

    // After a long silence no state is left lingering as a subnormal number (slow to compute with).
    VoiceEnhancer quietened(rate);
    quietened.configure(settings(70, 70, 70, 70, true), typical);
    runEnhancer(quietened, sineSamples(300, 0.5, rate));
    runEnhancer(quietened, std::vector<float>(20 * static_cast<std::size_t>(rate), 0.0f));
    for (const Biquad& section : {quietened.highPass(), quietened.lowShelf(), quietened.presence(),
                                  quietened.airShelf(), quietened.sibilance()}) {
        EXPECT_EQ(section.z1, 0);
        EXPECT_EQ(section.z2, 0);
    }
    EXPECT_EQ(quietened.liftShare(), 0);

    // Silence passes as zeros; corrupt samples come out as silence and the stream carries on.
    VoiceEnhancer active(rate);
    active.configure(1.0f, 1.0f, typical);
    for (float y : runEnhancer(active, std::vector<float>(1000, 0.0f)))
        ASSERT_EQ(y, 0.0f);
    std::vector<float> corrupt = input;
    corrupt[100] = std::nanf("");
    corrupt[200] = -std::numeric_limits<float>::infinity();
    for (float y : runEnhancer(active, corrupt))
        ASSERT_TRUE(std::isfinite(y));
    EXPECT_GE(active.limiterGain(), 0);
    EXPECT_LE(active.limiterGain(), 1);
}

namespace {

// Speech-like material that drives every stage, with quiet stretches, loud peaks and corrupt samples.
std::vector<float> syllables(std::size_t count) {
    std::vector<float> input;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double syllable = std::fmod(t, 0.5) < 0.3 ? 1.0 : 0.01;
        input.push_back(static_cast<float>(syllable * (0.4 * std::sin(2 * std::numbers::pi * 180 * t) +
                                                       0.2 * std::sin(2 * std::numbers::pi * 7100 * t) +
                                                       0.05 * std::sin(2 * std::numbers::pi * 31 * t))));
    }
    return input;
}

// Runs the check once on each form of the runs' filters this machine has: plain, AVX2, AVX-512.
template <typename Check> void onEveryPath(Check check) {
    using Paths = VoiceEnhancer::Paths;
    const struct {
        const char* name;
        bool avx2, avx512, available;
    } paths[] = {{"plain", false, false, true},
                 {"AVX2", true, false, Paths::haveAvx2Fma()},
                 {"AVX-512", true, true, Paths::haveAvx512()}};
    for (const auto& path : paths) {
        if (!path.available) continue;
        SCOPED_TRACE(path.name);
        Paths::useAvx2(path.avx2);
        Paths::useAvx512(path.avx512);
        check();
    }
    Paths::useAvx2(true);
    Paths::useAvx512(true);
}

// A run's outputs agree with one sample at a time to a few float steps, its states to 1e-9 relative.
void expectSameAsSingleSamples(const std::vector<float>& actual, const std::vector<float>& expected,
                               const VoiceEnhancer& runs, const VoiceEnhancer& single) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], 1e-6) << i;
    const auto near = [](double a, double b) {
        return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(b), 1e-3);
    };
    EXPECT_PRED2(near, runs.limiterGain(), single.limiterGain());
    EXPECT_PRED2(near, runs.liftShare(), single.liftShare());
    for (const auto& [a, b] : {std::pair{runs.highPass(), single.highPass()},
                               {runs.lowShelf(), single.lowShelf()},
                               {runs.presence(), single.presence()},
                               {runs.airShelf(), single.airShelf()},
                               {runs.sibilance(), single.sibilance()}}) {
        EXPECT_PRED2(near, a.z1, b.z1);
        EXPECT_PRED2(near, a.z2, b.z2);
    }
}

} // namespace

TEST(VoiceEnhancer, RunsGiveTheResultsOfSingleSamples) {
    auto input = syllables(3 * static_cast<std::size_t>(rate));
    input[1234] = std::nanf("");
    input[5678] = 3.0f;
    onEveryPath([&] {
        for (const SoundSettings& s :
             {settings(80, 90, 70, 60, true), settings(0, 50, 0, 0, false), settings(40, 0, 100, 0, false),
              settings(0, 0, 0, 0, true), settings(0, 0, 0, 60, false), settings(50, 0, 30, 0, true),
              settings(0, 30, 50, 0, true)}) {
            VoiceEnhancer single(rate), runs(rate);
            single.configure(s, {-24, -60});
            runs.configure(s, {-24, -60});
            const auto expected = runEnhancer(single, input);
            std::vector<float> actual = input;
            // Runs of uneven lengths, crossing the internal stretches and blocks.
            for (std::size_t i = 0, length = 1; i < actual.size(); i += length, length = length * 3 % 997 + 1)
                runs.process(std::span<float>(actual).subspan(i, std::min(length, actual.size() - i)));
            expectSameAsSingleSamples(actual, expected, runs, single);
        }
    });
    VoiceEnhancer bypassed(rate);
    std::vector<float> untouched = input;
    bypassed.process(std::span<float>(untouched));
    EXPECT_EQ(std::memcmp(untouched.data(), input.data(), input.size() * sizeof(float)), 0);
}

TEST(VoiceEnhancer, RunsAcrossBlockEdges) {
    // Runs of one length throughout, on both sides of the blocks (4 and 8 samples) and stretches (128).
    const auto input = syllables(rate / 2);
    onEveryPath([&] {
        for (std::size_t length : {1, 7, 8, 9, 127, 128, 129}) {
            SCOPED_TRACE(length);
            VoiceEnhancer single(rate), runs(rate);
            single.configure(settings(60, 60, 60, 60, true), typical);
            runs.configure(settings(60, 60, 60, 60, true), typical);
            const auto expected = runEnhancer(single, input);
            std::vector<float> actual = input;
            for (std::size_t i = 0; i < actual.size(); i += length)
                runs.process(std::span<float>(actual).subspan(i, std::min(length, actual.size() - i)));
            expectSameAsSingleSamples(actual, expected, runs, single);
        }
    });
}

TEST(VoiceEnhancer, RunsSurviveCorruptSamplesSilenceAndReconfiguring) {
    onEveryPath([&] {
        // Infinities and NaNs at different places within blocks come out as silence passed through the chain.
        auto corrupt = syllables(4'000);
        for (std::size_t i : {3, 9, 16, 131, 255, 2000})
            corrupt[i] = i % 2 ? std::nanf("") : (i % 3 ? 1 : -1) * std::numeric_limits<float>::infinity();
        VoiceEnhancer single(rate), runs(rate);
        single.configure(settings(70, 70, 70, 70, true), typical);
        runs.configure(settings(70, 70, 70, 70, true), typical);
        const auto expected = runEnhancer(single, corrupt);
        std::vector<float> actual = corrupt;
        runs.process(std::span<float>(actual).subspan(0, 1'001));
        runs.process(std::span<float>(actual).subspan(1'001));
        for (float y : actual)
            ASSERT_TRUE(std::isfinite(y));
        expectSameAsSingleSamples(actual, expected, runs, single);

        // Tiny states after a long silence are flushed to exactly zero, as one sample at a time does.
        std::vector<float> silence(20 * static_cast<std::size_t>(rate), 0.0f);
        runs.process(std::span<float>(silence));
        for (const Biquad& section :
             {runs.highPass(), runs.lowShelf(), runs.presence(), runs.airShelf(), runs.sibilance()}) {
            EXPECT_EQ(section.z1, 0);
            EXPECT_EQ(section.z2, 0);
        }
        EXPECT_EQ(runs.liftShare(), 0);
        for (std::size_t i = silence.size() / 2; i < silence.size(); ++i)
            ASSERT_EQ(silence[i], 0.0f) << i; // the tails have died out

        // New settings between runs take effect from the next sample on; the states carry over.
        VoiceEnhancer single2(rate), runs2(rate);
        const auto input = syllables(6'000);
        std::vector<float> expected2, actual2 = input;
        for (VoiceEnhancer* e : {&single2, &runs2})
            e->configure(settings(80, 50, 60, 40, true), typical);
        for (std::size_t i = 0; i < 2'500; ++i)
            expected2.push_back(single2.process(input[i]));
        runs2.process(std::span<float>(actual2).subspan(0, 2'500));
        for (VoiceEnhancer* e : {&single2, &runs2})
            e->configure(settings(30, 80, 0, 0, true), {-20, -65});
        for (std::size_t i = 2'500; i < input.size(); ++i)
            expected2.push_back(single2.process(input[i]));
        runs2.process(std::span<float>(actual2).subspan(2'500));
        expectSameAsSingleSamples(actual2, expected2, runs2, single2);
    });
}

TEST(EnhancedMix, MixesThenEnhancesOverTheShorterInput) {
    const std::vector<float> dry{0.1f, 0.2f, 0.3f, 0.4f};
    const std::vector<float> wet{0.5f, 0.5f, 0.5f};
    EXPECT_EQ(EnhancedMix::render(dry, wet, 0.0f, 0, 0, typical, rate),
              std::vector<float>(dry.begin(), dry.end() - 1));
    EXPECT_EQ(EnhancedMix::render(dry, wet, 1.0f, 0, 0, typical, rate), wet);
    EXPECT_TRUE(EnhancedMix::render({}, wet, 0.5f, 0.3f, 0.3f, typical, rate).empty());

    VoiceEnhancer reference(rate);
    reference.configure(0.3f, 0.3f, typical);
    const auto mixed = EnhancedMix::render(dry, wet, 0.25f, 0.3f, 0.3f, typical, rate);
    ASSERT_EQ(mixed.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(mixed[i], reference.process(dry[i] + 0.25f * (wet[i] - dry[i])));
}

TEST(Enhancement, AmountsAreWholePercents) {
    EXPECT_EQ(Enhancement::amount(-5), 0.0f);
    EXPECT_EQ(Enhancement::amount(Enhancement::defaultClarityPercent), 0.3f);
    EXPECT_EQ(Enhancement::amount(Enhancement::defaultLoudnessPercent), 0.3f);
    EXPECT_EQ(Enhancement::amount(150), 1.0f);
}

TEST(FastMath, LogarithmAndExponentialMatchTheLibrary) {
    // Across the range the voice chain uses: envelopes from 1e-9 up past full scale, gains of ±100 dB and
    // more.
    for (double x = 1e-12; x < 1e6; x *= 1.0137) {
        ASSERT_NEAR(fastmath::ln(x), std::log(x), 1e-14 * std::max(1.0, std::fabs(std::log(x)))) << x;
        ASSERT_NEAR(fastmath::ln(x * 1.41421356), std::log(x * 1.41421356),
                    1e-14 * std::max(1.0, std::fabs(std::log(x))))
            << x;
    }
    for (double x = -600; x < 600; x += 0.01371)
        ASSERT_NEAR(fastmath::exp(x) / std::exp(x), 1.0, 1e-14) << x;
    EXPECT_EQ(fastmath::exp(0), 1.0);
    EXPECT_NEAR(fastmath::ln(1), 0.0, 1e-15);
}

TEST(FastMath, VectorFormsMatchTheLibrary) {
    // The forms the runs use on AVX-512, over the ranges the chain gives them: tiny envelopes, values either
    // side of 1 and of every table step, large gains either way; odd counts so the last few values take the
    // padded path.
    if (!VoiceEnhancer::Paths::haveAvx512()) GTEST_SKIP() << "no AVX-512";
    std::vector<double> logs;
    for (double x = 1e-12; x < 1e6; x *= 1.0137)
        logs.insert(logs.end(), {x, x * 1.41421356});
    for (int k = -40; k <= 40; ++k)
        logs.push_back(1 + k * 1e-3);
    for (int j = 0; j <= 16; ++j)
        for (double d : {-1e-15, 0.0, 1e-15})
            logs.push_back(1 + j / 16.0 + d);
    logs.insert(logs.end(), {1e-9, 1e-9 + 1e-20, 1, std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0),
                             0.0199526231496888, 2.2250738585072014e-308});
    std::vector<double> exps;
    for (double x = -700; x < 700; x += 0.01371)
        exps.push_back(x);
    for (double x : {0.0, 1e-300, -1e-17, 1e-12, 0.6931471805599453, -0.6931471805599453, 0.0216608493924983})
        exps.insert(exps.end(), {x, -x});
    std::vector<double> out(logs.size());
    enhancerblocks::ln(logs.data(), out.data(), logs.size());
    for (std::size_t i = 0; i < logs.size(); ++i)
        ASSERT_NEAR(out[i], std::log(logs[i]), 1e-14 * std::max(1.0, std::fabs(std::log(logs[i]))))
            << logs[i];
    out.resize(exps.size());
    enhancerblocks::exp(exps.data(), out.data(), exps.size());
    for (std::size_t i = 0; i < exps.size(); ++i)
        ASSERT_NEAR(out[i] / std::exp(exps[i]), 1.0, 1e-14) << exps[i];
    const double zero = 0, one = 1;
    enhancerblocks::exp(&zero, out.data(), 1);
    EXPECT_EQ(out[0], 1.0);
    enhancerblocks::ln(&one, out.data(), 1);
    EXPECT_NEAR(out[0], 0.0, 1e-16);
}
