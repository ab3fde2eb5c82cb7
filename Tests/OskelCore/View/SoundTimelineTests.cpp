/*
 * Table-driven checks of the sound view's time handling: SoundTimeline holds a recording's
 * duration and the visible window as start and span, and its zoom, move, centre and follow
 * operations must keep that window inside the recording and above a minimum span. RulerTicks picks
 * a tick step for a window and pixel width, lists the marks inside a window and formats their
 * labels. LoopRange builds a loop of at least a quarter second inside the recording and converts
 * it to sample indices. Each row names its case, and the name is streamed into the failure
 * message.
 */
#include "TestValues.hpp"
#include "View/SoundTimeline.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace oskel;

namespace {
using oskel::test::inf;
using oskel::test::notANumber;

// Sets start and span directly after construction, so rows can state any window, including ones
// the public operations would never produce.
SoundTimeline window(double duration, double start, double span) {
    SoundTimeline t(duration);
    t.start = start;
    t.span = span;
    return t;
}
} // namespace

// Negative, NaN and infinite durations all collapse to the default timeline. The overview range is
// the window as fractions of the duration, so 15 to 45 of 60 s gives 0.25 to 0.75, and a default
// timeline still reports 0 to 1.
TEST(SoundTimeline, StartsWholeAndSanitisesTheDuration) {
    for (double bad : {-3.0, notANumber, inf})
        EXPECT_EQ(SoundTimeline(bad), SoundTimeline{}) << bad;
    const SoundTimeline t(60);
    EXPECT_EQ(t, window(60, 0, 60));
    EXPECT_TRUE(t.isWhole());
    EXPECT_TRUE(t.canZoomIn());
    EXPECT_FALSE(t.canZoomOut());
    EXPECT_EQ(t.overviewRange(), (SoundTimeline::Range{0, 1}));
    EXPECT_EQ(window(60, 15, 30).overviewRange(), (SoundTimeline::Range{0.25, 0.75}));
    EXPECT_EQ(SoundTimeline{}.overviewRange(), (SoundTimeline::Range{0, 1}));
}

// The rows show that the anchor keeps its place within the window while the span is multiplied by
// the factor. For example, anchor 30 sits at fraction 0.5 of 0–60, the span halves to 30, and
// start = 30 − 0.5 × 30 = 15. An anchor outside the window, or NaN, is first taken to the nearer
// edge or the start. Zero, negative, NaN and infinite factors change nothing.
TEST(SoundTimeline, ZoomKeepsTheAnchorAndTheLimits) {
    struct Row {
        const char* name;
        SoundTimeline before;
        double factor, anchor;
        SoundTimeline after;
    };
    // The span never drops below 2 s. A span of 3 halves to 1.5 and is raised to 2, and a 1.5 s
    // recording cannot be zoomed in at all. Zooming out stops at the whole recording.
    const Row rows[] = {
        {"in from whole", window(60, 0, 60), 0.5, 30, window(60, 15, 30)},
        {"in at the minimum", window(60, 10, 2), 0.5, 11, window(60, 10, 2)},
        {"in towards the minimum", window(60, 10, 3), 0.5, 10, window(60, 10, 2)},
        {"out to whole", window(60, 10, 40), 2, 30, window(60, 0, 60)},
        {"out near the end", window(60, 50, 10), 2, 60, window(60, 40, 20)},
        {"short recording", window(1.5, 0, 1.5), 0.5, 0.7, window(1.5, 0, 1.5)},
        {"factor 0", window(60, 10, 20), 0, 15, window(60, 10, 20)},
        {"negative factor", window(60, 10, 20), -2, 15, window(60, 10, 20)},
        {"NaN factor", window(60, 10, 20), notANumber, 15, window(60, 10, 20)},
        {"infinite factor", window(60, 10, 20), inf, 15, window(60, 10, 20)},
        {"anchor after the window", window(60, 10, 20), 0.5, 50, window(60, 20, 10)},
        {"anchor before the window", window(60, 10, 20), 0.5, -4, window(60, 10, 10)},
        {"NaN anchor is the start", window(60, 10, 20), 0.5, notANumber, window(60, 10, 10)},
        {"empty recording", SoundTimeline(0), 0.5, 0, SoundTimeline(0)},
    };
    for (const auto& row : rows) {
        SoundTimeline t = row.before;
        t.zoom(row.factor, row.anchor);
        EXPECT_EQ(t, row.after) << row.name;
    }
    // zoomIn and zoomOut behave as halving and doubling around the given time, so one of each
    // returns to the whole 60 s view.
    SoundTimeline t(60);
    t.zoomIn(30);
    EXPECT_EQ(t, window(60, 15, 30));
    t.zoomOut(30);
    EXPECT_EQ(t, SoundTimeline(60));
    EXPECT_FALSE(SoundTimeline(1.5).canZoomIn());
    EXPECT_FALSE(window(60, 0, 2).canZoomIn());
    EXPECT_TRUE(window(60, 0, 2).canZoomOut());
}

// Each operation changes only start, which is clamped to 0 through duration − span. Moving to 58
// with a 10 s span gives 50, and NaN gives 0. Centring 30 gives 30 − 5 = 25. Following leaves a
// window that already holds the time. Otherwise it moves the window so the time sits just after
// its start: 20 gives 19.5, and 5 gives 4.5.
TEST(SoundTimeline, MovingCentringAndFollowingThePlayPosition) {
    struct Row {
        const char* name;
        SoundTimeline before;
        enum { move, center, follow } op;
        double time;
        double start;
    };
    const Row rows[] = {
        {"move", window(60, 0, 10), Row::move, 25, 25},
        {"move past the end", window(60, 0, 10), Row::move, 58, 50},
        {"move before 0", window(60, 20, 10), Row::move, -3, 0},
        {"move NaN", window(60, 20, 10), Row::move, notANumber, 0},
        {"center", window(60, 0, 10), Row::center, 30, 25},
        {"center near the start", window(60, 30, 10), Row::center, 2, 0},
        {"follow at the end", window(60, 10, 10), Row::follow, 20, 19.5},
        {"follow before", window(60, 10, 10), Row::follow, 5, 4.5},
        {"follow inside", window(60, 10, 10), Row::follow, 19.9, 10},
        {"follow near the end", window(60, 40, 10), Row::follow, 55, 50},
        {"follow NaN", window(60, 10, 10), Row::follow, notANumber, 10},
        {"follow whole", window(60, 0, 60), Row::follow, 70, 0},
    };
    for (const auto& row : rows) {
        SoundTimeline t = row.before;
        if (row.op == Row::move) t.moveToStart(row.time);
        if (row.op == Row::center) t.center(row.time);
        if (row.op == Row::follow) t.follow(row.time);
        EXPECT_DOUBLE_EQ(t.start, row.start) << row.name;
        EXPECT_EQ(t.span, row.before.span) << row.name;
    }
    SoundTimeline t = window(60, 10, 10);
    t.showWhole();
    EXPECT_EQ(t, SoundTimeline(60));
}

// fraction is (time − start) / span without clamping, so (50 − 10) / 20 = 2. seconds maps back and
// clamps to 0 through duration: fraction 3 would be 70 and reads 60, and NaN reads the window
// start.
TEST(SoundTimeline, FractionsAndSeconds) {
    const SoundTimeline t = window(60, 10, 20);
    EXPECT_EQ(t.fraction(15), 0.25);
    EXPECT_EQ(t.fraction(50), 2); // not clamped
    EXPECT_EQ(SoundTimeline(0).fraction(3), 0);
    EXPECT_EQ(t.seconds(0.25), 15);
    EXPECT_EQ(t.seconds(-1), 0);
    EXPECT_EQ(t.seconds(3), 60);
    EXPECT_EQ(t.seconds(notANumber), 10);
}

// The rows fit a step of at least span × spacing / width. For example, 60 × 64 / 800 = 4.8 gives
// 5, and 2 × 64 / 800 = 0.16 gives 0.2. The 36000 s row would need 7680 and gets 3600, the same
// step that zero or NaN inputs fall back to.
TEST(RulerTicks, StepsForTheViewsZoomLevels) {
    struct Row {
        double span, width, spacing;
        RulerTicks::Step step;
    };
    const Row rows[] = {
        {60, 800, 64, {5, 5}},
        {0.5, 800, 64, {0.1, 5}},
        {36000, 300, 64, {3600, 4}},
        {2, 800, 64, {0.2, 4}},
        {600, 1000, 64, {60, 4}},
        {3600, 1200, 64, {300, 5}},
        {0, 800, 64, {3600, 4}},
        {60, 0, 64, {3600, 4}},
        {notANumber, 800, 64, {3600, 4}},
        {60, 800, notANumber, {3600, 4}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(RulerTicks::step(row.span, row.width, row.spacing), row.step) << row.span;
    EXPECT_EQ(RulerTicks::steps.front(), (RulerTicks::Step{0.1, 5}));
}

// Each mark is its index times the step, not a running sum, so the fourth mark from 0 is 3 × 0.1 =
// 0.30000000000000004 and still counts as inside a window ending at 0.3. An empty window, a zero
// step, or a non-finite bound gives no marks.
TEST(RulerTicks, MarksComeFromTheirIndex) {
    EXPECT_EQ(RulerTicks::marks(0.05, 1, 0.25), (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(RulerTicks::marks(0, 0.3, 0.1), (std::vector<double>{0, 0.1, 0.2, 0.30000000000000004}));
    EXPECT_TRUE(RulerTicks::marks(1, 1, 0.1).empty());
    EXPECT_TRUE(RulerTicks::marks(2, 1, 0.1).empty());
    EXPECT_TRUE(RulerTicks::marks(0, 1, 0).empty());
    EXPECT_TRUE(RulerTicks::marks(-inf, 1, 0.1).empty());
    EXPECT_TRUE(RulerTicks::marks(0, notANumber, 0.1).empty());
    // Ten hours at 0.1 s: the last mark is still exactly 36000 * 0.1 apart from drift.
    const auto marks = RulerTicks::marks(35999.95, 36000, 0.1);
    // Only index 360000 lies in the last twentieth of the ten hours, and its value must equal 0.1
    // × 360000 exactly.
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0], 0.1 * 360000);
}

// Labels read m:ss, or h:mm:ss from an hour up, with tenths only when the step is under a second.
// Whole-second labels round, so 59.9999999 reads 1:00. With tenths, 59.95 reads 0:59.9, not
// 1:00.0. Negative and NaN times read as zero.
TEST(RulerTicks, Labels) {
    struct Row {
        double time, step;
        const char* text;
    };
    const Row rows[] = {
        {0, 1, "0:00"},
        {59.9999999, 5, "1:00"},
        {605.2, 10, "10:05"},
        {3725, 60, "1:02:05"},
        {36000, 3600, "10:00:00"},
        {12.3, 0.1, "0:12.3"},
        {0.3, 0.1, "0:00.3"},
        {0.7, 0.1, "0:00.7"},
        {59.95, 0.5, "0:59.9"},
        {3600.5, 0.5, "1:00:00.5"},
        {-0.3, 0.1, "0:00.0"},
        {notANumber, 1, "0:00"},
        {notANumber, 0.1, "0:00.0"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(RulerTicks::label(row.time, row.step), row.text) << row.time;
}

// make orders the two ends, clamps them to the recording and stretches a short loop to 0.25 s,
// moving its start back at the end: 9.9–9.95 in 10 s becomes 9.75–10. A recording under 0.25 s, a
// NaN or negative duration, or a non-finite end gives no loop.
TEST(LoopRange, IsNeverShorterThanAQuarterSecond) {
    struct Row {
        double from, to, duration;
        std::optional<LoopRange> loop;
    };
    const Row rows[] = {
        {5, 3, 10, LoopRange{3, 5}},       {9.9, 9.95, 10, LoopRange{9.75, 10}},
        {-2, 0.1, 10, LoopRange{0, 0.25}}, {4, 4, 10, LoopRange{4, 4.25}},
        {8, 20, 10, LoopRange{8, 10}},     {0, 0.2, 0.25, LoopRange{0, 0.25}},
        {0, 0.2, 0.24, std::nullopt},      {0, 0.2, notANumber, std::nullopt},
        {0, 0.2, -1, std::nullopt},        {notANumber, 2, 10, std::nullopt},
        {0, inf, 10, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(LoopRange::make(row.from, row.to, row.duration), row.loop) << row.from;

    // contains treats the loop as half-open, with the end outside. samples multiplies by the rate:
    // 1.0 and 1.25 at 48000 give 48000 and 60000.
    const LoopRange loop{1.0, 1.25};
    EXPECT_EQ(loop.length(), 0.25);
    EXPECT_TRUE(loop.contains(1.0));
    EXPECT_FALSE(loop.contains(1.25));
    EXPECT_EQ(loop.samples(48000), (LoopRange::SampleRange{48000, 60000}));
    // Rounding halves away from zero; the range is never empty.
    EXPECT_EQ((LoopRange{0.5, 0.5}).samples(3), (LoopRange::SampleRange{2, 3}));
    EXPECT_EQ((LoopRange{notANumber, notANumber}).samples(48000), (LoopRange::SampleRange{0, 1}));
}
