// A video's real picture with the live player when a seek follows Play at once: the picture plays on from
// where the newer seek landed, in step with the sound.

#include "AppTestEnvironment.hpp"
#include "Model/OskelModel.hpp"
#include "TestSupport.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <string>

using namespace oskel;
using namespace oskel::test;

TEST(VideoWithSound, ASeekRightAfterPlayLeavesThePicturePlayingWithTheSound) {
    if (!haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg with libx264 is needed for the video";
    TempDir dir;
    const auto video = dir / "talk.mov";
    const CommandResult made =
        runCommand("ffmpeg -v error -nostdin -f lavfi -i testsrc2=s=160x90:r=30:d=10 "
                   "-f lavfi -i sine=frequency=440:sample_rate=48000:d=10 -map 0:v -map 1:a "
                   "-c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p -c:a pcm_s16le -y '" +
                   video.string() + "'");
    if (made.status != 0) GTEST_SKIP() << "ffmpeg with libx264 is needed for the video: " << made.output;

    OskelModel model;
    model.services = ModelServices::real();
    model.startTicker();
    model.open(video);
    ASSERT_TRUE(waitFor([&] { return model.phase().isPlayable() || model.errorMessage(); }, workWait))
        << "the video read";
    ASSERT_FALSE(model.errorMessage()) << *model.errorMessage();
    auto picture = model.videoPlayer();
    ASSERT_TRUE(picture);
    const double offset = model.audioStartOffset;

    // Play, then a click at 5 s before the picture's first seek could land.
    model.togglePlayback();
    ASSERT_TRUE(model.isPlaying()) << model.errorMessage().value_or("");
    model.seekToSeconds(5);

    ASSERT_TRUE(waitFor([&] { return model.position() >= 7 || !model.isPlaying(); }, workWait))
        << "the sound played to 7 s";
    ASSERT_TRUE(model.isPlaying());
    // Picture and sound are compared with each other, not with the clock on the wall.
    auto drift = [&] { return picture->currentTime() - (model.position() + offset); };
    EXPECT_TRUE(waitFor([&] { return picture->rate() > 0 && std::abs(drift()) < 0.4; }, workWait))
        << "sound at " << model.position() << " s, picture at " << picture->currentTime() << " s, rate "
        << picture->rate();
    EXPECT_GE(picture->currentTime(), 6.5);
    // And it keeps moving.
    const double shown = picture->currentTime();
    EXPECT_TRUE(waitFor([&] { return picture->currentTime() > shown + 0.3 || !model.isPlaying(); }, workWait))
        << "the picture decoded on";
    EXPECT_GT(picture->currentTime(), shown + 0.3);
    model.shutdown();
}
