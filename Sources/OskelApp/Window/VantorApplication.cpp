#include "Window/VantorApplication.hpp"

#include "Engines/MossFormerEngine.hpp"
#include "Files/AppPreferences.hpp"
#include "Kit/FilePanels.hpp"
#include "Kit/InstanceChannel.hpp"
#include "Kit/Jobs.hpp"
#include "Kit/SettingsStore.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/SkinStore.hpp"
#include "Media/AtomicFile.hpp"
#include "Model/UpdateController.hpp"
#include "Speech/WhisperRecognizer.hpp"
#include "Window/MainWindow.hpp"
#include "Window/MoveToApplications.hpp"
#include "Window/RootView.hpp"
#include "Window/WorkspaceCapture.hpp"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace oskel {

VantorApplication::VantorApplication(AppArgs args, ModelStorage storage, std::unique_ptr<PlayerPort> player)
    : args_(std::move(args)), defaults_(storage.defaults) {
    // Before any widget is made, so every one follows the focus rules from its first showing.
    installKeyboardFocus();
    model_ = std::make_unique<OskelModel>(std::move(player), ModelTiming{}, nullptr, std::move(storage));
    updates_ = std::make_unique<UpdateController>(*model_);
    window_ = std::make_unique<MainWindow>(*model_, *updates_);
    model_->filePanels = std::make_shared<QtFilePanels>(window_.get());
    restoreWindowFrame();
    launchSteps_ = {[this] { model_->prepareMigration(); }, [this] { updates_->start(); },
                    [this] { model_->reopenLastRecordingIfAsked(); },
                    [this] { WorkspaceCapture::run(*model_, *updates_); }};
    connect(window_.get(), &MainWindow::firstShown, this,
            [this] { QTimer::singleShot(0, this, &VantorApplication::runLaunchTask); });
    connect(qApp, &QCoreApplication::aboutToQuit, this, &VantorApplication::finish);
    // Quitting through Qt runs finish(), so the preferences are written out.
    defaultStopAnswer_ =
        connect(this, &VantorApplication::stopRequested, qApp, [] { QCoreApplication::quit(); });
    moveOffer_ = [this] {
        // A later start must not hand its files to this quitting process.
        MoveToApplications::offerIfNeeded(window_.get(), [this] {
            if (server_) server_->close();
        });
    };
}

VantorApplication::~VantorApplication() {
    finish();
}

void VantorApplication::serve(InstanceServer& server) {
    server_ = &server;
    connect(&server, &InstanceServer::openRequested, this,
            [this](const std::vector<std::filesystem::path>& files, bool enhance) {
                window_->show();
                window_->raise();
                window_->activateWindow();
                openFiles(files, enhance);
            });
}

void VantorApplication::launch() {
    // The start-up benchmark's measuring point: one line on standard output once the content is painted.
    if (qEnvironmentVariableIsSet("VANTOR_QUIT_AFTER_FIRST_PAINT"))
        window_->rootView()->installEventFilter(this);
    if (!args_.capture) {
        SkinStore::shared().applyAppearance();
        SkinStore::shared().applyAppIcon();
        // The capture sizes the window itself.
        window_->fitToScreen(!frameRestored_);
    }
    window_->show();
    QTimer::singleShot(0, this, [this] {
        // On Wayland this may only mark the window as wanting attention.
        window_->raise();
        window_->activateWindow();
        // Nothing waits for it and its failures are ignored.
        Jobs::utility().start([] {
            Jobs::detail::enterUtilityThread();
            MossFormerEngine::removeOldDownload();
        });
        if (!args_.capture && moveOffer_) moveOffer_();
    });
    std::vector<std::filesystem::path> files = args_.files;
    if (!files.empty() || args_.enhance)
        QTimer::singleShot(0, this, [this, files, enhance = args_.enhance] { openFiles(files, enhance); });
}

bool VantorApplication::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint && watched == window_->rootView()) {
        watched->removeEventFilter(this);
        QTimer::singleShot(0, this, [] {
            std::fputs("painted\n", stdout);
            std::fflush(stdout);
            QCoreApplication::quit();
        });
    }
    return QObject::eventFilter(watched, event);
}

void VantorApplication::openFiles(const std::vector<std::filesystem::path>& files, bool enhance) {
    // Before the open, so that its refusal shows on the page the file would have shown on.
    if (enhance && model_->page() != WorkspacePage::enhance) model_->setPage(WorkspacePage::enhance);
    for (const auto& file : files)
        model_->open(file);
}

void VantorApplication::runLaunchTask() {
    // The workspace capture drives the window itself; nothing of normal use runs under it. A stop signal
    // cancels its next wait instead of quitting under it.
    if (args_.capture) {
        disconnect(defaultStopAnswer_);
        connect(this, &VantorApplication::stopRequested, this, [] { WorkspaceCapture::Capture::cancel(); });
        launchSteps_.capture();
        return;
    }
    // In this order: the reopen reads the Recent list the migration refreshed, and the updater is
    // running before a recording opens.
    launchSteps_.prepareMigration();
    launchSteps_.startUpdates();
    launchSteps_.reopenLastRecording();
}

void VantorApplication::finish() {
    if (finished_) return;
    finished_ = true;
    saveWindowFrame();
    // A speech model load that a stop left running for the next caller would otherwise read the program's
    // data while the process's end frees it: it stops at its next step, as every job does.
    const auto deadline = std::chrono::steady_clock::now() + Jobs::shutdownWait;
    whisper::stopLoads();
    const bool jobsEnded = model_->shutdown(Jobs::shutdownWait);
    // What the jobs left of the wait; past the deadline it only asks.
    const bool loadsEnded = whisper::waitForLoads(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    workEnded_ = jobsEnded && loadsEnded;
    if (auto* settings = dynamic_cast<SettingsStore*>(defaults_.get())) settings->sync();
    if (auto* skins = dynamic_cast<SettingsStore*>(&SkinStore::shared().defaults())) skins->sync();
}

void VantorApplication::endNow(int status) {
    removeUnfinishedFiles();
    std::fflush(nullptr);
    ::_exit(status);
}

void VantorApplication::saveWindowFrame() {
    if (args_.capture || !defaults_ || !window_) return;
    const QByteArray frame = window_->saveGeometry();
    defaults_->set(windowFrameDefaultsKey, PrefValue(PrefBytes(frame.begin(), frame.end())));
}

void VantorApplication::restoreWindowFrame() {
    if (args_.capture || !defaults_) return;
    const auto stored = defaults_->get(windowFrameDefaultsKey);
    const auto bytes = stored ? stored->bytes() : std::nullopt;
    if (!bytes || bytes->empty()) return;
    // Qt moves a frame that lies off every screen onto the nearest one; an unreadable one leaves the
    // standard size. Launching fits either to the screen.
    frameRestored_ = window_->restoreGeometry(
        QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())));
}

} // namespace oskel
