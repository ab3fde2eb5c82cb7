// Show notes' parts of the transcript and the tidied lists: part boundaries, timed lines, over-long lines,
// and de-duplication by letter case.

#include "Insights/NotesText.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace oskel;

namespace {

// One sentence per entry: its words a second apart, each sentence ending with a full stop.
Transcript sentences(const std::vector<std::pair<double, std::vector<std::string>>>& spoken) {
    // Words start 0.5 seconds apart and last 0.4 seconds each; only the last word of an entry gets
    // its full stop.
    std::vector<TranscriptWord> words;
    for (const auto& [start, texts] : spoken) {
        double t = start;
        for (std::size_t i = 0; i < texts.size(); ++i, t += 0.5)
            words.emplace_back(texts[i] + (i + 1 == texts.size() ? "." : ""), t, t + 0.4);
    }
    return Transcript(std::move(words), "en_US");
}

// Each part holds a half-open range of word indices, the start time of its first word, and its
// lines joined by newlines. The limit is in characters, and each newline counts as one. A start of
// 75.4 s shows as [1:15], and a line longer than the limit still gets a part of its own.
TEST(NotesParts, LinesAreTimedAndJoinedWithinTheLimit) {
    // Lines: "[0:00] One two." (15), "[1:15] Three four." (18), "[1:20] Five." (12).
    const Transcript transcript = sentences({{0, {"One", "two"}}, {75.4, {"Three", "four"}}, {80, {"Five"}}});
    struct Case {
        const char* name;
        std::size_t limit;
        std::vector<NotesParts::Part> expected;
    };
    const Case cases[] = {
        {"all in one", 1000, {{{0, 5}, 0, "[0:00] One two.\n[1:15] Three four.\n[1:20] Five."}}},
        // 15 + 1 + 18 = 34 fits exactly; the third line would need 34 + 12 = 46.
        {"limit met exactly",
         34,
         {{{0, 4}, 0, "[0:00] One two.\n[1:15] Three four."}, {{4, 5}, 80, "[1:20] Five."}}},
        // 16 + 18 is over 33; the second part then takes 19 + 12 = 31.
        {"one under",
         33,
         {{{0, 2}, 0, "[0:00] One two."}, {{2, 5}, 75.4, "[1:15] Three four.\n[1:20] Five."}}},
        {"every line longer than the limit",
         5,
         {{{0, 2}, 0, "[0:00] One two."},
          {{2, 4}, 75.4, "[1:15] Three four."},
          {{4, 5}, 80, "[1:20] Five."}}},
    };
    // Each failure is tagged with its case name.
    for (const auto& c : cases)
        EXPECT_EQ(NotesParts::split(transcript, c.limit), c.expected) << c.name;
}

// The 500-word sentence alone runs past 2400 characters, so it forms a part by itself. The short
// sentences on either side get their own parts instead of joining it, and 400 s shows as [6:40].
TEST(NotesParts, AnOverLongLineStandsAloneAndItsNeighboursGoElsewhere) {
    std::vector<std::string> many(500, "word");
    const Transcript transcript = sentences({{0, {"Before", "it"}}, {10, many}, {400, {"After", "it"}}});
    const auto parts = NotesParts::split(transcript, 2400);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].text, "[0:00] Before it.");
    EXPECT_EQ(parts[1].range, (IndexRange{2, 502}));
    EXPECT_EQ(parts[1].start, 10);
    EXPECT_GT(parts[1].text.size(), 2400u);
    EXPECT_EQ(parts[2].text, "[6:40] After it.");
}

TEST(NotesParts, CountsCharactersNotBytes) {
    // "[0:00] " + 10 two-byte letters + "." is 18 characters but 28 bytes; two lines take 18 + 1 + 18.
    const Transcript transcript =
        sentences({{0, {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"}},
                   {5, {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"}}});
    // 37 holds both lines and their newline; 36 forces a second part.
    EXPECT_EQ(NotesParts::split(transcript, 37).size(), 1u);
    EXPECT_EQ(NotesParts::split(transcript, 36).size(), 2u);
}

TEST(NotesParts, NoWordsNoParts) {
    // An empty transcript yields no parts rather than one empty part.
    EXPECT_TRUE(NotesParts::split(Transcript{}, 2400).empty());
}

// Items are trimmed and stripped of surrounding quote marks before comparing, and those left empty
// are dropped. A later item equal to an earlier one, ignoring letter case, is dropped, and the
// first spelling is kept. The limit counts kept items, and an item over 200 characters is cut to
// 200 plus an ellipsis. Letter case is matched beyond ASCII too.
TEST(NotesTidy, CleansDropsRepeatsAndStopsAtTheLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> items;
        std::size_t limit;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"letter case repeats keep the first form", {"Budget", "budget", "BUDGET"}, 8, {"Budget"}},
        {"cleaned before comparing", {"\u201CBudget\u201D", " budget\n"}, 8, {"Budget"}},
        {"empty and blank items dropped", {"", "  ", "\"\"", "Plan"}, 8, {"Plan"}},
        {"the limit counts kept items", {"a", "A", "b", "c", "d"}, 3, {"a", "b", "c"}},
        {"non-ASCII case",
         {"\u00C9t\u00E9", "\u00E9t\u00E9", "\u0130stanbul"},
         8,
         {"\u00C9t\u00E9", "\u0130stanbul"}},
        {"capped at 200 characters", {std::string(210, 'x')}, 8, {std::string(200, 'x') + "\u2026"}},
    };
    // Each failure is tagged with its case name.
    for (const auto& c : cases)
        EXPECT_EQ(NotesTidy::list(c.items, c.limit), c.expected) << c.name;
}

} // namespace
