#pragma once

// The application's one front to its updater: the updater's settings mirrored for the Updates page and the
// menu, its events turned into one status, and installing held back while the user is working.

#include "Files/UpdateStatus.hpp"
#include "Kit/ObservableState.hpp"
#include "Kit/Updater.hpp"

#include <QDateTime>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace oskel {

class OskelModel;

// GUI thread only, one per process. Every property signals `changed` only on a real change.
class UpdateController final : public ObservableState, private UpdaterDelegate {
    Q_OBJECT

public:
    enum class Prop { canCheckForUpdates, automaticallyChecks, automaticallyInstalls, lastCheckDate, status };

    // With the updater of this install.
    explicit UpdateController(OskelModel& model, QObject* parent = nullptr);
    // With any updater, and the wait between two idle tests of a held-back installation.
    UpdateController(OskelModel& model, std::unique_ptr<Updater> updater,
                     std::chrono::milliseconds retryInterval, QObject* parent = nullptr);
    ~UpdateController() override;

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    bool automaticallyChecks() const { return automaticallyChecks_; }
    bool automaticallyInstalls() const { return automaticallyInstalls_; }
    const std::optional<QDateTime>& lastCheckDate() const { return lastCheckDate_; }
    const UpdateStatus& status() const { return status_; }

    bool started() const { return started_; }
    // Whether the updater replaces the program; false when the package manager keeps it current.
    bool selfUpdating() const { return updater_->selfUpdating(); }
    // Cleaning, loading, exporting, playing or running a batch.
    bool isBusy() const;

    // Starts the updater and the mirroring; a second call does nothing.
    void start();
    // The user's check: nothing before start() or while the updater cannot check.
    void checkForUpdates();
    // Write the updater's settings (nothing before start()); the shown values follow the updater.
    void setAutomaticallyChecks(bool on);
    void setAutomaticallyInstalls(bool on);

    // For tests: how many idle tests a held-back action has had, and whether one waits.
    int installTests() const { return installTests_; }
    bool hasPendingInstall() const { return static_cast<bool>(pendingInstall_); }

private:
    void refresh();
    void setStatus(UpdateStatus status);
    void installWhenIdle(std::function<void()> action);
    void testInstall();

    void found(const QString& version) override;
    void notFound() override;
    void willDownload(const QString& version) override;
    void didDownload(const QString& version) override;
    void downloadFailed() override;
    void didAbort(int code) override;
    void cycleFinished() override;
    bool willInstallOnQuit(const QString& version, std::function<void()> installNow) override;
    bool shouldPostponeRelaunch(std::function<void()> relaunch) override;

    OskelModel& model_;
    std::unique_ptr<Updater> updater_;
    bool canCheckForUpdates_ = false;
    bool automaticallyChecks_ = false;
    bool automaticallyInstalls_ = false;
    std::optional<QDateTime> lastCheckDate_;
    UpdateStatus status_;
    bool started_ = false;
    QTimer installWait_;
    std::chrono::milliseconds retryInterval_;
    std::function<void()> pendingInstall_;
    int installTests_ = 0;
};

} // namespace oskel
