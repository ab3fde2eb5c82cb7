/*
 * Holds the core of OskelModel. The constructor wires the error timer, the ticker, the
 * language-model signals and the dropping of shared transcript copies. The file also computes
 * derived values, runs the error banner, resets the insights, ends a blind test and stops
 * everything at quit. Generations come from one process-wide counter, so results can be matched to
 * the run that started them.
 */
#include "Model/OskelModel.hpp"

#include "Files/BatchProgress.hpp"
#include "Kit/AppArgs.hpp"
#include "Kit/ReleaseElsewhere.hpp"
#include "Transcript/CutList.hpp"
#include "Transcript/SpeechRanges.hpp"

#include <atomic>

namespace oskel {

namespace {

// The counter starts at 1 and only grows, so a new generation never equals the members' initial 0
// or any earlier value, even across models. Relaxed order suffices because only uniqueness is
// needed.
Generation newGeneration() {
    static std::atomic<Generation> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

// Members are built in declaration order. timing_ precedes lastMeterUpdate_, and storage_ precedes
// languageModel. That is why languageModel can read storage_.defaults here; reordering them would
// break this. Under the workspace capture, languageModel gets no preferences.
OskelModel::OskelModel(std::unique_ptr<PlayerPort> player, ModelTiming timing, QObject* parent,
                       ModelStorage storage)
    : ObservableState(parent), generation(newGeneration()), insightsGeneration(newGeneration()),
      timing_(std::move(timing)), player_(std::move(player)), lastMeterUpdate_(timing_.now()),
      storage_(std::move(storage)), languageModel(AppArgs::capturing() ? nullptr : storage_.defaults) {
    errorTimer_.setSingleShot(true);
    errorTimer_.setTimerType(Qt::PreciseTimer);
    errorTimer_.setInterval(timing_.errorDuration);
    connect(&errorTimer_, &QTimer::timeout, this, [this] { clearError(); });
    // The shared copies the speech jobs read hold only the value they were made from.
    connect(this, &ObservableState::changed, this, [this](int prop) {
        // Dropping a copy makes the next sharedOriginal()/sharedSuggestions() build a fresh one
        // from the new value.
        if (prop == static_cast<int>(Prop::originalTranscript)) originalShared_.reset();
        if (prop == static_cast<int>(Prop::cutSuggestions)) suggestionsShared_.reset();
    });

    connect(&languageModel, &LanguageModelAvailability::changed, this, &OskelModel::followLanguageModel);
    connect(&languageModel, &LanguageModelAvailability::answered, this, &OskelModel::followAnsweringModel);

    ticker_.setSingleShot(true);
    ticker_.setTimerType(Qt::PreciseTimer);
    ticker_.setInterval(timing_.tickerPeriod);
    // Armed again after each step, so the step's own time adds to the period.
    connect(&ticker_, &QTimer::timeout, this, [this] {
        tick();
        // Re-armed only while tickerRunning_ holds, so cancelTicker() called during tick() stops
        // the loop.
        if (tickerRunning_) ticker_.start();
    });

    openFile = [this](const std::filesystem::path& file) { open(file); };

    // Under the capture, neither preferences nor the Recent list are read.
    if (AppArgs::capturing()) return;
    loadPreferences();
    readSessions();
}

OskelModel::~OskelModel() {
    // A blind-test stage still running has nothing left to give its results to.
    blindJob.cancel();
    errorTimer_.stop();
    ticker_.stop();
}

// ---------------------------------------------------------------- derived

double OskelModel::batchOverall() const {
    double current = 0;
    // Only the first row that carries progress counts as the current one; other rows add nothing
    // beyond batchFinished_.
    for (const auto& item : batchItems_)
        if (item.progress) {
            current = *item.progress;
            break;
        }
    return BatchProgress::overall(batchFinished_, current, batchTotal_);
}

std::optional<std::vector<ClosedRange>> OskelModel::speechRanges() const {
    if (originalTranscript_) return QuietPauses::speech(*originalTranscript_);
    if (transcript_) return QuietPauses::speech(*transcript_);
    return std::nullopt;
}

std::vector<ClosedRange> OskelModel::approvedCuts() const {
    std::vector<ClosedRange> cuts;
    // The result follows suggestion order. Approved ids with no matching suggestion are ignored,
    // and overlapping ranges are merged.
    for (const auto& suggestion : cutSuggestions_)
        if (approvedCutIDs_.contains(suggestion.id())) cuts.push_back(suggestion.range());
    return CutList::merged(std::move(cuts));
}

double OskelModel::zoomAnchor() const {
    const auto& t = timeline_;
    // Example: start 10 and span 20 show 10...30. A position of 35 is out of view, so 20 is
    // returned; a position of 15 would be returned as is.
    if (t.start <= position_ && position_ <= t.start + t.span) return position_;
    return t.start + t.span * 0.5;
}

// ---------------------------------------------------------------- error banner

void OskelModel::showError(const std::string& message) {
    // Stopping first makes a new message get the full errorDuration even while another is shown.
    errorTimer_.stop();
    setErrorMessage(message);
    errorTimer_.start();
}

void OskelModel::clearError() {
    errorTimer_.stop();
    setErrorMessage(std::nullopt);
}

// ---------------------------------------------------------------- insights and blind test

void OskelModel::resetInsights() {
    // Taken before anything is cleared, so results of the cancelled jobs, carrying the old
    // generation, are ignored when they land.
    insightsGeneration = newGeneration();
    for (const JobHandle* handle : {&originalInsightsJob, &cleanedInsightsJob, &notesJob, &blindJob})
        handle->cancel();

    setTranscript(std::nullopt);
    setRecognizedTranscript(std::nullopt);
    setOriginalTranscript(std::nullopt);
    setTranscriptStatus(InsightStatus::idle());
    setCorrections({});
    setUnappliedCorrections({});
    setSkipsWordFixes(false);
    correctionHistory.clear();
    // Only the tab now shown counts as seen, so every other tab can show its new marker again.
    setSeenInsightTabs({insightTab_});
    setWordIssues({});
    setWordCheckStatus(InsightStatus::idle());
    setSounds(std::nullopt);
    setSoundsStatus(InsightStatus::idle());
    setRecordingProfile(std::nullopt);
    originalTranscriptFailure.reset();
    setCutSuggestions({});
    setApprovedCutIDs({});
    cutHistory.clear();
    setShowNotes(std::nullopt);
    setNotesTranscript(std::nullopt);
    setShowNotesStatus(InsightStatus::idle());
    setNamesExportsAfterTitle(false);
    setHelpNote(std::nullopt);
    setHelpChanges({});
    setSoundBeforeHelp(std::nullopt);
    setAskStatus(InsightStatus::idle());
    setTranslatedCaptions(std::nullopt);
    setTranslationStatus(InsightStatus::idle());
    // Up to four hour-long arrays: freed elsewhere (the open that calls this has stopped the player).
    const auto retired = blindArrays();
    setBlindTest(std::nullopt);
    releaseElsewhere(retired);
}

void OskelModel::finishBlindTest(std::optional<int> use) {
    if (!blindTest_) return;
    blindJob.cancel();
    // No index, or one outside the candidates, leaves the sound settings as they were; the test
    // still ends.
    if (use && *use >= 0 && *use < static_cast<int>(blindTest_->candidates.size())) {
        SoundSettings settings = sound_;
        settings.engine = blindTest_->candidates[static_cast<std::size_t>(*use)].engine;
        setSound(settings);
        // Keeps the Custom preset in step when the chosen engine turns the settings into Custom.
        if (sound_.presetName() == "Custom") setCustomSound(sound_);
    }
    const auto retired = blindArrays();
    setBlindTest(std::nullopt);
    if (player_) player_->pause();
    if (videoPlayer_) videoPlayer_->pause();
    setIsPlaying(false);
    reloadAfterBlindTest();
    // After the player has let go of the test's sound: the last holder frees it off the GUI thread.
    releaseElsewhere(retired);
}

void OskelModel::reloadAfterBlindTest() {
    // Cleaned audio is preferred. Otherwise the original goes to both sides at scale 1 and at the
    // current position.
    if (cleaned) {
        loadListeningAudio();
        setListenMode(ListenMode::after);
    } else if (loaded && player_) {
        player_->load(loaded->samples, loaded->samples, SpeechLevels::unknown(), 1);
        player_->seek(position_);
        setListenMode(ListenMode::before);
    }
    tellPlayerMode();
}

// ---------------------------------------------------------------- quitting

bool OskelModel::shutdown(std::chrono::milliseconds timeout) {
    // Timers stop first so no tick or banner timeout runs on a player being released. Jobs are
    // waited on before the player goes, and player() is null afterwards.
    cancelTicker();
    errorTimer_.stop();
    languageModel.shutdown();
    const bool stopped = Jobs::cancelAndWait({job, analysisJob, batchTask, originalInsightsJob,
                                              cleanedInsightsJob, notesJob, blindJob, captionsJob},
                                             timeout);
    if (player_) player_->pause();
    player_.reset();
    return stopped;
}

} // namespace oskel
