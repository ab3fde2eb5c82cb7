// Batch processing through the model: the queue from the (fake) open panel, the destination, and runs over
// real files in temporary folders, read by the real loader and written by the real writers; the cleanup is
// a stand-in the test can hold at a gate or make fail.

#include "AppTestEnvironment.hpp"
#include "BlindTestDoubles.hpp"
#include "Files/Files.hpp"
#include "Files/WAVWriter.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"

#include <QCoreApplication>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* finishedMessage = "Batch finished. Your originals are unchanged.";
constexpr const char* stoppedMessage = "Batch stopped. Completed exports are kept.";

using oskel::test::quoted;

std::set<std::string> batchNamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A real 24-bit WAV recording of a quiet tone, `seconds` long.
void writeRecording(const fs::path& file, double seconds = 0.25, double hz = 220) {
    std::vector<float> s(static_cast<std::size_t>(seconds * OskelModel::sampleRate));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000));
    const auto bytes = WAVWriter::encode24(s, OskelModel::sampleRate, 1);
    writeFile(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Holds the stand-in cleanup of chosen calls until the test opens it; a stop ends the wait with Cancelled.
using Gate = oskel::test::BlindGate;

class Batch : public ::testing::Test {
protected:
    TempDir dir;
    FakeModel m;
    std::shared_ptr<FakeFilePanels> panels = std::make_shared<FakeFilePanels>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    Gate gate;
    std::atomic<int> cleans{0};
    std::atomic<int> gatedClean{-1}; // the clean call (from 0) that waits at the gate
    std::optional<EngineError> cleanFails;
    std::vector<Progress> reporters; // each clean call's progress callback, in call order, for late reports
    std::mutex progressLock;

    void SetUp() override {
        m->filePanels = panels;
        m->desktop = desktop;
        m->services.modelURL = []() -> std::optional<fs::path> { return fs::path("/model.tar.gz"); };
        // Half the level, after the reports an engine makes.
        m->services.clean = [this](const LoadedRecording& r, const fs::path&, const fs::path&, CleanupEngine,
                                   bool, const Progress& progress, std::stop_token stop) {
            const int call = cleans++;
            {
                std::lock_guard lock(progressLock);
                reporters.push_back(progress);
            }
            report(progress, 0.5);
            if (call == gatedClean) gate.pass(stop);
            if (cleanFails) throw *cleanFails;
            std::vector<float> wet(sampleSpan(r.samples).begin(), sampleSpan(r.samples).end());
            for (float& x : wet)
                x *= 0.5f;
            report(progress, 1);
            return CleanedAudio{r.samples, makeSamples(std::move(wet)), r.startOffset,
                                SpeechLevels::unknown()};
        };
        m->setExportDestination(ExportDestination::nextToOriginal);
    }

    // Queues `files` through the panel, as the user picking them in this order.
    void add(std::vector<fs::path> files) {
        panels->fileReplies.push_back(std::move(files));
        m->addBatchFiles();
        ASSERT_TRUE(settleJobs());
    }

    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& item : m->batchItems())
            out.push_back(item.status);
        return out;
    }

    bool ended(std::chrono::milliseconds wait = longWait) {
        return waitFor([&] { return !m->isBatchRunning(); }, wait) && settleJobs();
    }

    // Reports `fraction` through the progress callback of clean call `call`, as an engine would.
    void reportLate(std::size_t call, double fraction) {
        Progress progress;
        {
            std::lock_guard lock(progressLock);
            ASSERT_LT(call, reporters.size());
            progress = reporters[call];
        }
        report(progress, fraction);
    }

    // Until the report has gone through the relay: it is posted at once, or, during the 16 ms that follow
    // a delivery, handed over when they end; a timer twice as long, set later, fires after that.
    void letReportsThrough() {
        bool passed = false;
        QTimer::singleShot(32, [&] { passed = true; });
        ASSERT_TRUE(waitFor([&] { return passed; }, longWait));
        QCoreApplication::sendPostedEvents();
    }
};

} // namespace

// One row per file, however often or however spelled it is picked; unsupported files are left out silently.
TEST_F(Batch, AddingQueuesEachSupportedFileOnce) {
    const fs::path a = dir / "a.wav", b = dir / "b.mov";
    struct Case {
        std::string what;
        std::vector<std::vector<fs::path>> passes;
        std::vector<fs::path> expected;
    };
    const fs::path relative = fs::path(".") / "a.wav";
    const Case cases[] = {
        {"twice in one pass", {{a, b, a}}, {a, b}},
        {"in two passes", {{a}, {b, a}}, {a, b}},
        {"spelled ./a.wav and a.wav", {{relative}, {"a.wav", dir / "sub" / ".." / "a.wav"}}, {a}},
        {"unsupported kinds", {{dir / "notes.txt", dir / "noextension", b}}, {b}},
        {"nothing picked", {{}}, {}},
    };
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m->setBatchItems({});
        for (const auto& pass : c.passes)
            add(pass);
        std::vector<fs::path> files;
        for (const auto& item : m->batchItems()) {
            files.push_back(item.file);
            EXPECT_EQ(item.status, "In queue");
            EXPECT_EQ(item.output, std::nullopt);
            EXPECT_EQ(item.progress, std::nullopt);
        }
        EXPECT_EQ(files, c.expected);
        EXPECT_EQ(m->errorMessage(), std::nullopt);
    }
    fs::current_path(before);
    ASSERT_FALSE(panels->requests.empty());
    EXPECT_EQ(panels->requests[0].kind, FakeFilePanels::Kind::openMany);
    EXPECT_EQ(panels->requests[0].presentation, PanelPresentation::freeStanding);
    EXPECT_EQ(panels->requests[0].message, "Choose recordings to clean together");
    // Ids are unique.
    add({a, b});
    EXPECT_NE(m->batchItems()[0].id, m->batchItems()[1].id);
}

// An empty queue, a running batch, a cancelled folder panel: nothing starts and nothing is written.
TEST_F(Batch, StartingDoesNothingWithoutQueueOrDestination) {
    m->startBatch();
    EXPECT_FALSE(m->isBatchRunning());
    EXPECT_TRUE(panels->requests.empty());

    writeRecording(dir / "a.wav");
    add({dir / "a.wav"});
    panels->requests.clear();
    m->setExportDestination(ExportDestination::ask);
    m->startBatch();
    ASSERT_EQ(panels->requests.size(), 1u);
    const auto& r = panels->requests[0];
    EXPECT_EQ(r.kind, FakeFilePanels::Kind::folder);
    EXPECT_EQ(r.presentation, PanelPresentation::freeStanding);
    EXPECT_EQ(r.folder->acceptLabel, "Export here");
    EXPECT_EQ(r.folder->message, "Choose a folder for the cleaned copies. Originals stay untouched.");
    ASSERT_TRUE(settleJobs()); // cancelled
    EXPECT_FALSE(m->isBatchRunning());
    EXPECT_EQ(m->batchMessage(), "");
    EXPECT_EQ(m->batchItems()[0].status, "In queue");
    EXPECT_EQ(batchNamesIn(dir.path()), std::set<std::string>{"a.wav"});

    // While one runs, a second start asks nothing and starts nothing.
    gatedClean = 0;
    gate.close();
    m->setExportDestination(ExportDestination::nextToOriginal);
    m->startBatch();
    ASSERT_TRUE(m->isBatchRunning());
    panels->requests.clear();
    m->setExportDestination(ExportDestination::ask);
    m->startBatch();
    EXPECT_TRUE(panels->requests.empty());
    gate.open();
    ASSERT_TRUE(ended());
    EXPECT_EQ(cleans, 1);
}

// No model archive: the banner and nothing else. A missing export folder: the banner, then the panel,
// whose folder the run writes into without keeping it.
TEST_F(Batch, MissingModelOrFolderAreReportedFirst) {
    writeRecording(dir / "a.wav");
    add({dir / "a.wav"});
    m->services.modelURL = [] { return std::optional<fs::path>(); };
    m->startBatch();
    EXPECT_EQ(m->errorMessage(), "Vantor's noise-removal model is missing from the app.");
    EXPECT_FALSE(m->isBatchRunning());
    EXPECT_EQ(m->batchTotal(), 0);
    EXPECT_EQ(m->batchMessage(), "");

    m->services.modelURL = []() -> std::optional<fs::path> { return fs::path("/model.tar.gz"); };
    m->clearError();
    const fs::path chosen = dir / "chosen";
    fs::create_directories(chosen);
    m->setExportDestination(ExportDestination::folder);
    m->setExportFolder(dir / "deleted");
    panels->replies = {chosen};
    m->startBatch();
    EXPECT_EQ(m->errorMessage(),
              "Vantor can't find your export folder. Choose it again in Settings \u25B8 General.");
    ASSERT_EQ(panels->requests.back().kind, FakeFilePanels::Kind::folder);
    ASSERT_TRUE(settleJobs());
    ASSERT_TRUE(ended());
    EXPECT_EQ(m->batchItems()[0].output, chosen / "a (Vantor).wav");
    EXPECT_EQ(m->exportFolder(), dir / "deleted");
}

// Names beside the original or in the folder: the next free number, a video's container by its extension.
TEST_F(Batch, CopiesTakeTheSuggestedNameAndTheNextFreeNumber) {
    m->services.writeBatchMovie = [](const fs::path&, std::span<const float>, double, const fs::path& to,
                                     const Progress&) { writeFile(to, "a movie"); };
    // The movies are names only here.
    m->services.load = [](const fs::path&, std::stop_token) {
        return LoadedRecording{makeSamples(std::vector<float>(4800, 0.1f)), 0, 0, 0};
    };
    struct Case {
        std::string source;
        std::vector<std::string> existing;
        std::string expected;
    };
    const Case cases[] = {
        {"Talk.wav", {}, "Talk (Vantor).wav"},
        {"Talk.wav", {"Talk (Vantor).wav"}, "Talk (Vantor) 2.wav"},
        {"Clip.MOV", {}, "Clip (Vantor).mov"},
        {"clip.m4v", {}, "clip (Vantor).mp4"},
        {"clip.mp4", {"clip (Vantor).mp4", "clip (Vantor) 2.mp4"}, "clip (Vantor) 3.mp4"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " → " + c.expected);
        const fs::path folder = dir / std::to_string(n++);
        fs::create_directories(folder);
        writeRecording(folder / c.source);
        for (const auto& name : c.existing)
            writeFile(folder / name, "earlier");
        m->setBatchItems({});
        add({folder / c.source});
        m->startBatch();
        ASSERT_TRUE(ended());
        ASSERT_EQ(statuses(), std::vector<std::string>{"Exported"});
        EXPECT_EQ(m->batchItems()[0].output, folder / c.expected);
        for (const auto& name : c.existing)
            EXPECT_EQ(readFile(folder / name), "earlier");
    }
    // A dangling link holds its name.
    const fs::path folder = dir / "links";
    fs::create_directories(folder);
    writeRecording(folder / "Talk.wav");
    fs::create_symlink(folder / "nowhere", folder / "Talk (Vantor).wav");
    m->setBatchItems({});
    add({folder / "Talk.wav"});
    m->startBatch();
    ASSERT_TRUE(ended());
    EXPECT_EQ(m->batchItems()[0].output, folder / "Talk (Vantor) 2.wav");
    EXPECT_TRUE(fs::is_symlink(folder / "Talk (Vantor).wav"));
}

// Shaping still reads as cleaning, at 85 %; writing the copy reads as exporting from the same 85 %, and a
// movie's write moves the row on from there.
TEST_F(Batch, ARowSaysWhichStepItIsIn) {
    enum class Step { shaping, wavWrite, movieWrite };
    std::atomic<Step> heldStep{Step::shaping};
    Gate held;
    const ModelServices real = ModelServices::real();
    m->services.load = [](const fs::path&, std::stop_token) {
        return LoadedRecording{makeSamples(std::vector<float>(4800, 0.1f)), 0, 0, 0};
    };
    m->services.render = [&](const CleanedAudio& audio, const SoundSettings& settings,
                             const ModelServices::Speech& speech, std::stop_token stop,
                             std::vector<float>* spare) {
        if (heldStep == Step::shaping) held.pass(stop);
        return real.render(audio, settings, speech, stop, spare);
    };
    m->services.writeWAV = [&](std::span<const float> sound, const fs::path& to) {
        if (heldStep == Step::wavWrite) held.pass({});
        real.writeWAV(sound, to);
    };
    m->services.writeBatchMovie = [&](const fs::path&, std::span<const float>, double, const fs::path& to,
                                      const Progress& progress) {
        report(progress, 0.5);
        if (heldStep == Step::movieWrite) held.pass({});
        writeFile(to, "a movie");
    };
    // A failed assertion leaves early: the held row must not outlive the gate.
    struct AtExit {
        std::function<void()> run;
        ~AtExit() { run(); }
    } openAtExit{[&] {
        held.open();
        ended();
    }};
    struct Case {
        const char* name;
        const char* source;
        Step step;
        const char* label;
        double fraction;
    };
    const Case cases[] = {
        {"shaping", "talk.wav", Step::shaping, "Cleaning\u2026 85%", 0.85},
        {"writing a WAV", "talk.wav", Step::wavWrite, "Exporting\u2026 85%", 0.85},
        {"writing a movie halfway", "clip.mov", Step::movieWrite, "Exporting\u2026 92%", 0.925},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / std::to_string(n++);
        fs::create_directories(folder);
        writeFile(folder / c.source, "the stand-in loader reads nothing");
        m->setBatchItems({});
        add({folder / c.source});
        heldStep = c.step;
        held.close();
        m->startBatch();
        ASSERT_TRUE(waitFor([&] { return held.waiting == 1; }, longWait));
        ASSERT_TRUE(waitFor([&] { return statuses() == std::vector<std::string>{c.label}; }, longWait))
            << statuses()[0];
        ASSERT_TRUE(m->batchItems()[0].progress);
        EXPECT_DOUBLE_EQ(*m->batchItems()[0].progress, c.fraction);
        held.open();
        ASSERT_TRUE(ended());
        EXPECT_EQ(statuses(), std::vector<std::string>{"Exported"});
    }
}

// An unreadable second file fails its row alone; the run goes on and counts it; the Recent list gets the
// exported originals with the settings of the start, even when they change during the run.
TEST_F(Batch, AFailingRowDoesNotStopTheRunAndTheStartSettingsHold) {
    const fs::path a = dir / "a.wav", b = dir / "b.wav", c = dir / "c.wav";
    writeRecording(a);
    writeFile(b, "not a recording at all");
    writeRecording(c);
    add({a, b, c});
    EXPECT_EQ(m->batchOverall(), 0);
    SoundSettings start = SoundSettings::natural;
    m->setSound(start);
    gatedClean = 0;
    gate.close();
    m->startBatch();
    EXPECT_TRUE(m->isBatchRunning());
    EXPECT_EQ(m->batchTotal(), 3);
    EXPECT_EQ(m->batchFinished(), 0);
    const std::string processing =
        "Processing with " +
        QString::fromUtf8(std::string(start.presetName()).c_str()).toLower().toStdString() + " settings";
    EXPECT_EQ(m->batchMessage(), "File 1 of 3 \u00B7 " + processing);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Cleaning\u2026 0%", "In queue", "In queue"}));
    ASSERT_TRUE(waitFor([&] { return gate.waiting == 1; }));
    SoundSettings changed = start;
    changed.noise = start.noise == 10 ? 20 : 10;
    m->setSound(changed);
    gate.open();
    ASSERT_TRUE(ended());

    const auto items = m->batchItems();
    EXPECT_EQ(items[0].status, "Exported");
    EXPECT_EQ(items[1].status.rfind("Failed: ", 0), 0u) << items[1].status;
    EXPECT_GT(items[1].status.size(), std::string("Failed: ").size());
    EXPECT_EQ(items[1].output, std::nullopt);
    EXPECT_EQ(items[2].status, "Exported");
    for (const auto& item : items)
        EXPECT_EQ(item.progress, std::nullopt);
    EXPECT_EQ(m->batchFinished(), 3);
    EXPECT_EQ(m->batchOverall(), 1);
    EXPECT_EQ(m->batchMessage(), finishedMessage);
    EXPECT_EQ(batchNamesIn(dir.path()),
              (std::set<std::string>{"a.wav", "b.wav", "c.wav", "a (Vantor).wav", "c (Vantor).wav"}));
    EXPECT_EQ(readFile(b), "not a recording at all");
    ASSERT_EQ(m->sessions().size(), 2u);
    for (const auto& session : m->sessions())
        EXPECT_EQ(session.settings, start) << session.name;
    EXPECT_EQ(m->sessions()[0].name, "c.wav");
}

// "Stop" while the second of three cleans: the first stays exported, the second is cancelled, the third
// is not reached and keeps its status.
TEST_F(Batch, StopEndsTheRunAtTheRowInWork) {
    std::vector<fs::path> files;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        writeRecording(dir / name);
        files.push_back(dir / name);
    }
    add(files);
    gatedClean = 1;
    gate.close();
    m->startBatch();
    ASSERT_TRUE(waitFor([&] { return gate.waiting == 1; }, longWait));
    QCoreApplication::processEvents();
    EXPECT_EQ(m->batchMessage().rfind("File 2 of 3 \u00B7 ", 0), 0u) << m->batchMessage();
    m->batchTask.cancel();
    ASSERT_TRUE(ended());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Exported", "Cancelled", "In queue"}));
    EXPECT_EQ(m->batchItems()[1].output, std::nullopt);
    EXPECT_EQ(m->batchFinished(), 1);
    EXPECT_EQ(m->batchMessage(), stoppedMessage);
    EXPECT_EQ(batchNamesIn(dir.path()), (std::set<std::string>{"a.wav", "b.wav", "c.wav", "a (Vantor).wav"}));
    EXPECT_EQ(cleans, 2);

    // A later run processes every row again: the first gets the next number.
    gatedClean = -1;
    m->startBatch();
    ASSERT_TRUE(ended());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Exported", "Exported", "Exported"}));
    EXPECT_EQ(m->batchItems()[0].output, dir / "a (Vantor) 2.wav");
    EXPECT_EQ(m->batchMessage(), finishedMessage);
}

// An engine's report that arrives after its row's final status (the relay hands the last one over late)
// leaves the row as it is; the same report reaches a row still in work.
TEST_F(Batch, ALateProgressReportLeavesAFinishedRowAlone) {
    std::vector<fs::path> files;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        writeRecording(dir / name);
        files.push_back(dir / name);
    }
    add(files);
    gatedClean = 1;
    gate.close();
    // A failed assertion leaves early: the held row must not outlive the gate.
    struct AtExit {
        std::function<void()> run;
        ~AtExit() { run(); }
    } stopAtExit{[this] {
        m->batchTask.cancel();
        ended();
    }};
    m->startBatch();
    ASSERT_TRUE(waitFor([&] { return gate.waiting == 1; }, longWait));
    ASSERT_TRUE(waitFor([&] { return m->batchItems()[0].status == "Exported"; }, longWait));

    const auto lateStage = BatchProgress::Stage::cleaning(0.3);
    reportLate(1, 0.3);
    ASSERT_TRUE(
        waitFor([&] { return m->batchItems()[1].status == BatchProgress::label(lateStage); }, longWait))
        << m->batchItems()[1].status;
    EXPECT_EQ(m->batchItems()[1].progress, BatchProgress::fraction(lateStage));

    reportLate(0, 0.3);
    letReportsThrough();
    EXPECT_EQ(m->batchItems()[0].status, "Exported");
    EXPECT_EQ(m->batchItems()[0].output, dir / "a (Vantor).wav");
    EXPECT_EQ(m->batchItems()[0].progress, std::nullopt);

    m->batchTask.cancel();
    ASSERT_TRUE(ended());
    for (const double fraction : {0.6, 1.0}) {
        reportLate(0, fraction);
        reportLate(1, fraction);
        letReportsThrough();
    }
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Exported", "Cancelled", "In queue"}));
    for (const auto& item : m->batchItems())
        EXPECT_EQ(item.progress, std::nullopt) << item.file;
    EXPECT_EQ(m->batchItems()[0].output, dir / "a (Vantor).wav");
    EXPECT_EQ(m->batchItems()[1].output, std::nullopt);
    EXPECT_EQ(m->batchFinished(), 1);
}

// When the cleanup fails for every file, every row says why and the run still finishes.
TEST_F(Batch, EveryRowFailingStillFinishesTheRun) {
    for (const char* name : {"a.wav", "b.wav"})
        writeRecording(dir / name);
    add({dir / "a.wav", dir / "b.wav"});
    cleanFails = EngineError::voiceIsolationUnavailable();
    m->startBatch();
    ASSERT_TRUE(ended());
    const std::string failed = std::string("Failed: ") + EngineError::voiceIsolationUnavailable().what();
    EXPECT_EQ(statuses(), (std::vector<std::string>{failed, failed}));
    EXPECT_EQ(m->batchFinished(), 2);
    EXPECT_EQ(m->batchOverall(), 1);
    EXPECT_EQ(m->batchMessage(), finishedMessage);
    EXPECT_TRUE(m->sessions().empty());
    EXPECT_EQ(batchNamesIn(dir.path()), (std::set<std::string>{"a.wav", "b.wav"}));
}

// The last run's outcome goes once new files are queued after it (the page then reads its first line
// again); picking only files already queued leaves it.
TEST_F(Batch, QueuingNewFilesAfterARunClearsItsOutcome) {
    for (const char* name : {"a.wav", "b.wav"})
        writeRecording(dir / name);
    add({dir / "a.wav"});
    m->startBatch();
    ASSERT_TRUE(ended());
    EXPECT_EQ(m->batchMessage(), finishedMessage);
    add({dir / "a.wav"});
    EXPECT_EQ(m->batchMessage(), finishedMessage);
    add({dir / "b.wav"});
    EXPECT_EQ(m->batchMessage(), "");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Exported", "In queue"}));
}

// Files picked in a panel opened before the run are queued but stay out of it; a folder chosen in a panel
// opened before the run is dropped.
TEST_F(Batch, AnswersArrivingDuringARunStayOutOfIt) {
    for (const char* name : {"a.wav", "b.wav"})
        writeRecording(dir / name);
    add({dir / "a.wav"});
    const fs::path chosen = dir / "chosen";
    fs::create_directories(chosen);
    // Both panels are open when the run starts; their answers arrive while it works.
    m->setExportDestination(ExportDestination::ask);
    panels->replies = {chosen};
    m->startBatch();
    panels->fileReplies.push_back({dir / "b.wav"});
    m->addBatchFiles();
    gatedClean = 0;
    gate.close();
    m->setExportDestination(ExportDestination::nextToOriginal);
    m->startBatch();
    ASSERT_TRUE(m->isBatchRunning());
    QCoreApplication::processEvents();
    ASSERT_EQ(m->batchItems().size(), 2u);
    EXPECT_EQ(m->batchItems()[1].status, "In queue");
    gate.open();
    ASSERT_TRUE(ended());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Exported", "In queue"}));
    EXPECT_EQ(m->batchTotal(), 1);
    EXPECT_EQ(m->batchItems()[0].output, dir / "a (Vantor).wav");
    EXPECT_TRUE(batchNamesIn(chosen).empty());
    EXPECT_EQ(cleans, 1);
}

// Removing: every row with the id goes; nothing while a run works.
TEST_F(Batch, RemovingTakesTheRowOutExceptDuringARun) {
    for (const char* name : {"a.wav", "b.wav"})
        writeRecording(dir / name);
    add({dir / "a.wav", dir / "b.wav"});
    const Uuid first = m->batchItems()[0].id;
    gatedClean = 0;
    gate.close();
    m->startBatch();
    m->removeBatchItem(first);
    EXPECT_EQ(m->batchItems().size(), 2u);
    gate.open();
    ASSERT_TRUE(ended());
    m->removeBatchItem(first);
    ASSERT_EQ(m->batchItems().size(), 1u);
    EXPECT_EQ(m->batchItems()[0].file, dir / "b.wav");
    m->removeBatchItem(Uuid::random());
    EXPECT_EQ(m->batchItems().size(), 1u);
}

// The copies as independent tools read them: 24-bit mono 48 kHz WAV; the movie's picture untouched with one
// AAC mono 48 kHz track; the originals byte for byte as they were; "Show"-able outputs.
TEST_F(Batch, CopiesReadBackWithIndependentTools) {
    if (!haveProgram("soxi") || !haveProgram("ffmpeg") || !haveProgram("ffprobe"))
        GTEST_SKIP() << "needs sox";
    const fs::path talk = dir / "talk.wav", clip = dir / "clip.mp4";
    writeRecording(talk, 0.5);
    auto made = runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=1 "
                           "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:v libx264 "
                           "-pix_fmt yuv420p -c:a aac -shortest " +
                           quoted(clip) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string talkBytes = readFile(talk), clipBytes = readFile(clip);
    add({talk, clip});
    m->startBatch();
    ASSERT_TRUE(ended());
    ASSERT_EQ(statuses(), (std::vector<std::string>{"Exported", "Exported"}));
    const fs::path wav = dir / "talk (Vantor).wav", movie = dir / "clip (Vantor).mp4";

    EXPECT_EQ(runCommand("for o in -t -r -c -b -e; do soxi $o " + quoted(wav) + "; done").output,
              "wav\n48000\n1\n24\nSigned Integer PCM\n");
    SF_INFO info{};
    SNDFILE* sf = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(info.frames, 24000);
    sf_close(sf);

    const auto picture = [](const fs::path& f) {
        return runCommand("ffmpeg -nostdin -v error -i " + quoted(f) + " -map 0:v -c copy -f streamhash -")
            .output;
    };
    EXPECT_EQ(picture(movie), picture(clip));
    EXPECT_NE(picture(movie), "");
    EXPECT_EQ(runCommand("ffprobe -v error -show_entries stream=codec_type,codec_name,channels,sample_rate "
                         "-of compact=p=0:nk=1 " +
                         quoted(movie))
                  .output,
              "h264|video\naac|audio|48000|1\n");
    EXPECT_EQ(readFile(talk), talkBytes);
    EXPECT_EQ(readFile(clip), clipBytes);
    EXPECT_EQ(batchNamesIn(dir.path()),
              (std::set<std::string>{"talk.wav", "clip.mp4", "talk (Vantor).wav", "clip (Vantor).mp4"}));
}

// A file made at the chosen name while the copy is written is never replaced: the row fails saying so.
TEST_F(Batch, AFileThatAppearsAtTheNameIsKept) {
    writeRecording(dir / "talk.wav");
    const fs::path target = dir / "talk (Vantor).wav";
    const auto writeWAV = ModelServices::real().writeWAV;
    m->services.writeWAV = [&](std::span<const float> sound, const fs::path& to) {
        writeFile(target, "another program's");
        writeWAV(sound, to);
    };
    add({dir / "talk.wav"});
    m->startBatch();
    ASSERT_TRUE(ended());
    EXPECT_EQ(statuses(),
              std::vector<std::string>{
                  "Failed: The file \u201ctalk (Vantor).wav\u201d couldn't be saved: File exists"});
    EXPECT_EQ(readFile(target), "another program's");
    EXPECT_EQ(batchNamesIn(dir.path()), (std::set<std::string>{"talk.wav", "talk (Vantor).wav"}));
    EXPECT_EQ(m->batchFinished(), 1);
}

// Sources that can't be cleaned and destinations that can't be written fail their own row; the next row
// goes on; nothing partial or hidden is left.
TEST_F(Batch, FaultsFailTheirRowAndLeaveNothingBehind) {
    const fs::path sources = dir / "sources", out = dir / "out";
    fs::create_directories(sources / "x.wav");
    fs::create_directories(out);
    writeRecording(sources / "good.wav");
    writeRecording(sources / "deleted.wav");
    writeFile(sources / "unreadable.wav", "RIFF but nothing more");
    if (haveProgram("ffmpeg")) {
        auto made =
            runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=1 "
                       "-c:v libx264 -pix_fmt yuv420p " +
                       quoted(sources / "silent.mp4") + " 2>&1");
        ASSERT_EQ(made.status, 0) << made.output;
    }
    // Long names near the limit still get a copy within 255 bytes.
    const std::string longName = std::string(247, 'n') + ".wav";
    writeRecording(sources / longName);
    std::vector<fs::path> files{sources / "x.wav", sources / "deleted.wav", sources / "unreadable.wav",
                                sources / longName, sources / "good.wav"};
    if (fs::exists(sources / "silent.mp4")) files.insert(files.begin(), sources / "silent.mp4");
    add(files);
    fs::remove(sources / "deleted.wav");
    m->setExportDestination(ExportDestination::folder);
    m->setExportFolder(out);
    m->startBatch();
    ASSERT_TRUE(ended());
    const auto items = m->batchItems();
    ASSERT_EQ(items.size(), files.size());
    for (std::size_t i = 0; i + 2 < items.size(); ++i) {
        EXPECT_EQ(items[i].status.rfind("Failed: ", 0), 0u) << items[i].file << ": " << items[i].status;
        EXPECT_EQ(items[i].output, std::nullopt);
    }
    EXPECT_EQ(items[items.size() - 2].status, "Exported");
    EXPECT_EQ(items.back().status, "Exported");
    EXPECT_EQ(m->batchFinished(), static_cast<int>(files.size()));
    const auto written = batchNamesIn(out);
    EXPECT_EQ(written.size(), 2u);
    EXPECT_TRUE(written.count("good (Vantor).wav"));
    for (const auto& name : written)
        EXPECT_LE(name.size(), 255u) << name;

    // A destination that can't be written, or is removed during the run.
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    const bool root = geteuid() == 0;
    const bool lockedUp =
        root ? runCommand("chattr +i " + quoted(locked) + " 2>/dev/null").status == 0
             : (fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec), true);
    if (lockedUp) {
        m->setBatchItems({});
        add({sources / "good.wav"});
        m->setExportFolder(locked);
        m->startBatch();
        ASSERT_TRUE(ended());
        EXPECT_EQ(
            statuses()[0].rfind("Failed: The file \u201cgood (Vantor).wav\u201d couldn't be saved: ", 0), 0u)
            << statuses()[0];
        EXPECT_TRUE(batchNamesIn(locked).empty());
        if (root) runCommand("chattr -i " + quoted(locked));
        fs::permissions(locked, fs::perms::owner_all);
    }
    const fs::path gone = dir / "gone";
    fs::create_directories(gone);
    m->setBatchItems({});
    add({sources / "good.wav"});
    m->setExportFolder(gone);
    gatedClean = cleans.load();
    gate.close();
    m->startBatch();
    ASSERT_TRUE(waitFor([&] { return gate.waiting == 1; }, longWait));
    fs::remove_all(gone);
    gate.open();
    ASSERT_TRUE(ended());
    EXPECT_EQ(statuses(),
              std::vector<std::string>{
                  "Failed: The file \u201cgood (Vantor).wav\u201d couldn't be saved: No such file or "
                  "directory"});
}

// Run by AFullDiskFailsTheRowAndTheNextGoesOn in a child of its own: a file-size limit makes the first
// write fail part-way.
TEST_F(Batch, ChildRunsUnderAFileSizeLimit) {
    const char* folder = std::getenv("VANTOR_BATCH_CHILD_FOLDER");
    if (!folder) GTEST_SKIP() << "only run by AFullDiskFailsTheRowAndTheNextGoesOn";
    add({fs::path(folder) / "long.wav", fs::path(folder) / "short.wav"});
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1 << 20, 1 << 20};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    m->startBatch();
    ASSERT_TRUE(ended());
    for (const auto& status : statuses())
        std::cout << "status: " << status << "\n";
}

TEST_F(Batch, AFullDiskFailsTheRowAndTheNextGoesOn) {
    const fs::path full = dir / "full";
    fs::create_directories(full);
    writeRecording(full / "long.wav", 20); // 2.9 MB, above the limit
    writeRecording(full / "short.wav", 0.25);
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto child = runCommand("VANTOR_BATCH_CHILD_FOLDER=" + quoted(full) + " " + quoted(self) +
                                  " --gtest_filter=Batch.ChildRunsUnderAFileSizeLimit 2>&1");
    EXPECT_EQ(child.status, 0) << child.output;
    EXPECT_NE(
        child.output.find("status: Failed: The file \u201clong (Vantor).wav\u201d couldn't be saved: File "
                          "too large\nstatus: Exported\n"),
        std::string::npos)
        << child.output;
    EXPECT_EQ(batchNamesIn(full), (std::set<std::string>{"long.wav", "short.wav", "short (Vantor).wav"}));
}

// The open recording is left alone by a run; quitting mid-run stops it within the wait and leaves no file.
TEST_F(Batch, TheOpenRecordingIsUntouchedAndQuittingStopsTheRun) {
    writeRecording(dir / "a.wav");
    writeRecording(dir / "b.wav");
    const Samples shown = makeSamples(std::vector<float>(4800, 0.1f));
    m->cleaned = CleanedAudio{shown, shown, 0, SpeechLevels::unknown()};
    m->sourceURL = dir / "open.wav";
    m->setFileName("open.wav");
    m.show(0.1, Phase::ready());
    const auto generation = m->generation;
    const auto calls = m.player->calls.size();
    add({dir / "a.wav", dir / "b.wav"});
    gatedClean = 1;
    gate.close();
    m->startBatch();
    ASSERT_TRUE(waitFor([&] { return gate.waiting == 1; }, longWait));
    QCoreApplication::processEvents();
    EXPECT_EQ(m->batchFinished(), 1);
    EXPECT_EQ(m->phase(), Phase::ready());
    EXPECT_EQ(m->fileName(), "open.wav");
    EXPECT_EQ(m->generation, generation);
    EXPECT_EQ(m->cleaned->wet, shown);
    EXPECT_EQ(m.player->calls.size(), calls);
    EXPECT_FALSE(m->isExporting());
    EXPECT_TRUE(m->shutdown());
    ASSERT_TRUE(settleJobs());
    EXPECT_EQ(batchNamesIn(dir.path()), (std::set<std::string>{"a.wav", "b.wav", "a (Vantor).wav"}));
}
