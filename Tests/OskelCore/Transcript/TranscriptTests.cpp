/*
 * Checks how transcripts are built, normalised, searched and re-timed, mostly through tables of
 * rows compared against expected values. A Transcript sorts its TranscriptWords by start, and
 * every query here depends on that order. Those queries are joining words into text, plain
 * folding, sentence splitting, looking up a word by time and matching phrases. TimeMap merges cuts
 * and moves times onto the shortened timeline, and Transcript::remapped uses it to move or drop
 * words. JSON decoding must sort words the same way construction does, because the captions built
 * from a decoded transcript rely on that order.
 */
#include "TestValues.hpp"
#include "Transcript/Captions.hpp"
#include "Transcript/Transcript.hpp"
#include "Values/DecodingError.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace oskel;

namespace {

using oskel::test::notANumber;

// Each word gets start t and end t + 0.3, with t advancing by 0.4, so three words span (0, 0.3),
// (0.4, 0.7) and (0.8, 1.1). The 0.1 s gaps stay far below the 1.2 s pause that splits sentences.
std::vector<TranscriptWord> wordsOf(std::initializer_list<const char*> transcriptTexts) {
    std::vector<TranscriptWord> out;
    double t = 0;
    for (const char* text : transcriptTexts) {
        out.emplace_back(text, t, t + 0.3);
        t += 0.4;
    }
    return out;
}

// Reads texts back in stored order, so comparing the result also checks the sort.
std::vector<std::string> transcriptTexts(const Transcript& transcript) {
    std::vector<std::string> out;
    for (const auto& w : transcript.words)
        out.push_back(w.text);
    return out;
}

} // namespace

// An end before the start, or a NaN end, is raised to the start.
TEST(TranscriptWord, KeepsEndAtOrAfterStart) {
    EXPECT_EQ(TranscriptWord("a", 2, 1).end, 2);
    EXPECT_EQ(TranscriptWord("a", 2, notANumber).end, 2);
    EXPECT_EQ(TranscriptWord("a", 1, 1).end, 1); // zero length is allowed
    TranscriptWord word("  x ", 1, 3, 0.5);
    EXPECT_EQ(word.text, "  x "); // the text is not looked at
    EXPECT_EQ(word.confidence, 0.5);
    // Equality compares the doubles directly, so a NaN start makes two otherwise identical words
    // unequal.
    EXPECT_NE(TranscriptWord("a", notANumber, 1), TranscriptWord("a", notANumber, 1)); // NaN equals nothing
}

TEST(Transcript, SortsWordsStablyByStart) {
    // "b" and "a" share start 1.0, and the stable sort keeps "b" first even though "a" ends
    // sooner; "c" at 0.5 moves to the front.
    Transcript t({{"b", 1.0, 1.2}, {"a", 1.0, 1.1}, {"c", 0.5, 2.0}}, "en-US");
    EXPECT_EQ(transcriptTexts(t), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(t.localeIdentifier, "en-US");
    EXPECT_TRUE(Transcript({}, "en-US").isEmpty());
    EXPECT_EQ(Transcript().text(), "");
}

TEST(Transcript, JoinSpacesWordsExceptBeforeClosingPunctuation) {
    struct Row {
        std::vector<TranscriptWord> words;
        const char* text;
    };
    // Words are trimmed of whitespace, including the no-break space but not line breaks, and empty
    // words vanish. No space is added before closing marks such as . , ! % ) … ; : ?, while "("
    // still gets its space before it.
    const Row rows[] = {
        {wordsOf({"Thanks,", "everyone", ".", "(aside", ")"}), "Thanks, everyone. (aside)"},
        {wordsOf({"Hi", "!", "100", "%", "(yes", ")"}), "Hi! 100% (yes)"},
        {wordsOf({" ", ""}), ""},
        {wordsOf({"  well  ", "\tdone\t"}), "well done"},
        {wordsOf({"so", "\u2026", ";", ":", "?"}), "so\u2026;:?"},
        {wordsOf({"said", "\"yes\"", "\u00A0ok"}), "said \"yes\" ok"}, // a no-break space is trimmed too
        {wordsOf({"a", "\nb"}), "a \nb"},                              // line breaks are not trimmed
        {wordsOf({"\u4F60\u597D", "\u4E16\u754C"}), "\u4F60\u597D \u4E16\u754C"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Transcript::join(row.words), row.text);
}

TEST(Transcript, PlainFoldsCaseAndDiacriticsAndKeepsLettersMarksAndNumbers) {
    struct Row {
        const char* in;
        const char* out;
    };
    // Folding lowercases, strips precomposed and combining diacritics, drops punctuation, symbols
    // and emoji, turns ß into "ss" and İ into "i".
    const Row rows[] = {
        {"Caf\u00E9!", "cafe"},
        {"Cafe\u0301", "cafe"}, // decomposed accent
        {"\u00C9COLE", "ecole"},
        {"don't", "dont"},
        {"don\u2019t", "dont"},
        {"e-mail", "email"},
        {"42%", "42"},
        {"-", ""},
        {"\u2014", ""},
        {"\u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1",
         "\u03BA\u03B1\u03BB\u03B7\u03BC\u03B5\u03C1\u03B1"},                              // Greek
        {"\u041F\u0420\u0418\u0412\u0415\u0422!", "\u043F\u0440\u0438\u0432\u0435\u0442"}, // Cyrillic
        {"\u0401\u043B\u043A\u0430", "\u0435\u043B\u043A\u0430"},       // Ё loses its diaeresis
        {"\u4F60\u597D\u4E16\u754C\u3002", "\u4F60\u597D\u4E16\u754C"}, // CJK, full stop dropped
        {"\u0661\u0662\u0663", "\u0661\u0662\u0663"},                   // Arabic-Indic digits
        {"Stra\u00DFe", "strasse"},
        {"\u0130stanbul", "istanbul"},
        {"\U0001F600 ok \u2764\uFE0F", "ok"}, // emoji go
        {"\U0001F44D\U0001F3FD", ""},
        {"", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Transcript::plain(row.in), row.out) << row.in;
    // The word's own plain() gives the same folding as Transcript::plain on its text.
    EXPECT_EQ(TranscriptWord("N\u00CFCE,", 0, 1).plain(), "nice");
    EXPECT_EQ(Transcript::plain("\xFF\xFEok"), "ok"); // malformed bytes are not letters
}

TEST(Transcript, SentencesEndAtMarksAndLongPauses) {
    struct Row {
        std::vector<TranscriptWord> words;
        std::vector<IndexRange> ranges;
    };
    // A sentence ends after a word whose last character is . ! ? or …, or before a gap of at least
    // 1.2 s. The gap from 0.5 to 1.7 is exactly 1.2 and splits, while 1.69 does not. "e.g." splits
    // too, since abbreviations are not recognised. A closing quote or trailing space hides the
    // mark.
    const Row rows[] = {
        {{{"Hi.", 0.0, 0.4}, {"there", 0.5, 0.9}}, {{0, 1}, {1, 2}}},
        {{{"so", 0.0, 0.5}, {"then", 1.7, 2.0}}, {{0, 1}, {1, 2}}}, // exactly 1.2 s
        {{{"so", 0.0, 0.5}, {"then", 1.69, 2.0}}, {{0, 2}}},
        {{{"e.g.", 0, 0.2}, {"this", 0.3, 0.4}}, {{0, 1}, {1, 2}}},
        {{{"Really?\u201D", 0, 0.2}, {"yes", 0.3, 0.4}}, {{0, 2}}}, // quote after the mark
        {{{"well. ", 0, 0.2}, {"yes", 0.3, 0.4}}, {{0, 2}}},        // trailing space
        {{{"wait\u2026", 0, 0.2}, {"ok!", 0.3, 0.4}, {"go", 0.5, 0.6}}, {{0, 1}, {1, 2}, {2, 3}}},
        {{{"\u4F60\u597D\u3002", 0, 0.2}, {"\u518D\u89C1", 0.3, 0.4}},
         {{0, 2}}}, // the ideographic full stop is not a mark here
        {{}, {}},
    };
    for (const auto& row : rows) {
        Transcript t(row.words, "en-US");
        std::vector<IndexRange> ranges;
        for (const auto& s : t.sentences())
            ranges.push_back(s.range);
        EXPECT_EQ(ranges, row.ranges) << t.text();
    }
    // "there." closes the first sentence, and the blank word forms its own sentence with empty
    // text. The 1.9 s gap from 1.1 to 3.0 then starts "Bye". Each sentence takes its first word's
    // start and its last word's end.
    Transcript t({{"Hello", 0.1, 0.4}, {"there.", 0.5, 0.9}, {" ", 1.0, 1.1}, {"Bye", 3.0, 3.3}}, "en-US");
    const std::vector<TranscriptSentence> expected{
        {{0, 2}, 0.1, 0.9, "Hello there."}, {{2, 3}, 1.0, 1.1, ""}, {{3, 4}, 3.0, 3.3, "Bye"}};
    EXPECT_EQ(t.sentences(), expected);
}

TEST(Transcript, WordIndexFindsTheLastWordStartedByThatTime) {
    Transcript t({{"a", 1, 2}, {"b", 3, 3}, {"c", 3, 3.5}, {"d", 5, 6}}, "en-US");
    struct Row {
        double time;
        std::optional<std::size_t> index;
    };
    // The result is the last word starting at or before the time, even after that word has ended:
    // 2.5 gives 0. At 3 both "b" and "c" start, and the later index 2 wins. A time before the
    // first start, or NaN, gives nullopt, while infinity gives the last word.
    const Row rows[] = {{0.5, std::nullopt},
                        {notANumber, std::nullopt},
                        {1, 0},
                        {1.5, 0},
                        {2.5, 0},
                        {3, 2},
                        {4.9, 2},
                        {5, 3},
                        {100, 3},
                        {std::numeric_limits<double>::infinity(), 3}};
    for (const auto& row : rows)
        EXPECT_EQ(t.wordIndex(row.time), row.index) << row.time;
    EXPECT_EQ(Transcript({{"x", 2, 3}}, "").wordIndex(10), 0u);
    EXPECT_EQ(Transcript().wordIndex(0), std::nullopt);
}

TEST(Transcript, MatchesFindPhrasesAsTheyAreTyped) {
    struct Row {
        std::vector<TranscriptWord> words;
        const char* query;
        std::vector<IndexRange> hits;
    };
    // The query is folded and split into terms. Each term but the last must equal a consecutive
    // word's plain form, and the last need only be a prefix. Overlapping hits are all reported. A
    // word that folds to nothing, such as a dash or an emoji, breaks the phrase rather than being
    // skipped. A query of only spaces or punctuation finds nothing.
    const Row rows[] = {
        {wordsOf({"new", "York,"}), "NEW yo", {{0, 2}}},
        {wordsOf({"new", "\u2014", "york"}), "new york", {}},
        {wordsOf({"a", "a", "a"}), "a a", {{0, 2}, {1, 3}}},
        {wordsOf({"a"}), "a a", {}},
        {wordsOf({"a", "b"}), "   \t\n", {}},
        {wordsOf({"a", "b"}), "- !", {}},
        {wordsOf({"I", "don\u2019t", "know"}), "dont kn", {{1, 3}}},
        {wordsOf({"I", "don't", "know"}), "don\u2019t", {{1, 2}}},
        {wordsOf({"an", "e-mail", "came"}), "email", {{1, 2}}},
        {wordsOf({"Caf\u00E9", "Noir"}), "cafe\u0301 n", {{0, 2}}},
        {wordsOf({"\u041F\u0440\u0438\u0432\u0435\u0442", "\u043C\u0438\u0440"}),
         "\u043F\u0440\u0438",
         {{0, 1}}},
        {wordsOf({"\u4F60\u597D\u4E16\u754C"}),
         "\u4F60\u597D",
         {{0, 1}}}, // CJK without spaces: a prefix of the word
        {wordsOf({"\u4F60\u597D\u4E16\u754C"}), "\u4E16\u754C", {}},
        {wordsOf({"love", "\u2764\uFE0F", "it"}), "love it", {}}, // an emoji word breaks the phrase
        {wordsOf({"Thanks", "everyone"}), "thanks ", {{0, 1}}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Transcript(row.words, "").matches(row.query), row.hits) << row.query;
}

TEST(TimeMap, MergesCutsAndMapsTimesOntoTheCutTimeline) {
    // Cuts are sorted and merged: {2.5, 2.8} falls inside {2, 3}, and the zero-length {7, 7} is
    // dropped, leaving 2 s removed.
    TimeMap map({{5, 6}, {2, 3}, {2.5, 2.8}, {7, 7}});
    EXPECT_EQ(map.cuts(), (std::vector<ClosedRange>{{2, 3}, {5, 6}}));
    EXPECT_EQ(map.removed(), 2);
    struct Row {
        double in;
        std::optional<double> out;
    };
    // Times before the first cut stay put, and times strictly inside a cut have no new time. Other
    // times move back by the length cut before them: 3 gives 2 and 4 gives 3, both edges of a cut
    // collapse together (2 and 3 both give 2, 5 and 6 both give 4), and 7 gives 5.
    const Row rows[] = {{1, 1}, {2, 2},  {2.5, std::nullopt}, {3, 2}, {4, 3}, {5, 4}, {6, 4},
                        {7, 5}, {-1, -1}};
    for (const auto& row : rows)
        EXPECT_EQ(map.newTime(row.in), row.out) << row.in;
    for (double t : {-3.0, 0.0, 12.5, 1e9})
        EXPECT_EQ(TimeMap::identity().newTime(t), t);
    EXPECT_EQ(TimeMap::identity().removed(), 0);
    // identity() returns the same object on every call.
    EXPECT_EQ(&TimeMap::identity(), &TimeMap::identity());
}

TEST(Transcript, RemappedMovesWordsAfterCutsAndDropsWordsInsideThem) {
    Transcript t(
        {{"a", 1.5, 2.5, 0.9}, {"b", 2.5, 3.5}, {"c", 3.0, 3.4, 0.8}, {"d", 1.0, 4.0}, {"e", 2.0, 3.0}},
        "de-DE");
    // Sorted input is d, a, e, b, c. Words "a" (1.5) and "b" (2.5) start inside the cut and are
    // dropped. "e" starts on the cut's edge and shrinks to 2..2, "d" spans the cut and becomes
    // 1..3, and "c" moves to 2.0..2.4 with its confidence kept. The result keeps that input order.
    Transcript r = t.remapped(TimeMap({{2, 3}}));
    const std::vector<TranscriptWord> expected{{"d", 1.0, 3.0}, {"e", 2.0, 2.0}, {"c", 2.0, 2.4, 0.8}};
    EXPECT_EQ(r.words, expected);
    EXPECT_EQ(r.localeIdentifier, "de-DE");
    EXPECT_EQ(t.remapped(TimeMap::identity()), t);
    EXPECT_TRUE(Transcript().remapped(TimeMap({{0, 1}})).isEmpty());
}

TEST(Transcript, JsonRoundTripsAndRejectsMissingOrWrongValues) {
    Transcript t({{"Hello,", 0.25, 0.5, 0.75}, {"world", 0.6, 1.0}}, "en-GB");
    // Words come before the locale, an absent confidence is left out, and whole-number doubles are
    // written without a fraction, as in "end":1.
    const std::string text = t.encode();
    EXPECT_EQ(text, R"({"words":[{"text":"Hello,","start":0.25,"end":0.5,"confidence":0.75},)"
                    R"({"text":"world","start":0.6,"end":1}],"localeIdentifier":"en-GB"})");
    EXPECT_EQ(Transcript::decode(text), t);

    // Stored values are kept as they are (no end fix-up; a null confidence is absent), in time order.
    auto stored = Transcript::decode(
        R"({"words":[{"text":"b","start":2,"end":1,"confidence":null},{"text":"a","start":0,"end":1}],"localeIdentifier":""})");
    EXPECT_EQ(stored.words[1].text, "b");
    EXPECT_EQ(stored.words[1].end, 1);
    EXPECT_FALSE(stored.words[1].confidence);

    // Each of these must throw DecodingError: a missing key, a wrongly typed value, a null locale,
    // a non-object root or truncated JSON.
    const char* bad[] = {
        R"({"words":[]})",
        R"({"localeIdentifier":"en"})",
        R"({"words":{},"localeIdentifier":"en"})",
        R"({"words":[{"text":"a","start":0}],"localeIdentifier":"en"})",
        R"({"words":[{"text":1,"start":0,"end":1}],"localeIdentifier":"en"})",
        R"({"words":[{"text":"a","start":"0","end":1}],"localeIdentifier":"en"})",
        R"({"words":[{"text":"a","start":0,"end":1,"confidence":"high"}],"localeIdentifier":"en"})",
        R"({"words":[],"localeIdentifier":null})",
        R"([])",
        R"({"words":)",
    };
    for (const char* json : bad)
        EXPECT_THROW(Transcript::decode(json), DecodingError) << json;
}

TEST(Transcript, DecodingSortsHandEditedWordsAsConstructionDoes) {
    // Out of order, with two equal starts stored as "c" then "d".
    const auto decoded = Transcript::decode(
        R"({"words":[{"text":"five","start":5,"end":6},{"text":"c","start":3,"end":3.5},)"
        R"({"text":"d","start":3,"end":4},{"text":"one","start":1,"end":2}],"localeIdentifier":"en-US"})");
    EXPECT_EQ(transcriptTexts(decoded), (std::vector<std::string>{"one", "c", "d", "five"}));
    // Rebuilding from the decoded words must change nothing, so decoding and construction sort
    // alike.
    EXPECT_EQ(decoded, Transcript(decoded.words, "en-US"));
    EXPECT_EQ(decoded.wordIndex(1.5), 0u);
    EXPECT_EQ(decoded.wordIndex(5.5), 3u);

    // The captions made from it run forward in time.
    const auto cues = Captions::cues(decoded);
    ASSERT_FALSE(cues.empty());
    // Every cue must run forward, and no cue may start before the previous one ends.
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_LE(cues[i].start, cues[i].end) << i;
        if (i > 0) {
            EXPECT_LE(cues[i - 1].end, cues[i].start) << i;
        }
    }
    // An unsorted transcript would yield a cue running backward from 5 s to 3 s in the SRT text.
    EXPECT_EQ(Captions::srt(cues).find("00:00:05,000 --> 00:00:03,000"), std::string::npos);
}

TEST(Transcript, PlainAsciiFoldsAsTheFullFoldingDoes) {
    // An accented letter sends the text through the full Unicode folding; it must agree character by
    // character with the quick path plain ASCII takes.
    std::string all;
    // Appending é forces the full Unicode path, and é folds to "e". Each ASCII character, and then
    // all 128 together, must fold the same as on the quick path.
    for (int c = 0; c < 128; ++c) {
        const std::string one(1, static_cast<char>(c));
        all += one;
        EXPECT_EQ(Transcript::plain(one) + "e", Transcript::plain(one + "\u00E9")) << c;
    }
    EXPECT_EQ(Transcript::plain(all) + "e", Transcript::plain(all + "\u00E9"));
    // Apostrophes, hyphens, commas, spaces, "#" and "!" are all removed, and letters and digits
    // are kept in lowercase.
    EXPECT_EQ(Transcript::plain("Don't STOP, e-mail #42!"), "dontstopemail42");
}
