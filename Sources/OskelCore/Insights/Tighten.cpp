/*
 * Turns a transcript's word timings into cut suggestions, each with a stable id and a JSON form.
 * suggestions walks the words once and carries the next word's folded form forward, so each text
 * is folded only once. Each word may give a filler or a repetition cut, and each gap to the next
 * word may give a pause cut. Word cuts start no earlier than the previous word's end and end no
 * later than the next word's start; cuts under 0.05 s are then dropped and the rest sorted by
 * start.
 */
#include "Insights/Tighten.hpp"

#include "Transcript/TimeFormat.hpp"
#include "Values/JsonFields.hpp"
#include "Values/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace oskel {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace jsonfields;

namespace {

// Room left around a cut word so its first and last sounds are not clipped.
constexpr double margin = 0.03;
// Cuts shorter than this are not worth proposing.
constexpr double shortest = 0.05;

// "1.8 s pause".
std::string pauseLabel(double seconds) {
    return NumberText::fixed(seconds, 1) + " s pause";
}

} // namespace

CutSuggestion::CutSuggestion(Kind kind, double start, double end, std::string label)
    : kind(kind), start(start), end(std::max(start, end)), label(std::move(label)) {}

std::string CutSuggestion::id() const {
    // Two suggestions of the same kind that start in the same millisecond share an id.
    return std::string(rawValue(kind)) + "-" + TimeFormat::wholeMilliseconds(start);
}

ordered_json CutSuggestion::toJson() const {
    ordered_json out = ordered_json::object();
    out["kind"] = rawValue(kind);
    out["start"] = number(start);
    out["end"] = number(end);
    out["label"] = label;
    return out;
}

// The constructor is bypassed here, so a decoded end may lie before its start.
CutSuggestion CutSuggestion::fromJson(const json& object) {
    requireObject(object, "cut suggestion");
    CutSuggestion out;
    const std::string raw = requiredString(object, "kind");
    auto kind = fromRaw<Kind>(raw);
    if (!kind) throw DecodingError::dataCorrupted("kind", "an unknown kind \"" + raw + "\"");
    out.kind = *kind;
    out.start = requiredNumber(object, "start");
    out.end = requiredNumber(object, "end");
    out.label = requiredString(object, "label");
    return out;
}

std::string_view title(CutSuggestion::Kind kind) {
    switch (kind) {
    case CutSuggestion::Kind::filler:
        return "Filler word";
    case CutSuggestion::Kind::repeated:
        return "Repeated word";
    case CutSuggestion::Kind::pause:
        return "Long pause";
    }
    // Reached only for a value outside the three declared cases.
    return "";
}

namespace Tighten {

bool isFiller(std::string_view folded) {
    return std::find(fillers.begin(), fillers.end(), folded) != fillers.end();
}

std::vector<CutSuggestion> suggestions(const Transcript& transcript, double duration) {
    using Kind = CutSuggestion::Kind;
    const auto& words = transcript.words;
    std::vector<CutSuggestion> out;
    // The first word's form is folded up front so each loop pass only folds the next word.
    std::string form, nextForm = words.empty() ? std::string() : Transcript::plain(words[0].text);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const TranscriptWord& word = words[i];
        const TranscriptWord* next = i + 1 < words.size() ? &words[i + 1] : nullptr;
        const double prevEnd = i > 0 ? words[i - 1].end : 0;
        const double nextStart = next ? next->start : duration;
        // Previous word ends at 10.00 and this one starts at 10.02: the cut starts at max(10.00,
        // 9.99) = 10.00, not inside the previous word.
        const double cutStart = std::max(prevEnd, word.start - margin);
        form = std::move(nextForm);
        nextForm = next ? Transcript::plain(next->text) : std::string();

        if (isFiller(form)) {
            out.emplace_back(Kind::filler, cutStart,
                             std::max(cutStart, std::min(word.end + margin, nextStart)), word.text);
        } else if (next && !form.empty() && form == nextForm && next->start - word.end <= repeatGap) {
            out.emplace_back(Kind::repeated, cutStart, std::max(cutStart, next->start - margin), word.text);
        }
        if (next) {
            const double gap = next->start - word.end;
            if (gap > longPause) {
                // A word ending at 3.0 and the next starting at 5.0 leave a 2.0 s gap, so the cut
                // is 3.3–4.7 and 0.3 s stays on each side.
                const double from = word.end + keptPause / 2;
                out.emplace_back(Kind::pause, from, std::max(from, next->start - keptPause / 2),
                                 pauseLabel(gap));
            }
        }
    }
    // This also drops cuts that the max above squeezed to zero length, such as a filler with no
    // room around it.
    std::erase_if(out, [](const CutSuggestion& s) { return s.end - s.start < shortest; });
    // Not-a-number starts go last, so the order stays well defined.
    auto key = [](double start) {
        return std::isnan(start) ? std::numeric_limits<double>::infinity() : start;
    };
    // A word cut and a pause cut with the same start keep the order they were made in.
    std::stable_sort(out.begin(), out.end(), [&](const CutSuggestion& a, const CutSuggestion& b) {
        return key(a.start) < key(b.start);
    });
    return out;
}

} // namespace Tighten

} // namespace oskel
