// Damaged samples (NaN, infinity, finite but absurd values) through the three engines and the renderer: a
// damaged sample must clean like the same recording with the bounded value there, and nothing non-finite
// may come out.
#include "Engines/DeepFilterEngine.hpp"
#include "Engines/MossFormerEngine.hpp"
#include "Engines/SoundRenderer.hpp"
#include "Engines/VoiceIsolationEngine.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "Sound/SampleBound.hpp"
#include "TestSupport.hpp"
#include "TestValues.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <limits>
#include <utility>
#include <vector>

using namespace oskel;

namespace {

using oskel::test::rate;
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// Two and a half seconds of hiss with a tone that comes and goes, the same on every run.
std::vector<float> noisyTone(std::size_t count = 120'000) {
    std::vector<float> out(count);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const float v = static_cast<float>(state >> 40) / 16777216.0f;
        const double t = static_cast<double>(i) / rate;
        const double tone = std::fmod(t, 1.0) < 0.6 ? 0.2 * std::sin(2 * M_PI * 220 * t) : 0.0;
        out[i] = static_cast<float>(tone) + (v + v - 1.0f) * 0.03f;
    }
    return out;
}

// Samples to overwrite: (index, value); an index past the end counts from it (-1 is the last sample).
using Damage = std::vector<std::pair<std::ptrdiff_t, float>>;

struct Case {
    const char* name;
    Damage damage;
};

Damage run(std::ptrdiff_t from, std::ptrdiff_t count, float value) {
    Damage d;
    for (std::ptrdiff_t i = 0; i < count; ++i)
        d.emplace_back(from + i, value);
    return d;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        {"one NaN at 1 s", {{rate, notANumber}}},
        {"a run of infinities", run(30'000, 300, infinity)},
        {"a run of minus infinities", run(70'000, 50, -infinity)},
        {"NaN first and last", {{0, notANumber}, {-1, notANumber}}},
        {"3e38 at 1 s", {{rate, 3e38f}}},
        {"the largest float, both signs", {{50'000, std::numeric_limits<float>::max()}, {50'001, -3.4e38f}}},
        {"1000 at 1 s", {{rate, 1000.0f}}},
        {"a run of -20", run(90'000, 480, -20.0f)},
    };
    return all;
}

std::vector<float> damaged(std::vector<float> x, const Damage& damage, bool bounded) {
    for (const auto& [at, value] : damage) {
        const auto index = static_cast<std::size_t>(at < 0 ? static_cast<std::ptrdiff_t>(x.size()) + at : at);
        x[index] = bounded ? boundedSample(value) : value;
    }
    return x;
}

float peak(const std::vector<float>& x) {
    float m = 0;
    for (float v : x)
        m = std::max(m, std::fabs(v));
    return m;
}

bool allFinite(const std::vector<float>& x) {
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

// For every case: the damaged recording cleans exactly like the same recording with the bounded values
// there (0 for a non-finite sample), and the output is finite and within the bound.
void expectCleansLikeTheBoundedRecording(
    const std::function<std::vector<float>(const std::vector<float>&)>& clean) {
    const auto sound = noisyTone();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto out = clean(damaged(sound, c.damage, false));
        ASSERT_EQ(out.size(), sound.size());
        EXPECT_TRUE(allFinite(out));
        EXPECT_LE(peak(out), 2 * sampleBound);
        EXPECT_EQ(out, clean(damaged(sound, c.damage, true)));
    }
}

} // namespace

TEST(HostileSamples, TheBoundIsWhatItSays) {
    const std::vector<std::pair<float, float>> table{
        {0.5f, 0.5f},       {-1.5f, -1.5f},   {8.0f, 8.0f},      {8.5f, 8.0f}, {-3e38f, -8.0f},
        {notANumber, 0.0f}, {infinity, 0.0f}, {-infinity, 0.0f}, {0.0f, 0.0f}, {1e-40f, 1e-40f},
    };
    for (const auto& [in, out] : table)
        EXPECT_EQ(boundedSample(in), out) << in;
}

TEST(HostileSamples, VantorCleanTakesThemAsBoundedSamples) {
    // A fresh engine for every run, as the cleanup job makes them: the library keeps state between runs.
    expectCleansLikeTheBoundedRecording([](const std::vector<float>& x) {
        return DeepFilterEngine(test::sourceDir() / "Vendor" / "DeepFilterNet3_onnx.tar.gz", 100.0f).clean(x);
    });
}

TEST(HostileSamples, WebRtcTakesThemAsBoundedSamples) {
    expectCleansLikeTheBoundedRecording(
        [](const std::vector<float>& x) { return VoiceIsolationEngine().clean(x); });
}

// The Pro engine's network is a stand-in that reads the features it is given (its model is not shipped): a
// mask that follows each frame's first feature, so damaged features would show in the sound.
TEST(HostileSamples, VantorProTakesThemAsBoundedSamples) {
    const MossFormerEngine::MaskNetwork network = [](std::span<const float> features) {
        std::vector<float> mask(MossFormerEngine::maskValues);
        for (std::size_t frame = 0; frame < MossFormerPlan::chunkFrames; ++frame) {
            const float f = features[frame * MossFormerPlan::featureCount];
            const float gain = 1.0f / (1.0f + std::exp(-0.1f * f));
            std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(frame * MossFormerPlan::bins),
                        MossFormerPlan::bins, gain);
        }
        return mask;
    };
    MossFormerEngine engine(network, /*dither=*/false);
    expectCleansLikeTheBoundedRecording([&](const std::vector<float>& x) { return engine.clean(x); });
}

namespace {

double rms(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x)
        sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

// Leaving out a quarter second either side of `at`.
double rmsAway(const std::vector<float>& x, std::ptrdiff_t at) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::abs(static_cast<std::ptrdiff_t>(i) - at) < rate / 4) continue;
        sum += static_cast<double>(x[i]) * x[i];
        ++count;
    }
    return std::sqrt(sum / static_cast<double>(count));
}

double zeroShare(const std::vector<float>& x) {
    return static_cast<double>(std::count(x.begin(), x.end(), 0.0f)) / static_cast<double>(x.size());
}

} // namespace

// The whole way to what the user hears: the damaged recording through Vantor Clean and the renderer, with
// loudness normalisation. A damaged sample may leave a click where it was, no more: no silenced stretches, no
// level led by the outlier.
TEST(HostileSamples, RenderedSoundKeepsItsLevel) {
    auto speech =
        test::synthesizeSpeech("The quick brown fox jumps over the lazy dog, twice, and then rests.");
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    std::uint64_t state = 88172645463325252ULL;
    for (auto& v : speech) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        v = 0.03f * v + 0.002f * (static_cast<float>(state >> 40) / 16777216.0f * 2 - 1);
    }
    const auto at = static_cast<std::ptrdiff_t>(speech.size() / 2);
    const auto cleaned = [](const std::vector<float>& dry) {
        DeepFilterEngine engine(test::sourceDir() / "Vendor" / "DeepFilterNet3_onnx.tar.gz", 100.0f);
        return CleanedAudio{makeSamples(dry), makeSamples(engine.clean(dry))};
    };
    // With the voice enhancer, and without it, so that the loudness step meets the damage as it came.
    auto natural = SoundSettings::natural;
    natural.output = OutputLoudness::podcast;
    auto plain = natural;
    plain.clarity = plain.level = plain.sibilance = plain.warmth = 0;
    plain.output = OutputLoudness::broadcast;
    const std::pair<const char*, SoundSettings> settingsTable[]{{"Natural, podcast", natural},
                                                                {"no enhancer, broadcast", plain}};
    const auto original = cleaned(speech);
    // How far the level away from the damage may move: a dropout next to nothing, an outlier (taken as the
    // bound) as much as one very loud click moves the measured levels (about 1.8 dB on this quiet
    // recording; unbounded, 1000 lowered it by 8.8 dB and 3e38 made Vantor Clean's output non-finite).
    const struct {
        const char* name;
        Damage damage;
        double toleranceDB;
    } table[]{
        {"3e38", {{at, 3e38f}}, 2.5},      {"-3e38", {{at, -3e38f}}, 2.5},
        {"1000", {{at, 1000.0f}}, 2.5},    {"8, the bound", {{at, 8.0f}}, 2.5},
        {"NaN", {{at, notANumber}}, 0.05}, {"a run of infinities", run(at, 480, infinity), 0.05},
    };
    for (const auto& c : table) {
        const auto audio = cleaned(damaged(speech, c.damage, false));
        for (const auto& [settingsName, settings] : settingsTable) {
            SCOPED_TRACE(std::string(c.name) + ", " + settingsName);
            const auto reference = SoundRenderer::render(original, settings);
            const auto out = SoundRenderer::render(audio, settings);
            ASSERT_EQ(out.size(), speech.size());
            EXPECT_TRUE(allFinite(out));
            const double change = 20 * std::log10(rmsAway(out, at) / rmsAway(reference, at));
            EXPECT_LE(std::fabs(change), c.toleranceDB);
            EXPECT_LE(zeroShare(out), zeroShare(reference) + 1e-3); // no silenced stretches
            std::cout << "[ figures ] " << c.name << ", " << settingsName << ": level away from it " << change
                      << " dB, RMS " << rms(out) << " vs " << rms(reference) << ", zeros " << zeroShare(out)
                      << ", peak " << peak(out) << "\n";
        }
    }
}
