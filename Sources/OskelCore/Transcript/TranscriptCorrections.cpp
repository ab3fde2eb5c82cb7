#include "Transcript/TranscriptCorrections.hpp"

#include "Sound/SoundSettings.hpp"
#include "Transcript/UnicodeText.hpp"
#include "Values/JsonFields.hpp"

#include <algorithm>
#include <limits>

namespace oskel {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace jsonfields;

namespace {

bool isPunctuationCharacter(std::string_view character) {
    auto s = unicode::scalars(character);
    return !s.empty() && unicode::isPunctuation(s.front());
}

constexpr double infinity = std::numeric_limits<double>::infinity();

} // namespace

// MARK: WordFix

WordFix::WordFix(Uuid id, std::string_view find, std::string_view replace)
    : id(id), find(unicode::trim(find, unicode::isWhitespace)),
      replace(unicode::trim(replace, unicode::isWhitespace)) {}

bool WordFix::isUsable() const {
    return !TranscriptCorrections::normalize(find).empty() && !replace.empty();
}

std::vector<WordFix> WordFix::adding(const WordFix& fix, std::vector<WordFix> list) {
    if (!fix.isUsable()) return list;
    const std::string key = TranscriptCorrections::normalize(fix.find);
    std::vector<WordFix> out{fix};
    out.reserve(list.size() + 1);
    for (auto& old : list)
        if (TranscriptCorrections::normalize(old.find) != key) out.push_back(std::move(old));
    return out;
}

ordered_json WordFix::toJson() const {
    ordered_json out = ordered_json::object();
    out["id"] = id.string();
    out["find"] = find;
    out["replace"] = replace;
    return out;
}

WordFix WordFix::fromJson(const json& object) {
    requireObject(object, "fix");
    WordFix fix;
    auto uuid = Uuid::parse(requiredString(object, "id"));
    if (!uuid) throw DecodingError::dataCorrupted("id", "Attempted to decode UUID from invalid UUID string.");
    fix.id = *uuid;
    fix.find = requiredString(object, "find");
    fix.replace = requiredString(object, "replace");
    return fix;
}

std::string WordFix::encodeList(std::span<const WordFix> fixes) {
    ordered_json list = ordered_json::array();
    for (const auto& fix : fixes)
        list.push_back(fix.toJson());
    return list.dump();
}

std::vector<WordFix> WordFix::decodeList(std::string_view text) {
    json list = parseJson(text);
    if (!list.is_array()) throw DecodingError::typeMismatch("fixes", "an array");
    std::vector<WordFix> out;
    out.reserve(list.size());
    for (const auto& item : list)
        out.push_back(fromJson(item));
    return out;
}

// MARK: TranscriptCorrection

ordered_json TranscriptCorrection::toJson() const {
    ordered_json inner = ordered_json::object();
    ordered_json out = ordered_json::object();
    if (const auto* r = std::get_if<Replace>(&value)) {
        inner["find"] = r->find;
        inner["with"] = r->with;
        out["replace"] = std::move(inner);
    } else {
        const auto& s = std::get<Sentence>(value);
        inner["start"] = number(s.start);
        inner["end"] = number(s.end);
        inner["text"] = s.text;
        out["sentence"] = std::move(inner);
    }
    return out;
}

TranscriptCorrection TranscriptCorrection::fromJson(const json& object) {
    requireObject(object, "correction");
    const bool isReplace = object.contains("replace"), isSentence = object.contains("sentence");
    if (isReplace == isSentence)
        throw DecodingError(DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    if (isReplace) {
        const json& inner = object.at("replace");
        requireObject(inner, "replace");
        return replace(requiredString(inner, "find"), requiredString(inner, "with"));
    }
    const json& inner = object.at("sentence");
    requireObject(inner, "sentence");
    return sentence(requiredNumber(inner, "start"), requiredNumber(inner, "end"),
                    requiredString(inner, "text"));
}

// MARK: TranscriptCorrections

namespace TranscriptCorrections {

std::string normalize(std::string_view text) {
    // "en_US_POSIX" has no case rules of its own, so its folding is the language-free one.
    std::u32string folded = unicode::folded(text);
    std::string out;
    std::u32string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += unicode::utf8(word);
        word.clear();
    };
    for (char32_t c : folded) {
        if (unicode::isLetterMarkOrNumber(c))
            word.push_back(c);
        else
            flush();
    }
    flush();
    return out;
}

std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> out;
    for (auto piece : unicode::splitAtWhitespace(text))
        out.emplace_back(piece);
    return out;
}

std::vector<IndexRange> matches(std::string_view find, std::span<const TranscriptWord> words) {
    const std::string target = normalize(find);
    if (target.empty() || words.empty()) return {};
    std::vector<std::string> spokenWords;
    spokenWords.reserve(words.size());
    for (const auto& word : words)
        spokenWords.push_back(normalize(word.text));

    std::vector<IndexRange> out;
    const std::size_t n = words.size();
    std::size_t i = 0;
    while (i < n) {
        if (spokenWords[i].empty()) {
            ++i;
            continue;
        }
        std::string spoken;
        std::size_t j = i;
        bool found = false;
        while (true) {
            const std::string& next = spokenWords[j];
            if (!next.empty()) spoken += spoken.empty() ? next : " " + next;
            ++j;
            if (spoken == target) {
                found = true;
                break;
            }
            if (j == n || !target.starts_with(spoken + " ")) break;
        }
        if (found) {
            out.push_back({i, j});
            i = j;
        } else {
            ++i;
        }
    }
    return out;
}

std::string leadingPunctuation(std::string_view word) {
    std::string out;
    for (auto character : unicode::characters(word)) {
        if (!isPunctuationCharacter(character)) break;
        out += character;
    }
    return out;
}

std::string trailingPunctuation(std::string_view word) {
    auto all = unicode::characters(word);
    auto first = all.end();
    while (first != all.begin() && isPunctuationCharacter(*(first - 1)))
        --first;
    std::string out;
    for (auto it = first; it != all.end(); ++it)
        out += *it;
    return out;
}

Replacement replace(std::string_view find, std::string_view replacement,
                    std::span<const TranscriptWord> words) {
    const auto typed = pieces(replacement);
    const auto ranges = matches(find, words);
    if (typed.empty() || ranges.empty()) return {{words.begin(), words.end()}, 0};

    // Each range is worked out against the given words, so going front to back gives the same result as
    // replacing from the back.
    std::vector<TranscriptWord> out;
    out.reserve(words.size());
    std::size_t copied = 0;
    for (const auto& range : ranges) {
        out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(copied),
                   words.begin() + static_cast<std::ptrdiff_t>(range.lower));
        const std::string lead = leadingPunctuation(words[range.lower].text);
        const std::string trail = trailingPunctuation(words[range.upper - 1].text);
        std::vector<std::string> fitted = typed;
        if (leadingPunctuation(fitted.front()).empty()) fitted.front() = lead + fitted.front();
        if (trailingPunctuation(fitted.back()).empty()) fitted.back() += trail;
        const double limit = range.upper < words.size() ? words[range.upper].start : infinity;
        auto timedWords = timed(fitted, words.subspan(range.lower, range.size()), limit);
        out.insert(out.end(), std::make_move_iterator(timedWords.begin()),
                   std::make_move_iterator(timedWords.end()));
        copied = range.upper;
    }
    out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(copied), words.end());
    return {std::move(out), ranges.size()};
}

std::vector<TranscriptWord> timed(std::span<const std::string> pieces, std::span<const TranscriptWord> old,
                                  double before) {
    if (old.empty()) return {};
    std::vector<TranscriptWord> out;
    out.reserve(pieces.size());
    if (pieces.size() == old.size()) {
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const auto& was = old[k];
            out.emplace_back(pieces[k], was.start, was.end,
                             pieces[k] == was.text ? was.confidence : std::optional<double>{});
        }
        return out;
    }
    const double first = old.front().start;
    const double span = std::max(0.0, old.back().end - first);
    const double limit = std::max(first, before);
    std::vector<double> weights;
    weights.reserve(pieces.size());
    double total = 0;
    for (const auto& piece : pieces) {
        weights.push_back(static_cast<double>(std::max<std::size_t>(1, unicode::characterCount(piece))));
        total += weights.back();
    }
    double acc = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const double start = std::min(first + span * acc / total, limit);
        const double end = std::max(start, first + span * (acc + weights[k]) / total);
        out.emplace_back(pieces[k], start, end);
        acc += weights[k];
    }
    return out;
}

std::optional<std::vector<TranscriptWord>> replaceSpan(double start, double end, std::string_view text,
                                                       std::span<const TranscriptWord> words) {
    const auto typed = pieces(text);
    if (typed.empty()) return std::nullopt;
    std::optional<std::size_t> firstInside, lastInside;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const double mid = (words[i].start + words[i].end) / 2;
        if (mid >= start - 0.01 && mid <= end + 0.01) {
            if (!firstInside) firstInside = i;
            lastInside = i;
        }
    }
    if (!firstInside) return std::nullopt;
    const std::size_t a = *firstInside, b = *lastInside + 1;
    const double limit = b < words.size() ? words[b].start : infinity;
    auto replacement = timed(typed, words.subspan(a, b - a), limit);
    std::vector<TranscriptWord> out(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(a));
    out.insert(out.end(), std::make_move_iterator(replacement.begin()),
               std::make_move_iterator(replacement.end()));
    out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(b), words.end());
    return out;
}

Transcript apply(std::span<const WordFix> fixes, std::span<const TranscriptCorrection> corrections,
                 const Transcript& transcript) {
    std::vector<TranscriptWord> words = transcript.words;
    for (const auto& fix : fixes)
        if (fix.isUsable()) words = replace(fix.find, fix.replace, words).words;
    for (const auto& correction : corrections) {
        if (const auto* r = std::get_if<TranscriptCorrection::Replace>(&correction.value)) {
            words = replace(r->find, r->with, words).words;
        } else {
            const auto& s = std::get<TranscriptCorrection::Sentence>(correction.value);
            if (auto changed = replaceSpan(s.start, s.end, s.text, words)) words = std::move(*changed);
        }
    }
    if (words == transcript.words) return transcript;
    return Transcript(std::move(words), transcript.localeIdentifier);
}

} // namespace TranscriptCorrections

} // namespace oskel
