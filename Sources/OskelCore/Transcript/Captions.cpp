/*
 * Groups a timed transcript's words into caption cues and writes them as SubRip or WebVTT, and
 * splits the transcript into pause-separated paragraphs for plain text and Markdown. cues grows an
 * open run of words and closes it when the next word would break a pause, length, duration or
 * sentence rule, then lengthens short cues. Both caption formats pass each cue's text through
 * cueText to put it on one line before their own escaping, and stamp formats every time.
 * paragraphs feeds both plainText and markdown.
 */
#include "Transcript/Captions.hpp"

#include "Transcript/TimeFormat.hpp"
#include "Transcript/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace oskel::Captions {

namespace {

// After a sentence's end, a cue longer than this starts afresh.
constexpr std::size_t sentenceBreakCharacters = 21;
// Gap in seconds, from one word's end to the next word's start, that starts a new paragraph.
constexpr double paragraphPause = 2.0;

bool endsSentence(std::string_view text) {
    constexpr std::array<std::string_view, 4> ends{".", "?", "!", "\u2026"};
    // The last character is compared as a whole string, so "…" (U+2026) counts as a sentence end.
    auto last = unicode::lastCharacter(text);
    return std::find(ends.begin(), ends.end(), last) != ends.end();
}

// One timing line and one text line, each ending in a line break; callers put the empty line
// between blocks.
std::string block(const CaptionCue& cue, std::string_view separator, std::string_view text) {
    return stamp(cue.start, separator) + " --> " + stamp(cue.end, separator) + "\n" + std::string(text) +
           "\n";
}

// WebVTT reads "<" as a tag and "&" as a character reference, and a line holding "-->" as a timing line:
// a user's word fix such as "R&D <3 a-->b" must reach the viewer as typed.
std::string webVTTText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        // Escaping ">" also turns "-->" into "--&gt;", so no cue line can read as a timing line.
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A SubRip reader takes any line holding "-->" for a timing line.
std::string subRipText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A space goes before any ">" that follows "--" in the input: "a-->b" becomes "a-- >b".
        if (text[i] == '>' && i >= 2 && text[i - 1] == '-' && text[i - 2] == '-') out += ' ';
        out += text[i];
    }
    return out;
}

// The byte length of a line break or other control character at `text[i]`, 0 for anything else.
std::size_t breakLength(std::string_view text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C0 controls (tab, LF and CR among them) and DEL take one byte.
    if (byte < 0x20 || byte == 0x7f) return 1;
    const auto next = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    // next yields 0 past the end, so a cut-off sequence is not a break and is copied as it stands.
    if (byte == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) return 2; // C1, NEL among them
    if (byte == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) return 3; // U+2028, U+2029
    return 0;
}

} // namespace

std::string cueText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool space = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = breakLength(text, i);
        if (length > 0 || text[i] == ' ') {
            space = !out.empty();
            // At least one byte is skipped, so a plain space (length 0) still advances.
            i += std::max<std::size_t>(length, 1);
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += text[i++];
    }
    return out;
}

std::string subRipCueText(std::string_view text) {
    return subRipText(cueText(text));
}

std::vector<CaptionCue> cues(const Transcript& transcript) {
    const auto& words = transcript.words;
    std::vector<CaptionCue> out;
    std::size_t first = 0, count = 0; // the open cue: words[first ..< first + count]
    auto close = [&] {
        if (count > 0) {
            // A run whose text flattens to nothing makes no cue but still closes.
            std::string text = cueText(Transcript::join(std::span(words).subspan(first, count)));
            if (!text.empty())
                out.push_back({words[first].start, words[first + count - 1].end, std::move(text)});
        }
        count = 0;
    };

    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& w = words[i];
        if (count > 0) {
            const auto& last = words[first + count - 1];
            // The run's character count with the current word joined on, checked against the
            // limits before it is added.
            const std::size_t candidate =
                unicode::characterCount(Transcript::join(std::span(words).subspan(first, count + 1)));
            // Example: after "Yes." a run of 21 characters or fewer keeps the next word, one over
            // 21 closes; a 0.8 s gap closes whatever the length.
            if (w.start - last.end >= breakPause || candidate > maxCharacters ||
                w.end - words[first].start > maxSeconds ||
                (endsSentence(last.text) && candidate > sentenceBreakCharacters))
                close();
        }
        // After a close, or at the first word, the current word opens a new cue.
        if (count == 0) first = i;
        ++count;
    }
    close();

    for (std::size_t i = 0; i < out.size(); ++i) {
        auto& cue = out[i];
        if (cue.end - cue.start >= minSeconds) continue;
        // The last cue has no successor, so it may take the full minimum.
        const double next = i + 1 < out.size() ? out[i + 1].start : cue.start + minSeconds;
        // Lengthens only, up to minSeconds and not past the next cue's start: a cue 10.0–10.4
        // becomes 10.0–10.7 if the next starts at 10.7, 10.0–11.0 if it starts at 12.
        cue.end = std::min(std::max(cue.end, next), cue.start + minSeconds);
    }
    return out;
}

std::string stamp(double seconds, std::string_view separator) {
    // Example: 3661.2345 s is 3661234.5 ms, rounded to 3661235, giving "01:01:01", the separator,
    // then "235".
    double rounded = std::round(std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0) * 1000);
    // Beyond 64 bits (an infinite time) the stamp is held at the largest count of milliseconds.
    std::int64_t ms = rounded < 9.2e18 ? static_cast<std::int64_t>(rounded) : INT64_MAX;
    const long long hours = ms / 3600000, minutes = ms / 60000 - hours * 60,
                    secs = ms / 1000 - (ms / 60000) * 60, millis = ms % 1000;
    char head[64];
    std::snprintf(head, sizeof head, "%02lld:%02lld:%02lld", hours, minutes, secs);
    char tail[8];
    std::snprintf(tail, sizeof tail, "%03lld", millis);
    return std::string(head) + std::string(separator) + tail;
}

std::string srt(std::span<const CaptionCue> cues) {
    std::string out;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (i > 0) out += "\n";
        // Cues are numbered from 1; the "\n" before each later block and the block's own final
        // line break make the empty line between them.
        out += std::to_string(i + 1) + "\n" + block(cues[i], ",", subRipCueText(cues[i].text));
    }
    return out;
}

std::string vtt(std::span<const CaptionCue> cues) {
    std::string out = "WEBVTT\n\n";
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (i > 0) out += "\n";
        out += block(cues[i], ".", webVTTText(cueText(cues[i].text)));
    }
    return out;
}

std::vector<TranscriptSentence> paragraphs(const Transcript& transcript) {
    const auto& words = transcript.words;
    std::vector<TranscriptSentence> out;
    std::size_t a = 0;
    for (std::size_t r = 0; r < words.size(); ++r) {
        // The run continues while the gap to the next word is under 2 s; the last word always
        // closes one. {a, r + 1} is the half-open range of word indices.
        if (r + 1 < words.size() && words[r + 1].start - words[r].end < paragraphPause) continue;
        out.push_back({{a, r + 1},
                       words[a].start,
                       words[r].end,
                       Transcript::join(std::span(words).subspan(a, r + 1 - a))});
        a = r + 1;
    }
    return out;
}

std::string plainText(const Transcript& transcript) {
    std::string out;
    const auto all = paragraphs(transcript);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += all[i].text;
    }
    // An empty transcript gives a lone line break.
    return out + "\n";
}

std::string markdown(const Transcript& transcript, std::string_view title) {
    std::string out = "# " + std::string(title) + "\n";
    for (const auto& paragraph : paragraphs(transcript))
        out += "\n**[" + TimeFormat::clock(paragraph.start) + "]** " + paragraph.text + "\n";
    return out;
}

} // namespace oskel::Captions
