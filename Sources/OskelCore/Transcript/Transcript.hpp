#pragma once

// The timed transcript of one recording and the queries every speech feature runs on it.

#include "Values/ClosedRange.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

// A half-open range of word indices, lower..<upper.
struct IndexRange {
    std::size_t lower = 0;
    std::size_t upper = 0;

    std::size_t size() const { return upper - lower; }
    bool operator==(const IndexRange&) const = default;
};

// One recognised word, with any punctuation the recogniser attached.
struct TranscriptWord {
    std::string text;
    double start = 0;                 // seconds from the recording's first sample
    double end = 0;                   // seconds; never before start when built by the constructor
    std::optional<double> confidence; // 0...1; absent when unknown or edited

    TranscriptWord() = default;
    // Keeps end >= start; a not-a-number end becomes start.
    TranscriptWord(std::string text, double start, double end,
                   std::optional<double> confidence = std::nullopt);

    std::string plain() const;

    bool operator==(const TranscriptWord&) const = default;

    // "confidence" is written only when present. Values read are stored as they are.
    nlohmann::ordered_json toJson() const;
    static TranscriptWord fromJson(const nlohmann::json& json); // throws DecodingError
};

// A run of consecutive words.
struct TranscriptSentence {
    IndexRange range;
    double start = 0;
    double end = 0;
    std::string text;

    bool operator==(const TranscriptSentence&) const = default;
};

class TimeMap;

struct Transcript {
    // A gap at least this long (seconds) between two words ends a sentence.
    static constexpr double sentencePause = 1.2;

    std::vector<TranscriptWord> words; // ascending by start
    std::string localeIdentifier;      // the locale the speech was recognised in

    Transcript() = default;
    // Sorts the words by start, keeping the given order among equal starts.
    Transcript(std::vector<TranscriptWord> words, std::string localeIdentifier);

    bool isEmpty() const { return words.empty(); }
    std::string text() const { return join(words); }

    // Readable text: words trimmed of spaces and tabs, blank ones skipped, separated by one space
    // except before , . ; : ! ? … % and ).
    static std::string join(std::span<const TranscriptWord> words);
    // The comparison form for search, the word check and Tighten: case and diacritics folded without a
    // language, and only letters, marks and numbers kept ("Café!" gives "cafe", "e-mail" gives "email").
    static std::string plain(std::string_view text);

    std::vector<TranscriptSentence> sentences() const;
    // sentences() a stretch at a time: appends those ending among words [from, to), the next one starting
    // at `first`, which moves past each one appended.
    void appendSentences(std::vector<TranscriptSentence>& out, std::size_t& first, std::size_t from,
                         std::size_t to) const;
    // The last word starting at or before the time; none before the first word or for not-a-number.
    std::optional<std::size_t> wordIndex(double seconds) const;
    // Search-as-you-type hits, ascending by first word; they may overlap. The last query piece only has
    // to begin the word it meets.
    std::vector<IndexRange> matches(std::string_view query) const;
    // Word times after cuts; words starting or ending strictly inside a cut are dropped.
    Transcript remapped(const TimeMap& map) const;

    bool operator==(const Transcript&) const = default;

    nlohmann::ordered_json toJson() const;
    // Throws DecodingError; sorts the words as construction does.
    static Transcript fromJson(const nlohmann::json& json);
    std::string encode() const;
    static Transcript decode(std::string_view text);
};

// Maps times on the uncut recording onto the recording after cuts.
class TimeMap {
public:
    TimeMap() = default;
    // Stores the merged cuts: ascending, disjoint, not touching, each of positive length.
    explicit TimeMap(std::vector<ClosedRange> cuts);

    static const TimeMap& identity();

    const std::vector<ClosedRange>& cuts() const { return cuts_; }
    double removed() const; // total seconds cut
    // The time on the cut timeline; none strictly inside a cut, and a cut's bounds map to its cut point.
    std::optional<double> newTime(double seconds) const;

    bool operator==(const TimeMap&) const = default;

private:
    std::vector<ClosedRange> cuts_;
};

} // namespace oskel
