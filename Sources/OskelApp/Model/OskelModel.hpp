#pragma once

// OskelModel, the application's one state object: its properties, what it is made with, and everything the
// window asks of it. Its code is spread over the OskelModel*.cpp files and RecentList.cpp, as the sections
// below say.

#include "Engines/CleanupJob.hpp"
#include "Files/AppPreferences.hpp"
#include "Files/BatchProgress.hpp"
#include "Files/CleanedAudio.hpp"
#include "Files/PrefStore.hpp"
#include "Insights/SetupAdvisor.hpp"
#include "Insights/ShowNotes.hpp"
#include "Insights/SoundEvents.hpp"
#include "Insights/SoundWindow.hpp"
#include "Insights/Tighten.hpp"
#include "Insights/WordCheck.hpp"
#include "Kit/Desktop.hpp"
#include "Kit/FilePanels.hpp"
#include "Kit/Jobs.hpp"
#include "Kit/ObservableState.hpp"
#include "Language/CaptionTranslator.hpp"
#include "Language/SoundRequests.hpp"
#include "Media/AudioFileLoader.hpp"
#include "Model/LanguageModelAvailability.hpp"
#include "Model/ModelTypes.hpp"
#include "Model/PlaybackPorts.hpp"
#include "Sound/SoundSettings.hpp"
#include "Transcript/Captions.hpp"
#include "Transcript/Transcript.hpp"
#include "Transcript/TranscriptCorrections.hpp"
#include "Values/ClosedRange.hpp"
#include "Values/Samples.hpp"
#include "View/DetailedWaveform.hpp"
#include "View/LevelMeter.hpp"
#include "View/SoundTimeline.hpp"
#include "View/Spectrogram.hpp"
#include "View/WaveformPeaks.hpp"

#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace oskel {

// Times the model keeps; tests shorten them and drive the clock by hand.
struct ModelTiming {
    using Clock = std::chrono::steady_clock;

    std::chrono::milliseconds tickerPeriod{33};
    std::chrono::milliseconds errorDuration{5000};
    // Monotonic, so a change of the wall clock cannot freeze the meter or the picture correction.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// One entry of the corrections' undo history.
struct CorrectionState {
    std::vector<TranscriptCorrection> corrections;
    bool skipsWordFixes = false;
    // Set when the edit after this state was a replace also remembered as a word fix: the fix it added and
    // the remembered fixes just before, so undoing the replace takes its fix back too.
    struct Remembered {
        Uuid added;
        std::vector<WordFix> before;
        bool operator==(const Remembered&) const = default;
    };
    std::optional<Remembered> remembered;
    bool operator==(const CorrectionState&) const = default;
};

// Where the model keeps what outlives it: the preferences and the folder of the Recent list. Without
// preferences no preference is read or written, and without a folder the Recent list lives in memory only
// (tests of other behaviour).
struct ModelStorage {
    std::shared_ptr<PrefStore> defaults;
    std::filesystem::path applicationSupport; // holds sessions.json
    std::filesystem::path earlierPreferences; // the earlier version's preferences file

    // The user's own: the preferences file, $XDG_DATA_HOME/Vantor and the earlier version's file.
    static ModelStorage standard();
};

using PathOption = std::optional<std::filesystem::path>;
using TextOption = std::optional<std::string>;
using InsightTabs = std::set<InsightTab>;
using TextSet = std::set<std::string>;
using VideoPictureRef = std::shared_ptr<VideoPicture>; // compared by identity
struct TranscriptLanding;

// The engine library as the model reaches it; tests put stand-ins in place of the real functions.
struct ModelServices {
    using Path = std::filesystem::path;
    using Speech = std::optional<std::vector<ClosedRange>>;
    struct Analysis {
        DetailedWaveform detail;
        std::optional<Spectrogram> spectrogram;
    };

    std::function<std::optional<Path>()> modelURL;
    std::function<LoadedRecording(const Path&, std::stop_token)> load;
    std::function<std::optional<CleanedAudio>(const LoadedRecording&, const Path&, CleanupEngine,
                                              std::stop_token)>
        savedSound;
    std::function<CleanedAudio(const LoadedRecording&, const Path& url, const Path& modelURL, CleanupEngine,
                               bool reuseSaved, const Progress&, std::stop_token)>
        clean;
    // The last argument may receive an array of the result's length the shaping no longer needs.
    std::function<std::vector<float>(const CleanedAudio&, const SoundSettings&, const Speech&,
                                     std::stop_token, std::vector<float>*)>
        render;
    std::function<std::optional<double>(std::span<const float>)> measure;
    // The sound view's pictures of dry and wet; Cancelled when stopped.
    std::function<Analysis(const CleanedAudio&, std::stop_token)> analyze;
    // A video's picture; nothing until a real picture exists.
    std::function<VideoPictureRef(const Path&)> makeVideoPicture;
    // Whether Pro's model and the voice-isolation engine can run on this computer; asked whenever the
    // engines are listed, so both must stay cheap to repeat.
    std::function<bool()> proAvailable;
    std::function<bool()> voiceIsolationAvailable;
    // The export's writers: the whole file at `to` (replacing what is there) from the sound given, on a job.
    std::function<void(std::span<const float> sound, const Path& to)> writeWAV;
    // The same with `cuts` taken out of the sound as it is written, never held shortened in memory.
    std::function<void(std::span<const float> sound, const std::vector<ClosedRange>& cuts, const Path& to)>
        writeCutWAV;
    std::function<void(const Path& source, std::span<const float> sound, double audioStartOffset,
                       const Path& to, const std::vector<CaptionTrack>& captions,
                       const std::vector<ClosedRange>& cuts)>
        writeMovie;
    // The batch's movie writer: as writeMovie without captions or cuts, reporting its progress 0...1.
    std::function<void(const Path& source, std::span<const float> sound, double audioStartOffset,
                       const Path& to, const Progress& progress)>
        writeBatchMovie;
    // The insight runs' heavy steps, each on a job. measureProfile and labelSounds take 48 kHz samples;
    // labelSounds throws SoundClassifierError, Cancelled when stopped. transcribe takes a locale identifier
    // ("de_DE") and throws as SpeechWords::transcribe does, Cancelled when stopped.
    std::function<RecordingProfile(std::span<const float>)> measureProfile;
    std::function<std::vector<SoundWindow>(std::span<const float>, std::stop_token)> labelSounds;
    std::function<Transcript(std::span<const float>, const std::string& locale, std::stop_token)> transcribe;

    static ModelServices real();
    // The real insight steps (OskelModelInsights.cpp).
    static void addRealInsights(ModelServices& services);
};

// The text of a failed export: a SaveError's own, a bare file-system error's as a failed save of `named`,
// "couldn't be opened" for an unreadable `source` when one is given, an EngineError's sentence, else the
// fixed sentence of failureMessage (OskelModelExport.cpp).
std::string exportFailure(const std::exception_ptr& failure, const std::filesystem::path& named,
                          const std::optional<std::filesystem::path>& source);

// Every observable property in declaration order: name, setter, type, initial value, how it notifies.
#define OSKEL_MODEL_PROPERTIES(X)                                                                            \
    /* navigation and launch preferences */                                                                  \
    X(page, setPage, WorkspacePage, WorkspacePage::enhance, assign)                                          \
    X(settingsCategory, setSettingsCategory, SettingsCategory, SettingsCategory::general, assign)            \
    X(startPage, setStartPage, WorkspacePage, WorkspacePage::enhance, observed)                              \
    X(reopensLastRecording, setReopensLastRecording, bool, false, observed)                                  \
    X(cleansOnOpen, setCleansOnOpen, bool, false, observed)                                                  \
    X(exportDestination, setExportDestination, ExportDestination, ExportDestination::ask, observed)          \
    X(exportFolder, setExportFolder, PathOption, std::nullopt, assign)                                       \
    /* sound settings */                                                                                     \
    X(sound, setSound, SoundSettings, SoundSettings::natural, observed)                                      \
    X(customSound, setCustomSound, std::optional<SoundSettings>, std::nullopt, observed)                     \
    X(previewSettings, setPreviewSettings, std::optional<SoundSettings>, std::nullopt, assign)               \
    /* Recent list and batch */                                                                              \
    X(sessions, setSessions, std::vector<SavedSession>, {}, assignAlways)                                    \
    X(batchItems, setBatchItems, std::vector<BatchRecording>, {}, replaceAndNotify)                          \
    X(isBatchRunning, setIsBatchRunning, bool, false, assign)                                                \
    X(batchMessage, setBatchMessage, std::string, {}, assign)                                                \
    X(batchTotal, setBatchTotal, int, 0, assign)                                                             \
    X(batchFinished, setBatchFinished, int, 0, assign)                                                       \
    /* listening */                                                                                          \
    X(matchedListening, setMatchedListening, bool, true, observed)                                           \
    X(measuredLoudness, setMeasuredLoudness, std::optional<double>, std::nullopt, assign)                    \
    /* the open recording as shown */                                                                        \
    X(phase, setPhase, Phase, Phase::empty(), assign)                                                        \
    X(fileName, setFileName, std::string, {}, assign)                                                        \
    X(duration, setDuration, double, 0, assign)                                                              \
    X(profile, setProfile, std::optional<WaveformProfile>, std::nullopt, assign)                             \
    X(listenMode, setListenMode, ListenMode, ListenMode::after, assign)                                      \
    X(isPlaying, setIsPlaying, bool, false, assign)                                                          \
    X(position, setPosition, double, 0, assign)                                                              \
    X(isTargeted, setIsTargeted, bool, false, assign)                                                        \
    X(errorMessage, setErrorMessage, TextOption, std::nullopt, assign)                                       \
    /* single export and video */                                                                            \
    X(isExporting, setIsExporting, bool, false, assign)                                                      \
    X(exportOutcome, setExportOutcome, std::optional<ExportOutcome>, std::nullopt, assign)                   \
    X(isVideo, setIsVideo, bool, false, assign)                                                              \
    X(videoPlayer, setVideoPlayer, VideoPictureRef, nullptr, assign)                                         \
    /* sound view */                                                                                         \
    X(soundView, setSoundView, SoundViewMode, SoundViewMode::waveform, observed)                             \
    X(timeline, setTimeline, SoundTimeline, {}, assign)                                                      \
    X(detail, setDetail, std::optional<DetailedWaveform>, std::nullopt, assignAlways)                        \
    X(spectrogram, setSpectrogram, std::optional<Spectrogram>, std::nullopt, assignAlways)                   \
    X(loop, setLoopRange, std::optional<LoopRange>, std::nullopt, assign)                                    \
    X(isLooping, setIsLooping, bool, false, assign)                                                          \
    X(meter, setMeter, LevelMeter, {}, assign)                                                               \
    /* insights of the open recording */                                                                     \
    X(transcript, setTranscript, std::optional<Transcript>, std::nullopt, assign)                            \
    X(recognizedTranscript, setRecognizedTranscript, std::optional<Transcript>, std::nullopt, assign)        \
    X(corrections, setCorrections, std::vector<TranscriptCorrection>, {}, assign)                            \
    X(unappliedCorrections, setUnappliedCorrections, std::vector<TranscriptCorrection>, {}, assign)          \
    X(skipsWordFixes, setSkipsWordFixes, bool, false, assign)                                                \
    X(wordFixes, setWordFixes, std::vector<WordFix>, {}, observed)                                           \
    X(fixesNewTranscripts, setFixesNewTranscripts, bool, true, observed)                                     \
    X(seenInsightTabs, setSeenInsightTabs, InsightTabs, {}, assign)                                          \
    X(showsInsightsTip, setShowsInsightsTip, bool, true, observed)                                           \
    X(originalTranscript, setOriginalTranscript, std::optional<Transcript>, std::nullopt, assign)            \
    X(transcriptStatus, setTranscriptStatus, InsightStatus, InsightStatus::idle(), assign)                   \
    X(wordIssues, setWordIssues, std::vector<WordCheckIssue>, {}, assign)                                    \
    X(wordCheckStatus, setWordCheckStatus, InsightStatus, InsightStatus::idle(), assign)                     \
    X(sounds, setSounds, std::optional<SoundEvents>, std::nullopt, assign)                                   \
    X(soundsStatus, setSoundsStatus, InsightStatus, InsightStatus::idle(), assign)                           \
    X(recordingProfile, setRecordingProfile, std::optional<RecordingProfile>, std::nullopt, assign)          \
    X(cutSuggestions, setCutSuggestions, std::vector<CutSuggestion>, {}, assign)                             \
    X(approvedCutIDs, setApprovedCutIDs, TextSet, {}, assign)                                                \
    X(showNotes, setShowNotes, std::optional<ShowNotes>, std::nullopt, assign)                               \
    X(notesTranscript, setNotesTranscript, std::optional<Transcript>, std::nullopt, assign)                  \
    X(showNotesStatus, setShowNotesStatus, InsightStatus, InsightStatus::idle(), assign)                     \
    X(helpNote, setHelpNote, TextOption, std::nullopt, assign)                                               \
    X(helpChanges, setHelpChanges, std::vector<std::string>, {}, assign)                                     \
    X(soundBeforeHelp, setSoundBeforeHelp, std::optional<SoundSettings>, std::nullopt, assign)               \
    X(askText, setAskText, std::string, {}, assign)                                                          \
    X(askStatus, setAskStatus, InsightStatus, InsightStatus::idle(), assign)                                 \
    X(insightTab, setInsightTab, InsightTab, InsightTab::words, observed)                                    \
    X(namesExportsAfterTitle, setNamesExportsAfterTitle, bool, false, assign)                                \
    X(captionsInVideos, setCaptionsInVideos, bool, false, observed)                                          \
    X(captionLanguage, setCaptionLanguage, TextOption, std::nullopt, observed)                               \
    X(translatedCaptions, setTranslatedCaptions, std::optional<CaptionTrack>, std::nullopt, assign)          \
    X(translationStatus, setTranslationStatus, InsightStatus, InsightStatus::idle(), assign)                 \
    /* blind test */                                                                                         \
    X(blindTest, setBlindTest, std::optional<BlindTest>, std::nullopt, assignAlways)                         \
    /* the open recording's sound */                                                                         \
    X(isCleaned, setIsCleaned, bool, false, assign)

// The one state object of the application, on the GUI thread. Observable properties notify through
// `changed(Prop)` only when their value really changes (a few on every assignment); plain members
// (task handles, generations, sounds, the player) notify nobody.
class OskelModel : public ObservableState {
    Q_OBJECT

public:
#define OSKEL_PROP_ENUM(name, setter, type, initial, how) name,
    enum class Prop { OSKEL_MODEL_PROPERTIES(OSKEL_PROP_ENUM) };
#undef OSKEL_PROP_ENUM

    static constexpr int sampleRate = 48'000;
    static constexpr double endRewindMargin = 0.05;
    static constexpr double defaultLoopSeconds = 5;
    static constexpr double pictureDriftLimit = 0.2;
    static constexpr double pictureCorrectionGap = 0.6;
    static constexpr double pictureTimescale = 600;

    explicit OskelModel(std::unique_ptr<PlayerPort> player = std::make_unique<LivePlayerPort>(),
                        ModelTiming timing = {}, QObject* parent = nullptr, ModelStorage storage = {});
    ~OskelModel() override;

#define OSKEL_PROP_ACCESS(name, setter, type, initial, how)                                                  \
    const type& name() const {                                                                               \
        return name##_;                                                                                      \
    }                                                                                                        \
    void setter(type value) {                                                                                \
        how(name##_, std::move(value), Prop::name);                                                          \
    }
    OSKEL_MODEL_PROPERTIES(OSKEL_PROP_ACCESS)
#undef OSKEL_PROP_ACCESS

    // --- plain state ---
    std::optional<CleanedAudio> baseAudio;
    std::shared_ptr<const OriginalMeasures> baseMeasures; // of baseAudio's original, once rendered
    CleanupEngine baseEngine = CleanupEngine::clean;
    JobHandle batchTask;
    Generation generation = 0;
    // What the cleaned original plays times when listening is matched; unset until a render has measured it.
    std::optional<float> matchedOriginalScale;
    JobHandle analysisJob;
    std::vector<CorrectionState> correctionHistory;
    std::vector<TextSet> cutHistory;
    Generation insightsGeneration = 0;
    JobHandle originalInsightsJob;
    JobHandle cleanedInsightsJob;
    JobHandle notesJob;
    // The show notes failed only because the language model wasn't available: written once it is.
    bool notesAwaitModel = false;
    JobHandle blindJob;
    std::optional<CleanedAudio> cleaned;
    std::optional<LoadedRecording> loaded;
    std::optional<std::filesystem::path> sourceURL; // an absolute path
    double audioStartOffset = 0;
    JobHandle job;

    // The live player; absent only after shutdown().
    PlayerPort* player() const {
        return player_.get();
    }

    // --- opening, analysis, cleaning and preview ---
    ModelServices services = ModelServices::real();
    // The open panel's provider; a Qt dialog without a main window when none was given.
    std::shared_ptr<FilePanels> filePanels;

    void open(const std::filesystem::path& file);
    void presentOpenPanel();
    void showOriginal(const LoadedRecording& recording, const std::vector<float>& peaks);
    void fail(const std::string& message);
    void resetSoundView();
    std::string metaLine() const;
    double progress() const;
    void analyze(const CleanedAudio& audio);
    void cleanAudio();
    void startCleaning();
    void cleaningProgress(double fraction);
    // Renders an engine result with `settings` and shows it, while `generation` still matches.
    void finishCleaning(CleanedAudio audio, SoundSettings settings, std::filesystem::path url,
                        Generation gen);
    // `overview` is the result's profile when it was already made off the GUI thread.
    void finish(const CleanedAudio& result, std::optional<WaveformProfile> overview = std::nullopt);
    void stopCleaning();
    void cleaningFailed(const std::string& message);
    void updatePreview();
    void choosePreset(const std::string& name);
    bool hasChanges() const;
    // The recording is being read, cleaned or exported: nothing else may start on it.
    bool isBusy() const {
        return phase_.isBusy() || isExporting_;
    }
    // The engines this computer can run, in the order clean, pro, apple.
    std::vector<CleanupEngine> availableEngines() const;
    // The engine that cleans for settings that ask for `wanted` (engineThatRuns: Pro without its model runs
    // on Clean).
    CleanupEngine engineThatRuns(CleanupEngine wanted) const;

    // The original's loudness and overview peaks.
    static OriginalMeasures measureOriginal(const ModelServices& services, const Samples& original,
                                            std::stop_token stop);
    // The shaped sound, the original's loudness-matching scale and the shaped sound's loudness. `original`
    // holds the measures of audio.dry when they are known; otherwise they are taken here.
    static PreviewAudio render(const ModelServices& services, const CleanedAudio& audio,
                               const SoundSettings& settings, const ModelServices::Speech& speech,
                               std::stop_token stop, const OriginalMeasures* original = nullptr);
    // The Before gain: the loudness difference as a factor within +-18 dB, 1 when either is unmeasured.
    static float matchedGain(std::optional<double> shaped, std::optional<double> dry);
    // What the dry samples are multiplied by: the gain, held to a peak of 0.98.
    static float matchedScale(float gain, std::span<const float> dry);
    static float matchedScale(float gain, float dryPeak);

    // --- derived ---
    double batchOverall() const;
    // Speech of the original transcript, else of the shown one; absent without either.
    std::optional<std::vector<ClosedRange>> speechRanges() const;
    // The approved suggestions' ranges, merged.
    std::vector<ClosedRange> approvedCuts() const;
    // The name exported files are named after.
    std::string exportSourceName() const;
    // Where zooming keeps its place: the playhead while it is in view, else the window's middle.
    double zoomAnchor() const;

    // --- error banner ---
    void showError(const std::string& message);
    void clearError();
    bool errorTimerRunning() const {
        return errorTimer_.isActive();
    }
    // What is left of the shown message's time (negative when no timer runs).
    std::chrono::milliseconds errorTimeLeft() const {
        return std::chrono::milliseconds(errorTimer_.remainingTime());
    }

    // --- playback, timeline (OskelModelPlayback.cpp) ---
    void togglePlayback();
    void reloadListeningAudio();
    void setMode(ListenMode mode);
    void toggleMode();
    void seekToFraction(double fraction);
    void seekToSeconds(double seconds);
    void jumpToSeconds(double seconds);
    void setLoop(double from, double to);
    void setLooping(bool on);
    void clearLoop();
    void zoomIn();
    void zoomOut();
    void showWholeRecording();
    void centerView(double time);
    void moveView(double start);
    void startTicker();
    void cancelTicker();
    bool tickerRunning() const {
        return tickerRunning_;
    }
    // One ticker step.
    void tick();

    // --- insights and blind test ---
    void resetInsights();
    void finishBlindTest(std::optional<int> use);

    // At quit: cancels every role's job, waits for the pools, then releases the player. False when
    // some work did not stop in time.
    bool shutdown(std::chrono::milliseconds timeout = Jobs::shutdownWait);

private:
    // What reading a file gives the model: the recording, the overview peaks of the original, and a saved
    // cleaned sound of this file and engine when one was found.
    struct ReadRecording {
        LoadedRecording recording;
        std::vector<float> peaks;
        std::optional<CleanedAudio> saved;
    };

    // Reads a file off the GUI thread: samples, overview peaks and, when allowed, the saved cleaned sound.
    static ReadRecording read(const ModelServices& services, const std::filesystem::path& url,
                              CleanupEngine engine, bool reuseSaved, std::stop_token stop);
    // A cleanup with the settings given (the open's snapshot when cleaning on open).
    void startCleaningWith(const SoundSettings& settings);
    void startRender(CleanedAudio audio, SoundSettings settings, bool firstResult, std::filesystem::path url,
                     Generation gen);

    // assignAlways without the comparison, for a type that has no equality (batch rows).
    template <typename T, typename U> void replaceAndNotify(T& field, U&& value, Prop prop) {
        field = std::forward<U>(value);
        notify(prop);
    }

    void applyLoop();
    void keepVideoInSync();
    void startVideo(double time);
    // Sends the picture to the sound's time; once there it plays if the sound plays.
    void seekPicture(double soundTime);
    // Strength 1 and no live enhancement: the wet side is already the fully shaped sound.
    void tellPlayerMode();
    ModelTiming::Clock::time_point now() const {
        return timing_.now();
    }

#define OSKEL_PROP_FIELD(name, setter, type, initial, how) type name##_ = initial;
    OSKEL_MODEL_PROPERTIES(OSKEL_PROP_FIELD)
#undef OSKEL_PROP_FIELD

    ModelTiming timing_;
    std::unique_ptr<PlayerPort> player_;
    ModelTiming::Clock::time_point lastMeterUpdate_;
    std::optional<ModelTiming::Clock::time_point> lastVideoCorrection_; // never, at first
    QTimer errorTimer_;
    QTimer ticker_;
    bool tickerRunning_ = false;

    // ================================================================ single export (OskelModelExport.cpp)
public:
    // The cleaned result, as a video when the open file is one, else as WAV audio. (`export` is a
    // keyword.)
    void exportResult();
    // The cleaned sound alone as a 24-bit mono 48 kHz WAV file; also for a video.
    void exportAudioOnly();
    // Shows the last saved export in the file manager; nothing after a failure.
    void revealExportedFile();
    // Lets the user pick the folder exports go to.
    void chooseExportFolder();

    // The file manager "Show in Folder" asks; the desktop's own when none was given.
    std::shared_ptr<Desktop> desktop;
    // `desktop`, made on first use; what the views open addresses and files with.
    Desktop& desktopPort();

    // The caption tracks a video export carries, handed to `then` on the GUI thread: none unless
    // captionsInVideos is on and a transcript is shown; else the recording's language (the words after
    // `cuts`), then the translation into captionLanguage, translated first when none is held. Nothing is
    // handed over once the model is gone.
    void exportCaptionTracks(const std::vector<ClosedRange>& cuts,
                             std::function<void(std::vector<CaptionTrack>)> then);

private:
    // Ready, settings applied, a result present and no export running.
    bool canExport() const;
    void exportVideo();
    // The folder when the destination preference gives one without asking.
    std::optional<std::filesystem::path> directExportFolder();
    // The open recording's folder as a place to save beside it: none for a folder this user can't write,
    // or for a folder of standard-input copies, which old runs' sweeps empty (the panels then start in
    // their usual folder).
    std::optional<std::filesystem::path> sourceFolder() const;
    // The chosen export folder while it is a folder; otherwise a banner and nothing.
    std::optional<std::filesystem::path> usableExportFolder();
    void runSavePanel(const FilePanels::SaveRequest& request,
                      std::function<void(std::filesystem::path)> then);
    // A chosen target is replaced, as its panel asked; `asNew` (a direct export) takes the first free name
    // for the target's name at the moment the file is complete, never a file that appeared meanwhile.
    void writeAudio(const std::filesystem::path& target, bool asNew);
    void writeVideo(const std::filesystem::path& target, bool asNew);
    void finishExport(ExportOutcome outcome);
    FilePanels& panels();

    // ================================================================ batch processing (OskelModelBatch.cpp)
public:
    // The open panel for several recordings; the supported files not queued yet join the queue in the
    // panel's order. Nothing while a batch runs.
    void addBatchFiles();
    // Settles the destination from the "Save cleaned files" preference (a folder panel when asked, or when
    // the export folder is gone) and runs every queued row with the settings of this moment.
    void startBatch();
    // Every row with this id leaves the queue; nothing while a batch runs.
    void removeBatchItem(const Uuid& id);

private:
    struct BatchRun;
    // The model check, the snapshot and the first row; `folder` absent puts each copy beside its original.
    void runBatch(std::optional<std::filesystem::path> folder);
    // Starts the run's next row on a user-pool job, or ends the run after the last row or a stop.
    void nextBatchItem(std::shared_ptr<BatchRun> run);
    void startBatchItem(const Uuid& id);
    // A row's stage while it is in work; dropped once the row has ended or when its label would not change.
    void setBatchStage(const Uuid& id, const BatchProgress::Stage& stage);
    // A row's final status and output; its progress ends.
    void setBatchStatus(const Uuid& id, const std::string& status,
                        std::optional<std::filesystem::path> output);

    // ================================================================ preferences and the Recent list
    // (OskelModelPreferences.cpp, RecentList.cpp)
public:
    static constexpr std::size_t sessionLimit = 50;

    void saveSound();
    void saveCustomSound();

    // The Recent file and its backup.
    std::filesystem::path sessionsFile() const;
    std::filesystem::path sessionsBackupFile() const;

    // After a cleaned result is shown (and after each exported batch item): the file moves to the top of
    // the Recent list with these settings.
    void rememberSession(const std::filesystem::path& file, const SoundSettings& settings);
    // The entries leave the list (and sessions.json) at once; their cached sound is deleted on a utility
    // job, after which `filesGone` runs on the GUI thread.
    void removeSessions(const std::set<Uuid>& ids);
    void clearSessions(std::function<void()> filesGone = {});
    void openSession(const SavedSession& session, bool quietly);
    void reopenLastRecordingIfAsked();
    // The one-time import of the earlier version's data, then the Recent list read again.
    void prepareMigration();

    // Opens a recording; openSession() hands its file over through this (open() unless a test replaces it).
    std::function<void(const std::filesystem::path&)> openFile;

    // The preferences the model saves into; null without any. The Storage page writes the cache limit here.
    PrefStore* preferences() const {
        return storage_.defaults.get();
    }

private:
    // The change observers of the preference properties, run after every assignment.
    template <typename T, typename U> void observed(T& field, U&& value, Prop prop) {
        assign(field, std::forward<U>(value), prop,
               [this, prop](const T& previous) { observe(prop, previous); });
    }
    void observe(Prop prop, bool previous);
    void observe(Prop prop, WorkspacePage previous);
    void observe(Prop prop, ExportDestination previous);
    void observe(Prop prop, const SoundSettings& previous);
    void observe(Prop prop, const std::optional<SoundSettings>& previous);
    void observe(Prop prop, SoundViewMode previous);
    void observe(Prop prop, const std::vector<WordFix>& previous);
    void observe(Prop prop, InsightTab previous);
    void observe(Prop prop, const TextOption& previous);

    // Stores under `key` unless the workspace capture runs or there are no preferences.
    void storePreference(std::string_view key, const PrefValue& value);
    void loadPreferences();
    // Reads the Recent file into `sessions`; silent when it cannot be read, a banner when it does not
    // decode.
    void readSessions();
    // Throws the first failure: folder, backup, encoding, write.
    void saveSessions();
    // With `everything`, the whole cleaned-sound cache and the speech model's unpacked copy go too.
    void removeSessions(const std::set<Uuid>& ids, bool everything, std::function<void()> filesGone);

    ModelStorage storage_;

    // ================================================================ blind test (OskelModelBlindTest.cpp)
public:
    // The loudness every version and the original are brought to, in LUFS.
    static constexpr double blindLoudness = -20.0;

    // Cleans and shapes the open recording with each engine (the first three distinct ones), levels every
    // version and the original, and letters them in a random order. Silent when it cannot start.
    void startBlindTest(std::vector<CleanupEngine> engines);
    // Switches the player to a version of a ready test (none, or an index out of range: the original),
    // keeping the position; `start` also starts playback.
    void playBlind(std::optional<int> index, bool start);
    // The card's choices, written into the held test (nothing without one). A negative favourite is none.
    void setBlindFavorite(std::optional<int> favorite);
    void revealBlindTest();

    // The order the versions are lettered in: a permutation of 0..count-1. Tests make it predictable.
    std::function<std::vector<std::size_t>(std::size_t count)> blindOrder;

private:
    struct BlindPreparation;
    // The preparation's stages, one job each, one after another; blindJob is always the running one's.
    void blindClean(std::shared_ptr<BlindPreparation> preparation, std::size_t index);
    void blindShape(std::shared_ptr<BlindPreparation> preparation, std::size_t index, CleanedAudio cleaned);
    void blindLevel(std::shared_ptr<BlindPreparation> preparation, std::size_t index, Samples shaped);
    void blindApply(std::shared_ptr<BlindPreparation> preparation, Samples original);
    // Whether a stage's result still belongs: its job not stopped, the same recording and a test held.
    bool blindCurrent(const JobHandle& stage, const BlindPreparation& preparation) const;
    // Ends the preparation with its versions dropped; a failure other than a stop is shown in the test.
    void blindEnded(BlindPreparation& preparation, const std::string& failure, bool show);
    // The test's sound arrays, for releaseElsewhere once the test has let go of them.
    std::vector<Samples> blindArrays() const;
    // Gives the player the recording's own sound back, so the test's version it held can go elsewhere.
    void reloadAfterBlindTest();
    // The cleaned result into the player at the current moment, whoever held it.
    void loadListeningAudio();

    // ================================================================ transcript word edits and Tighten
    // approvals (OskelModelTranscript.cpp)
public:
    // How many edits and approval changes can be undone.
    static constexpr std::size_t undoLimit = 50;

    // The remembered fixes, unless they are switched off or this recording was restored to its words.
    std::vector<WordFix> activeWordFixes() const;
    // A transcript is shown and differs from what speech recognition delivered.
    bool isTranscriptCorrected() const;
    // The shown transcript made again from the recognised one, the active fixes and the corrections; new
    // Tighten suggestions when it changed.
    void refreshCorrectedTranscript();
    // Replaces every place `find` occurs in the shown transcript; the number of places, or none when
    // nothing was done. `remember` also keeps it as a word fix for new transcripts.
    std::optional<int> replaceWords(const std::string& find, const std::string& replacement, bool remember);
    // Retypes the sentence that runs exactly from `start` to `end`.
    void correctSentence(double start, double end, const std::string& text);
    void undoCorrection();
    // Back to the words as recognised, remembered fixes left out for this recording (one undo away).
    void restoreOriginalTranscript();
    // Forgets a remembered fix; the shown transcript follows at its next recompute.
    void removeWordFix(const Uuid& id);

    // The approved Tighten suggestions become `ids`.
    void changeCuts(TextSet ids);
    void undoCuts();

private:
    void recordCorrection();
    // Takes back the fix a remembered replace added, putting back what it displaced.
    void forgetRememberedFix(const CorrectionState::Remembered& remembered);
    // As refreshCorrectedTranscript, taking a landing transcript's derived values while their inputs hold.
    void refreshCorrectedTranscript(TranscriptLanding* landing);
    // New suggestions for the shown transcript, keeping the approvals (and their history) that survive;
    // a landing's values are taken only while the suggestions and approvals they came from still hold.
    void refreshTighten(TranscriptLanding* landing = nullptr);
    // Translated captions are timed on the cut recording: changed cuts withdraw them.
    void dropTranslationForCuts();

    // ================================================================ the on-device language model
public:
    // Its availability, probed off the GUI thread; made from the model's preferences (none under the
    // workspace capture).
    LanguageModelAvailability languageModel;

    // ================================================================ insight runs (OskelModelInsights.cpp)
public:
    // After an open: the recording profile and background sounds, then the original's transcript. Nothing
    // under the workspace capture.
    void startOriginalInsights(Samples samples);
    // After every shown cleaned result: the cleaned sound's transcript and the word check; an earlier
    // cleaned run is stopped. Nothing under the workspace capture.
    void startCleanedInsights(Samples samples);
    // Whether the tab shows its "new" marker.
    bool hasNews(InsightTab tab) const;
    // Plays from a second before `time`, on the original (A) or, once cleaned, the cleaned sound (B).
    void listen(double time, bool original);
    // Loops start...end with half a second on each side.
    void loopAround(double start, double end);

    // Why the original's transcription failed, while it has; the word check cannot run without it.
    std::optional<std::string> originalTranscriptFailure;
    // How many landing transcripts' derived values were taken as worked out in the speech job.
    int derivedOffGuiLandings = 0;

private:
    void refreshWordCheck(const Transcript* cleaned, const TranscriptLanding* landing = nullptr);
    // A copy of what a landing transcript's derived values depend on, taken when its job starts.
    TranscriptLanding landingInputs(std::shared_ptr<const Transcript> counterpart, bool wordsAreOriginal);
    // The original transcript and the Tighten suggestions as shared, unchanging copies for the speech jobs;
    // each is dropped when its property changes.
    std::shared_ptr<const Transcript> sharedOriginal();
    std::shared_ptr<const std::vector<CutSuggestion>> sharedSuggestions();
    std::shared_ptr<const Transcript> originalShared_;
    std::shared_ptr<const std::vector<CutSuggestion>> suggestionsShared_;
    // A transcription failed (either run): the shown transcript stays when there is one.
    void transcriptionFailed(const std::string& message);
    // The original run's second step, once profile and sounds have landed.
    void transcribeOriginal(Samples samples, Generation gen, const JobHandle& previous);

    // ================================================================ show notes (OskelModelShowNotes.cpp)
public:
    // Starts the language model on the shown transcript, unless nothing is shown or notes are being written;
    // the result lands in showNotes while this recording stays open.
    void writeShowNotes();
    // The show notes were written from a transcript whose text has changed since (a word fix).
    bool showNotesPredateFixes() const;
    // The notes as Markdown, saved through a save panel or put on the clipboard; nothing without notes.
    void saveShowNotes();
    void copyShowNotes();

    // The moment a save or copy dates its Markdown; tests fix it.
    std::function<Date()> showNotesDate = [] { return Date::now(); };

private:
    // A text file through a save panel beside the open recording, written whole in a job; a failed write
    // shows the system's reason in the banner.
    // A status that failed for want of the language model follows its availability.
    void followLanguageModel();
    void saveText(std::string text, const std::string& name, ContentType type, const std::string& title);
    // The open recording or a file the batch reads, links included: never replaced by a save.
    bool isBeingRead(const std::filesystem::path& file) const;
    std::string showNotesMarkdown() const;

    // ================================================================ captions (OskelModelCaptions.cpp)
public:
    using CaptionFile = oskel::CaptionFile;

    // The captions (times after the approved cuts), or the transcript as text or Markdown, through a save
    // panel; `translated` (SubRip and WebVTT) saves the held translation, and nothing without one.
    void saveCaptions(CaptionFile file, bool translated);
    // Translates the captions into captionLanguage; the result lands in translatedCaptions while the
    // recording, its words, its approvals and the language stay as they were. `done` runs once it has
    // finished, whatever came of it, unless the model is gone by then.
    void translateCaptions(std::function<void()> done = {});
    // The translator captions go through: `captionTranslator` when set, else Apertium, then the language
    // model as it is now. Its calls may block: callers use it on a job.
    std::shared_ptr<const CaptionTranslator> captionTranslation() const;

    // Tests put a stand-in translator here.
    std::shared_ptr<const CaptionTranslator> captionTranslator;
    JobHandle captionsJob; // the latest translation

private:
    // Counts translations started: only the latest one's outcome may set an idle or failed status.
    Generation captionRuns_ = 0;

    // ================================================================ sound help (OskelModelSoundHelp.cpp)
public:
    // The advisor's settings for the open recording, its reasons as the note (later, when the language
    // model answers, one friendly sentence).
    void setUpForMe();
    // The request in askText, turned into a change of the seven controls by the language model.
    void askForSound();
    // Back to the settings from before the last help that changed them.
    void undoHelp();

    // The two requests' time limits; tests shorten them or drive their clock.
    ModelCallLimit soundRequestLimit{ModelRequests::soundRequest.limit};
    ModelCallLimit setupExplanationLimit{ModelRequests::setupExplanation.limit};

private:
    // A client of the language model while it is available; `orUnanswered` also while the last probe found
    // no server, which may have started since.
    std::optional<LocalModel> languageModelClient(bool orUnanswered = false) const;
    // A typed request's "couldn't be reached" goes once the server has answered.
    void followAnsweringModel();

    // ================================================================ workspace capture content
    // (OskelModelCaptureInsights.cpp)
public:
    // Under --capture-workspace only: fixed demonstration insights timed to the open recording's duration
    // (transcript, sounds, one word-check place, Tighten's suggestions, show notes), so the panels have
    // something to show without speech recognition or a language model. Nothing else changes.
    void showCaptureInsights();
};

} // namespace oskel
