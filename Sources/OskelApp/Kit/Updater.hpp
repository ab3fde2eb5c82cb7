#pragma once

// What the update controller drives: the updater of this install, its settings and the events it reports
// while it checks, downloads and installs.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace oskel {

// The events of one update cycle. Every call arrives on the GUI thread.
class UpdaterDelegate {
public:
    // The code of an abort that only means no update was found.
    static constexpr int noUpdateError = 1001;

    virtual ~UpdaterDelegate() = default;

    virtual void found(const QString& version) = 0;
    virtual void notFound() = 0;
    virtual void willDownload(const QString& version) = 0;
    virtual void didDownload(const QString& version) = 0;
    virtual void downloadFailed() = 0;
    virtual void didAbort(int code) = 0;
    virtual void cycleFinished() = 0;
    // True: the application runs `installNow` itself, once it suits.
    virtual bool willInstallOnQuit(const QString& version, std::function<void()> installNow) = 0;
    // True: the relaunch waits until the application runs `relaunch`; false: it happens at once.
    virtual bool shouldPostponeRelaunch(std::function<void()> relaunch) = 0;
};

// An updater: four settings with a change signal each, two kinds of check, and whether it replaces the
// program at all.
class Updater : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The updater of this install. Packages are kept current by the package manager; this is the one
    // place a self-updating kind would be chosen.
    static std::unique_ptr<Updater> forThisInstall();

    // Starts the updater; events go to `delegate` from now on. Called once.
    virtual void start(UpdaterDelegate& delegate) = 0;

    virtual bool canCheckForUpdates() const = 0;
    virtual std::optional<QDateTime> lastCheckDate() const = 0;
    virtual bool automaticallyChecks() const = 0;
    virtual void setAutomaticallyChecks(bool on) = 0;
    virtual bool automaticallyDownloads() const = 0;
    virtual void setAutomaticallyDownloads(bool on) = 0;

    // A check the user asked for.
    virtual void checkForUpdates() = 0;
    // A check without windows of its own.
    virtual void checkInBackground() = 0;

    // Whether this updater replaces the program itself; false when something else keeps it current.
    virtual bool selfUpdating() const = 0;

signals:
    void canCheckForUpdatesChanged();
    void automaticallyChecksChanged();
    void automaticallyDownloadsChanged();
    void lastCheckDateChanged();
};

// The updater of a package install: the package manager keeps Vantor current, so nothing is ever checked,
// downloaded or contacted, both settings stay off and no event is ever reported.
class PackageManagedUpdater final : public Updater {
    Q_OBJECT

public:
    using Updater::Updater;

    void start(UpdaterDelegate&) override {}
    bool canCheckForUpdates() const override { return false; }
    std::optional<QDateTime> lastCheckDate() const override { return std::nullopt; }
    bool automaticallyChecks() const override { return false; }
    void setAutomaticallyChecks(bool) override {}
    bool automaticallyDownloads() const override { return false; }
    void setAutomaticallyDownloads(bool) override {}
    void checkForUpdates() override {}
    void checkInBackground() override {}
    bool selfUpdating() const override { return false; }
};

} // namespace oskel
