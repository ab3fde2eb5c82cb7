/*
 * Pins down how word fixes and transcript corrections change a recognised transcript. It covers
 * comparison forms and whole-word matching, how edge punctuation and timing carry into replacement
 * words, retyping timed sentences, and the JSON forms of both kinds of fix. Small helpers build
 * transcripts with evenly spaced word times; the tests run them through TC::replace,
 * TC::replaceSpan or TC::apply and compare texts, times and confidence. apply runs usable word
 * fixes first, then corrections in order, each one seeing the words the earlier ones left. It can
 * also report the indices of corrections it set aside.
 */
#include "TestValues.hpp"
#include "Transcript/TranscriptCorrections.hpp"
#include "Values/DecodingError.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>

using namespace oskel;
namespace TC = TranscriptCorrections;

namespace {

using oskel::test::inf;

// Words start 0.4 s apart, last 0.3 s and all carry confidence 0.9, so rows built with this helper
// differ only in text.
std::vector<TranscriptWord> correctionWords(std::initializer_list<const char*> wordTexts) {
    std::vector<TranscriptWord> out;
    double t = 0;
    for (const char* text : wordTexts) {
        out.emplace_back(text, t, t + 0.3, 0.9);
        t += 0.4;
    }
    return out;
}

// Drops times and confidence so rows can compare only the resulting texts.
std::vector<std::string> wordTexts(const std::vector<TranscriptWord>& words) {
    std::vector<std::string> out;
    for (const auto& w : words)
        out.push_back(w.text);
    return out;
}

using Texts = std::vector<std::string>;

} // namespace

// Any character that is not a letter, mark or number splits words, so the apostrophe makes "don't"
// two forms and the heart emoji vanishes. Case and accents fold away, ß becomes ss, and a script
// written without spaces stays a single word.
TEST(TranscriptCorrections, NormalizeTurnsEveryOtherCharacterIntoAWordBreak) {
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"New-York!", "new york"},
        {"  Dr.  Who ", "dr who"},
        {"...", ""},
        {"", ""},
        {"don't", "don t"}, // unlike plain, which gives "dont"
        {"Caf\u00E9 cre\u0300me", "cafe creme"},
        {"\u0391\u03B8\u03AE\u03BD\u03B1", "\u03B1\u03B8\u03B7\u03BD\u03B1"},
        {"\u041C\u043E\u0441\u043A\u0432\u0430-\u0441\u0438\u0442\u0438",
         "\u043C\u043E\u0441\u043A\u0432\u0430 \u0441\u0438\u0442\u0438"},
        {"\u6771\u4EAC\u30BF\u30EF\u30FC", "\u6771\u4EAC\u30BF\u30EF\u30FC"}, // one word without spaces
        {"I \u2764\uFE0F NY", "i ny"},
        {"Stra\u00DFe", "strasse"},
        {"a\tb\nc", "a b c"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TC::normalize(row.in), row.out) << row.in;
    // pieces splits on white space only and keeps punctuation attached, unlike normalize.
    EXPECT_EQ(TC::pieces("  New\tYork \n City. "), (Texts{"New", "York", "City."}));
    EXPECT_TRUE(TC::pieces(" \n\t").empty());
}

// Ranges are half-open word indices. A hyphenated word can match two target words, a lone dash
// between words is skipped, and a longer word never matches its prefix. Repeats match leftmost
// without overlap: "a a a" yields only 0..2. "new new york" matches from index 1, since the run
// starting at index 0 joins to "new new".
TEST(TranscriptCorrections, MatchesAreWholeWordsLeftmostAndNeverOverlap) {
    struct Row {
        std::vector<TranscriptWord> words;
        const char* find;
        std::vector<IndexRange> ranges;
    };
    const Row rows[] = {
        {correctionWords({"I", "love", "New-York"}), "new york", {{2, 3}}},
        {correctionWords({"new", "\u2014", "york"}), "new york", {{0, 3}}},
        {correctionWords({"new", "yorkshire"}), "new york", {}},
        {correctionWords({"a", "a", "a"}), "a a", {{0, 2}}},
        {correctionWords({"a", "b"}), "", {}},
        {correctionWords({"a", "b"}), "?!", {}},
        {{}, "a", {}},
        {correctionWords({"\u2014", "new", "york,", "new", "York!"}), "New York", {{1, 3}, {3, 5}}},
        {correctionWords({"don't", "go"}), "don\u2019t", {{0, 1}}},
        {correctionWords({"don", "t", "go"}), "don't", {{0, 2}}},
        {correctionWords({"e-mail", "me"}), "e mail", {{0, 1}}},
        {correctionWords({"email", "me"}), "e-mail", {}},
        {correctionWords({"\u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1", "\u03C3\u03B1\u03C2"}),
         "\u03BA\u03B1\u03BB\u03B7\u03BC\u03B5\u03C1\u03B1",
         {{0, 1}}},
        {correctionWords({"\u6771\u4EAC\u30BF\u30EF\u30FC"}), "\u6771\u4EAC", {}}, // never part of a word
        {correctionWords({"new", "new", "york"}), "new york", {{1, 3}}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TC::matches(row.find, row.words), row.ranges) << row.find;
}

// In these rows $ and + are not edge punctuation while % and _ are. A word made only of
// punctuation ("--") reports the whole run at both ends.
TEST(TranscriptCorrections, EdgePunctuationIsTheRunOfPunctuationAtEachEnd) {
    struct Row {
        const char* word;
        const char* lead;
        const char* trail;
    };
    const Row rows[] = {
        {"(Colour,", "(", ","},
        {"\u201CHi!\u201D", "\u201C", "!\u201D"},
        {"word", "", ""},
        {"$5", "", ""},
        {"+1", "", ""},
        {"50%", "", "%"},
        {"\u00BFQu\u00E9?", "\u00BF", "?"},
        {"so\u2026", "", "\u2026"},
        {"--", "--", "--"},
        {"_x_", "_", "_"},
        {"", "", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(TC::leadingPunctuation(row.word), row.lead) << row.word;
        EXPECT_EQ(TC::trailingPunctuation(row.word), row.trail) << row.word;
    }
}

TEST(TranscriptCorrections, ReplaceCarriesPunctuationAndSharesOutTheTime) {
    const std::vector<TranscriptWord> words{{"I", 0.0, 0.2, 0.9},
                                            {"love", 0.3, 0.6, 0.9},
                                            {"new", 0.7, 0.9, 0.9},
                                            {"york.", 1.0, 1.4, 0.9},
                                            {"Yes", 2.0, 2.3, 0.9}};
    // One match of two old words becomes three new words, and the full stop trailing the last old
    // word moves onto the last new word.
    auto result = TC::replace("new york", "New York City", words);
    EXPECT_EQ(result.count, 1u);
    ASSERT_EQ(wordTexts(result.words), (Texts{"I", "love", "New", "York", "City.", "Yes"}));
    // The matched span 0.7…1.4 s is shared by characters of the final words, with the carried full
    // stop counted: 3 + 4 + 5 = 12. "New" therefore ends at 0.7 + 0.7·3/12 = 0.875, and "York"
    // ends at 0.7 + 0.7·7/12.
    const double expected[][2] = {{0.7, 0.875}, {0.875, 0.7 + 0.7 * 7 / 12}, {0.7 + 0.7 * 7 / 12, 1.4}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(result.words[2 + k].start, expected[k][0], 1e-12);
        EXPECT_NEAR(result.words[2 + k].end, expected[k][1], 1e-12);
        EXPECT_FALSE(result.words[2 + k].confidence);
    }
    // The last new word ends exactly where the matched words ended, with no drift from summing
    // shares.
    EXPECT_EQ(result.words[4].end, 1.4);

    struct Row {
        std::vector<TranscriptWord> words;
        const char* find;
        const char* with;
        Texts out;
        std::size_t count;
    };
    // The replacement's own edge punctuation wins on the side where it has some, as in the „…“ and
    // « rows; otherwise the old word's punctuation is carried over. A replacement that is only
    // white space changes nothing and counts zero. Accents fold when matching, so "cafes" finds
    // "Cafés!".
    const Row rows[] = {
        {correctionWords({"(Colour,"}), "colour", "color", {"(color,"}, 1},
        {correctionWords({"\u201Cpod", "cast\u201D"}),
         "pod cast",
         "\u201Epodcast\u201C",
         {"\u201Epodcast\u201C"},
         1},
        {correctionWords({"say", "\u201Chi\u201D"}), "hi", "\u00ABhello", {"say", "\u00ABhello\u201D"}, 1},
        {correctionWords({"teh", "cat", "teh."}), "teh", "the", {"the", "cat", "the."}, 2},
        {correctionWords({"gonna", "go"}), "gonna", "going to", {"going", "to", "go"}, 1},
        {correctionWords({"a", "b"}), "c", "d", {"a", "b"}, 0},
        {correctionWords({"a", "b"}), "a", " \n", {"a", "b"}, 0},
        {correctionWords({"Caf\u00E9s!"}), "cafes", "caf\u00E9s", {"caf\u00E9s!"}, 1},
        {correctionWords({"\u041C\u043E\u0441\u043A\u0432\u0430,"}),
         "\u043C\u043E\u0441\u043A\u0432\u0430",
         "\u041C\u043E\u0441\u043A\u0432\u0430-\u0421\u0438\u0442\u0438",
         {"\u041C\u043E\u0441\u043A\u0432\u0430-\u0421\u0438\u0442\u0438,"},
         1},
    };
    for (const auto& row : rows) {
        auto r = TC::replace(row.find, row.with, row.words);
        EXPECT_EQ(wordTexts(r.words), row.out) << row.find;
        EXPECT_EQ(r.count, row.count) << row.find;
    }
}

TEST(TranscriptCorrections, OneForOneReplacementKeepsTimesAndConfidenceOnlyWhenUnchanged) {
    const std::vector<TranscriptWord> words{{"Colour,", 1, 1.5, 0.8}, {"next", 2, 2.5, 0.7}};
    auto changed = TC::replace("colour", "color", words);
    // A change to the text keeps the old word's start and end but drops its confidence.
    EXPECT_EQ(changed.words[0], TranscriptWord("color,", 1, 1.5));
    auto same = TC::replace("colour", "Colour", words); // with the carried comma it equals the old text
    EXPECT_EQ(same.words, words);
    // A match that leaves the text as it was still counts as one replacement.
    EXPECT_EQ(same.count, 1u);
}

TEST(TranscriptCorrections, TimedSharesTheSpanByCharactersAndStopsAtTheLimit) {
    const std::vector<TranscriptWord> old{{"ab", 1.0, 1.5}, {"cd", 1.6, 2.0}};
    // Three pieces over 1.0...2.0 weighted 1, 2 (an accented letter counts once), 1.
    const std::vector<std::string> pieces{"x", "e\u0301\u00E9", "\U0001F44D\U0001F3FD"};
    // With an infinite limit the shares are 1, 2 and 1 quarters of 1.0…2.0, so the ends fall at
    // 1.25, 1.75 and 2.0.
    auto out = TC::timed(pieces, old, inf);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_DOUBLE_EQ(out[0].start, 1.0);
    EXPECT_DOUBLE_EQ(out[0].end, 1.25);
    EXPECT_DOUBLE_EQ(out[1].end, 1.75);
    EXPECT_DOUBLE_EQ(out[2].end, 2.0);

    // A limit before some shares' starts pulls those starts back; their ends stay.
    auto limited = TC::timed(pieces, old, 1.5);
    EXPECT_DOUBLE_EQ(limited[1].start, 1.25);
    EXPECT_DOUBLE_EQ(limited[2].start, 1.5);
    EXPECT_DOUBLE_EQ(limited[2].end, 2.0);

    // No span: every word sits at the first old word's start.
    const std::vector<TranscriptWord> point{{"a", 3, 3}, {"b", 2, 2}};
    for (const auto& w : TC::timed(std::vector<std::string>{"x"}, point, inf)) {
        EXPECT_EQ(w.start, 3);
        EXPECT_EQ(w.end, 3);
    }
    // With no old words there is nothing to time, so no words come out.
    EXPECT_TRUE(TC::timed(pieces, {}, inf).empty());
}

TEST(TranscriptCorrections, ReplaceSpanRetypesTheWordsWhoseMidpointsLieInside) {
    const std::vector<TranscriptWord> words{
        {"before", 0.5, 0.7}, {"a", 0.98, 1.02}, {"b", 1.3, 1.5}, {"c", 1.95, 2.05}, {"d", 2.00, 2.04}};
    // Midpoints: "a" at 1.0, "b" at 1.4 and "c" at 2.0 lie in 1.0…2.0 with both ends included,
    // while "d" at 2.02 does not. The new words take their span, 0.98…2.05, from the words they
    // replace.
    auto out = TC::replaceSpan(1.0, 2.0, "  One two. ", words);
    ASSERT_TRUE(out);
    EXPECT_EQ(wordTexts(*out), (Texts{"before", "One", "two.", "d"}));
    EXPECT_DOUBLE_EQ((*out)[1].start, 0.98);
    EXPECT_DOUBLE_EQ((*out)[2].end, 2.05);
    EXPECT_LE((*out)[2].start, 2.0); // no later than the next word

    // Text that is only white space, and a span holding no word midpoints, both give no result, so
    // a caller can tell the retyping did not happen.
    EXPECT_FALSE(TC::replaceSpan(1.0, 2.0, " \n", words));
    EXPECT_FALSE(TC::replaceSpan(5.0, 6.0, "gone", words));
    // Words between the first and last inside are replaced whatever their midpoints.
    const std::vector<TranscriptWord> wide{{"a", 1.0, 1.1}, {"long", 0.0, 9.0}, {"b", 1.8, 1.9}};
    // "long" has its midpoint at 4.5, outside the span, but lies between "a" and "b", so it goes
    // too.
    EXPECT_EQ(wordTexts(*TC::replaceSpan(1.0, 2.0, "x", wide)), Texts{"x"});
}

TEST(TranscriptCorrections, ApplyRunsUsableFixesThenCorrectionsInOrder) {
    Transcript recognised({{"we", 0, 0.2},
                           {"use", 0.3, 0.5},
                           {"pod", 0.6, 0.8},
                           {"cast", 0.9, 1.1},
                           {"daily.", 1.2, 1.5},
                           {"Bye", 3.0, 3.3}},
                          "en-US");
    const std::vector<WordFix> fixes{WordFix(Uuid::random(), "pod cast", "podcast"),
                                     WordFix(Uuid::random(), "...", "x"), WordFix(Uuid::random(), "we", "")};
    const std::vector<TranscriptCorrection> corrections{
        TranscriptCorrection::replace("podcast", "Podcast"),     // sees the fix's result
        TranscriptCorrection::sentence(2.9, 3.4, "Goodbye now"), // a retyped sentence
        TranscriptCorrection::sentence(7, 8, "lost"),            // nothing there any more: skipped
    };
    // The fixes run first: "pod cast" becomes "podcast". The "..." fix (no word characters) and
    // the "we" fix (empty replacement) are unusable and skipped, so "we" stays. The replace
    // correction then sees "podcast", the 2.9…3.4 sentence retypes "Bye", and the 7…8 sentence
    // finds no words.
    Transcript shown = TC::apply(fixes, corrections, recognised);
    EXPECT_EQ(shown.text(), "we use Podcast daily. Goodbye now");
    EXPECT_EQ(shown.localeIdentifier, "en-US");

    const std::vector<WordFix> noChange{WordFix(Uuid::random(), "use", "use")};
    // A fix that changes nothing, and no fixes at all, both leave the transcript equal to the
    // recognition.
    EXPECT_EQ(TC::apply(noChange, {}, recognised), recognised);
    EXPECT_EQ(TC::apply({}, {}, recognised), recognised);
}

namespace {

// One reading of the same speech: its words from `start` on, each `step` seconds after the one before.
std::vector<TranscriptWord> spokenWords(std::string_view text, double start, double step) {
    std::vector<TranscriptWord> out;
    for (const auto& piece : TC::pieces(text)) {
        // Each word lasts 80% of the step, leaving a gap before the next.
        out.emplace_back(piece, start, start + step * 0.8);
        start += step;
    }
    return out;
}

// Stretches are joined as given, with no re-timing, so each case controls its own word times.
Transcript recognition(std::initializer_list<std::vector<TranscriptWord>> stretches) {
    std::vector<TranscriptWord> words;
    for (const auto& stretch : stretches)
        words.insert(words.end(), stretch.begin(), stretch.end());
    return Transcript(std::move(words), "en-US");
}

} // namespace

// The original's recognition and the cleaned sound's tell the same speech with other word times and
// sentence ends; a retyped sentence follows its words, or is set aside, never lands on others.
TEST(TranscriptCorrections, ASentenceFixFollowsItsWordsIntoAnotherRecognition) {
    const std::string before =
        "It was made amiable He was not an ill-disposed young man, unless to be rather "
        "cold hearted and rather selfish is to be ill-disposed.";
    const std::string sentence = "He's not a young man.";
    const std::string after = "And Mr. John Dashwood had then no thoughts for them.";
    // The sentence starts at 84 s, after the first stretch ends, so original.sentences() finds it
    // as a sentence of its own.
    const Transcript original = recognition(
        {spokenWords(before, 62, 0.55), spokenWords(sentence, 84, 0.4), spokenWords(after, 86.2, 0.4)});
    // The cleaned sound's words come out later and at another pace; its sentences end elsewhere.
    const Transcript cleaned =
        recognition({spokenWords(before + " Himself", 62.2, 0.56), spokenWords(sentence, 84.7, 0.36),
                     spokenWords(after, 86.4, 0.38)});
    const Transcript misheard =
        recognition({spokenWords(before, 62, 0.55), spokenWords("He is not a young man.", 84.2, 0.4),
                     spokenWords(after, 86.6, 0.4)});
    const Transcript elsewhere = recognition(
        {spokenWords(before, 62, 0.55), spokenWords(after, 84.2, 0.4), spokenWords(sentence, 120, 0.4)});
    const Transcript twice = recognition({spokenWords(sentence, 70, 0.4), spokenWords(before, 72, 0.55),
                                          spokenWords(sentence, 95, 0.4), spokenWords(after, 97.5, 0.4)});

    // Made on the original's sentence as shown.
    const auto sentences = original.sentences();
    const auto shownSentence =
        std::ranges::find_if(sentences, [&](const TranscriptSentence& s) { return s.text == sentence; });
    ASSERT_NE(shownSentence, sentences.end());
    // The fix records both the sentence's times and its text as shown. That recorded text is what
    // lets apply find the sentence again in a recognition whose times and sentence ends differ.
    const auto fix = TranscriptCorrection::sentence(shownSentence->start, shownSentence->end,
                                                    "He is not a young man, FIXED.", shownSentence->text);
    // The expected text is the recognition's text with the first occurrence of the old sentence
    // swapped for the fix's text, or left as is when that sentence is absent.
    const auto replaced = [&](const Transcript& t, std::string_view was) {
        std::string text = t.text();
        const auto at = text.find(was);
        return at == std::string::npos ? text : text.replace(at, was.size(), "He is not a young man, FIXED.");
    };
    struct Case {
        const char* name;
        const Transcript& recognised;
        std::string shown;
        bool applied;
    };
    // "misheard" has other words in the sentence's place, and "elsewhere" has the right words only
    // at 120 s, far from 84 s. Both must leave the text alone and report the fix.
    const Case cases[] = {
        {"the recognition it was made on", original, replaced(original, sentence), true},
        {"the same words, other times and sentence ends", cleaned, replaced(cleaned, sentence), true},
        {"the sentence heard otherwise", misheard, misheard.text(), false},
        {"the sentence only far from its time", elsewhere, elsewhere.text(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with a stray 7, so the check shows apply replaces the list's contents rather than
        // only appending to it.
        std::vector<std::size_t> notApplied{7};
        const Transcript shown = TC::apply({}, std::vector{fix}, c.recognised, &notApplied);
        EXPECT_EQ(shown.text(), c.shown);
        EXPECT_EQ(notApplied, c.applied ? std::vector<std::size_t>{} : std::vector<std::size_t>{0});
        // The words around keep their own times.
        EXPECT_EQ(shown.words.size(), c.recognised.words.size() + (c.applied ? 7 - 5 : 0)); // typed 7 for 5
        EXPECT_EQ(shown.words.front(), c.recognised.words.front());
        EXPECT_EQ(shown.words.back(), c.recognised.words.back());
    }
    // Said twice: the time picks the one the fix was made on.
    const auto near = TranscriptCorrection::sentence(94.9, 96.6, "Fixed.", sentence);
    // The fix is timed near 95 s, so the second saying is retyped and the one at 70 s is
    // untouched.
    EXPECT_EQ(TC::apply({}, std::vector{near}, twice).text(), sentence + " " + before + " Fixed. " + after);
    // Without the words it was made on (an older form), the time alone places it.
    const auto timed = TranscriptCorrection::sentence(shownSentence->start, shownSentence->end, "Fixed.");
    // With no recorded words, the original's sentence at its recorded times is replaced by
    // "Fixed.".
    EXPECT_EQ(TC::apply({}, std::vector{timed}, original).text(), before + " Fixed. " + after);
    // A replacement whose words are gone is listed too; the others still apply in order.
    std::vector<std::size_t> notApplied;
    const std::vector corrections{TranscriptCorrection::replace("Dashwood", "Dashwoods"),
                                  TranscriptCorrection::replace("Marianne", "Mary Anne"), fix};
    const std::string shown = TC::apply({}, corrections, cleaned, &notApplied).text();
    EXPECT_NE(shown.find("Dashwoods had"), std::string::npos) << shown;
    EXPECT_NE(shown.find("FIXED"), std::string::npos) << shown;
    EXPECT_EQ(notApplied, (std::vector<std::size_t>{1}));
}

// A fix remembered after a sentence was retyped (or one taken back since) changes words inside the stretch
// the sentence was retyped on: the sentence is found by its words as they read then or as the fixes read
// them now. A replace whose words a fix of the same replacement already changed is not "not applied".
TEST(TranscriptCorrections, ASentenceFixHoldsWhileFixesChangeItsWords) {
    // Words start 0.5 s apart from 0 and last 0.4 s. "Acme makes widgets." are words 3 to 5, with
    // midpoints 1.7, 2.2 and 2.7, all inside the retyped 1.5…2.9.
    const Transcript heard =
        recognition({spokenWords("We love widgets. Acme makes widgets. Thanks.", 0, 0.5)});
    const auto retyped = [](const char* was) {
        return TranscriptCorrection::sentence(1.5, 2.9, "Acme makes fine gizmos.", was);
    };
    const std::vector corrections{retyped("Acme makes widgets."),
                                  TranscriptCorrection::replace("widgets", "gizmos")};
    const std::string shown = "We love gizmos. Acme makes fine gizmos. Thanks.";
    struct Case {
        const char* name;
        std::vector<WordFix> fixes;
    };
    // Every case must show the same text and report nothing, whether or not a fix touches the
    // sentence's words.
    const Case cases[] = {
        {"no fix", {}},
        {"the replace remembered", {WordFix(Uuid::random(), "widgets", "gizmos")}},
        {"a fix that makes two words of one", {WordFix(Uuid::random(), "acme", "Acme Inc")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> notApplied{7};
        EXPECT_EQ(TC::apply(c.fixes, corrections, heard, &notApplied).text(), shown);
        EXPECT_TRUE(notApplied.empty());
    }
    // Retyped while that fix was on: applying it again to the words it made would make "Acme Inc Inc".
    const std::vector<WordFix> inc{WordFix(Uuid::random(), "acme", "Acme Inc")};
    const std::vector onFixed{retyped("Acme Inc makes widgets.")};
    // Here the recorded words read "Acme Inc makes widgets.", matching the words only as the fix
    // now reads them. The retyped text replaces those words rather than having the fix applied to
    // it again.
    std::vector<std::size_t> notApplied{7};
    EXPECT_EQ(TC::apply(inc, onFixed, heard, &notApplied).text(),
              "We love widgets. Acme makes fine gizmos. Thanks.");
    EXPECT_TRUE(notApplied.empty());
    // Words really gone are still set aside.
    const std::vector<WordFix> made{WordFix(Uuid::random(), "makes", "made")};
    // "makes" becoming "made" changes the words under both readings, so the sentence is not found
    // and correction 0 is reported.
    EXPECT_EQ(TC::apply(made, onFixed, heard, &notApplied).text(),
              "We love widgets. Acme made widgets. Thanks.");
    EXPECT_EQ(notApplied, std::vector<std::size_t>{0});
}

// find and replace are trimmed. A fix is unusable when its find has no word characters or its
// replace is empty or only white space. adding ignores unusable fixes and puts a newer fix whose
// find normalises the same ("Pod Cast!" against "pod cast") in the old one's place.
TEST(WordFix, TrimsAndKeepsOnlyTheNewestFixForTheSameWords) {
    WordFix fix(Uuid::random(), "  pod cast \n", "\tpodcast ");
    EXPECT_EQ(fix.find, "pod cast");
    EXPECT_EQ(fix.replace, "podcast");
    EXPECT_TRUE(fix.isUsable());
    EXPECT_FALSE(WordFix(Uuid::random(), "...", "x").isUsable());
    EXPECT_FALSE(WordFix(Uuid::random(), "x", " ").isUsable());

    const WordFix other(Uuid::random(), "teh", "the");
    const std::vector<WordFix> list{fix, other};
    EXPECT_EQ(WordFix::adding(WordFix(Uuid::random(), "...", "x"), list), list);
    EXPECT_EQ(WordFix::adding(WordFix(Uuid::random(), "a", ""), list), list);
    const WordFix newer(Uuid::random(), "Pod Cast!", "Podcast");
    EXPECT_EQ(WordFix::adding(newer, list), (std::vector<WordFix>{newer, other}));
}

// Encoding writes id, find and replace in that order, with the id in upper case. Decoding accepts
// a lower-case id and does not trim. A missing or unparsable id, a missing key, an object instead
// of an array, or a non-object element each throw DecodingError.
TEST(WordFix, JsonRoundTripsAListAndStoresValuesAsRead) {
    const std::vector<WordFix> fixes{
        WordFix(*Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), "pod cast", "podcast"),
        WordFix(Uuid::random(), "caf\u00E9", "Caf\u00E9")};
    const std::string text = WordFix::encodeList(fixes);
    EXPECT_TRUE(text.starts_with(
        R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","find":"pod cast","replace":"podcast"})"));
    EXPECT_EQ(WordFix::decodeList(text), fixes);
    auto untrimmed =
        WordFix::decodeList(R"([{"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","find":" a ","replace":"b "}])");
    EXPECT_EQ(untrimmed[0].find, " a ");
    EXPECT_EQ(untrimmed[0].id, fixes[0].id);
    for (const char* bad :
         {R"([{"find":"a","replace":"b"}])", R"([{"id":"nope","find":"a","replace":"b"}])",
          R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","find":"a"}])", R"({})", R"([1])"})
        EXPECT_THROW(WordFix::decodeList(bad), DecodingError) << bad;
}

// Each correction encodes as an object with one key naming its kind. "replaced" appears only when
// a sentence records the old text.
TEST(TranscriptCorrection, JsonHasOneKeyNamingTheCase) {
    const TranscriptCorrection replace = TranscriptCorrection::replace("a", "b");
    const TranscriptCorrection sentence = TranscriptCorrection::sentence(1.5, 2, "c");
    EXPECT_EQ(replace.toJson().dump(), R"({"replace":{"find":"a","with":"b"}})");
    EXPECT_EQ(sentence.toJson().dump(), R"({"sentence":{"start":1.5,"end":2,"text":"c"}})");
    const TranscriptCorrection retyped = TranscriptCorrection::sentence(1.5, 2, "c", "b.");
    EXPECT_EQ(retyped.toJson().dump(), R"({"sentence":{"start":1.5,"end":2,"text":"c","replaced":"b."}})");
    for (const auto& c : {replace, sentence, retyped})
        EXPECT_EQ(TranscriptCorrection::fromJson(c.toJson()), c);
    EXPECT_NE(replace, TranscriptCorrection::replace("a", "c"));
    EXPECT_EQ(
        TranscriptCorrection::fromJson(nlohmann::json::parse(R"({"replace":{"find":"a","with":"b"},"x":1})")),
        replace);

    // An unknown extra key is ignored, but both case keys or none fail as a type mismatch with the
    // one-key message.
    for (const char* bad :
         {R"({"replace":{"find":"a","with":"b"},"sentence":{"start":1,"end":2,"text":"c"}})", R"({})"}) {
        try {
            TranscriptCorrection::fromJson(nlohmann::json::parse(bad));
            ADD_FAILURE() << bad;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
            EXPECT_TRUE(std::string(e.what()).ends_with("Invalid number of keys found, expected one."))
                << e.what();
        }
    }
    // Missing fields, a string where a number belongs, a case whose value is not an object, or an
    // array in place of the object each throw DecodingError.
    for (const char* bad : {R"({"replace":{"find":"a"}})", R"({"sentence":{"start":"1","end":2,"text":"c"}})",
                            R"({"replace":"a"})", R"([])"})
        EXPECT_THROW(TranscriptCorrection::fromJson(nlohmann::json::parse(bad)), DecodingError) << bad;
}
