/*
 * Checks SoundEvents, which turns labelled analysis windows into stretches of background sound per
 * label, a summary of seconds per label, and a separate measure of music seconds and their share
 * of the recording. grid builds evenly spaced windows whose labels come from a callback. Most
 * tests compare events and summary with hand-worked rows. The rows cover joining windows into
 * stretches, the confidence cutoff, which labels count as voice or music, extents within a window,
 * equality and display names.
 */
#include "Insights/SoundEvents.hpp"
#include "Transcript/TimeFormat.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>

using namespace oskel;

namespace {

using Windows = std::vector<SoundWindow>;
using Labels = std::map<std::string, double>;

// Windows of `length` seconds every `hop` seconds covering from...to; labelsAt gives each window's labels.
template <class LabelsAt> Windows grid(double from, double to, double hop, double length, LabelsAt labelsAt) {
    // A window starts at from + i·hop for as long as that start is below to, so the last window
    // may end past to by up to length. Computing i·hop instead of summing keeps rounding from
    // building up over many windows. For example, grid(0, 20, 0.5, 1, …) gives 40 windows, the
    // last one being 19.5–20.5.
    Windows out;
    for (int i = 0; from + i * hop < to; ++i) {
        const double start = from + i * hop;
        out.push_back({start, start + length, labelsAt(start)});
    }
    return out;
}

// The labels of the summary, in its stored order.
std::vector<std::string> summaryLabels(const SoundEvents& events) {
    std::vector<std::string> out;
    for (const auto& entry : events.summary)
        out.push_back(entry.label);
    return out;
}

} // namespace

// The dog windows 10–11, 10.5–11.5 and 11.5–12.5 overlap or touch and join into 10–12.5. The
// window at 13.5 starts 1 s after 12.5, beyond the 0.75 s gap that a 0.5 s hop allows, so it stays
// apart. Speech is a voice label and never appears. The summary figure fits each window crediting
// only the time it adds past the windows before it: 4 × 0.5 = 2.
TEST(SoundEvents, JoinsALabelsWindowsIntoStretches) {
    // One-second windows every half second; the dog is sure at 10.0, 10.5, 11.5 and 13.5 s.
    const auto windows = grid(0, 20, 0.5, 1, [](double start) {
        Labels labels{{"speech", 0.9}};
        for (double dog : {10.0, 10.5, 11.5, 13.5})
            if (start == dog) labels["dog_bark"] = 0.8;
        return labels;
    });
    const SoundEvents events(windows, 20.5);
    EXPECT_EQ(events.events, (std::vector<SoundEvent>{{"dog_bark", 10, 12.5}, {"dog_bark", 13.5, 14.5}}));
    EXPECT_EQ(events.summary, (std::vector<SoundEvents::LabelSeconds>{{"dog_bark", 2}}));
    // The id is the label followed by the start in whole milliseconds, so 10 s gives 10000.
    EXPECT_EQ(events.events[0].id(), "dog_bark-10000");
    EXPECT_EQ(events.events[0].name(), "Dog barking");
    EXPECT_EQ(events.musicShare, 0);
    EXPECT_FALSE(events.hasMusic());

    // The same windows in any order give the same result.
    Windows shuffled(windows.rbegin(), windows.rend());
    // Reversing and then rotating leaves the windows neither ascending nor descending, so the
    // constructor has to order them itself.
    std::rotate(shuffled.begin(), shuffled.begin() + 7, shuffled.end());
    EXPECT_EQ(SoundEvents(shuffled, 20.5).events, events.events);
}

// The widest gap that still joins two stretches of a label is 1.5 times the distance between the
// first two window starts, and never less than 0.15 s. With a hop of 0.2 the gap is 0.3: a second
// rain window at 6.29 is 0.29 after 6 and joins, while one at 6.31 is 0.31 after and splits.
TEST(SoundEvents, JoiningGapFollowsTheFirstTwoWindowStarts) {
    struct Row {
        double hop;        // between the first two windows
        double nextStart;  // of the second one-second window of the label after one at 5...6 s
        std::size_t count; // events of the label
    };
    const Row rows[] = {
        {0.05, 6.14, 1}, {0.05, 6.16, 2}, // below 0.1 s: gap 0.15 s
        {0.1, 6.14, 1},  {0.1, 6.16, 2},  // 1.5 x 0.1 s
        {0.2, 6.29, 1},  {0.2, 6.31, 2},  // 1.5 x 0.2 s
        {1, 7.49, 1},    {1, 7.51, 2},    // 1.5 x 1 s
    };
    for (const auto& row : rows) {
        // The first two windows carry no labels and only set the hop. Because the list is
        // reversed, the hop has to be taken from the sorted starts, not from the input order.
        Windows windows{{0, 1, {}},
                        {row.hop, row.hop + 1, {}},
                        {5, 6, {{"rain", 0.9}}},
                        {row.nextStart, row.nextStart + 1, {{"rain", 0.9}}}};
        std::reverse(windows.begin(), windows.end());
        const SoundEvents events(windows, 10);
        EXPECT_EQ(events.events.size(), row.count) << row.hop << " " << row.nextStart;
        // Whether joined or split, the last event ends where the second rain window ends.
        EXPECT_EQ(events.events.back().end, row.nextStart + 1) << row.hop << " " << row.nextStart;
    }
}

TEST(SoundEvents, ListsOnlyBackgroundLabelsWithAtLeastOneSecond) {
    struct Row {
        std::string what;
        Windows windows;
        std::vector<SoundEvent> events;
        std::vector<SoundEvents::LabelSeconds> summary;
    };
    // A label is listed only when its seconds reach 1, and a listed label keeps every stretch,
    // even one of 0.25 s. A confidence of at least 0.5 counts. Voice labels never become events.
    // Overlapping windows count shared time once: 0–0.975 with 0.4875–1.4625 gives 1.4625. Events
    // are ordered by start, then label, and the summary by seconds descending, then label. A
    // window with a start or end that is not finite is dropped with all its labels.
    const Row rows[] = {
        {"no windows", {}, {}, {}},
        {"0.9 s is too short", {{0, 0.9, {{"hum", 0.9}}}}, {}, {}},
        {"1 s is enough",
         {{0, 0.5, {{"hum", 0.9}}}, {0.5, 1, {{"hum", 0.9}}}},
         {{"hum", 0, 1}},
         {{"hum", 1}}},
        {"a listed label keeps its short stretches",
         {{0, 1, {{"hum", 0.9}}}, {0.5, 1.5, {}}, {8, 8.25, {{"hum", 0.9}}}},
         {{"hum", 0, 1}, {"hum", 8, 8.25}},
         {{"hum", 1.25}}},
        {"confidence 0.5 counts, 0.49 does not",
         {{0, 2, {{"hum", 0.5}, {"rain", 0.49}}}},
         {{"hum", 0, 2}},
         {{"hum", 2}}},
        {"voice labels only",
         {{0, 2, {{"speech", 0.9}, {"laughter", 0.8}, {"cough", 0.7}, {"silence", 0.6}}},
          {2, 4, {{"speech_synthesizer", 0.9}, {"speech", 1}, {"breathing", 0.9}, {"throat_clearing", 0.9}}}},
         {},
         {}},
        {"every voice class, not only the common ones",
         {{0, 2, {{"male_speech_man_speaking", 0.9}, {"hubbub_speech_noise_speech_babble", 0.8}}},
          {2, 4, {{"humming", 0.9}, {"whistling", 0.9}, {"crying_sobbing", 0.9}, {"snoring", 0.7}}}},
         {},
         {}},
        {"speech beside a dog counts for the dog only",
         {{0, 2, {{"speech", 0.9}, {"dog_bark", 0.6}}}},
         {{"dog_bark", 0, 2}},
         {{"dog_bark", 2}}},
        {"overlapping windows count time once",
         {{0, 0.975, {{"dog_bark", 0.9}}}, {0.4875, 1.4625, {{"dog_bark", 0.9}}}},
         {{"dog_bark", 0, 1.4625}},
         {{"dog_bark", 1.4625}}},
        {"a window inside an earlier one adds no time",
         {{0, 3, {{"hum", 0.9}}}, {1, 2, {{"wind", 0.9}, {"hum", 0.9}}}},
         {{"hum", 0, 3}},
         {{"hum", 3}}},
        {"by start then label; most seconds first, then label",
         {{0, 3, {{"wind", 0.9}, {"rain", 0.9}}}, {3, 5, {{"hum", 0.9}, {"wind", 0.9}}}},
         {{"rain", 0, 3}, {"wind", 0, 5}, {"hum", 3, 5}},
         {{"wind", 5}, {"rain", 3}, {"hum", 2}}},
        {"equal seconds go by label",
         {{0, 2, {{"wind", 0.9}}}, {2, 4, {{"rain", 0.9}}}},
         {{"wind", 0, 2}, {"rain", 2, 4}},
         {{"rain", 2}, {"wind", 2}}},
        {"windows with times that are not finite are left out",
         {{std::numeric_limits<double>::quiet_NaN(), 2, {{"hum", 0.9}}},
          {0, std::numeric_limits<double>::infinity(), {{"hum", 0.9}}},
          {0, 2, {{"rain", 0.9}}}},
         {{"rain", 0, 2}},
         {{"rain", 2}}},
    };
    for (const auto& row : rows) {
        // 10 s is the recording length for every row.
        const SoundEvents events(row.windows, 10);
        EXPECT_EQ(events.events, row.events) << row.what;
        EXPECT_EQ(events.summary, row.summary) << row.what;
    }
}

// The labeler narrows a label to the part of a window its sound takes up; stretches follow that, while the
// seconds still count whole windows.
TEST(SoundEvents, StretchesFollowALabelsExtentInsideItsWindows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        std::string what;
        Windows windows;
        std::vector<SoundEvent> events;
    };
    // An extent narrows a stretch to where its sound lies inside the window, held within the
    // window's bounds. An extent with a NaN start or a start after its end is ignored, and the
    // whole window counts. Extents of unsure labels change nothing. The clicks lie 0.68 s apart,
    // inside the 0.75 s gap that the 0.5 s hop gives, so they form one stretch, 0.1–1.52.
    const Row rows[] = {
        {"a sound from 5.7 to 6.3 s heard by three windows",
         {{5, 6, {{"door", 0.9}, {"hum", 0.9}}, {{"door", {5.7, 6}}}},
          {5.5, 6.5, {{"door", 0.9}, {"hum", 0.9}}, {{"door", {5.7, 6.3}}}},
          {6, 7, {{"door", 0.9}, {"hum", 0.9}}, {{"door", {6, 6.3}}}}},
         {{"hum", 5, 7}, {"door", 5.7, 6.3}}},
        {"extents reaching outside the window are held inside it",
         {{0, 1, {{"door", 0.9}}, {{"door", {-3, 0.4}}}}, {0.5, 1.5, {{"door", 0.9}}, {{"door", {1.0, 9}}}}},
         {{"door", 0, 1.5}}},
        {"extents that are not a span are ignored",
         {{0, 1, {{"door", 0.9}}, {{"door", {nan, 0.4}}}},
          {0.5, 1.5, {{"door", 0.9}}, {{"door", {1.4, 1.2}}}}},
         {{"door", 0, 1.5}}},
        {"clicks 0.7 s apart in windows 0.5 s apart stay one stretch",
         {{0, 1, {{"click", 0.9}}, {{"click", {0.1, 0.12}}}},
          {0.5, 1.5, {{"click", 0.9}}, {{"click", {0.8, 0.82}}}},
          {1, 2, {{"click", 0.9}}, {{"click", {1.5, 1.52}}}}},
         {{"click", 0.1, 1.52}}},
        {"an extent for an unsure label changes nothing",
         {{0, 2, {{"door", 0.9}, {"rain", 0.3}}, {{"rain", {0.5, 0.6}}}}},
         {{"door", 0, 2}}},
    };
    for (const auto& row : rows) {
        const SoundEvents events(row.windows, 10);
        EXPECT_EQ(events.events, row.events) << row.what;
    }
    // Door's stretch is only 0.6 s, yet its seconds are 2, since the windows 5–6, 5.5–6.5 and 6–7
    // cover 5 to 7.
    const SoundEvents first(rows[0].windows, 10);
    EXPECT_EQ(first.summary, (std::vector<SoundEvents::LabelSeconds>{{"door", 2}, {"hum", 2}}));
}

// A steady sound over the whole recording: the last windows run past the end, where the labeler ends the
// sound's extent. The label's seconds end there too, so its chip and its one row say the same length.
TEST(SoundEvents, ALabelsSecondsEndWithTheRecordingAsItsStretchDoes) {
    const double duration = 113.4;
    for (const bool extentAtTheEnd : {true, false}) {
        SCOPED_TRACE(extentAtTheEnd);
        // 232 × 0.4875 = 113.1, so the last window runs 113.1–114.075, 0.675 s past the end.
        Windows windows = grid(0, duration, 0.4875, 0.975, [](double) { return Labels{{"hum", 0.9}}; });
        ASSERT_GT(windows.back().end, duration + 0.4);
        // Every window that runs past the end gets a hum extent that stops at the duration.
        if (extentAtTheEnd)
            for (SoundWindow& window : windows)
                if (window.end > duration) window.extents["hum"] = {window.start, duration};
        const SoundEvents events(windows, duration);
        ASSERT_EQ(events.summary.size(), 1u);
        ASSERT_EQ(events.events.size(), 1u);
        // In both cases the seconds equal the duration, so time past the end of the recording is
        // never counted, with or without extents.
        EXPECT_NEAR(events.summary[0].seconds, duration, 1e-9);
        if (extentAtTheEnd) {
            const double stretch = events.events[0].end - events.events[0].start;
            // 113.4 s is spoken as 1 min 53 sec, and the summary and the stretch have to agree in
            // that form.
            EXPECT_EQ(TimeFormat::spoken(events.summary[0].seconds), TimeFormat::spoken(stretch));
            EXPECT_EQ(TimeFormat::spoken(stretch), "1 min 53 sec");
        }
    }
}

TEST(SoundEvents, MeasuresMusicApart) {
    struct Row {
        std::string what;
        Windows windows;
        double duration, seconds, share;
        bool hasMusic;
    };
    // Whole-second windows over 100 s carry speech throughout, and music as well in the windows
    // that start from from up to to.
    auto musicIn = [](double from, double to) {
        return grid(0, 100, 1, 1, [=](double start) {
            return start >= from && start < to ? Labels{{"music", 0.8}, {"speech", 0.9}}
                                               : Labels{{"speech", 0.9}};
        });
    };
    // Share is music seconds divided by duration. hasMusic is true at 12% and at 20% but not at
    // 9%. Several music labels in one window count its time once. 12 s of music in a 10 s
    // recording gives a share of 1 while the seconds stay at 12. With no windows and a zero
    // duration, the share is 0.
    const Row rows[] = {
        {"12 s of 100 s", musicIn(20, 32), 100, 12, 0.12, true},
        {"9 s of 100 s", musicIn(20, 29), 100, 9, 0.09, false},
        {"5 s of 25 s",
         grid(0, 25, 1, 1,
              [](double s) {
                  return s < 5 ? Labels{{"singing", 0.9}} : Labels{};
              }),
         25, 5, 0.2, true},
        {"music only, overlapping windows, several music labels",
         grid(0, 30, 0.5, 1,
              [](double) {
                  return Labels{{"music", 0.9}, {"pop_music", 0.8}, {"music_box", 0.7}};
              }),
         30.5, 30.5, 1, true},
        {"windows covering more than the duration",
         grid(0, 12, 1, 1,
              [](double) {
                  return Labels{{"music", 0.9}};
              }),
         10, 12, 1, true},
        {"unsure music",
         grid(0, 30, 1, 1,
              [](double) {
                  return Labels{{"music", 0.49}};
              }),
         30, 0, 0, false},
        {"singing voices, choirs and instruments are music",
         grid(0, 20, 1, 1,
              [](double s) {
                  const char* music[] = {"male_singing", "female_singing", "choir", "lullaby", "piano"};
                  return s < 15 ? Labels{{music[static_cast<int>(s) % 5], 0.8}} : Labels{};
              }),
         20, 15, 0.75, true},
        {"no windows", {}, 0, 0, 0, false},
    };
    for (const auto& row : rows) {
        const SoundEvents events(row.windows, row.duration);
        EXPECT_NEAR(events.musicSeconds, row.seconds, 1e-9) << row.what;
        EXPECT_NEAR(events.musicShare, row.share, 1e-9) << row.what;
        EXPECT_EQ(events.hasMusic(), row.hasMusic) << row.what;
        EXPECT_TRUE(events.events.empty()) << row.what; // music and voices are never background sounds
        EXPECT_TRUE(events.summary.empty()) << row.what;
    }

    // Whole underscore-separated words such as music or singing match, as do names such as choir
    // and jazz. Music inside another word, as in amusic or musical, does not match, but a leading
    // underscore does.
    const std::pair<const char*, bool> labels[] = {
        {"music", true},       {"singing", true}, {"pop_music", true}, {"music_box", true},
        {"musical", false},    {"singer", false}, {"_music", true},    {"amusic", false},
        {"background", false}, {"choir", true},   {"jazz", true},      {"church_bell", false}};
    for (const auto& [label, musicLike] : labels)
        EXPECT_EQ(SoundEvents::isMusicLike(label), musicLike) << label;
}

// Equality compares the events, the summary labels in order and musicShare. It ignores summary
// seconds and musicSeconds.
TEST(SoundEvents, EqualityIgnoresSecondsButNotTheirOrder) {
    SoundEvents a;
    a.events = {{"hum", 0, 3}};
    a.summary = {{"hum", 3}, {"wind", 2}};
    a.musicShare = 0.5;
    a.musicSeconds = 4;

    SoundEvents b = a;
    b.summary[0].seconds = 2.5;
    b.musicSeconds = 9;
    EXPECT_EQ(a, b);

    b = a;
    std::swap(b.summary[0], b.summary[1]);
    EXPECT_NE(a, b);
    b = a;
    b.musicShare = 0.4;
    EXPECT_NE(a, b);
    b = a;
    b.events[0].end = 3.5;
    EXPECT_NE(a, b);
    EXPECT_EQ(summaryLabels(a), (std::vector<std::string>{"hum", "wind"}));
}

// Some labels map to set phrases. Otherwise, name turns each run of underscores into one space,
// trims the ends and capitalises only the first letter, a non-ASCII one too. A label made only of
// underscores gives an empty name.
TEST(SoundEvents, NamesLabels) {
    const std::pair<const char*, const char*> rows[] = {
        {"air_conditioner", "Air conditioning"},
        {"computer_keyboard", "Keyboard typing"},
        {"typewriter", "Typing"},
        {"dog_bow_wow", "Dog barking"},
        {"wind_noise_microphone", "Wind on the microphone"},
        {"traffic_noise_roadway_noise", "Traffic"},
        {"ringtone", "Phone ringing"},
        {"mains_hum", "Electrical hum"},
        {"chatter", "People talking in the background"},
        {"click", "Clicks"},
        {"cat_meow", "Cat meow"},
        {"music", "Music"},
        {"__odd__label_", "Odd label"},
        {"already_Upper", "Already Upper"},
        {"\u00E9lan_vital", "\u00C9lan vital"},
        {"___", ""},
        {"", ""},
    };
    for (const auto& [label, name] : rows)
        EXPECT_EQ(SoundEvents::name(label), name) << label;
    // 12.4804 s gives 12480, the start in milliseconds with the fraction dropped.
    EXPECT_EQ((SoundEvent{"door", 12.4804, 13}.id()), "door-12480");
    EXPECT_EQ((SoundEvent{"door", 12.4804, 13}.name()), "Door");
}
