/*
 * Tests the setup advisor's noise strength, its full suggestion, its steady-sound label set, and
 * the settings change's description and application. Each `Case` row is turned into a
 * `RecordingProfile` by `profileOf` and an optional `SoundEvents` by `soundsOf`, then passed to
 * `SetupAdvisor::suggest` with the row's current settings. The expected settings start from those
 * current settings, take the seven decided fields, and are sanitised before comparison. Every row
 * runs twice: once with the Pro engine available and once rewritten by `withoutPro`. The
 * `SettingsChange` tests build inputs from default or studio settings with `adjusted`.
 */
#include "Insights/SetupAdvisor.hpp"
#include "TestValues.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace oskel;

namespace {

using oskel::test::inf;
using oskel::test::notANumber;

// These sentences are compared for exact equality with `suggestion.reasons`, so any change to the
// advisor's wording must be made here as well.
const std::string alreadyClean = "This recording is already clean, so Vantor only makes small changes.";
const std::string alreadyQuiet = "The background is already quiet, so noise removal is gentle.";
const std::string steadySound =
    "The background is a steady sound, like a fan or hum, so it's taken out completely.";
const std::string proBest = "Vantor Pro handles this much background noise best.";
const std::string echoey = "The room sounds echoey.";
const std::string someEcho = "The room adds some echo.";
const std::string quieter = "Some parts are much quieter than others, so volume balance is stronger.";
const std::string muffled = "The voice sounds muffled, so clarity is raised.";
const std::string sharp = "S sounds are sharp, so they are softened.";

// Builds the reason that reports the chosen noise strength as a whole number: `setTo(85)` gives
// "Background noise is set to 85%, enough to bring it well below the voice."
std::string setTo(int percent) {
    return "Background noise is set to " + std::to_string(percent) +
           "%, enough to bring it well below the voice.";
}
// Takes the display name the advisor derives from a label, not the raw label. The cases show
// "dog_bark" becoming "Dog barking" and "bird_song" becoming "Bird song".
std::string heard(const std::string& name) {
    return name + " was heard, so Vantor Pro is used.";
}

// Takes the settings by value, lets `change` edit the copy, and returns it, so a modified constant
// can be built in one expression. The `auto` parameter makes this a function template that accepts
// any lambda.
SoundSettings adjusted(SoundSettings s, auto change) {
    change(s);
    return s;
}

// Current settings with echo at 35. The cases that use it show the decided echo differing from the
// current one: 0 in a clean recording, 20 as the cap when there is no room time, 55 or 35 when a
// room time is given.
const SoundSettings echo35 = adjusted(SoundSettings{}, [](auto& s) { s.echo = 35; });

// The seven fields the advice decides; the others must come from the current settings.
struct Decided {
    // Aggregate order matters: `{85, clean, 0, 25, 25, 10, 20}` means noise 85, Clean engine, echo
    // 0, level 25, clarity 25, warmth 10 and sibilance 20.
    double noise;
    CleanupEngine engine;
    double echo, level, clarity, warmth, sibilance;
};

struct Case {
    const char* name;
    double gap; // speech at -20 dB against an audible floor this far below; NaN: no audible floor (-60)
    // The default of 3 is at or above 2.5, the smallest spread the cases treat as not steady, so
    // by default the background counts as varying.
    std::optional<double> floorSpread = 3;
    // `nullopt` passes a null events pointer. An empty vector passes events with an empty summary,
    // which the cases expect to behave the same way.
    std::optional<std::vector<std::string>> sounds{}; // the summary's labels, longest first
    std::optional<double> room{};
    // These defaults stay below the cases' thresholds: volume balance starts at a spread of 8,
    // clarity at a high share under -45, sibilance over -8. So by default none of those settings
    // move from 25, 25, 10 and 20.
    double spread = 0, high = -30, sibilance = -15;
    SoundSettings current{};
    Decided want{};
    std::vector<std::string> reasons{};
};

// Speech is always -20 dB and the analysed floor -60 dB. A row with a NaN gap therefore falls back
// to a 40 dB gap, which is why that case expects strength 45, the same as `noiseStrength(40,
// false)`.
RecordingProfile profileOf(const Case& c) {
    RecordingProfile p;
    p.levels = {-20, -60};
    p.roomSeconds = c.room;
    p.loudnessSpread = c.spread;
    p.highShareDB = c.high;
    p.sibilanceDB = c.sibilance;
    p.floorSpreadDB = c.floorSpread;
    // With a NaN gap the audible floor stays absent. Otherwise, a gap of 30 gives an audible floor
    // of -50.
    if (!std::isnan(c.gap)) p.audibleFloorDB = -20 - c.gap;
    return p;
}

// Returns `nullopt` when the row has no sounds, so the caller passes no events at all.
std::optional<SoundEvents> soundsOf(const Case& c) {
    if (!c.sounds) return std::nullopt;
    SoundEvents events;
    // Durations fall 100, 99, 98, ... in the order the labels are listed, so the first label is
    // always the longest sound.
    double seconds = 100;
    for (const auto& label : *c.sounds)
        events.summary.push_back({label, seconds--});
    return events;
}

// Without Vantor Pro the same decisions fall to Vantor Clean, said so, and the "handles best" sentence goes.
Case withoutPro(Case c) {
    // Only the Pro engine is downgraded. Rows that expect the Clean engine are left unchanged.
    if (c.want.engine == CleanupEngine::pro) c.want.engine = CleanupEngine::clean;
    // `std::erase` removes every occurrence of the sentence, which changes the expected count and
    // order of the remaining reasons.
    std::erase(c.reasons, proBest);
    // Swaps the trailing "Pro is used." for "Clean is used." by replacing everything from that
    // suffix's length before the end. "Siren was heard, so ... Pro is used." becomes "... Clean is
    // used." with the rest untouched.
    for (auto& reason : c.reasons)
        if (reason.ends_with(" was heard, so Vantor Pro is used."))
            reason.replace(reason.size() - std::string("Pro is used.").size(), std::string::npos,
                           "Clean is used.");
    return c;
}

} // namespace

// The table pins every boundary. The strength is 30 from a 42 dB gap up, 35 just under 42, and 100
// at 10 dB and below. A steady background gives 100 below 42 dB and 30 from 42 dB up. A NaN or
// infinite gap gives 30, and minus infinity gives 100.
TEST(SetupAdvisor, NoiseStrengthIsAMultipleOfFiveFromThirtyToAHundred) {
    struct Row {
        double gap;
        bool steady;
        double strength;
    };
    for (const auto row :
         {Row{42, false, 30}, Row{41.9, false, 35}, Row{41.901, false, 30}, Row{40, false, 45},
          Row{35, false, 70}, Row{30, false, 85}, Row{20, false, 95}, Row{10, false, 100}, Row{30, true, 100},
          Row{42, true, 30}, Row{41.9, true, 100}, Row{60, false, 30}, Row{-50, false, 100},
          Row{inf, true, 30}, Row{-inf, false, 100}, Row{notANumber, true, 30}}) {
        // The trace prints the gap, plus "steady" when set, so a failing row can be identified.
        SCOPED_TRACE(testing::Message() << row.gap << (row.steady ? " steady" : ""));
        EXPECT_EQ(SetupAdvisor::noiseStrength(row.gap, row.steady), row.strength);
    }
    // (41.901 dB leaves 30.007%: the 0.01 keeps a share just past a multiple of 5 at it.)
    // Across every gap: a multiple of 5 in 30...100 that never rises as the gap grows.
    double previous = 100;
    // Sweeps gaps from -20 dB to 60 dB in 0.01 dB steps. `previous` starts at 100, so the first
    // strength must also be no more than 100.
    for (int hundredths = -2000; hundredths <= 6000; ++hundredths) {
        const double strength = SetupAdvisor::noiseStrength(hundredths / 100.0, false);
        // `fmod` must give exactly 0, so the strength has to be an exact multiple of 5, not merely
        // close to one.
        ASSERT_EQ(std::fmod(strength, 5), 0) << hundredths;
        ASSERT_GE(strength, 30);
        ASSERT_LE(strength, previous) << hundredths;
        previous = strength;
    }
}

TEST(SetupAdvisor, SuggestAppliesEveryRuleAtItsBoundary) {
    using enum CleanupEngine;
    // Rumble removal, output and pauses are not among the decided fields, so the expected settings
    // inherit them from `kept`. The apple engine is always overwritten, as the engine is decided.
    const SoundSettings kept = adjusted(SoundSettings{}, [](auto& s) {
        s.removeRumble = false;
        s.output = OutputLoudness::podcast;
        s.pauses = 40;
        s.engine = apple;
    });
    // Every numeric setting is NaN. The expected settings come from the same values and are then
    // sanitised, so the case checks that `suggest` sanitises its result too.
    SoundSettings broken;
    broken.noise = broken.echo = broken.clarity = broken.level = broken.sibilance = broken.warmth =
        broken.pauses = notANumber;

    // Rows are grouped by the rule they probe. Each pair straddles one threshold, with "just
    // under" and "just over" values 0.01 or 0.0001 from the boundary.
    const std::vector<Case> cases{
        // Noise removal.
        {.name = "gap 35 with a varying background is clean",
         .gap = 35,
         .current = echo35,
         .want = {30, clean, 0, 25, 25, 10, 20},
         .reasons = {alreadyClean}},
        {.name = "an empty sound summary counts as no sounds",
         .gap = 35,
         .sounds = std::vector<std::string>{},
         .want = {30, clean, 0, 25, 25, 10, 20},
         .reasons = {alreadyClean}},
        {.name = "no floor spread counts as a varying background",
         .gap = 35,
         .floorSpread = std::nullopt,
         .want = {30, clean, 0, 25, 25, 10, 20},
         .reasons = {alreadyClean}},
        {.name = "a floor spread of 2 is steady",
         .gap = 35,
         .floorSpread = 2,
         .current = echo35,
         .want = {100, clean, 20, 25, 25, 10, 20},
         .reasons = {steadySound}},
        {.name = "a floor spread just under 2.5 is steady",
         .gap = 38,
         .floorSpread = 2.4999,
         .want = {100, clean, 0, 25, 25, 10, 20},
         .reasons = {steadySound}},
        {.name = "a floor spread of 2.5 is not",
         .gap = 38,
         .floorSpread = 2.5,
         .want = {30, clean, 0, 25, 25, 10, 20},
         .reasons = {alreadyClean}},
        {.name = "steady just under 42 dB",
         .gap = 41.9,
         .floorSpread = 2,
         .want = {100, clean, 0, 25, 25, 10, 20},
         .reasons = {steadySound}},
        {.name = "steady from 42 dB is quiet",
         .gap = 42,
         .floorSpread = 2,
         .current = echo35,
         .want = {30, clean, 20, 25, 25, 10, 20},
         .reasons = {alreadyQuiet}},
        {.name = "a computed strength of 30 is quiet",
         .gap = 41.95,
         .sounds = std::vector<std::string>{"siren"},
         .want = {30, pro, 0, 25, 25, 10, 20},
         .reasons = {alreadyQuiet, heard("Siren")}},
        {.name = "a gap of 42 dB and more is quiet",
         .gap = 43,
         .sounds = std::vector<std::string>{"siren"},
         .want = {30, pro, 0, 25, 25, 10, 20},
         .reasons = {alreadyQuiet, heard("Siren")}},
        {.name = "the gap comes from the analysed floor without an audible one",
         .gap = notANumber,
         .sounds = std::vector<std::string>{"siren"},
         .want = {45, pro, 0, 25, 25, 10, 20},
         .reasons = {setTo(45), heard("Siren")}},
        // Sounds and engine.
        {.name = "a hum anywhere makes it steady; the longest sound is named",
         .gap = 38,
         .sounds = std::vector<std::string>{"dog_bark", "siren", "hum"},
         .want = {100, pro, 0, 25, 25, 10, 20},
         .reasons = {steadySound, heard("Dog barking")}},
        {.name = "a steady main sound",
         .gap = 38,
         .sounds = std::vector<std::string>{"mechanical_fan"},
         .want = {100, pro, 0, 25, 25, 10, 20},
         .reasons = {steadySound, heard("Fan")}},
        {.name = "a sound that is not steady",
         .gap = 40,
         .sounds = std::vector<std::string>{"dog_bark"},
         .want = {45, pro, 0, 25, 25, 10, 20},
         .reasons = {setTo(45), heard("Dog barking")}},
        {.name = "an unnamed label is named from its pieces",
         .gap = 40,
         .sounds = std::vector<std::string>{"bird_song"},
         .want = {45, pro, 0, 25, 25, 10, 20},
         .reasons = {setTo(45), heard("Bird song")}},
        {.name = "gap 30 keeps Vantor Clean",
         .gap = 30,
         .want = {85, clean, 0, 25, 25, 10, 20},
         .reasons = {setTo(85)}},
        {.name = "gap 29.99 takes Vantor Pro",
         .gap = 29.99,
         .want = {85, pro, 0, 25, 25, 10, 20},
         .reasons = {setTo(85), proBest}},
        {.name = "a current apple engine is replaced",
         .gap = 30,
         .current = kept,
         .want = {85, clean, 0, 25, 25, 10, 20},
         .reasons = {setTo(85)}},
        {.name = "rumble, output and pauses are kept",
         .gap = 20,
         .current = kept,
         .want = {95, pro, 0, 25, 25, 10, 20},
         .reasons = {setTo(95), proBest}},
        // Room echo.
        {.name = "no room time, not clean: the current echo up to 20",
         .gap = 30,
         .current = adjusted(SoundSettings{}, [](auto& s) { s.echo = 10; }),
         .want = {85, clean, 10, 25, 25, 10, 20},
         .reasons = {setTo(85)}},
        {.name = "room 0.9 in a clean recording",
         .gap = 35,
         .room = 0.9,
         .want = {30, clean, 55, 25, 25, 10, 20},
         .reasons = {alreadyClean, echoey}},
        {.name = "room just under 0.9 in a clean recording",
         .gap = 35,
         .room = 0.8999,
         .current = echo35,
         .want = {30, clean, 0, 25, 25, 10, 20},
         .reasons = {alreadyClean}},
        {.name = "room 0.9",
         .gap = 30,
         .room = 0.9,
         .want = {85, clean, 55, 25, 25, 10, 20},
         .reasons = {setTo(85), echoey}},
        {.name = "room just under 0.9",
         .gap = 30,
         .room = 0.8999,
         .want = {85, clean, 35, 25, 25, 10, 20},
         .reasons = {setTo(85), someEcho}},
        {.name = "room 0.65",
         .gap = 30,
         .room = 0.65,
         .want = {85, clean, 35, 25, 25, 10, 20},
         .reasons = {setTo(85), someEcho}},
        {.name = "room just under 0.65",
         .gap = 30,
         .room = 0.6499,
         .want = {85, clean, 15, 25, 25, 10, 20},
         .reasons = {setTo(85)}},
        {.name = "room 0.5",
         .gap = 30,
         .room = 0.5,
         .want = {85, clean, 15, 25, 25, 10, 20},
         .reasons = {setTo(85)}},
        {.name = "room just under 0.5",
         .gap = 30,
         .room = 0.4999,
         .current = echo35,
         .want = {85, clean, 0, 25, 25, 10, 20},
         .reasons = {setTo(85)}},
        // Volume balance.
        {.name = "spread 12",
         .gap = 30,
         .spread = 12,
         .want = {85, clean, 0, 60, 25, 10, 20},
         .reasons = {setTo(85), quieter}},
        {.name = "spread just under 12",
         .gap = 30,
         .spread = 11.99,
         .want = {85, clean, 0, 40, 25, 10, 20},
         .reasons = {setTo(85)}},
        {.name = "spread 8",
         .gap = 30,
         .spread = 8,
         .want = {85, clean, 0, 40, 25, 10, 20},
         .reasons = {setTo(85)}},
        {.name = "spread just under 8",
         .gap = 30,
         .spread = 7.99,
         .want = {85, clean, 0, 25, 25, 10, 20},
         .reasons = {setTo(85)}},
        {.name = "spread 12 in a clean recording",
         .gap = 35,
         .spread = 12,
         .want = {30, clean, 0, 25, 25, 10, 20},
         .reasons = {alreadyClean}},
        // Clarity, warmth and sibilance.
        {.name = "high share just under -45",
         .gap = 35,
         .high = -45.01,
         .want = {30, clean, 0, 25, 45, 0, 20},
         .reasons = {alreadyClean, muffled}},
        {.name = "high share -45",
         .gap = 35,
         .high = -45,
         .want = {30, clean, 0, 25, 25, 10, 20},
         .reasons = {alreadyClean}},
        {.name = "sibilance just over -8",
         .gap = 35,
         .sibilance = -7.99,
         .want = {30, clean, 0, 25, 25, 10, 40},
         .reasons = {alreadyClean, sharp}},
        {.name = "sibilance -8",
         .gap = 35,
         .sibilance = -8,
         .want = {30, clean, 0, 25, 25, 10, 20},
         .reasons = {alreadyClean}},
        // Everything at once, and settings that are not numbers.
        {.name = "three reasons",
         .gap = 29.99,
         .spread = 12,
         .want = {85, pro, 0, 60, 25, 10, 20},
         .reasons = {setTo(85), proBest, quieter}},
        {.name = "four reasons",
         .gap = 29.99,
         .spread = 12,
         .high = -50,
         .want = {85, pro, 0, 60, 45, 0, 20},
         .reasons = {setTo(85), proBest, quieter, muffled}},
        {.name = "five reasons",
         .gap = 29.99,
         .room = 0.7,
         .spread = 12,
         .high = -50,
         .want = {85, pro, 35, 60, 45, 0, 20},
         .reasons = {setTo(85), proBest, someEcho, quieter, muffled}},
        {.name = "six reasons",
         .gap = 20,
         .sounds = std::vector<std::string>{"siren", "hum"},
         .room = 1.2,
         .spread = 15,
         .high = -50,
         .sibilance = -5,
         .current = kept,
         .want = {100, pro, 55, 60, 45, 0, 40},
         .reasons = {steadySound, heard("Siren"), echoey, quieter, muffled, sharp}},
        {.name = "current settings that are not numbers",
         .gap = 30,
         .current = broken,
         .want = {85, clean, 0, 25, 25, 10, 20},
         .reasons = {setTo(85)}},
    };

    // The outer loop runs every case with Pro available and again without it, using `withoutPro`
    // to rewrite each expectation.
    for (const bool proAvailable : {true, false}) {
        for (const auto& given : cases) {
            const Case c = proAvailable ? given : withoutPro(given);
            SCOPED_TRACE(std::string(c.name) + (proAvailable ? "" : ", without Vantor Pro"));
            const auto sounds = soundsOf(c);
            // The pointer refers to the local `sounds` optional, which lives until the end of this
            // iteration, past the call.
            const auto suggestion =
                SetupAdvisor::suggest(profileOf(c), sounds ? &*sounds : nullptr, c.current, proAvailable);

            // Starting from `c.current` means any field outside the seven must come back from
            // `suggest` unchanged. `sanitize` then normalises inherited values, such as the NaN
            // pauses in `broken`.
            SoundSettings want = c.current;
            want.noise = c.want.noise;
            want.engine = c.want.engine;
            want.echo = c.want.echo;
            want.level = c.want.level;
            want.clarity = c.want.clarity;
            want.warmth = c.want.warmth;
            want.sibilance = c.want.sibilance;
            want.sanitize();
            EXPECT_EQ(suggestion.settings, want);
            EXPECT_EQ(suggestion.reasons, c.reasons);
            // Every suggestion gives at least one reason and at most six. The "six reasons" case
            // reaches that upper limit.
            ASSERT_FALSE(suggestion.reasons.empty());
            EXPECT_LE(suggestion.reasons.size(), 6u);
        }
    }
}

TEST(SetupAdvisor, SteadyLabelsAreTheElevenSteadySounds) {
    // Uses the transparent `std::less<>` comparator, so the comparison requires `steadyLabels()`
    // to return exactly this set type.
    const std::set<std::string, std::less<>> expected{
        "hum",    "mains_hum",    "air_conditioner", "mechanical_fan", "white_noise",  "pink_noise",
        "static", "refrigerator", "hair_dryer",      "vacuum_cleaner", "engine_idling"};
    EXPECT_EQ(SetupAdvisor::steadyLabels(), expected);
}

// Values are compared after rounding to whole percents, with halves rounding away from zero. So
// 64.5 and 65.4 both give 65 and no line, while -0.4 rounds to 0 and matches the default echo of
// 0.
TEST(SettingsChange, DescribeWritesOneLinePerChangedWholePercent) {
    const SoundSettings natural;
    struct Row {
        const char* name;
        SoundSettings to;
        std::vector<std::string> lines;
        SoundSettings from = SoundSettings{};
    };
    // `from` defaults to natural settings, so most rows describe a change away from the defaults.
    // Rows that set `from` test the reverse direction.
    const std::vector<Row> rows{
        {"identical settings", natural, {}},
        {"both round to 65",
         adjusted(natural, [](auto& s) { s.noise = 65.4; }),
         {},
         adjusted(natural, [](auto& s) { s.noise = 64.5; })},
        {"64.4 to 65",
         natural,
         {"Background noise 64% \u2192 65%"},
         adjusted(natural, [](auto& s) { s.noise = 64.4; })},
        {"halves round away from zero",
         adjusted(natural, [](auto& s) { s.echo = 0.5; }),
         {"Room echo 0% \u2192 1%"}},
        {"just under a half rounds down", adjusted(natural, [](auto& s) { s.echo = 0.4999; }), {}},
        {"a small negative value rounds to 0", adjusted(natural, [](auto& s) { s.echo = -0.4; }), {}},
        {"the engine alone",
         adjusted(natural, [](auto& s) { s.engine = CleanupEngine::apple; }),
         {"Engine: WebRTC Noise Suppression"}},
        {"rumble and output are never described",
         adjusted(natural,
                  [](auto& s) {
                      s.removeRumble = false;
                      s.output = OutputLoudness::broadcast;
                  }),
         {}},
        {"every field, in the fixed order, the engine last",
         adjusted(natural,
                  [](auto& s) {
                      s.engine = CleanupEngine::pro;
                      s.pauses = 100;
                      s.warmth = 0;
                      s.sibilance = 40;
                      s.level = 60;
                      s.clarity = 45;
                      s.echo = 35;
                      s.noise = 100;
                  }),
         {"Background noise 65% \u2192 100%", "Room echo 0% \u2192 35%", "Speech clarity 25% \u2192 45%",
          "Volume balance 35% \u2192 60%", "Sharp S sounds 20% \u2192 40%", "Voice tone 10% \u2192 0%",
          "Quieter pauses 0% \u2192 100%", "Engine: Vantor Pro"}},
        {"back to Vantor Clean",
         natural,
         {"Engine: Vantor Clean"},
         adjusted(natural, [](auto& s) { s.engine = CleanupEngine::pro; })},
    };
    // An empty expected vector also checks that no line is produced for unchanged or undescribed
    // fields.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SettingsChange::describe(row.from, row.to), row.lines);
    }
}

TEST(SettingsChange, AppliedReplacesThePresentValuesAndSanitises) {
    const SoundSettings current =
        adjusted(SoundSettings::studio, [](auto& s) { s.output = OutputLoudness::mono; });

    // Expected results show out-of-range values being clamped: noise 140 becomes 100, echo -5
    // becomes 0, and NaN clarity becomes 0.
    SettingsChange change{.noise = 140, .echo = -5, .clarity = notANumber, .warmth = 33};
    EXPECT_FALSE(change.isEmpty());
    const SoundSettings applied = change.applied(current);
    EXPECT_EQ(applied, adjusted(current, [](auto& s) {
                  s.noise = 100;
                  s.echo = 0;
                  s.clarity = 0;
                  s.warmth = 33;
              }));

    // Each of the seven alone, reaching its own field only.
    double SoundSettings::*fields[]{&SoundSettings::noise, &SoundSettings::echo,      &SoundSettings::clarity,
                                    &SoundSettings::level, &SoundSettings::sibilance, &SoundSettings::warmth,
                                    &SoundSettings::pauses};
    // `values[k]` must name the same setting as `fields[k]`. Reordering one array without the
    // other would pair the wrong members.
    std::optional<double> SettingsChange::*values[]{
        &SettingsChange::noise,     &SettingsChange::echo,   &SettingsChange::clarity, &SettingsChange::level,
        &SettingsChange::sibilance, &SettingsChange::warmth, &SettingsChange::pauses};
    // Setting a single optional to 7 must make the change non-empty and alter only its paired
    // field.
    for (std::size_t k = 0; k < 7; ++k) {
        SCOPED_TRACE(k);
        SettingsChange one;
        one.*values[k] = 7;
        EXPECT_FALSE(one.isEmpty());
        EXPECT_EQ(one.applied(current), adjusted(current, [&](auto& s) { s.*fields[k] = 7; }));
    }

    // An empty change returns the settings sanitised.
    SoundSettings broken = current;
    // Gives the input one NaN field and one out-of-range field, so the test shows an empty change
    // still sanitises: pauses become 0 and level is clamped to 100.
    broken.pauses = notANumber;
    broken.level = 250;
    EXPECT_TRUE(SettingsChange{}.isEmpty());
    EXPECT_EQ(SettingsChange{}.applied(broken), adjusted(current, [](auto& s) {
                  s.pauses = 0;
                  s.level = 100;
              }));
}
