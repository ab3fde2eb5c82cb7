#pragma once

// Finds places where cleaning may have hurt the speech: words recognised with confidence in the original
// sound that are gone, or clearly less sure, in the transcript of the cleaned sound.

#include "Transcript/Transcript.hpp"

#include <string>
#include <vector>

namespace oskel {

struct WordCheckIssue {
    enum class Kind {
        missing,   // a sure original word has no counterpart after cleaning
        lessClear, // the words are there but much less sure, or only different words overlap them
    };

    double start = 0;  // seconds: the start of its first original word
    double end = 0;    // seconds: the end of its last original word
    std::string words; // the original words of the stretch, joined as readable text
    Kind kind = Kind::missing;

    // The start in whole milliseconds: "12346" for 12.3456 s.
    std::string id() const;

    bool operator==(const WordCheckIssue&) const = default;
};

namespace WordCheck {

// An original word is checked only when its confidence is at least this.
inline constexpr double sureEnough = 0.6;
// How much lower the cleaned confidence must be to count as less clear.
inline constexpr double drop = 0.3;

// Both transcripts with words ordered by start. Issues in time order; none when nothing was found.
std::vector<WordCheckIssue> compare(const Transcript& original, const Transcript& cleaned);

} // namespace WordCheck

} // namespace oskel
