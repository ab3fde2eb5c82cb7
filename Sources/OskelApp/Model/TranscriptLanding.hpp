#pragma once
// What a landing transcript makes of the model's state (the shown transcript, Tighten's suggestions and
// carried approvals, the word check), worked out in the speech job from a copy of that state.

#include "Insights/Tighten.hpp"
#include "Insights/WordCheck.hpp"
#include "Transcript/Transcript.hpp"
#include "Transcript/TranscriptCorrections.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace oskel {

struct TranscriptLanding {
    // The inputs as they were when the job started; the GUI thread uses a value only while its inputs
    // still equal these.
    std::vector<WordFix> fixes;
    std::vector<TranscriptCorrection> corrections;
    double duration = 0;
    // Shared with the model, never changed: handing the job an hour's suggestions or transcript costs the
    // GUI thread no copy. Null for none.
    std::shared_ptr<const std::vector<CutSuggestion>> oldSuggestions;
    std::set<std::string> approved;
    std::vector<std::set<std::string>> cutHistory;
    // The transcript the words are checked against: the original's for a cleaned run, the recognised
    // one for the original run.
    std::shared_ptr<const Transcript> counterpart;
    bool wordsAreOriginal = false;

    // The recognised words, and what follows from them.
    Transcript words;
    // The original run's second copy of the words, made in the job: the model may keep them twice (as
    // the original and as the recognised transcript), and a copy of a long transcript on the GUI thread
    // holds the window up.
    Transcript spareWords;
    // The original run's words once more, to share with later cleaned runs.
    std::shared_ptr<const Transcript> sharedWords;
    // The model's property the words were moved into, if they were: from then on compared there.
    const std::optional<Transcript>* wordsIn = nullptr;
    Transcript shown;
    // The indices of the corrections that found nothing to change in these words.
    std::vector<std::size_t> notApplied;
    std::vector<CutSuggestion> suggestions;
    // The suggestions once more, to share with the next run.
    std::shared_ptr<const std::vector<CutSuggestion>> sharedSuggestions;
    std::set<std::string> carriedApproved;
    std::vector<std::set<std::string>> carriedHistory;
    std::optional<std::vector<WordCheckIssue>> wordIssues;

    // Fills the derived values; runs off the GUI thread.
    void derive();
    // The words, wherever they are now.
    const Transcript& currentWords() const;
    // Whether the word check of these two transcripts is the one derived.
    bool checks(const Transcript& original, const Transcript& cleaned) const;
};

} // namespace oskel
