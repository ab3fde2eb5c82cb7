#include "Engines/CleanupJob.hpp"
#include "Engines/RoomReducer.hpp"
#include "Engines/SoundRenderer.hpp"
#include "PinkNoise.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "Sound/LevelAnalysis.hpp"
#include "Sound/QuietPauses.hpp"
#include "Sound/Strength.hpp"
#include "Sound/VoiceEnhancer.hpp"
#include "TestSupport.hpp"
#include "TestValues.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <cmath>
#include <ebur128.h>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

using namespace oskel;

namespace {

using oskel::test::rate;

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

// Pink noise (Paul Kellet's filter) whose power lies snrDB under the speech level of `speech`, added to it.
std::vector<float> underPinkNoise(const std::vector<float>& speech, double snrDB, unsigned seed) {
    const auto noise = test::kelletPink(speech.size(), seed);
    double power = 0;
    for (double v : noise)
        power += v * v / static_cast<double>(noise.size());
    const double speechDB = LevelAnalysis::analyze(speech, rate).speechDB;
    const double scale = std::pow(10, (speechDB - snrDB) / 20) / std::sqrt(power);
    std::vector<float> out(speech.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = speech[i] + static_cast<float>(noise[i] * scale);
    return out;
}

// How much louder (dB) `result` is than `original` over the frames LevelAnalysis counts as speech in the
// original. A noisy recording's own speech gate takes only its louder syllables, and a compressed result
// need not have a frame over its own gate at all, so the two are compared over the same frames.
double speechChangeDB(const std::vector<float>& original, const std::vector<float>& result) {
    const auto frames = LevelAnalysis::analyzeFrames(original, rate);
    return 10 * std::log10(LevelAnalysis::meanPower(result, rate, frames.speech) / frames.power);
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

// "Keep original level" keeps the voice where it was, whatever the presets do to its dynamics: real read
// speech, clean and under pink noise, with the noisy mix standing in for the engine output (the noise stays
// in, and the loud floor holds the enhancer's make-up gain back).
TEST(SoundRenderer, KeepOriginalLevelKeepsTheSpeechLevel) {
    const auto clip = test::readWithSox(test::librivox::folder / (test::librivox::clipPrefix + "0890.wav"));
    if (clip.empty()) GTEST_SKIP() << "sox or pocketsphinx-testdata is not installed";
    const std::pair<const char*, std::vector<float>> recordings[] = {
        {"clean", clip},
        {"pink noise 20 dB under the speech", underPinkNoise(clip, 20, 1)},
        {"pink noise 10 dB under the speech", underPinkNoise(clip, 10, 2)},
    };
    const std::pair<const char*, SoundSettings> presets[] = {{"Natural", SoundSettings::natural},
                                                             {"Studio", SoundSettings::studio},
                                                             {"Light touch", SoundSettings::light}};
    for (const auto& [recording, samples] : recordings) {
        const auto sound = makeSamples(samples);
        for (auto [preset, settings] : presets) {
            SCOPED_TRACE(std::string(recording) + ", " + preset);
            settings.output = OutputLoudness::original;
            EXPECT_NEAR(speechChangeDB(samples, SoundRenderer::render(CleanedAudio{sound, sound}, settings)),
                        0, 1.5);
        }
    }
}

// Where giving the level back would take samples past the enhancer's ceiling, the look-ahead limiter holds
// them there, in an array of its own: tone bursts, each with a short click at nearly full scale, which the
// enhancer limits while its compressor turns the tone down. Away from the clicks the tone comes back.
TEST(SoundRenderer, KeptLevelStaysUnderTheCeiling) {
    auto audio = recording(6);
    std::vector<float> clicked = *audio.wet;
    for (std::size_t at = 3 * rate / 10; at < clicked.size(); at += 2 * rate)
        for (std::size_t i = at; i < at + 96; ++i)
            clicked[i] = i % 2 ? -0.97f : 0.97f;
    audio.dry = audio.wet = makeSamples(clicked);
    const SoundSettings settings = SoundSettings::natural;
    ASSERT_EQ(settings.output, OutputLoudness::original);
    std::vector<float> spare;
    const auto kept = SoundRenderer::render(audio, settings, std::nullopt, {}, &spare);
    ASSERT_EQ(spare.size(), kept.size()); // the limiter was needed
    VoiceEnhancer enhancer(rate);
    enhancer.configure(settings, LevelAnalysis::analyze(clicked, rate));
    const auto ceiling = static_cast<float>(enhancer.outputCeiling());
    for (float x : kept)
        ASSERT_LE(std::abs(x), ceiling);
    const auto levelDB = [](const std::vector<float>& x) {
        double sum = 0, count = 0;
        for (std::size_t cycle = 0; cycle + 2 * rate <= x.size(); cycle += 2 * rate)
            for (std::size_t i = cycle + 6 * rate / 10; i < cycle + 11 * rate / 10; ++i, ++count)
                sum += static_cast<double>(x[i]) * x[i];
        return 10 * std::log10(sum / count);
    };
    EXPECT_NEAR(levelDB(kept), levelDB(clicked), 1.5);
}

namespace {

// Real read speech with pauses of noise alone around and between two clips, under pink or white noise;
// the frames where the clean speech talks and where it is silent.
struct NoisyTalk {
    std::vector<float> samples, clean;
    std::vector<bool> talking, silent;
};

NoisyTalk speechUnderNoise(const std::vector<float>& clean, bool pink, double snrDB, unsigned seed) {
    NoisyTalk talk{pink ? underPinkNoise(clean, snrDB, seed) : std::vector<float>(clean), clean, {}, {}};
    if (!pink) {
        std::mt19937 random(seed);
        std::normal_distribution<double> white(0, 1);
        const double scale = std::pow(10, (LevelAnalysis::analyze(clean, rate).speechDB - snrDB) / 20);
        for (float& x : talk.samples)
            x += static_cast<float>(scale * white(random));
    }
    talk.talking = LevelAnalysis::analyzeFrames(clean, rate).speech;
    constexpr std::size_t frame = rate / 50;
    talk.silent.resize(clean.size() / frame);
    for (std::size_t f = 0; f < talk.silent.size(); ++f)
        talk.silent[f] = std::all_of(clean.begin() + static_cast<std::ptrdiff_t>(f * frame),
                                     clean.begin() + static_cast<std::ptrdiff_t>((f + 1) * frame),
                                     [](float x) { return x == 0; });
    return talk;
}

// How much louder (dB) `result` is than the original over the chosen frames.
double changeOverDB(const std::vector<float>& original, const std::vector<float>& result,
                    const std::vector<bool>& frames) {
    return 10 * std::log10(LevelAnalysis::meanPower(result, rate, frames) /
                           LevelAnalysis::meanPower(original, rate, frames));
}

} // namespace

// The voice chain keeps away the noise the engine took away: real read speech under pink and white noise at
// 5, 12 and 20 dB SNR, cleaned by Vantor Clean, rendered at each style with "Keep original level". The
// pauses (noise alone) end up under the original's by at least what each style promises while the speech
// keeps its level; and at no strength or level amount do the pauses come out louder than the original's.
TEST(SoundRenderer, CleaningKeepsItsContrast) {
    const auto first = test::readWithSox(test::librivox::folder / (test::librivox::clipPrefix + "0880.wav"));
    const auto second = test::readWithSox(test::librivox::folder / (test::librivox::clipPrefix + "0930.wav"));
    if (first.empty() || second.empty()) GTEST_SKIP() << "sox or pocketsphinx-testdata is not installed";
    std::vector<float> clean(rate, 0.0f);
    clean.insert(clean.end(), first.begin(), first.end());
    clean.resize(clean.size() + 3 * rate / 2, 0.0f);
    clean.insert(clean.end(), second.begin(), second.end());
    clean.resize(clean.size() + rate, 0.0f);
    const auto model = test::sourceDir() / "Vendor" / "DeepFilterNet3_onnx.tar.gz";

    struct Style {
        const char* name;
        SoundSettings settings;
        double pausesAt12And20DB; // at most, against the original's
    };
    SoundSettings studio = SoundSettings::studio;
    studio.engine = CleanupEngine::clean;
    const Style styles[] = {{"Natural", SoundSettings::natural, -6},
                            {"Studio", studio, -10},
                            {"Light touch", SoundSettings::light, -2}};
    for (const bool pink : {true, false}) {
        for (const double snr : {5.0, 12.0, 20.0}) {
            const auto talk =
                speechUnderNoise(clean, pink, snr, static_cast<unsigned>(snr) + (pink ? 0 : 50));
            const auto dry = makeSamples(talk.samples);
            const auto wet =
                makeSamples(CleanupJob::runEngine(CleanupEngine::clean, talk.samples, model, {}, {}));
            for (const auto& style : styles) {
                SCOPED_TRACE(std::string(pink ? "pink " : "white ") + std::to_string(static_cast<int>(snr)) +
                             " dB, " + style.name);
                const auto out = SoundRenderer::render(CleanedAudio{dry, wet}, style.settings);
                const double pauses = changeOverDB(talk.samples, out, talk.silent);
                EXPECT_LE(pauses, snr > 5 ? style.pausesAt12And20DB : 0.0);
                // At 5 dB the original's speech frames carry a quarter of their power in noise, which
                // cleaning rightly takes away: there the speech is held to the clean speech's level.
                EXPECT_NEAR(changeOverDB(snr > 5 ? talk.samples : talk.clean, out, talk.talking), 0, 1.5);
            }
            for (const double strength : {0.0, 30.0, 65.0, 100.0})
                for (const double level : {0.0, 35.0, 100.0}) {
                    SCOPED_TRACE(::testing::Message() << (pink ? "pink " : "white ") << snr
                                                      << " dB, strength " << strength << ", level " << level);
                    SoundSettings settings = SoundSettings::natural;
                    settings.noise = strength;
                    settings.level = level;
                    const auto out = SoundRenderer::render(CleanedAudio{dry, wet}, settings);
                    EXPECT_LE(changeOverDB(talk.samples, out, talk.silent), 0.0);
                }
        }
    }
}
