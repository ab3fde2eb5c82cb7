// The model with the real live player, through SDL's dummy driver (which pulls sound in real time).

#include "AppTestEnvironment.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "TestSupport.hpp"

#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

using namespace oskel;
using namespace oskel::test;
using Prop = OskelModel::Prop;

namespace {

std::vector<float> liveTone(double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 48'000));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] =
            0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48'000));
    return out;
}

// A shown cleaned tone of `seconds`, loaded into the player.
void showTone(OskelModel& model, double seconds) {
    CleanedAudio cleaned;
    cleaned.dry = makeSamples(liveTone(seconds));
    cleaned.wet = makeSamples(liveTone(seconds));
    model.cleaned = cleaned;
    model.setIsCleaned(true);
    model.setPhase(Phase::ready());
    model.setDuration(seconds);
    model.setTimeline(SoundTimeline(seconds));
    model.reloadListeningAudio();
}

int count(const QSignalSpy& spy, Prop prop) {
    int n = 0;
    for (const auto& args : spy)
        n += args.at(0).toInt() == static_cast<int>(prop);
    return n;
}

} // namespace

TEST(LivePlayback, ThePlayheadAdvancesStepByStepAndTheEndIsSeenOnce) {
    OskelModel model;
    showTone(model, 0.5);
    std::vector<double> positions;
    QObject::connect(&model, &ObservableState::changed, [&](int prop) {
        if (prop == static_cast<int>(Prop::position)) positions.push_back(model.position());
    });
    QSignalSpy spy(&model, &ObservableState::changed);
    model.startTicker();
    model.togglePlayback();
    ASSERT_TRUE(model.isPlaying()) << model.errorMessage().value_or("");

    ASSERT_TRUE(waitFor([&] { return !model.isPlaying(); }, longWait));
    EXPECT_DOUBLE_EQ(model.position(), 0.5);
    ASSERT_GE(positions.size(), 4u); // many steps, not one jump
    for (std::size_t i = 1; i + 1 < positions.size(); ++i)
        EXPECT_GT(positions[i], positions[i - 1]);
    EXPECT_EQ(count(spy, Prop::isPlaying), 2); // on, then off once at the end

    QTest::qWait(200);
    EXPECT_EQ(count(spy, Prop::isPlaying), 2);
    EXPECT_DOUBLE_EQ(model.position(), 0.5);
    model.cancelTicker();
}

TEST(LivePlayback, AfterAPauseTheMeterFallsToRestAndTheModelFallsSilent) {
    // The meter's clock runs ten times fast, so its few seconds of fall take a fraction of that.
    const auto origin = ModelTiming::Clock::now();
    ModelTiming timing;
    timing.now = [origin] { return origin + (ModelTiming::Clock::now() - origin) * 10; };
    OskelModel model(std::make_unique<LivePlayerPort>(), timing);
    showTone(model, 3);
    model.startTicker();
    model.togglePlayback();
    ASSERT_TRUE(model.isPlaying()) << model.errorMessage().value_or("");
    ASSERT_TRUE(waitFor([&] { return model.position() > 0.3 && model.meter().levelDB > -12; }, longWait));

    model.togglePlayback();
    ASSERT_TRUE(waitFor([&] { return model.meter().isSilent(); }, longWait));
    QSignalSpy spy(&model, &ObservableState::changed);
    QTest::qWait(1000);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(model.tickerRunning());
    model.cancelTicker();
}

// Without a sound output device the banner says so, with SDL's reason, and blames no engine.
TEST(LivePlayback, NoOutputDeviceSaysWhatFailed) {
    test::ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    OskelModel model;
    showTone(model, 0.5);
    model.togglePlayback();
    EXPECT_FALSE(model.isPlaying());
    const std::string message = model.errorMessage().value_or("");
    EXPECT_TRUE(
        message.starts_with("Vantor couldn't start playback: no sound output device could be opened ("))
        << message;
    EXPECT_NE(message.find("no-such-driver"), std::string::npos) << message;
}
