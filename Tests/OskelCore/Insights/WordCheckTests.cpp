/*
 * Checks WordCheck::compare, which takes an original and a cleaned transcript and reports places
 * where sure original words went missing or came out less clear. It does so through tables of
 * single-word rules, of grouping into places, and of transcripts of unequal length. Each row
 * builds both transcripts from TranscriptWord lists through the helpers below and compares the
 * whole issue vector, so the rows also fix each issue's order, time span, joined word text and
 * kind. The last test pins down how an issue's id is formed from its start time.
 */
#include "Insights/WordCheck.hpp"

#include <gtest/gtest.h>

using namespace oskel;

namespace {

using IssueKind = WordCheckIssue::Kind;
using Words = std::vector<TranscriptWord>;

// Wraps a word list in a Transcript tagged "en-US", so rows only need to spell out words.
Transcript transcript(Words words) {
    return Transcript(std::move(words), "en-US");
}

// Words of 0.3 s every 0.4 s from `from`, all recognised with the same confidence.
Words wordRun(std::initializer_list<const char*> texts, double from, std::optional<double> confidence) {
    Words out;
    for (const char* text : texts) {
        // Example: {"a", "b"} from 0 gives a at 0 to 0.3 and b at 0.4 to 0.7, leaving 0.1 s gaps,
        // well under the one-second grouping distance.
        out.emplace_back(text, from, from + 0.3, confidence);
        from += 0.4;
    }
    return out;
}

} // namespace

TEST(WordCheck, JudgesEachSureOriginalWordAgainstWhatOverlapsItAfterCleaning) {
    struct Row {
        std::string what;
        Words original, cleaned;
        std::vector<WordCheckIssue> issues;
    };
    // p is the original confidence. With p = 0.9 the rows place the less-clear line for a
    // same-word counterpart at p - 0.3 = 0.6: 0.5 is flagged, while 0.6 and 0.7 are not. For a
    // different word, 0.4 and no confidence are flagged, and 0.7 is not.
    const double p = 0.9;
    // The overlap rows bracket how much shared time makes a counterpart. For a 0.1 s word, 0.031 s
    // is enough and 0.029 s is not; for a 0.02 s word, 0.016 s is enough and 0.014 s is not.
    const Row rows[] = {
        {"both empty", {}, {}, {}},
        {"original without confidences", wordRun({"one", "two"}, 0, std::nullopt), {}, {}},
        {"confidence 0.59 is not checked", {{"word", 1, 1.5, 0.59}}, {}, {}},
        {"confidence 0.6 is checked", {{"word", 1, 1.5, 0.6}}, {}, {{1, 1.5, "word", IssueKind::missing}}},
        {"fillers and punctuation are not checked", {{"Um,", 1, 1.2, p}, {"\u2014", 1.3, 1.5, p}}, {}, {}},
        {"unchanged", wordRun({"Hello", "there."}, 0, p), wordRun({"Hello", "there."}, 0, p), {}},
        {"same word, other case and punctuation", {{"Hello,", 1, 1.5, p}}, {{"hello", 1, 1.5, p}}, {}},
        {"same word at 0.5",
         {{"word", 1, 1.5, p}},
         {{"word", 1, 1.5, 0.5}},
         {{1, 1.5, "word", IssueKind::lessClear}}},
        {"same word at 0.7", {{"word", 1, 1.5, p}}, {{"word", 1, 1.5, 0.7}}, {}},
        {"same word exactly at p - 0.3", {{"word", 1, 1.5, p}}, {{"word", 1, 1.5, p - 0.3}}, {}},
        {"same word without confidence", {{"word", 1, 1.5, p}}, {{"word", 1, 1.5}}, {}},
        {"the first same word decides",
         {{"word", 1, 1.5, p}},
         {{"word", 1, 1.3, 0.4}, {"word", 1.3, 1.5, 0.9}},
         {{1, 1.5, "word", IssueKind::lessClear}}},
        {"other word at 0.4",
         {{"word", 1, 1.5, p}},
         {{"ward", 1, 1.5, 0.4}},
         {{1, 1.5, "word", IssueKind::lessClear}}},
        {"other word at 0.7", {{"word", 1, 1.5, p}}, {{"ward", 1, 1.5, 0.7}}, {}},
        {"best of the other words counts",
         {{"word", 1, 1.5, p}},
         {{"ward", 1, 1.25, 0.2}, {"were", 1.25, 1.5, 0.8}},
         {}},
        {"other word without confidence",
         {{"word", 1, 1.5, p}},
         {{"ward", 1, 1.5}},
         {{1, 1.5, "word", IssueKind::lessClear}}},
        {"0.1 s word sharing 0.031 s", {{"a1", 1, 1.1, p}}, {{"a1", 1.069, 1.5, p}}, {}},
        {"0.1 s word sharing 0.029 s",
         {{"a1", 1, 1.1, p}},
         {{"a1", 1.071, 1.5, p}},
         {{1, 1.1, "a1", IssueKind::missing}}},
        {"0.02 s word sharing 0.016 s", {{"a1", 1, 1.02, p}}, {{"a1", 1.004, 1.5, p}}, {}},
        {"0.02 s word sharing 0.014 s",
         {{"a1", 1, 1.02, p}},
         {{"a1", 1.006, 1.5, p}},
         {{1, 1.02, "a1", IssueKind::missing}}},
        {"a cleaned word that ended earlier is no counterpart",
         {{"late", 10, 10.5, p}},
         {{"late", 7, 7.9, p}},
         {{10, 10.5, "late", IssueKind::missing}}},
        {"one cleaned word for several original words",
         {{"all", 1, 1.4, p}, {"right", 1.5, 2, p}},
         {{"alright", 1, 2, 0.8}},
         {}},
        {"words only in the cleaned transcript are not reported",
         wordRun({"a"}, 0, p),
         wordRun({"a", "b", "c"}, 0, p),
         {}},
    };
    // Each row is compared on its own and its description is streamed into the failure message, so
    // a failing row names itself while the other rows still run.
    for (const auto& row : rows)
        EXPECT_EQ(WordCheck::compare(transcript(row.original), transcript(row.cleaned)), row.issues)
            << row.what;
}

TEST(WordCheck, GroupsMarkedWordsAtMostOneSecondApart) {
    struct Row {
        std::string what;
        Words original, cleaned;
        std::vector<WordCheckIssue> issues;
    };
    // Gaps run from the end of one marked word to the start of the next: 2 to 3 is exactly 1.0 s
    // and joins, while 2 to 3.1 splits. A place's text is its original words joined by spaces with
    // punctuation kept. A place is missing if any word in it is missing, and less clear otherwise.
    const Row rows[] = {
        {"1.0 s apart: one place",
         {{"one", 1.5, 2, 0.9}, {"two", 3, 3.5, 0.9}},
         {},
         {{1.5, 3.5, "one two", IssueKind::missing}}},
        {"1.1 s apart: two places",
         {{"one", 1.5, 2, 0.9}, {"two,", 3.1, 3.5, 0.9}},
         {},
         {{1.5, 2, "one", IssueKind::missing}, {3.1, 3.5, "two,", IssueKind::missing}}},
        {"one missing among less clear words makes the place missing",
         {{"one", 1, 1.4, 0.9}, {"two", 1.5, 1.9, 0.9}, {"three", 2, 2.4, 0.9}},
         {{"one", 1, 1.4, 0.2}, {"three", 2, 2.4, 0.2}},
         {{1, 2.4, "one two three", IssueKind::missing}}},
        {"only less clear words",
         {{"one", 1, 1.4, 0.9}, {"two.", 1.5, 1.9, 0.9}},
         {{"one", 1, 1.4, 0.2}, {"too", 1.5, 1.9, 0.2}},
         {{1, 1.9, "one two.", IssueKind::lessClear}}},
        {"unchecked words between do not split a place",
         {{"one", 1, 1.4, 0.9}, {"uh", 1.5, 2, 0.9}, {"two", 2.1, 2.4, 0.9}},
         {{"uh", 1.5, 2, 0.9}},
         {{1, 2.4, "one two", IssueKind::missing}}},
        {"unchecked words between do not join places either",
         {{"one", 1, 1.4, 0.9}, {"uh", 1.5, 2.6, 0.9}, {"two", 2.7, 3, 0.9}},
         {{"uh", 1.5, 2.6, 0.9}},
         {{1, 1.4, "one", IssueKind::missing}, {2.7, 3, "two", IssueKind::missing}}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(WordCheck::compare(transcript(row.original), transcript(row.cleaned)), row.issues)
            << row.what;
}

TEST(WordCheck, TranscriptsOfDifferentLengths) {
    // Sixty words over 24 s; the cleaned sound lost everything from 8 s to 12 s, and its recognition
    // stopped at 20 s.
    std::vector<const char*> vocabulary{"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
    Words original, cleaned;
    // Word i starts at 0.4 i and cycles through the six names, so word 20 is charlie; every
    // original word has confidence 0.95 and is checked.
    for (int i = 0; i < 60; ++i) {
        const double start = i * 0.4;
        original.emplace_back(vocabulary[i % 6], start, start + 0.3, 0.95);
        // Keeps cleaned words that start before 8 s or from 12 s on, and drops all from 20 s.
        // Words 20 to 29 and 50 to 59 therefore lose their counterparts, which gives the two
        // places asserted below.
        if ((start < 8 || start >= 12) && start < 20)
            cleaned.emplace_back(vocabulary[i % 6], start, start + 0.3, 0.9);
    }
    const auto issues = WordCheck::compare(transcript(original), transcript(cleaned));
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0].kind, IssueKind::missing);
    EXPECT_DOUBLE_EQ(issues[0].start, 20 * 0.4);
    EXPECT_DOUBLE_EQ(issues[0].end, 29 * 0.4 + 0.3);
    EXPECT_EQ(issues[0].words, "charlie delta echo foxtrot alpha bravo charlie delta echo foxtrot");
    // The first place starts at 8.0 s, which is 8000 in whole milliseconds.
    EXPECT_EQ(issues[0].id(), "8000");
    EXPECT_DOUBLE_EQ(issues[1].start, 50 * 0.4);
    EXPECT_DOUBLE_EQ(issues[1].end, 59 * 0.4 + 0.3);

    // An empty cleaned transcript turns every checked word into one long missing place.
    const auto all = WordCheck::compare(transcript(original), {});
    // Consecutive words are only 0.1 s apart, so all sixty form a single place ending with word
    // 59.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, IssueKind::missing);
    EXPECT_DOUBLE_EQ(all[0].end, 59 * 0.4 + 0.3);

    // A cleaned transcript with more words than the original finds nothing.
    EXPECT_TRUE(
        WordCheck::compare(transcript(Words(original.begin(), original.begin() + 10)), transcript(original))
            .empty());
}

TEST(WordCheckIssue, IdIsTheStartInWholeMilliseconds) {
    // 12.3456 s is 12345.6 ms and rounds to 12346; 0.0625 s is 62.5 ms and comes out as 63, so a
    // half rounds up here.
    EXPECT_EQ((WordCheckIssue{12.3456, 13, "x", IssueKind::missing}.id()), "12346");
    EXPECT_EQ((WordCheckIssue{0.0625, 1, "x", IssueKind::missing}.id()), "63");
}
