#pragma once

// Places that can be cut to make a recording tighter: filler words, the first of two identical words in
// a row, and the middle of long pauses. Approved places become a cut list.

#include "Transcript/Transcript.hpp"
#include "Values/ClosedRange.hpp"
#include "Values/RawValue.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

struct CutSuggestion {
    enum class Kind { filler, repeated, pause };

    Kind kind = Kind::filler;
    double start = 0;  // seconds on the uncut recording
    double end = 0;    // never before start when built by the constructor
    std::string label; // the word as recognised, or "2.3 s pause"

    CutSuggestion() = default;
    CutSuggestion(Kind kind, double start, double end, std::string label);

    // The kind's raw value, "-" and the start in whole milliseconds: "filler-12346". Approvals are
    // recorded by it.
    std::string id() const;
    ClosedRange range() const { return {start, end}; }
    double length() const { return end - start; }

    bool operator==(const CutSuggestion&) const = default;

    nlohmann::ordered_json toJson() const;
    // Stores the four values as they are; throws DecodingError.
    static CutSuggestion fromJson(const nlohmann::json& json);
};

template <> struct RawValues<CutSuggestion::Kind> {
    static constexpr std::array<std::pair<CutSuggestion::Kind, std::string_view>, 3> cases{{
        {CutSuggestion::Kind::filler, "filler"},
        {CutSuggestion::Kind::repeated, "repeated"},
        {CutSuggestion::Kind::pause, "pause"},
    }};
};

std::string_view title(CutSuggestion::Kind kind);

namespace Tighten {

// Folded word forms that count as filler words.
inline constexpr std::array<std::string_view, 12> fillers{"um",  "umm", "uh",  "uhh", "uhm", "er",
                                                          "erm", "ah",  "ahh", "hmm", "mm",  "mmm"};
bool isFiller(std::string_view folded);

// A silence between two words must be longer than this (seconds) to be proposed.
inline constexpr double longPause = 1.5;
// What stays of a long pause: half after the word before, half before the word after.
inline constexpr double keptPause = 0.6;
// The largest gap between two identical words that still counts as a repetition.
inline constexpr double repeatGap = 0.6;

// Suggestions ordered by start; equal starts keep the order they were made in.
std::vector<CutSuggestion> suggestions(const Transcript& transcript, double duration);

} // namespace Tighten

} // namespace oskel
