// The blind test's sound: levelling judged by libebur128, the shuffle's fairness, switching on the real
// live player (SDL's dummy driver) and one run of the real engines.

#include "BlindTestDoubles.hpp"
#include "Engines/ModelLocator.hpp"
#include "Files/WAVWriter.hpp"
#include "Kit/AppArgs.hpp"
#include "Model/BlindShuffle.hpp"
#include "TestSupport.hpp"

#include <algorithm>
#include <ebur128.h>
#include <gtest/gtest.h>
#include <map>
#include <random>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;
using enum CleanupEngine;

namespace {

// libebur128's integrated loudness (-inf when nothing passes the gates).
double judged(const Samples& s) {
    // Opens a one-channel, 48 kHz meter in integrated mode, so every Samples passed in is measured
    // as mono at that rate and the figure comes back in LUFS; the state is destroyed before
    // returning.
    ebur128_state* state = ebur128_init(1, 48'000, EBUR128_MODE_I);
    // With one channel a frame is a single sample, so the sample count serves as the frame count.
    ebur128_add_frames_float(state, s->data(), s->size());
    double loudness = 0;
    ebur128_loudness_global(state, &loudness);
    ebur128_destroy(&state);
    return loudness;
}

// Finds the candidate made by the given engine wherever the shuffle put it; the found iterator is
// dereferenced unchecked, so callers ask only for engines they requested.
const BlindTest::Candidate& byEngine(const BlindTest& t, CleanupEngine engine) {
    return *std::find_if(t.candidates.begin(), t.candidates.end(),
                         [&](const auto& c) { return c.engine == engine; });
}

// Swaps the process arguments for one test and puts the earlier ones back when it goes out of
// scope.
struct ScopedArgs {
    // As a member initializer this copy is taken before the constructor body replaces the
    // arguments, so it holds the earlier list.
    std::vector<std::string> old = AppArgs::processArguments();
    explicit ScopedArgs(std::vector<std::string> args) { AppArgs::setProcessArguments(std::move(args)); }
    ~ScopedArgs() { AppArgs::setProcessArguments(old); }
};

} // namespace

TEST(BlindTestSound, VersionsAndTheOriginalAreLevelledWithinTheGainLimits) {
    BlindRig rig(6, false);
    // The recording's tone at 0.5 measures about -9 LUFS; the gains put the versions where the limits show.
    const double toneLoudness = judged(blindTone(6));
    // Turns a target loudness into a linear gain on the tone: with the tone at -9 LUFS, -30 gives
    // 10^(-21/20), about 0.089.
    const auto gainFor = [&](double lufs) {
        return static_cast<float>(std::pow(10.0, (lufs - toneLoudness) / 20));
    };
    // Clean lands at -30, 10 dB below the -20 target; pro's zero gain yields pure silence; apple
    // at -45 would need +25 dB, more than the limit allows.
    rig.state->gains = {{clean, gainFor(-30)}, {pro, 0.0f}, {apple, gainFor(-45)}};
    rig.openRecording("talk.wav");
    rig.prepare({clean, pro, apple});
    const BlindTest& t = *rig->blindTest();
    ASSERT_EQ(t.status.kind, InsightStatus::Kind::ready);

    // Clean's 10 dB rise stays inside the limits, so it reaches the -20 target.
    EXPECT_NEAR(judged(byEngine(t, clean).samples), -20, 0.1);
    // Silence cannot be measured: it comes back unchanged.
    const auto& silent = *byEngine(t, pro).samples;
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float x) { return x == 0; }));
    // 25 dB short: held at +18 dB.
    EXPECT_NEAR(judged(byEngine(t, apple).samples), -45 + 18, 0.1);
    // The loaded original (not the matched one of normal listening), brought down to -20.
    EXPECT_NEAR(judged(t.original), -20, 0.1);
    EXPECT_NEAR(judged(rig->loaded->samples), toneLoudness, 1e-9); // the recording itself untouched
}

TEST(BlindTestSound, TheSeededShuffleIsUniformOverTheSixOrders) {
    // A fixed seed makes the counts repeatable, so the statistic below is the same on every run.
    std::mt19937 generator(20240611);
    std::map<std::vector<int>, int> seen;
    // 6000 runs spread over the 3! = 6 orders give an expected 1000 per order.
    const int runs = 6000;
    for (int i = 0; i < runs; ++i) {
        std::vector<int> order{0, 1, 2};
        BlindShuffle::shuffle(order, generator);
        ++seen[order];
    }
    // Every permutation of three must turn up at least once before fairness is measured.
    ASSERT_EQ(seen.size(), 6u);
    double chiSquare = 0;
    for (const auto& [order, count] : seen)
        chiSquare += std::pow(count - runs / 6.0, 2) / (runs / 6.0);
    EXPECT_LT(chiSquare, 20.52); // 5 degrees of freedom, p = 0.001

    // The system's random source: every run a permutation.
    for (int i = 0; i < 20; ++i) {
        // randomOrder draws from the system source, so only its shape can be checked: sorted, it
        // must be 0, 1, 2 with none repeated or missing.
        auto order = BlindShuffle::randomOrder(3);
        std::sort(order.begin(), order.end());
        EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
    }
}

TEST(BlindTestSound, WithoutAnInjectedOrderTheLettersStillCoverEveryEngine) {
    BlindRig rig;
    // Clearing the injected order leaves the model to pick the letters itself.
    rig->blindOrder = nullptr;
    rig.prepare({clean, pro, apple});
    std::vector<CleanupEngine> engines;
    for (const auto& c : rig->blindTest()->candidates)
        engines.push_back(c.engine);
    // Sorting removes the random letter order, so the comparison only asks that each requested
    // engine appear exactly once.
    std::sort(engines.begin(), engines.end());
    EXPECT_EQ(engines, (std::vector<CleanupEngine>{clean, pro, apple}));
}

TEST(BlindTestSound, SwitchingLettersWhilePlayingKeepsTheMoment) {
    auto state = std::make_shared<BlindState>();
    state->seconds = 20;
    // A real player on SDL's dummy driver, so positions advance in real time without sound
    // hardware.
    OskelModel model(std::make_unique<LivePlayerPort>());
    model.services = blindServices(state);
    model.open("talk.wav");
    ASSERT_TRUE(waitFor([&] { return model.phase().kind == Phase::Kind::original; }));
    model.startBlindTest({clean, apple});
    ASSERT_TRUE(
        waitFor([&] { return model.blindTest()->status.kind == InsightStatus::Kind::ready; }, longWait));
    // The cast holds because the model was built with a LivePlayerPort above.
    auto& live = static_cast<LivePlayerPort*>(model.player())->player();

    model.playBlind(0, true);
    ASSERT_TRUE(model.isPlaying()) << model.errorMessage().value_or("");
    // Waiting past 0.3 s makes the switches happen mid-playback rather than at the start.
    ASSERT_TRUE(waitFor([&] { return live.positionSeconds() > 0.3; }, longWait));
    // Letters 1 and 0 switch between the two versions; -1 becomes nullopt, which plays the
    // levelled original.
    for (int letter : {1, 0, -1}) {
        SCOPED_TRACE(letter);
        const double before = live.positionSeconds();
        model.playBlind(letter < 0 ? std::nullopt : std::optional<int>(letter), true);
        // Read straight after the call, so a seek made by the switch would show here as a jump.
        const double after = live.positionSeconds();
        EXPECT_GE(after, before);
        EXPECT_LT(after, before + 1.0); // no jump forward either (a generous bound for a busy machine)
        EXPECT_TRUE(live.cursor().isPlaying);
        // A target of 1.0 means the switch leaves the player listening wholly to the after side.
        EXPECT_EQ(live.cursor().targetAfter, 1.0f);
        // Playback carries on.
        ASSERT_TRUE(waitFor([&] { return live.positionSeconds() > after + 0.05; }, longWait));
    }
    model.shutdown();
}

TEST(BlindTestSound, RealEnginesMakeLevelledVersionsOfAGeneratedRecording) {
    // The real engines need the model archive in Vendor/; without it the test is skipped rather
    // than failed.
    const fs::path archive = sourceDir() / "Vendor" / ModelLocator::fileName;
    if (!fs::exists(archive)) GTEST_SKIP() << "no model archive in Vendor/";
    TempDir dir;
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0, 0.02f);
    std::vector<float> s(48'000 * 3);
    // Builds 3 s at 48 kHz: a 180 Hz tone with its 360 Hz overtone at half strength, scaled by
    // 0.3, plus Gaussian noise of standard deviation 0.02.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / 48'000;
        // A half-wave rectified 1.5 Hz sine: the tone sounds for a third of a second, then only
        // noise for a third, and so on.
        const double envelope = std::max(0.0, std::sin(2 * M_PI * 1.5 * t));
        s[i] = static_cast<float>(0.3 * envelope *
                                  (std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 360 * t))) +
               noise(random);
    }
    // Encoded as 24-bit mono at 48 kHz and written to a temporary folder for the model to open.
    const auto bytes = WAVWriter::encode24(s, 48'000, 1);
    writeFile(dir / "voice.wav", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    ScopedArgs args({"--capture-workspace"}); // keeps the shared cache out of it
    FakeModel fake;
    OskelModel& m = *fake.model;
    // Swaps in the real services, then points the model lookup at the Vendor archive.
    m.services = ModelServices::real();
    m.services.modelURL = [archive]() -> std::optional<fs::path> { return archive; };
    const auto engines = m.availableEngines();
    // Two distinct engines are the fewest a blind test accepts.
    if (engines.size() < 2) GTEST_SKIP() << "one engine on this computer";
    m.open(dir / "voice.wav");
    // Also stops waiting on an error, so a failed read shows up at once rather than as a timeout.
    ASSERT_TRUE(
        waitFor([&] { return m.phase().kind == Phase::Kind::original || m.errorMessage(); }, workWait))
        << "the recording read";
    m.startBlindTest({engines[0], engines[1]});
    // Waits for any end of the preparation; the next line then requires ready and prints the
    // status text if it failed.
    ASSERT_TRUE(waitFor([&] { return m.blindTest()->status.kind != InsightStatus::Kind::working; }, workWait))
        << "both engines' versions cleaned and levelled";
    const BlindTest& t = *m.blindTest();
    ASSERT_EQ(t.status.kind, InsightStatus::Kind::ready) << t.status.text;
    ASSERT_EQ(t.candidates.size(), 2u);
    for (const auto& c : t.candidates) {
        SCOPED_TRACE(std::string(title(c.engine)));
        // Each version keeps the recording's length.
        EXPECT_EQ(c.samples->size(), s.size());
        EXPECT_NEAR(judged(c.samples), -20, 0.1);
    }
    EXPECT_NEAR(judged(t.original), -20, 0.1);
    // The player holds candidate A's array itself, as the first letter after preparation.
    EXPECT_EQ(fake.player->dry, t.candidates[0].samples);
    m.shutdown();
}
