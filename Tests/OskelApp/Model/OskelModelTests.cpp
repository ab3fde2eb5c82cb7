/*
 * Checks which OskelModel setters report a change and for which property, the values a fresh model
 * starts with, and how batch progress is combined. It also covers the raw and storage names of the
 * model's enums, what resetInsights clears and keeps, and the derived speech ranges, approved cuts
 * and export name. The last two tests cover handing the player back when a blind test finishes,
 * and a shutdown that stops every job before releasing the player. Each test builds its own
 * FakeModel, which holds the OskelModel (reached through model.model or operator->) beside a fake
 * player that records its calls. QSignalSpy counts ObservableState::changed emissions, and
 * signalsFor narrows that count to one property.
 */
#include "AppTestEnvironment.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "Sound/QuietPauses.hpp"
#include "TestValues.hpp"
#include "Transcript/SpeechRanges.hpp"

#include <QSignalSpy>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

using namespace oskel;
using namespace oskel::test;
using Prop = OskelModel::Prop;

namespace {

using oskel::test::notANumber;

} // namespace

// Table-driven: before puts the model in a starting state, then assign must emit exactly one
// change for prop when notifies is set and none otherwise. The NaN case notifies because NaN never
// compares equal to itself, so an equality check always sees a difference. The last five cases
// pass an identical value and still expect a notification, so those setters do not compare at all.
TEST(OskelModel, TheChangeTest) {
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> before;
        std::function<void(OskelModel&)> assign;
        Prop prop;
        bool notifies;
    };
    const Case cases[] = {
        {"cleaning 0.5 over 0.4", [](OskelModel& m) { m.setPhase(Phase::cleaning(0.4)); },
         [](OskelModel& m) { m.setPhase(Phase::cleaning(0.5)); }, Prop::phase, true},
        {"cleaning 0.5 over 0.5", [](OskelModel& m) { m.setPhase(Phase::cleaning(0.5)); },
         [](OskelModel& m) { m.setPhase(Phase::cleaning(0.5)); }, Prop::phase, false},
        {"cleaning NaN over NaN", [](OskelModel& m) { m.setPhase(Phase::cleaning(notANumber)); },
         [](OskelModel& m) { m.setPhase(Phase::cleaning(notANumber)); }, Prop::phase, true},
        {"ready over ready", [](OskelModel& m) { m.setPhase(Phase::ready()); },
         [](OskelModel& m) { m.setPhase(Phase::ready()); }, Prop::phase, false},
        {"equal position", [](OskelModel& m) { m.setPosition(2); }, [](OskelModel& m) { m.setPosition(2); },
         Prop::position, false},
        {"NaN duration", [](OskelModel&) {}, [](OskelModel& m) { m.setDuration(notANumber); }, Prop::duration,
         true},
        {"equal sound settings", [](OskelModel&) {},
         [](OskelModel& m) { m.setSound(SoundSettings::natural); }, Prop::sound, false},
        {"working with another text",
         [](OskelModel& m) { m.setTranscriptStatus(InsightStatus::working("a")); },
         [](OskelModel& m) { m.setTranscriptStatus(InsightStatus::working("b")); }, Prop::transcriptStatus,
         true},
        {"saved to the same file", [](OskelModel& m) { m.setExportOutcome(ExportOutcome::saved("/a.wav")); },
         [](OskelModel& m) { m.setExportOutcome(ExportOutcome::saved("/a.wav")); }, Prop::exportOutcome,
         false},
        {"failed over saved", [](OskelModel& m) { m.setExportOutcome(ExportOutcome::saved("/a.wav")); },
         [](OskelModel& m) { m.setExportOutcome(ExportOutcome::failed("/a.wav")); }, Prop::exportOutcome,
         true},
        {"the same picture", [](OskelModel&) {}, [](OskelModel& m) { m.setVideoPlayer(nullptr); },
         Prop::videoPlayer, false},
        {"another picture", [](OskelModel&) {},
         [](OskelModel& m) { m.setVideoPlayer(std::make_shared<FakeVideoPicture>()); }, Prop::videoPlayer,
         true},
        // The properties that notify on every assignment, with an identical value.
        {"identical sessions", [](OskelModel&) {}, [](OskelModel& m) { m.setSessions({}); }, Prop::sessions,
         true},
        {"identical batch", [](OskelModel&) {}, [](OskelModel& m) { m.setBatchItems({}); }, Prop::batchItems,
         true},
        {"identical detail", [](OskelModel&) {}, [](OskelModel& m) { m.setDetail(std::nullopt); },
         Prop::detail, true},
        {"identical spectrogram", [](OskelModel&) {}, [](OskelModel& m) { m.setSpectrogram(std::nullopt); },
         Prop::spectrogram, true},
        {"identical blind test", [](OskelModel&) {}, [](OskelModel& m) { m.setBlindTest(std::nullopt); },
         Prop::blindTest, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model per case keeps one case's assignments out of the next case's counts.
        FakeModel model;
        c.before(*model.model);
        // The spy starts after before has run, so only emissions caused by assign are counted.
        QSignalSpy spy(model.model.get(), &ObservableState::changed);
        c.assign(*model.model);
        // The total and the per-property count must both match, so an assignment that also touched
        // another property would fail the first check.
        EXPECT_EQ(spy.count(), c.notifies ? 1 : 0);
        EXPECT_EQ(signalsFor(spy, c.prop), c.notifies ? 1 : 0);
    }
}

// Every holds is evaluated while the array is built, all against the same untouched model; the
// loop only reports them by name.
TEST(OskelModel, InitialValuesLaterBehaviourDependsOn) {
    FakeModel fake;
    // A const reference limits the checks to getters and public fields, so reading the defaults
    // cannot change them.
    const OskelModel& m = *fake.model;
    struct Case {
        const char* name;
        bool holds;
    };
    const Case cases[] = {
        {"page enhance", m.page() == WorkspacePage::enhance},
        {"start page enhance", m.startPage() == WorkspacePage::enhance},
        {"settings category general", m.settingsCategory() == SettingsCategory::general},
        {"export destination ask", m.exportDestination() == ExportDestination::ask},
        {"sound is Natural", m.sound() == SoundSettings::natural && m.sound().presetName() == "Natural"},
        {"listen mode after", m.listenMode() == ListenMode::after},
        {"matched listening on", m.matchedListening()},
        {"fixes new transcripts", m.fixesNewTranscripts()},
        {"insights tip shown", m.showsInsightsTip()},
        {"phase empty", m.phase() == Phase::empty()},
        {"waveform view", m.soundView() == SoundViewMode::waveform},
        {"meter at rest", m.meter() == LevelMeter{} && m.meter().isSilent()},
        {"no loop", !m.loop() && !m.isLooping()},
        {"no banner", !m.errorMessage()},
        {"words tab, none seen", m.insightTab() == InsightTab::words && m.seenInsightTabs().empty()},
        {"every status idle",
         m.transcriptStatus() == InsightStatus::idle() && m.wordCheckStatus() == InsightStatus::idle() &&
             m.soundsStatus() == InsightStatus::idle() && m.showNotesStatus() == InsightStatus::idle() &&
             m.askStatus() == InsightStatus::idle() && m.translationStatus() == InsightStatus::idle()},
        {"no picture", m.videoPlayer() == nullptr},
        {"not cleaned", !m.isCleaned() && !m.cleaned && !m.loaded},
        {"the player exists", m.player() != nullptr},
        {"the ticker is not running", !m.tickerRunning()},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(c.holds) << c.name;
}

// The expected values follow (finished + progress of the first row that has one) / total, with NaN
// progress read as 0 and the result capped at 1. For example, 4 files with 1 finished and a row at
// 0.5 give (1 + 0.5) / 4 = 0.375. Two of two finished plus a clamped 1 would give 1.5, which is
// capped to 1. A total of 0 gives 0 whatever the counts.
TEST(OskelModel, BatchOverall) {
    struct Case {
        const char* name;
        int total;
        int finished;
        std::vector<std::optional<double>> progress;
        double expected;
    };
    const Case cases[] = {
        {"no files, whatever the rows hold", 0, 3, {0.5, 0.9}, 0},
        {"4 files, 1 finished, running at 0.5", 4, 1, {std::nullopt, 0.5}, 0.375},
        {"no row with progress, 2 of 4 finished", 4, 2, {std::nullopt, std::nullopt}, 0.5},
        {"the first row with progress counts", 4, 0, {std::nullopt, 0.2, 0.9}, 0.05},
        {"progress above 1 counts as 1, never above 1", 2, 2, {7.0}, 1},
        {"NaN progress counts as 0", 4, 1, {notANumber}, 0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        // Each row sets only progress and leaves the other BatchRecording fields at their
        // defaults.
        std::vector<BatchRecording> rows;
        for (auto p : c.progress) {
            BatchRecording row;
            row.progress = p;
            rows.push_back(row);
        }
        model->setBatchItems(rows);
        model->setBatchTotal(c.total);
        model->setBatchFinished(c.finished);
        EXPECT_DOUBLE_EQ(model->batchOverall(), c.expected);
    }
}

// Storage names and raw values are separate, case-sensitive vocabularies. A storage name such as
// "library" is not a raw value, and the raw value "Recent" is not a storage name. Empty and absent
// storage names both yield no page.
TEST(ModelTypes, RawValuesAndStorageNames) {
    struct StorageCase {
        std::optional<std::string> name;
        std::optional<WorkspacePage> page;
    };
    const StorageCase storage[] = {
        {"library", WorkspacePage::library}, {"enhance", WorkspacePage::enhance},
        {"engines", WorkspacePage::engines}, {"Recent", std::nullopt},
        {"settings", std::nullopt},          {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // value_or labels a failing absent-name case in the test output.
    for (const auto& c : storage)
        EXPECT_EQ(WorkspacePages::fromStorageName(c.name), c.page) << c.name.value_or("(absent)");
    // Every page but Settings comes back from its storage name.
    for (WorkspacePage page : allCases<WorkspacePage>()) {
        // Settings is skipped because its storage name does not map back to a page; "settings"
        // yields nullopt above.
        if (page == WorkspacePage::settings) continue;
        EXPECT_EQ(WorkspacePages::fromStorageName(std::string(WorkspacePages::storageName(page))), page);
    }

    // A raw value and a storage name for the same page can differ, as with library, read from
    // "Recent" but stored as "library".
    EXPECT_EQ(fromRaw<WorkspacePage>("Recent"), WorkspacePage::library);
    EXPECT_EQ(fromRaw<WorkspacePage>("library"), std::nullopt);
    EXPECT_EQ(rawValue(WorkspacePage::engines), "Audio engines");
    EXPECT_EQ(fromRaw<InsightTab>("Word check"), InsightTab::check);
    EXPECT_EQ(fromRaw<InsightTab>("word check"), std::nullopt);
    EXPECT_EQ(fromRaw<SettingsCategory>("General"), SettingsCategory::general);
    EXPECT_EQ(fromRaw<SettingsCategory>("general"), std::nullopt);
    EXPECT_EQ(rawValue(SoundViewMode::analysis), "analysis");
    EXPECT_EQ(fromRaw<SoundViewMode>("waveform"), SoundViewMode::waveform);
}

// Fills every insight-related field, the jobs and a kept group, then checks that resetInsights
// empties the first group, stops only the insight jobs and leaves the kept group and the player
// untouched.
TEST(OskelModel, ResetInsightsClearsTheRecordingsInsightsAndKeepsTheRest) {
    FakeModel model;
    OskelModel& m = *model.model;
    const Transcript words({TranscriptWord("hello", 1, 1.5), TranscriptWord("there", 1.6, 2)}, "en_US");
    m.setInsightTab(InsightTab::sounds);
    m.setSeenInsightTabs({InsightTab::words, InsightTab::check});
    m.setTranscript(words);
    m.setRecognizedTranscript(words);
    m.setOriginalTranscript(words);
    m.setTranscriptStatus(InsightStatus::ready());
    m.setSkipsWordFixes(true);
    m.correctionHistory.push_back({});
    m.setSoundsStatus(InsightStatus::failed("no"));
    m.setApprovedCutIDs({"filler-1000"});
    m.cutHistory.push_back({});
    m.setNamesExportsAfterTitle(true);
    m.setHelpNote("louder");
    m.setHelpChanges({"Level 35 → 50"});
    m.setSoundBeforeHelp(SoundSettings::studio);
    m.setAskStatus(InsightStatus::working("Thinking…"));
    m.setTranslationStatus(InsightStatus::ready());
    m.setBlindTest(BlindTest{});
    // Kept by the reset.
    m.setAskText("warmer please");
    m.setCaptionLanguage("de");
    m.setCaptionsInVideos(true);
    m.setWordFixes({WordFix{}});
    m.setFixesNewTranscripts(false);
    m.setShowsInsightsTip(false);

    // Four job roles that belong to insights; each gets a live handle so a stop request can be
    // observed on it.
    std::vector<JobHandle*> roles{&m.originalInsightsJob, &m.cleanedInsightsJob, &m.notesJob, &m.blindJob};
    for (JobHandle* role : roles)
        *role = JobHandle::make();
    // The general job also gets a live handle, and it must not be stopped by the reset.
    m.job = JobHandle::make();
    // Both generations are captured first: insightsGeneration must advance while generation stays
    // as it was.
    const Generation before = m.insightsGeneration;
    const Generation openGeneration = m.generation;

    m.resetInsights();

    EXPECT_NE(m.insightsGeneration, before);
    EXPECT_EQ(m.generation, openGeneration);
    for (JobHandle* role : roles)
        EXPECT_TRUE(role->stopRequested());
    EXPECT_FALSE(m.job.stopRequested());

    // The seen tabs are not emptied; they become just the current tab, sounds.
    EXPECT_EQ(m.seenInsightTabs(), InsightTabs{InsightTab::sounds});
    EXPECT_FALSE(m.transcript() || m.recognizedTranscript() || m.originalTranscript());
    EXPECT_FALSE(m.skipsWordFixes());
    EXPECT_TRUE(m.correctionHistory.empty() && m.cutHistory.empty() && m.approvedCutIDs().empty());
    // The list includes wordCheckStatus and showNotesStatus, which were never set, so a reset that
    // skipped them would still pass this loop.
    for (const InsightStatus& status : {m.transcriptStatus(), m.soundsStatus(), m.askStatus(),
                                        m.translationStatus(), m.wordCheckStatus(), m.showNotesStatus()})
        EXPECT_EQ(status, InsightStatus::idle());
    EXPECT_FALSE(m.namesExportsAfterTitle());
    EXPECT_FALSE(m.helpNote() || m.soundBeforeHelp() || m.blindTest());
    EXPECT_TRUE(m.helpChanges().empty());

    // These values were set before the reset and must survive it unchanged.
    EXPECT_EQ(m.insightTab(), InsightTab::sounds);
    EXPECT_EQ(m.askText(), "warmer please");
    EXPECT_EQ(m.captionLanguage(), "de");
    EXPECT_TRUE(m.captionsInVideos());
    EXPECT_EQ(m.wordFixes().size(), 1u);
    EXPECT_FALSE(m.fixesNewTranscripts());
    EXPECT_FALSE(m.showsInsightsTip());
    // Dropping the blind test leaves the player alone.
    EXPECT_TRUE(model.player->calls.empty());
}

// speechRanges is absent without a transcript, follows the shown transcript, and prefers the
// original transcript once one exists.
TEST(OskelModel, SpeechRangesCutsAndExportName) {
    FakeModel model;
    OskelModel& m = *model.model;
    EXPECT_FALSE(m.speechRanges());

    const Transcript shown({TranscriptWord("one", 1, 2)}, "en_US");
    const Transcript original({TranscriptWord("two", 5, 6)}, "en_US");
    m.setTranscript(shown);
    EXPECT_EQ(m.speechRanges(), QuietPauses::speech(shown));
    m.setOriginalTranscript(original);
    EXPECT_EQ(m.speechRanges(), QuietPauses::speech(original));

    // approvedCuts lists only approved suggestions, in time order, with touching ranges merged.
    // Here a (1–2 s) and b (2–3 s) merge into 1–3 s, and c is left out although it is listed
    // first.
    EXPECT_TRUE(m.approvedCuts().empty());
    const CutSuggestion a(CutSuggestion::Kind::filler, 1, 2, "um");
    const CutSuggestion b(CutSuggestion::Kind::pause, 2, 3, "1.0 s pause");
    const CutSuggestion c(CutSuggestion::Kind::filler, 8, 9, "uh");
    m.setCutSuggestions({c, a, b});
    EXPECT_TRUE(m.approvedCuts().empty()); // nothing approved yet
    m.setApprovedCutIDs({a.id(), b.id()});
    EXPECT_EQ(m.approvedCuts(), (std::vector<ClosedRange>{{1, 3}}));

    // The export source name is the file name exactly as it was set.
    m.setFileName("interview.m4a");
    EXPECT_EQ(m.exportSourceName(), "interview.m4a");
}

// Finishing a blind test with no test present must do nothing. Finishing with a candidate adopts
// that candidate's engine and puts the original recording back into the player as the Before
// sound.
TEST(OskelModel, FinishBlindTest) {
    {
        SCOPED_TRACE("without a blind test nothing happens");
        FakeModel model;
        model->setIsPlaying(true);
        QSignalSpy spy(model.model.get(), &ObservableState::changed);
        // Neither an absent choice nor index 0 with no test may emit a change or touch the player.
        model->finishBlindTest(std::nullopt);
        model->finishBlindTest(0);
        EXPECT_EQ(spy.count(), 0);
        EXPECT_TRUE(model.player->calls.empty());
    }
    {
        SCOPED_TRACE("a loaded recording goes back into the player as Before");
        FakeModel model;
        model.show(3);
        model->loaded = LoadedRecording{};
        // 144'000 samples at 48 kHz is the 3 s recording shown above; the size check below
        // confirms the player got these very samples.
        model->loaded->samples = makeSamples(std::vector<float>(144'000, 0.1f));
        model->setPosition(1.5);
        model->setIsPlaying(true);
        BlindTest test;
        BlindTest::Candidate candidate;
        candidate.engine = CleanupEngine::pro;
        test.candidates.push_back(candidate);
        model->setBlindTest(test);
        model->blindJob = JobHandle::make();

        // Choosing candidate 0 stops the blind job, clears the test, pauses playback and copies
        // the candidate's engine into the sound settings. It also switches to Before, loads the
        // dry buffer, seeks back to the kept 1.5 s position and leaves no After sound.
        model->finishBlindTest(0);
        EXPECT_TRUE(model->blindJob.stopRequested());
        EXPECT_FALSE(model->blindTest());
        EXPECT_FALSE(model->isPlaying());
        EXPECT_EQ(model->sound().engine, CleanupEngine::pro);
        EXPECT_EQ(model->customSound(), model->sound()); // no preset names these settings
        EXPECT_EQ(model->listenMode(), ListenMode::before);
        ASSERT_TRUE(model.player->dry);
        EXPECT_EQ(model.player->dry->size(), 144'000u);
        EXPECT_EQ(model.player->seeks.back(), 1.5);
        EXPECT_FALSE(model.player->after);
    }
}

// Runs four real jobs across the user and utility queues plus the ticker and the error-banner
// timer. Shutdown must stop all of them, destroy the player and leave the model inert.
TEST(OskelModel, ShutdownStopsEveryRoleThenReleasesThePlayer) {
    FakeModel model;
    QObject context;
    std::atomic<int> stopped{0};
    // Each worker polls its stop token every millisecond and counts itself once it sees the stop
    // request, so the count shows how many jobs were stopped.
    auto worker = [&](std::stop_token token) {
        while (!token.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++stopped;
    };
    model->job = runJob(Jobs::user(), &context, worker, [](Expected<void>) {});
    model->analysisJob = runJob(Jobs::utility(), &context, worker, [](Expected<void>) {});
    model->cleanedInsightsJob = runJob(Jobs::user(), &context, worker, [](Expected<void>) {});
    model->blindJob = runJob(Jobs::user(), &context, worker, [](Expected<void>) {});
    model->startTicker();
    model->showError("going");

    // shutdown returns true here, with a generous wait in which every job can finish.
    EXPECT_TRUE(model->shutdown(longWait));
    EXPECT_EQ(stopped.load(), 4);
    EXPECT_TRUE(model.player->destroyed);
    EXPECT_EQ(model->player(), nullptr);
    EXPECT_FALSE(model->tickerRunning());
    EXPECT_FALSE(model->errorTimerRunning());

    // Whatever still calls in afterwards finds no player and does nothing.
    model.show(10, Phase::ready());
    // After shutdown these calls find no player, so they change nothing and playback stays off.
    model->togglePlayback();
    model->seekToFraction(0.5);
    model->tick();
    EXPECT_FALSE(model->isPlaying());
}
