#pragma once

// The running application: the model, the updater and the main window, from launch to quit.

#include "Kit/AppArgs.hpp"
#include "Model/OskelModel.hpp"

#include <QObject>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace oskel {

class InstanceServer;
class MainWindow;
class UpdateController;

// What the process runs once the application object exists: the one model, the updater, the window and
// the launch steps around showing it.
class VantorApplication final : public QObject {
    Q_OBJECT

public:
    VantorApplication(AppArgs args, ModelStorage storage,
                      std::unique_ptr<PlayerPort> player = std::make_unique<LivePlayerPort>());
    ~VantorApplication() override;

    OskelModel& model() { return *model_; }
    UpdateController& updates() { return *updates_; }
    MainWindow& window() { return *window_; }

    // Files handed over by a later start of Vantor open here.
    void serve(InstanceServer& server);

    // Applies the appearance, shows the window, and queues what follows: the finished-launching steps,
    // the launch task (from the first show) and the files named on the command line.
    void launch();

    // Every file the desktop or a later start hands over, passed to the model's open() in turn (so the
    // last one stays open); with `enhance`, the Enhance page shows first.
    void openFiles(const std::vector<std::filesystem::path>& files, bool enhance = false);
    // The launch task: the earlier version's data, the updater, then the last recording when asked; under
    // --capture-workspace the capture alone, which ends the process itself.
    void runLaunchTask();
    // The launch task's steps, each calling its own part of the application; tests put recorders around
    // them to see their order.
    struct LaunchSteps {
        std::function<void()> prepareMigration;
        std::function<void()> startUpdates;
        std::function<void()> reopenLastRecording;
        std::function<void()> capture;
    };
    LaunchSteps& launchSteps() { return launchSteps_; }
    // At quit: the window's frame is kept, every job and speech model load stops and is waited for (at most
    // Jobs::shutdownWait in all) and the preferences are written out.
    void finish();
    // After finish(): whether every job and load ended within that wait. When one did not, the program must
    // end without its static destructors, which would free data under it: endNow().
    bool workEnded() const { return workEnded_; }
    // Ends the process at once with `status`, after finish() saved what must be saved: files still being
    // written are removed, standard output and error flushed, and no static destructor runs.
    [[noreturn]] static void endNow(int status);
    // The window's size, place and maximised state into the preferences, and back; never under the
    // capture. Launching fits the window, restored or not, to its screen.
    void saveWindowFrame();
    void restoreWindowFrame();

    // The finished-launching step's last call, never under the capture: the offer to move a copy started
    // from Downloads. Tests put a recorder in its place.
    std::function<void()>& moveOffer() { return moveOffer_; }
    // The answer to stopRequested() until someone takes it over: quit in order.
    QMetaObject::Connection defaultStopAnswer() const { return defaultStopAnswer_; }

signals:
    // SIGTERM, SIGINT or SIGHUP reached the process (handed to the GUI thread).
    void stopRequested(int signal);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AppArgs args_;
    std::unique_ptr<OskelModel> model_;
    std::unique_ptr<UpdateController> updates_;
    std::unique_ptr<MainWindow> window_;
    std::shared_ptr<PrefStore> defaults_;
    LaunchSteps launchSteps_;
    std::function<void()> moveOffer_;
    QMetaObject::Connection defaultStopAnswer_;
    QPointer<InstanceServer> server_;
    bool finished_ = false;
    bool workEnded_ = true;
    bool frameRestored_ = false;
};

} // namespace oskel
