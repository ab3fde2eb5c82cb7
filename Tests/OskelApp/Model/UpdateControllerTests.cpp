// The update controller against a fake updater: start-up, the mirrored settings, the events of an update
// cycle and the installation held back while the user is busy.

#include "AppTestEnvironment.hpp"
#include "Model/UpdateController.hpp"
#include "StoredModel.hpp"
#include "UpdaterDoubles.hpp"

#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

using StatusKind = UpdateStatus::Kind;
using UpdateProp = UpdateController::Prop;

// The model is built from storage and handed to the controller, so member order matters: updates
// is declared last and destroyed first. The fake updater goes to the controller, a raw pointer
// stays here for driving it, and every changed notification is recorded in notices.
struct Controller {
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    // Not owned; it stays valid while updates, which owns the fake, lives.
    FakeUpdater* updater;
    std::unique_ptr<UpdateController> updates;
    std::vector<UpdateProp> notices;

    explicit Controller(bool automaticChecks = false,
                        std::chrono::milliseconds retry = std::chrono::milliseconds(1)) {
        auto fake = std::make_unique<FakeUpdater>();
        fake->checksAutomatically = automaticChecks;
        // Taken before the move, since fake is empty once it is moved into the controller.
        updater = fake.get();
        updates = std::make_unique<UpdateController>(*model, std::move(fake), retry);
        // The lambda captures this, so a Controller must stay where it was built.
        QObject::connect(updates.get(), &ObservableState::changed,
                         [this](int prop) { notices.push_back(static_cast<UpdateProp>(prop)); });
    }
    // The delegate pointer is dereferenced unchecked; tests call this only after start().
    UpdaterDelegate& events() { return *updater->delegate; }
    int count(UpdateProp prop) const {
        return static_cast<int>(std::count(notices.begin(), notices.end(), prop));
    }
};

// Nothing is read from the updater before start(); start reads it once, and a second start neither
// restarts the updater nor notifies. Each count is 2 because start notifies once when it takes the
// updater's value, the first report changes it again, and the repeated report is no change.
TEST(UpdateController, StartsOnceAndMirrorsTheUpdater) {
    Controller t;
    t.updater->downloadsAutomatically = true;
    t.updater->lastCheck = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    // Nothing is read before start().
    EXPECT_FALSE(t.updates->canCheckForUpdates());
    EXPECT_FALSE(t.updates->automaticallyInstalls());
    EXPECT_FALSE(t.updates->lastCheckDate());
    t.updates->start();
    EXPECT_TRUE(t.updates->started());
    EXPECT_TRUE(t.updates->canCheckForUpdates());
    EXPECT_FALSE(t.updates->automaticallyChecks());
    EXPECT_TRUE(t.updates->automaticallyInstalls());
    EXPECT_EQ(t.updates->lastCheckDate(), t.updater->lastCheck);
    // Automatic checks off: no check, still idle.
    EXPECT_EQ(t.updates->status(), UpdateStatus::idle());
    EXPECT_EQ(t.updater->backgroundChecks, 0);
    // Snapshot of the notices so the second start can be shown to add none.
    const auto notices = t.notices;
    t.updates->start();
    EXPECT_EQ(t.updater->starts, 1);
    EXPECT_EQ(t.notices, notices);
    // Later changes of the updater follow, each once, and only real changes notify.
    t.updater->reportCanCheck(false);
    t.updater->reportCanCheck(false);
    EXPECT_FALSE(t.updates->canCheckForUpdates());
    EXPECT_EQ(t.count(UpdateProp::canCheckForUpdates), 2);
    t.updater->reportLastCheck(std::nullopt);
    t.updater->reportLastCheck(std::nullopt);
    EXPECT_FALSE(t.updates->lastCheckDate());
    EXPECT_EQ(t.count(UpdateProp::lastCheckDate), 2);
}

// With automatic checks on, start makes exactly one background check and shows checking; a second
// start adds none.
TEST(UpdateController, AutomaticChecksStartOneBackgroundCheck) {
    Controller t(true);
    t.updates->start();
    EXPECT_EQ(t.updates->status(), UpdateStatus::checking());
    EXPECT_EQ(t.updater->backgroundChecks, 1);
    EXPECT_EQ(t.updater->userChecks, 0);
    t.updates->start();
    EXPECT_EQ(t.updater->backgroundChecks, 1);
}

// Every call before start is ignored: no check, no settings written, no notice.
TEST(UpdateController, NothingBeforeStart) {
    Controller t;
    t.updates->checkForUpdates();
    t.updates->setAutomaticallyChecks(true);
    t.updates->setAutomaticallyInstalls(true);
    EXPECT_EQ(t.updater->userChecks, 0);
    EXPECT_TRUE(t.updater->checkWrites.empty());
    EXPECT_TRUE(t.updater->downloadWrites.empty());
    EXPECT_EQ(t.updates->status(), UpdateStatus::idle());
    EXPECT_TRUE(t.notices.empty());
}

// With settingsTake false the fake records the writes but does not report them, so the controller
// still shows the old values until report raises the updater's change signal.
TEST(UpdateController, ASetterShowsTheValueOnlyOnceTheUpdaterReportsIt) {
    Controller t;
    t.updates->start();
    t.updater->settingsTake = false;
    t.updates->setAutomaticallyChecks(true);
    t.updates->setAutomaticallyInstalls(true);
    EXPECT_EQ(t.updater->checkWrites, std::vector<bool>{true});
    EXPECT_EQ(t.updater->downloadWrites, std::vector<bool>{true});
    EXPECT_FALSE(t.updates->automaticallyChecks());
    EXPECT_FALSE(t.updates->automaticallyInstalls());
    t.updater->report(t.updater->checksAutomatically, true, &Updater::automaticallyChecksChanged);
    EXPECT_TRUE(t.updates->automaticallyChecks());
    EXPECT_FALSE(t.updates->automaticallyInstalls());
}

// The earlier notFound leaves it up to date, yet a user check still switches to checking and asks
// the updater once.
TEST(UpdateController, TheUserCheckShowsCheckingAndAsksTheUpdater) {
    Controller t;
    t.updates->start();
    t.events().notFound();
    t.updates->checkForUpdates();
    EXPECT_EQ(t.updates->status(), UpdateStatus::checking());
    EXPECT_EQ(t.updater->userChecks, 1);
}

// A status reached through the events, then one more event.
struct Step {
    const char* name;
    std::function<void(UpdaterDelegate&)> before;
    std::function<void(UpdaterDelegate&)> event;
    UpdateStatus expected;
};

// An abort with code 1001 ends up to date from any status. Other codes show failed while checking
// but leave readyToInstall and downloading as they are. cycleFinished returns to idle from
// checking but keeps upToDate and available.
TEST(UpdateController, EventsOfACycle) {
    const auto check = [](UpdaterDelegate&) {}; // the user check is made by the fixture
    const auto ready = [](UpdaterDelegate& d) { d.didDownload("2.2"); };
    const auto available = [](UpdaterDelegate& d) { d.found("2.2"); };
    const std::vector<Step> steps{
        {"found", check, [](UpdaterDelegate& d) { d.found("2.2"); }, UpdateStatus::available("2.2")},
        {"not found", check, [](UpdaterDelegate& d) { d.notFound(); }, UpdateStatus::upToDate()},
        {"not found, then the cycle ends", [](UpdaterDelegate& d) { d.notFound(); },
         [](UpdaterDelegate& d) { d.cycleFinished(); }, UpdateStatus::upToDate()},
        {"the cycle ends while checking", check, [](UpdaterDelegate& d) { d.cycleFinished(); },
         UpdateStatus::idle()},
        {"found, then the cycle ends", available, [](UpdaterDelegate& d) { d.cycleFinished(); },
         UpdateStatus::available("2.2")},
        {"downloading", available, [](UpdaterDelegate& d) { d.willDownload("2.2"); },
         UpdateStatus::downloading("2.2")},
        {"downloaded", available, [](UpdaterDelegate& d) { d.didDownload("2.2"); },
         UpdateStatus::readyToInstall("2.2")},
        {"download failed", available, [](UpdaterDelegate& d) { d.downloadFailed(); },
         UpdateStatus::failed()},
        {"abort 1001 while checking", check, [](UpdaterDelegate& d) { d.didAbort(1001); },
         UpdateStatus::upToDate()},
        {"abort 1001 while available", available, [](UpdaterDelegate& d) { d.didAbort(1001); },
         UpdateStatus::upToDate()},
        {"abort 1001 while ready", ready, [](UpdaterDelegate& d) { d.didAbort(1001); },
         UpdateStatus::upToDate()},
        {"abort 1001 after failing", [](UpdaterDelegate& d) { d.downloadFailed(); },
         [](UpdaterDelegate& d) { d.didAbort(1001); }, UpdateStatus::upToDate()},
        {"another abort while checking", check, [](UpdaterDelegate& d) { d.didAbort(-1); },
         UpdateStatus::failed()},
        {"another abort while ready", ready, [](UpdaterDelegate& d) { d.didAbort(4); },
         UpdateStatus::readyToInstall("2.2")},
        {"another abort while downloading", [](UpdaterDelegate& d) { d.willDownload("2.2"); },
         [](UpdaterDelegate& d) { d.didAbort(4); }, UpdateStatus::downloading("2.2")},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Controller t;
        t.updates->start();
        // Every step starts from a user check, so the status is checking before before runs.
        t.updates->checkForUpdates();
        step.before(t.events());
        step.event(t.events());
        EXPECT_EQ(t.updates->status(), step.expected);
    }
}

// Ready to install with the same version again keeps the status unchanged and sends no notice;
// playing makes it busy, so the install is held and the call returns true.
TEST(UpdateController, ReadyAgainWithTheSameVersionDoesNotNotify) {
    Controller t;
    t.updates->start();
    t.events().didDownload("2.2");
    const int before = t.count(UpdateProp::status);
    t.model->setIsPlaying(true);
    EXPECT_TRUE(t.events().willInstallOnQuit("2.2", [] {}));
    EXPECT_EQ(t.count(UpdateProp::status), before);
}

// Busy while loading, cleaning at any progress, exporting, playing or in a batch; the empty,
// original and ready phases are not busy. The controller need not be started for isBusy.
TEST(UpdateController, BusyWhileLoadingCleaningExportingPlayingOrInABatch) {
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> set;
        bool busy;
    };
    const Case cases[] = {
        {"empty", [](OskelModel&) {}, false},
        {"loading", [](OskelModel& m) { m.setPhase(Phase::loading()); }, true},
        {"cleaning at 0", [](OskelModel& m) { m.setPhase(Phase::cleaning(0)); }, true},
        {"cleaning at 0.5", [](OskelModel& m) { m.setPhase(Phase::cleaning(0.5)); }, true},
        {"original", [](OskelModel& m) { m.setPhase(Phase::original()); }, false},
        {"ready", [](OskelModel& m) { m.setPhase(Phase::ready()); }, false},
        {"exporting", [](OskelModel& m) { m.setIsExporting(true); }, true},
        {"playing",
         [](OskelModel& m) {
             m.setPhase(Phase::ready());
             m.setIsPlaying(true);
         },
         true},
        {"a batch", [](OskelModel& m) { m.setIsBatchRunning(true); }, true},
    };
    for (const Case& c : cases) {
        Controller t;
        c.set(*t.model);
        EXPECT_EQ(t.updates->isBusy(), c.busy) << c.name;
    }
}

// While playing, the install is held and the call returns true; repeated idle tests run nothing
// until playback stops, then the action runs exactly once and no pending test remains.
TEST(UpdateController, InstallAtQuitWaitsUntilPlaybackStopsAndRunsOnce) {
    Controller t;
    t.updates->start();
    t.model->setPhase(Phase::ready());
    t.model->setIsPlaying(true);
    int installs = 0;
    EXPECT_TRUE(t.events().willInstallOnQuit("2.2", [&] { ++installs; }));
    EXPECT_EQ(t.updates->status(), UpdateStatus::readyToInstall("2.2"));
    // Several idle tests while playing run nothing.
    ASSERT_TRUE(waitFor([&] { return t.updates->installTests() >= 3; }));
    EXPECT_EQ(installs, 0);
    EXPECT_TRUE(t.updates->hasPendingInstall());
    t.model->setIsPlaying(false);
    ASSERT_TRUE(waitFor([&] { return installs == 1; }));
    EXPECT_FALSE(t.updates->hasPendingInstall());
    // No test is left waiting that could run it again.
    const int tests = t.updates->installTests();
    t.events().cycleFinished();
    QCoreApplication::processEvents();
    EXPECT_EQ(t.updates->installTests(), tests);
    EXPECT_EQ(installs, 1);
}

// Even when idle, the action is not run inside the updater's call but on a later turn, after one
// test.
TEST(UpdateController, AnActionGivenWhileIdleRunsOnALaterTurn) {
    Controller t;
    t.updates->start();
    int installs = 0;
    EXPECT_TRUE(t.events().willInstallOnQuit("2.2", [&] { ++installs; }));
    EXPECT_EQ(installs, 0); // never inside the updater's call
    ASSERT_TRUE(waitFor([&] { return installs == 1; }));
    EXPECT_EQ(t.updates->installTests(), 1);
}

// A second held action replaces the first, so only the relaunch runs once exporting stops.
TEST(UpdateController, OnlyTheLaterOfTwoActionsRuns) {
    Controller t;
    t.updates->start();
    t.model->setIsExporting(true);
    std::vector<std::string> ran;
    EXPECT_TRUE(t.events().willInstallOnQuit("2.2", [&] { ran.push_back("install"); }));
    ASSERT_TRUE(waitFor([&] { return t.updates->installTests() >= 2; }));
    EXPECT_TRUE(t.events().shouldPostponeRelaunch([&] { ran.push_back("relaunch"); }));
    t.model->setIsExporting(false);
    ASSERT_TRUE(waitFor([&] { return !ran.empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, std::vector<std::string>{"relaunch"});
}

// While idle, a relaunch is not postponed: the call returns false, nothing is kept pending, and
// the controller never runs the action itself.
TEST(UpdateController, ARelaunchWhileIdleHappensAtOnceAndNothingIsKept) {
    Controller t;
    t.updates->start();
    int relaunches = 0;
    EXPECT_FALSE(t.events().shouldPostponeRelaunch([&] { ++relaunches; }));
    EXPECT_FALSE(t.updates->hasPendingInstall());
    QCoreApplication::processEvents();
    EXPECT_EQ(relaunches, 0);
    EXPECT_EQ(t.updates->installTests(), 0);
}

// Built without an updater: not self-updating; start sets started, but checks and settings stay
// off and the status stays idle.
TEST(UpdateController, ThePackageManagersUpdaterNeverChecks) {
    Storage storage;
    auto model = storage.makeModel();
    UpdateController updates(*model);
    EXPECT_FALSE(updates.selfUpdating());
    updates.start();
    updates.checkForUpdates();
    updates.setAutomaticallyChecks(true);
    updates.setAutomaticallyInstalls(true);
    EXPECT_TRUE(updates.started());
    EXPECT_FALSE(updates.canCheckForUpdates());
    EXPECT_FALSE(updates.automaticallyChecks());
    EXPECT_FALSE(updates.automaticallyInstalls());
    EXPECT_FALSE(updates.lastCheckDate());
    // A check that can't happen never shows as under way.
    EXPECT_EQ(updates.status(), UpdateStatus::idle());
}

// While the updater cannot check, a user check asks nothing and the status stays idle.
TEST(UpdateController, NoCheckWhileTheUpdaterCannotCheck) {
    Controller t;
    t.updater->canCheck = false;
    t.updates->start();
    t.updates->checkForUpdates();
    EXPECT_EQ(t.updater->userChecks, 0);
    EXPECT_EQ(t.updates->status(), UpdateStatus::idle());
}

} // namespace
