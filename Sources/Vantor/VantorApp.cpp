#include "VantorApp.hpp"

#include "CommandLine/CommandLineActions.hpp"
#include "Engines/SelfTest.hpp"
#include "Kit/AppArgs.hpp"
#include "Kit/AppVersion.hpp"
#include "Kit/GuiQueue.hpp"
#include "Kit/InstanceChannel.hpp"
#include "Kit/OwnFolders.hpp"
#include "Look/FinderIcon.hpp"
#include "Model/OskelModel.hpp"
#include "Window/VantorApplication.hpp"
#include "Window/WorkspaceCapture.hpp"

#include <QApplication>
#include <QIcon>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <variant>
#include <vector>

namespace {

// The front holds SIGINT, SIGTERM and SIGHUP back while it loads this library. Only the window's own start
// keeps them held until it catches them; a signal sent meanwhile then quits it in order.
void releaseStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

} // namespace

int vantor_app_main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    oskel::AppArgs::setProcessArguments(arguments);
    const oskel::AppArgs args = oskel::AppArgs::current();
    // Commands and `vantor open` catch the signals themselves where they need to, or end on them as usual.
    if (args.selfTest || (argc > 1 && (oskel::CommandLineActions::handles(argv[1]) ||
                                       oskel::CommandLineActions::opens(argv[1]))))
        releaseStopSignals();

    // Before anything else: the self-test needs no window and ends the process.
    if (args.selfTest) {
        const int status = oskel::SelfTest::run();
        std::cout.flush();
        std::fflush(stdout);
        return status;
    }
    // Usage errors and the help text, as the front answers them.
    if (const auto status = oskel::CommandLineActions::answerUsage(arguments)) return *status;
    // Commands for scripts: no window, display or session bus.
    if (argc > 1 && oskel::CommandLineActions::handles(argv[1]))
        return oskel::CommandLineActions::main(argc, argv);

    // A file-size limit (ulimit -f) fails an export with EFBIG, shown like any failed save, instead of
    // ending the window.
    std::signal(SIGXFSZ, SIG_IGN);

    std::vector<std::filesystem::path> files;
    bool enhance = false;
    std::optional<oskel::CommandLineActions::OpenTarget> opening;
    // Set in the window a `vantor open` started for its file.
    std::optional<int> windowChannel;
    if (argc > 1 && oskel::CommandLineActions::opens(argv[1])) {
        auto target = oskel::CommandLineActions::openTarget(arguments);
        if (const int* status = std::get_if<int>(&target)) return *status;
        opening = std::get<oskel::CommandLineActions::OpenTarget>(target);
        files = {opening->file};
        enhance = true;
        if (!oskel::CommandLineActions::displayAvailable()) {
            // A running window may still take it; without one, say so instead of Qt's abort.
            QCoreApplication core(argc, argv);
            if (oskel::InstanceChannel::forward(oskel::InstanceChannel::socketPath(), files, true)) return 0;
            oskel::CommandLineActions::discard(*opening);
            std::fprintf(stderr, "%s\n", oskel::CommandLineActions::noDisplayText.data());
            return 1;
        }
        windowChannel = oskel::CommandLineActions::handOverChannel();
        if (!windowChannel) {
            // A running window takes it; otherwise the window starts as its own process and this run ends
            // once that holds the file.
            QCoreApplication core(argc, argv);
            if (oskel::InstanceChannel::forward(oskel::InstanceChannel::socketPath(), files, true)) return 0;
            return oskel::CommandLineActions::startWindow(*opening);
        }
    }
    if (!opening) oskel::FinderIcon::runTestCommandIfAsked();
    if (!opening && !oskel::CommandLineActions::displayAvailable()) {
        // Files may still go to a running window; otherwise one line instead of Qt's abort.
        QCoreApplication core(argc, argv);
        std::vector<std::filesystem::path> named;
        for (const auto& file : args.files)
            if (!file.empty()) named.push_back(std::filesystem::absolute(file).lexically_normal());
        if (!named.empty() &&
            oskel::InstanceChannel::forward(oskel::InstanceChannel::socketPath(), named, false))
            return 0;
        std::fprintf(stderr, "%s\n", oskel::CommandLineActions::noDisplayText.data());
        return 1;
    }

    // SIGTERM, SIGINT and SIGHUP quit the window in order (an older copy being replaced gets SIGTERM).
    // Made before the QApplication, so one during start-up is caught too; handed to the GUI thread once the
    // application object can take them.
    std::mutex handing;
    bool guiReady = false;                       // under `handing`
    oskel::VantorApplication* running = nullptr; // GUI thread only
    const auto handOver = [&running](int signal) {
        oskel::postToGui([&running, signal] {
            if (running) emit running->stopRequested(signal);
        });
    };
    oskel::CommandLineActions::StopSignals stops([&](int signal) {
        const std::lock_guard lock(handing);
        if (guiReady) handOver(signal);
    });
    releaseStopSignals();

    // The offscreen platform's notices would be the capture's only other standard error.
    if (args.capture) oskel::WorkspaceCapture::quietPlatformNotices();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vantor"));
    QApplication::setDesktopFileName(QStringLiteral("com.tidewell.vantor"));
    QApplication::setApplicationVersion(QString::fromUtf8(oskel::AppVersion::version));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/com.tidewell.vantor.svg")));

    // Named files open in the running instance's window when there is one; it may have another folder.
    if (!opening)
        for (const auto& file : args.files)
            if (!file.empty()) files.push_back(std::filesystem::absolute(file).lexically_normal());
    oskel::AppArgs launchArgs = args;
    launchArgs.files = files;
    launchArgs.enhance = enhance;

    oskel::InstanceServer server;
    if (!args.capture) {
        const auto place = oskel::InstanceChannel::socketPlace();
        if (!place.notice.empty()) oskel::OwnFolders::noticeOnce(place.notice);
        const QString name = place.path;
        switch (oskel::claimInstance(server, name, files, enhance)) {
        case oskel::InstanceClaim::forwarded:
            if (windowChannel) oskel::CommandLineActions::handedOver(*windowChannel);
            return 0;
        case oskel::InstanceClaim::serving:
            break;
        case oskel::InstanceClaim::alone:
            if (name.isEmpty())
                std::fprintf(stderr, "vantor: files from later starts can't reach this window (%s)\n",
                             place.problem.c_str());
            else
                std::fprintf(stderr, "vantor: files from later starts can't reach this window (%s: %s)\n",
                             name.toLocal8Bit().constData(), server.errorString().toLocal8Bit().constData());
            break;
        }
    }

    oskel::VantorApplication vantor(launchArgs, oskel::ModelStorage::standard());
    vantor.serve(server);
    running = &vantor;
    {
        const std::lock_guard lock(handing);
        guiReady = true;
        // One that came before the application could take it.
        if (const int signal = stops.signal()) handOver(signal);
    }
    vantor.launch();
    if (windowChannel) oskel::CommandLineActions::handedOver(*windowChannel);
    const int status = QApplication::exec();
    // Quitting through Qt ran it already; any other end of the loop runs it here.
    vantor.finish();
    // Work that did not stop in time must not run on while the program's static data is freed.
    if (!vantor.workEnded()) oskel::VantorApplication::endNow(status);
    const std::lock_guard lock(handing);
    guiReady = false;
    running = nullptr;
    return status;
}
