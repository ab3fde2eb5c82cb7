// The main road inside the model: open → read → original → clean → render → ready, with stand-in engine
// functions that record their threads and can be held, failed or stopped, plus one run of the real ones.

#include "AppTestEnvironment.hpp"
#include "Engines/ModelLocator.hpp"
#include "Files/WAVWriter.hpp"
#include "Kit/AppArgs.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;
using Prop = OskelModel::Prop;
using PhaseKind = Phase::Kind;

namespace {

// A door a stand-in waits at until the test opens it; a stop request ends the wait with Cancelled and is
// remembered.
struct CleanGate {
    // Guards closed and the waits on cv.
    std::mutex m;
    std::condition_variable cv;
    // pass returns at once while this is false; tests close the gate before starting the job they
    // want to hold.
    bool closed = false;
    // Number of threads held at the gate right now; tests poll it to know a job has reached the
    // step they want to interrupt, and settle counts it as parked.
    std::atomic<int> waiting{0};
    // Set once a stop ended a wait and never reset, so a test can wait for it after the model
    // asked for the stop.
    std::atomic<bool> sawStop{false};

    void close() {
        std::lock_guard lock(m);
        closed = true;
    }
    // The lock is released before notifying, so the woken waiters can take it at once.
    void open() {
        {
            std::lock_guard lock(m);
            closed = false;
        }
        cv.notify_all();
    }
    // Returns at once on an open gate; otherwise counts itself as waiting and re-checks every
    // millisecond until the gate opens or the stop token fires, then leaves by throwing Cancelled
    // with the waiting count already taken back.
    void pass(const std::stop_token& stop) {
        std::unique_lock lock(m);
        if (!closed) return;
        ++waiting;
        while (closed) {
            if (stop.stop_requested()) {
                --waiting;
                sawStop = true;
                throw Cancelled{};
            }
            // A timed wait, because a stop request does not notify cv; the 1 ms slice bounds how
            // long a requested stop goes unseen.
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        --waiting;
    }
};

// A recording of `seconds` of a 220 Hz tone at `level`, different for every file so results can be told
// apart.
Samples cleanTone(double seconds, float level = 0.5f, double hz = 220) {
    // The sample count is seconds times the model's rate, truncated; cleanTone(1.5) later shows as
    // a duration of 1.5 s.
    std::vector<float> s(static_cast<std::size_t>(seconds * OskelModel::sampleRate));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = level *
               static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / OskelModel::sampleRate));
    return makeSamples(std::move(s));
}

// The stand-in engine library. Everything it does is recorded; gates hold its steps.
struct Fakes {
    // Guards the vectors below, which the engine functions fill from worker threads while the test
    // thread reads them.
    std::mutex m;
    std::vector<std::thread::id> threads;
    std::vector<int> analysisNice;
    // Looked up by the loaded path's file name only, so "/rec/LOUD.WAV" finds the entry
    // "LOUD.WAV".
    std::map<std::string, Samples> files;          // by file name; others read as a 2 s tone
    std::map<std::string, EngineError> loadErrors; // by file name
    // When set, savedSound returns a copy for any file with dry replaced by the loaded samples,
    // which lets an open reach ready without a clean call.
    std::optional<CleanedAudio> saved;             // what the cache holds for any file
    // Atomic because worker threads increment them while tests read them without taking m.
    std::atomic<int> loads{0}, savedLookups{0}, cleans{0}, renders{0}, analyses{0};
    std::vector<SoundSettings> renderSettings;
    std::vector<CleanupEngine> cleanEngines;
    // Thrown only after the function has done its steps, so progress and gates behave as on
    // success first.
    std::optional<EngineError> cleanFails, renderFails;
    // When false, modelURL answers nothing, which the model reports as its missing noise-removal
    // model.
    bool modelPresent = true;
    // Number of progress reports per clean; with 10 the reports are 0.1, 0.2 and so on up to 1.0.
    int cleanSteps = 10;
    CleanGate loadGate, cleanGate, renderGate, analysisGate;
    std::atomic<int> stepsAfterStop{0};

    // Notes the calling thread so anyOn can later tell whether any engine step ran on the test's
    // GUI thread.
    void record() {
        std::lock_guard lock(m);
        threads.push_back(std::this_thread::get_id());
    }

    // Starts from the real services and replaces each engine step with a recorded, gate-held
    // version; the functions capture this, so the Fakes must outlive every model that calls them.
    ModelServices services() {
        ModelServices s = ModelServices::real();
        quietInsights(s);
        // Every engine can run, whatever this computer has installed.
        s.proAvailable = [] { return true; };
        s.voiceIsolationAvailable = [] { return true; };
        s.modelURL = [this]() -> std::optional<fs::path> {
            if (modelPresent) return fs::path("/model.tar.gz");
            return std::nullopt;
        };
        // The gate comes before the name lookups, so a held read can be stopped before it fails or
        // returns; a listed error is thrown, a listed file returned, any other name read as a 2 s
        // tone.
        s.load = [this](const fs::path& url, std::stop_token stop) {
            record();
            ++loads;
            loadGate.pass(stop);
            const std::string name = url.filename().string();
            if (auto e = loadErrors.find(name); e != loadErrors.end()) throw e->second;
            if (auto f = files.find(name); f != files.end()) return LoadedRecording{f->second, 0, 0, 0};
            return LoadedRecording{cleanTone(2), 0, 0, 0};
        };
        // A cache hit shares the loaded samples as dry instead of the saved dry, which the tests'
        // saved values leave null.
        s.savedSound = [this](const LoadedRecording& r, const fs::path&, CleanupEngine,
                              std::stop_token) -> std::optional<CleanedAudio> {
            record();
            ++savedLookups;
            if (!saved) return std::nullopt;
            CleanedAudio a = *saved;
            a.dry = r.samples;
            return a;
        };
        // Records the engine asked for, then runs cleanSteps steps of gate, stop check, 1 ms sleep
        // and progress report; the result halves every sample and shares the loaded samples as
        // dry.
        s.clean = [this](const LoadedRecording& r, const fs::path&, const fs::path&, CleanupEngine engine,
                         bool, const Progress& progress, std::stop_token stop) {
            record();
            ++cleans;
            {
                std::lock_guard lock(m);
                cleanEngines.push_back(engine);
            }
            for (int i = 0; i < cleanSteps; ++i) {
                cleanGate.pass(stop);
                // Catches a stop while the gate is open, as in the mid-clean cancel test with 1000
                // steps; the 1 ms sleep keeps the run long enough for that stop to land.
                if (stop.stop_requested()) {
                    cleanGate.sawStop = true;
                    throw Cancelled{};
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                report(progress, static_cast<double>(i + 1) / cleanSteps);
            }
            if (cleanFails) throw *cleanFails;
            std::vector<float> wet(r.samples->begin(), r.samples->end());
            for (float& x : wet)
                x *= 0.5f;
            return CleanedAudio{r.samples, makeSamples(std::move(wet)), r.startOffset,
                                SpeechLevels::unknown()};
        };
        // Scales the engine's wet output by noise / 100: Natural's noise of 65 gives 0.65, so a
        // shown sample is the original × 0.5 × 0.65.
        s.render = [this](const CleanedAudio& a, const SoundSettings& settings, const ModelServices::Speech&,
                          std::stop_token stop, std::vector<float>*) {
            record();
            ++renders;
            {
                std::lock_guard lock(m);
                renderSettings.push_back(settings);
            }
            renderGate.pass(stop);
            if (renderFails) throw *renderFails;
            std::vector<float> out(a.wet->begin(), a.wet->end());
            const auto gain = static_cast<float>(settings.noise / 100);
            for (float& x : out)
                x *= gain;
            return out;
        };
        // Records the calling thread's nice value, which RunsOnTheUtilityPool expects to be 10,
        // then waits at its gate and hands over to the real analysis so detail and spectrogram are
        // genuine.
        s.analyze = [this](const CleanedAudio& a, std::stop_token stop) {
            record();
            ++analyses;
            {
                std::lock_guard lock(m);
                analysisNice.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
            }
            analysisGate.pass(stop);
            return ModelServices::real().analyze(a, stop);
        };
        return s;
    }

    // True when any recorded engine step ran on the given thread.
    bool anyOn(std::thread::id id) {
        std::lock_guard lock(m);
        return std::find(threads.begin(), threads.end(), id) != threads.end();
    }
};

// A model on the fake player with the stand-in engine library.
struct CleanRoad {
    FakeModel fake;
    // Held through a shared_ptr so settle's check can keep it by value, and so its address stays
    // fixed for the engine functions that capture it.
    std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();

    // Installed before any open, so every job the model starts uses these functions.
    CleanRoad() { fake->services = fakes->services(); }
    OskelModel& model() const { return *fake.model; }
    OskelModel* operator->() const { return fake.model.get(); }

    // Polls the model's phase kind until it matches or the timeout ends, and returns which of the
    // two happened.
    bool waitPhase(PhaseKind kind, std::chrono::milliseconds timeout = shortWait) const {
        return waitFor([&] { return model().phase().kind == kind; }, timeout);
    }
    // Opens and waits for the original (or for `until`).
    void openAndWait(const std::string& file, PhaseKind until = PhaseKind::original) const {
        model().open(file);
        ASSERT_TRUE(waitPhase(until)) << file;
    }
    // Original → ready through a cleanup, with the analysis of the result in place.
    void cleanAndWait() const {
        model().cleanAudio();
        ASSERT_TRUE(waitPhase(PhaseKind::ready));
        // Ready comes before the analysis of the result lands, so the helper also waits for
        // detail.
        ASSERT_TRUE(waitFor([&] { return model().detail().has_value(); }));
    }
    // Lets every job end (or wait at a closed gate) and its queued continuation run.
    void settle() const {
        // Jobs held at a closed gate count as parked for settleJobs, so a test can settle while
        // deliberately holding a job.
        const auto parked = [f = fakes] {
            return f->loadGate.waiting + f->cleanGate.waiting + f->renderGate.waiting +
                   f->analysisGate.waiting;
        };
        ASSERT_TRUE(settleJobs(parked));
    }
    // Gates open before shutdown, so no job is left waiting at a closed gate while the model shuts
    // down.
    ~CleanRoad() {
        fakes->loadGate.open();
        fakes->cleanGate.open();
        fakes->renderGate.open();
        fakes->analysisGate.open();
        fake->shutdown();
    }
};

// Records every phase the model passes through.
struct PhaseLog {
    std::vector<Phase> phases;
    QMetaObject::Connection c;
    explicit PhaseLog(OskelModel& m) {
        // Connected with the model as context and only for the phase property; the log keeps whole
        // Phase values so tests can check progress as well as kinds.
        c = QObject::connect(&m, &ObservableState::changed, &m, [this, &m](int prop) {
            if (prop == static_cast<int>(Prop::phase)) phases.push_back(m.phase());
        });
    }
    // Disconnects so the lambda, which captures this, never runs after the log is gone while the
    // model lives on.
    ~PhaseLog() { QObject::disconnect(c); }
    std::vector<PhaseKind> kinds() const {
        std::vector<PhaseKind> k;
        for (const auto& p : phases)
            k.push_back(p.kind);
        return k;
    }
};

// Sets the process arguments for one test.
struct ProcessArgsGuard {
    // Initialised before the constructor body runs, so it captures the arguments in force before
    // the test's ones replace them; the destructor puts them back.
    std::vector<std::string> old = AppArgs::processArguments();
    explicit ProcessArgsGuard(std::vector<std::string> args) {
        AppArgs::setProcessArguments(std::move(args));
    }
    ~ProcessArgsGuard() { AppArgs::setProcessArguments(old); }
};

void writeWav(const fs::path& file, std::span<const float> samples) {
    // 24-bit mono at 48 kHz; an empty span gives a file with no samples, which the loader reports
    // as an empty recording.
    const auto bytes = WAVWriter::encode24(samples, 48'000, 1);
    writeFile(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace

// ---------------------------------------------------------------- opening

TEST(OpenRecording, RefusalsLeaveTheOpenRecordingAlone) {
    struct Case {
        const char* name;
        std::function<void(CleanRoad&)> arrange;
        std::string file;
        std::string message;
    };
    // In std::filesystem "/.wav" has the stem ".wav" and no extension, so it gets the same refusal
    // as a text file; the missing-model row passes the extension check and is refused only for the
    // model.
    const Case cases[] = {
        {"export running", [](CleanRoad& r) { r->setIsExporting(true); }, "/next.wav",
         "Wait for the export to finish before opening another recording."},
        {"text file", [](CleanRoad&) {}, "/notes.txt",
         "Vantor can't open that kind of file. Try M4A, WAV, MP3, AIFF, MP4 or MOV."},
        {"no extension", [](CleanRoad&) {}, "/.wav",
         "Vantor can't open that kind of file. Try M4A, WAV, MP3, AIFF, MP4 or MOV."},
        {"model missing", [](CleanRoad& r) { r.fakes->modelPresent = false; }, "/next.wav",
         "Vantor's noise-removal model is missing from the app."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CleanRoad r;
        // A recording already at original gives the refusal something to leave untouched.
        r.openAndWait("/first.wav");
        // Player call count and generation are taken before the refused open, so any change it
        // made would show.
        const auto calls = r.fake.player->calls.size();
        const auto gen = r->generation;
        c.arrange(r);
        r->open(c.file);
        EXPECT_EQ(r->errorMessage(), c.message);
        EXPECT_EQ(r->phase(), Phase::original());
        EXPECT_EQ(r->fileName(), "first.wav");
        // An unchanged generation means the refused open invalidated no running job.
        EXPECT_EQ(r->generation, gen);
        EXPECT_TRUE(r->loaded.has_value());
        EXPECT_EQ(r.fake.player->calls.size(), calls); // nothing told to the player
        // Only the first open reached the loader.
        EXPECT_EQ(r.fakes->loads, 1);
    }
}

TEST(OpenRecording, ShowsTheOriginalWithANormalisedOverview) {
    CleanRoad r;
    // A quarter-amplitude tone, so the overview's peak of exactly 1.0 below shows it was
    // normalised.
    r.fakes->files["LOUD.WAV"] = cleanTone(3, 0.25f);
    QSignalSpy spy(&r.model(), &ObservableState::changed);
    r->open("/rec/LOUD.WAV");
    // Loading, the meta line and the file name are set by open itself, before the read finishes.
    EXPECT_EQ(r->phase(), Phase::loading());
    EXPECT_EQ(r->metaLine(), "Reading the recording…");
    EXPECT_EQ(r->fileName(), "LOUD.WAV");
    ASSERT_TRUE(r.waitPhase(PhaseKind::original));

    EXPECT_DOUBLE_EQ(r->duration(), 3.0);
    EXPECT_EQ(r->timeline().span, 3.0);
    ASSERT_TRUE(r->profile());
    // 1200 overview points for this 3 s recording, as for the 2 s silent one below.
    EXPECT_EQ(r->profile()->dry.size(), 1200u);
    EXPECT_FLOAT_EQ(*std::max_element(r->profile()->dry.begin(), r->profile()->dry.end()), 1.0f);
    EXPECT_EQ(r->profile()->dry, r->profile()->wet);
    EXPECT_EQ(r->listenMode(), ListenMode::before);
    EXPECT_FALSE(r.fake.player->after);
    EXPECT_EQ(r.fake.player->dry, r.fake.player->wet);
    // Pointer equality: the player was handed the loaded buffer itself.
    EXPECT_EQ(r.fake.player->dry, r.fakes->files["LOUD.WAV"]); // shared, not copied
    EXPECT_TRUE(r->tickerRunning());
    EXPECT_EQ(r->metaLine(), "3 sec · Voice recording");
    // Nothing follows but the analysis of the original.
    ASSERT_TRUE(waitFor([&] { return r->detail().has_value(); }));
    EXPECT_TRUE(r->spectrogram().has_value());
    EXPECT_EQ(r->phase(), Phase::original());
    // Opening without cleansOnOpen never starts the engine.
    EXPECT_EQ(r.fakes->cleans, 0);
}

TEST(OpenRecording, AllSilentAudioGivesAnOverviewOfZeros) {
    CleanRoad r;
    r.fakes->files["quiet.wav"] = makeSamples(std::vector<float>(48'000 * 2, 0.0f));
    r.openAndWait("/quiet.wav");
    ASSERT_TRUE(r->profile());
    // A silent recording still gives the 1200 overview points, each of them zero.
    EXPECT_EQ(r->profile()->dry, std::vector<float>(1200, 0.0f));
    EXPECT_EQ(r->metaLine(), "2 sec · Voice recording");
}

TEST(OpenRecording, VideoMetaLineAndPicturePosition) {
    CleanRoad r;
    auto picture = std::make_shared<FakeVideoPicture>();
    // The picture replacement records every position it is seeked to.
    r->services.makeVideoPicture = [picture](const fs::path&) { return picture; };
    // The load reports the sound starting 0.25 s into the file.
    r->services.load = [](const fs::path&, std::stop_token) {
        return LoadedRecording{cleanTone(1), 0.25, 0, 0};
    };
    // The upper-case extension still counts as video.
    r.openAndWait("/clip.MOV");
    EXPECT_TRUE(r->isVideo());
    EXPECT_EQ(r->videoPlayer(), picture);
    ASSERT_FALSE(picture->seeks.empty());
    EXPECT_DOUBLE_EQ(picture->seeks.back(), 0.25); // where the sound begins, not 0
    EXPECT_EQ(r->metaLine(), "1 sec · Video");
}

TEST(OpenRecording, LoaderFailuresEmptyTheModelWithTheLoadersMessage) {
    // Skipped without ffmpeg, which makes the silent video case.
    if (!haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed for the silent video";
    TempDir dir;
    { std::ofstream(dir / "letter.wav") << "Dear reader, this is text."; }
    // A WAV that holds no samples at all.
    writeWav(dir / "empty.wav", {});
    // A half-second 32×32 black video with no audio stream (-an).
    ASSERT_EQ(runCommand("ffmpeg -v error -f lavfi -i color=c=black:s=32x32:d=0.5 -an -y '" +
                         (dir / "silent.mp4").string() + "'")
                  .status,
              0);
    // A directory with a .wav name.
    fs::create_directory(dir / "folder.wav");
    const std::vector<float> some(4800, 0.1f);
    writeWav(dir / "locked.wav", some);
    // Removing every permission makes the file unreadable to any user but root.
    fs::permissions(dir / "locked.wav", fs::perms::none);

    struct Case {
        const char* file;
        std::string message;
    };
    std::vector<Case> cases = {
        {"letter.wav", EngineError::unreadableFile().what()},
        {"empty.wav", "That recording is empty."},
        {"silent.mp4", "That video has no sound to clean."},
        {"folder.wav", EngineError::unreadableFile().what()},
    };
    if (geteuid() != 0)
        cases.push_back({"locked.wav", EngineError::unreadableFile().what()}); // root reads all
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CleanRoad r;
        // The real loader, so the messages below come from actually reading these files.
        r->services.load = ModelServices::real().load;
        r->open(dir / c.file);
        ASSERT_TRUE(waitFor([&] { return r->errorMessage().has_value(); }));
        EXPECT_EQ(*r->errorMessage(), c.message);
        // A failed read empties the model instead of leaving it in loading or keeping the file
        // name.
        EXPECT_EQ(r->phase(), Phase::empty());
        EXPECT_EQ(r->fileName(), "");
        EXPECT_FALSE(r->sourceURL);
        EXPECT_FALSE(r->isVideo());
        EXPECT_FALSE(r->videoPlayer());
        EXPECT_EQ(r->metaLine(), "");
    }
}

TEST(OpenRecording, ASecondOpenStopsTheFirstReadAndOnlyItsOriginalIsShown) {
    CleanRoad r;
    r.fakes->files["second.wav"] = cleanTone(1.5);
    r.fakes->loadGate.close();
    std::vector<std::string> shown;
    // Notes each recording that reaches original, to show the first one never does.
    QObject::connect(&r.model(), &ObservableState::changed, &r.model(), [&](int prop) {
        if (prop == static_cast<int>(Prop::phase) && r->phase() == Phase::original())
            shown.push_back(r->fileName());
    });
    r->open("/first.wav");
    // Waits until the first read is held at the gate, so the second open interrupts it mid-read.
    ASSERT_TRUE(waitFor([&] { return r.fakes->loadGate.waiting == 1; }));
    r->open("/second.wav");
    // The first read sees its token; the second waits at the gate in its place.
    ASSERT_TRUE(waitFor([&] { return r.fakes->loadGate.sawStop && r.fakes->loadGate.waiting == 1; }));
    // Opening the gate lets the second read continue; the first has already left with Cancelled.
    r.fakes->loadGate.open();
    ASSERT_TRUE(r.waitPhase(PhaseKind::original));
    // Settling lets any late continuation of the first read run, so the list is checked after it
    // had its chance.
    r.settle();
    EXPECT_EQ(shown, std::vector<std::string>{"second.wav"});
    EXPECT_DOUBLE_EQ(r->duration(), 1.5);
}

TEST(OpenRecording, ACachedSoundBecomesReadyWithoutAnEngineRun) {
    CleanRoad r;
    // A cache entry for any file; its null dry is replaced by the loaded samples.
    r.fakes->saved = CleanedAudio{nullptr, cleanTone(2, 0.2f), 0, SpeechLevels::unknown()};
    PhaseLog log(r.model());
    r->open("/cached.wav");
    ASSERT_TRUE(r.waitPhase(PhaseKind::ready));
    const std::vector<PhaseKind> expected{PhaseKind::loading, PhaseKind::original, PhaseKind::cleaning,
                                          PhaseKind::ready};
    EXPECT_EQ(log.kinds(), expected);
    // The cache hit jumps straight to 0.8, the ceiling engine progress never passes, because only
    // the render is left to do.
    EXPECT_EQ(log.phases[2].progress, 0.8);
    EXPECT_EQ(r.fakes->cleans, 0);
    // Shaping still runs once even with a cached engine result.
    EXPECT_EQ(r.fakes->renders, 1);
    EXPECT_TRUE(r->isCleaned());
    // The cached result counts as the Clean engine's output.
    EXPECT_EQ(r->baseEngine, CleanupEngine::clean);
    EXPECT_FALSE(r->hasChanges());
}

TEST(OpenRecording, WorkspaceCaptureDoesNotConsultTheCache) {
    // In capture mode the cache is never asked, so the open stops at original even with a saved
    // entry.
    ProcessArgsGuard args({"--capture-workspace"});
    CleanRoad r;
    r.fakes->saved = CleanedAudio{nullptr, cleanTone(2, 0.2f), 0, SpeechLevels::unknown()};
    r.openAndWait("/cached.wav");
    r.settle();
    EXPECT_EQ(r.fakes->savedLookups, 0);
    EXPECT_EQ(r->phase(), Phase::original());
}

TEST(OpenRecording, CleansOnOpenDecidesWhatFollows) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        CleanRoad r;
        r->setCleansOnOpen(on);
        // Waits for ready when cleaning on open is on, otherwise for original.
        r.openAndWait("/a.wav", on ? PhaseKind::ready : PhaseKind::original);
        r.settle();
        EXPECT_EQ(r.fakes->cleans, on ? 1 : 0);
        EXPECT_EQ(r->phase().kind, on ? PhaseKind::ready : PhaseKind::original);
        // Either way the analysis runs and lands.
        EXPECT_TRUE(waitFor([&] { return r->detail().has_value(); }));
    }
}

TEST(OpenRecording, SettingsChangedWhileLoadingDoNotChangeWhatFollows) {
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached);
        CleanRoad r;
        // The cached row reaches ready through the saved result, the other through a full clean;
        // both must use the settings in force when open was called.
        if (cached) r.fakes->saved = CleanedAudio{nullptr, cleanTone(2, 0.2f), 0, SpeechLevels::unknown()};
        r->setCleansOnOpen(true);
        r.fakes->loadGate.close();
        r->open("/a.wav");
        SoundSettings later = SoundSettings::natural;
        later.noise = 20;
        // Both changes happen while the read is held at the gate.
        r->setSound(later);
        r->setCleansOnOpen(false);
        r.fakes->loadGate.open();
        ASSERT_TRUE(r.waitPhase(PhaseKind::ready));
        EXPECT_EQ(r->previewSettings(), SoundSettings::natural);
        // The sound changed after open, so it now differs from the shown settings and counts as
        // pending.
        EXPECT_TRUE(r->hasChanges());
        ASSERT_FALSE(r.fakes->renderSettings.empty());
        EXPECT_EQ(r.fakes->renderSettings.back(), SoundSettings::natural);
    }
}

TEST(OpenRecording, AfterACleanedRecordingTheNextOpenForgetsItsResult) {
    CleanRoad r;
    r.openAndWait("/a.wav");
    r.cleanAndWait();
    ASSERT_TRUE(r->measuredLoudness());
    // Holding the next read shows the state open resets at once, before the new recording arrives.
    r.fakes->loadGate.close();
    r->open("/b.wav");
    EXPECT_FALSE(r->measuredLoudness());
    EXPECT_FALSE(r->cleaned);
    EXPECT_FALSE(r->isCleaned());
    EXPECT_FALSE(r->baseAudio);
    EXPECT_FALSE(r->previewSettings());
    EXPECT_FALSE(r->detail());
    EXPECT_FALSE(r->profile());
    EXPECT_EQ(r->listenMode(), ListenMode::before);
    EXPECT_EQ(r.fake.player->count("stop"), 2); // once for each open
    EXPECT_FALSE(r.fake.player->dry);
    EXPECT_FALSE(r->hasChanges());
}

TEST(OpenRecording, ProgressIsAFractionOfTheDuration) {
    struct Case {
        double duration, position, expected;
    };
    // A zero, negative or NaN duration gives 0; positions are held to the recording, so 12 of 10
    // gives 1, −3 gives 0, and a NaN position gives 0.
    const Case cases[] = {{0, 5, 0},   {-1, 5, 0},   {10, 5, 0.5}, {10, 12, 1},
                          {10, -3, 0}, {10, NAN, 0}, {NAN, 1, 0}};
    for (const auto& c : cases) {
        CleanRoad r;
        r->setDuration(c.duration);
        r->setPosition(c.position);
        EXPECT_EQ(r->progress(), c.expected) << c.duration << " " << c.position;
    }
}

TEST(OpenRecording, TheOpenPanelOpensWhatIsChosenAndNothingOnCancel) {
    CleanRoad r;
    auto panels = std::make_shared<FakeFilePanels>();
    // Replies are handed out in order: the first request is cancelled, the second chooses a file.
    panels->replies = {std::nullopt, fs::path("/chosen.wav")};
    r->filePanels = panels;
    r->presentOpenPanel();
    // A cancelled panel leaves the model empty.
    r.settle();
    EXPECT_EQ(r->phase(), Phase::empty());
    r->presentOpenPanel();
    ASSERT_TRUE(r.waitPhase(PhaseKind::original));
    EXPECT_EQ(r->fileName(), "chosen.wav");
    ASSERT_EQ(panels->requests.size(), 2u);
    EXPECT_EQ(panels->requests[0].kind, FakeFilePanels::Kind::open);
}

TEST(OpenRecording, TheOpenPanelAsksForOneRecordingOrVideo) {
    QtFilePanels panels(nullptr);
    // The outer optional tells "no reply yet" from "a reply of nothing".
    std::optional<std::optional<fs::path>> answer;
    panels.openRecording(PanelPresentation::sheet, [&](std::optional<fs::path> file) { answer = file; });
    QFileDialog* dialog = nullptr;
    // Finds the dialog the panel put up among the visible top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), "Choose a voice recording or a video");
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Choose");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_TRUE(dialog->nameFilters().join(" ").contains("*.mov"));
    // Rejecting the dialog must reach the callback as an empty path.
    dialog->reject();
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
}

// ---------------------------------------------------------------- sound-view analysis

TEST(SoundViewAnalysis, OnlyTheLastOfTwoQuickAnalysesIsApplied) {
    CleanRoad r;
    r.openAndWait("/a.wav");
    ASSERT_TRUE(waitFor([&] { return r->detail().has_value(); }));
    // Two tones that differ in level and pitch, so the detail shows which analysis was applied.
    const Samples first = cleanTone(1, 0.9f), second = cleanTone(1, 0.3f, 440);
    r.fakes->analysisGate.close();
    r->analyze({first, first, 0, SpeechLevels::unknown()});
    // The first analysis is held at its gate before the second is asked for.
    ASSERT_TRUE(waitFor([&] { return r.fakes->analysisGate.waiting == 1; }));
    r->analyze({second, second, 0, SpeechLevels::unknown()});
    // The second request stops the first.
    EXPECT_TRUE(waitFor([&] { return r.fakes->analysisGate.sawStop.load(); }));
    r.fakes->analysisGate.open();
    const auto expected = DetailedWaveform::make(*second, *second, 48'000);
    // The waveform must come to match the second tone and still match after settling, so the
    // first's result never lands afterwards.
    ASSERT_TRUE(waitFor([&] { return r->detail() && r->detail()->wetTop == expected.wetTop; }));
    r.settle();
    EXPECT_EQ(r->detail()->wetTop, expected.wetTop);
}

TEST(SoundViewAnalysis, AnAnalysisOfAClosedRecordingIsNeverApplied) {
    CleanRoad r;
    r.fakes->analysisGate.close();
    // The analysis of a's original is held at its gate.
    r.openAndWait("/a.wav");
    ASSERT_TRUE(waitFor([&] { return r.fakes->analysisGate.waiting == 1; }));
    // b's read is held too, so nothing of b can replace the detail either.
    r.fakes->loadGate.close();
    r->open("/b.wav");
    r.fakes->analysisGate.open();
    r.settle();
    EXPECT_FALSE(r->detail());
    EXPECT_FALSE(r->spectrogram());
    // The job handle is cleared once the dropped analysis has finished.
    EXPECT_TRUE(r->analysisJob.isEmpty());
}

TEST(SoundViewAnalysis, AResultQueuedBeforeTheGenerationChangedIsDropped) {
    CleanRoad r;
    r.openAndWait("/a.wav");
    ASSERT_TRUE(waitFor([&] { return r->detail().has_value(); }));
    // Clears the detail so any value after settling can only come from this analysis.
    r->setDetail(std::nullopt);
    r->analyze({r->loaded->samples, r->loaded->samples, 0, SpeechLevels::unknown()});
    r->generation += 1; // as a stop does, without cancelling the analysis
    r.settle();
    EXPECT_FALSE(r->detail());
}

TEST(SoundViewAnalysis, AMissingSpectrogramStillAppliesTheDetail) {
    CleanRoad r;
    // 500 samples, too short for one spectrogram frame but enough for a detail.
    r.fakes->files["tiny.wav"] = cleanTone(500.0 / 48'000); // less than one spectrogram frame
    r.openAndWait("/tiny.wav");
    ASSERT_TRUE(waitFor([&] { return r->detail().has_value(); }));
    EXPECT_FALSE(r->spectrogram());
}

TEST(SoundViewAnalysis, RunsOnTheUtilityPool) {
    CleanRoad r;
    r.openAndWait("/a.wav");
    ASSERT_TRUE(waitFor([&] { return r->detail().has_value(); }));
    // Read under the lock because analyses write to the vector from worker threads.
    std::lock_guard lock(r.fakes->m);
    ASSERT_FALSE(r.fakes->analysisNice.empty());
    // Each analysis ran at nice 10, the priority the test expects of the utility pool.
    for (int nice : r.fakes->analysisNice)
        EXPECT_EQ(nice, 10);
}

// ---------------------------------------------------------------- cleaning, shaping and preview

TEST(Cleaning, TheCleanCommandActsOnlyOnTheOriginal) {
    struct Case {
        const char* name;
        Phase phase;
        bool exporting;
        bool cleans;
    };
    // Only original with no export running starts a cleanup; every other phase, forced with
    // setPhase, must stay as it is and never reach the engine.
    const Case cases[] = {
        {"original", Phase::original(), false, true}, {"original, exporting", Phase::original(), true, false},
        {"loading", Phase::loading(), false, false},  {"cleaning", Phase::cleaning(0.3), false, false},
        {"ready", Phase::ready(), false, false},      {"empty", Phase::empty(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CleanRoad r;
        r.openAndWait("/a.wav");
        r->setPhase(c.phase);
        r->setIsExporting(c.exporting);
        r->cleanAudio();
        // cleanAudio sets the cleaning phase itself, before any job runs.
        EXPECT_EQ(r->phase().kind, c.cleans ? PhaseKind::cleaning : c.phase.kind);
        r.settle();
        EXPECT_EQ(r.fakes->cleans, c.cleans ? 1 : 0);
    }
}

TEST(Cleaning, AResultIsShapedMatchedAndShown) {
    CleanRoad r;
    r.openAndWait("/a.wav");
    // Logging starts after the original, so the first logged phase is cleaning at 0.
    PhaseLog log(r.model());
    r.cleanAndWait();
    ASSERT_GE(log.phases.size(), 3u);
    EXPECT_EQ(log.phases.front(), Phase::cleaning(0));
    // Phases between the first and the last are cleaning, with progress that never goes down and
    // never passes 0.8.
    for (std::size_t i = 1; i + 1 < log.phases.size(); ++i) {
        EXPECT_EQ(log.phases[i].kind, PhaseKind::cleaning);
        EXPECT_LE(log.phases[i].progress, 0.8);
        EXPECT_GE(log.phases[i].progress, log.phases[i - 1].progress);
    }
    EXPECT_EQ(log.phases.back(), Phase::ready());

    ASSERT_TRUE(r->cleaned && r->baseAudio);
    EXPECT_EQ(r->cleaned->dry, r->loaded->samples);
    EXPECT_EQ(r->baseAudio->dry, r->loaded->samples);
    // The fake engine halves, the natural preset keeps 65 %.
    EXPECT_FLOAT_EQ((*r->cleaned->wet)[100], (*r->loaded->samples)[100] * 0.5f * 0.65f);
    EXPECT_EQ(r->previewSettings(), SoundSettings::natural);
    EXPECT_EQ(r->listenMode(), ListenMode::after);
    EXPECT_TRUE(r.fake.player->after);
    EXPECT_EQ(r.fake.player->wet, r->cleaned->wet);
    // Matched listening: Before plays the original at the shaped loudness.
    EXPECT_EQ(r.fake.player->dry, r->cleaned->dry);
    // The original's loudness differs from the shaped sound's, so a scale other than 1 was needed
    // to match them.
    ASSERT_TRUE(r->matchedOriginalScale);
    EXPECT_NE(*r->matchedOriginalScale, 1.0f);
    EXPECT_EQ(r.fake.player->dryGain, *r->matchedOriginalScale);
    ASSERT_TRUE(r->measuredLoudness());
    // The loudness shown is that of the shaped sound as played.
    EXPECT_NEAR(*r->measuredLoudness(), *IntegratedLoudness::measure(*r->cleaned->wet), 1e-9);
    // The overview is rebuilt from the original and the shaped sound at 1200 points.
    const auto overview = WaveformProfile::make(*r->cleaned->dry, *r->cleaned->wet, 1200);
    EXPECT_EQ(*r->profile(), overview);
    EXPECT_FALSE(r->hasChanges());
    // The shown result is remembered at the top of the Recent list with its settings.
    ASSERT_EQ(r->sessions().size(), 1u);
    EXPECT_EQ(r->sessions().front().name, "a.wav");
    EXPECT_EQ(r->sessions().front().settings, SoundSettings::natural);
    // The analysis now shows the shaped sound.
    const auto detail = DetailedWaveform::make(*r->cleaned->dry, *r->cleaned->wet, 48'000);
    ASSERT_TRUE(waitFor([&] { return r->detail()->wetTop == detail.wetTop; }));
}

TEST(Cleaning, SettingsChangedDuringACleanupArePendingAndReRenderWithoutTheEngine) {
    CleanRoad r;
    r.openAndWait("/a.wav");
    // The engine is held so the settings change arrives during the cleanup.
    r.fakes->cleanGate.close();
    r->cleanAudio();
    ASSERT_TRUE(waitFor([&] { return r.fakes->cleanGate.waiting == 1; }));
    SoundSettings changed = SoundSettings::natural;
    changed.noise = 40;
    r->setSound(changed);
    r.fakes->cleanGate.open();
    ASSERT_TRUE(r.waitPhase(PhaseKind::ready));
    EXPECT_TRUE(r->hasChanges());
    // The result finished with the settings it started with; the change waits.
    EXPECT_EQ(r->previewSettings(), SoundSettings::natural);

    PhaseLog log(r.model());
    r->updatePreview();
    // A shaping-only update starts at 0.85, past the 0.8 where engine progress ends, since no
    // engine run is needed.
    EXPECT_EQ(r->phase(), Phase::cleaning(0.85));
    ASSERT_TRUE(r.waitPhase(PhaseKind::ready));
    EXPECT_EQ(r.fakes->cleans, 1);
    EXPECT_EQ(r.fakes->renders, 2);
    EXPECT_EQ(r.fakes->renderSettings.back(), changed);
    EXPECT_FALSE(r->hasChanges());
    // Noise 40 now scales the halved engine output by 0.4.
    EXPECT_FLOAT_EQ((*r->cleaned->wet)[100], (*r->loaded->samples)[100] * 0.5f * 0.4f);
}

TEST(Cleaning, ReRendersKeepTheOriginalsMeasuresAndStillMatchIt) {
    // Without a loudness step and with one (whose shaping hands over a spare array), through the real
    // renderer.
    for (const auto output : {OutputLoudness::original, OutputLoudness::podcast}) {
        SCOPED_TRACE(static_cast<int>(output));
        CleanRoad r;
        // The real renderer, so the measuring and matching here are the model's own.
        r->services.render = ModelServices::real().render;
        r.fakes->files["b.wav"] = cleanTone(2, 0.1f, 330);
        SoundSettings settings = SoundSettings::natural;
        settings.output = output;
        r->setSound(settings);
        // Keeps the current measure so the wrapper below can call it.
        const auto measure = r->services.measure;
        auto originals = std::make_shared<std::atomic<int>>(0); // measures of an opened original
        // Must run after an open, because it takes the address of the loaded samples to recognise
        // measures of the original.
        const auto countOriginals = [&] {
            const float* original = r->loaded->samples->data();
            r->services.measure = [measure, original, originals](std::span<const float> x) {
                // Counts calls by buffer address only, so a measure of a copy of the original
                // would not be counted.
                if (x.data() == original) ++*originals;
                return measure(x);
            };
        };
        // What the shown result must hold, measured afresh.
        const auto expectMatched = [&] {
            // Recomputes the matched scale from fresh loudness measures of the shown wet and the
            // loaded original, to compare with what the model stored and gave the player.
            const auto& dry = *r->loaded->samples;
            const float scale = OskelModel::matchedScale(
                OskelModel::matchedGain(IntegratedLoudness::measure(*r->cleaned->wet),
                                        IntegratedLoudness::measure(dry)),
                dry);
            ASSERT_TRUE(r->matchedOriginalScale);
            EXPECT_FLOAT_EQ(*r->matchedOriginalScale, scale);
            EXPECT_EQ(r.fake.player->dry, r->loaded->samples);
            EXPECT_EQ(r.fake.player->dryGain, *r->matchedOriginalScale);
            EXPECT_EQ(*r->profile(), WaveformProfile::make(dry, *r->cleaned->wet, 1200));
        };

        r.openAndWait("/a.wav");
        countOriginals();
        r.cleanAndWait();
        expectMatched();
        // Two re-renders with other noise values; each must still be matched to the original.
        for (double noise : {30.0, 90.0}) {
            settings.noise = noise;
            r->setSound(settings);
            r->updatePreview();
            ASSERT_TRUE(r.waitPhase(PhaseKind::ready));
            expectMatched();
        }
        // One measure of the original served the cleanup and both re-renders.
        EXPECT_EQ(*originals, 1);

        // Another recording of another level is measured for itself.
        r.openAndWait("/b.wav");
        *originals = 0;
        // The second recording is counted from zero and must be measured once, for itself.
        countOriginals();
        r.cleanAndWait();
        expectMatched();
        EXPECT_EQ(*originals, 1);
    }
}

TEST(Cleaning, AnEngineChangeCleansAgainAndBecomesTheBaseEngine) {
    CleanRoad r;
    r.openAndWait("/a.wav");
    r.cleanAndWait();
    SoundSettings other = r->sound();
    other.engine = CleanupEngine::pro;
    r->setSound(other);
    PhaseLog log(r.model());
    r->updatePreview();
    // An engine change needs a new engine run, so progress starts at 0 instead of 0.85.
    EXPECT_EQ(r->phase(), Phase::cleaning(0));
    ASSERT_TRUE(r.waitPhase(PhaseKind::ready));
    EXPECT_EQ(r.fakes->cleans, 2);
    EXPECT_EQ(r.fakes->cleanEngines.back(), CleanupEngine::pro);
    // The engine of the last run becomes the base engine, and nothing is left pending.
    EXPECT_EQ(r->baseEngine, CleanupEngine::pro);
    EXPECT_FALSE(r->hasChanges());
}

// Settings that ask for Pro where its model isn't installed (Studio) run on Clean and stay as they are;
// between them and Clean settings only the shaping changes, so nothing is cleaned again. Once Pro is there,
// the same settings run on Pro.
TEST(Cleaning, ProWithoutItsModelRunsOnClean) {
    CleanRoad r;
    auto installed = std::make_shared<std::atomic<bool>>(false);
    // A shared flag lets the test install Pro partway through.
    r->services.proAvailable = [installed] { return installed->load(); };
    r->setSound(SoundSettings::studio);
    r.openAndWait("/a.wav");
    r.cleanAndWait();
    // Studio's engine is unavailable, so the cleanup ran on Clean while the sound itself still
    // reads as Studio.
    EXPECT_EQ(r.fakes->cleanEngines, std::vector<CleanupEngine>{CleanupEngine::clean});
    EXPECT_EQ(r->sound(), SoundSettings::studio);
    EXPECT_EQ(r->sound().presetName(), "Studio");

    r->setSound(SoundSettings::natural);
    r->updatePreview();
    ASSERT_TRUE(r.waitPhase(PhaseKind::ready));
    // With both on Clean, Natural differs from Studio only in shaping, so no second clean runs.
    EXPECT_EQ(r.fakes->cleans, 1);
    EXPECT_EQ(r.fakes->renderSettings.back(), SoundSettings::natural);

    installed->store(true);
    r->setSound(SoundSettings::studio);
    r->updatePreview();
    ASSERT_TRUE(r.waitPhase(PhaseKind::ready));
    // With Pro available, Studio now needs and gets a Pro run.
    EXPECT_EQ(r.fakes->cleanEngines, (std::vector<CleanupEngine>{CleanupEngine::clean, CleanupEngine::pro}));
}

TEST(Cleaning, UpdatePreviewActsOnlyOnAReadyResult) {
    struct Case {
        const char* name;
        std::function<void(CleanRoad&)> arrange;
    };
    // Each row breaks one precondition of updatePreview: an export running, no engine output, or a
    // phase other than ready.
    const Case cases[] = {
        {"exporting", [](CleanRoad& r) { r->setIsExporting(true); }},
        {"no engine output", [](CleanRoad& r) { r->baseAudio.reset(); }},
        {"original", [](CleanRoad& r) { r->setPhase(Phase::original()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CleanRoad r;
        r.openAndWait("/a.wav");
        r.cleanAndWait();
        SoundSettings changed = r->sound();
        changed.noise = 10;
        r->setSound(changed);
        c.arrange(r);
        const Phase before = r->phase();
        r->updatePreview();
        r.settle();
        EXPECT_EQ(r->phase(), before);
        // Only the render from cleanAndWait happened.
        EXPECT_EQ(r.fakes->renders, 1);
    }
}

TEST(Cleaning, StopFallsBackToTheBestStateStillHeld) {
    {
        SCOPED_TRACE("first cleanup → original, playable, analysed");
        CleanRoad r;
        r.openAndWait("/a.wav");
        r.fakes->cleanGate.close();
        r->cleanAudio();
        ASSERT_TRUE(waitFor([&] { return r.fakes->cleanGate.waiting == 1; }));
        // The phase falls back at once, before the engine has noticed the stop.
        r->stopCleaning();
        EXPECT_EQ(r->phase(), Phase::original());
        EXPECT_TRUE(waitFor([&] { return r.fakes->cleanGate.sawStop.load(); }));
        r.fakes->cleanGate.open();
        r.settle();
        EXPECT_EQ(r->phase(), Phase::original());
        EXPECT_FALSE(r->cleaned);
        EXPECT_FALSE(r->errorMessage());
        // The original stays playable after the stop.
        r->togglePlayback();
        EXPECT_TRUE(r->isPlaying());
        EXPECT_EQ(r.fake.player->dry, r->loaded->samples);
    }
    {
        SCOPED_TRACE("cleaning on open, before any analysis → analyses the original");
        CleanRoad r;
        r->setCleansOnOpen(true);
        r.fakes->cleanGate.close();
        r->open("/a.wav");
        ASSERT_TRUE(waitFor([&] { return r.fakes->cleanGate.waiting == 1; }));
        // Cleaning on open began before the original was analysed.
        EXPECT_FALSE(r->detail());
        r->stopCleaning();
        EXPECT_EQ(r->phase(), Phase::original());
        // The stop leads to the original being analysed.
        EXPECT_TRUE(waitFor([&] { return r->detail().has_value(); }));
    }
    for (bool rerender : {true, false}) {
        SCOPED_TRACE(rerender ? "re-render → ready with the previous result" : "second cleanup → ready");
        CleanRoad r;
        r.openAndWait("/a.wav");
        r.cleanAndWait();
        // The result shown before the update, to compare with what is shown after the stop.
        const auto shown = r->cleaned;
        SoundSettings changed = r->sound();
        if (rerender)
            changed.noise = 10;
        else
            changed.engine = CleanupEngine::pro;
        r->setSound(changed);
        (rerender ? r.fakes->renderGate : r.fakes->cleanGate).close();
        // A re-render is held at the render gate and an engine change at the clean gate, whichever
        // was closed just above.
        r->updatePreview();
        ASSERT_TRUE(
            waitFor([&] { return (rerender ? r.fakes->renderGate : r.fakes->cleanGate).waiting == 1; }));
        r->stopCleaning();
        EXPECT_EQ(r->phase(), Phase::ready());
        EXPECT_TRUE(
            waitFor([&] { return (rerender ? r.fakes->renderGate : r.fakes->cleanGate).sawStop.load(); }));
        r.settle();
        EXPECT_EQ(r->phase(), Phase::ready());
        // The earlier result stays shown and its settings stay Natural, so the change remains
        // pending.
        EXPECT_EQ(r->cleaned->wet, shown->wet);
        EXPECT_EQ(r->previewSettings(), SoundSettings::natural);
        EXPECT_TRUE(r->hasChanges());
        EXPECT_FALSE(r->errorMessage());
    }
    {
        SCOPED_TRACE("loading → empty, no message");
        CleanRoad r;
        r.fakes->loadGate.close();
        r->open("/a.wav");
        ASSERT_TRUE(waitFor([&] { return r.fakes->loadGate.waiting == 1; }));
        // Stopping a read clears the file, since there is no earlier state for it to fall back to.
        r->stopCleaning();
        EXPECT_EQ(r->phase(), Phase::empty());
        EXPECT_EQ(r->fileName(), "");
        EXPECT_FALSE(r->sourceURL);
        EXPECT_TRUE(waitFor([&] { return r.fakes->loadGate.sawStop.load(); }));
        r.settle();
        EXPECT_EQ(r->phase(), Phase::empty());
        EXPECT_FALSE(r->errorMessage());
        // The ticker stops with the emptied model.
        EXPECT_FALSE(r->tickerRunning());
    }
    {
        SCOPED_TRACE("other phases: nothing");
        CleanRoad r;
        r.openAndWait("/a.wav");
        // With nothing running, stopCleaning must neither bump the generation nor change the
        // phase.
        const auto gen = r->generation;
        r->stopCleaning();
        EXPECT_EQ(r->generation, gen);
        EXPECT_EQ(r->phase(), Phase::original());
    }
}

TEST(Cleaning, ALateProgressReportLeavesReady) {
    CleanRoad r;
    r.openAndWait("/a.wav");
    r.cleanAndWait();
    // Outside cleaning a progress report is ignored.
    r->cleaningProgress(0.3);
    EXPECT_EQ(r->phase(), Phase::ready());
    r->setPhase(Phase::cleaning(0.1));
    // An out-of-range report is capped at a progress of 1.
    r->cleaningProgress(1.7);
    EXPECT_EQ(r->phase(), Phase::cleaning(1));
}

TEST(Cleaning, MatchedListeningGain) {
    // Without a loudness on either side the gain is 1.
    EXPECT_EQ(OskelModel::matchedGain(std::nullopt, -20), 1.0f); // a silent original
    EXPECT_EQ(OskelModel::matchedGain(-20, std::nullopt), 1.0f);
    // Gains follow the loudness difference in dB, held to ±18 dB: −10 against −40 asks for +30 dB
    // and gets 10^(18/20) ≈ 7.94, while −40 against −10 gets 10^(−0.9), which is −18 dB.
    EXPECT_FLOAT_EQ(OskelModel::matchedGain(-10, -40), 7.943282347242816f); // 30 LU: held at 18 dB
    EXPECT_FLOAT_EQ(OskelModel::matchedGain(-40, -10), static_cast<float>(std::pow(10.0, -0.9)));
    // A 10 dB difference is within the limit: 10^(10/20) = 10^0.5 ≈ 3.16.
    EXPECT_FLOAT_EQ(OskelModel::matchedGain(-14, -24), static_cast<float>(std::pow(10.0, 0.5)));

    const std::vector<float> fullScale{0.2f, -1.0f, 0.5f};
    // With a full-scale peak of 1.0 the 3.16 gain is held down to 0.98.
    EXPECT_FLOAT_EQ(OskelModel::matchedScale(OskelModel::matchedGain(-14, -24), fullScale), 0.98f);
    const std::vector<float> quiet{0.01f, -0.02f};
    // A quiet original keeps its full gain of 2, since its peak of 0.02 only reaches 0.04.
    EXPECT_FLOAT_EQ(OskelModel::matchedScale(2.0f, quiet), 2.0f);
    // An all-zero original has no peak to scale by, so the scale is 1.
    EXPECT_EQ(OskelModel::matchedScale(3.0f, std::vector<float>(4, 0.0f)), 1.0f);

    // Through render(): a silent original keeps its level.
    ModelServices s = ModelServices::real();
    // A render that passes the wet samples through unchanged, so only the matching step is tested.
    s.render = [](const CleanedAudio& a, const SoundSettings&, const ModelServices::Speech&, std::stop_token,
                  std::vector<float>*) { return std::vector<float>(a.wet->begin(), a.wet->end()); };
    const Samples silent = makeSamples(std::vector<float>(48'000, 0.0f));
    const auto preview = OskelModel::render(s, {silent, cleanTone(1), 0, SpeechLevels::unknown()},
                                            SoundSettings::natural, {}, {});
    // The original is silent, so it is played at its own level.
    EXPECT_EQ(preview.matchedScale, 1.0f);
    // The one-second tone as wet still gets a loudness measure.
    EXPECT_TRUE(preview.loudness);
}

TEST(Cleaning, ChoosingAPreset) {
    CleanRoad r;
    SoundSettings custom = SoundSettings::natural;
    custom.noise = 12;
    struct Case {
        const char* name;
        std::optional<SoundSettings> saved;
        SoundSettings expected;
    };
    // "Custom" gives the saved custom settings, or Natural when none are saved; an unknown name
    // such as "Loud" leaves the sound as it was, here Natural.
    const Case cases[] = {
        {"Studio", std::nullopt, SoundSettings::studio},  {"Light touch", std::nullopt, SoundSettings::light},
        {"Custom", std::nullopt, SoundSettings::natural}, {"Custom", custom, custom},
        {"Loud", custom, SoundSettings::natural},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one model, so each starts again from Natural with its own saved custom
        // settings.
        r->setSound(SoundSettings::natural);
        r->setCustomSound(c.saved);
        r->choosePreset(c.name);
        EXPECT_EQ(r->sound(), c.expected);
    }
}

TEST(Cleaning, HasChangesOnlyInReady) {
    CleanRoad r;
    for (Phase p : {Phase::empty(), Phase::loading(), Phase::original(), Phase::cleaning(0.5)}) {
        r->setPhase(p);
        EXPECT_FALSE(r->hasChanges());
    }
    r->setPhase(Phase::ready());
    EXPECT_TRUE(r->hasChanges()); // no settings recorded for the shown result
    r->setPreviewSettings(r->sound());
    EXPECT_FALSE(r->hasChanges());
}

// ---------------------------------------------------------------- faults

TEST(CleaningFaults, CancellingMidCleanStopsTheEngineAndNothingLands) {
    CleanRoad r;
    r.openAndWait("/a.wav");
    // Many steps and an open gate: the stop is seen by the per-step check, not at a gate.
    r.fakes->cleanSteps = 1000;
    r->cleanAudio();
    // Waits for a first progress report, so the stop arrives mid-run.
    ASSERT_TRUE(waitFor([&] { return r->phase().progress > 0; }));
    r->stopCleaning();
    EXPECT_TRUE(waitFor([&] { return r.fakes->cleanGate.sawStop.load(); }));
    r.settle();
    EXPECT_EQ(r->phase(), Phase::original());
    EXPECT_FALSE(r->cleaned);
    // A cancelled cleanup never goes on to render.
    EXPECT_EQ(r.fakes->renders, 0);
}

TEST(CleaningFaults, OpeningMidCleanKeepsTheOldCleanupOffTheNewRecording) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "error" : "result");
        CleanRoad r;
        r.openAndWait("/old.wav");
        r.fakes->cleanGate.close();
        r->cleanAudio();
        ASSERT_TRUE(waitFor([&] { return r.fakes->cleanGate.waiting == 1; }));
        // The old engine ignores its token from here on and finishes anyway, with a result or an error.
        r->services.load = [](const fs::path&, std::stop_token) {
            return LoadedRecording{cleanTone(1), 0, 0, 0};
        };
        r.fakes->cleanSteps = 10;
        // In the error row the old cleanup ends with an engine error, which must not be shown on
        // the new recording.
        if (fails) r.fakes->cleanFails = EngineError::couldNotStart();
        PhaseLog log(r.model());
        r->open("/new.wav");
        ASSERT_TRUE(r.waitPhase(PhaseKind::original));
        // The old cleanup is released only once the new recording is showing.
        r.fakes->cleanGate.open();
        r.settle();
        EXPECT_EQ(r->phase(), Phase::original());
        EXPECT_EQ(r->fileName(), "new.wav");
        EXPECT_FALSE(r->cleaned);
        EXPECT_FALSE(r->errorMessage());
        EXPECT_EQ(r.fakes->renders, 0);
        // No cleaning phase was shown at any point after the new open.
        for (const auto& p : log.phases)
            EXPECT_NE(p.kind, PhaseKind::cleaning);
    }
}

TEST(CleaningFaults, AStaleProgressReportNeverReachesTheNewRecording) {
    CleanRoad r;
    r.openAndWait("/old.wav");
    r.fakes->cleanGate.close();
    r->cleanAudio();
    ASSERT_TRUE(waitFor([&] { return r.fakes->cleanGate.waiting == 1; }));
    r->services.load = [](const fs::path&, std::stop_token) {
        return LoadedRecording{cleanTone(1), 0, 0, 0};
    };
    // The new recording is cleaned on open in 3 steps, so its reports can be told from the old
    // cleanup's 10.
    r->setCleansOnOpen(true);
    r.fakes->cleanSteps = 3;
    // The old cleanup is released just before the new open, so its reports race the new recording.
    r.fakes->cleanGate.open();
    r->open("/new.wav");
    // The new cleanup's phases only ever come from its own reports.
    std::vector<double> seen;
    QObject::connect(&r.model(), &ObservableState::changed, &r.model(), [&](int prop) {
        if (prop == static_cast<int>(Prop::phase) && r->phase().kind == PhaseKind::cleaning)
            seen.push_back(r->phase().progress);
    });
    ASSERT_TRUE(r.waitPhase(PhaseKind::ready));
    // Each progress must be 0 or a multiple of 0.8 / 3, the new cleanup's scaled reports: 1/3
    // gives 0.267, 2/3 gives 0.533 and 3/3 gives 0.8.
    for (double p : seen)
        EXPECT_TRUE(p == 0 || std::abs(p / 0.8 * 3 - std::round(p / 0.8 * 3)) < 1e-9) << p;
}

TEST(CleaningFaults, EngineErrorsFallBack) {
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "with an earlier result" : "first cleanup");
        CleanRoad r;
        r.openAndWait("/a.wav");
        // The earlier row first gets a shown result to fall back to.
        if (earlier) r.cleanAndWait();
        const auto shown = r->cleaned;
        r.fakes->cleanFails = EngineError::couldNotStart();
        if (earlier) {
            SoundSettings other = r->sound();
            other.engine = CleanupEngine::pro;
            r->setSound(other);
            // An engine change forces a new clean, which fails.
            r->updatePreview();
        } else {
            r->cleanAudio();
        }
        ASSERT_TRUE(waitFor([&] { return r->errorMessage().has_value(); }));
        EXPECT_EQ(*r->errorMessage(), "Vantor couldn't start its noise-removal engine.");
        // The fallback is the best state held: ready with the earlier result, or original without
        // one.
        EXPECT_EQ(r->phase(), earlier ? Phase::ready() : Phase::original());
        EXPECT_EQ(r->cleaned.has_value(), earlier);
        if (earlier) {
            EXPECT_EQ(r->cleaned->wet, shown->wet);
        }
    }
}

TEST(CleaningFaults, ARenderErrorAfterUpdateKeepsTheOldResultAndTheChangesPending) {
    CleanRoad r;
    r.openAndWait("/a.wav");
    r.cleanAndWait();
    const auto shown = r->cleaned;
    SoundSettings changed = r->sound();
    changed.noise = 10;
    r->setSound(changed);
    // Only the render fails; the engine result is still there.
    r.fakes->renderFails = EngineError::couldNotStart();
    r->updatePreview();
    ASSERT_TRUE(waitFor([&] { return r->errorMessage().has_value(); }));
    EXPECT_EQ(r->phase(), Phase::ready());
    EXPECT_EQ(r->cleaned->wet, shown->wet);
    // The failed update leaves the change pending.
    EXPECT_TRUE(r->hasChanges());
    EXPECT_EQ(r->previewSettings(), SoundSettings::natural);
}

// A stop that comes while the new sound is measured ends the render with Cancelled, whether the work
// beside it (the overview's peaks) is still under way or done.
TEST(CleaningFaults, AStopWhileTheNewSoundIsMeasuredEndsTheRenderCancelled) {
    for (const auto output : {OutputLoudness::original, OutputLoudness::podcast}) {
        SCOPED_TRACE(static_cast<int>(output));
        SoundSettings settings = SoundSettings::natural;
        settings.output = output;
        std::stop_source stop;
        ModelServices s = ModelServices::real();
        // Requests the stop from inside the measure, so it lands while the new sound is being
        // measured.
        s.measure = [&stop](std::span<const float> x) {
            stop.request_stop();
            return IntegratedLoudness::measure(x);
        };
        const CleanedAudio audio{cleanTone(3), cleanTone(3, 0.2f), 0, SpeechLevels::unknown()};
        // render is called directly, with no model involved.
        EXPECT_THROW(OskelModel::render(s, audio, settings, {}, stop.get_token()), Cancelled);
    }
}

TEST(CleaningFaults, ACachedSoundThatCannotBeRenderedReturnsToTheOriginal) {
    CleanRoad r;
    r.fakes->saved = CleanedAudio{nullptr, cleanTone(2, 0.2f), 0, SpeechLevels::unknown()};
    // The cached result exists but shaping it fails.
    r.fakes->renderFails = EngineError::couldNotStart();
    r->open("/a.wav");
    ASSERT_TRUE(waitFor([&] { return r->errorMessage().has_value(); }));
    // With no shown result the model falls back to the original and keeps the file open.
    EXPECT_EQ(r->phase(), Phase::original());
    EXPECT_EQ(r->fileName(), "a.wav");
}

TEST(CleaningFaults, TheModelDisappearingBetweenOpenAndClean) {
    CleanRoad r;
    r.openAndWait("/a.wav");
    // The model file vanishes after the open succeeded.
    r.fakes->modelPresent = false;
    r->cleanAudio();
    // The check happens when the clean is asked for, before any job starts.
    EXPECT_EQ(r->errorMessage(), "Vantor's noise-removal model is missing from the app.");
    EXPECT_EQ(r->phase(), Phase::original());
    r.settle();
    EXPECT_EQ(r.fakes->cleans, 0);
}

TEST(CleaningFaults, NoHeavyStepRunsOnTheGuiThread) {
    CleanRoad r;
    r.fakes->saved = CleanedAudio{nullptr, cleanTone(2, 0.2f), 0, SpeechLevels::unknown()};
    // The first open reaches ready through the cache.
    r.openAndWait("/a.wav", PhaseKind::ready);
    r.fakes->saved.reset();
    r.openAndWait("/b.wav");
    r.cleanAndWait();
    SoundSettings changed = r->sound();
    changed.noise = 30;
    r->setSound(changed);
    r->updatePreview();
    ASSERT_TRUE(r.waitPhase(PhaseKind::ready));
    r.settle();
    EXPECT_GE(r.fakes->loads, 2);
    EXPECT_GE(r.fakes->savedLookups, 2);
    EXPECT_EQ(r.fakes->cleans, 1);
    // One render each for the cached open, the clean and the update.
    EXPECT_EQ(r.fakes->renders, 3);
    EXPECT_GE(r.fakes->analyses, 3);
    // No engine step ran on the test's own thread, the GUI thread.
    EXPECT_FALSE(r.fakes->anyOn(std::this_thread::get_id()));
}

TEST(CleaningFaults, HourLongBuffersAreFreedOffTheGuiThread) {
    // Buffers that note the thread they are freed on.
    struct Frees {
        std::mutex m;
        std::vector<std::thread::id> threads;
    };
    auto frees = std::make_shared<Frees>();
    // Copies the samples into a buffer whose deleter records the thread that frees it.
    auto tracked = [frees](Samples from) -> Samples {
        return Samples(new std::vector<float>(*from), [frees](const std::vector<float>* p) {
            {
                std::lock_guard lock(frees->m);
                frees->threads.push_back(std::this_thread::get_id());
            }
            delete p;
        });
    };
    CleanRoad r;
    r->services.load = [tracked](const fs::path&, std::stop_token) {
        return LoadedRecording{tracked(cleanTone(1)), 0, 0, 0};
    };
    // Wraps the fakes' clean so its wet output is tracked too.
    auto clean = r->services.clean;
    r->services.clean = [clean, tracked](const LoadedRecording& rec, const fs::path& url,
                                         const fs::path& model, CleanupEngine engine, bool reuse,
                                         const Progress& p, std::stop_token st) {
        CleanedAudio a = clean(rec, url, model, engine, reuse, p, st);
        a.wet = tracked(a.wet);
        return a;
    };
    r.openAndWait("/a.wav");
    r.cleanAndWait();
    r.openAndWait("/b.wav");
    r.cleanAndWait();
    // The first recording and its engine output are gone, and not from the GUI thread.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(frees->m);
        return frees->threads.size() >= 2;
    }));
    std::lock_guard lock(frees->m);
    for (auto id : frees->threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

// ---------------------------------------------------------------- the real engine library

TEST(MainRoad, RealEngineCleansAGeneratedRecording) {
    const fs::path archive = sourceDir() / "Vendor" / ModelLocator::fileName;
    // Skipped unless the model archive is in the source tree.
    if (!fs::exists(archive)) GTEST_SKIP() << "no model archive in Vendor/";
    TempDir dir;
    // Three seconds of a voice-like tone that comes and goes, over steady noise.
    std::mt19937 random(7);
    // Gaussian noise with a standard deviation of 0.02, drawn from a generator seeded with 7, so
    // every run uses the same samples.
    std::normal_distribution<float> noise(0, 0.02f);
    std::vector<float> s(48'000 * 3);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / 48'000;
        // A half-wave envelope at 1.5 Hz: the tone sounds from 0 to 0.333 s and is silent from
        // 0.333 to 0.667 s, and so on.
        const double envelope = std::max(0.0, std::sin(2 * M_PI * 1.5 * t));
        s[i] = static_cast<float>(0.3 * envelope *
                                  (std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 360 * t))) +
               noise(random);
    }
    writeWav(dir / "voice.wav", s);

    ProcessArgsGuard args({"--capture-workspace"}); // keeps the shared cache out of it
    FakeModel fake;
    OskelModel& m = *fake.model;
    m.services = ModelServices::real();
    m.services.modelURL = [archive]() -> std::optional<fs::path> { return archive; };
    m.setCleansOnOpen(true);
    m.open(dir / "voice.wav");
    // Waits for ready or an error, with the longer workWait the real engine needs.
    ASSERT_TRUE(waitFor([&] { return m.phase().kind == PhaseKind::ready || m.errorMessage(); }, workWait))
        << "the recording read and cleaned; phase " << static_cast<int>(m.phase().kind);
    ASSERT_FALSE(m.errorMessage()) << *m.errorMessage();
    ASSERT_TRUE(m.cleaned && m.baseAudio);
    // The engine output keeps the length of the input.
    EXPECT_EQ(m.cleaned->wet->size(), m.loaded->samples->size());
    EXPECT_TRUE(m.matchedOriginalScale);
    EXPECT_NEAR(m.duration(), 3.0, 0.01);
    ASSERT_TRUE(m.measuredLoudness());
    EXPECT_NEAR(*m.measuredLoudness(), *IntegratedLoudness::measure(*m.cleaned->wet), 1e-9);
    // The engine took noise away: the unshaped output between the tone's bursts is quieter than the input.
    const std::size_t gap = 48'000 * 2 / 5; // 0.4 s: the envelope is 0 from 0.333 s to 0.667 s
    double in = 0, out = 0;
    // 9600 samples, 0.2 s from 0.4 s to 0.6 s, all within the first silent stretch of the tone.
    for (std::size_t i = gap; i < gap + 9600; ++i) {
        in += double(s[i]) * s[i];
        out += double((*m.baseAudio->wet)[i]) * (*m.baseAudio->wet)[i];
    }
    // The output's energy there must be under half the input's.
    EXPECT_LT(out, in * 0.5);
    EXPECT_TRUE(waitFor([&] { return m.detail().has_value(); }, workWait)) << "the cleaned sound's detail";
    // Shuts the model down explicitly, as CleanRoad's destructor does in the other tests.
    m.shutdown();
}
