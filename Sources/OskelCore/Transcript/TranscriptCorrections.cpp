/*
 * Applies word fixes and user corrections to a transcript's timed words. All matching is done on
 * normal forms: text case-folded, split into runs of letters, marks and numbers, and joined with
 * single spaces; NormalForms computes each distinct word text's form once and hands out pointers
 * kept side by side with the words in NormalizedWords. replaceIn finds a phrase across consecutive
 * words, carries the punctuation around each hit onto the typed words and times them with timed().
 * Sentence corrections find their stretch by word midpoints, or by matching the text they replaced
 * nearest their saved times. apply runs every usable fix, then each correction in order on the
 * result, and can report the corrections it could not apply.
 */
#include "Transcript/TranscriptCorrections.hpp"

#include "Sound/SoundSettings.hpp"
#include "Transcript/UnicodeText.hpp"
#include "Values/JsonFields.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace oskel {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace jsonfields;

namespace {

// A character counts as punctuation when its first scalar does; an empty character never does.
bool isPunctuationCharacter(std::string_view character) {
    auto s = unicode::scalars(character);
    return !s.empty() && unicode::isPunctuation(s.front());
}

constexpr double infinity = std::numeric_limits<double>::infinity();

bool isAscii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// In ASCII, folding only lowers A-Z, nothing decomposes or is dropped, and the letters and digits are the
// only letters, marks and numbers; most transcripts are mostly ASCII, and ICU costs far more.
std::string normalizeAscii(std::string_view text) {
    // "Don't-stop!" gives "don t stop": each run of other bytes becomes one space between words,
    // and none is left at either end.
    std::string out;
    out.reserve(text.size());
    bool inWord = false;
    for (char c : text) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!kept) {
            inWord = false;
            continue;
        }
        if (!inWord && !out.empty()) out += ' ';
        inWord = true;
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// In ASCII every character is one byte but CR LF, which is no punctuation either; so the run of punctuation
// characters is the run of punctuation bytes, found without a break iterator.
template <class Iterator> std::size_t asciiPunctuationRun(Iterator from, Iterator to) {
    // Callers pass only text that passed isAscii, so the cast never sees a negative byte. Given
    // reverse iterators it counts from the end of the word.
    return static_cast<std::size_t>(
        std::find_if_not(from, to, [](char c) { return unicode::isPunctuation(static_cast<char32_t>(c)); }) -
        from);
}

// The normal form of every distinct word text, worked out once: fixes and corrections are matched against
// the same words over and over. The forms handed out stay put while the cache grows.
class NormalForms {
public:
    const std::string* of(const std::string& text) {
        // try_emplace inserts an empty form only for a new text, which is then normalized; a known
        // text costs one lookup.
        auto [at, added] = known_.try_emplace(text);
        if (added) at->second = TranscriptCorrections::normalize(text);
        return &at->second;
    }
    std::vector<const std::string*> of(std::span<const TranscriptWord> words) {
        std::vector<const std::string*> out;
        out.reserve(words.size());
        for (const auto& word : words)
            out.push_back(of(word.text));
        return out;
    }

private:
    std::unordered_map<std::string, std::string> known_;
};

// Words with their normal forms, kept side by side as edits go.
struct NormalizedWords {
    std::vector<TranscriptWord> words;
    // forms[i] is the form of words[i].text; every edit below changes both vectors alike.
    std::vector<const std::string*> forms;
};

// True when target goes on with a space right after `start`.
bool continuesWith(const std::string& target, const std::string& start) {
    // With target "new york city", "new york" continues it but "new yo" does not, since the next
    // character is 'r'; so a match never ends inside a word.
    return target.size() > start.size() && target[start.size()] == ' ' &&
           target.compare(0, start.size(), start) == 0;
}

// Scans left to right for non-overlapping hits, each consuming its words. Words whose form is
// empty, such as a lone dash, cannot start a hit but are taken in silently within one: forms
// "new", "", "york" match "new york" as words 0..3.
std::vector<IndexRange> matchesOf(const std::string& target,
                                  std::span<const std::string* const> spokenWords) {
    if (target.empty()) return {};
    std::vector<IndexRange> out;
    const std::size_t n = spokenWords.size();
    std::string spoken;
    std::size_t i = 0;
    while (i < n) {
        // Most words settle it alone: a whole match, or no start of one.
        const std::string& first = *spokenWords[i];
        if (first.empty() || (first != target && !continuesWith(target, first))) {
            ++i;
            continue;
        }
        if (first == target) {
            out.push_back({i, i + 1});
            ++i;
            continue;
        }
        spoken.clear();
        std::size_t j = i;
        bool found = false;
        while (true) {
            const std::string& next = *spokenWords[j];
            if (!next.empty()) {
                if (!spoken.empty()) spoken += ' ';
                spoken += next;
            }
            ++j;
            if (spoken == target) {
                found = true;
                break;
            }
            // The run stops at the last word or as soon as the joined forms no longer lead into
            // the target; without a hit the search resumes one word after i.
            if (j == n || !continuesWith(target, spoken)) break;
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

// Replaces every occurrence of find in place; gives the count, 0 leaving the words as they were.
std::size_t replaceIn(NormalizedWords& text, std::string_view find, std::string_view replacement,
                      NormalForms& forms) {
    const auto typed = TranscriptCorrections::pieces(replacement);
    // A replacement of only white space has no words to put in, so nothing is replaced.
    if (typed.empty()) return 0;
    const auto ranges = matchesOf(TranscriptCorrections::normalize(find), text.forms);
    if (ranges.empty()) return 0;

    // Every range is worked out against the words as given, before any is replaced.
    const std::span<const TranscriptWord> words = text.words;
    std::vector<std::vector<TranscriptWord>> replacements;
    replacements.reserve(ranges.size());
    bool sameLengths = true;
    for (const auto& range : ranges) {
        // Punctuation around the hit carries over unless the typed text brings its own: replacing
        // "york," with "York" gives "York,", while "York!" stays as typed.
        const std::string lead = TranscriptCorrections::leadingPunctuation(words[range.lower].text);
        const std::string trail = TranscriptCorrections::trailingPunctuation(words[range.upper - 1].text);
        std::vector<std::string> fitted = typed;
        if (TranscriptCorrections::leadingPunctuation(fitted.front()).empty())
            fitted.front() = lead + fitted.front();
        if (TranscriptCorrections::trailingPunctuation(fitted.back()).empty()) fitted.back() += trail;
        // The next word's start caps the starts of the typed words; after the last word there is
        // no cap.
        const double limit = range.upper < words.size() ? words[range.upper].start : infinity;
        replacements.push_back(
            TranscriptCorrections::timed(fitted, words.subspan(range.lower, range.size()), limit));
        // Any hit whose typed words differ in count from the words it covers forces the rebuild
        // below.
        sameLengths = sameLengths && replacements.back().size() == range.size();
    }

    // Word for word (the usual fix of one word) goes in place; otherwise the list is made again, the
    // words between the ranges moved over.
    if (sameLengths) {
        for (std::size_t r = 0; r < ranges.size(); ++r)
            for (std::size_t k = 0; k < replacements[r].size(); ++k) {
                const std::size_t at = ranges[r].lower + k;
                text.words[at] = std::move(replacements[r][k]);
                text.forms[at] = forms.of(text.words[at].text);
            }
        return ranges.size();
    }
    NormalizedWords out;
    out.words.reserve(words.size());
    out.forms.reserve(words.size());
    std::size_t kept = 0;
    // Moves the untouched words and their forms from `kept` up to `end`; `kept` then jumps past
    // each hit.
    auto keepUpTo = [&](std::size_t end) {
        out.words.insert(out.words.end(),
                         std::make_move_iterator(text.words.begin() + static_cast<std::ptrdiff_t>(kept)),
                         std::make_move_iterator(text.words.begin() + static_cast<std::ptrdiff_t>(end)));
        out.forms.insert(out.forms.end(), text.forms.begin() + static_cast<std::ptrdiff_t>(kept),
                         text.forms.begin() + static_cast<std::ptrdiff_t>(end));
    };
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        keepUpTo(ranges[r].lower);
        for (auto& word : replacements[r]) {
            out.forms.push_back(forms.of(word.text));
            out.words.push_back(std::move(word));
        }
        kept = ranges[r].upper;
    }
    keepUpTo(text.words.size());
    // Both vectors are replaced together, so they stay the same length.
    text = std::move(out);
    return ranges.size();
}

// The words a retyped sentence stands for and the typed words with their times.
struct SpanReplacement {
    IndexRange range;
    std::vector<TranscriptWord> words;
};

// A word belongs to the span when its midpoint lies within the times, widened by 0.01 s each side:
// a word from 2.0 to 2.4 has midpoint 2.2 and counts for a span starting at 2.2. All words from
// the first to the last such word are replaced, and none are when no midpoint falls in.
std::optional<SpanReplacement> spanReplacement(double start, double end, std::string_view text,
                                               std::span<const TranscriptWord> words) {
    const auto typed = TranscriptCorrections::pieces(text);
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
    return SpanReplacement{{a, b}, TranscriptCorrections::timed(typed, words.subspan(a, b - a), limit)};
}

// The normal form of a text after the fixes: what a fix added since a sentence was retyped makes of the
// words it was retyped on.
std::string fixedForm(std::string_view said, std::span<const WordFix> fixes, NormalForms& forms) {
    // The retyped-on text becomes untimed words, each usable fix runs over them in list order, and
    // the non-empty forms are joined: with a fix of "colour" to "color", "the colour red" gives
    // "the color red".
    NormalizedWords text;
    for (auto& piece : TranscriptCorrections::pieces(said))
        text.words.emplace_back(std::move(piece), 0, 0);
    text.forms = forms.of(text.words);
    for (const auto& fix : fixes)
        if (fix.isUsable()) replaceIn(text, fix.find, fix.replace, forms);
    std::string out;
    for (const std::string* form : text.forms) {
        if (form->empty()) continue;
        if (!out.empty()) out += ' ';
        out += *form;
    }
    return out;
}

// The sentence's stretch: the run of its words nearest its times, within the drift allowed. Its words are
// looked for as they read when it was retyped and as the fixes read them now, so a fix remembered or taken
// back since then does not lose it.
std::optional<SpanReplacement> sentenceReplacement(const TranscriptCorrection::Sentence& sentence,
                                                   const NormalizedWords& text,
                                                   std::span<const WordFix> fixes, NormalForms& forms) {
    const std::string target = TranscriptCorrections::normalize(sentence.replaced);
    // A sentence saved without the text it replaced is placed by its times alone.
    if (target.empty()) return spanReplacement(sentence.start, sentence.end, sentence.text, text.words);
    const auto typed = TranscriptCorrections::pieces(sentence.text);
    if (typed.empty()) return std::nullopt;
    // The form as retyped comes first, so on a tie in distance it wins over the fixed form.
    std::vector<std::string> targets{target};
    if (!fixes.empty()) {
        std::string fixed = fixedForm(sentence.replaced, fixes, forms);
        if (!fixed.empty() && fixed != target) targets.push_back(std::move(fixed));
    }
    const auto& words = text.words;
    std::optional<IndexRange> best;
    double bestDistance = infinity;
    for (const std::string& said : targets)
        for (const IndexRange& range : matchesOf(said, text.forms)) {
            const double start = words[range.lower].start, end = words[range.upper - 1].end;
            // Hits lying wholly outside the sentence's times widened by the drift are ignored.
            if (end < sentence.start - TranscriptCorrections::sentenceDrift ||
                start > sentence.end + TranscriptCorrections::sentenceDrift)
                continue;
            // The distance adds how far the hit's start and end lie from the saved ones; only a
            // strictly smaller distance replaces the best, so the earliest of equal hits is kept.
            const double distance = std::abs(start - sentence.start) + std::abs(end - sentence.end);
            if (distance < bestDistance) {
                best = range;
                bestDistance = distance;
            }
        }
    if (!best) return std::nullopt;
    const double limit = best->upper < words.size() ? words[best->upper].start : infinity;
    return SpanReplacement{*best, TranscriptCorrections::timed(
                                      typed, std::span(words).subspan(best->lower, best->size()), limit)};
}

// Erases the range and inserts the new items at the same place; `with` may differ in length from
// the range.
template <class T> void splice(std::vector<T>& list, IndexRange range, std::vector<T> with) {
    const auto first = list.begin() + static_cast<std::ptrdiff_t>(range.lower);
    list.insert(list.erase(first, first + static_cast<std::ptrdiff_t>(range.size())),
                std::make_move_iterator(with.begin()), std::make_move_iterator(with.end()));
}

} // namespace

// MARK: WordFix

WordFix::WordFix(Uuid id, std::string_view find, std::string_view replace)
    : id(id), find(unicode::trim(find, unicode::isWhitespace)),
      replace(unicode::trim(replace, unicode::isWhitespace)) {}

// Usable means the find has at least one letter, mark or number and the replacement is not empty.
bool WordFix::isUsable() const {
    return !TranscriptCorrections::normalize(find).empty() && !replace.empty();
}

// The new fix goes first and every older fix whose find has the same normal form is dropped:
// adding "Colour" removes an older "colour!". An unusable fix leaves the list as given.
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

// Fields are stored as read, without the trimming the constructor does.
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
        // An empty replaced text is left out, and fromJson reads a missing one back as empty.
        if (!s.replaced.empty()) inner["replaced"] = s.replaced;
        out["sentence"] = std::move(inner);
    }
    return out;
}

TranscriptCorrection TranscriptCorrection::fromJson(const json& object) {
    requireObject(object, "correction");
    const bool isReplace = object.contains("replace"), isSentence = object.contains("sentence");
    // Exactly one of "replace" and "sentence" must be present; both or neither is an error.
    if (isReplace == isSentence)
        throw DecodingError(DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    if (isReplace) {
        const json& inner = object.at("replace");
        requireObject(inner, "replace");
        return replace(requiredString(inner, "find"), requiredString(inner, "with"));
    }
    const json& inner = object.at("sentence");
    requireObject(inner, "sentence");
    std::string replaced;
    if (inner.contains("replaced")) replaced = requiredString(inner, "replaced");
    return sentence(requiredNumber(inner, "start"), requiredNumber(inner, "end"),
                    requiredString(inner, "text"), std::move(replaced));
}

// MARK: TranscriptCorrections

namespace TranscriptCorrections {

std::string normalize(std::string_view text) {
    if (isAscii(text)) return normalizeAscii(text);
    // "en_US_POSIX" has no case rules of its own, so its folding is the language-free one.
    std::u32string folded = unicode::folded(text);
    std::string out;
    std::u32string word;
    // Closes the current word, putting one space before it unless it is the first; runs of other
    // characters never leave empty words.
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
    // Each call builds its own cache, so forms are worked out afresh per search.
    NormalForms forms;
    return matchesOf(target, forms.of(words));
}

std::string leadingPunctuation(std::string_view word) {
    // The ASCII path reads the punctuation bytes directly; other text is walked by user-perceived
    // characters until one is not punctuation.
    if (isAscii(word)) return std::string(word.substr(0, asciiPunctuationRun(word.begin(), word.end())));
    std::string out;
    for (auto character : unicode::characters(word)) {
        if (!isPunctuationCharacter(character)) break;
        out += character;
    }
    return out;
}

std::string trailingPunctuation(std::string_view word) {
    if (isAscii(word))
        return std::string(word.substr(word.size() - asciiPunctuationRun(word.rbegin(), word.rend())));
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
    NormalForms forms;
    // Works on a copy of the words, so the caller's words are untouched; the count is the number
    // of hits replaced.
    NormalizedWords text{{words.begin(), words.end()}, forms.of(words)};
    const std::size_t count = replaceIn(text, find, replacement, forms);
    return {std::move(text.words), count};
}

std::vector<TranscriptWord> timed(std::span<const std::string> pieces, std::span<const TranscriptWord> old,
                                  double before) {
    // With no old words there are no times to give, so nothing is returned.
    if (old.empty()) return {};
    std::vector<TranscriptWord> out;
    out.reserve(pieces.size());
    // Equal counts keep the old times one to one; confidence survives only where the text is
    // unchanged.
    if (pieces.size() == old.size()) {
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const auto& was = old[k];
            out.emplace_back(pieces[k], was.start, was.end,
                             pieces[k] == was.text ? was.confidence : std::optional<double>{});
        }
        return out;
    }
    // Otherwise the old words' time from first start to last end is shared out by character count,
    // each piece weighing at least 1. Old words from 1.0 to 2.0 and pieces "a" and "bcd" weigh 1
    // and 3: "a" gets 1.0 to 1.25, "bcd" 1.25 to 2.0.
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
        // Starts are held at `before`, raised to the first old start if that is earlier, and an
        // end is never before its start; the new words carry no confidence.
        const double start = std::min(first + span * acc / total, limit);
        const double end = std::max(start, first + span * (acc + weights[k]) / total);
        out.emplace_back(pieces[k], start, end);
        acc += weights[k];
    }
    return out;
}

std::optional<std::vector<TranscriptWord>> replaceSpan(double start, double end, std::string_view text,
                                                       std::span<const TranscriptWord> words) {
    // Gives none when the typed text has no pieces or no word's midpoint lies within the times;
    // the input words are left as given.
    auto replacement = spanReplacement(start, end, text, words);
    if (!replacement) return std::nullopt;
    std::vector<TranscriptWord> out(words.begin(), words.end());
    splice(out, replacement->range, std::move(replacement->words));
    return out;
}

std::optional<std::vector<TranscriptWord>> replaceSentence(const TranscriptCorrection::Sentence& sentence,
                                                           std::span<const TranscriptWord> words) {
    NormalForms forms;
    const NormalizedWords text{{words.begin(), words.end()}, forms.of(words)};
    // No fixes are passed, so the sentence is looked for only as it read when retyped.
    auto replacement = sentenceReplacement(sentence, text, {}, forms);
    if (!replacement) return std::nullopt;
    std::vector<TranscriptWord> out(words.begin(), words.end());
    splice(out, replacement->range, std::move(replacement->words));
    return out;
}

Transcript apply(std::span<const WordFix> fixes, std::span<const TranscriptCorrection> corrections,
                 const Transcript& transcript, std::vector<std::size_t>* notApplied) {
    NormalForms forms;
    NormalizedWords text{transcript.words, forms.of(transcript.words)};
    // The fixes that replaced something: a replacement they already made is no replacement left undone.
    std::vector<const WordFix*> fixed;
    // Fixes run in list order, each on the words the previous ones left.
    for (const auto& fix : fixes)
        if (fix.isUsable() && replaceIn(text, fix.find, fix.replace, forms) > 0) fixed.push_back(&fix);
    // A Replace correction counts as applied when a fix that replaced something had the same
    // normal find and the same typed pieces, because that fix left nothing for it to find.
    const auto madeByAFix = [&](const TranscriptCorrection::Replace& r) {
        return std::ranges::any_of(fixed, [&](const WordFix* fix) {
            return normalize(fix->find) == normalize(r.find) && pieces(fix->replace) == pieces(r.with);
        });
    };
    // Indices are reported in ascending order; the list is cleared first.
    if (notApplied) notApplied->clear();
    for (std::size_t index = 0; index < corrections.size(); ++index) {
        const auto& correction = corrections[index];
        bool applied = false;
        if (const auto* r = std::get_if<TranscriptCorrection::Replace>(&correction.value)) {
            // Each correction works on the words as every earlier fix and correction left them.
            applied = replaceIn(text, r->find, r->with, forms) > 0 || madeByAFix(*r);
        } else {
            const auto& s = std::get<TranscriptCorrection::Sentence>(correction.value);
            if (auto replacement = sentenceReplacement(s, text, fixes, forms)) {
                std::vector<const std::string*> typedForms;
                for (const auto& word : replacement->words)
                    typedForms.push_back(forms.of(word.text));
                // Words and forms are spliced with the same range, so they stay parallel.
                splice(text.words, replacement->range, std::move(replacement->words));
                splice(text.forms, replacement->range, std::move(typedForms));
                applied = true;
            }
        }
        if (!applied && notApplied) notApplied->push_back(index);
    }
    // When nothing changed the input transcript is returned as it is; otherwise the constructor
    // sorts the edited words by start.
    if (text.words == transcript.words) return transcript;
    return Transcript(std::move(text.words), transcript.localeIdentifier);
}

} // namespace TranscriptCorrections

} // namespace oskel
