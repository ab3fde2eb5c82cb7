#include "Insights/WordCheck.hpp"

#include "Insights/Tighten.hpp"
#include "Transcript/TimeFormat.hpp"

#include <algorithm>
#include <optional>

namespace oskel {

std::string WordCheckIssue::id() const {
    return TimeFormat::wholeMilliseconds(start);
}

namespace WordCheck {

namespace {

// Cleaned words ending this long before an original word starts cannot be its counterpart.
constexpr double lookBack = 2;
// A cleaned word is a counterpart when it shares more than this part of the original word's time...
constexpr double overlapShare = 0.3;
// ...with the original word counted as at least this long, so very short words need a real overlap.
constexpr double shortestWord = 0.05;
// Marked words at most this far apart (seconds) are one place to listen to.
constexpr double joinGap = 1;

struct Marked {
    const TranscriptWord* word;
    WordCheckIssue::Kind kind;
};

class CleanedWords {
public:
    explicit CleanedWords(const std::vector<TranscriptWord>& words) : words_(words), forms_(words.size()) {}

    std::size_t size() const { return words_.size(); }
    const TranscriptWord& operator[](std::size_t i) const { return words_[i]; }
    // Each cleaned word is folded once, and only if some original word looks at it.
    const std::string& form(std::size_t i) {
        if (!forms_[i]) forms_[i] = Transcript::plain(words_[i].text);
        return *forms_[i];
    }

private:
    const std::vector<TranscriptWord>& words_;
    std::vector<std::optional<std::string>> forms_;
};

std::optional<WordCheckIssue::Kind> judge(const TranscriptWord& word, double sure, const std::string& form,
                                          CleanedWords& cleaned, std::size_t from) {
    using Kind = WordCheckIssue::Kind;
    const double s = word.start, e = word.end;
    const double needed = overlapShare * std::max(e - s, shortestWord);
    std::optional<std::size_t> same;
    bool anyOverlap = false;
    std::optional<double> best;
    for (std::size_t k = from; k < cleaned.size() && cleaned[k].start < e; ++k) {
        const TranscriptWord& c = cleaned[k];
        if (!(std::min(e, c.end) - std::max(s, c.start) > needed)) continue;
        anyOverlap = true;
        // Equal texts fold alike; most words come through cleaning unchanged and need no folding.
        if (!same && (c.text == word.text || cleaned.form(k) == form)) same = k;
        if (c.confidence && (!best || *c.confidence > *best)) best = c.confidence;
    }
    if (!anyOverlap) return Kind::missing;
    if (same) {
        const auto& q = cleaned[*same].confidence;
        if (q && *q < sure - drop) return Kind::lessClear;
        return std::nullopt;
    }
    if (!best || *best < sure - drop) return Kind::lessClear;
    return std::nullopt;
}

} // namespace

std::vector<WordCheckIssue> compare(const Transcript& original, const Transcript& cleanedTranscript) {
    CleanedWords cleaned(cleanedTranscript.words);
    std::vector<Marked> marked;
    std::size_t m = 0;
    for (const TranscriptWord& word : original.words) {
        if (!word.confidence || !(*word.confidence >= sureEnough)) continue;
        const std::string form = Transcript::plain(word.text);
        if (form.empty() || Tighten::isFiller(form)) continue;
        while (m < cleaned.size() && cleaned[m].end < word.start - lookBack)
            ++m;
        if (auto kind = judge(word, *word.confidence, form, cleaned, m)) marked.push_back({&word, *kind});
    }

    std::vector<WordCheckIssue> out;
    std::vector<TranscriptWord> group;
    bool allLessClear = true;
    auto close = [&] {
        if (group.empty()) return;
        out.push_back({group.front().start, group.back().end, Transcript::join(group),
                       allLessClear ? WordCheckIssue::Kind::lessClear : WordCheckIssue::Kind::missing});
        group.clear();
        allLessClear = true;
    };
    for (const auto& [word, kind] : marked) {
        if (!group.empty() && word->start - group.back().end > joinGap) close();
        group.push_back(*word);
        allLessClear = allLessClear && kind == WordCheckIssue::Kind::lessClear;
    }
    close();
    return out;
}

} // namespace WordCheck

} // namespace oskel
