// The insight runs after an open and after every cleaned result, on stand-in heavy steps that can be held,
// failed and watched, plus one run of the real engines; the "new" marker and listening to a place.

#include "AppTestEnvironment.hpp"
#include "Insights/SoundLabels.hpp"
#include "Kit/AppArgs.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"
#include "Speech/SpeechWords.hpp"
#include "TestSupport.hpp"
#include "Transcript/SpeechRanges.hpp"
#include "Values/EngineError.hpp"

#include <QCoreApplication>
#include <QLocale>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

using namespace oskel;
using namespace oskel::test;
using Status = InsightStatus;

namespace {

// The working statuses the model shows while a run is in flight; tests compare against these exact
// texts, so a change to the model's wording must be made here too.
const Status listening = Status::working("Listening for background sounds…");
const Status writingDown = Status::working("Writing down what's said…");
const Status checking = Status::working("Checking every word…");

// A door a stand-in waits at until the test opens it; a stop request ends the wait with Cancelled and is
// remembered.
struct RunGate {
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    // Counts threads currently inside pass(), parked or not; tests poll it to know a job has
    // reached the gate.
    std::atomic<int> waiting{0};
    // Counts waits that ended in Cancelled; each stop-ended pass adds one.
    std::atomic<int> sawStop{0};

    void close() {
        std::lock_guard lock(m);
        closed = true;
    }
    // Returns once every waiter has left, so a settle after it never counts one as still parked.
    void open() {
        {
            std::lock_guard lock(m);
            closed = false;
        }
        cv.notify_all();
        waitFor([this] { return waiting == 0; }, longWait);
    }
    // Parks while the gate is closed. The wait polls every 1 ms because the stop token is not tied
    // to the condition variable, so a stop request is seen within about a millisecond without any
    // notify. The waiting count drops before Cancelled is thrown, so open() never waits on a
    // thread that has already left.
    void pass(const std::stop_token& stop) {
        std::unique_lock lock(m);
        ++waiting;
        while (closed) {
            if (stop.stop_requested()) {
                --waiting;
                ++sawStop;
                throw Cancelled{};
            }
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        --waiting;
    }
};

// The sound of one run: its first sample tells the stand-ins which run it is.
constexpr float originalMark = 0.25f, cleanedMark = 0.5f, secondCleanedMark = 0.75f;
Samples markedSound(float mark, double seconds = 2) {
    std::vector<float> s(static_cast<std::size_t>(seconds * OskelModel::sampleRate), 0.0f);
    s[0] = mark;
    return makeSamples(std::move(s));
}

// Splits on single spaces into words 0.4 s long that start every 0.5 s, with 0.9 as the last
// field; "one two" gives one at 0–0.4 s and two at 0.5–0.9 s. When no space is left, find returns
// npos and the min clamps the end to the text's size.
Transcript words(const std::string& text) {
    std::vector<TranscriptWord> w;
    double t = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        w.emplace_back(text.substr(start, end - start), t, t + 0.4, 0.9);
        t += 0.5;
        start = end + 1;
    }
    return Transcript(std::move(w), "en_US");
}

// The stand-in heavy steps. Each run's transcript is told by its sound's mark; gates hold each kind.
struct Steps {
    std::mutex m;
    std::vector<std::thread::id> threads;
    // Each locale the model passed to transcribe, in call order.
    std::vector<std::string> locales;
    RunGate labelGate, originalGate, cleanedGate;
    std::atomic<int> labels{0}, transcriptions{0};
    // When set, labelling throws this after passing its gate.
    std::optional<std::exception_ptr> labelFails;
    // Keyed by sound mark: a transcription of that run throws the stored error after its gate.
    std::map<float, std::exception_ptr> transcribeFails;
    // Each run gets a different word count, so a test can tell which run's transcript is shown.
    std::map<float, Transcript> transcripts{{originalMark, words("one two three four")},
                                            {cleanedMark, words("one two")},
                                            {secondCleanedMark, words("one two three")}};

    void record() {
        std::lock_guard lock(m);
        threads.push_back(std::this_thread::get_id());
    }
    // Takes the lock because worker threads may still be appending.
    bool anyOn(std::thread::id id) {
        std::lock_guard lock(m);
        return std::find(threads.begin(), threads.end(), id) != threads.end();
    }

    // Replaces the model's profile, labelling and transcription services; the profile uses the
    // real measurement.
    void install(ModelServices& s) {
        s.measureProfile = [this](std::span<const float> samples) {
            record();
            return RecordingProfile::measure(samples, OskelModel::sampleRate);
        };
        // The model's stop token is ignored and a default token is passed, which can never be
        // stopped, so a held labelling job leaves its gate only through open(). It reports no
        // sound windows.
        s.labelSounds = [this](std::span<const float>, std::stop_token) {
            record();
            ++labels;
            labelGate.pass({});
            if (labelFails) std::rethrow_exception(*labelFails);
            return std::vector<SoundWindow>{};
        };
        s.transcribe = [this](std::span<const float> samples, const std::string& locale,
                              std::stop_token stop) {
            record();
            ++transcriptions;
            {
                std::lock_guard lock(m);
                locales.push_back(locale);
            }
            // An empty sound reads as mark 0.
            const float mark = samples.empty() ? 0 : samples[0];
            (mark == originalMark ? originalGate : cleanedGate).pass(stop);
            // The failure is raised only after the gate, so a held run can be made to fail once it
            // is released.
            if (auto f = transcribeFails.find(mark); f != transcribeFails.end())
                std::rethrow_exception(f->second);
            return transcripts.at(mark);
        };
    }
};

// A model showing a two-second recording, on the fake player and the stand-in steps.
struct Runs {
    FakeModel fake;
    std::shared_ptr<Steps> steps = std::make_shared<Steps>();

    Runs() {
        steps->install(fake->services);
        fake.show(2);
        fake->loaded = LoadedRecording{markedSound(originalMark), 0, 0, 0};
    }
    // Opens every gate before settling; a job still parked would otherwise keep the settle
    // waiting.
    ~Runs() {
        for (RunGate* g : {&steps->labelGate, &steps->originalGate, &steps->cleanedGate})
            g->open();
        settleJobs();
    }
    OskelModel& model() const { return *fake.model; }
    OskelModel* operator->() const { return fake.model.get(); }

    void original() const { model().startOriginalInsights(markedSound(originalMark)); }
    // A shown cleaned result, as finish() leaves it.
    void cleaned(float mark = cleanedMark) const {
        model().setIsCleaned(true);
        model().setPhase(Phase::ready());
        model().startCleanedInsights(markedSound(mark));
    }
    // Jobs end, except those held at a gate.
    void settle() const {
        // The lambda sums the jobs parked at the three gates and is handed to settleJobs along
        // with the wait.
        ASSERT_TRUE(settleJobs(
            [s = steps] { return s->labelGate.waiting + s->originalGate.waiting + s->cleanedGate.waiting; }));
    }
    // "(none)" when no transcript is shown, the text the case tables expect.
    std::string shown() const { return model().transcript() ? model().transcript()->text() : "(none)"; }
};

// Wraps any exception value so a test can store it in labelFails or transcribeFails.
std::exception_ptr errorOf(auto e) {
    return std::make_exception_ptr(e);
}

} // namespace

TEST(InsightRuns, StatusesThroughBothRuns) {
    const std::string noSpeech = "No speech was heard in this recording.";
    struct Case {
        const char* name;
        std::function<void(Steps&)> given;
        bool cleanAfter;
        Status sounds, transcript, wordCheck;
        std::string shown;
    };
    // cleanAfter decides whether a cleaned run follows the original; without one the word check
    // stays idle.
    const std::vector<Case> cases = {
        {"both succeed", [](Steps&) {}, true, Status::ready(), Status::ready(), Status::ready(), "one two"},
        {"no cleanup: the word check waits", [](Steps&) {}, false, Status::ready(), Status::ready(),
         Status::idle(), "one two three four"},
        {"labelling fails, the transcript still comes",
         [](Steps& s) { s.labelFails = errorOf(SoundClassifierError("no file /x/model.onnx")); }, false,
         Status::failed(
             "Vantor couldn't listen for background sounds: The sound classifier couldn't be loaded."),
         Status::ready(), Status::idle(), "one two three four"},
        {"the original's transcription fails with nothing shown",
         [](Steps& s) {
             // A nothing-heard failure on the original makes both the transcript and the word
             // check show the no-speech text.
             s.transcribeFails[originalMark] =
                 errorOf(SpeechWords::Failure(SpeechWords::Failure::Case::nothingHeard));
         },
         false, Status::ready(), Status::failed(noSpeech), Status::failed(noSpeech), "(none)"},
        // The cleaned transcript is shown; without the original's the check says why it cannot run.
        {"the original fails, the cleaned succeeds",
         [](Steps& s) {
             s.transcribeFails[originalMark] =
                 errorOf(SpeechWords::Failure(SpeechWords::Failure::Case::nothingHeard));
         },
         true, Status::ready(), Status::ready(), Status::failed(noSpeech), "one two"},
        {"the cleaned fails with the original shown",
         [](Steps& s) {
             // A cleaned run that cannot start leaves the original's transcript shown and ready;
             // only the word check fails, with the engine error's message.
             s.transcribeFails[cleanedMark] = errorOf(EngineError(EngineError::Case::couldNotStart));
         },
         true, Status::ready(), Status::ready(),
         Status::failed(EngineError(EngineError::Case::couldNotStart).message()), "one two three four"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runs r;
        c.given(*r.steps);
        r.original();
        // These statuses are set as soon as the run starts, before any job has run.
        EXPECT_EQ(r->soundsStatus(), listening);
        EXPECT_EQ(r->transcriptStatus(), writingDown);
        EXPECT_EQ(r->wordCheckStatus(), Status::idle());
        r.settle();
        if (c.cleanAfter) {
            r.cleaned();
            // Starting a cleaned run sets the word check working at once.
            EXPECT_EQ(r->wordCheckStatus(), checking);
            r.settle();
        }
        EXPECT_EQ(r->soundsStatus(), c.sounds);
        EXPECT_EQ(r->transcriptStatus(), c.transcript);
        EXPECT_EQ(r->wordCheckStatus(), c.wordCheck);
        EXPECT_EQ(r.shown(), c.shown);
        EXPECT_TRUE(r->recordingProfile().has_value());
        // Sound windows are present exactly when the sounds status is ready.
        EXPECT_EQ(r->sounds().has_value(), c.sounds == Status::ready());
        EXPECT_FALSE(r->errorMessage().has_value());
        // The original's four words and the cleaned run's two differ, so a finished check has
        // issues to list.
        if (c.wordCheck == Status::ready()) {
            ASSERT_FALSE(r->wordIssues().empty());
        }
    }
}

TEST(InsightRuns, TheCleanedTranscriptFirstStaysShown) {
    Runs r;
    // Holding the original's transcription lets the cleaned transcript land first.
    r.steps->originalGate.close();
    r.original();
    r.cleaned();
    EXPECT_EQ(r->transcriptStatus(), writingDown); // no transcript is shown yet
    r.settle();
    EXPECT_EQ(r.shown(), "one two");
    EXPECT_EQ(r->transcriptStatus(), Status::ready());
    // The check needs both transcripts, so it keeps working while the original's is held.
    EXPECT_EQ(r->wordCheckStatus(), checking); // the original's words are still missing
    r.steps->originalGate.open();
    r.settle();
    // The original's words landing later do not replace the cleaned words already shown.
    EXPECT_EQ(r.shown(), "one two");
    ASSERT_TRUE(r->originalTranscript());
    EXPECT_EQ(r->originalTranscript()->text(), "one two three four");
    EXPECT_EQ(r->wordCheckStatus(), Status::ready());
    EXPECT_FALSE(r->wordIssues().empty());
    // Quieter pauses follow the original's words.
    EXPECT_EQ(r->speechRanges(), QuietPauses::speech(*r->originalTranscript()));
}

TEST(InsightRuns, ANewOpenDropsWhatTheOldRunsDeliver) {
    Runs r;
    // Labelling and the cleaned transcription stay parked, so both land only after the reset.
    r.steps->labelGate.close();
    r.steps->cleanedGate.close();
    r.original();
    r.cleaned();
    r.settle();
    r->resetInsights(); // what every open does first
    // A copy of the cleaned run's handle taken after the reset, checked below for a stop request.
    const auto handlesBefore = r->cleanedInsightsJob;
    r.steps->labelGate.open();
    r.steps->cleanedGate.open();
    r.settle();
    // Results delivered after the reset are dropped, so every status stays idle and no value comes
    // back.
    EXPECT_EQ(r->soundsStatus(), Status::idle());
    EXPECT_EQ(r->transcriptStatus(), Status::idle());
    EXPECT_EQ(r->wordCheckStatus(), Status::idle());
    EXPECT_FALSE(r->recordingProfile() || r->sounds() || r->transcript() || r->originalTranscript());
    EXPECT_TRUE(handlesBefore.stopRequested());
    EXPECT_EQ(r.steps->transcriptions, 1); // the original's transcription never started
}

TEST(InsightRuns, AReRenderStopsTheFirstCleanedRun) {
    Runs r;
    r.original();
    r.settle();
    r.steps->cleanedGate.close();
    r.cleaned(cleanedMark);
    // Waits until the first cleaned run is parked, so the second start meets a run still in
    // flight.
    ASSERT_TRUE(waitFor([&] { return r.steps->cleanedGate.waiting == 1; }));
    r.cleaned(secondCleanedMark);
    // The second start requests a stop on the first run, which the gate turns into Cancelled.
    ASSERT_TRUE(waitFor([&] { return r.steps->cleanedGate.sawStop == 1; }));
    r.steps->cleanedGate.open();
    r.settle();
    // The second cleaned run's three words are the ones shown.
    EXPECT_EQ(r.shown(), "one two three");
    EXPECT_EQ(r->wordCheckStatus(), Status::ready());
}

TEST(InsightRuns, NothingUnderTheWorkspaceCapture) {
    const auto saved = AppArgs::processArguments();
    // Runs started under this argument must not call labelling or transcription; the saved
    // arguments are restored before settling so later tests run normally.
    AppArgs::setProcessArguments({"--capture-workspace"});
    Runs r;
    r.original();
    r.cleaned();
    AppArgs::setProcessArguments(saved);
    r.settle();
    EXPECT_EQ(r.steps->labels + r.steps->transcriptions, 0);
    EXPECT_EQ(r->soundsStatus(), Status::idle());
    EXPECT_EQ(r->transcriptStatus(), Status::idle());
    EXPECT_EQ(r->wordCheckStatus(), Status::idle());
}

TEST(InsightRuns, HeavyStepsRunOffTheGuiThreadInTheUsersLanguage) {
    Runs r;
    r.original();
    r.cleaned();
    r.settle();
    // One transcription for the original and one for the cleaned sound.
    EXPECT_EQ(r.steps->transcriptions, 2);
    // No heavy step ran on the test's own thread, which drives the model here.
    EXPECT_FALSE(r.steps->anyOn(std::this_thread::get_id()));
    // Locks because worker threads wrote locales.
    std::lock_guard lock(r.steps->m);
    for (const auto& locale : r.steps->locales)
        EXPECT_EQ(locale, QLocale::system().name().toStdString());
}

TEST(InsightRuns, TheModelDestroyedWithBothRunsInFlight) {
    // Held by pointer so the model can be destroyed mid-run and the Runs object afterwards.
    auto r = std::make_unique<Runs>();
    auto steps = r->steps;
    steps->labelGate.close();
    steps->cleanedGate.close();
    r->original();
    r->cleaned();
    // Both the labelling job and the cleaned transcription are parked before the model goes.
    ASSERT_TRUE(waitFor([&] { return steps->labelGate.waiting + steps->cleanedGate.waiting == 2; }));
    r->fake.model.reset(); // the continuations hold the model weakly
    steps->labelGate.open();
    steps->cleanedGate.open();
    // Released jobs must finish without touching the destroyed model.
    EXPECT_TRUE(settleJobs());
    // Its destructor opens the gates and settles once more.
    r.reset();
}

TEST(InsightRuns, ShutdownMidTranscriptionDrainsThePools) {
    Runs r;
    r.original();
    r.settle();
    r.steps->cleanedGate.close();
    r.cleaned();
    ASSERT_TRUE(waitFor([&] { return r.steps->cleanedGate.waiting == 1; }));
    // Shutdown must stop the parked transcription, which sees the stop at its gate.
    EXPECT_TRUE(r->shutdown(longWait));
    EXPECT_EQ(r.steps->cleanedGate.sawStop, 1);
    // No result lands after the stop, so the word check keeps its working status.
    EXPECT_EQ(r->wordCheckStatus(), checking);
}

TEST(InsightTabs, TheNewMarker) {
    using Tab = InsightTab;
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> given;
        Tab tab;
        bool news;
    };
    const auto transcriptReady = [](OskelModel& m) {
        m.setTranscript(words("hello there"));
        m.setTranscriptStatus(Status::ready());
    };
    const std::vector<Case> cases = {
        {"words, ready", transcriptReady, Tab::words, true},
        {"captions, ready", transcriptReady, Tab::captions, true},
        {"words, seen",
         [&](OskelModel& m) {
             transcriptReady(m);
             m.setSeenInsightTabs({Tab::words});
         },
         Tab::words, false},
        {"words, selected",
         [&](OskelModel& m) {
             transcriptReady(m);
             m.setInsightTab(Tab::words);
         },
         Tab::words, false},
        {"words, still working",
         [](OskelModel& m) {
             m.setTranscript(words("hello"));
             m.setTranscriptStatus(writingDown);
         },
         Tab::words, false},
        {"words, empty transcript",
         [](OskelModel& m) {
             m.setTranscript(Transcript({}, "en_US"));
             m.setTranscriptStatus(Status::ready());
         },
         Tab::words, false},
        {"tighten, even with suggestions",
         [&](OskelModel& m) {
             // A text full of fillers, so Tighten has suggestions; it still shows no marker.
             m.setRecognizedTranscript(words("um so um well um yes"));
             m.refreshCorrectedTranscript();
             m.setTranscriptStatus(Status::ready());
         },
         Tab::tighten, false},
        {"check, ready", [](OskelModel& m) { m.setWordCheckStatus(Status::ready()); }, Tab::check, false},
        {"sounds, ready", [](OskelModel& m) { m.setSoundsStatus(Status::ready()); }, Tab::sounds, false},
        {"notes, ready",
         [](OskelModel& m) {
             // Notes are marked new only when notes exist; a ready status alone is not enough.
             m.setShowNotes(ShowNotes{});
             m.setShowNotesStatus(Status::ready());
         },
         Tab::notes, true},
        {"notes, ready without notes", [](OskelModel& m) { m.setShowNotesStatus(Status::ready()); },
         Tab::notes, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel m;
        // Check is selected before the reset, so it starts as a seen tab.
        m->setInsightTab(InsightTab::check);
        m->resetInsights(); // seen: the selected tab
        c.given(*m.model);
        EXPECT_EQ(m->hasNews(c.tab), c.news);
    }
}

TEST(InsightTabs, ListenAtAPlace) {
    struct Case {
        const char* name;
        Phase phase;
        bool cleaned, original;
        bool acts;
        ListenMode mode;
    };
    const std::vector<Case> cases = {
        {"before cleaning, cleaned asked", Phase::original(), false, false, true, ListenMode::before},
        {"cleaned, the cleaned sound", Phase::ready(), true, false, true, ListenMode::after},
        {"cleaned, the original", Phase::ready(), true, true, true, ListenMode::before},
        {"empty", Phase::empty(), false, false, false, ListenMode::before},
        {"loading", Phase::loading(), false, false, false, ListenMode::before},
        {"cleaning", Phase::cleaning(0.5), false, false, false, ListenMode::before},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel m;
        m.show(10, c.phase);
        m->setListenMode(ListenMode::before);
        m->setIsCleaned(c.cleaned);
        // Cleared so that, in the cases that do nothing, any player call listen() makes would show
        // up.
        m.player->calls.clear();
        // Asks for the place at 0.4 s, on the original sound when c.original is true; it acts only
        // in the original and ready phases.
        m->listen(0.4, c.original);
        EXPECT_EQ(m->listenMode(), c.mode);
        EXPECT_EQ(m->isPlaying(), c.acts);
        if (c.acts) {
            ASSERT_FALSE(m.player->seeks.empty());
            // For a place at 0.4 s the expected last seek is 0.
            EXPECT_EQ(m.player->seeks.back(), 0);
        } else {
            EXPECT_TRUE(m.player->calls.empty());
        }
    }
}

TEST(InsightTabs, LoopAroundKeepsInsideTheRecording) {
    FakeModel m;
    m.show(1.3);
    // Asks for a loop around 0.2–1.0 s on a 1.3 s recording; the expected loop is clamped to 0 and
    // 1.3.
    m->loopAround(0.2, 1.0);
    ASSERT_TRUE(m->loop().has_value());
    EXPECT_DOUBLE_EQ(m->loop()->start, 0);
    EXPECT_DOUBLE_EQ(m->loop()->end, 1.3);
    EXPECT_TRUE(m->isPlaying());
}

// Looping a place from a playhead past it, or well before it, starts at the place: playback only jumps back
// at the loop's end, so it would play on. A playhead inside the place stays where it is.
TEST(InsightTabs, LoopAroundStartsAtThePlaceFromAPlayheadOutsideIt) {
    const struct {
        double playhead;
        bool playing;
        double expected;
    } cases[] = {{30, true, 9.5}, {30, false, 9.5}, {2, true, 9.5}, {10.2, true, 10.2}, {11.4, true, 11.4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.playhead) + (c.playing ? " playing" : " paused"));
        FakeModel m;
        m.show(60);
        m->seekToSeconds(c.playhead);
        // Playback starts here only in the playing cases; the loop must start it in the paused
        // case too.
        if (c.playing) m->togglePlayback();
        m->loopAround(10, 11);
        ASSERT_TRUE(m->loop().has_value());
        EXPECT_NEAR(m->position(), c.expected, 1e-3);
        EXPECT_TRUE(m->loop()->contains(m->position()));
        EXPECT_TRUE(m->isPlaying());
    }
}

// A landing transcript's shown words, Tighten suggestions, carried approvals and word check come either
// as worked out in the speech job or, when their inputs changed meanwhile, from the GUI thread: both
// paths end in the same state.
TEST(InsightRuns, DerivedValuesMatchWhetherTheInputsChangedOrNot) {
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> change;
    };
    const std::vector<Case> cases = {
        {"a word fix", [](OskelModel& m) { m.setWordFixes({WordFix(Uuid::random(), "so", "and so")}); }},
        {"a corrected sentence", [](OskelModel& m) { EXPECT_TRUE(m.replaceWords("we", "they", false)); }},
        {"the duration", [](OskelModel& m) { m.setDuration(9); }},
        {"the approvals", [](OskelModel& m) { m.changeCuts({}); }},
        {"the original's words", [](OskelModel& m) { m.setOriginalTranscript(words("um so we uh go")); }},
        {"the suggestions",
         [](OskelModel& m) {
             auto fewer = m.cutSuggestions();
             fewer.pop_back();
             m.setCutSuggestions(fewer);
         }},
    };
    const auto prepare = [](Runs& r) {
        // The original repeats "we" and the cleaned words drop one, so the cleaned transcript's
        // words change against the original's.
        r.steps->transcripts[originalMark] = words("um so we we go uh now");
        r.steps->transcripts[cleanedMark] = words("um so we go uh now");
        r->setDuration(4);
        r.original();
        r.settle();
        TextSet all;
        for (const auto& s : r->cutSuggestions())
            all.insert(s.id());
        // All of at least three suggestions are approved, so there is an approval history to
        // compare and undo.
        ASSERT_GE(all.size(), 3u);
        r->changeCuts(all);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Inputs changed while the cleaned words are recognised: the GUI thread works everything out.
        Runs changed;
        prepare(changed);
        changed.steps->cleanedGate.close();
        changed.cleaned();
        // The cleaned run is held at its gate while the inputs change.
        ASSERT_TRUE(waitFor([&] { return changed.steps->cleanedGate.waiting == 1; }));
        const int before = changed->derivedOffGuiLandings;
        c.change(changed.model());
        changed.steps->cleanedGate.open();
        changed.settle();
        // Fewer than two values were taken from the job, so the GUI thread worked out at least
        // one.
        EXPECT_LT(changed->derivedOffGuiLandings - before, 2);

        // The same inputs from the start: the job's values are taken.
        Runs unchanged;
        prepare(unchanged);
        c.change(unchanged.model());
        const int fastBefore = unchanged->derivedOffGuiLandings;
        unchanged.cleaned();
        unchanged.settle();
        // With no change during the run, both values come from the job.
        EXPECT_EQ(unchanged->derivedOffGuiLandings - fastBefore, 2);

        const OskelModel& a = changed.model();
        const OskelModel& b = unchanged.model();
        EXPECT_EQ(a.recognizedTranscript(), b.recognizedTranscript());
        EXPECT_EQ(a.transcript(), b.transcript());
        EXPECT_EQ(a.corrections(), b.corrections());
        EXPECT_EQ(a.transcriptStatus(), b.transcriptStatus());
        EXPECT_EQ(a.cutSuggestions(), b.cutSuggestions());
        EXPECT_EQ(a.approvedCutIDs(), b.approvedCutIDs());
        EXPECT_EQ(a.wordIssues(), b.wordIssues());
        EXPECT_EQ(a.wordCheckStatus(), b.wordCheckStatus());
        EXPECT_EQ(a.translatedCaptions(), b.translatedCaptions());
        EXPECT_FALSE(a.cutSuggestions().empty());
        // The carried approval history too.
        changed->undoCuts();
        unchanged->undoCuts();
        EXPECT_EQ(a.approvedCutIDs(), b.approvedCutIDs());
    }
}
