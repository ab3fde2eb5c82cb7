// The blind test on the model with stand-in engines: the guards, the preparation's texts, failures, stale
// results, the player after it and while switching, and what ends a test.

#include "BlindTestDoubles.hpp"
#include "Kit/Jobs.hpp"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace oskel;
using namespace oskel::test;
using Prop = OskelModel::Prop;
using Engines = std::vector<CleanupEngine>;
using enum CleanupEngine;

namespace {

// Every status text the test showed, in order, without repeats.
struct StatusLog {
    // Texts in arrival order; a ready status is logged as the word "ready" since its text is not
    // compared.
    std::vector<std::string> texts;
    QMetaObject::Connection c;
    explicit StatusLog(OskelModel& m) {
        // The model is the connection's context, so the slot runs in the model's thread and goes
        // if the model goes; only blindTest changes while a test exists are logged.
        c = QObject::connect(&m, &ObservableState::changed, &m, [this, &m](int prop) {
            if (prop != static_cast<int>(Prop::blindTest) || !m.blindTest()) return;
            const auto& s = m.blindTest()->status;
            const std::string text = s.kind == InsightStatus::Kind::ready ? "ready" : s.text;
            // Only a text differing from the last is added, so repeated signals with the same
            // status log once.
            if (texts.empty() || texts.back() != text) texts.push_back(text);
        });
    }
    // The slot captures this, so it must be disconnected before the log is destroyed.
    ~StatusLog() { QObject::disconnect(c); }
};

} // namespace

TEST(BlindTestModel, EachGuardAloneRefusesTheStartSilently) {
    // Each case breaks one precondition and names it for the trace; engines defaults to a valid
    // pair.
    struct Case {
        const char* name;
        std::function<void(BlindRig&)> breakIt;
        Engines engines{clean, apple};
    };
    const std::vector<Case> cases{
        {"nothing wrong (control)", [](BlindRig&) {}},
        {"no recording loaded", [](BlindRig& r) { r->loaded.reset(); }},
        {"no source address", [](BlindRig& r) { r->sourceURL.reset(); }},
        {"no noise-removal model", [](BlindRig& r) { r.state->modelPresent = false; }},
        {"one engine", [](BlindRig&) {}, {clean}},
        {"one engine twice", [](BlindRig&) {}, {apple, apple}},
        {"reading", [](BlindRig& r) { r->setPhase(Phase::loading()); }},
        {"cleaning", [](BlindRig& r) { r->setPhase(Phase::cleaning(0.3)); }},
        {"exporting", [](BlindRig& r) { r->setIsExporting(true); }},
        {"a test being prepared",
         [](BlindRig& r) {
             // A test still working occupies the slot, so a second start must be refused.
             BlindTest held;
             held.status = InsightStatus::working("Cleaning with engine 1 of 2…");
             r->setBlindTest(held);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlindRig rig;
        // Holding the cleans at the gate keeps the control case working long enough to be checked.
        rig.state->cleanGate.close();
        c.breakIt(rig);
        // Snapshots taken before the start: a refusal must leave the test, the signals, the
        // player's calls and the error message unchanged.
        const auto before = rig->blindTest();
        const auto calls = rig.fake.player->calls.size();
        QSignalSpy spy(rig.fake.model.get(), &ObservableState::changed);
        rig->startBlindTest(c.engines);
        // The control shows the rig can otherwise start, so each refusal below comes from its one
        // broken guard.
        if (std::string(c.name) == "nothing wrong (control)") {
            ASSERT_TRUE(rig->blindTest());
            EXPECT_EQ(rig->blindTest()->status, InsightStatus::working("Cleaning with 2 engines…"));
            continue;
        }
        EXPECT_EQ(rig->blindTest(), before);
        EXPECT_EQ(spy.count(), 0);
        EXPECT_EQ(rig.fake.player->calls.size(), calls);
        EXPECT_FALSE(rig->errorMessage());
        // After settling no engine was ever cleaned, so the refusal launched no background work.
        rig.settle();
        EXPECT_TRUE(rig.state->cleanedEngines().empty());
    }
}

TEST(BlindTestModel, TheTextsCountEnginesThenNameEachInTurnNeverAFraction) {
    BlindRig rig;
    StatusLog log(rig.model());
    // The closed gate holds the first clean so its "engine 1 of 2" text can be seen before it
    // finishes.
    rig.state->cleanGate.close();
    rig->startBlindTest({clean, apple});
    // Set by the start itself: the count of engines comes before any engine is named.
    EXPECT_EQ(rig->blindTest()->status.text, "Cleaning with 2 engines…");
    // Preparing does not start playback.
    EXPECT_FALSE(rig->isPlaying());
    ASSERT_TRUE(waitFor([&] { return rig->blindTest()->status.text == "Cleaning with engine 1 of 2…"; }));
    rig.state->cleanGate.open();
    ASSERT_TRUE(
        waitFor([&] { return rig->blindTest()->status.kind == InsightStatus::Kind::ready; }, longWait));
    EXPECT_EQ(log.texts, (std::vector<std::string>{"Cleaning with 2 engines…", "Cleaning with engine 1 of 2…",
                                                   "Cleaning with engine 2 of 2…", "ready"}));
    // One engine after another, each shaped with the captured settings and its own engine.
    EXPECT_EQ(rig.state->cleanedEngines(), (Engines{clean, apple}));
    // Each clean is followed by a shaping with the same engine, in the requested order.
    ASSERT_EQ(rig.state->rendered.size(), 2u);
    EXPECT_EQ(rig.state->rendered[0].engine, clean);
    EXPECT_EQ(rig.state->rendered[1].engine, apple);
    // Each version is shaped with its engine without the engine being written into the model's own
    // settings.
    EXPECT_EQ(rig->sound().engine, SoundSettings::natural.engine); // the settings themselves untouched
}

TEST(BlindTestModel, MoreThanThreeOrRepeatedEnginesKeepTheFirstThreeDistinct) {
    BlindRig rig;
    // Duplicates collapse to their first occurrence and only three are kept: apple, clean, pro,
    // with the second apple and second clean dropped.
    rig.prepare({apple, apple, clean, pro, clean});
    ASSERT_EQ(rig->blindTest()->status.kind, InsightStatus::Kind::ready);
    EXPECT_EQ(rig->blindTest()->engines, (Engines{apple, clean, pro}));
    ASSERT_EQ(rig->blindTest()->candidates.size(), 3u);
    const char* letters[] = {"A", "B", "C"};
    // Letters run A, B, C in candidate order, whatever engines sit there.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(rig->blindTest()->candidates[i].letter, letters[i]);
}

TEST(BlindTestModel, AFailingEngineEndsThePreparationWithItsTitleAndMessage) {
    // fail sets up the failure, text is the expected status text and cleaned lists the engines
    // tried before the preparation stopped.
    struct Case {
        const char* name;
        std::function<void(BlindState&)> fail;
        std::string text;
        Engines cleaned;
    };
    const std::vector<Case> cases{
        {"the second engine's clean",
         [](BlindState& s) {
             // Apple runs second, so clean has already finished when apple fails and both count as
             // tried.
             s.cleanFails[apple] = std::make_exception_ptr(EngineError::voiceIsolationUnavailable());
         },
         "WebRTC Noise Suppression: WebRTC Noise Suppression isn't available on this computer.",
         {clean, apple}},
        {"a clean throwing something else",
         [](BlindState& s) {
             // The thrown text is a path, yet the expected message is built from a different
             // runtime_error, so the shown message must not depend on the thrown text.
             s.cleanFails[clean] = std::make_exception_ptr(std::runtime_error("/secret/path"));
         },
         "Vantor Clean: " + failureMessage(std::make_exception_ptr(std::runtime_error("x"))),
         {clean}},
        {"the shaping",
         [](BlindState& s) { s.renderFails = std::make_exception_ptr(EngineError::couldNotStart()); },
         "Vantor Clean: " + std::string(EngineError::couldNotStart().what()),
         {clean}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlindRig rig;
        c.fail(*rig.state);
        // A position set beforehand, so the check below can show that no seek followed.
        rig->setPosition(0.5);
        // Calls so far; after the failure only a single pause may have been added.
        const auto calls = rig.fake.player->calls;
        rig.prepare({clean, apple});
        rig.settle();
        ASSERT_TRUE(rig->blindTest());
        EXPECT_EQ(rig->blindTest()->status, InsightStatus::failed(c.text));
        EXPECT_TRUE(rig->blindTest()->candidates.empty()); // the earlier version dropped
        EXPECT_FALSE(rig->blindTest()->original);
        EXPECT_EQ(rig.state->cleanedEngines(), c.cleaned); // the remaining engines are not tried
        EXPECT_FALSE(rig->errorMessage());                 // no banner
        // The player only paused at the start: nothing loaded, sought or switched.
        auto expected = calls;
        expected.push_back("pause");
        EXPECT_EQ(rig.fake.player->calls, expected);
        // A failed test is replaced by a new start.
        rig.state->cleanFails.clear();
        rig.state->renderFails = nullptr;
        rig.prepare({clean, apple});
        EXPECT_EQ(rig->blindTest()->status.kind, InsightStatus::Kind::ready);
    }
}

TEST(BlindTestModel, AnotherOpenDuringThePreparationReceivesNothingOfIt) {
    // Runs once where the clean would succeed and once where it would fail, so neither a late
    // result nor a late failure may reach the new recording.
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing" : "succeeding");
        BlindRig rig;
        if (failing) rig.state->cleanFails[clean] = std::make_exception_ptr(EngineError::couldNotStart());
        rig.state->cleanGate.close();
        rig->startBlindTest({clean, apple});
        // waiting == 1 means the first clean is parked inside the gate, so the open arrives
        // mid-preparation.
        ASSERT_TRUE(waitFor([&] { return rig.state->cleanGate.waiting == 1; }));
        rig.openRecording("other.wav");
        EXPECT_FALSE(rig->blindTest());
        // Spying from the open onward: releasing the gate must emit no change of the blindTest
        // property.
        QSignalSpy spy(rig.fake.model.get(), &ObservableState::changed);
        rig.state->cleanGate.open();
        rig.settle();
        EXPECT_FALSE(rig->blindTest());
        // Each changed signal carries the property as its first argument.
        for (const auto& args : spy)
            EXPECT_NE(args.at(0).toInt(), static_cast<int>(Prop::blindTest));
        EXPECT_TRUE(rig.state->cleanGate.sawStop); // the open cancelled the running clean
    }
}

TEST(BlindTestModel, ThePreparationCleansAndShapesOffTheGuiThread) {
    BlindRig rig;
    // Three engines, each cleaned once and shaped once, make the six steps counted below.
    rig.prepare({clean, pro, apple});
    ASSERT_EQ(rig->blindTest()->status.kind, InsightStatus::Kind::ready);
    // Three cleans and three shapings, none of them holding the window.
    EXPECT_EQ(rig.state->stepsOnGuiThread, 0);
    EXPECT_EQ(rig.state->stepsElsewhere, 6);
}

TEST(BlindTestModel, AfterThePreparationThePlayerHoldsAAtThePositionWithoutPlaying) {
    BlindRig rig;
    // The position the player must be sought to once A is loaded.
    rig->setPosition(0.75);
    rig.prepare({clean, apple});
    const BlindTest& t = *rig->blindTest();
    ASSERT_EQ(t.status.kind, InsightStatus::Kind::ready);
    ASSERT_EQ(t.candidates.size(), 2u);
    // The rig's injected order puts clean at letter A.
    EXPECT_EQ(t.candidates[0].engine, clean);
    EXPECT_EQ(t.candidates[0].letter, "A");
    EXPECT_EQ(t.candidates[1].letter, "B");
    EXPECT_NE(t.candidates[0].id, t.candidates[1].id);
    // A is selected but not started.
    EXPECT_EQ(t.playing, std::optional<int>(0));
    EXPECT_TRUE(t.loaded);
    // The player shares A's array (no copy) on both sides, sought to the model's position, not started.
    const auto& p = *rig.fake.player;
    EXPECT_EQ(p.dry, t.candidates[0].samples);
    EXPECT_EQ(p.wet, t.candidates[0].samples);
    ASSERT_FALSE(p.seeks.empty());
    EXPECT_DOUBLE_EQ(p.seeks.back(), 0.75);
    EXPECT_FALSE(p.playing);
    EXPECT_FALSE(rig->isPlaying());
    // The player listens to the after side, where A was loaded.
    EXPECT_EQ(rig->listenMode(), ListenMode::after);
    EXPECT_TRUE(p.after);
    // Every version and the original as long as the recording.
    for (const auto& c : t.candidates)
        EXPECT_EQ(c.samples->size(), rig->loaded->samples->size());
    // The levelled original is as long as the recording too.
    EXPECT_EQ(t.original->size(), rig->loaded->samples->size());
}

TEST(BlindTestModel, PlayBlindSwitchesByCrossfadeAndStartsWhenAsked) {
    struct Case {
        std::optional<int> index;
        bool start;
        int sound; // candidate index, -1 for the original
    };
    // nullopt plays the original; 1 and 0 play those candidates, started or not; 5 is past the two
    // candidates and -2 is negative, and both fall back to the original while playing records the
    // index given.
    const std::vector<Case> cases{{std::nullopt, true, -1}, {1, true, 1}, {1, false, 1}, {5, true, -1},
                                  {-2, false, -1},          {0, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index.value_or(-99));
        BlindRig rig;
        rig.prepare({clean, apple});
        // A copy, so the expected arrays stay reachable whatever playBlind does to the held test.
        const BlindTest t = *rig->blindTest();
        auto& p = *rig.fake.player;
        p.calls.clear();
        // Set on the player directly, so any seek during the switch would change it.
        p.position = 1.25;
        rig->playBlind(c.index, c.start);
        const Samples expected =
            c.sound < 0 ? t.original : t.candidates[static_cast<std::size_t>(c.sound)].samples;
        ASSERT_EQ(p.crossfades.size(), 1u);
        EXPECT_EQ(p.crossfades.back(), expected);
        EXPECT_EQ(p.count("load"), 0);
        EXPECT_EQ(p.count("seek"), 0); // the position is kept
        EXPECT_DOUBLE_EQ(p.position, 1.25);
        // Full strength, no live shaping, listening to the wet side.
        EXPECT_EQ(p.count("setStrength"), 1);
        EXPECT_EQ(p.count("setEnhancement"), 1);
        EXPECT_TRUE(p.after);
        EXPECT_EQ(rig->blindTest()->playing, c.index);
        EXPECT_EQ(rig->isPlaying(), c.start);
        EXPECT_EQ(p.playing, c.start);
    }
}

TEST(BlindTestModel, PlayBlindDoesNothingWithoutAReadyTest) {
    BlindRig rig;
    rig.state->cleanGate.close();
    // With no test at all nothing happens.
    rig->playBlind(0, true); // no test
    rig->startBlindTest({clean, apple});
    // The closed gate keeps this test working, so it is not ready and the call must do nothing
    // either.
    rig->playBlind(0, true); // preparing
    EXPECT_EQ(rig.fake.player->count("crossfade") + rig.fake.player->count("play"), 0);
    EXPECT_EQ(rig->blindTest()->playing, std::nullopt);
    EXPECT_FALSE(rig->isPlaying());
}

TEST(BlindTestModel, CleaningApplyingSettingsOrAFinishedCleanupEndTheTest) {
    struct Case {
        const char* name;
        std::function<void(BlindRig&)> act;
    };
    const std::vector<Case> cases{
        {"startCleaning", [](BlindRig& r) { r->startCleaning(); }},
        {"updatePreview", [](BlindRig& r) { r->updatePreview(); }},
        {"a finished cleanup", [](BlindRig& r) { r->finish(*r->cleaned); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlindRig rig;
        // A finished cleanup first, so cleaned exists for the third case and normal listening has
        // a result to return to.
        rig->cleanAudio();
        ASSERT_TRUE(waitFor([&] { return rig->phase().kind == Phase::Kind::ready; }));
        rig.settle();
        rig.prepare({clean, pro});
        ASSERT_EQ(rig->blindTest()->status.kind, InsightStatus::Kind::ready);
        // A's array, kept to show the player lets go of it once the test ends.
        const Samples a = rig->blindTest()->candidates[0].samples;
        c.act(rig);
        EXPECT_FALSE(rig->blindTest());
        // Normal listening: the player no longer plays the test's sound.
        EXPECT_NE(rig.fake.player->wet, a);
        // Drains jobs started by the action before the rig is destroyed.
        rig.settle();
    }
}

TEST(BlindTestModel, AStopWhileLevellingTheModelGoneOrQuittingApplyNothing) {
    // Stopped after the last version was levelled, before its result reached the model.
    {
        BlindRig rig(20);
        rig->startBlindTest({clean, apple});
        // Both cleans have run; the levelling stages follow.
        ASSERT_TRUE(waitFor([&] { return rig.state->cleanedEngines().size() == 2; }, longWait));
        // Let the stages run without the GUI thread handing on, until the original's levelling is queued.
        for (int round = 0; round < 50 && rig->blindTest()->status.kind == InsightStatus::Kind::working;
             ++round) {
            // Waits until no job runs, then delivers the queued results once; a job running right
            // after means the GUI thread just handed on a levelling.
            ASSERT_TRUE(waitFor([] { return Jobs::user().activeThreadCount() == 0; }, longWait));
            QCoreApplication::sendPostedEvents();
            if (Jobs::user().activeThreadCount() > 0) break; // the next stage (a levelling) is under way
        }
        // Ending the test here means the levelling's result arrives after the test is gone.
        rig->finishBlindTest(std::nullopt);
        rig.settle();
        EXPECT_FALSE(rig->blindTest());
        // No crossfade: the late result was not applied to the player.
        EXPECT_EQ(rig.fake.player->crossfades.size(), 0u);
    }
    // The model destroyed while an engine runs: the preparation ends there.
    {
        BlindRig rig;
        rig.state->cleanGate.close();
        rig->startBlindTest({clean, apple});
        ASSERT_TRUE(waitFor([&] { return rig.state->cleanGate.waiting == 1; }));
        // Destroys the model while the first clean is held in the gate.
        rig.fake.model.reset();
        rig.state->cleanGate.open();
        ASSERT_TRUE(settleJobs());
        // Only the first engine ran; with the model gone the second was never started.
        EXPECT_EQ(rig.state->cleanedEngines(), Engines{clean});
    }
    // Quitting mid-preparation stops the running engine and applies nothing.
    {
        BlindRig rig;
        rig.state->cleanGate.close();
        rig->startBlindTest({clean, apple});
        ASSERT_TRUE(waitFor([&] { return rig.state->cleanGate.waiting == 1; }));
        // Shutdown succeeds while an engine is held and signals that engine to stop.
        EXPECT_TRUE(rig->shutdown());
        EXPECT_TRUE(rig.state->cleanGate.sawStop);
        rig.settle();
        // The test is still held, but no versions were applied to it.
        EXPECT_TRUE(rig->blindTest()->candidates.empty());
        EXPECT_EQ(rig.state->cleanedEngines(), Engines{clean});
    }
}

TEST(BlindTestModel, TheCardsChoicesChangeTheHeldTestInPlace) {
    BlindRig rig;
    // Without a test, choosing a favorite changes nothing.
    rig->setBlindFavorite(1); // no test: nothing
    EXPECT_FALSE(rig->blindTest());
    rig.prepare({clean, apple});
    // A's id before the choices, to show the candidates are kept rather than rebuilt.
    const auto ids = rig->blindTest()->candidates[0].id;
    rig->setBlindFavorite(1);
    EXPECT_EQ(rig->blindTest()->favorite, std::optional<int>(1));
    // A negative index clears the favorite.
    rig->setBlindFavorite(-1);
    EXPECT_EQ(rig->blindTest()->favorite, std::nullopt);
    rig->revealBlindTest();
    EXPECT_TRUE(rig->blindTest()->revealed);
    EXPECT_EQ(rig->blindTest()->candidates[0].id, ids);
    EXPECT_EQ(rig->blindTest()->status.kind, InsightStatus::Kind::ready);
}

TEST(BlindTestModel, ANewTestLetsGoOfTheReadyOnesSoundBeforeItsOwnIsPrepared) {
    // The player held the ready test's A; left there, the next load would free it on the GUI thread.
    for (const bool cleanedFirst : {false, true}) {
        SCOPED_TRACE(cleanedFirst);
        BlindRig rig;
        if (cleanedFirst) {
            rig->cleanAudio();
            ASSERT_TRUE(waitFor([&] { return rig->phase().kind == Phase::Kind::ready; }));
            rig.settle();
        }
        rig.prepare({clean, apple});
        ASSERT_EQ(rig->blindTest()->status.kind, InsightStatus::Kind::ready);
        // Weak pointers: index 0 is the original, then the candidates, so old[1] is A, the array
        // the player holds.
        std::vector<std::weak_ptr<const std::vector<float>>> old{rig->blindTest()->original};
        for (const auto& c : rig->blindTest()->candidates)
            old.emplace_back(c.samples);
        ASSERT_EQ(rig.fake.player->wet, old[1].lock());

        rig.state->cleanGate.close();
        // The closed gate keeps the new test working while the release is checked.
        rig->startBlindTest({clean, apple});
        ASSERT_EQ(rig->blindTest()->status.kind, InsightStatus::Kind::working);
        // The player is back on the recording's own sound, and nothing keeps the old versions.
        const auto& p = *rig.fake.player;
        // Back on the sound of normal listening: the cleaned wet side after a cleanup, else the
        // loaded recording.
        EXPECT_EQ(p.wet, cleanedFirst ? rig->cleaned->wet : rig->loaded->samples);
        EXPECT_EQ(rig->listenMode(), cleanedFirst ? ListenMode::after : ListenMode::before);
        // Waited for rather than checked at once, so the last references may be let go after the
        // start returns.
        EXPECT_TRUE(waitFor([&] {
            return std::all_of(old.begin(), old.end(), [](const auto& w) { return w.expired(); });
        }));
    }
}
