// The model's transcript word edits (fixes, corrections, undo, restore) and its Tighten approvals.

#include "Insights/TightenApprovals.hpp"
#include "Model/OskelModel.hpp"
#include "Model/TranscriptLanding.hpp"
#include "Transcript/UnicodeText.hpp"

#include <algorithm>

namespace oskel {

namespace {

template <typename T> void pushLimited(std::vector<T>& history, T entry, std::size_t limit) {
    history.push_back(std::move(entry));
    if (history.size() > limit) history.erase(history.begin(), history.end() - static_cast<long>(limit));
}

} // namespace

// ---------------------------------------------------------------- word edits

std::vector<WordFix> OskelModel::activeWordFixes() const {
    if (fixesNewTranscripts_ && !skipsWordFixes_) return wordFixes_;
    return {};
}

bool OskelModel::isTranscriptCorrected() const {
    return transcript_ && recognizedTranscript_ && *transcript_ != *recognizedTranscript_;
}

void OskelModel::refreshCorrectedTranscript() {
    refreshCorrectedTranscript(nullptr);
}

void OskelModel::refreshCorrectedTranscript(TranscriptLanding* landing) {
    if (!recognizedTranscript_) return;
    // The landing's shown transcript holds only while it came from these very words, fixes and corrections.
    if (landing && (*recognizedTranscript_ != landing->currentWords() ||
                    activeWordFixes() != landing->fixes || corrections_ != landing->corrections))
        landing = nullptr;
    std::vector<std::size_t> notApplied;
    Transcript candidate = landing ? std::move(landing->shown)
                                   : TranscriptCorrections::apply(activeWordFixes(), corrections_,
                                                                  *recognizedTranscript_, &notApplied);
    if (landing) notApplied = landing->notApplied;
    // Set aside, never put on other words: they stay in the corrections (and so in the undo history) and are
    // listed until a transcript holds their words again.
    std::vector<TranscriptCorrection> unapplied;
    for (const std::size_t index : notApplied)
        unapplied.push_back(corrections_[index]);
    setUnappliedCorrections(std::move(unapplied));
    if (transcript_ && *transcript_ == candidate) return;
    setTranscript(std::move(candidate));
    refreshTighten(landing);
}

void OskelModel::recordCorrection() {
    pushLimited(correctionHistory, CorrectionState{corrections_, skipsWordFixes_, std::nullopt}, undoLimit);
}

std::optional<int> OskelModel::replaceWords(const std::string& find, const std::string& replacement,
                                            bool remember) {
    if (!transcript_) return std::nullopt;
    const auto places = TranscriptCorrections::matches(find, transcript_->words);
    if (places.empty()) return std::nullopt;
    if (TranscriptCorrections::pieces(replacement).empty()) return std::nullopt;

    recordCorrection();
    auto corrections = corrections_;
    corrections.push_back(TranscriptCorrection::replace(find, replacement));
    setCorrections(std::move(corrections));
    refreshCorrectedTranscript();
    if (remember) {
        const WordFix fix(Uuid::random(), find, replacement);
        correctionHistory.back().remembered = CorrectionState::Remembered{fix.id, wordFixes_};
        setWordFixes(WordFix::adding(fix, wordFixes_));
    }
    return static_cast<int>(places.size());
}

void OskelModel::correctSentence(double start, double end, const std::string& text) {
    if (!transcript_ || TranscriptCorrections::pieces(text).empty()) return;
    const auto sentences = transcript_->sentences();
    // Exactly the times the sentence was shown with: a sentence that moved meanwhile is not guessed at.
    const auto sentence = std::ranges::find_if(
        sentences, [&](const TranscriptSentence& s) { return s.start == start && s.end == end; });
    if (sentence == sentences.end()) return;
    if (sentence->text == unicode::trim(text, unicode::isWhitespace)) return;

    recordCorrection();
    auto corrections = corrections_;
    corrections.push_back(TranscriptCorrection::sentence(start, end, text, sentence->text));
    setCorrections(std::move(corrections));
    refreshCorrectedTranscript();
}

void OskelModel::undoCorrection() {
    if (correctionHistory.empty()) return;
    CorrectionState last = std::move(correctionHistory.back());
    correctionHistory.pop_back();
    // The fix goes before the shown transcript is made again, or it would put the replaced words back.
    if (last.remembered) forgetRememberedFix(*last.remembered);
    setCorrections(std::move(last.corrections));
    setSkipsWordFixes(last.skipsWordFixes);
    refreshCorrectedTranscript();
}

void OskelModel::forgetRememberedFix(const CorrectionState::Remembered& remembered) {
    auto fixes = wordFixes_;
    const auto added = std::ranges::find(fixes, remembered.added, &WordFix::id);
    // Forgotten or replaced by a newer fix since: nothing of this replace is left to take back.
    if (added == fixes.end()) return;
    const WordFix fix = *added;
    if (fixes == WordFix::adding(fix, remembered.before)) {
        setWordFixes(remembered.before);
        return;
    }
    // The list changed otherwise meanwhile: only this fix goes, and the ones for the same words that it
    // displaced come back in its place.
    const std::string words = TranscriptCorrections::normalize(fix.find);
    std::vector<WordFix> displaced;
    for (const WordFix& old : remembered.before)
        if (TranscriptCorrections::normalize(old.find) == words) displaced.push_back(old);
    fixes.insert(fixes.erase(added), displaced.begin(), displaced.end());
    setWordFixes(std::move(fixes));
}

void OskelModel::restoreOriginalTranscript() {
    if (!isTranscriptCorrected()) return;
    recordCorrection();
    setCorrections({});
    setSkipsWordFixes(true);
    refreshCorrectedTranscript();
}

void OskelModel::removeWordFix(const Uuid& id) {
    auto fixes = wordFixes_;
    std::erase_if(fixes, [&](const WordFix& fix) { return fix.id == id; });
    setWordFixes(std::move(fixes));
}

// ---------------------------------------------------------------- Tighten approvals

void OskelModel::refreshTighten(TranscriptLanding* landing) {
    if (!transcript_) return;
    // The job's suggestions hold while the ones it started from are still the model's: the same shared
    // list (dropped at every change) or, failing that, equal ones.
    const auto unchangedSuggestions = [&] {
        if (!landing->oldSuggestions) return cutSuggestions_.empty();
        return landing->oldSuggestions == suggestionsShared_ || cutSuggestions_ == *landing->oldSuggestions;
    };
    if (landing && duration_ == landing->duration && unchangedSuggestions() &&
        approvedCutIDs_ == landing->approved && cutHistory == landing->cutHistory) {
        setCutSuggestions(std::move(landing->suggestions));
        suggestionsShared_ = std::move(landing->sharedSuggestions);
        cutHistory = std::move(landing->carriedHistory);
        setApprovedCutIDs(std::move(landing->carriedApproved));
        setTranslatedCaptions(std::nullopt);
        ++derivedOffGuiLandings;
        return;
    }
    const std::vector<CutSuggestion> old = cutSuggestions_;
    setCutSuggestions(Tighten::suggestions(*transcript_, duration_));
    const Tighten::ApprovalCarrier carrier(old, cutSuggestions_);
    for (TextSet& set : cutHistory)
        set = carrier.carried(set);
    setApprovedCutIDs(carrier.carried(approvedCutIDs_));
    setTranslatedCaptions(std::nullopt);
}

void OskelModel::dropTranslationForCuts() {
    setTranslatedCaptions(std::nullopt);
    if (translationStatus_.kind == InsightStatus::Kind::ready) setTranslationStatus(InsightStatus::idle());
}

void OskelModel::changeCuts(TextSet ids) {
    if (ids == approvedCutIDs_) return;
    pushLimited(cutHistory, approvedCutIDs_, undoLimit);
    setApprovedCutIDs(std::move(ids));
    dropTranslationForCuts();
}

void OskelModel::undoCuts() {
    if (cutHistory.empty()) return;
    TextSet last = std::move(cutHistory.back());
    cutHistory.pop_back();
    setApprovedCutIDs(std::move(last));
    dropTranslationForCuts();
}

} // namespace oskel
