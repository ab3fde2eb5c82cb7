/*
 * Pins down Tighten::suggestions, which turns a timed transcript and a recording length into
 * filler, repetition and long-pause cuts. It also covers the CutSuggestion value those cuts use:
 * its ordering of times, id, titles and JSON form. It tests TimeFormat::wholeMilliseconds as well,
 * since ids are built from it. Table rows give words as text, start and end in seconds, and
 * expectCuts compares them to 1e-9 s.
 */
#include "Insights/Tighten.hpp"
#include "Transcript/TimeFormat.hpp"
#include "Values/DecodingError.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace oskel;

namespace {

using Kind = CutSuggestion::Kind;

struct Cut {
    Kind kind;
    double start, end;
    std::string label;
};

// ASSERT returns on a size mismatch, so the loop never indexes got past its end.
void expectCuts(const std::vector<CutSuggestion>& got, const std::vector<Cut>& want,
                const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].kind, want[i].kind) << what << " #" << i;
        EXPECT_NEAR(got[i].start, want[i].start, 1e-9) << what << " #" << i;
        EXPECT_NEAR(got[i].end, want[i].end, 1e-9) << what << " #" << i;
        EXPECT_EQ(got[i].label, want[i].label) << what << " #" << i;
    }
}

} // namespace

TEST(Tighten, SuggestsFillersRepetitionsAndLongPauses) {
    struct Row {
        std::string what;
        std::vector<TranscriptWord> words;
        double duration;
        std::vector<Cut> cuts;
    };
    // A filler cut runs from 0.03 s before the word to 0.03 s after it, clamped to 0, the
    // duration, the previous word's end and the next word's start: hmm at 0.5 to 0.8, after a word
    // ending at 0.49, gives 0.49 to 0.83.
    const Row rows[] = {
        {"empty", {}, 10, {}},
        {"one plain word", {{"Hello", 1, 2}}, 10, {}},
        {"one filler, limited by the duration", {{"Um,", 0.01, 0.2}}, 0.21, {{Kind::filler, 0, 0.21, "Um,"}}},
        {"filler first", {{"Um", 0.01, 0.2}, {"so", 0.5, 0.7}}, 3, {{Kind::filler, 0, 0.23, "Um"}}},
        {"filler last", {{"okay", 0, 0.4}, {"uh.", 1, 1.2}}, 1.22, {{Kind::filler, 0.97, 1.22, "uh."}}},
        {"filler with capital, accent and punctuation",
         {{"so", 0, 0.4}, {"\u00DAMM\u2026", 0.5, 0.8}, {"yes", 0.82, 1}},
         2,
         {{Kind::filler, 0.47, 0.82, "\u00DAMM\u2026"}}},
        {"filler cut never starts before the previous word's end",
         {{"so", 0, 0.49}, {"hmm", 0.5, 0.8}, {"yes", 1.2, 1.4}},
         2,
         {{Kind::filler, 0.49, 0.83, "hmm"}}},
        {"two fillers in a row are fillers, not a repetition",
         {{"uh", 1, 1.2}, {"uh", 1.3, 1.5}, {"right", 1.6, 2}},
         3,
         {{Kind::filler, 0.97, 1.23, "uh"}, {Kind::filler, 1.27, 1.53, "uh"}}},
        {"repeated, 0.5 s apart",
         {{"the", 1, 1.2}, {"the", 1.7, 1.9}},
         3,
         {{Kind::repeated, 0.97, 1.67, "the"}}},
        {"repeated, 0.7 s apart", {{"the", 1, 1.2}, {"the", 1.9, 2.1}}, 3, {}},
        {"repeated, exactly 0.6 s apart",
         {{"the", 0, 0.25}, {"the", 0.85, 1}},
         3,
         {{Kind::repeated, 0, 0.82, "the"}}},
        {"repeated across a sentence end, with other case and punctuation",
         {{"it.", 1, 1.2}, {"\"It", 1.4, 1.6}},
         3,
         {{Kind::repeated, 0.97, 1.37, "it."}}},
        {"three in a row give two cuts",
         {{"I", 1, 1.1}, {"I", 1.2, 1.3}, {"I", 1.4, 1.5}, {"think", 1.6, 1.9}},
         3,
         {{Kind::repeated, 0.97, 1.17, "I"}, {Kind::repeated, 1.17, 1.37, "I"}}},
        {"repetition cut shorter than 0.05 s is dropped",
         {{"a", 0.5, 0.9}, {"so", 1, 1.02}, {"so", 1.03, 1.2}},
         3,
         {}},
        {"punctuation-only words never repeat", {{"\u2014", 1, 1.1}, {"\u2014", 1.2, 1.3}}, 3, {}},
        {"silence of exactly 1.5 s", {{"end", 9.5, 10}, {"next", 11.5, 12}}, 20, {}},
        {"silence of 1.6 s",
         {{"end", 9.5, 10}, {"next", 11.6, 12}},
         20,
         {{Kind::pause, 10.3, 11.3, "1.6 s pause"}}},
        {"pause label rounds to one decimal",
         {{"end", 9.5, 10}, {"next", 12.34, 12.5}},
         20,
         {{Kind::pause, 10.3, 12.04, "2.3 s pause"}}},
        {"no cuts before the first word or after the last",
         {{"alone", 30, 31}, {"again", 31.1, 31.5}},
         100,
         {}},
        {"a filler followed by a long pause gives both, by start",
         {{"um", 1, 1.2}, {"well", 3, 3.5}},
         5,
         {{Kind::filler, 0.97, 1.23, "um"}, {Kind::pause, 1.5, 2.7, "1.8 s pause"}}},
        {"a repetition across a long pause is not one",
         {{"go", 1, 1.2}, {"go", 3, 3.2}},
         5,
         {{Kind::pause, 1.5, 2.7, "1.8 s pause"}}},
    };
    // A word repeated, ignoring case and punctuation, at most 0.6 s after its end gives a cut from
    // 0.03 s before the first to 0.03 s before the second, labelled with the first. Cuts under
    // 0.05 s are dropped: the two so give 0.97 to 1.00. A silence over 1.5 s gives a cut from 0.3
    // s after to 0.3 s before it, labelled with the gap to one decimal: 10 to 12.34 gives 10.3 to
    // 12.04, 2.3 s.
    for (const auto& row : rows)
        expectCuts(Tighten::suggestions(Transcript(row.words, "en-US"), row.duration), row.cuts, row.what);
}

TEST(Tighten, OnlyFoldedFillerFormsCount) {
    // Words match after case folding and punctuation removal, from a fixed set of spellings: umm
    // and mmm count, while hm, mmmm and ehm do not.
    for (const char* word : {"um", "Umm", "UH", "uhh", "uhm", "Er,", "erm", "ah", "Ahh!", "hmm", "mm", "mmm"})
        EXPECT_EQ(Tighten::suggestions(Transcript({{word, 1, 1.2}}, ""), 5).size(), 1u) << word;
    for (const char* word : {"umbrella", "a", "hm", "mmmm", "ehm", "..."})
        EXPECT_TRUE(Tighten::suggestions(Transcript({{word, 1, 1.2}}, ""), 5).empty()) << word;
}

TEST(CutSuggestion, KeepsEndAtOrAfterStartAndIsIdentifiedByKindAndMilliseconds) {
    const CutSuggestion reversed(Kind::pause, 5, 4, "x");
    EXPECT_EQ(reversed.end, 5);
    EXPECT_EQ(reversed.length(), 0);

    const CutSuggestion filler(Kind::filler, 12.3456, 12.5, "um");
    // The id is the kind's raw name, a hyphen and the start in whole milliseconds: 12.3456 s is
    // 12345.6 ms, which rounds to 12346.
    EXPECT_EQ(filler.id(), "filler-12346");
    EXPECT_EQ(filler.range(), (ClosedRange{12.3456, 12.5}));
    EXPECT_NEAR(filler.length(), 0.1544, 1e-12);
    EXPECT_EQ(CutSuggestion(Kind::repeated, 0.0625, 1, "").id(), "repeated-63"); // 62.5 ms: half goes up
    EXPECT_EQ(CutSuggestion(Kind::pause, 0, 1, "").id(), "pause-0");
    EXPECT_EQ(CutSuggestion(Kind::pause, std::numeric_limits<double>::quiet_NaN(), 1, "").id(), "pause-nan");

    EXPECT_EQ(title(Kind::filler), "Filler word");
    EXPECT_EQ(title(Kind::repeated), "Repeated word");
    EXPECT_EQ(title(Kind::pause), "Long pause");
    EXPECT_EQ(fromRaw<Kind>("repeated"), Kind::repeated);
    EXPECT_EQ(fromRaw<Kind>("Filler"), std::nullopt);
}

TEST(CutSuggestion, JsonKeepsKeyOrderAndStoresValuesAsTheyAre) {
    const CutSuggestion cut(Kind::pause, 10.3, 11.5, "1.8 s pause");
    // Keys come out in the order kind, start, end, label, and a whole double such as 2 is written
    // with no decimal point.
    EXPECT_EQ(cut.toJson().dump(), R"({"kind":"pause","start":10.3,"end":11.5,"label":"1.8 s pause"})");
    EXPECT_EQ(CutSuggestion::fromJson(nlohmann::json::parse(cut.toJson().dump())), cut);
    EXPECT_EQ(CutSuggestion(Kind::filler, 2, 3, "uh").toJson().dump(),
              R"({"kind":"filler","start":2,"end":3,"label":"uh"})");

    const auto stored =
        CutSuggestion::fromJson(nlohmann::json::parse(R"({"label":"um","end":1,"start":2,"kind":"filler"})"));
    EXPECT_EQ(stored.start, 2);
    EXPECT_EQ(stored.end, 1); // not put in order

    // An unknown kind, a time given as a string, a missing label and a non-object each throw
    // DecodingError.
    for (const char* bad : {R"({"kind":"cough","start":1,"end":2,"label":""})",
                            R"({"kind":"pause","start":"1","end":2,"label":""})",
                            R"({"kind":"pause","start":1,"end":2})", R"([])"})
        EXPECT_THROW(CutSuggestion::fromJson(nlohmann::json::parse(bad)), DecodingError) << bad;
}

TEST(TimeFormat, WholeMillisecondsRoundHalvesAwayFromZero) {
    // Halves round away from zero both ways, so 0.0625 gives 63 and -0.0625 gives -63. A negative
    // value that rounds to zero prints 0 with no sign, and values that are not finite print nan,
    // inf and -inf.
    const std::pair<double, const char*> rows[] = {
        {12.3456, "12346"},
        {12.4804, "12480"},
        {0.0625, "63"},
        {-0.0625, "-63"},
        {0.0624, "62"},
        {-0.0004, "0"},
        {0, "0"},
        {7200.0005, "7200001"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [seconds, text] : rows)
        EXPECT_EQ(TimeFormat::wholeMilliseconds(seconds), text) << seconds;
    // 1e300 s is 1e303 ms, a 1 followed by 303 zeros.
    EXPECT_EQ(TimeFormat::wholeMilliseconds(1e300).size(), 304u); // far beyond 64 bits, still exact
}

TEST(Tighten, TimesThatAreNotFiniteDoNotFail) {
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    std::vector<TranscriptWord> words{{"um", 1, 1.2}, {"go", 1.3, 1.5}, {"go", 1.6, 1.8}, {"uh", 3, 3.2}};
    // With an infinite duration and a NaN start on the last word, suggestions must still return;
    // the first cut is the um filler at 1 - 0.03 = 0.97 s, id filler-970.
    words[3].start = nan;
    const auto cuts = Tighten::suggestions(Transcript(words, ""), inf);
    ASSERT_FALSE(cuts.empty());
    EXPECT_EQ(cuts.front().id(), "filler-970");
    for (const auto& cut : cuts)
        EXPECT_FALSE(cut.id().empty());
}
