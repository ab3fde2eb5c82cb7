// The quick paths of word matching and fixing (ASCII shortcuts, normal forms kept across a whole apply,
// word-for-word replacement in place) against plain reference versions on awkward text.

#include "Transcript/TranscriptCorrections.hpp"
#include "Transcript/UnicodeText.hpp"

#include <gtest/gtest.h>
#include <random>

using namespace oskel;
namespace TC = TranscriptCorrections;

namespace {

// The comparison form straight from its definition, through ICU for every text.
std::string referenceNormalize(std::string_view text) {
    std::string out;
    std::u32string word;
    // The appended space flushes the last word, so text ending in a letter still emits it. Any
    // character that is not a letter, mark or number ends the current word and is itself dropped.
    // For "New-York!" this gives "new york", the same form TC::normalize is expected to give.
    for (char32_t c : unicode::folded(text) + U' ') {
        if (unicode::isLetterMarkOrNumber(c)) {
            word.push_back(c);
        } else if (!word.empty()) {
            out += (out.empty() ? "" : " ") + unicode::utf8(word);
            word.clear();
        }
    }
    return out;
}

std::string referenceLeading(std::string_view word) {
    std::string out;
    for (auto c : unicode::characters(word)) {
        if (!unicode::isPunctuation(unicode::scalars(c).front())) break;
        out += c;
    }
    return out;
}

std::string referenceTrailing(std::string_view word) {
    std::string out;
    auto all = unicode::characters(word);
    // The same rule applied from the end. Each character is inserted at the front, so the run
    // keeps its reading order.
    for (auto it = all.rbegin(); it != all.rend() && unicode::isPunctuation(unicode::scalars(*it).front());
         ++it)
        out.insert(0, *it);
    return out;
}

// Leftmost first, the shortest run of words from a word with letters whose forms join to the target.
std::vector<IndexRange> referenceMatches(std::string_view find, std::span<const TranscriptWord> words) {
    const std::string target = referenceNormalize(find);
    std::vector<IndexRange> out;
    // An empty target, meaning text with no letters, marks or numbers such as "?!", matches
    // nothing.
    if (target.empty()) return out;
    for (std::size_t i = 0; i < words.size();) {
        std::optional<std::size_t> end;
        std::string joined;
        // A run may only start at a word whose own form is non-empty. Words with empty forms
        // inside a run are skipped, so "new", "—", "york" matches "new york" over three words. The
        // loop stops at the first exact join, which gives the shortest run.
        for (std::size_t j = i; j < words.size() && !referenceNormalize(words[i].text).empty() && !end; ++j) {
            const std::string form = referenceNormalize(words[j].text);
            if (!form.empty()) joined += (joined.empty() ? "" : " ") + form;
            if (joined == target) end = j + 1;
            // Joined forms only grow, so once they are longer than the target no later word can
            // make them equal.
            if (joined.size() > target.size()) break;
        }
        if (end) out.push_back({i, *end});
        // After a match the scan resumes at the match's end, so matches never overlap; with no
        // match it moves on one word.
        i = end.value_or(i + 1);
    }
    return out;
}

// Awkward words: case, accents composed and not, punctuation at the edges and alone, CR LF, emoji,
// combining marks, right-to-left script, malformed UTF-8, and words that normalise to two.
const std::vector<std::string> vocabulary{"New-York!",
                                          "new",
                                          "York",
                                          "york.",
                                          "CAF\u00C9",
                                          "cafe\u0301",
                                          "caf\u00E9,",
                                          "don't",
                                          "Don",
                                          "t",
                                          "...",
                                          "\u2014",
                                          "Stra\u00DFe",
                                          "strasse",
                                          "\u2764\uFE0F",
                                          "\u2764",
                                          "\u041C\u043E\u0441\u043A\u0432\u0430",
                                          "\u05E9\u05DC\u05D5\u05DD",
                                          "\u0301",
                                          "\xff",
                                          "42",
                                          "4-2",
                                          "a",
                                          "A.",
                                          "(a",
                                          "a)",
                                          "\"A\"",
                                          "a\u200Bb",
                                          "ab",
                                          "um",
                                          "Um,",
                                          "\u0130",
                                          "\r\n.",
                                          "a.\r\n",
                                          "$5",
                                          "+a+",
                                          "_x_",
                                          "\u00BFQu\u00E9?",
                                          ".\u0301a",
                                          "a.\u0301",
                                          "x y"};

} // namespace

TEST(TranscriptCorrectionsReference, NormalFormsAndEdgePunctuationAgreeWithTheFullUnicodePath) {
    std::vector<std::string> texts = vocabulary;
    // Adds every ASCII character alone and in three surroundings, so each ASCII shortcut is
    // checked against the full Unicode reference, CR LF included.
    for (int c = 0; c < 128; ++c) {
        const std::string one(1, static_cast<char>(c));
        texts.insert(texts.end(), {one, "x" + one + "Y", one + "Ab" + one, one + one + "z\r\n"});
    }
    for (const auto& text : texts) {
        EXPECT_EQ(TC::normalize(text), referenceNormalize(text)) << text;
        EXPECT_EQ(TC::leadingPunctuation(text), referenceLeading(text)) << text;
        EXPECT_EQ(TC::trailingPunctuation(text), referenceTrailing(text)) << text;
    }
}

TEST(TranscriptCorrectionsReference, ApplyAgreesWithFixingOneStepAtATime) {
    // Fixed seed, so every run builds the same 40 rounds and a failure can be reproduced.
    std::mt19937 random(49);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    auto phrase = [&](std::size_t most) {
        std::string out = vocabulary[pick(vocabulary.size())];
        for (std::size_t n = pick(most); n > 0; --n)
            out += " " + vocabulary[pick(vocabulary.size())];
        return out;
    };
    for (int round = 0; round < 40; ++round) {
        std::vector<TranscriptWord> words;
        double t = 0;
        // Seven words in eight come from the first twelve vocabulary entries, so random phrases
        // often do match. Gaps are 0.4 s three times in four and otherwise 1.5 s. Confidence is
        // present half the time.
        for (std::size_t n = 20 + pick(150); n > 0; --n, t += pick(4) ? 0.4 : 1.5)
            words.emplace_back(vocabulary[pick(8) ? pick(12) : pick(vocabulary.size())], t, t + 0.3,
                               pick(2) ? std::optional(0.5) : std::nullopt);
        const Transcript recognised(words, "en_US");

        std::vector<WordFix> fixes;
        // One fix in eight replaces with a lone space, which makes it unusable and exercises the
        // skip below.
        for (std::size_t n = 1 + pick(10); n > 0; --n)
            fixes.emplace_back(Uuid::random(), phrase(2), pick(8) ? phrase(2) : " ");
        std::vector<TranscriptCorrection> corrections;
        for (std::size_t n = pick(8); n > 0; --n) {
            const double start = static_cast<double>(pick(60)) * 0.5;
            // Two corrections in three are word replacements. The rest retype a 2-second span
            // starting on a half second between 0 and 29.5 s, which may hold no words.
            corrections.push_back(pick(3) ? TranscriptCorrection::replace(phrase(1), phrase(2))
                                          : TranscriptCorrection::sentence(start, start + 2, phrase(3)));
        }

        // Each step on its own, so nothing is carried from one to the next.
        std::vector<TranscriptWord> expected = words;
        for (const auto& fix : fixes) {
            // apply is expected to pass over unusable fixes, so the reference does the same.
            if (!fix.isUsable()) continue;
            EXPECT_EQ(TC::matches(fix.find, expected), referenceMatches(fix.find, expected)) << fix.find;
            expected = TC::replace(fix.find, fix.replace, expected).words;
        }
        for (const auto& correction : corrections) {
            if (const auto* r = std::get_if<TranscriptCorrection::Replace>(&correction.value)) {
                EXPECT_EQ(TC::matches(r->find, expected), referenceMatches(r->find, expected)) << r->find;
                expected = TC::replace(r->find, r->with, expected).words;
            } else {
                const auto& s = std::get<TranscriptCorrection::Sentence>(correction.value);
                // A retyped span that finds no words changes nothing here, just as apply leaves
                // the words alone when it sets such a correction aside.
                if (auto changed = TC::replaceSpan(s.start, s.end, s.text, expected)) expected = *changed;
            }
        }
        // Whatever apply keeps from one step to the next, its words must equal those from running
        // the same fixes, then the corrections, one at a time.
        EXPECT_EQ(TC::apply(fixes, corrections, recognised).words, expected) << "round " << round;
    }
}
