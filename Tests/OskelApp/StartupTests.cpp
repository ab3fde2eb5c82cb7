// Start-up: the command-line modes of the built program, the one running instance and what its socket
// accepts, the launch task against files named at launch, and quitting when the window closes.

#include "InstanceChannel.hpp"
#include "UpdateController.hpp"
#include "WindowFixture.hpp"

#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

using Files = std::vector<fs::path>;

// A folder of its own for one run of the built program: home, XDG folders and the instance socket, so
// the user's own socket and preferences are never touched.
struct ProgramHome {
    TempDir dir;
    fs::path socket() const { return dir / "instance.sock"; }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const fs::path home = dir / "home";
        // Each variable is pointed at a folder under the run's own home, and that folder is
        // created first so the program finds it already there.
        for (const auto& [name, path] : {std::pair{"HOME", home}, std::pair{"XDG_CONFIG_HOME", home / ".config"},
                                         std::pair{"XDG_DATA_HOME", home / ".local/share"},
                                         std::pair{"XDG_CACHE_HOME", home / ".cache"}}) {
            fs::create_directories(path);
            env.insert(name, QString::fromStdString(path.native()));
        }
        // Dropping these two leaves the run nothing to reach the user's runtime folder or session
        // bus through; the offscreen platform and SDL's dummy driver let it start without a
        // display or a sound device.
        env.remove("XDG_RUNTIME_DIR");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("SDL_AUDIODRIVER", "dummy");
        // The instance socket is named explicitly, so every start made through this home claims or
        // forwards to the same file inside the temporary folder.
        env.insert("VANTOR_INSTANCE_SOCKET", QString::fromStdString(socket().native()));
        return env;
    }

    // Starts the built program with this environment and hands ownership of the process to the
    // caller, who must end it (see stop) if it keeps running.
    std::unique_ptr<QProcess> start(const QStringList& arguments, const fs::path& workingFolder = {}) const {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        if (!workingFolder.empty()) process->setWorkingDirectory(QString::fromStdString(workingFolder.native()));
        process->start(VANTOR_EXECUTABLE, arguments);
        process->waitForStarted();
        return process;
    }

    struct Finished {
        int status = -1;
        std::string out, err;
    };
    // Runs to the end or to `timeout`; on a time-out the process is killed and the result keeps
    // status -1 with empty output, so a hang fails the status checks.
    Finished run(const QStringList& arguments, const fs::path& workingFolder = {},
                 std::chrono::milliseconds timeout = longWait) const {
        auto process = start(arguments, workingFolder);
        Finished f;
        if (!process->waitForFinished(static_cast<int>(timeout.count()))) {
            process->kill();
            process->waitForFinished();
            return f;
        }
        // A crash is not a normal exit and leaves status at -1, so a test expecting 0 or 2 cannot
        // pass on a crashed run.
        if (process->exitStatus() == QProcess::NormalExit) f.status = process->exitCode();
        f.out = process->readAllStandardOutput().toStdString();
        f.err = process->readAllStandardError().toStdString();
        return f;
    }

    // Whether something answers at the socket.
    bool answered() const {
        // A socket file with no listener refuses the connection, so a stale file reads as not
        // answered; only a live instance connects within the 200 ms.
        QLocalSocket probe;
        probe.connectToServer(QString::fromStdString(socket().native()));
        return probe.waitForConnected(200);
    }
};

// Asks the process to end first so it can shut down, and kills it only if it is still running
// after five seconds.
void stop(QProcess& process) {
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
    }
}

// A socket file nobody listens on, as a crashed instance leaves it.
void leaveStaleSocket(const fs::path& path) {
    // Binding creates the socket file; the socket is then closed without ever listening, which
    // leaves the file behind with nobody on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The "%s" form copies the path and always ends it within sun_path, cutting it short if it is
    // too long.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    // Closing does not remove a bound socket's file, so it must still exist here; the ASSERTs
    // return from this function early, not from the test.
    ASSERT_TRUE(fs::exists(path));
}

} // namespace

// ---------------------------------------------------------------- command line

TEST(StartupProgram, SelfTestWinsOverEveryOtherModeAndOnlyTheExactArgumentCounts) {
    ProgramHome home;
    for (const QStringList& arguments :
         {QStringList{"--capture-workspace", QString::fromStdString((home.dir / "capture").native()), "--self-test"},
          QStringList{"--self-test", "--show-finder-icon", "blue"}}) {
        // In both lists --self-test comes with another mode, once after it and once before, and
        // the self-test still runs and exits 0 without claiming the socket.
        const auto result = home.run(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("SELF-TEST OK: noise reduced by "), std::string::npos) << result.out;
        EXPECT_FALSE(fs::exists(home.socket())); // no window, no instance
    }
    // Only the exact option counts: the suffixed one is unknown, exits with 2, writes nothing to
    // stdout and puts the error before the usage text on stderr.
    const auto suffixed = home.run({"--self-testX"});
    EXPECT_EQ(suffixed.status, 2);
    EXPECT_EQ(suffixed.out, "");
    // rfind starting at 0 returns 0 only when the text begins with the expected line, so this
    // checks a prefix.
    EXPECT_EQ(suffixed.err.rfind("vantor: unknown option --self-testX\n", 0), 0u) << suffixed.err;
    EXPECT_NE(suffixed.err.find("Usage: vantor"), std::string::npos);

    const auto help = home.run({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: vantor [OPTION…] [FILE…]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--self-test"), std::string::npos);
}

TEST(StartupProgram, FinderIconOptionAsTheLastArgumentStartsTheWindow) {
    ProgramHome home;
    // With no value after it, the option does not stop a normal start; answering at the socket
    // shows the program became the running instance.
    auto vantor = home.start({"--show-finder-icon"});
    // Started normally: it became the running instance.
    EXPECT_TRUE(waitFor([&] { return home.answered(); }, longWait)) << vantor->readAllStandardError().toStdString();
    EXPECT_EQ(vantor->state(), QProcess::Running);
    stop(*vantor);
}

TEST(StartupProgram, ASecondStartHandsItsFilesToTheRunningOneAndEnds) {
    ProgramHome home;
    auto first = home.start({});
    ASSERT_TRUE(waitFor([&] { return home.answered(); }, longWait)) << first->readAllStandardError().toStdString();
    // talk.wav is relative to the working folder and need not exist; the second start only
    // forwards it, so it exits 0 within 10 s while the first keeps running.
    const auto second = home.run({"talk.wav"}, home.dir.path(), std::chrono::milliseconds(10000));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(first->state(), QProcess::Running);
    stop(*first);
}

TEST(StartupProgram, ASecondStartSendsAbsolutePathsInOneLine) {
    ProgramHome home;
    // A server of the test's own stands in for the running instance, so the request the second
    // start sends can be read directly.
    InstanceServer server;
    ASSERT_TRUE(server.listen(QString::fromStdString(home.socket().native())));
    std::vector<Files> received;
    QObject::connect(&server, &InstanceServer::openRequested, [&](const Files& files) { received.push_back(files); });
    // Both paths are relative; "sub" does not exist, so "sub/../clip.mov" becomes
    // home.dir/clip.mov without looking at the disk.
    auto second = home.start({"talk.wav", "sub/../clip.mov"}, home.dir.path());
    ASSERT_TRUE(waitFor([&] { return second->state() == QProcess::NotRunning; }, longWait));
    EXPECT_EQ(second->exitCode(), 0);
    ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
    // Both files arrive in the first signal, in the order given, so they travelled as one request.
    EXPECT_EQ(received.front(), (Files{home.dir / "talk.wav", home.dir / "clip.mov"}));
}

TEST(StartupProgram, AStaleSocketIsRecovered) {
    ProgramHome home;
    // A stale file with nobody listening must not stop the program from claiming the socket.
    leaveStaleSocket(home.socket());
    EXPECT_FALSE(home.answered());
    auto vantor = home.start({});
    EXPECT_TRUE(waitFor([&] { return home.answered(); }, longWait)) << vantor->readAllStandardError().toStdString();
    EXPECT_EQ(vantor->state(), QProcess::Running);
    stop(*vantor);
}

// ---------------------------------------------------------------- the instance socket

TEST(InstanceChannel, ParsesOnlyTheOneRequestShape) {
    struct Case {
        QByteArray line;
        // nullopt means the line must be rejected.
        std::optional<Files> files;
    };
    // One absolute path of 70,000 characters: the shape is right, but the line is longer than the
    // channel accepts.
    const QByteArray tooLong = R"({"open": [")" + QByteArray("/") + QByteArray(70'000, 'a') + R"("]})";
    // Accepted only: an object with the single key "open" holding an array, possibly empty, of
    // non-empty absolute paths. One relative path among absolute ones rejects the whole line, as
    // do extra keys, trailing text or a trailing comma.
    const Case cases[] = {
        {R"({"open": ["/home/me/talk.wav", "/tmp/clip.mov"]})", Files{"/home/me/talk.wav", "/tmp/clip.mov"}},
        {R"({"open": []})", Files{}},
        {"", std::nullopt},
        {QByteArray("\x00\xff{\x01garbage", 11), std::nullopt},
        {R"({"open": "/home/me/talk.wav"})", std::nullopt},
        {R"({"open": ["talk.wav"]})", std::nullopt},
        {R"({"open": ["/a.wav", "b.wav"]})", std::nullopt},
        {R"({"open": [""]})", std::nullopt},
        {R"({"open": [1]})", std::nullopt},
        {R"({"open": ["/a.wav"], "then": "rm"})", std::nullopt},
        {R"({"close": ["/a.wav"]})", std::nullopt},
        {R"(["/a.wav"])", std::nullopt},
        {R"({"open": ["/a.wav"]} trailing)", std::nullopt},
        {R"({"open": ["/a.wav"],})", std::nullopt},
        {tooLong, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstanceChannel::parseRequest(c.line), c.files) << c.line.left(60).toStdString();
}

TEST(InstanceChannel, ALongListTravelsAsSeveralLinesWithinTheLimit) {
    Files files;
    // Each path is about 219 bytes ("/recordings/" + 200 + index + ".wav"), about 131 KB for all
    // 600, too much for a single line.
    for (int i = 0; i < 600; ++i)
        files.push_back("/recordings/" + std::string(200, 'x') + std::to_string(i) + ".wav");
    const auto lines = InstanceChannel::requests(files);
    EXPECT_GT(lines.size(), 1u);
    Files back;
    // Every line ends in exactly one line feed, stays within maximumLine without it and parses on
    // its own; joined in order the parts give back the list, so no path is split or reordered.
    for (const QByteArray& line : lines) {
        ASSERT_TRUE(line.endsWith('\n'));
        EXPECT_LE(line.size() - 1, InstanceChannel::maximumLine);
        EXPECT_EQ(line.count('\n'), 1);
        const auto part = InstanceChannel::parseRequest(line.chopped(1));
        ASSERT_TRUE(part);
        back.insert(back.end(), part->begin(), part->end());
    }
    EXPECT_EQ(back, files);
    // An empty list still yields one request, with an empty "open" array.
    EXPECT_EQ(InstanceChannel::requests({}), std::vector<QByteArray>{"{\"open\":[]}\n"});
}

TEST(InstanceChannel, HostilePeersAreDroppedAndTheNextClientIsServed) {
    TempDir dir;
    const QString name = QString::fromStdString((dir / "instance.sock").native());
    InstanceServer server;
    // The short time-out drops a silent peer quickly enough for waitFor to see the hang-up.
    server.peerTimeoutMs = 300;
    ASSERT_TRUE(server.listen(name));
    std::vector<Files> received;
    QObject::connect(&server, &InstanceServer::openRequested, [&](const Files& files) { received.push_back(files); });

    struct Peer {
        const char* what;
        QByteArray bytes;
    };
    // Each peer breaks the protocol differently: garbage, an over-long line with or without its
    // end, another shape, relative paths, nothing, or an unfinished line.
    const Peer peers[] = {
        {"garbage", QByteArray("\x00\x01\xfe\xff garbage\n", 14)},
        {"a line over 64 KB", QByteArray(70'000, '{')},
        {"a line over 64 KB, then a line feed", QByteArray(70'000, ' ') + "\n"},
        {"JSON of another shape", R"({"run": "/bin/sh"})" "\n"},
        {"relative paths", R"({"open": ["../talk.wav"]})" "\n"},
        {"silence", ""},
        {"half a line, then silence", R"({"open": ["/a.wav")"},
    };
    for (const auto& peer : peers) {
        QLocalSocket socket;
        socket.connectToServer(name);
        ASSERT_TRUE(socket.waitForConnected(1000)) << peer.what;
        socket.write(peer.bytes);
        socket.flush();
        // The server hangs up on it: at once, or after its time-out for a silent one.
        EXPECT_TRUE(waitFor([&] {
            // The 1 ms wait lets the socket process events so the server's hang-up is noticed;
            // whatever it reads is ignored.
            socket.waitForReadyRead(1);
            return socket.state() == QLocalSocket::UnconnectedState;
        }))
            << peer.what;
        EXPECT_TRUE(received.empty()) << peer.what;
        // And still serves the next one.
        ASSERT_TRUE(InstanceChannel::forward(name, {"/recordings/next.wav"})) << peer.what;
        ASSERT_TRUE(waitFor([&] { return received.size() == 1; })) << peer.what;
        EXPECT_EQ(received.front(), Files{"/recordings/next.wav"});
        // Emptied so the next peer's check that nothing was received starts fresh.
        received.clear();
    }
}

TEST(InstanceChannel, ForwardedFilesOpenInTheRunningWindowWithOpensOwnMessages) {
    TempDir dir;
    const QString name = QString::fromStdString((dir / "instance.sock").native());
    TestApp t;
    t.model().services = ModelServices::real();
    InstanceServer server;
    ASSERT_TRUE(server.listen(name));
    // The app takes requests from this server, so forwarded files go through the window's own
    // opening and its messages.
    t.app->serve(server);
    fs::create_directory(dir / "folder");

    // A folder gets the same message an unsupported file gets, and the window stays visible.
    ASSERT_TRUE(InstanceChannel::forward(name, {dir / "folder"}));
    ASSERT_TRUE(waitFor([&] { return t.model().errorMessage().has_value(); }));
    EXPECT_EQ(*t.model().errorMessage(), "Vantor can't open that kind of file. Try M4A, WAV, MP3, AIFF, MP4 or MOV.");
    EXPECT_TRUE(t.window().isVisible());

    t.model().clearError();
    // A missing file leaves some message and nothing loaded: the phase stays empty.
    ASSERT_TRUE(InstanceChannel::forward(name, {dir / "missing.wav"}));
    ASSERT_TRUE(waitFor([&] { return t.model().errorMessage().has_value(); }, longWait));
    EXPECT_FALSE(t.model().errorMessage()->empty());
    EXPECT_EQ(t.model().phase().kind, Phase::Kind::empty);
    // One window only.
    int windows = 0;
    // Counts the visible top-level widgets named "main"; a forwarded file must not make a second
    // window.
    for (QWidget* w : QApplication::topLevelWidgets())
        windows += w->objectName() == "main" && w->isVisible();
    EXPECT_EQ(windows, 1);
}

TEST(InstanceChannel, ClaimingRecoversAStaleSocketAndForwardsToALiveOne) {
    TempDir dir;
    const fs::path path = dir / "instance.sock";
    const QString name = QString::fromStdString(path.native());
    leaveStaleSocket(path);
    InstanceServer first;
    // The stale file does not block the claim: the first server ends up serving.
    EXPECT_EQ(claimInstance(first, name, {}), InstanceClaim::serving);
    std::vector<Files> received;
    QObject::connect(&first, &InstanceServer::openRequested, [&](const Files& files) { received.push_back(files); });
    // The forward blocks its thread: the later start runs in another one.
    std::optional<InstanceClaim> claim;
    // The main thread keeps running events inside waitFor so the first server can answer; `claim`
    // is read only after join.
    std::thread other([&] {
        InstanceServer elsewhere;
        claim = claimInstance(elsewhere, name, {"/a.wav"});
    });
    EXPECT_TRUE(waitFor([&] { return !received.empty(); }));
    other.join();
    // A live server answered, so the second claim forwarded its file instead of serving.
    EXPECT_EQ(claim, InstanceClaim::forwarded);
    EXPECT_EQ(received.front(), Files{"/a.wav"});
}

// ---------------------------------------------------------------- launch task and quitting

TEST(LaunchTask, ReopeningTheLastRecordingGivesWayToAFileNamedAtLaunch) {
    for (const bool fileFirst : {true, false}) {
        TempDir dir;
        const fs::path last = dir / "last.wav", named = dir / "named.wav";
        writeFile(last, "RIFF");
        writeFile(named, "RIFF");
        TestApp t;
        Files reopened;
        // Every reopen passes through here before opening, so `reopened` records whether the
        // launch task reopened the last recording.
        t.model().openFile = [&](const fs::path& file) {
            reopened.push_back(file);
            t.model().open(file);
        };
        t.model().setReopensLastRecording(true);
        // Remembering `last` as the session, with reopening switched on, gives the launch task a
        // recording to reopen.
        t.model().rememberSession(last, t.model().sound());
        if (fileFirst) {
            t.app->openFiles({named});
            t.app->runLaunchTask();
        } else {
            t.app->runLaunchTask();
            t.app->openFiles({named});
        }
        ASSERT_TRUE(waitFor([&] { return t.model().phase().kind == Phase::Kind::original; })) << fileFirst;
        // The extra quiet wait gives a late reopen time to replace the named file if it were going
        // to.
        QTest::qWait(static_cast<int>(quietWait.count()));
        // The named file wins in either order: opened first, it makes the reopen do nothing;
        // opened second, it replaces the reopened recording.
        EXPECT_EQ(t.model().sourceURL, named) << fileFirst;
        EXPECT_EQ(t.model().phase().kind, Phase::Kind::original);
        // With the named file already opening, the reopen does nothing at all.
        EXPECT_EQ(reopened, fileFirst ? Files{} : Files{last}) << fileFirst;
        if (fileFirst) {
            // With the named file first, it is the only file read.
            EXPECT_EQ(t.reads->read(), Files{named});
        }
        // The launch task still starts the update check in both orders.
        EXPECT_TRUE(t.app->updates().started());
    }
}

TEST(LaunchTask, RunsOnceAfterTheWindowIsFirstShownAndNotUnderTheCapture) {
    {
        TestApp t;
        t.app->launch();
        // launch() queues the task, so the check has not started when it returns and starts once
        // events run.
        EXPECT_FALSE(t.app->updates().started()); // queued, not run inside show()
        ASSERT_TRUE(waitFor([&] { return t.app->updates().started(); }));
    }
    {
        // Under the capture option the launch task does not run, even after the quiet wait.
        TestApp t(AppArgs::parse({"--capture-workspace", "/tmp/capture"}));
        t.app->launch();
        QTest::qWait(static_cast<int>(quietWait.count()));
        EXPECT_FALSE(t.app->updates().started());
    }
}

TEST(LaunchTask, ClosingTheWindowQuitsWithStatusZeroWhileARecordingIsOpen) {
    TempDir dir;
    writeFile(dir / "talk.wav", "RIFF");
    TestApp t(AppArgs::parse({(dir / "talk.wav").native()}));
    t.app->launch();
    ASSERT_TRUE(waitFor([&] { return t.model().phase().kind == Phase::Kind::original; }));
    // Queued with zero delay so the close happens inside exec() below.
    QTimer::singleShot(0, &t.window(), [&] { t.window().close(); });
    // Fails instead of hanging should the window's closing not quit.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    // After 10 s the loop exits with 3, so a window close that fails to quit fails the test
    // instead of hanging it.
    guard.start(10000);
    QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
    // Status 0 with exactly one aboutToQuit means quitting came from the closed window, not the
    // guard.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(quitting.count(), 1);
    // The model stopped its work and let the player go.
    EXPECT_EQ(t.model().player(), nullptr);
    EXPECT_TRUE(t.storage.player->destroyed);
}
