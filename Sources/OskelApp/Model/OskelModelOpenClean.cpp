// Opening and reading a recording, the sound-view analysis, cleaning, shaping and preview: the main road.
// Heavy steps run as jobs; each continuation applies its result only while its handle was not cancelled
// and the model's generation is still the one it started with.

#include "Engines/Bundle.hpp"
#include "Engines/ModelLocator.hpp"
#include "Engines/MossFormerEngine.hpp"
#include "Engines/RoadBudget.hpp"
#include "Engines/SoundRenderer.hpp"
#include "Engines/VoiceIsolationEngine.hpp"
#include "Files/Files.hpp"
#include "Files/WAVWriter.hpp"
#include "Kit/AppArgs.hpp"
#include "Kit/ProgressRelay.hpp"
#include "Kit/ReleaseElsewhere.hpp"
#include "Media/AtomicFile.hpp"
#include "Media/VideoExporter.hpp"
#include "Model/FFmpegVideoPicture.hpp"
#include "Model/OskelModel.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "Transcript/CutList.hpp"
#include "Transcript/TimeFormat.hpp"
#include "Values/EngineError.hpp"

#include <QPointer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <variant>

namespace oskel {

namespace {

// Takes a recording from a chosen file to a shaped preview. open() clears the model, renews the
// generation and runs a read job that loads the samples, takes overview peaks and may find a saved
// cleaned sound. Its continuation shows the original, then reuses the saved sound, starts
// cleaning, or only analyses the original. Cleaning runs the cleanup service and passes its output
// to startRender. startRender shapes the sound, measures the loudness of both versions and picks a
// gain that brings the original near the shaped loudness. finish() then installs the result,
// reloads the player and starts the sound-view analysis.
constexpr int overviewPoints = 1200;
constexpr int fftSize = 1024;
constexpr int spectrogramRows = 96;
constexpr double spectrogramMinHz = 60;
constexpr double spectrogramMaxHz = 16'000;
constexpr double spectrogramRangeDB = 80;
// The engine's own progress fills the bar up to this fraction. The rest belongs to rendering, and
// a saved sound reused on open starts the bar here.
constexpr double engineShare = 0.8;
// A rerender runs no engine pass, so its bar shows this fraction for its whole run.
constexpr double rerenderProgress = 0.85;
// Bound on the loudness-matching gain in dB: the gain stays between 10^(-18/20) ≈ 0.126 and
// 10^(18/20) ≈ 7.94.
constexpr double matchLimitDB = 18;
// matchedScale never lets the original's loudest sample, once scaled, go above this.
constexpr double matchPeak = 0.98;

// Opens and stops renew the generation from a range of their own, far above the numbers the model's
// constructor takes, so the two never meet.
Generation renewGeneration() {
    // fetch_add returns the value before the increment, so the first call yields 2^48. Relaxed
    // order is enough because only distinct values matter, not their order against other memory.
    static std::atomic<Generation> next{Generation{1} << 48};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Where a video's picture stands when its sound begins, at the movie timescale.
double pictureStart(double audioStartOffset) {
    // Negative, NaN and infinite offsets all become zero. The rounding snaps the time to the
    // nearest multiple of 1/pictureTimescale.
    const double t = std::isfinite(audioStartOffset) ? std::max(audioStartOffset, 0.0) : 0.0;
    return std::round(t * OskelModel::pictureTimescale) / OskelModel::pictureTimescale;
}

CleanedAudio uncleaned(const LoadedRecording& recording) {
    // Dry and wet share the original samples, so an uncleaned recording shows the same sound on
    // both sides. Levels stay unknown because no speech pass has run.
    return {recording.samples, recording.samples, recording.startOffset, SpeechLevels::unknown()};
}

// The role handle of a job, known to its own continuation once runJob has returned (the continuation is
// always posted, so it never runs before that).
using HandleBox = std::shared_ptr<JobHandle>;

// The render's input travels back with its result rather than in the continuation, so a dropped result
// can hand every buffer it holds to releaseElsewhere.
struct RenderOutcome {
    CleanedAudio input;
    PreviewAudio preview;
    WaveformProfile profile;
    std::shared_ptr<const OriginalMeasures> measures;
};

// Work started on a user-pool thread while the caller goes on with its own: take() waits for it, or does it
// itself when the pool has not started on it yet. A result never taken goes with whichever of the two lets
// go last, never on the GUI thread.
template <class T> class Beside {
public:
    // The work is stored before the task is queued, so whichever thread claims it finds it already
    // set.
    explicit Beside(std::function<T()> work) : state_(std::make_shared<State>()) {
        state_->work = std::move(work);
        // The pool's queue is Qt's, unseen by the thread checker: the hand-off is marked on a fixed address,
        // since the task's own captures are read only after it.
        static const char handedOver = 0;
        std::function<void()> task = [state = state_] {
            // Pairs with the release below: the captures written before start() are visible from
            // here on.
            handoff::acquire(&handedOver);
            {
                std::lock_guard lock(state->m);
                // take() or the destructor may already have moved the step past waiting. The lock
                // lets exactly one of the pool task and take() claim the work.
                if (state->step != Step::waiting) return;
                state->step = Step::working;
            }
            // Runs outside the lock, so take() can block on the condition variable meanwhile.
            auto result = run(*state);
            std::lock_guard lock(state->m);
            state->result = std::move(result);
            state->step = Step::done;
            state->cv.notify_all();
            Jobs::detail::taskEnded();
        };
        // Marks the hand-off before the task is queued, so the pool thread's acquire cannot come
        // before it.
        handoff::release(&handedOver);
        Jobs::user().start(std::move(task));
    }

    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    // Not started yet: it never will be.
    ~Beside() {
        std::lock_guard lock(state_->m);
        // A working or done step is left alone. The destructor does not wait, and the task keeps
        // the shared state alive through its own capture until it ends.
        if (state_->step == Step::waiting) state_->step = Step::taken;
    }

    // The work's value, or its exception rethrown.
    T take() {
        std::unique_lock lock(state_->m);
        // Running the work inline when the pool has not claimed it keeps take() from waiting on a
        // task still queued behind other work.
        if (state_->step == Step::waiting) {
            state_->step = Step::taken;
            lock.unlock();
            return unpack(run(*state_));
        }
        // Reaching here means the pool set working, so only done can follow.
        state_->cv.wait(lock, [&] { return state_->step == Step::done; });
        state_->step = Step::taken;
        return unpack(std::move(state_->result));
    }

private:
    // Steps move waiting → working → done → taken, or straight from waiting to taken when take()
    // or the destructor gets there first.
    enum class Step { waiting, working, done, taken };
    using Result = std::variant<std::monostate, T, std::exception_ptr>;
    struct State {
        std::mutex m;
        std::condition_variable cv;
        Step step = Step::waiting;
        std::function<T()> work; // used by the one thread that set `working` or `taken`
        // Stays monostate until run() stores index 1 (the value) or index 2 (the exception).
        Result result;
    };

    // The local copy is destroyed when run returns, on whichever thread ran it.
    static Result run(State& state) {
        // What the work holds (the sound it reads) goes with it.
        auto work = std::exchange(state.work, nullptr);
        try {
            return Result(std::in_place_index<1>, work());
        } catch (...) {
            return Result(std::in_place_index<2>, std::current_exception());
        }
    }

    static T unpack(Result result) {
        // run() fills index 1 or index 2, so after the exception check index 1 holds the value.
        if (auto* error = std::get_if<2>(&result)) std::rethrow_exception(*error);
        return std::move(std::get<1>(result));
    }

    std::shared_ptr<State> state_;
};

} // namespace

// ---------------------------------------------------------------- services

ModelServices ModelServices::real() {
    // Each member is a std::function the model calls. Here each one is bound to its real
    // implementation.
    ModelServices s;
    s.modelURL = [] { return ModelLocator::modelURL(Bundle::main()); };
    // A recording whose road cannot fit in the free memory is refused before it is read.
    s.load = [](const Path& url, std::stop_token stop) {
        return AudioFileLoader::load(url, stop, RoadBudget::limit(RoadBudget::availableBytes(), false));
    };
    s.savedSound = [](const LoadedRecording& recording, const Path& url, CleanupEngine engine,
                      std::stop_token stop) { return CleanupJob::savedSound(recording, url, engine, stop); };
    s.clean = [](const LoadedRecording& recording, const Path& url, const Path& modelURL,
                 CleanupEngine engine, bool reuseSaved, const Progress& progress, std::stop_token stop) {
        return CleanupJob::clean(recording, url, modelURL, engine, reuseSaved, progress, stop);
    };
    s.render = [](const CleanedAudio& audio, const SoundSettings& settings, const Speech& speech,
                  std::stop_token stop, std::vector<float>* spare) {
        return SoundRenderer::render(audio, settings, speech, stop, spare);
    };
    s.measure = [](std::span<const float> samples) { return IntegratedLoudness::measure(samples); };
    s.proAvailable = [] { return MossFormerEngine::isAvailable(); };
    s.voiceIsolationAvailable = [] { return VoiceIsolationEngine::isAvailable(); };
    s.analyze = [](const CleanedAudio& audio, std::stop_token stop) {
        // The detail waveform uses both dry and wet, while the spectrogram reads only the wet
        // sound. The checks between steps keep a stop after the waveform from starting the
        // spectrogram.
        Analysis a{DetailedWaveform::make(sampleSpan(audio.dry), sampleSpan(audio.wet),
                                          OskelModel::sampleRate, DetailedWaveform::standardBucketSamples,
                                          stop),
                   std::nullopt};
        checkCancelled(stop);
        a.spectrogram =
            Spectrogram::make(sampleSpan(audio.wet), OskelModel::sampleRate, fftSize, spectrogramRows,
                              spectrogramMinHz, spectrogramMaxHz, spectrogramRangeDB, stop);
        checkCancelled(stop);
        return a;
    };
    // The video picture comes later; until then a video plays its sound alone.
    s.makeVideoPicture = [](const Path& file) -> VideoPictureRef {
        // Built from the file path at open; the picture type is the FFmpeg-based one.
        return std::make_shared<FFmpegVideoPicture>(file);
    };
    s.writeWAV = [](std::span<const float> sound, const Path& to) {
        // The encoded bytes go out a block at a time.
        PendingFile file(to);
        WAVWriter::stream24(sound, OskelModel::sampleRate, 1, [&file](std::span<const std::uint8_t> bytes) {
            file.append(std::as_bytes(bytes));
        });
        // Only after every block has been appended is the pending file committed to its
        // destination.
        file.commit();
    };
    s.writeCutWAV = [](std::span<const float> sound, const std::vector<ClosedRange>& cuts, const Path& to) {
        PendingFile file(to);
        const auto pieces = [&](const std::function<void(std::span<const float>)>& piece) {
            CutList::forEachPiece(sound, OskelModel::sampleRate, cuts, piece);
        };
        // The kept sample count goes first, so the writer learns the total length without joining
        // the pieces into one buffer.
        WAVWriter::stream24(CutList::keptSampleCount(sound.size(), OskelModel::sampleRate, cuts), pieces,
                            OskelModel::sampleRate, 1, [&file](std::span<const std::uint8_t> bytes) {
                                file.append(std::as_bytes(bytes));
                            });
        file.commit();
    };
    s.writeMovie = [](const Path& source, std::span<const float> sound, double audioStartOffset,
                      const Path& to, const std::vector<CaptionTrack>& captions,
                      const std::vector<ClosedRange>& cuts) {
        // Its progress has no reader: a single export shows no fraction.
        VideoExporter::exportVideo(source, sound, audioStartOffset, to, captions, cuts);
    };
    s.writeBatchMovie = [](const Path& source, std::span<const float> sound, double audioStartOffset,
                           const Path& to, const Progress& progress) {
        // A batch export passes no captions and no cuts, only a progress callback.
        VideoExporter::exportVideo(source, sound, audioStartOffset, to, {}, {}, progress);
    };
    addRealInsights(s);
    return s;
}

// ---------------------------------------------------------------- opening

void OskelModel::open(const std::filesystem::path& file) {
    // All three refusals come before any state changes, so a refused open leaves the current
    // recording as it was.
    if (isExporting_) {
        showError("Wait for the export to finish before opening another recording.");
        return;
    }
    // The kind is judged from the file name alone, before the file is read.
    const FileKind kind = SupportedFiles::kind(file.filename().string());
    if (kind == FileKind::other) {
        showError("Vantor can't open that kind of file. Try M4A, WAV, MP3, AIFF, MP4 or MOV.");
        return;
    }
    if (!services.modelURL()) {
        showError(EngineError::modelMissing().what());
        return;
    }

    // A new generation makes every read, clean, render or analysis continuation still in flight
    // drop its result on arrival.
    generation = renewGeneration();
    const Generation gen = generation;
    // The settings and flags are copied now, so a change during reading does not affect how this
    // open cleans.
    const SoundSettings settings = sound_;
    // While AppArgs reports capturing, no saved cleaned sound is looked up.
    const bool reuseSaved = !AppArgs::capturing();
    const bool cleanAtOnce = cleansOnOpen_;

    job.cancel();
    cancelTicker();
    // Every buffer held by cleaned, baseAudio and loaded is gathered before they are reset. Their
    // last references can then be dropped off the GUI thread at the end of the reset.
    std::vector<Samples> retired;
    for (const auto* audio : {&cleaned, &baseAudio})
        if (*audio) retired.insert(retired.end(), {(*audio)->dry, (*audio)->wet});
    if (loaded) retired.push_back(loaded->samples);
    if (player_) player_->stop();
    if (videoPlayer_) videoPlayer_->pause();
    setIsPlaying(false);
    clearError();
    setExportOutcome(std::nullopt);
    cleaned.reset();
    setIsCleaned(false);
    loaded.reset();
    baseAudio.reset();
    baseMeasures.reset();
    setPreviewSettings(std::nullopt);
    setMeasuredLoudness(std::nullopt);
    setProfile(std::nullopt);
    matchedOriginalScale.reset();
    setPosition(0);
    setDuration(0);
    audioStartOffset = 0;
    resetSoundView();
    resetInsights();
    setListenMode(ListenMode::before);
    setFileName(file.filename().string());
    sourceURL = file;
    setIsVideo(kind == FileKind::video);
    // For a non-video file this clears any picture left from the last recording.
    setVideoPlayer(kind == FileKind::video ? services.makeVideoPicture(file) : nullptr);
    setPhase(Phase::loading());
    releaseElsewhere(std::move(retired));

    // The continuation captures this box before runJob returns the handle; the box is filled right
    // after.
    auto thisJob = std::make_shared<JobHandle>();
    *thisJob = runJob(
        Jobs::user(), this,
        [services = services, file, engine = engineThatRuns(settings.engine),
         reuseSaved](std::stop_token stop) { return read(services, file, engine, reuseSaved, stop); },
        [this, thisJob, gen, file, settings, cleanAtOnce](Expected<ReadRecording> result) {
            // A cancelled or stale read hands the recording's samples and any saved wet sound to
            // another thread.
            if (thisJob->stopRequested() || generation != gen) {
                if (result.hasValue()) {
                    releaseElsewhere({std::exchange(result->recording.samples, nullptr),
                                      result->saved ? std::exchange(result->saved->wet, nullptr) : nullptr});
                }
                return;
            }
            // A result with no value that is not a failure is a cancellation and applies nothing.
            if (!result.hasValue()) {
                if (result.isFailure()) cleaningFailed(result.errorMessage());
                return;
            }
            ReadRecording& r = *result;
            // The original is shown and playable before any cleaning starts.
            showOriginal(r.recording, r.peaks);
            startOriginalInsights(r.recording.samples);
            switch (openStepAfter(r.saved.has_value(), cleanAtOnce)) {
            case OpenStep::useSaved:
                // A saved sound skips the engine, so the bar starts at the engine's share and
                // rendering follows.
                setPhase(Phase::cleaning(engineShare));
                finishCleaning(std::move(*r.saved), settings, file, gen);
                break;
            case OpenStep::clean:
                startCleaningWith(settings);
                break;
            case OpenStep::wait:
                // Without cleaning, the sound view analyses the original with dry and wet the
                // same.
                analyze(uncleaned(r.recording));
                break;
            }
        });
    job = *thisJob;
}

OskelModel::ReadRecording OskelModel::read(const ModelServices& services, const std::filesystem::path& url,
                                           CleanupEngine engine, bool reuseSaved, std::stop_token stop) {
    // Runs on a pool thread and touches no model state. Cancellation is checked after loading, so
    // a stopped read skips the peak scan.
    ReadRecording r{services.load(url, stop), {}, std::nullopt};
    checkCancelled(stop);
    r.peaks = WaveformPeaks::peaks(sampleSpan(r.recording.samples), overviewPoints, stop);
    // The saved-sound lookup comes last, after the recording is fully read.
    if (reuseSaved) r.saved = services.savedSound(r.recording, url, engine, stop);
    return r;
}

void OskelModel::presentOpenPanel() {
    // Created on first use and kept for later panels.
    if (!filePanels) filePanels = std::make_shared<QtFilePanels>(nullptr);
    // A model destroyed while the panel is up ignores the choice, and a cancelled panel passes
    // nullopt.
    QPointer<OskelModel> self(this);
    filePanels->openRecording(PanelPresentation::sheet, [self](std::optional<std::filesystem::path> file) {
        if (self && file) self->open(*file);
    });
}

void OskelModel::showOriginal(const LoadedRecording& recording, const std::vector<float>& peaks) {
    // Peaks are scaled so the loudest bucket reaches 1. For example, {0.2, 0.5} gets scale 2 and
    // becomes {0.4, 1.0}. Empty or all-silent peaks keep scale 1.
    const float m = peaks.empty() ? 0.0f : *std::max_element(peaks.begin(), peaks.end());
    const float scale = m > 0 ? 1.0f / m : 1.0f;
    std::vector<float> normalised;
    normalised.reserve(peaks.size());
    for (float p : peaks)
        normalised.push_back(std::min(p * scale, 1.0f));

    loaded = recording;
    // Both sides of the profile show the original, since nothing is cleaned yet.
    setProfile(WaveformProfile{normalised, normalised});
    // Duration in seconds is the sample count divided by sampleRate.
    setDuration(static_cast<double>(sampleSpan(recording.samples).size()) / sampleRate);
    setTimeline(SoundTimeline(duration_));
    audioStartOffset = recording.startOffset;
    if (player_) {
        // The player gets the original as both dry and wet, at scale 1.
        player_->load(recording.samples, recording.samples, SpeechLevels::unknown(), 1);
        player_->seek(0);
    }
    setListenMode(ListenMode::before);
    tellPlayerMode();
    if (videoPlayer_) videoPlayer_->seek(pictureStart(audioStartOffset));
    setPhase(Phase::original());
    startTicker();
}

// cleaningFailed calls this when no cleaned or loaded sound exists. It clears the file identity
// and the picture, then shows the message.
void OskelModel::fail(const std::string& message) {
    setPhase(Phase::empty());
    loaded.reset();
    setIsCleaned(false);
    setFileName({});
    sourceURL.reset();
    setIsVideo(false);
    setVideoPlayer(nullptr);
    showError(message);
}

void OskelModel::resetSoundView() {
    analysisJob.cancel();
    // The cancelled handle is replaced by an empty one, so a later cancel touches nothing.
    analysisJob = {};
    // The last recording's analysis goes on a utility thread; the views hear of it as before.
    releaseValueElsewhere(detail_);
    releaseValueElsewhere(spectrogram_);
    setDetail(std::nullopt);
    setSpectrogram(std::nullopt);
    setTimeline(SoundTimeline{});
    setLoopRange(std::nullopt);
    setIsLooping(false);
    // The player's loop is cleared as well as the model's loop state.
    if (player_) player_->setLoop(std::nullopt);
    setMeter(LevelMeter{});
}

std::string OskelModel::metaLine() const {
    switch (phase_.kind) {
    case Phase::Kind::empty:
        return {};
    case Phase::Kind::loading:
        return "Reading the recording…";
    default:
        // The spoken duration is followed by the kind of recording.
        return TimeFormat::spoken(duration_) + " · " + (isVideo_ ? "Video" : "Voice recording");
    }
}

double OskelModel::progress() const {
    // The negated test also catches a zero, negative or NaN duration.
    if (!(duration_ > 0)) return 0;
    const double f = position_ / duration_;
    // A NaN or negative position fails f > 0 and gives 0.
    return f > 0 ? std::min(f, 1.0) : 0.0;
}

// ---------------------------------------------------------------- sound-view analysis

void OskelModel::analyze(const CleanedAudio& audio) {
    // Only one analysis runs at a time: a new one cancels the last. It runs on the utility pool.
    analysisJob.cancel();
    const Generation gen = generation;
    auto thisJob = std::make_shared<JobHandle>();
    *thisJob = runJob(
        Jobs::utility(), this,
        [analyze = services.analyze, audio](std::stop_token stop) { return analyze(audio, stop); },
        [this, thisJob, gen](Expected<ModelServices::Analysis> result) {
            // No error path: an analysis that did not finish applies nothing.
            if (!result.hasValue()) return;
            // A stale result still holds large buffers, so it is released off the GUI thread.
            if (thisJob->stopRequested() || generation != gen) {
                releaseValueElsewhere(*result);
                return;
            }
            // The analysis it replaces goes on a utility thread.
            releaseValueElsewhere(detail_);
            releaseValueElsewhere(spectrogram_);
            setDetail(std::move(result->detail));
            setSpectrogram(std::move(result->spectrogram));
        });
    analysisJob = *thisJob;
}

// ---------------------------------------------------------------- cleaning

void OskelModel::cleanAudio() {
    // Cleaning starts only from the original phase and never during an export.
    if (phase_.kind != Phase::Kind::original || isExporting_) return;
    startCleaning();
}

void OskelModel::startCleaning() {
    startCleaningWith(sound_);
}

void OskelModel::startCleaningWith(const SoundSettings& settings) {
    // There is nothing to clean without a loaded recording and its source path.
    if (!loaded || !sourceURL) return;
    finishBlindTest(std::nullopt);
    const auto modelURL = services.modelURL();
    if (!modelURL) {
        showError(EngineError::modelMissing().what());
        return;
    }
    if (player_) player_->pause();
    if (videoPlayer_) videoPlayer_->pause();
    setIsPlaying(false);
    const Generation gen = generation;
    const bool reuseSaved = !AppArgs::capturing();
    // The bar starts at 0 before the job is queued.
    setPhase(Phase::cleaning(0));

    // Progress comes back through ProgressRelay and is dropped once the generation has changed. It
    // is scaled by engineShare, so an engine at 0.5 shows 0.4.
    ProgressRelay relay(this, [this, gen](double p) {
        if (generation == gen) cleaningProgress(engineShare * p);
    });
    auto thisJob = std::make_shared<JobHandle>();
    *thisJob = runJob(
        Jobs::user(), this,
        [clean = services.clean, recording = *loaded, url = *sourceURL, model = *modelURL,
         engine = engineThatRuns(settings.engine), reuseSaved,
         progress = relay.callback()](std::stop_token stop) {
            return clean(recording, url, model, engine, reuseSaved, progress, stop);
        },
        [this, thisJob, gen, settings, url = *sourceURL](Expected<CleanedAudio> result) {
            // A stale cleaned result hands its dry and wet buffers to another thread.
            if (thisJob->stopRequested() || generation != gen) {
                if (result.hasValue())
                    releaseElsewhere(
                        {std::exchange(result->dry, nullptr), std::exchange(result->wet, nullptr)});
                return;
            }
            if (result.hasValue())
                finishCleaning(std::move(*result), settings, url, gen);
            else if (result.isFailure())
                cleaningFailed(result.errorMessage());
        });
    job = *thisJob; // the previous job is replaced, not cancelled
}

void OskelModel::cleaningProgress(double fraction) {
    // Progress that arrives after the phase has left cleaning, for example after a stop, is
    // ignored.
    if (phase_.kind != Phase::Kind::cleaning) return;
    setPhase(Phase::cleaning(std::clamp(fraction, 0.0, 1.0)));
}

void OskelModel::finishCleaning(CleanedAudio audio, SoundSettings settings, std::filesystem::path url,
                                Generation gen) {
    // The engine's output is rendered as a first result.
    startRender(std::move(audio), std::move(settings), true, std::move(url), gen);
}

void OskelModel::startRender(CleanedAudio audio, SoundSettings settings, bool firstResult,
                             std::filesystem::path url, Generation gen) {
    auto thisJob = std::make_shared<JobHandle>();
    *thisJob = runJob(
        Jobs::user(), this,
        [services = services, audio, settings, speech = speechRanges(),
         known = baseMeasures](std::stop_token stop) {
            // Measures of the original are reused when baseMeasures describes this dry sound.
            // Otherwise they are measured inside the job.
            auto measures =
                known && known->describes(audio.dry)
                    ? known
                    : std::make_shared<const OriginalMeasures>(measureOriginal(services, audio.dry, stop));
            // The measures are passed on, so render() does not measure the original again.
            RenderOutcome out{
                audio, render(services, audio, settings, speech, stop, measures.get()), {}, measures};
            // The overview is made here rather than on the GUI thread: an hour is a scan of 345 million
            // samples.
            out.profile = WaveformProfile::scaled(measures->peaks, std::move(out.preview.peaks));
            return out;
        },
        [this, thisJob, gen, settings, firstResult, url](Expected<RenderOutcome> result) {
            // A stale outcome releases the preview together with the input it carried.
            if (thisJob->stopRequested() || generation != gen) {
                if (result.hasValue()) {
                    releaseElsewhere({std::exchange(result->preview.samples, nullptr),
                                      std::exchange(result->input.dry, nullptr),
                                      std::exchange(result->input.wet, nullptr)});
                }
                return;
            }
            if (!result.hasValue()) {
                if (!result.isFailure()) return;
                // A failed first result goes through cleaningFailed and falls back to the
                // original. A failed rerender keeps the cleaned sound, returns to ready and shows
                // the error.
                if (firstResult) {
                    cleaningFailed(result.errorMessage());
                } else {
                    setPhase(Phase::ready());
                    showError(result.errorMessage());
                }
                return;
            }
            RenderOutcome& out = *result;
            const CleanedAudio& audio = out.input;
            // The wet buffers this result replaces: the previous preview, and on a first result
            // also the previous engine output.
            std::vector<Samples> retired;
            if (cleaned) retired.push_back(cleaned->wet);
            if (firstResult && baseAudio) retired.push_back(baseAudio->wet);
            if (firstResult) {
                // baseAudio keeps the engine's output, so updatePreview can rerender new settings
                // without running the engine again.
                baseAudio = audio;
                baseEngine = engineThatRuns(settings.engine);
            }
            baseMeasures = std::move(out.measures);
            setPreviewSettings(settings);
            // Before finish(): the player reload inside it reads the scale.
            matchedOriginalScale = out.preview.matchedScale;
            setMeasuredLoudness(out.preview.loudness);
            // Here the cleaned dry is the original and the cleaned wet is the shaped preview.
            finish(CleanedAudio{audio.dry, out.preview.samples, audio.audioStartOffset, audio.levels},
                   std::move(out.profile));
            // Released after finish() has replaced cleaned and reloaded the player with the new
            // buffers.
            releaseElsewhere(std::move(retired));
            // A first result uses the path captured when its job started. A rerender, whose url is
            // empty, uses the current sourceURL.
            if (firstResult)
                rememberSession(url, settings);
            else if (sourceURL)
                rememberSession(*sourceURL, settings);
        });
    job = *thisJob;
}

OriginalMeasures OskelModel::measureOriginal(const ModelServices& services, const Samples& original,
                                             std::stop_token stop) {
    // The measures keep the samples they describe, so later callers can use describes() to decide
    // whether to reuse them.
    OriginalMeasures m{original, services.measure(sampleSpan(original)), {}};
    checkCancelled(stop);
    m.peaks = WaveformPeaks::peaks(sampleSpan(original), overviewPoints, stop);
    return m;
}

PreviewAudio OskelModel::render(const ModelServices& services, const CleanedAudio& audio,
                                const SoundSettings& settings, const ModelServices::Speech& speech,
                                std::stop_token stop, const OriginalMeasures* original) {
    // No spare buffer is offered to the renderer here.
    Samples shaped = makeSamples(services.render(audio, settings, speech, stop, nullptr));
    checkCancelled(stop);
    // The overview's peaks of the new sound are taken beside its measuring.
    Beside<std::vector<float>> peaks(
        [shaped, stop] { return WaveformPeaks::peaks(sampleSpan(shaped), overviewPoints, stop); });
    const auto shapedLoudness = services.measure(sampleSpan(shaped));
    std::optional<OriginalMeasures> measured;
    // Measures that are missing or belong to other samples are taken again here.
    if (!original || !original->describes(audio.dry))
        original = &measured.emplace(measureOriginal(services, audio.dry, stop));
    checkCancelled(stop);
    // The loudest bucket peak is the loudest sample: the original holds only finite samples.
    const float peak =
        original->peaks.empty() ? 0.0f : *std::max_element(original->peaks.begin(), original->peaks.end());
    // The player scales the original as it plays: an array of it would be one more hour of fresh memory.
    const float s = matchedScale(matchedGain(shapedLoudness, original->loudness), peak);
    // take() waits for the peaks or runs them itself, and rethrows any error from the scan.
    return {std::move(shaped), s, shapedLoudness, peaks.take()};
}

float OskelModel::matchedGain(std::optional<double> shaped, std::optional<double> dry) {
    // Unknown loudness on either side leaves the original at unity gain.
    if (!shaped || !dry) return 1;
    // The difference is clamped: shaped at -10 and dry at -40 give 30, clamped to 18, so the gain
    // is ≈ 7.94.
    const double d = std::clamp(*shaped - *dry, -matchLimitDB, matchLimitDB);
    return static_cast<float>(std::pow(10.0, d / 20));
}

float OskelModel::matchedScale(float gain, std::span<const float> dry) {
    float peak = 0;
    // Peak by absolute value, so a negative sample at -0.9 counts as 0.9.
    for (float x : dry)
        peak = std::max(peak, std::abs(x));
    return matchedScale(gain, peak);
}

float OskelModel::matchedScale(float gain, float dryPeak) {
    // A silent original has no peak to limit by and keeps scale 1.
    return dryPeak > 0 ? std::min(static_cast<float>(matchPeak / dryPeak), gain) : 1.0f;
}

void OskelModel::finish(const CleanedAudio& result, std::optional<WaveformProfile> overview) {
    finishBlindTest(std::nullopt);
    cleaned = result;
    setIsCleaned(true);
    const double d = result.duration();
    setDuration(d);
    audioStartOffset = result.audioStartOffset;
    setProfile(overview
                   ? std::move(*overview)
                   : WaveformProfile::make(sampleSpan(result.dry), sampleSpan(result.wet), overviewPoints));
    // The timeline is replaced only when the duration moves by more than a millisecond, so a
    // same-length rerender keeps the zoom and scroll.
    if (std::abs(timeline_.duration - d) > 0.001) setTimeline(SoundTimeline(d));
    analyze(result);
    // Skipped while a blind test owns the player.
    reloadListeningAudio();
    setListenMode(ListenMode::after);
    tellPlayerMode();
    setPhase(Phase::ready());
    if (videoPlayer_) videoPlayer_->seek(pictureStart(audioStartOffset));
    startTicker();
    startCleanedInsights(result.wet);
}

void OskelModel::stopCleaning() {
    // The call does nothing unless a busy phase is running.
    if (!phase_.isBusy()) return;
    job.cancel();
    job = {};
    // A new generation makes any continuation or progress still on its way drop its result.
    generation = renewGeneration();
    if (cleaned) {
        setPhase(Phase::ready());
    } else if (loaded) {
        setPhase(Phase::original());
        // When no sound-view detail is shown yet, the original is analysed with dry and wet the
        // same.
        if (!detail_) analyze(uncleaned(*loaded));
    } else {
        // Stopped during loading with nothing read: the model goes back to empty.
        cancelTicker();
        if (player_) player_->stop();
        if (videoPlayer_) videoPlayer_->pause();
        setIsPlaying(false);
        setPhase(Phase::empty());
        setFileName({});
        sourceURL.reset();
        setIsVideo(false);
        setVideoPlayer(nullptr);
        setProfile(std::nullopt);
        setDuration(0);
        setPosition(0);
        baseAudio.reset();
        baseMeasures.reset();
        setPreviewSettings(std::nullopt);
        resetSoundView();
        resetInsights();
    }
}

void OskelModel::cleaningFailed(const std::string& message) {
    // The model falls back to the best state it still holds. Only with no recording at all is it
    // cleared through fail().
    if (cleaned) {
        setPhase(Phase::ready());
    } else if (loaded) {
        setPhase(Phase::original());
    } else {
        fail(message);
        return;
    }
    showError(message);
}

void OskelModel::updatePreview() {
    if (phase_.kind != Phase::Kind::ready || isExporting_ || !baseAudio) return;
    // A different engine needs a new cleanup pass. Other setting changes only rerender from
    // baseAudio.
    if (baseEngine != engineThatRuns(sound_.engine)) {
        startCleaning();
        return;
    }
    finishBlindTest(std::nullopt);
    if (player_) player_->pause();
    if (videoPlayer_) videoPlayer_->pause();
    setIsPlaying(false);
    const Generation gen = generation;
    setPhase(Phase::cleaning(rerenderProgress));
    // An empty path stands in when there is no source; startRender's continuation then uses
    // sourceURL only if it exists.
    startRender(*baseAudio, sound_, false, sourceURL.value_or(std::filesystem::path{}), gen);
}

void OskelModel::choosePreset(const std::string& name) {
    // Any other name, or Custom with no saved custom settings, changes nothing.
    if (auto preset = SoundSettings::preset(name)) {
        setSound(*preset);
    } else if (name == "Custom" && customSound_) {
        setSound(*customSound_);
    }
}

std::vector<CleanupEngine> OskelModel::availableEngines() const {
    // clean is listed first. The other two are added only when their availability function is set
    // and returns true.
    std::vector<CleanupEngine> engines{CleanupEngine::clean};
    if (services.proAvailable && services.proAvailable()) engines.push_back(CleanupEngine::pro);
    if (services.voiceIsolationAvailable && services.voiceIsolationAvailable())
        engines.push_back(CleanupEngine::apple);
    return engines;
}

CleanupEngine OskelModel::engineThatRuns(CleanupEngine wanted) const {
    const auto ask = [](const std::function<bool()>& available) { return available && available(); };
    // A missing availability function counts as unavailable.
    return oskel::engineThatRuns(wanted, ask(services.proAvailable), ask(services.voiceIsolationAvailable));
}

bool OskelModel::hasChanges() const {
    // A missing preview counts as different, but that can happen only outside the ready phase.
    return phase_.kind == Phase::Kind::ready && previewSettings_ != std::optional<SoundSettings>(sound_);
}

} // namespace oskel
