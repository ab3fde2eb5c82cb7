// The insight runs after every open and every shown cleaned result (profile, background sounds,
// transcripts, word check), the "new" marker of the insight tabs, and listening to a place.
// Each run is a chain of jobs; a continuation lands only while its handle was not cancelled and the
// insight generation is the one the run started with.

#include "Insights/SoundLabels.hpp"
#include "Kit/AppArgs.hpp"
#include "Model/OskelModel.hpp"
#include "Model/TranscriptLanding.hpp"
#include "Speech/SoundLabeler.hpp"
#include "Speech/SpeechWords.hpp"

#include <QLocale>
#include <algorithm>
#include <exception>

namespace oskel {

namespace {

const char* const listeningText = "Listening for background sounds…";
const char* const writingText = "Writing down what's said…";
const char* const checkingText = "Checking every word…";

// What the original run's first job hands back: the labeller's failure is kept, never thrown.
struct ListenedSounds {
    RecordingProfile profile;
    std::vector<SoundWindow> windows;
    std::exception_ptr labelFailure;
};

// The recognition locale follows the user's own, as the system reports it ("de_DE").
std::string userLocale() {
    return QLocale::system().name().toStdString();
}

// Lets go of a recording on a utility thread: freeing an hour's array on the GUI thread would stall it.
void releaseOffGui(Samples samples) {
    if (!samples) return;
    // The pool's queue is Qt's, unseen by the thread checker: the hand-off is marked.
    static const char handedOver = 0;
    std::function<void()> work = [samples = std::move(samples)]() mutable {
        handoff::acquire(&handedOver);
        samples.reset();
        Jobs::detail::taskEnded();
    };
    handoff::release(&handedOver);
    Jobs::utility().start(std::move(work));
}

// The speech job of either run: the words, and what they bring along unless the run was stopped.
auto transcription(auto transcribe, Samples samples, TranscriptLanding landing) {
    return [transcribe = std::move(transcribe), samples = std::move(samples), locale = userLocale(),
            landing = std::move(landing)](std::stop_token stop) mutable {
        landing.words = transcribe(sampleSpan(samples), locale, stop);
        // A stopped run is dropped on landing: no need to derive anything for it.
        if (stop.stop_requested()) return std::move(landing);
        landing.derive();
        if (landing.wordsAreOriginal) {
            landing.spareWords = landing.words;
            landing.sharedWords = std::make_shared<const Transcript>(landing.words);
        }
        return std::move(landing);
    };
}

} // namespace

void ModelServices::addRealInsights(ModelServices& s) {
    s.measureProfile = [](std::span<const float> samples) {
        return RecordingProfile::measure(samples, OskelModel::sampleRate);
    };
    s.labelSounds = [](std::span<const float> samples, std::stop_token stop) {
        return SoundLabeler::windows(samples, stop);
    };
    s.transcribe = [](std::span<const float> samples, const std::string& locale, std::stop_token stop) {
        return SpeechWords::transcribe(samples, locale, stop);
    };
}

// ---------------------------------------------------------------- the runs

void OskelModel::startOriginalInsights(Samples samples) {
    if (AppArgs::capturing()) return;
    const Generation gen = insightsGeneration;
    setSoundsStatus(InsightStatus::working(listeningText));
    setTranscriptStatus(InsightStatus::working(writingText));

    auto thisJob = std::make_shared<JobHandle>();
    *thisJob = runJob(
        Jobs::utility(), this,
        [measure = services.measureProfile, label = services.labelSounds, samples](std::stop_token stop) {
            ListenedSounds r{measure(sampleSpan(samples)), {}, nullptr};
            try {
                r.windows = label(sampleSpan(samples), stop);
            } catch (const Cancelled&) {
                throw;
            } catch (...) {
                r.labelFailure = std::current_exception();
            }
            return r;
        },
        [this, thisJob, gen, samples](Expected<ListenedSounds> result) mutable {
            if (thisJob->stopRequested() || insightsGeneration != gen || result.isCancelled()) {
                releaseOffGui(std::move(samples));
                return;
            }
            if (result.hasValue()) {
                setRecordingProfile(result->profile);
                if (result->labelFailure) {
                    setSoundsStatus(InsightStatus::failed("Vantor couldn't listen for background sounds: " +
                                                          failureMessage(result->labelFailure)));
                } else {
                    const double seconds = static_cast<double>(sampleSpan(samples).size()) / sampleRate;
                    setSounds(SoundEvents(result->windows, seconds));
                    setSoundsStatus(InsightStatus::ready());
                }
            } else {
                // The measurement itself failed (out of memory): no profile, and no sounds either.
                setSoundsStatus(InsightStatus::failed("Vantor couldn't listen for background sounds: " +
                                                      result.errorMessage()));
            }
            transcribeOriginal(std::move(samples), gen, *thisJob);
        });
    // An earlier run's handle is let go, not cancelled: the reset before every open has stopped it.
    originalInsightsJob = *thisJob;
}

void OskelModel::transcribeOriginal(Samples samples, Generation gen, const JobHandle& previous) {
    auto thisJob = std::make_shared<JobHandle>();
    auto recognized =
        recognizedTranscript_ ? std::make_shared<const Transcript>(*recognizedTranscript_) : nullptr;
    *thisJob = runJob(
        Jobs::speech(), this,
        transcription(services.transcribe, std::move(samples), landingInputs(std::move(recognized), true)),
        [this, thisJob, gen](Expected<TranscriptLanding> result) {
            if (thisJob->stopRequested() || insightsGeneration != gen || result.isCancelled()) return;
            if (!result.hasValue()) {
                originalTranscriptFailure = result.errorMessage();
                transcriptionFailed(*originalTranscriptFailure);
                return;
            }
            TranscriptLanding& landing = *result;
            originalTranscriptFailure.reset();
            // The words move into the model; the job made the second copy.
            setOriginalTranscript(std::move(landing.spareWords));
            originalShared_ = std::move(landing.sharedWords);
            if (!transcript_) {
                setRecognizedTranscript(std::move(landing.words));
                landing.wordsIn = &recognizedTranscript_;
                refreshCorrectedTranscript(&landing);
                setTranscriptStatus(InsightStatus::ready());
            }
            refreshWordCheck(nullptr, &landing);
        });
    // Reset's cancel must reach the step that runs now; a newer run's handle is left in place.
    if (originalInsightsJob == previous) originalInsightsJob = *thisJob;
}

void OskelModel::startCleanedInsights(Samples samples) {
    if (AppArgs::capturing()) return;
    cleanedInsightsJob.cancel();
    const Generation gen = insightsGeneration;
    setWordCheckStatus(InsightStatus::working(checkingText));
    if (!transcript_) setTranscriptStatus(InsightStatus::working(writingText));

    auto thisJob = std::make_shared<JobHandle>();
    // The original's words and the suggestions go to the job shared, not copied here.
    auto inputs = landingInputs(sharedOriginal(), false);
    *thisJob = runJob(Jobs::speech(), this,
                      transcription(services.transcribe, std::move(samples), std::move(inputs)),
                      [this, thisJob, gen](Expected<TranscriptLanding> result) {
                          if (thisJob->stopRequested() || insightsGeneration != gen || result.isCancelled())
                              return;
                          if (!result.hasValue()) {
                              transcriptionFailed(result.errorMessage());
                              return;
                          }
                          TranscriptLanding& landing = *result;
                          setRecognizedTranscript(std::move(landing.words));
                          landing.wordsIn = &recognizedTranscript_;
                          refreshCorrectedTranscript(&landing);
                          setTranscriptStatus(InsightStatus::ready());
                          if (recognizedTranscript_) refreshWordCheck(&*recognizedTranscript_, &landing);
                          // Without the original's transcript the check can never run: say why rather than
                          // work for ever.
                          if (!originalTranscript_ && originalTranscriptFailure)
                              setWordCheckStatus(InsightStatus::failed(*originalTranscriptFailure));
                          // The first cleaned transcript brings show notes along.
                          if (!showNotes_ && showNotesStatus_.kind != InsightStatus::Kind::working)
                              writeShowNotes();
                      });
    cleanedInsightsJob = *thisJob;
}

void OskelModel::transcriptionFailed(const std::string& message) {
    if (!transcript_) setTranscriptStatus(InsightStatus::failed(message));
    setWordCheckStatus(InsightStatus::failed(message));
}

TranscriptLanding OskelModel::landingInputs(std::shared_ptr<const Transcript> counterpart,
                                            bool wordsAreOriginal) {
    TranscriptLanding landing;
    landing.fixes = activeWordFixes();
    landing.corrections = corrections_;
    landing.duration = duration_;
    landing.oldSuggestions = sharedSuggestions();
    landing.approved = approvedCutIDs_;
    landing.cutHistory = cutHistory;
    landing.counterpart = std::move(counterpart);
    landing.wordsAreOriginal = wordsAreOriginal;
    return landing;
}

std::shared_ptr<const Transcript> OskelModel::sharedOriginal() {
    if (!originalTranscript_) return nullptr;
    // Set by the original run's landing; otherwise (a transcript set some other way) made here once.
    if (!originalShared_) originalShared_ = std::make_shared<const Transcript>(*originalTranscript_);
    return originalShared_;
}

std::shared_ptr<const std::vector<CutSuggestion>> OskelModel::sharedSuggestions() {
    if (!suggestionsShared_)
        suggestionsShared_ = std::make_shared<const std::vector<CutSuggestion>>(cutSuggestions_);
    return suggestionsShared_;
}

void OskelModel::refreshWordCheck(const Transcript* cleanedWords, const TranscriptLanding* landing) {
    if (!isCleaned_) {
        setWordCheckStatus(InsightStatus::idle());
        return;
    }
    if (!originalTranscript_) return;
    if (!cleanedWords) {
        // The cleaned sound has not been transcribed yet while the shown words are still the original's.
        if (!recognizedTranscript_ || *recognizedTranscript_ == *originalTranscript_) return;
        cleanedWords = &*recognizedTranscript_;
    }
    if (landing && landing->checks(*originalTranscript_, *cleanedWords)) {
        setWordIssues(*landing->wordIssues);
        ++derivedOffGuiLandings;
    } else {
        setWordIssues(WordCheck::compare(*originalTranscript_, *cleanedWords));
    }
    setWordCheckStatus(InsightStatus::ready());
}

// ---------------------------------------------------------------- what the panels ask

bool OskelModel::hasNews(InsightTab tab) const {
    if (seenInsightTabs_.contains(tab) || tab == insightTab_) return false;
    switch (tab) {
    case InsightTab::check:
    case InsightTab::sounds:
    case InsightTab::tighten:
        return false;
    case InsightTab::notes:
        return showNotesStatus_ == InsightStatus::ready() && showNotes_.has_value();
    case InsightTab::words:
    case InsightTab::captions:
        return transcriptStatus_ == InsightStatus::ready() && transcript_ && !transcript_->isEmpty();
    }
    return false;
}

void OskelModel::listen(double time, bool original) {
    if (phase_.kind != Phase::Kind::original && phase_.kind != Phase::Kind::ready) return;
    if (original)
        setMode(ListenMode::before);
    else if (isCleaned_)
        setMode(ListenMode::after);
    seekToSeconds(std::max(0.0, time - 1));
    centerView(time);
    if (!isPlaying_) togglePlayback();
}

void OskelModel::loopAround(double start, double end) {
    setLoop(std::max(0.0, start - 0.5), std::min(end + 0.5, duration_));
    // Playback only jumps back at the loop's end: from a playhead outside the place it would play on (past
    // it) or play up to it first, so it starts at the place.
    if (loop_ && !loop_->contains(position_)) seekToSeconds(loop_->start);
    centerView(start);
    if (!isPlaying_) togglePlayback();
}

} // namespace oskel
