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
// A cue's text on one line, whatever made it (words, fixes, a translator): every line break (LF, CR, VT, FF,
// NEL, U+2028, U+2029) and other control character becomes a space, runs of spaces become one, and the ends
// are trimmed. A line break inside a cue would end it early or start a forged one.
std::string cueText(std::string_view text);
// cueText with a space put between "--" and ">": a SubRip reader takes any line holding "-->" for a timing
// line, so neither a SubRip file nor a movie's caption track (often saved as SubRip) ever holds one.
std::string subRipCueText(std::string_view text);
// SubRip: each cue's text as subRipCueText gives it.
std::string srt(std::span<const CaptionCue> cues);
// WebVTT: each cue's text on one line, "&", "<" and ">" written as "&amp;", "&lt;" and "&gt;", so a cue
// never holds markup or "-->".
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
