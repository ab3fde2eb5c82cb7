#pragma once

// The user's edits of transcripts: remembered word fixes, per-recording corrections, and the rules that
// apply them to a recognised transcript.

#include "Transcript/Transcript.hpp"
#include "Values/Uuid.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace oskel {

// A remembered replacement: whenever the recogniser writes `find`, it means `replace`.
struct WordFix {
    Uuid id;
    std::string find;
    std::string replace;

    WordFix() = default;
    // Trims whitespace and line breaks from both texts.
    WordFix(Uuid id, std::string_view find, std::string_view replace);

    // The find text has words in it and the replacement is not empty.
    bool isUsable() const;
    // The new fix first, then the list without every fix for the same words (compared normalised).
    // An unusable fix leaves the list as it is.
    static std::vector<WordFix> adding(const WordFix& fix, std::vector<WordFix> list);

    bool operator==(const WordFix&) const = default;

    nlohmann::ordered_json toJson() const;
    static WordFix fromJson(const nlohmann::json& json); // throws DecodingError; no trimming
    static std::string encodeList(std::span<const WordFix> fixes);
    static std::vector<WordFix> decodeList(std::string_view text);
};

// One edit of one recording's transcript.
struct TranscriptCorrection {
    // Every whole-word occurrence of find becomes with.
    struct Replace {
        std::string find;
        std::string with;
        bool operator==(const Replace&) const = default;
    };
    // The words spoken between start and end (seconds) become text. `replaced` is the sentence as it read
    // when the edit was made: in a transcript recognised afresh the edit goes to the stretch of those words
    // nearest its times, and to none when they are gone. Empty: found by time alone.
    struct Sentence {
        double start = 0;
        double end = 0;
        std::string text;
        std::string replaced;
        bool operator==(const Sentence&) const = default;
    };

    std::variant<Replace, Sentence> value;

    static TranscriptCorrection replace(std::string find, std::string with) {
        return {Replace{std::move(find), std::move(with)}};
    }
    static TranscriptCorrection sentence(double start, double end, std::string text,
                                         std::string replaced = {}) {
        return {Sentence{start, end, std::move(text), std::move(replaced)}};
    }

    bool operator==(const TranscriptCorrection&) const = default;

    // {"replace": {"find", "with"}} or {"sentence": {"start", "end", "text"}}, the sentence with "replaced"
    // when it has it.
    nlohmann::ordered_json toJson() const;
    static TranscriptCorrection fromJson(const nlohmann::json& json); // throws DecodingError
};

namespace TranscriptCorrections {

// The comparison form of find texts and words: folded under "en_US_POSIX", every character that is not
// a letter, mark or number a word break, words joined by single spaces ("New-York!" gives "new york").
std::string normalize(std::string_view text);
// The text split at whitespace, case and punctuation kept.
std::vector<std::string> pieces(std::string_view text);
// Whole-word, phrase-aware occurrences of find; ascending and never overlapping (leftmost wins).
std::vector<IndexRange> matches(std::string_view find, std::span<const TranscriptWord> words);

// The run of punctuation (general category P) at the start or end of a word.
std::string leadingPunctuation(std::string_view word);
std::string trailingPunctuation(std::string_view word);

struct Replacement {
    std::vector<TranscriptWord> words;
    std::size_t count = 0; // how many occurrences were replaced
};
// Replaces every occurrence of find, carrying the matched words' edge punctuation over to the replacement.
Replacement replace(std::string_view find, std::string_view replacement,
                    std::span<const TranscriptWord> words);

// Times for replacement words over the words they replace: one to one when the counts agree, otherwise
// the old span shared out by length. No start lies after `before` (the next word's start).
std::vector<TranscriptWord> timed(std::span<const std::string> pieces, std::span<const TranscriptWord> old,
                                  double before);

// A retyped sentence: the words whose midpoints lie within start...end (10 ms slack), and every word
// between them, become the typed words. None when the text is blank or no word lies in the span.
std::optional<std::vector<TranscriptWord>> replaceSpan(double start, double end, std::string_view text,
                                                       std::span<const TranscriptWord> words);

// The stretch of words a sentence correction stands for and its typed words with their times; none when
// the text is blank or the sentence's words are no longer there (see TranscriptCorrection::Sentence).
std::optional<std::vector<TranscriptWord>> replaceSentence(const TranscriptCorrection::Sentence& sentence,
                                                           std::span<const TranscriptWord> words);

// How far (seconds) the stretch a sentence correction goes to may lie from the times it was made at.
inline constexpr double sentenceDrift = 3;

// The shown transcript: usable fixes in order, then the corrections in order. Gives back the given
// transcript itself when nothing changed. `notApplied`, when given, receives the indices of the corrections
// that found nothing to change (their words are not in this transcript), ascending; a replacement that one of
// the fixes already made is not among them. A retyped sentence is found by its words as they read then or as
// the fixes read them now.
Transcript apply(std::span<const WordFix> fixes, std::span<const TranscriptCorrection> corrections,
                 const Transcript& transcript, std::vector<std::size_t>* notApplied = nullptr);

} // namespace TranscriptCorrections

} // namespace oskel
