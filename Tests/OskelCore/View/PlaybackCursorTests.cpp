/*
 * Tests the playback cursor that mixes a dry and a wet sample array into an output buffer, one
 * block at a time. The tests set its public state directly: position, isPlaying, didFinish, the
 * current and target After and strength values, and an optional loop. render then advances that
 * state, ramping current values toward their targets so switches never click. seek moves the
 * position and restarts the live enhancer's running state, and configureEnhancer sets that
 * enhancer up. outputPeak and takePeak report the loudest rendered sample. The helpers build
 * constant and speech-like sounds and render in fixed block sizes, so results can be compared
 * across block boundaries.
 */
#include "Sound/VoiceEnhancer.hpp"
#include "TestValues.hpp"
#include "View/PlaybackCursor.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

using namespace oskel;

namespace {

using oskel::test::rate;

// The cursor uses the test rate with a 30 ms mix ramp and a 5 ms loop fade; at 48 kHz these are
// 1,440 and 240 samples.
PlaybackCursor liveCursor() {
    return PlaybackCursor(rate, 0.03, 0.005);
}

std::vector<float> constant(float value, std::size_t count) {
    return std::vector<float>(count, value);
}

// Speech-like test sound: a few partials under a syllable envelope plus noise.
std::vector<float> voiceLike(std::size_t count, unsigned seed) {
    // A fixed seed makes each sound reproducible, so two renders of one session can be compared
    // sample by sample.
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 0.02);
    std::vector<float> x(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The envelope swings between 0 and 1 four times a second over partials at 180, 3,300 and
        // 7,100 Hz.
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
        x[i] = static_cast<float>(envelope * (0.3 * std::sin(2 * std::numbers::pi * 180 * t) +
                                              0.1 * std::sin(2 * std::numbers::pi * 3300 * t) +
                                              0.05 * std::sin(2 * std::numbers::pi * 7100 * t)) +
                                  noise(random));
    }
    return x;
}

// Renders `total` samples in blocks of `block`.
std::vector<float> renderBlocks(PlaybackCursor& cursor, const std::vector<float>& dry,
                                const std::vector<float>& wet, std::size_t total, std::size_t block = 512,
                                float dryGain = 1) {
    std::vector<float> out(total);
    // The last block is cut to what is left, so total need not be a multiple of block. dryGain
    // goes to every call.
    for (std::size_t at = 0; at < total; at += block)
        cursor.render(std::min(block, total - at), dry, wet, out.data() + at, dryGain);
    return out;
}

// This is the largest step between neighbouring samples; a switch without a ramp shows up as a
// step larger than one ramp increment.
float maxJump(const std::vector<float>& x) {
    float jump = 0;
    for (std::size_t i = 1; i < x.size(); ++i)
        jump = std::max(jump, std::fabs(x[i] - x[i - 1]));
    return jump;
}

} // namespace

TEST(PlaybackCursor, StartsAsDescribed) {
    const PlaybackCursor c = liveCursor();
    EXPECT_EQ(c.position, 0);
    EXPECT_FALSE(c.isPlaying);
    EXPECT_FALSE(c.didFinish);
    EXPECT_EQ(c.currentAfter, 0);
    EXPECT_EQ(c.targetAfter, 0);
    EXPECT_EQ(c.currentStrength, 1);
    EXPECT_EQ(c.targetStrength, 1);
    EXPECT_FALSE(c.loop);
    EXPECT_EQ(c.outputPeak(), 0);
    EXPECT_TRUE(c.enhancer().isBypassed());
    // 1/1440 is one ramp step for 30 ms at 48 kHz, and 240 samples is 5 ms.
    EXPECT_FLOAT_EQ(c.rampPerSample(), 1.0f / 1440);
    EXPECT_EQ(c.loopFadeSamples(), 240);
    // Degenerate durations still give a usable ramp and fade.
    const PlaybackCursor tiny(rate, 0, 0);
    EXPECT_EQ(tiny.rampPerSample(), 1);
    EXPECT_EQ(tiny.loopFadeSamples(), 1);
}

// While paused, render fills the block with zeros and does not move the position, advance the
// ramps or record a peak.
TEST(PlaybackCursor, NotPlayingWritesZerosAndChangesNothing) {
    PlaybackCursor c = liveCursor();
    c.position = 100;
    c.targetAfter = 1;
    c.targetStrength = 0.5f;
    const auto dry = constant(0.5f, 1000), wet = constant(-0.5f, 1000);
    std::vector<float> out(256, 7.0f);
    c.render(out.size(), dry, wet, out.data());
    EXPECT_EQ(out, std::vector<float>(256, 0.0f));
    EXPECT_EQ(c.position, 100);
    EXPECT_EQ(c.currentAfter, 0);
    EXPECT_EQ(c.currentStrength, 1);
    EXPECT_EQ(c.outputPeak(), 0);
    EXPECT_FALSE(c.didFinish);
}

TEST(PlaybackCursor, EndOfPlayback) {
    struct Row {
        const char* name;
        std::size_t dryCount, wetCount;
        std::int64_t start;
        std::size_t frames;
        std::size_t soundSamples; // leading samples that carry sound
        bool finishes;
    };
    // The end is the shorter of the two arrays. Samples past it are written as zeros, and playback
    // stops with didFinish set once a block reaches the end. A block that stops one sample short
    // keeps playing. The sound is the dry 0.25 because the mix starts fully Before.
    const Row rows[] = {
        {"ten samples before the end", 48'000, 48'000, 48'000 - 10, 512, 10, true},
        {"block ends exactly at the end", 48'000, 48'000, 48'000 - 512, 512, 512, true},
        {"block ends before the end", 48'000, 48'000, 48'000 - 513, 512, 512, false},
        {"the shorter side sets the end", 1'000, 48'000, 990, 512, 10, true},
        {"already past the end", 1'000, 1'000, 5'000, 64, 0, true},
        {"empty sounds finish at once", 0, 0, 0, 512, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlaybackCursor c = liveCursor();
        const auto dry = constant(0.25f, row.dryCount), wet = constant(0.75f, row.wetCount);
        c.seek(row.start);
        c.isPlaying = true;
        std::vector<float> out(row.frames, 9.0f);
        c.render(row.frames, dry, wet, out.data());
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], i < row.soundSamples ? 0.25f : 0.0f) << "at " << i;
        EXPECT_EQ(c.isPlaying, !row.finishes);
        EXPECT_EQ(c.didFinish, row.finishes);
    }
}

TEST(PlaybackCursor, RampsNeverClick) {
    // Constant sounds far apart, so any switch without a ramp would jump by the whole distance.
    struct Row {
        const char* name;
        float after, targetAfter, strength, targetStrength;
        float expectedLevel;             // where the output settles
        int rampedChanges;               // ramps running at once
        std::size_t rampSamples = 1'440; // a full change takes 30 ms
    };
    // Dry is 0.5 and wet is −0.5, and the rows fit output = dry + after·strength·(wet − dry). Half
    // strength settles at 0, half the distance, so it takes half the ramp: 720 samples.
    const Row rows[] = {
        {"Before to After", 0, 1, 1, 1, -0.5f, 1},
        {"After to Before", 1, 0, 1, 1, 0.5f, 1},
        {"strength down while hearing After", 1, 1, 1, 0, 0.5f, 1},
        {"strength up while hearing After", 1, 1, 0, 1, -0.5f, 1},
        {"half strength", 1, 1, 1, 0.5f, 0.0f, 1, 720},
        {"side and strength together", 0, 1, 0, 1, -0.5f, 2},
    };
    const auto dry = constant(0.5f, 10'000), wet = constant(-0.5f, 10'000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlaybackCursor c = liveCursor();
        c.currentAfter = c.targetAfter = row.after;
        c.currentStrength = c.targetStrength = row.strength;
        c.isPlaying = true;
        // One settled block first, so the switch happens in the middle of the stream.
        std::vector<float> out = renderBlocks(c, dry, wet, 512);
        c.targetAfter = row.targetAfter;
        c.targetStrength = row.targetStrength;
        const std::vector<float> rest = renderBlocks(c, dry, wet, 3'000);
        out.insert(out.end(), rest.begin(), rest.end());

        const float step = c.rampPerSample(); // per sample, on a distance of 1 between the sides
        // Each running ramp moves the output by at most one step per sample over the unit distance
        // between the sides. The largest jump is therefore bounded by the number of ramps times
        // the step, with a little room for rounding.
        EXPECT_LE(maxJump(out), row.rampedChanges * step * 1.0001f);
        EXPECT_GT(maxJump(out), 0.5f * step); // it did move
        // The ramp starts on the first sample of the second render, so it reaches its target
        // exactly at index 512 + rampSamples − 1 and not one sample earlier.
        const std::size_t full = 512 + row.rampSamples;
        EXPECT_NE(out[full - 2], row.expectedLevel);
        EXPECT_FLOAT_EQ(out[full - 1], row.expectedLevel);
        EXPECT_FLOAT_EQ(out.back(), row.expectedLevel);
        EXPECT_EQ(c.currentAfter, row.targetAfter);
        EXPECT_EQ(c.currentStrength, row.targetStrength);
    }
}

// Only the 1,440th sample lands exactly on 1; splitting the renders shows that the count carries
// across calls.
TEST(PlaybackCursor, SwitchReachesItsTargetInExactly1440Samples) {
    PlaybackCursor c = liveCursor();
    const auto dry = constant(0, 5'000);
    c.isPlaying = true;
    c.targetAfter = 1;
    renderBlocks(c, dry, dry, 1'439, 1'439);
    EXPECT_LT(c.currentAfter, 1);
    renderBlocks(c, dry, dry, 1, 1);
    EXPECT_EQ(c.currentAfter, 1);
}

// Setting both the current and the target value skips the ramp, so the very first sample is
// already wet.
TEST(PlaybackCursor, SettingCurrentAndTargetSwitchesAtOnce) {
    PlaybackCursor c = liveCursor();
    const auto dry = constant(0.5f, 100), wet = constant(-0.5f, 100);
    c.currentAfter = c.targetAfter = 1;
    c.isPlaying = true;
    std::vector<float> out(4);
    c.render(4, dry, wet, out.data());
    EXPECT_EQ(out, std::vector<float>(4, -0.5f));
}

TEST(PlaybackCursor, LoopsWithFades) {
    struct Row {
        const char* name;
        PlaybackCursor::Loop loop;
        std::size_t soundLength;
        std::int64_t start;
        std::size_t frames;
        std::vector<std::pair<std::size_t, float>> expected; // output index, value (the sound is 1.0)
        std::int64_t endPosition;
        bool finishes;
    };
    const float f = 240; // fade length in samples
    // Rows fit this rule: the cursor plays to the loop end minus one, then jumps to its start.
    // Over the last 240 samples before the end the gain is (samples left)/240, and after the jump
    // the fade-in runs 1/241 … 240/241. When a loop is shorter than both fades together, the two
    // gains multiply. Equal bounds never jump, and a start past the loop plays on. A negative
    // lower bound jumps to 0, and an end past the sound plays to the end and finishes.
    const Row rows[] = {
        {"wrap from the loop end to its start",
         {48'000, 96'000},
         120'000,
         95'990,
         300,
         {{0, 10 / f},             // ten samples before the end
          {9, 1 / f},              // sample 95,999
          {10, 1 / (f + 1)},       // sample 48,000 after the jump
          {11, 2 / (f + 1)},       //
          {10 + 239, f / (f + 1)}, // the last faded-in sample
          {10 + 240, 1.0f}},       // fade-in over
         48'000 + 290,
         false},
        {"equal bounds never jump",
         {1'000, 1'000},
         2'000,
         990,
         20,
         {{0, 1}, {9, 1}, {10, 1}, {19, 1}},
         1'010,
         false},
        {"beyond the loop plays on", {100, 1'000}, 2'000, 1'500, 10, {{0, 1}, {9, 1}}, 1'510, false},
        {"beyond the loop to the end", {100, 1'000}, 2'000, 1'990, 20, {{9, 1}, {10, 0}}, 2'000, true},
        {"before the loop plays into it and loops twice",
         {100, 400},
         2'000,
         0,
         700,
         {{0, 1}, {160, 1}, {161, 239 / f}, {399, 1 / f}, {400, 1 / (f + 1)}},
         100,
         false},
        {"loop ending at the sound's end keeps looping",
         {1'000, 2'000},
         2'000,
         1'990,
         20,
         {{9, 1 / f}, {10, 1 / (f + 1)}},
         1'010,
         false},
        {"loop reaching before the start jumps to 0",
         {-50, 100},
         2'000,
         90,
         20,
         {{10, 100 / f / (f + 1)}}, // sample 0, fading in and (short loop) already fading out
         10,
         false},
        {"loop reaching past the end plays to the end",
         {100, 5'000},
         2'000,
         1'900,
         200,
         {{99, 1}, {100, 0}},
         2'000,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlaybackCursor c = liveCursor();
        const auto sound = constant(1.0f, row.soundLength);
        c.loop = row.loop;
        c.seek(row.start);
        c.isPlaying = true;
        const std::vector<float> out = renderBlocks(c, sound, sound, row.frames, 128);
        for (const auto& [index, value] : row.expected)
            EXPECT_FLOAT_EQ(out[index], value) << "at output " << index;
        EXPECT_EQ(c.position, row.endPosition);
        EXPECT_EQ(c.didFinish, row.finishes);
        // Finishing rows drop from full level to zeros, so only looping rows are checked for
        // clicks.
        if (!row.finishes) {
            EXPECT_LE(maxJump(out), 1 / f + 1e-6f); // the wrap never clicks
        }
    }
}

TEST(PlaybackCursor, LoopJumpAndSeekRestartTheEnhancer) {
    // The enhancer's input does not depend on the fades, so once the fade-in is over the output after a jump
    // must equal a fresh cursor's started at the loop's lower bound.
    const auto dry = voiceLike(24'000, 1), wet = voiceLike(24'000, 2);
    const SpeechLevels levels{-24, -60};
    auto configured = [&] {
        PlaybackCursor c = liveCursor();
        c.configureEnhancer(1, 1, levels);
        c.currentAfter = c.targetAfter = 1;
        c.isPlaying = true;
        return c;
    };
    PlaybackCursor looping = configured();
    looping.loop = PlaybackCursor::Loop{6'000, 12'000};
    looping.seek(9'000);
    // From 9,000 to the loop end at 12,000 is 3,000 samples, so output index 3,000 is the first
    // sample after the jump back to 6,000.
    const auto looped = renderBlocks(looping, dry, wet, 3'000 + 2'000);

    PlaybackCursor fresh = configured();
    fresh.seek(6'000);
    const auto reference = renderBlocks(fresh, dry, wet, 2'000);
    // The first 240 samples after the jump are skipped because the fade-in scales them, while the
    // fresh cursor starts unfaded.
    for (std::size_t i = 240; i < 2'000; ++i)
        ASSERT_EQ(looped[3'000 + i], reference[i]) << "at " << i;

    // A seek clears the running state the same way, also in the middle of a fade-in.
    PlaybackCursor seeking = configured();
    seeking.loop = PlaybackCursor::Loop{6'000, 12'000};
    seeking.seek(11'900);
    renderBlocks(seeking, dry, wet, 200); // jumped 100 samples ago, fading in
    seeking.seek(6'000);
    // The output matches the reference from its first sample, so the seek also ends the fade-in
    // that was running.
    EXPECT_EQ(renderBlocks(seeking, dry, wet, 2'000), reference);
    EXPECT_TRUE(seeking.isPlaying);
    EXPECT_EQ(seeking.currentAfter, 1);
    EXPECT_TRUE(seeking.loop);
}

// seek changes the position only: a ramp in progress, its targets, the loop and the play flag all
// stay as they were.
TEST(PlaybackCursor, SeekKeepsMixLoopAndPlayState) {
    PlaybackCursor c = liveCursor();
    c.currentAfter = 0.3f;
    c.targetAfter = 1;
    c.targetStrength = 0.2f;
    c.loop = PlaybackCursor::Loop{10, 20};
    c.isPlaying = true;
    c.seek(1'234);
    EXPECT_EQ(c.position, 1'234);
    EXPECT_EQ(c.currentAfter, 0.3f);
    EXPECT_EQ(c.targetAfter, 1);
    EXPECT_EQ(c.targetStrength, 0.2f);
    EXPECT_EQ(c.loop, (PlaybackCursor::Loop{10, 20}));
    EXPECT_TRUE(c.isPlaying);
    // Negative positions clamp to 0.
    c.seek(-5);
    EXPECT_EQ(c.position, 0);
}

TEST(PlaybackCursor, EnhancedAfterMatchesTheOnePassMix) {
    // Rendered in odd block sizes with the live enhancer fully on, After at a given strength is the
    // enhanced strength mix, and Before is the dry sound untouched.
    const auto dry = voiceLike(30'000, 3), wet = voiceLike(30'000, 4);
    const SpeechLevels levels{-26, -62};
    for (float strength : {1.0f, 0.4f}) {
        SCOPED_TRACE(strength);
        PlaybackCursor c = liveCursor();
        c.configureEnhancer(0.8f, 0.7f, levels);
        c.currentAfter = c.targetAfter = 1;
        c.currentStrength = c.targetStrength = strength;
        c.isPlaying = true;
        const auto out = renderBlocks(c, dry, wet, dry.size(), 137);
        // EnhancedMix::render processes the whole sound in one pass. Matching it within 1e-6 shows
        // that the live enhancer carries its state across the 137-sample blocks.
        const auto reference = EnhancedMix::render(dry, wet, strength, 0.8f, 0.7f, levels, rate);
        ASSERT_EQ(out.size(), reference.size());
        float difference = 0; // dry + 1·(processed − dry) rounds differently from processed by an ulp
        for (std::size_t i = 0; i < out.size(); ++i)
            difference = std::max(difference, std::fabs(out[i] - reference[i]));
        EXPECT_LT(difference, 1e-6f);
    }
    PlaybackCursor before = liveCursor();
    before.configureEnhancer(0.8f, 0.7f, levels);
    before.isPlaying = true;
    // With After at 0, the configured enhancer leaves the output exactly equal to the dry array.
    EXPECT_EQ(renderBlocks(before, dry, wet, dry.size(), 300), dry);
}

TEST(PlaybackCursor, PeakTracking) {
    struct Row {
        const char* name;
        std::vector<float> sound;
        bool playing;
        float expected;
    };
    // The peak is the largest absolute output sample since the last takePeak, across render calls.
    // takePeak returns the peak and resets it to 0, while outputPeak only reads it.
    const Row rows[] = {
        {"largest magnitude, negative included", {0.1f, -0.7f, 0.5f, 0.2f}, true, 0.7f},
        {"silence", {0, 0, 0, 0}, true, 0},
        {"nothing rendered while paused", {0.9f, 0.9f, 0.9f, 0.9f}, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlaybackCursor c = liveCursor();
        c.isPlaying = row.playing;
        std::vector<float> out(8);
        // The second call starts at position 2 of the four-sample sound, so its last four frames
        // are past the end and silent.
        c.render(2, row.sound, row.sound, out.data());
        c.render(6, row.sound, row.sound, out.data() + 2);
        EXPECT_EQ(c.outputPeak(), row.expected);
        EXPECT_EQ(c.takePeak(), row.expected);
        EXPECT_EQ(c.takePeak(), 0); // nothing rendered in between
    }
}

TEST(PlaybackCursor, DryGainPlaysAsAnArrayOfScaledSamples) {
    // A session that crosses every state the dry side feeds: a strength ramp, a Before/After switch, a
    // loop's fades and jump, the live enhancer, and blocks shorter and longer than the scaled pieces.
    const auto dry = voiceLike(24'000, 5), wet = voiceLike(24'000, 6);
    const SpeechLevels levels{-26, -62};
    const auto session = [&](const std::vector<float>& source, float gain, std::size_t block) {
        PlaybackCursor c = liveCursor();
        c.configureEnhancer(0.8f, 0.7f, levels);
        c.isPlaying = true;
        // The first 6,000 samples carry the strength ramp toward 0.3. Then the switch to After and
        // a loop that starts ahead of the position take effect.
        c.targetStrength = 0.3f;
        auto out = renderBlocks(c, source, wet, 6'000, block, gain);
        c.targetAfter = 1;
        c.loop = PlaybackCursor::Loop{7'000, 11'000};
        const auto more = renderBlocks(c, source, wet, 9'000, block, gain);
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    for (const float gain : {0.5f, 1.7f, 7.943282f}) {
        std::vector<float> scaled(dry.size());
        std::transform(dry.begin(), dry.end(), scaled.begin(), [gain](float x) { return x * gain; });
        for (const std::size_t block : {137u, 512u, 1'500u}) {
            SCOPED_TRACE(testing::Message() << "gain " << gain << ", block " << block);
            // Passing a gain to render must give output bit-identical to a dry array
            // pre-multiplied by that gain, for every block size. The gain therefore acts as if
            // applied to each dry sample before anything else uses it.
            EXPECT_EQ(session(dry, gain, block), session(scaled, 1, block));
        }
    }
}
