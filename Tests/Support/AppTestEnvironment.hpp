#pragma once

// The fixture of every application test program: a temporary home made before the QApplication, the
// offscreen platform, named time-outs, waiting for conditions and saving pictures of widgets.

#include "WorkWait.hpp"

#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

class QWidget;

namespace oskel::test {

// How long a test waits for something that happens on a later event-loop turn or another thread, and for
// quick work there (a fake job, a short read, an answer from a fake server). Generous, for a busy machine
// (CI runs the tests under the sanitizers on two cores): a wait ends as soon as its condition holds.
inline constexpr std::chrono::milliseconds shortWait{10'000};
inline constexpr std::chrono::milliseconds longWait{60'000};
// Real work (a model run, a transcription, a clean, an export, a program the test started) is waited for
// with workWait (WorkWait.hpp), only a hang guard.
// How long a test waits to be sure something does not happen.
inline constexpr std::chrono::milliseconds quietWait{100};

class AppTestEnvironment {
public:
    // Sets HOME and the XDG folders inside a fresh temporary folder, QStandardPaths' test mode, the
    // offscreen platform and SDL's dummy audio driver. Make it before the QApplication.
    AppTestEnvironment();
    ~AppTestEnvironment();
    AppTestEnvironment(const AppTestEnvironment&) = delete;
    AppTestEnvironment& operator=(const AppTestEnvironment&) = delete;

    static AppTestEnvironment& current();
    std::filesystem::path home() const;

private:
    QTemporaryDir home_;
};

// Runs the event loop until condition() holds or the time-out passes; returns the condition's value.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = shortWait);

// The folder that keeps this program's pictures (CI keeps it): $VANTOR_TEST_OUTPUT, else build/test-output.
std::filesystem::path testOutputFolder();

// widget->grab() as "<test output>/<name>.png"; returns the file.
std::filesystem::path grabTo(QWidget* widget, const std::string& name);

} // namespace oskel::test
