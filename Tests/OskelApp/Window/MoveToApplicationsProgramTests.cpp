// The move's dealings with other processes: asking an older copy to quit, the shell that reopens the moved
// copy, a real move of a portable copy of the built program, and the window quitting in order on a
// signal. Every program runs from a temporary folder with a temporary home.

#include "Kit/InstallKind.hpp"
#include "TestSupport.hpp"
#include "Window/MoveToApplications.hpp"
#include "WindowFixture.hpp"

#include <QLocalSocket>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// A copy of a system program at `at`, so that its process's program lies there.
fs::path copyProgram(const fs::path& program, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file(program, at);
    fs::permissions(at, fs::perms(0755));
    return at;
}

std::unique_ptr<QProcess> startProcess(const fs::path& program, const QStringList& arguments,
                                       const fs::path& folder = {}) {
    auto process = std::make_unique<QProcess>();
    if (!folder.empty()) process->setWorkingDirectory(QString::fromStdString(folder.native()));
    process->start(QString::fromStdString(program.native()), arguments);
    EXPECT_TRUE(process->waitForStarted());
    return process;
}

void stopProgram(QProcess& process) {
    process.kill();
    process.waitForFinished();
}

bool contains(const std::vector<pid_t>& pids, qint64 pid) {
    return std::find(pids.begin(), pids.end(), static_cast<pid_t>(pid)) != pids.end();
}

// A shell script that notes SIGTERM in `noted` and carries on; `noted`.ready once it listens.
std::string stubbornScript(const fs::path& noted) {
    return "trap 'echo > \"" + noted.native() + "\"' TERM\necho > \"" + noted.native() +
           ".ready\"\nwhile :; do /bin/sleep 0.2; done\n";
}

} // namespace

// ---------------------------------------------------------------- an older copy that runs

TEST(QuitCopy, APoliteCopyIsAskedAndAwaitedAStubbornOneGivenUpAndACommandLeftAlone) {
    if (!haveProgram("sh") || !haveProgram("sleep")) GTEST_SKIP() << "needs sh and sleep";
    TempDir dir;
    const fs::path target = dir / "Applications" / "Vantor";
    const fs::path sleeper = copyProgram("/bin/sleep", target / "bin" / "vantor");
    const fs::path shell = copyProgram("/bin/sh", target / "bin" / "vantor-shell");
    writeFile(dir / "clean", stubbornScript(dir / "clean-got-term"));
    writeFile(dir / "stubborn", stubbornScript(dir / "stubborn-got-term"));

    auto polite = startProcess(sleeper, {"600"});
    auto stubborn = startProcess(shell, {"stubborn"}, dir.path());
    auto command = startProcess(shell, {"clean"}, dir.path()); // `vantor clean`, as its arguments read
    ASSERT_TRUE(waitFor(
        [&] {
            return fs::exists(dir / "clean-got-term.ready") && fs::exists(dir / "stubborn-got-term.ready") &&
                   MoveToApplications::runningCopies(target, true).size() == 3;
        },
        workWait))
        << "the three programs started and ready";
    const auto window = MoveToApplications::runningCopies(target);
    EXPECT_TRUE(contains(window, polite->processId()));
    EXPECT_TRUE(contains(window, stubborn->processId()));
    EXPECT_FALSE(contains(window, command->processId()));
    EXPECT_TRUE(MoveToApplications::runningCopies(dir / "Applications" / "Other").empty());

    // A clock that runs a second a look: the 5 s limit passes within a few slices.
    MoveToApplications::Environment env = MoveToApplications::Environment::standard(nullptr, {});
    std::chrono::milliseconds clock{0};
    env.quitWait.slice = std::chrono::milliseconds(20);
    env.quitWait.now = [&] { return clock += std::chrono::seconds(1); };
    MoveToApplications flow(env);
    bool done = false;
    QProcess::ProcessState politeAtTheEnd = QProcess::Running;
    flow.quitCopy(target, [&] {
        done = true;
        politeAtTheEnd = polite->state();
    });
    EXPECT_FALSE(done); // the GUI thread goes on meanwhile
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_GE(clock, std::chrono::seconds(5));
    // Asked politely and gone; the stubborn one heard it and is given up on; the command never heard it.
    EXPECT_EQ(politeAtTheEnd, QProcess::NotRunning);
    EXPECT_EQ(polite->exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(waitFor([&] { return fs::exists(dir / "stubborn-got-term"); }, workWait))
        << "the stubborn program noting its stop signal";
    EXPECT_EQ(stubborn->state(), QProcess::Running);
    QTest::qWait(static_cast<int>(quietWait.count()));
    EXPECT_FALSE(fs::exists(dir / "clean-got-term"));
    EXPECT_EQ(command->state(), QProcess::Running);
    stopProgram(*stubborn);
    stopProgram(*command);
}

TEST(QuitCopy, ACopyThatQuitsEndsTheWaitBeforeTheLimit) {
    if (!haveProgram("sleep")) GTEST_SKIP() << "needs sleep";
    TempDir dir;
    const fs::path target = dir / "Vantor";
    auto polite = startProcess(copyProgram("/bin/sleep", target / "bin" / "vantor"), {"600"});
    ASSERT_TRUE(waitFor([&] { return !MoveToApplications::runningCopies(target).empty(); }, workWait))
        << "the copy started";
    MoveToApplications::Environment env = MoveToApplications::Environment::standard(nullptr, {});
    std::chrono::milliseconds clock{0};
    env.quitWait.now = [&] { return clock; }; // stands still: only the copy's end can finish the wait
    MoveToApplications flow(env);
    bool done = false;
    flow.quitCopy(target, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }, workWait)) << "the copy ended on its stop signal";
    EXPECT_EQ(polite->state(), QProcess::NotRunning);
}

// ---------------------------------------------------------------- reopening

TEST(Reopen, TheMovedCopyStartsOnlyOnceThisProcessHasEndedAndGetsItsPathWhole) {
    if (!haveProgram("sh") || !haveProgram("sleep")) GTEST_SKIP() << "needs sh and sleep";
    TempDir dir;
    const fs::path folder = dir / "it's \"quoted\" $HOME `x` here";
    const fs::path executable = folder / "bin" / "vantor";
    const fs::path noted = dir / "started";
    fs::create_directories(executable.parent_path());
    writeFile(executable, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > \"" + noted.native() + "\"\n");
    fs::permissions(executable, fs::perms(0755));

    auto quitting = startProcess("/bin/sleep", {"600"}); // stands for this process
    QString why;
    ASSERT_TRUE(MoveToApplications::scheduleReopen(quitting->processId(), executable, &why))
        << why.toStdString();
    QTest::qWait(static_cast<int>(quietWait.count()) * 5);
    EXPECT_FALSE(fs::exists(noted)) << "started while the old process still ran";
    stopProgram(*quitting);
    ASSERT_TRUE(waitFor([&] { return fs::exists(noted) && !readFile(noted).empty(); }, workWait))
        << "the moved copy started";
    EXPECT_EQ(readFile(noted), executable.native() + "|0");
}

TEST(Reopen, AShellThatCannotStartIsReported) {
    QString why;
    EXPECT_FALSE(MoveToApplications::scheduleReopen(1, "/nonexistent/vantor", &why, "/nonexistent/sh"));
    EXPECT_FALSE(why.isEmpty());
}

// ---------------------------------------------------------------- the built program

namespace {

// A temporary home for the built program, with its own socket and Downloads folder.
struct MovingProgramHome {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path socket() const { return dir / "instance.sock"; }

    MovingProgramHome() {
        fs::create_directories(home / ".config");
        fs::create_directories(home / "Downloads");
        writeFile(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.native()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").native()));
        env.insert("XDG_DATA_HOME", QString::fromStdString((home / ".local/share").native()));
        env.insert("XDG_CACHE_HOME", QString::fromStdString((home / ".cache").native()));
        env.remove("XDG_RUNTIME_DIR");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.remove("APPIMAGE");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("SDL_AUDIODRIVER", "dummy");
        env.insert("VANTOR_INSTANCE_SOCKET", QString::fromStdString(socket().native()));
        // LeakSanitizer's exit-time tracer now and then crashes itself ("Tracer caught signal 11") in a
        // window quitting while its threads wind down. These tests judge how the window quits; the
        // in-process suites check for leaks.
        if (env.contains("ASAN_OPTIONS"))
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        return env;
    }

    // Its output goes to files, as a desktop session's goes to the journal: a reopened copy inherits them,
    // and would die of a pipe this test has closed.
    fs::path out() const { return dir / "out.txt"; }
    fs::path err() const { return dir / "err.txt"; }

    std::unique_ptr<QProcess> start(const fs::path& program, const QProcessEnvironment& env) const {
        auto process = std::make_unique<QProcess>();
        process->setStandardOutputFile(QString::fromStdString(out().native()), QIODevice::Append);
        process->setStandardErrorFile(QString::fromStdString(err().native()), QIODevice::Append);
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(QString::fromStdString(dir.path().native()));
        process->start(QString::fromStdString(program.native()), {});
        EXPECT_TRUE(process->waitForStarted());
        return process;
    }

    bool answered() const {
        QLocalSocket probe;
        probe.connectToServer(QString::fromStdString(socket().native()));
        return probe.waitForConnected(200);
    }
};

// Waits until nothing runs from `folder` any more, asking what still does to quit.
void endEverythingFrom(const fs::path& folder) {
    for (const pid_t pid : MoveToApplications::runningCopies(folder, true))
        ::kill(pid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return MoveToApplications::runningCopies(folder, true).empty(); }, workWait))
        << "every copy from " << folder << " ended";
}

} // namespace

TEST(MoveToApplicationsProgram, APortableCopyInDownloadsMovesAndItsNewWindowServesTheSocket) {
    MovingProgramHome h;
    // The portable layout, with the library beside the program where the build's run path finds it.
    const fs::path source = h.home / "Downloads" / "Vantor";
    const fs::path built = VANTOR_EXECUTABLE;
    for (const char* name : {"vantor", "libvantor-app.so"})
        copyProgram(built.parent_path() / name, source / "bin" / name);
    writeFile(source / InstallKind::portableMarker, "");

    QProcessEnvironment env = h.environment();
    env.insert("VANTOR_MOVE_TO_APPLICATIONS_ANSWER", "move");
    auto old = h.start(source / "bin" / "vantor", env);
    const fs::path moved = h.home / "Applications" / "Vantor";
    const bool ended = waitFor([&] { return old->state() == QProcess::NotRunning; }, workWait);
    if (!ended) stopProgram(*old);
    ASSERT_TRUE(ended);
    EXPECT_EQ(old->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(old->exitCode(), 0);
    const std::string err = readFile(h.err());
    EXPECT_NE(err.find("Moved to " + moved.native() + "; reopening"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(source));

    // The new copy, from its new place, serves the socket; it offers nothing there.
    EXPECT_TRUE(waitFor([&] { return h.answered(); }, workWait)) << "the moved copy serving the socket";
    const auto copies = MoveToApplications::runningCopies(moved);
    EXPECT_EQ(copies.size(), 1u);
    EXPECT_FALSE(contains(copies, old->processId()));
    endEverythingFrom(moved);
}

TEST(MoveToApplicationsProgram, TheWindowQuitsInOrderOnEachStopSignal) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        MovingProgramHome h;
        auto vantor = h.start(VANTOR_EXECUTABLE, h.environment());
        ASSERT_TRUE(waitFor([&] { return h.answered(); }, workWait))
            << "the window serving the socket, " << signal;
        ::kill(static_cast<pid_t>(vantor->processId()), signal);
        const bool ended = waitFor([&] { return vantor->state() == QProcess::NotRunning; }, workWait);
        if (!ended) stopProgram(*vantor);
        ASSERT_TRUE(ended) << signal;
        EXPECT_EQ(vantor->exitStatus(), QProcess::NormalExit) << signal;
        EXPECT_EQ(vantor->exitCode(), 0) << signal;
        // finish() ran: the preferences were written out, and the socket is gone with the window.
        EXPECT_TRUE(fs::exists(h.home / ".config" / "com.tidewell.vantor" / "preferences.json")) << signal;
        EXPECT_FALSE(h.answered()) << signal;
    }
}
