/*
 * Mirrors the updater's settings into properties, turns its delegate callbacks into one status,
 * and holds installs or relaunches back until the model is idle. start() makes this object the
 * updater's delegate, wires the updater's four change signals to refresh(), and may begin a
 * background check. Before start(), the setters and the user's check do nothing. A held-back
 * action waits in pendingInstall_: a single-shot timer runs testInstall(), which re-arms itself
 * every retryInterval_ until the policy allows installing, then runs the action once and clears
 * the slot.
 */
#include "Model/UpdateController.hpp"

#include "Files/UpdateInstallPolicy.hpp"
#include "Model/OskelModel.hpp"

namespace oskel {

namespace {

// The policy's interval is converted to milliseconds whatever its unit; duration_cast drops any
// fraction of a millisecond.
std::chrono::milliseconds policyInterval() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(UpdateInstallPolicy::retryInterval);
}

} // namespace

UpdateController::UpdateController(OskelModel& model, QObject* parent)
    : UpdateController(model, Updater::forThisInstall(), policyInterval(), parent) {}

UpdateController::UpdateController(OskelModel& model, std::unique_ptr<Updater> updater,
                                   std::chrono::milliseconds retryInterval, QObject* parent)
    : ObservableState(parent), model_(model), updater_(std::move(updater)), retryInterval_(retryInterval) {
    // Single-shot: each test arms the next wait itself, so a refused test reschedules once and an
    // allowed one ends the chain.
    installWait_.setSingleShot(true);
    connect(&installWait_, &QTimer::timeout, this, &UpdateController::testInstall);
}

UpdateController::~UpdateController() = default;

bool UpdateController::isBusy() const {
    // Any one of the model's own work, playback or a running batch counts as busy and holds an
    // install back.
    return model_.isBusy() || model_.isPlaying() || model_.isBatchRunning();
}

void UpdateController::start() {
    // started_ is set before the updater starts, so only the first call reaches the updater and
    // the connections below.
    if (started_) return;
    started_ = true;
    updater_->start(*this);
    // Direct connections run refresh() within the updater's emit, so the mirrored values are
    // current when the signal returns.
    for (auto signal : {&Updater::canCheckForUpdatesChanged, &Updater::automaticallyChecksChanged,
                        &Updater::automaticallyDownloadsChanged, &Updater::lastCheckDateChanged})
        connect(updater_.get(), signal, this, &UpdateController::refresh, Qt::DirectConnection);
    // One refresh after connecting picks up whatever the updater already holds.
    refresh();
    // An automatic check shows checking at once; a result callback or cycleFinished() replaces it.
    if (updater_->automaticallyChecks()) {
        setStatus(UpdateStatus::checking());
        updater_->checkInBackground();
    }
}

void UpdateController::refresh() {
    assign(canCheckForUpdates_, updater_->canCheckForUpdates(), Prop::canCheckForUpdates);
    assign(automaticallyChecks_, updater_->automaticallyChecks(), Prop::automaticallyChecks);
    assign(automaticallyInstalls_, updater_->automaticallyDownloads(), Prop::automaticallyInstalls);
    assign(lastCheckDate_, updater_->lastCheckDate(), Prop::lastCheckDate);
}

void UpdateController::checkForUpdates() {
    // A check the updater refuses would show "Checking…" until the next start.
    if (!started_ || !canCheckForUpdates_) return;
    setStatus(UpdateStatus::checking());
    updater_->checkForUpdates();
}

void UpdateController::setAutomaticallyChecks(bool on) {
    if (started_) updater_->setAutomaticallyChecks(on);
}

void UpdateController::setAutomaticallyInstalls(bool on) {
    if (started_) updater_->setAutomaticallyDownloads(on);
}

void UpdateController::setStatus(UpdateStatus status) {
    assign(status_, std::move(status), Prop::status);
}

// ---------------------------------------------------------------- held-back installation

void UpdateController::installWhenIdle(std::function<void()> action) {
    // A newer action replaces the one waiting, which never runs, and the wait starts again.
    pendingInstall_ = std::move(action);
    // A zero interval runs the first test on a later event-loop pass, not inside the caller;
    // restarting a running timer resets its wait.
    installWait_.start(0);
}

void UpdateController::testInstall() {
    // Counted whether or not the test lets the action run.
    ++installTests_;
    if (!UpdateInstallPolicy::canInstallNow(isBusy())) {
        installWait_.start(retryInterval_);
        return;
    }
    // The slot is emptied before the action runs, so an action that queues another through
    // installWhenIdle is not cleared afterwards.
    auto action = std::exchange(pendingInstall_, nullptr);
    if (action) action();
}

// ---------------------------------------------------------------- the updater's events

void UpdateController::found(const QString& version) {
    setStatus(UpdateStatus::available(version.toStdString()));
}

void UpdateController::notFound() {
    setStatus(UpdateStatus::upToDate());
}

void UpdateController::willDownload(const QString& version) {
    setStatus(UpdateStatus::downloading(version.toStdString()));
}

void UpdateController::didDownload(const QString& version) {
    setStatus(UpdateStatus::readyToInstall(version.toStdString()));
}

void UpdateController::downloadFailed() {
    setStatus(UpdateStatus::failed());
}

void UpdateController::didAbort(int code) {
    // noUpdateError reads as up to date; any other code turns only a status still at checking into
    // failed, so a found or downloaded status stays.
    if (code == noUpdateError)
        setStatus(UpdateStatus::upToDate());
    else if (status_.kind() == UpdateStatus::Kind::checking)
        setStatus(UpdateStatus::failed());
}

void UpdateController::cycleFinished() {
    // Only a status still at checking falls back to idle; a result set during the cycle stays.
    if (status_.kind() == UpdateStatus::Kind::checking) setStatus(UpdateStatus::idle());
}

bool UpdateController::willInstallOnQuit(const QString& version, std::function<void()> installNow) {
    // The install is queued for the idle wait, and true is returned in every case.
    setStatus(UpdateStatus::readyToInstall(version.toStdString()));
    installWhenIdle(std::move(installNow));
    return true;
}

bool UpdateController::shouldPostponeRelaunch(std::function<void()> relaunch) {
    // When nothing is busy, nothing is queued and false is returned.
    if (!isBusy()) return false;
    installWhenIdle(std::move(relaunch));
    return true;
}

} // namespace oskel
