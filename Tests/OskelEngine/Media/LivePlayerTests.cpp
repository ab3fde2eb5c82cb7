// The live player through SDL's dummy driver (set for every test), which pulls the callback in real time.
// Tests that play keep to a few hundred milliseconds.
#include "Media/LivePlayer.hpp"
#include "TestSupport.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

using namespace oskel;
using namespace std::chrono_literals;

namespace {

constexpr int playerRate = LivePlayer::sampleRate;

Samples constant(float value, double seconds) {
    return makeSamples(std::vector<float>(static_cast<std::size_t>(seconds * playerRate), value));
}

// Generous: the machine running the tests may be busy (CI runs them under the sanitizers on two cores);
// waits end as soon as the condition holds.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = 30'000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits until the callback has played `seconds` more of the sound.
bool playFor(LivePlayer& player, double seconds) {
    const double from = player.positionSeconds();
    return waitUntil([&] { return player.positionSeconds() >= from + seconds; });
}

// The output peak over the next `seconds` of playback, after dropping what came before.
float peakOver(LivePlayer& player, double seconds) {
    player.takeOutputPeak();
    EXPECT_TRUE(playFor(player, seconds));
    return player.takeOutputPeak();
}

// Right after a switch while playing, the mix has only moved as far as the ramp allows for the samples
// played since `before` was read (a busy machine may let the callback play on before we look).
void expectRampStarted(const LivePlayer& player, std::int64_t before) {
    const PlaybackCursor c = player.cursor();
    EXPECT_LE(c.currentAfter, static_cast<float>(c.position - before) * c.rampPerSample() + 1e-6f);
}

} // namespace

TEST(LivePlayer, ControlsWhilePaused) {
    LivePlayer player;
    player.load(constant(0.5f, 3), constant(0.25f, 2), SpeechLevels::unknown());

    struct SeekRow {
        double seconds, expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    for (const SeekRow& row : {SeekRow{2.5, 2}, // clamped to the shorter sound
                               SeekRow{1.25, 1.25}, SeekRow{1e9, 2}, SeekRow{-3, 0}, SeekRow{inf, 2},
                               SeekRow{-inf, 0}, SeekRow{0.5, 0.5}, SeekRow{nan, 0.5}}) {
        player.seek(row.seconds);
        EXPECT_EQ(player.positionSeconds(), row.expected) << "seek to " << row.seconds;
    }

    struct StrengthRow {
        float given, stored;
    };
    for (const StrengthRow& row : {StrengthRow{1.7f, 1}, StrengthRow{-0.2f, 0}, StrengthRow{0.3f, 0.3f},
                                   StrengthRow{std::numeric_limits<float>::quiet_NaN(), 1}}) {
        player.setStrength(row.given);
        EXPECT_EQ(player.cursor().targetStrength, row.stored) << row.given;
        EXPECT_EQ(player.cursor().currentStrength, row.stored) << row.given; // paused: at once
    }

    player.setListeningAfter(true);
    EXPECT_EQ(player.cursor().currentAfter, 1);
    player.setListeningAfter(false);
    EXPECT_EQ(player.cursor().currentAfter, 0);

    player.setEnhancement(0.5f, 0.4f);
    EXPECT_EQ(player.cursor().enhancer().clarity(), 0.5f);
    // A new recording keeps the amounts and brings its own levels.
    player.setLoop(PlaybackCursor::Loop{10, 20});
    player.load(constant(0.5f, 1), constant(0.25f, 1), SpeechLevels{-22, -60});
    PlaybackCursor c = player.cursor();
    EXPECT_EQ(c.enhancer().clarity(), 0.5f);
    EXPECT_EQ(c.enhancer().voiceDB(), -22);
    EXPECT_EQ(c.position, 0);

    player.seek(0.5);
    player.stop();
    c = player.cursor();
    EXPECT_EQ(c.position, 0);
    EXPECT_FALSE(c.loop);
    player.seek(0.5); // empty now: stays at 0
    EXPECT_EQ(player.positionSeconds(), 0);
}

TEST(LivePlayer, PlayBeforeLoadFinishesAtOnce) {
    LivePlayer player;
    player.play();
    ASSERT_TRUE(waitUntil([&] { return !player.cursor().isPlaying; }));
    EXPECT_TRUE(player.takeFinished());
    EXPECT_FALSE(player.takeFinished());
    EXPECT_EQ(player.takeOutputPeak(), 0);
}

TEST(LivePlayer, PlaysPausesSeeksAndSwitches) {
    LivePlayer player;
    player.load(constant(0.5f, 3), constant(0.25f, 3), SpeechLevels::unknown());
    player.play();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(playFor(player, 0.1)); // the callback moves the position in real time
    EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
    EXPECT_EQ(player.takeOutputPeak(), 0.5f);

    player.pause();
    const double paused = player.positionSeconds();
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(player.positionSeconds(), paused);
    EXPECT_FALSE(player.cursor().isPlaying);

    player.seek(2.0);
    player.play();
    ASSERT_TRUE(waitUntil([&] { return player.positionSeconds() > 2.02; }));

    // While playing the switch is ramped over 30 ms, then only After is heard.
    const std::int64_t before = player.cursor().position;
    player.setListeningAfter(true);
    expectRampStarted(player, before);
    ASSERT_TRUE(waitUntil([&] { return player.cursor().currentAfter == 1; }));
    EXPECT_EQ(peakOver(player, 0.03), 0.25f);
    EXPECT_FALSE(player.takeFinished());
}

TEST(LivePlayer, FinishedSignalAndReplay) {
    LivePlayer player;
    player.load(constant(0.5f, 0.1), constant(0.5f, 0.1), SpeechLevels::unknown());
    player.play();
    ASSERT_TRUE(waitUntil([&] { return player.takeFinished(); }));
    EXPECT_FALSE(player.takeFinished());
    EXPECT_FALSE(player.cursor().isPlaying);
    EXPECT_DOUBLE_EQ(player.positionSeconds(), 0.1);

    // A seek clears the signal so playback can resume from there.
    player.seek(0.05);
    player.play();
    ASSERT_TRUE(waitUntil([&] { return player.takeFinished(); }));
    EXPECT_DOUBLE_EQ(player.positionSeconds(), 0.1);
}

TEST(LivePlayer, LoopsWhilePlaying) {
    LivePlayer player;
    player.load(constant(0.5f, 1), constant(0.5f, 1), SpeechLevels::unknown());
    player.setLoop(PlaybackCursor::Loop{4'800, 9'600}); // 0.1 ..< 0.2 s
    player.play();
    ASSERT_TRUE(waitUntil([&] { return player.positionSeconds() >= 0.1; }));
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(20ms); // the loop comes round every 0.1 s
        const double at = player.positionSeconds();
        EXPECT_GE(at, 0.1);
        EXPECT_LT(at, 0.2);
    }
    EXPECT_FALSE(player.takeFinished());
    EXPECT_TRUE(player.cursor().isPlaying);
}

TEST(LivePlayer, LoadWhilePlayingPausesAndStartsOver) {
    LivePlayer player;
    player.load(constant(0.5f, 2), constant(0.5f, 2), SpeechLevels::unknown());
    player.play();
    ASSERT_TRUE(waitUntil([&] { return player.positionSeconds() > 0.03; }));
    player.load(constant(0.125f, 2), constant(0.125f, 2), SpeechLevels::unknown());
    EXPECT_FALSE(player.cursor().isPlaying);
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(player.positionSeconds(), 0);
    EXPECT_EQ(player.takeOutputPeak(), 0.5f); // what played before the load

    player.play();
    EXPECT_EQ(peakOver(player, 0.03), 0.125f);
}

TEST(LivePlayer, CrossfadeStartsFromWhatWasHeard) {
    for (bool hearingAfter : {true, false}) {
        SCOPED_TRACE(hearingAfter ? "hearing After" : "hearing Before");
        LivePlayer player;
        // The dry side plays at 1.5 times: the gain goes with it, not with the After side.
        player.load(constant(0.25f, 2), constant(0.5f, 2), SpeechLevels::unknown(), 1.5f);
        player.setListeningAfter(hearingAfter);
        player.crossfade(constant(0.75f, 2));
        EXPECT_EQ(player.cursor().currentAfter, 1); // paused: the new sound at once
        EXPECT_EQ(player.cursor().targetAfter, 1);
        // The dry side is now what was heard.
        player.setListeningAfter(false);
        player.play();
        EXPECT_EQ(peakOver(player, 0.03), hearingAfter ? 0.5f : 0.375f);

        // While playing the mix starts from the old sound and ramps to the new one.
        const std::int64_t before = player.cursor().position;
        player.crossfade(constant(1.0f, 2));
        expectRampStarted(player, before);
        ASSERT_TRUE(waitUntil([&] { return player.cursor().currentAfter == 1; }));
        EXPECT_EQ(peakOver(player, 0.03), 1.0f);
    }
}

// The player holds the caller's buffers, not copies, and lets go of each one it no longer plays.
TEST(LivePlayer, SharesTheBuffersAndReleasesReplacedOnes) {
    for (bool hearingAfter : {true, false}) {
        SCOPED_TRACE(hearingAfter ? "hearing After" : "hearing Before");
        LivePlayer player;
        Samples dry = constant(0.25f, 0.5), wet = constant(0.5f, 0.5), next = constant(0.75f, 0.5);
        player.load(dry, wet, SpeechLevels::unknown());
        EXPECT_EQ(dry.use_count(), 2);
        EXPECT_EQ(wet.use_count(), 2);

        player.setListeningAfter(hearingAfter);
        player.crossfade(next);
        // The side heard stays as the dry side; the other one is let go.
        EXPECT_EQ(dry.use_count(), hearingAfter ? 1 : 2);
        EXPECT_EQ(wet.use_count(), hearingAfter ? 2 : 1);
        EXPECT_EQ(next.use_count(), 2);

        player.load(constant(0, 0.1), constant(0, 0.1), SpeechLevels::unknown());
        EXPECT_EQ(dry.use_count() + wet.use_count() + next.use_count(), 3);
        player.load(dry, wet, SpeechLevels::unknown());
        player.stop();
        EXPECT_EQ(dry.use_count() + wet.use_count(), 2);
    }
}

TEST(LivePlayer, RendersTheSoundSampleForSample) {
    // SDL's disk driver writes exactly what the callback rendered: the dry side times its gain.
    for (const float gain : {1.0f, 0.7f}) {
        SCOPED_TRACE(gain);
        test::TempDir folder;
        const auto file = folder / "out.raw";
        std::vector<float> source(static_cast<std::size_t>(0.12 * playerRate)), dry(source.size());
        for (std::size_t i = 0; i < dry.size(); ++i) {
            source[i] = static_cast<float>(0.3 + 0.2 * std::sin(2 * std::numbers::pi * 440 * i / playerRate));
            dry[i] = source[i] * gain;
        }
        {
            test::ScopedEnv driver("SDL_AUDIODRIVER", "disk");
            test::ScopedEnv path("SDL_DISKAUDIOFILE", file.c_str());
            LivePlayer player;
            player.load(makeSamples(source), constant(0, 0.12), SpeechLevels::unknown(), gain);
            player.play();
            ASSERT_TRUE(waitUntil([&] { return player.takeFinished(); }));
        }
        std::ifstream in(file, std::ios::binary);
        std::vector<float> written;
        float sample;
        while (in.read(reinterpret_cast<char*>(&sample), sizeof sample))
            written.push_back(sample);
        // Blocks rendered before play() set the play state are silent; the sound follows whole.
        const auto start = std::find_if(written.begin(), written.end(), [](float x) { return x != 0; });
        ASSERT_GE(written.end() - start, static_cast<std::ptrdiff_t>(dry.size()));
        EXPECT_TRUE(std::equal(dry.begin(), dry.end(), start));
        EXPECT_TRUE(std::all_of(start + static_cast<std::ptrdiff_t>(dry.size()), written.end(),
                                [](float x) { return x == 0; }));
    }
}

// Without a device the failure says so, with SDL's reason, instead of blaming the noise removal.
TEST(LivePlayer, NoDeviceSaysNoOutputDeviceWithSDLsReason) {
    test::ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    LivePlayer player;
    player.load(constant(0.5f, 1), constant(0.5f, 1), SpeechLevels::unknown());
    try {
        player.play();
        FAIL() << "played without a device";
    } catch (const OutputDeviceError& error) {
        const std::string text = error.what();
        EXPECT_TRUE(text.starts_with("no sound output device could be opened (")) << text;
        EXPECT_NE(text.find("no-such-driver"), std::string::npos) << text; // SDL names the driver
        EXPECT_TRUE(text.ends_with(")")) << text;
    }
    EXPECT_FALSE(player.cursor().isPlaying);
    player.pause(); // harmless without a device
    player.stop();
}

TEST(LivePlayer, ControlCallsFromTwoThreadsWhileTheCallbackRuns) {
    LivePlayer player;
    player.load(constant(0.5f, 1), constant(0.25f, 1), SpeechLevels{-25, -65});
    player.play();
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0}, steps{0};

    std::thread mixer([&] {
        for (int i = 0; !done; ++i) {
            player.setListeningAfter(i % 2 == 0);
            player.setStrength(static_cast<float>(i % 11) / 10);
            player.seek((i % 7) * 0.1);
            player.setLoop(i % 3 == 0 ? std::optional<PlaybackCursor::Loop>{}
                                      : PlaybackCursor::Loop{1'000, 9'000});
            player.setEnhancement(static_cast<float>(i % 3) / 2, static_cast<float>(i % 5) / 4);
            (void)player.positionSeconds();
            (void)player.takeOutputPeak();
            rounds++;
        }
    });
    std::thread transport([&] {
        for (int i = 0; !done; ++i) {
            switch (i % 8) {
            case 0:
                player.load(constant(0.5f, 0.2), constant(0.25f, 0.25), SpeechLevels{-25, -65});
                break;
            case 1:
            case 4:
                player.play();
                break;
            case 2:
                player.crossfade(constant(0.125f, 0.3));
                break;
            case 3:
                player.pause();
                break;
            case 5:
                (void)player.takeFinished();
                break;
            case 6:
                std::this_thread::sleep_for(1ms);
                break; // let the callback run while playing
            case 7:
                if (i % 32 == 7) player.stop();
                break;
            }
            steps++;
        }
    });
    // A while of it, and enough rounds of both however slowly a busy machine runs them (the transport's
    // cycle stops the player every 32 steps).
    std::this_thread::sleep_for(300ms);
    const bool enough = waitUntil([&] { return rounds > 100 && steps > 128; });
    done = true;
    mixer.join();
    transport.join();
    EXPECT_TRUE(enough) << rounds << " rounds, " << steps << " steps";

    // Still whole afterwards.
    player.load(constant(0.5f, 1), constant(0.25f, 1), SpeechLevels::unknown());
    player.setLoop(std::nullopt);
    player.setListeningAfter(false);
    player.setStrength(1);
    player.setEnhancement(0, 0);
    player.play();
    EXPECT_EQ(peakOver(player, 0.03), 0.5f);
}
