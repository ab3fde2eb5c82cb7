/*
 * Implements the timed transcript: word construction and JSON, readable text, the folded
 * comparison form, sentence splitting, lookup by time, search, and mapping onto a cut timeline.
 * The constructor and fromJson both stable-sort words by start, which the binary search in
 * wordIndex, the sentence walk and phrase search rely on; remapped sorts again after moving times.
 * TimeMap holds merged cuts and moves each later time back by the length of every cut before it.
 */
#include "Transcript/Transcript.hpp"

#include "Sound/SoundSettings.hpp"
#include "Transcript/CutList.hpp"
#include "Transcript/UnicodeText.hpp"
#include "Values/JsonFields.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace oskel {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace jsonfields;

namespace {

bool isOneOf(std::string_view character, std::span<const std::string_view> set) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

constexpr std::array<std::string_view, 9> noSpaceBefore{",", ".", ";", ":", "!", "?", "\u2026", "%", ")"};
constexpr std::array<std::string_view, 4> sentenceEnds{".", "?", "!", "\u2026"};

void sortByStart(std::vector<TranscriptWord>& words) {
    std::stable_sort(words.begin(), words.end(),
                     [](const TranscriptWord& a, const TranscriptWord& b) { return a.start < b.start; });
}

// Each whitespace piece of the query is folded like a word; pieces that fold to nothing, such as a
// lone "-", are dropped so they never demand a match of their own.
std::vector<std::string> queryPieces(std::string_view query) {
    std::vector<std::string> out;
    for (auto piece : unicode::splitAtWhitespace(query))
        if (auto folded = Transcript::plain(piece); !folded.empty()) out.push_back(std::move(folded));
    return out;
}

} // namespace

// An end before the start is raised to it: start 2.0 with end 1.5 stores end 2.0.
TranscriptWord::TranscriptWord(std::string text, double start, double end, std::optional<double> confidence)
    : text(std::move(text)), start(start), end(std::isnan(end) ? start : std::max(start, end)),
      confidence(confidence) {}

std::string TranscriptWord::plain() const {
    return Transcript::plain(text);
}

ordered_json TranscriptWord::toJson() const {
    ordered_json out = ordered_json::object();
    out["text"] = text;
    out["start"] = number(start);
    out["end"] = number(end);
    if (confidence) out["confidence"] = number(*confidence);
    return out;
}

TranscriptWord TranscriptWord::fromJson(const json& object) {
    requireObject(object, "word");
    TranscriptWord word;
    word.text = requiredString(object, "text");
    word.start = requiredNumber(object, "start");
    word.end = requiredNumber(object, "end");
    // A null confidence reads as absent; any other non-number is rejected.
    if (auto it = object.find("confidence"); it != object.end() && !it->is_null()) {
        if (!it->is_number()) throw DecodingError::typeMismatch("confidence", "a number");
        word.confidence = it->get<double>();
    }
    return word;
}

Transcript::Transcript(std::vector<TranscriptWord> words, std::string localeIdentifier)
    : words(std::move(words)), localeIdentifier(std::move(localeIdentifier)) {
    sortByStart(this->words);
}

std::string Transcript::join(std::span<const TranscriptWord> words) {
    std::string out;
    for (const auto& word : words) {
        std::string_view trimmed = unicode::trim(word.text, unicode::isSpaceOrTab);
        if (trimmed.empty()) continue;
        // The space is decided by the word's first character, so "Hello" then "," then "world"
        // join as "Hello, world".
        if (!out.empty() && !isOneOf(unicode::firstCharacter(trimmed), noSpaceBefore)) out += ' ';
        out += trimmed;
    }
    return out;
}

std::string Transcript::plain(std::string_view text) {
    // Plain ASCII folds to its lower-case letters and digits; this skips ICU for most words, and the
    // word check and Tighten fold every word of a transcript on each change.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out;
        out.reserve(text.size());
        for (char c : text) {
            if (c >= 'A' && c <= 'Z')
                out += static_cast<char>(c - 'A' + 'a');
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
                out += c;
        }
        return out;
    }
    std::u32string kept = unicode::folded(text);
    std::erase_if(kept, [](char32_t c) { return !unicode::isLetterMarkOrNumber(c); });
    return unicode::utf8(kept);
}

std::vector<TranscriptSentence> Transcript::sentences() const {
    std::vector<TranscriptSentence> out;
    std::size_t first = 0;
    // The last word always ends a sentence, so one pass over all words leaves none out.
    appendSentences(out, first, 0, words.size());
    return out;
}

void Transcript::appendSentences(std::vector<TranscriptSentence>& out, std::size_t& first, std::size_t from,
                                 std::size_t to) const {
    for (std::size_t i = from; i < std::min(to, words.size()); ++i) {
        const bool last = i + 1 == words.size();
        // The short-circuit on `last` keeps words[i + 1] in range. A word ending in one of the
        // marks ends a sentence, as does a gap: a word ending at 3.0 followed by one starting at
        // 4.2 leaves 1.2 s, which is enough.
        const bool ends = last || isOneOf(unicode::lastCharacter(words[i].text), sentenceEnds) ||
                          words[i + 1].start - words[i].end >= sentencePause;
        if (!ends) continue;
        // A sentence runs from `first`, which may lie before `from` when a previous stretch
        // stopped mid-sentence.
        std::span<const TranscriptWord> run(words.data() + first, i + 1 - first);
        out.push_back({{first, i + 1}, words[first].start, words[i].end, join(run)});
        first = i + 1;
    }
}

std::optional<std::size_t> Transcript::wordIndex(double seconds) const {
    // The negated comparison also turns NaN away.
    if (words.empty() || !(seconds >= words.front().start)) return std::nullopt;
    std::size_t lo = 0, hi = words.size() - 1;
    while (lo < hi) {
        // Searches for the last start not after the time; rounding mid up makes lo always advance.
        // Starts 0, 1, 2 with 1.5 s: mid 1 keeps lo = 1, mid 2 sets hi = 1, giving word 1.
        std::size_t mid = (lo + hi + 1) / 2;
        if (words[mid].start > seconds)
            hi = mid - 1;
        else
            lo = mid;
    }
    return lo;
}

std::vector<IndexRange> Transcript::matches(std::string_view query) const {
    const auto pieces = queryPieces(query);
    const std::size_t q = pieces.size(), n = words.size();
    if (q == 0 || n < q) return {};
    std::vector<std::string> folded;
    folded.reserve(n);
    for (const auto& word : words)
        folded.push_back(plain(word.text));

    std::vector<IndexRange> out;
    // Every window start is tried, so hits may overlap. Only the last piece is a prefix test: "new
    // yo" meets "New" then "York," since "york" begins with "yo".
    for (std::size_t j = 0; j + q <= n; ++j) {
        bool hit = true;
        for (std::size_t k = 0; hit && k + 1 < q; ++k)
            hit = folded[j + k] == pieces[k];
        hit = hit && folded[j + q - 1].starts_with(pieces[q - 1]);
        if (hit) out.push_back({j, j + q});
    }
    return out;
}

Transcript Transcript::remapped(const TimeMap& map) const {
    std::vector<TranscriptWord> kept;
    kept.reserve(words.size());
    for (const auto& word : words) {
        auto start = map.newTime(word.start), end = map.newTime(word.end);
        if (!start || !end) continue;
        TranscriptWord moved = word;
        moved.start = *start;
        // Keeps the end from falling before the start after mapping.
        moved.end = std::max(*end, *start);
        kept.push_back(std::move(moved));
    }
    // Words are placed field by field rather than through the constructor, so they are sorted
    // here.
    sortByStart(kept);
    Transcript out;
    out.words = std::move(kept);
    out.localeIdentifier = localeIdentifier;
    return out;
}

ordered_json Transcript::toJson() const {
    ordered_json list = ordered_json::array();
    for (const auto& word : words)
        list.push_back(word.toJson());
    ordered_json out = ordered_json::object();
    out["words"] = std::move(list);
    out["localeIdentifier"] = localeIdentifier;
    return out;
}

Transcript Transcript::fromJson(const json& object) {
    requireObject(object, "transcript");
    const json& list = required(object, "words");
    if (!list.is_array()) throw DecodingError::typeMismatch("words", "an array");
    Transcript out;
    out.words.reserve(list.size());
    for (const auto& word : list)
        out.words.push_back(TranscriptWord::fromJson(word));
    out.localeIdentifier = requiredString(object, "localeIdentifier");
    // Hand-edited or foreign files may list words out of order; every query relies on the order.
    sortByStart(out.words);
    return out;
}

std::string Transcript::encode() const {
    return toJson().dump();
}

Transcript Transcript::decode(std::string_view text) {
    return fromJson(parseJson(text));
}

TimeMap::TimeMap(std::vector<ClosedRange> cuts) : cuts_(CutList::merged(std::move(cuts))) {}

const TimeMap& TimeMap::identity() {
    // Default-built with no cuts, so newTime returns every time unchanged.
    static const TimeMap map;
    return map;
}

double TimeMap::removed() const {
    double total = 0;
    for (const auto& cut : cuts_)
        total += cut.upper - cut.lower;
    return total;
}

// Cuts are ascending, so the walk stops at the first cut past the time, having subtracted every
// cut wholly before it. With cuts 2...3 and 5...7: 8 s gives 8 - 1 - 2 = 5, 6 s lies inside and
// gives none, 5 s is a bound and gives 5 - 1 = 4.
std::optional<double> TimeMap::newTime(double seconds) const {
    double removed = 0;
    for (const auto& cut : cuts_) {
        if (seconds < cut.lower) break;
        if (seconds <= cut.upper) {
            if (seconds == cut.lower || seconds == cut.upper) return cut.lower - removed;
            return std::nullopt;
        }
        removed += cut.upper - cut.lower;
    }
    return seconds - removed;
}

} // namespace oskel
