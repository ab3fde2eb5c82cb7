#include "Engines/RoomReducer.hpp"
#include "Engines/SoundRenderer.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "Sound/LevelAnalysis.hpp"
#include "Sound/QuietPauses.hpp"
#include "Sound/Strength.hpp"
#include "Sound/VoiceEnhancer.hpp"
#include "TestSupport.hpp"
#include "Values/Cancellation.hpp"

#include <cmath>
#include <ebur128.h>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

using namespace oskel;

namespace {

constexpr int rate = 48'000;

// Every shaping step neutral; the strength mix takes `noise`.
SoundSettings neutral(double noise) {
    SoundSettings s;
    s.noise = noise;
    s.echo = 0;
    s.clarity = s.level = s.sibilance = s.warmth = 0;
    s.removeRumble = false;
    s.pauses = 0;
    s.output = OutputLoudness::original;
    return s;
}

// Noisy original and a "cleaned" version: bursts of tone (talking) with quiet hiss between them.
CleanedAudio recording(double seconds, unsigned seed = 5) {
    std::mt19937 random(seed);
    std::normal_distribution<float> hiss(0, 0.02f);
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> dry(n), wet(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const bool talking = std::fmod(t, 2.0) < 1.2;
        const float voice = talking ? static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) *
                                                         (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)))
                                    : 0.0f;
        wet[i] = voice + 0.1f * hiss(random);
        dry[i] = voice + hiss(random);
    }
    return CleanedAudio{makeSamples(std::move(dry)), makeSamples(std::move(wet))};
}

double ebur128Loudness(const std::vector<float>& x) {
    ebur128_state* state = ebur128_init(1, rate, EBUR128_MODE_I);
    ebur128_add_frames_float(state, x.data(), x.size());
    double loudness = 0;
    ebur128_loudness_global(state, &loudness);
    ebur128_destroy(&state);
    return loudness;
}

} // namespace

TEST(SoundRenderer, NeutralSettingsGiveTheStrengthMix) {
    const auto audio = recording(3);
    // dry + (wet - dry) * 1 is wet only up to the rounding of the difference and the sum.
    const auto full = SoundRenderer::render(audio, neutral(100));
    ASSERT_EQ(full.size(), audio.wet->size());
    for (std::size_t i = 0; i < full.size(); ++i)
        ASSERT_NEAR(full[i], (*audio.wet)[i], 1e-7) << i;
    EXPECT_EQ(SoundRenderer::render(audio, neutral(0)), *audio.dry);
    EXPECT_EQ(SoundRenderer::render(audio, neutral(65)), Strength::mixed(*audio.dry, *audio.wet, 0.65f));

    auto uneven = audio;
    uneven.dry = makeSamples(std::vector<float>(audio.dry->begin(), audio.dry->begin() + rate));
    EXPECT_EQ(SoundRenderer::render(uneven, neutral(100)).size(), static_cast<std::size_t>(rate));
    EXPECT_TRUE(SoundRenderer::render(CleanedAudio{}, SoundSettings::studio).empty());
}

TEST(SoundRenderer, RunsTheChainInItsFixedOrder) {
    const auto audio = recording(6);
    SoundSettings settings = SoundSettings::studio;
    settings.echo = 60;
    settings.pauses = 40;
    settings.output = OutputLoudness::podcast;

    // The same steps by hand: mix, room reducer, enhancer set up from levels after the reducer, pauses with
    // speech found in the engine output, loudness.
    auto expected =
        RoomReducer::reduce(Strength::mixed(*audio.dry, *audio.wet, SoundSettings::amount(settings.noise)),
                            SoundSettings::amount(settings.echo));
    VoiceEnhancer enhancer(rate);
    enhancer.configure(settings, LevelAnalysis::analyze(expected, rate));
    for (float& s : expected)
        s = enhancer.process(s);
    QuietPauses::apply(expected, rate, QuietPauses::speech(*audio.wet, rate), 0.4f);
    expected = IntegratedLoudness::normalize(expected, -16);

    const auto rendered = SoundRenderer::render(audio, settings);
    // The renderer gives the enhancer runs of samples, which agree with one sample at a time to rounding.
    ASSERT_EQ(rendered.size(), expected.size());
    for (std::size_t i = 0; i < rendered.size(); ++i)
        ASSERT_NEAR(rendered[i], expected[i], 1e-6) << i;
    EXPECT_NEAR(ebur128Loudness(rendered), -16, 0.5);
}

TEST(SoundRenderer, HandsOverTheArrayTheLoudnessStepNoLongerNeeds) {
    const auto audio = recording(3);
    for (const auto output : {OutputLoudness::podcast, OutputLoudness::original}) {
        SCOPED_TRACE(static_cast<int>(output));
        SoundSettings settings = SoundSettings::natural;
        settings.output = output;
        std::vector<float> spare;
        const auto rendered = SoundRenderer::render(audio, settings, std::nullopt, {}, &spare);
        // The hand-over changes nothing of the result, and leaves nothing to share with it.
        EXPECT_EQ(rendered, SoundRenderer::render(audio, settings));
        EXPECT_EQ(spare.size(), output == OutputLoudness::original ? 0 : rendered.size());
        if (!spare.empty()) {
            EXPECT_NE(spare.data(), rendered.data());
        }
    }
}

TEST(SoundRenderer, PausesUseGivenSpeechOrTheEngineOutput) {
    // The original is loud throughout; the engine output only talks in the middle second.
    std::vector<float> dry(3 * rate, 0.0f), wet(3 * rate, 0.0f);
    for (std::size_t i = 0; i < dry.size(); ++i) {
        const float tone = static_cast<float>(0.2 * std::sin(2 * M_PI * 300 * static_cast<double>(i) / rate));
        dry[i] = tone;
        wet[i] = (i >= static_cast<std::size_t>(rate) && i < static_cast<std::size_t>(2 * rate))
                     ? tone
                     : 0.001f * tone;
    }
    const CleanedAudio audio{makeSamples(std::move(dry)), makeSamples(std::move(wet))};
    auto settings = neutral(0); // the mix is the original, so only the speech ranges can come from the output
    settings.pauses = 100;
    const auto found = SoundRenderer::render(audio, settings);
    auto peak = [](const std::vector<float>& x, double from, double to) {
        float m = 0;
        for (auto i = static_cast<std::size_t>(from * rate); i < static_cast<std::size_t>(to * rate); ++i)
            m = std::max(m, std::abs(x[i]));
        return m;
    };
    EXPECT_NEAR(peak(found, 1.1, 1.9), 0.2, 0.001);
    EXPECT_NEAR(peak(found, 0.1, 0.7), 0.2 * 0.1778, 0.001);
    EXPECT_NEAR(peak(found, 2.3, 2.9), 0.2 * 0.1778, 0.001);

    // Ranges from a transcript win over detection.
    const auto given = SoundRenderer::render(audio, settings, std::vector<ClosedRange>{{2.3, 2.9}});
    EXPECT_NEAR(peak(given, 2.3, 2.9), 0.2, 0.001);
    EXPECT_NEAR(peak(given, 1.1, 1.9), 0.2 * 0.1778, 0.001);

    // A transcript without words says nothing about where the speech is: found in the output, as without one.
    EXPECT_EQ(SoundRenderer::render(audio, settings, std::vector<ClosedRange>{}), found);

    // Off, negative, not a number: skipped. Infinite: amount 0.
    for (double off :
         {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        settings.pauses = off;
        EXPECT_EQ(SoundRenderer::render(audio, settings), *audio.dry) << off;
    }
}

TEST(SoundRenderer, PauseAmounts) {
    EXPECT_EQ(SoundRenderer::pauseAmount(INFINITY), 0.0);
    EXPECT_EQ(SoundRenderer::pauseAmount(40), static_cast<double>(0.4f));
    EXPECT_EQ(SoundRenderer::pauseAmount(250), 1.0);
}

TEST(SoundRenderer, CancelledBeforeStartEndsAtTheFirstCheck) {
    const auto audio = recording(6);
    std::stop_source stop;
    stop.request_stop();
    auto settings = SoundSettings::studio;
    settings.echo = 50; // stops inside the room reducer
    EXPECT_THROW(SoundRenderer::render(audio, settings, std::nullopt, stop.get_token()), Cancelled);
    settings.echo = 0; // stops at the enhancer's first sample
    EXPECT_THROW(SoundRenderer::render(audio, settings, std::nullopt, stop.get_token()), Cancelled);
}
