/*
 * Builds the samples of a 3GPP timed-text track from caption cues: a fixed sample description,
 * length-prefixed text samples, and a pass that turns cues into an unbroken run of samples from
 * zero to the duration. Language tags map to ISO 639-2 codes, and to QuickTime's spellings where
 * they differ. SampleQueue hands out prepared samples under a mutex; peekStart lets a caller merge
 * several queues by start time before taking the earliest with next.
 */
#include "Media/SubtitleSamples.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace oskel {

namespace {

// Big-endian, high byte first: 0x1234 appends 0x12 then 0x34; only the low 16 bits of value are
// kept.
void put16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, value >> 16);
    put16(out, value & 0xFFFF);
}

// Rounds to the nearest tick at 600 per second: 1.2345 s gives 740.7, so 741.
std::int64_t ticks(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds * SubtitleSamples::timescale));
}

// Two-letter codes paired with their three-letter ISO 639-2 codes; isoLanguageCode searches the
// pairs in order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> isoCodes{{
    {"en", "eng"}, {"fr", "fra"}, {"de", "deu"}, {"es", "spa"}, {"it", "ita"}, {"pt", "por"}, {"nl", "nld"},
    {"sv", "swe"}, {"da", "dan"}, {"nb", "nob"}, {"fi", "fin"}, {"pl", "pol"}, {"ja", "jpn"}, {"zh", "zho"},
    {"ko", "kor"}, {"ru", "rus"}, {"tr", "tur"}, {"ar", "ara"}, {"hi", "hin"}, {"uk", "ukr"}, {"cs", "ces"},
    {"el", "ell"}, {"he", "heb"}, {"id", "ind"}, {"th", "tha"}, {"vi", "vie"},
}};

// Where QuickTime's language table spells a code differently (Bokmål has no entry of its own).
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> quickTimeSpellings{{
    {"deu", "ger"},
    {"nld", "dut"},
    {"swe", "sve"},
    {"nob", "nor"},
    {"zho", "chi"},
    {"ell", "gre"},
}};

// The language subtag of a BCP 47 tag or locale identifier: 'en-US' and 'en_US' give 'en'.
std::string languageOf(std::string_view tag) {
    // With no '-' or '_', find_first_of gives npos and substr keeps the whole tag, so "fr" stays
    // "fr".
    std::string_view first = tag.substr(0, tag.find_first_of("-_"));
    bool letters = first.size() >= 2 && first.size() <= 3 &&
                   std::all_of(first.begin(), first.end(),
                               [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    // A first subtag that is not two or three letters returns the tag unchanged, and no table key
    // matches it.
    if (!letters) return std::string(tag);
    std::string code(first);
    for (char& c : code)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return code;
}

} // namespace

std::int64_t TimedTextSample::startTick() const {
    return ticks(start);
}

std::int64_t TimedTextSample::durationTicks() const {
    // Subtracting rounded ticks, not rounding the length, keeps a sample's end tick equal to the
    // next one's start: 0.4 to 0.9 s gives 540 - 240 = 300.
    return ticks(end) - ticks(start);
}

std::vector<std::uint8_t> SubtitleSamples::formatDescription() {
    std::vector<std::uint8_t> d;
    put32(d, 0);       // display flags
    d.push_back(1);    // horizontal justification: centred
    d.push_back(0xFF); // vertical justification: -1, bottom
    put32(d, 0);       // background RGBA: fully transparent
    for (int i = 0; i < 4; ++i)
        put16(d, 0); // default text box: top, left, bottom, right
    // Default style: characters 0...0, font 1, plain, 18 point, opaque white.
    put16(d, 0);
    put16(d, 0);
    put16(d, 1);
    d.push_back(0);
    d.push_back(18);
    put32(d, 0xFFFFFFFF);
    // Font table: font 1 is "Sans-Serif".
    constexpr std::string_view font = "Sans-Serif";
    // Box size: 8 bytes of size and 'ftab', 2 for the entry count, 2 for the font ID, 1 for the
    // name length, then the 10 name bytes, so 23.
    put32(d, static_cast<std::uint32_t>(8 + 2 + 2 + 1 + font.size()));
    d.insert(d.end(), {'f', 't', 'a', 'b'});
    put16(d, 1);
    put16(d, 1);
    d.push_back(static_cast<std::uint8_t>(font.size()));
    d.insert(d.end(), font.begin(), font.end());
    return d;
}

TimedTextSample SubtitleSamples::sample(std::string_view text, double start, double end) {
    // Cutting may split a multi-byte character; the length prefix leaves no room for more.
    std::string_view kept = text.substr(0, std::min(text.size(), maxTextBytes));
    TimedTextSample result{start, end, {}};
    result.bytes.reserve(2 + kept.size());
    // The cut to maxTextBytes (65535) means the length always fits this 16-bit prefix.
    put16(result.bytes, static_cast<unsigned>(kept.size()));
    result.bytes.insert(result.bytes.end(), kept.begin(), kept.end());
    return result;
}

std::vector<TimedTextSample> SubtitleSamples::samples(std::span<const CaptionCue> cues, double offset,
                                                      double duration) {
    struct Piece {
        double start, end;
        std::string text;
    };
    std::vector<Piece> pieces;
    double cursor = 0;
    for (const auto& cue : cues) {
        // The cursor pulls a cue's start up to where the previous piece ended: cues 1–3 and 2–4 at
        // offset 0 give pieces 0–1 (empty), 1–3 and 3–4.
        double s = std::max(cursor, offset + cue.start);
        double e = std::min(offset + cue.end, duration);
        // Drops cues left with no time once clipped to the duration or covered by earlier ones; a
        // NaN time fails this test too.
        if (!(s < e)) continue;
        if (cursor < s) pieces.push_back({cursor, s, {}});
        // One line without a timing arrow, as in the caption files: the track is often saved as SubRip.
        pieces.push_back({s, e, Captions::subRipCueText(cue.text)});
        cursor = e;
    }
    // Fills to the duration; with no cue kept, one empty sample spans 0 to the duration when it is
    // above zero.
    if (duration > cursor) pieces.push_back({cursor, duration, {}});
    std::vector<TimedTextSample> result;
    result.reserve(pieces.size());
    for (const auto& piece : pieces)
        result.push_back(sample(piece.text, piece.start, piece.end));
    return result;
}

std::optional<std::string> SubtitleSamples::isoLanguageCode(std::string_view tag) {
    std::string language = languageOf(tag);
    for (const auto& [code, iso] : isoCodes)
        if (code == language) return std::string(iso);
    return std::nullopt;
}

std::optional<std::string> SubtitleSamples::quickTimeLanguageCode(std::string_view tag) {
    auto iso = isoLanguageCode(tag);
    if (!iso) return std::nullopt;
    for (const auto& [code, spelling] : quickTimeSpellings)
        if (code == *iso) return std::string(spelling);
    // Codes QuickTime spells as ISO does are returned as they are.
    return iso;
}

std::optional<TimedTextSample> SampleQueue::next() {
    std::lock_guard lock(mutex_);
    if (index_ >= samples_.size()) return std::nullopt;
    // Moves the sample out and advances the index, so no sample is handed out twice.
    return std::move(samples_[index_++]);
}

std::optional<double> SampleQueue::peekStart() {
    std::lock_guard lock(mutex_);
    if (index_ >= samples_.size()) return std::nullopt;
    return samples_[index_].start;
}

} // namespace oskel
