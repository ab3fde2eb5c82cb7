#pragma once

// Captions and transcript texts from a timed transcript: cues, SubRip, WebVTT, plain text and Markdown.

#include "Transcript/Transcript.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

struct CaptionCue {
    double start = 0; // seconds at which the caption is first shown
    double end = 0;   // seconds at which it disappears
    std::string text;

    bool operator==(const CaptionCue&) const = default;
};

// The captions of one language.
struct CaptionTrack {
    std::string languageTag;
    std::vector<CaptionCue> cues; // in time order

    bool operator==(const CaptionTrack&) const = default;
};

namespace Captions {

inline constexpr std::size_t maxCharacters = 42; // longest cue text, in user-perceived characters
inline constexpr double maxSeconds = 6.0;        // longest cue, first word's start to last word's end
inline constexpr double breakPause = 0.8;        // a pause this long always starts a new cue
inline constexpr double minSeconds = 1.0;        // shortest cue shown, where the next cue leaves room

// Words grouped into short cues by pauses, length, duration and sentence ends; short cues lengthened.
std::vector<CaptionCue> cues(const Transcript& transcript);
// SubRip: the cue texts as they are.
std::string srt(std::span<const CaptionCue> cues);
// WebVTT: "&", "<" and ">" in the cue texts written as "&amp;", "&lt;" and "&gt;", so a cue never holds
// markup or "-->".
std::string vtt(std::span<const CaptionCue> cues);
// Paragraphs separated by an empty line, ending with a line break.
std::string plainText(const Transcript& transcript);
// "# title", then each paragraph led by its bold clock stamp.
std::string markdown(const Transcript& transcript, std::string_view title);
// "HH:MM:SS" + separator + milliseconds; negative and not-a-number times count as 0, hours never wrap.
std::string stamp(double seconds, std::string_view separator);
// The transcript split at pauses of at least 2 s.
std::vector<TranscriptSentence> paragraphs(const Transcript& transcript);

} // namespace Captions

} // namespace oskel
