/*
 * Tests a level meter's decibel conversion, its bar-height mapping and its time-driven state. The
 * level jumps up to each reading and falls at a fixed rate, and a peak hold waits before it falls.
 * decibels and height are static. update(reading, elapsed) is the only step shown that moves
 * levelDB, holdDB and holdAge, and reset returns the meter to its default. The tests feed chosen
 * elapsed times to pin down the fall rates and the hold time, and to cover non-finite or negative
 * inputs.
 */
#include "View/LevelMeter.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace oskel;

TEST(LevelMeter, DecibelsAndHeights) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Amplitude 1 is 0 dB and 0.5 is 20·log10(0.5) ≈ −6.02 dB.
    EXPECT_EQ(LevelMeter::decibels(1), 0);
    EXPECT_NEAR(LevelMeter::decibels(0.5f), -6.0206f, 1e-4f);
    // 0.0001 is −80 dB, below the −60 dB floor; zero, negative and non-finite readings, +inf
    // included, also land on the floor.
    for (float floor : {0.0001f, 0.0f, -0.5f, nan, inf, -inf})
        EXPECT_EQ(LevelMeter::decibels(floor), -60) << floor;
    // Readings above full scale clamp to 0 dB rather than going positive.
    EXPECT_EQ(LevelMeter::decibels(2), 0);

    // height maps −60…0 dB onto 0…1, clamped at both ends with NaN as 0. The curve is not linear:
    // −30 dB gives about 0.405, not 0.5.
    EXPECT_EQ(LevelMeter::height(0), 1);
    EXPECT_EQ(LevelMeter::height(6), 1);
    EXPECT_EQ(LevelMeter::height(-60), 0);
    EXPECT_EQ(LevelMeter::height(-90), 0);
    EXPECT_NEAR(LevelMeter::height(-30), 0.405, 1e-3);
    EXPECT_EQ(LevelMeter::height(nan), 0);
    EXPECT_EQ(LevelMeter::marks.size(), 8u);
}

TEST(LevelMeter, LevelJumpsUpAndFallsAtItsRate) {
    LevelMeter meter;
    EXPECT_TRUE(meter.isSilent());
    // The first reading sets the level and the hold to 0 dB at once, and the hold's age starts at
    // zero whatever the elapsed time.
    meter.update(1, 0.033);
    EXPECT_EQ(meter, (LevelMeter{0, 0, 0}));
    EXPECT_FALSE(meter.isSilent());
    // Half a second of silence lowers the level by 12 dB, a fall of 24 dB per second. The hold
    // stays at 0 dB and ages by 0.5 s.
    meter.update(0, 0.5);
    EXPECT_EQ(meter.levelDB, -12);
    EXPECT_EQ(meter.holdDB, 0);
    EXPECT_EQ(meter.holdAge, 0.5);
    meter.update(0.25f, 0.1); // -12.04 dB: below the level, which falls no further than the reading
    EXPECT_NEAR(meter.levelDB, -12.04f, 0.01f);
    meter.update(0, 3600); // very long gap: everything falls to the floor
    EXPECT_EQ(meter.levelDB, -60);
    EXPECT_EQ(meter.holdDB, -60);
    EXPECT_TRUE(meter.isSilent());
    // A huge elapsed time must not overflow the fall: the level first takes the −6.02 dB reading,
    // then falls only as far as the −60 floor.
    meter.update(0.5f, 1e300);
    EXPECT_NEAR(meter.levelDB, -6.02f, 0.01f);
    meter.update(0, 1e300);
    EXPECT_EQ(meter.levelDB, -60);
    EXPECT_EQ(meter.holdDB, -60);
    meter.reset();
    EXPECT_EQ(meter, LevelMeter{});
}

TEST(LevelMeter, HoldStaysThenFallsNeverBelowTheLevel) {
    struct Row {
        double step;
        int firstFall; // the update at which the hold starts to fall
    };
    // 0.1 narrowed to a 32-bit float is slightly above 0.1: the 12th update already exceeds 1.2 s.
    for (const Row row : {Row{0.125, 10}, Row{0.1, 12}}) {
        LevelMeter meter;
        meter.update(1, 0);
        float hold = 0;
        for (int update = 1; update <= 60; ++update) {
            meter.update(0, row.step);
            if (update < row.firstFall) {
                ASSERT_EQ(meter.holdDB, 0) << row.step << " " << update;
            } else {
                // After the hold time, each step lowers the hold by 18 dB per second of that step,
                // but never below the current level.
                const float expected = std::max(meter.levelDB, hold - 18 * static_cast<float>(row.step));
                ASSERT_EQ(meter.holdDB, expected) << row.step << " " << update;
            }
            ASSERT_GE(meter.holdDB, meter.levelDB);
            hold = meter.holdDB;
        }
        EXPECT_EQ(meter.holdDB, -60);
    }
    // Worked case with 0.125 s steps: the tenth step brings the age to 1.25 s, past 1.2 s. The
    // hold then falls by the whole step, 18 × 0.125 = 2.25 dB, not just the 0.05 s beyond the hold
    // time.
    LevelMeter meter;
    meter.update(1, 0);
    for (int i = 0; i < 9; ++i)
        meter.update(0, 0.125);
    meter.update(0, 0.125);
    EXPECT_EQ(meter.holdDB, -2.25f);
}

TEST(LevelMeter, BadElapsedTimesCountAsZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    // Negative and non-finite elapsed times act as zero, so nothing falls or ages. A quieter 0.5
    // reading then leaves the 0 dB level untouched.
    for (double elapsed : {-1.0, nan, inf, -inf}) {
        LevelMeter meter;
        meter.update(1, 0);
        meter.update(0, elapsed);
        EXPECT_EQ(meter, (LevelMeter{0, 0, 0})) << elapsed;
        meter.update(0.5f, elapsed);
        EXPECT_EQ(meter, (LevelMeter{0, 0, 0})) << elapsed;
        meter.update(0, 0);
        EXPECT_EQ(meter, (LevelMeter{0, 0, 0})) << elapsed;
    }
    LevelMeter quiet;
    // NaN and negative readings count as silence, so a meter fed only these stays silent.
    quiet.update(std::numeric_limits<float>::quiet_NaN(), 0.1);
    quiet.update(-1, 0.1);
    EXPECT_TRUE(quiet.isSilent());
}
