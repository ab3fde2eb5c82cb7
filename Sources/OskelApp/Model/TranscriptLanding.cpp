// The derived values of a landing transcript, worked out off the GUI thread.

#include "Model/TranscriptLanding.hpp"

#include "Insights/TightenApprovals.hpp"

namespace oskel {

void TranscriptLanding::derive() {
    shown = TranscriptCorrections::apply(fixes, corrections, words, &notApplied);
    suggestions = Tighten::suggestions(shown, duration);
    sharedSuggestions = std::make_shared<const std::vector<CutSuggestion>>(suggestions);
    static const std::vector<CutSuggestion> none;
    const Tighten::ApprovalCarrier carrier(oldSuggestions ? *oldSuggestions : none, suggestions);
    carriedApproved = carrier.carried(approved);
    carriedHistory.clear();
    for (const auto& set : cutHistory)
        carriedHistory.push_back(carrier.carried(set));
    if (!counterpart) return;
    // The original run checks only against a different, cleaned transcript; a cleaned run always checks.
    if (wordsAreOriginal && *counterpart == words) return;
    wordIssues =
        wordsAreOriginal ? WordCheck::compare(words, *counterpart) : WordCheck::compare(*counterpart, words);
}

const Transcript& TranscriptLanding::currentWords() const {
    static const Transcript none;
    if (!wordsIn) return words;
    return *wordsIn ? **wordsIn : none;
}

bool TranscriptLanding::checks(const Transcript& original, const Transcript& cleaned) const {
    if (!wordIssues || !counterpart) return false;
    return wordsAreOriginal ? original == currentWords() && cleaned == *counterpart
                            : original == *counterpart && cleaned == currentWords();
}

} // namespace oskel
