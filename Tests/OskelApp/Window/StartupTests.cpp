// Start-up: the command-line modes of the built program, the one running instance and what its socket
// accepts, file names that are bytes on every way in, the launch task against files named at launch, and
// quitting when the window closes.

#include "CommandLine/CommandLineActions.hpp"
#include "Files/AppPreferences.hpp"
#include "Files/Bookmark.hpp"
#include "Files/WAVWriter.hpp"
#include "Kit/InstanceChannel.hpp"
#include "Kit/Jobs.hpp"
#include "Media/AtomicFile.hpp"
#include "Model/UpdateController.hpp"
#include "SettleJobs.hpp"
#include "WindowFixture.hpp"

#include <QDragEnterEvent>
#include <QFileDialog>
#include <QLocalSocket>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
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
    std::function<void(QProcessEnvironment&)> adjust; // changes one test's environment
    fs::path socket() const { return dir / "instance.sock"; }
    // Gives the runs a $TMPDIR of their own, where their copies of standard input can be counted.
    fs::path ownTemporaryFolder() {
        const fs::path tmp = dir / "tmp";
        fs::create_directories(tmp);
        adjust = [tmp](QProcessEnvironment& env) {
            env.insert("TMPDIR", QString::fromStdString(tmp.native()));
        };
        return tmp;
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const fs::path home = dir / "home";
        for (const auto& [name, path] :
             {std::pair{"HOME", home}, std::pair{"XDG_CONFIG_HOME", home / ".config"},
              std::pair{"XDG_DATA_HOME", home / ".local/share"},
              std::pair{"XDG_CACHE_HOME", home / ".cache"}}) {
            fs::create_directories(path);
            env.insert(name, QString::fromStdString(path.native()));
        }
        env.remove("XDG_RUNTIME_DIR");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("SDL_AUDIODRIVER", "dummy");
        env.insert("VANTOR_INSTANCE_SOCKET", QString::fromStdString(socket().native()));
        if (adjust) adjust(env);
        return env;
    }

    std::unique_ptr<QProcess> start(const QStringList& arguments, const fs::path& workingFolder = {}) const {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        if (!workingFolder.empty())
            process->setWorkingDirectory(QString::fromStdString(workingFolder.native()));
        process->start(VANTOR_EXECUTABLE, arguments);
        process->waitForStarted();
        return process;
    }

    struct Finished {
        int status = -1;
        std::string out, err;
    };
    Finished run(const QStringList& arguments, const fs::path& workingFolder = {},
                 std::chrono::milliseconds timeout = workWait) const {
        auto process = start(arguments, workingFolder);
        Finished f;
        if (!process->waitForFinished(static_cast<int>(timeout.count()))) {
            f.err = giveUpOnProcess(static_cast<int>(process->processId()),
                                    "vantor " + arguments.join(' ').toStdString());
            process->waitForFinished();
            return f;
        }
        if (process->exitStatus() == QProcess::NormalExit) f.status = process->exitCode();
        f.out = process->readAllStandardOutput().toStdString();
        f.err = process->readAllStandardError().toStdString();
        return f;
    }

    // Whether something answers at the socket.
    bool answered() const {
        QLocalSocket probe;
        probe.connectToServer(QString::fromStdString(socket().native()));
        return probe.waitForConnected(200);
    }
};

// A window's stop signal: it quits in order, with status 0, within a bound a busy machine keeps to.
void stop(QProcess& process) {
    process.terminate();
    if (!process.waitForFinished(static_cast<int>(quitBound.count()))) {
        ADD_FAILURE() << giveUpOnProcess(static_cast<int>(process.processId()), "the window to quit");
        process.waitForFinished();
        return;
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

// A socket file nobody listens on, as a crashed instance leaves it.
void leaveStaleSocket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(path));
}

} // namespace

// ---------------------------------------------------------------- command line

TEST(StartupProgram, SelfTestWinsOverEveryOtherModeAndOnlyTheExactArgumentCounts) {
    ProgramHome home;
    for (const QStringList& arguments :
         {QStringList{"--capture-workspace", QString::fromStdString((home.dir / "capture").native()),
                      "--self-test"},
          QStringList{"--self-test", "--show-finder-icon", "blue"}}) {
        const auto result = home.run(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("SELF-TEST OK: noise reduced by "), std::string::npos) << result.out;
        EXPECT_FALSE(fs::exists(home.socket())); // no window, no instance
    }
    const auto suffixed = home.run({"--self-testX"});
    EXPECT_EQ(suffixed.status, 2);
    EXPECT_EQ(suffixed.out, "");
    EXPECT_EQ(suffixed.err.rfind("vantor: unknown option --self-testX\n", 0), 0u) << suffixed.err;
    EXPECT_NE(suffixed.err.find("Usage: vantor"), std::string::npos);

    const auto help = home.run({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: vantor [OPTION…] [FILE…]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--self-test"), std::string::npos);
}

TEST(StartupProgram, FinderIconOptionAsTheLastArgumentStartsTheWindow) {
    ProgramHome home;
    auto vantor = home.start({"--show-finder-icon"});
    // Started normally: it became the running instance.
    EXPECT_TRUE(waitFor([&] { return home.answered(); }, workWait))
        << "the window serving the socket: " << vantor->readAllStandardError().toStdString();
    EXPECT_EQ(vantor->state(), QProcess::Running);
    stop(*vantor);
}

TEST(StartupProgram, ASecondStartHandsItsFilesToTheRunningOneAndEnds) {
    ProgramHome home;
    auto first = home.start({});
    ASSERT_TRUE(waitFor([&] { return home.answered(); }, workWait))
        << "the window serving the socket: " << first->readAllStandardError().toStdString();
    const auto second = home.run({"talk.wav"}, home.dir.path());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(first->state(), QProcess::Running);
    stop(*first);
}

TEST(StartupProgram, ASecondStartSendsAbsolutePathsInOneLine) {
    ProgramHome home;
    InstanceServer server;
    ASSERT_TRUE(server.listen(QString::fromStdString(home.socket().native())));
    std::vector<Files> received;
    QObject::connect(&server, &InstanceServer::openRequested,
                     [&](const Files& files) { received.push_back(files); });
    auto second = home.start({"talk.wav", "sub/../clip.mov"}, home.dir.path());
    ASSERT_TRUE(waitFor([&] { return second->state() == QProcess::NotRunning; }, workWait))
        << "the second start ended";
    EXPECT_EQ(second->exitCode(), 0);
    ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
    EXPECT_EQ(received.front(), (Files{home.dir / "talk.wav", home.dir / "clip.mov"}));
}

TEST(StartupProgram, AStaleSocketIsRecovered) {
    ProgramHome home;
    leaveStaleSocket(home.socket());
    EXPECT_FALSE(home.answered());
    auto vantor = home.start({});
    EXPECT_TRUE(waitFor([&] { return home.answered(); }, workWait))
        << "the window serving the socket: " << vantor->readAllStandardError().toStdString();
    EXPECT_EQ(vantor->state(), QProcess::Running);
    stop(*vantor);
}

// ---------------------------------------------------------------- vantor open

namespace {

// Runs the built program while this thread keeps serving its events (an instance may live here), with
// `input` as its standard input when given.
ProgramHome::Finished runAlongside(const ProgramHome& home, const QStringList& arguments,
                                   const std::optional<QByteArray>& input = std::nullopt) {
    auto process = home.start(arguments, home.dir.path());
    if (input) {
        process->write(*input);
        process->closeWriteChannel();
    }
    ProgramHome::Finished f;
    if (!waitFor([&] { return process->state() == QProcess::NotRunning; }, workWait)) {
        f.err = giveUpOnProcess(static_cast<int>(process->processId()),
                                "vantor " + arguments.join(' ').toStdString());
        process->waitForFinished();
        return f;
    }
    if (process->exitStatus() == QProcess::NormalExit) f.status = process->exitCode();
    f.out = process->readAllStandardOutput().toStdString();
    f.err = process->readAllStandardError().toStdString();
    return f;
}

// The running window, in this process, where the program looks for it.
struct RunningWindow {
    TestApp t;
    InstanceServer server;
    std::vector<OskelModel::Prop> changes; // the model's changes since the last clear

    explicit RunningWindow(const ProgramHome& home) {
        EXPECT_TRUE(server.listen(QString::fromStdString(home.socket().native())));
        t.app->serve(server);
        QObject::connect(&t.model(), &ObservableState::changed,
                         [this](int prop) { changes.push_back(static_cast<OskelModel::Prop>(prop)); });
    }
};

const std::string openRefusal = "Vantor can't open that kind of file. Try M4A, WAV, MP3, AIFF, MP4 or MOV.";

// Half a second of tone as a WAV file: a recording `vantor open` checks before it hands it over.
std::string toneWav() {
    const auto wav = WAVWriter::encode24(sampleSpan(toneSamples(0.5)), 48000, 1);
    return std::string(wav.begin(), wav.end());
}

std::vector<fs::path> folderEntries(const fs::path& folder) {
    std::vector<fs::path> out;
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            out.push_back(entry.path());
    return out;
}

} // namespace

TEST(OpenCommand, TheRunningWindowTurnsToEnhanceBeforeItOpensTheFile) {
    ProgramHome home;
    RunningWindow running(home);
    OskelModel& model = running.t.model();
    for (const char* name : {"talk.wav", "notes.txt", "other.wav"})
        writeFile(home.dir / name, toneWav());
    struct Case {
        QStringList arguments;
        WorkspacePage page;
        const char* opened; // else refused
    };
    const Case cases[] = {
        {{"open", "talk.wav"}, WorkspacePage::enhance, "talk.wav"},
        {{"open", "notes.txt"}, WorkspacePage::enhance, nullptr},
        // A plain start hands its file over without turning the page.
        {{"other.wav"}, WorkspacePage::settings, "other.wav"},
    };
    for (const auto& c : cases) {
        const std::string what = c.arguments.join(' ').toStdString();
        model.setPage(WorkspacePage::settings);
        model.clearError();
        running.changes.clear();
        const auto result = runAlongside(home, c.arguments);
        EXPECT_EQ(result.status, 0) << what << result.err;
        EXPECT_EQ(result.out, "") << what;
        if (c.opened) {
            ASSERT_TRUE(waitFor(
                [&] {
                    return model.sourceURL == home.dir / c.opened &&
                           model.phase().kind == Phase::Kind::original;
                },
                workWait))
                << what;
        } else {
            ASSERT_TRUE(waitFor([&] { return model.errorMessage().has_value(); })) << what;
            EXPECT_EQ(*model.errorMessage(), openRefusal);
        }
        EXPECT_EQ(model.page(), c.page) << what;
        EXPECT_TRUE(running.t.window().isVisible());
        // The page turned before the open showed anything: its phase or its refusal.
        const auto& changes = running.changes;
        const auto turn = std::find(changes.begin(), changes.end(), OskelModel::Prop::page);
        const auto opening = std::find_if(changes.begin(), changes.end(), [](OskelModel::Prop p) {
            return p == OskelModel::Prop::phase || p == OskelModel::Prop::errorMessage;
        });
        EXPECT_NE(opening, changes.end()) << what;
        EXPECT_EQ(turn < opening, c.page == WorkspacePage::enhance) << what;
        EXPECT_EQ(std::count(running.changes.begin(), running.changes.end(), OskelModel::Prop::page),
                  c.page == WorkspacePage::enhance ? 1 : 0)
            << what;
    }
}

TEST(OpenCommand, StandardInputStaysAsAPrivateCopyForTheWindow) {
    ProgramHome home;
    const fs::path tmp = home.ownTemporaryFolder();
    RunningWindow running(home);
    OskelModel& model = running.t.model();
    const QByteArray bytes = QByteArray::fromStdString(toneWav());
    std::vector<fs::path> copies;
    for (const auto& [arguments, name] :
         {std::pair{QStringList{"open", "-"}, "Recording.m4a"},
          std::pair{QStringList{"open", "-", "--name", "clip.wav"}, "clip.wav"}}) {
        const auto result = runAlongside(home, arguments, bytes);
        EXPECT_EQ(result.status, 0) << result.err;
        ASSERT_TRUE(waitFor([&] { return model.sourceURL && model.sourceURL->filename() == name; }, workWait))
            << name;
        const fs::path copy = *model.sourceURL;
        EXPECT_EQ(copy.parent_path().parent_path(), CommandLineActions::standardInputFolderIn(tmp));
        EXPECT_EQ(readFile(copy), bytes.toStdString()) << name;
        EXPECT_EQ(fs::status(copy.parent_path()).permissions(), fs::perms::owner_all);
        EXPECT_EQ(model.page(), WorkspacePage::enhance);
        copies.push_back(copy);
    }
    // Each run its own folder, with the record of its copy's name beside it (what the sweep removes); both
    // copies stay after their runs ended.
    EXPECT_NE(copies[0].parent_path(), copies[1].parent_path());
    EXPECT_EQ(folderEntries(CommandLineActions::standardInputFolderIn(tmp)).size(), 4u);
    for (const auto& copy : copies)
        EXPECT_EQ(readFile(copy.parent_path().string() + ".copy"), copy.filename().string());
}

TEST(OpenCommand, WithoutADisplayOnlyARunningWindowCanTakeIt) {
    ProgramHome home;
    const fs::path tmp = home.dir / "tmp";
    fs::create_directories(tmp);
    home.adjust = [&](QProcessEnvironment& env) {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(name);
        env.insert("TMPDIR", QString::fromStdString(tmp.native()));
    };
    writeFile(home.dir / "talk.wav", toneWav());
    // No window anywhere: one line instead of Qt's abort, and no copy left behind.
    for (const auto& [arguments, input] :
         {std::pair{QStringList{"open", "talk.wav"}, std::optional<QByteArray>{}},
          std::pair{QStringList{"open", "-"}, std::optional<QByteArray>{"RIFF"}},
          std::pair{QStringList{"talk.wav"}, std::optional<QByteArray>{}},
          std::pair{QStringList{}, std::optional<QByteArray>{}}}) {
        const auto result = runAlongside(home, arguments, input);
        EXPECT_EQ(result.status, 1) << arguments.join(' ').toStdString();
        EXPECT_EQ(result.err, "Vantor can't open its window: no display was found.\n");
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(home.socket()));
        EXPECT_TRUE(folderEntries(CommandLineActions::standardInputFolderIn(tmp)).empty());
    }
    // A window already running elsewhere still takes it.
    InstanceServer server;
    ASSERT_TRUE(server.listen(QString::fromStdString(home.socket().native())));
    std::vector<std::pair<Files, bool>> received;
    QObject::connect(&server, &InstanceServer::openRequested,
                     [&](const Files& files, bool enhance) { received.emplace_back(files, enhance); });
    const auto result = runAlongside(home, {"open", "talk.wav"});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
    EXPECT_EQ(received.front(), std::pair(Files{home.dir / "talk.wav"}, true));
    // So does a plain start with a file, without turning to Enhance.
    const auto plain = runAlongside(home, {"talk.wav"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    ASSERT_TRUE(waitFor([&] { return received.size() == 2; }));
    EXPECT_EQ(received.back(), std::pair(Files{home.dir / "talk.wav"}, false));
}

// A file the window could not read is refused by `vantor open` itself, with `clean`'s line and status 1: the
// window keeps the recording it had and shows no banner. It used to be handed over (status 0), and the window
// dropped its recording for "That file couldn't be opened.".
TEST(OpenCommand, AFileThatCannotBeOpenedLeavesTheWindowsRecording) {
    ProgramHome home;
    const fs::path tmp = home.ownTemporaryFolder();
    RunningWindow running(home);
    OskelModel& model = running.t.model();
    writeFile(home.dir / "talk.wav", toneWav());
    writeFile(home.dir / "notes.wav", "Meeting notes, not a recording.\n");
    ASSERT_TRUE(running.t.openAndWait(home.dir / "talk.wav"));
    struct Case {
        QStringList arguments;
        std::optional<QByteArray> input;
        std::string line;
    };
    const Case cases[] = {
        {{"open", "nosuch.wav"}, {}, "vantor: \u201cnosuch.wav\u201d couldn't be opened: no such file.\n"},
        {{"open", "notes.wav"},
         {},
         "vantor: \u201cnotes.wav\u201d couldn't be opened: no sound found in it.\n"},
        {{"open", "-"},
         QByteArray("Meeting notes, not a recording.\n"),
         "vantor: standard input couldn't be opened: no sound found in it.\n"},
    };
    for (const auto& c : cases) {
        const std::string what = c.arguments.join(' ').toStdString();
        const auto result = runAlongside(home, c.arguments, c.input);
        EXPECT_EQ(result.status, 1) << what;
        EXPECT_EQ(result.err, c.line) << what;
        EXPECT_EQ(result.out, "") << what;
        // Anything handed over would have reached the window by now.
        QTest::qWait(5 * static_cast<int>(quietWait.count()));
        EXPECT_EQ(model.sourceURL, home.dir / "talk.wav") << what;
        EXPECT_EQ(model.phase().kind, Phase::Kind::original) << what;
        EXPECT_FALSE(model.errorMessage().has_value()) << what;
        EXPECT_TRUE(folderEntries(CommandLineActions::standardInputFolderIn(tmp)).empty()) << what;
    }
}

// The process at the other end of the instance socket, if any.
std::optional<pid_t> windowProcess(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
    std::optional<pid_t> pid;
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
        pid = peer.pid;
    ::close(fd);
    return pid;
}

TEST(OpenCommand, WithoutARunningWindowItStartsOneAndEndsOnceItIsHandedOver) {
    ProgramHome home;
    writeFile(home.dir / "talk.wav", toneWav());
    // Through a pipe, as a script reads it: the run's end is the end of its output, which the window must
    // not hold.
    QProcess shell;
    shell.setProcessEnvironment(home.environment());
    shell.setWorkingDirectory(QString::fromStdString(home.dir.path().native()));
    shell.start("sh", {"-c", "{ \"$0\" open talk.wav; echo \"status $?\"; } 2>&1 | cat", VANTOR_EXECUTABLE});
    ASSERT_TRUE(shell.waitForFinished(static_cast<int>(workWait.count()))) << "the run waited for its window";
    const std::string output = shell.readAllStandardOutput().toStdString();
    EXPECT_TRUE(output.ends_with("status 0\n")) << output;
    // The window runs on, in a process of its own, with the file.
    ASSERT_TRUE(home.answered());
    const auto window = windowProcess(home.socket());
    ASSERT_TRUE(window);
    EXPECT_NE(*window, static_cast<pid_t>(shell.processId()));
    EXPECT_EQ(::getsid(*window), *window);
    ::kill(*window, SIGTERM);
    if (!waitFor([&] { return !home.answered() && ::kill(*window, 0) != 0; }, quitBound))
        ADD_FAILURE() << giveUpOnProcess(*window, "the window to end on its stop signal");

    // A window that can't start (a display nobody serves): a failing status, and no copy left behind.
    const fs::path tmp = home.dir / "tmp";
    fs::create_directories(tmp);
    home.adjust = [&](QProcessEnvironment& env) {
        env.insert("DISPLAY", ":1999");
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("TMPDIR", QString::fromStdString(tmp.native()));
    };
    const auto failed = runAlongside(home, {"open", "-"}, QByteArray::fromStdString(toneWav()));
    EXPECT_NE(failed.status, 0) << failed.err;
    EXPECT_FALSE(failed.err.empty());
    EXPECT_TRUE(folderEntries(CommandLineActions::standardInputFolderIn(tmp)).empty());
    home.adjust = {};

    // Its window does what a running one does with the request.
    AppArgs args;
    args.files = {home.dir / "notes.txt"};
    args.enhance = true;
    TestApp t(args);
    t.model().setPage(WorkspacePage::settings);
    t.app->launch();
    ASSERT_TRUE(waitFor([&] { return t.model().errorMessage().has_value(); }));
    EXPECT_EQ(*t.model().errorMessage(), openRefusal);
    EXPECT_EQ(t.model().page(), WorkspacePage::enhance);
}

// ---------------------------------------------------------------- the instance socket

TEST(InstanceChannel, ParsesOnlyTheOneRequestShape) {
    struct Case {
        QByteArray line;
        std::optional<Files> files;
        bool enhance = false;
    };
    const QByteArray tooLong = R"({"open": [")" + QByteArray("/") + QByteArray(70'000, 'a') + R"("]})";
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
        // `vantor open`'s one extra member.
        {R"({"open": ["/a.wav"], "enhance": true})", Files{"/a.wav"}, true},
        {R"({"enhance": true, "open": []})", Files{}, true},
        {R"({"open": ["/a.wav"], "enhance": false})", std::nullopt},
        {R"({"open": ["/a.wav"], "enhance": "true"})", std::nullopt},
        {R"({"open": ["/a.wav"], "enhance": 1})", std::nullopt},
        {R"({"open": ["/a.wav"], "enhance": null})", std::nullopt},
        {R"({"open": ["/a.wav"], "page": "enhance"})", std::nullopt},
        {R"({"open": ["/a.wav"], "enhance": true, "then": "rm"})", std::nullopt},
        {R"({"enhance": true})", std::nullopt},
        {R"({"open": ["b.wav"], "enhance": true})", std::nullopt},
        // A path that is not UTF-8 comes as its bytes in Base64.
        {R"({"open": [{"bytes": "L2NhZukud2F2"}, "/b.wav"]})", Files{"/caf\xE9.wav", "/b.wav"}},
        {R"({"open": [{"bytes": "Y2Fm"}]})", std::nullopt},     // relative
        {R"({"open": [{"bytes": "L2EAYg=="}]})", std::nullopt}, // a NUL inside
        {R"({"open": [{"bytes": "L2E"}]})", std::nullopt},      // not Base64
        {R"({"open": [{"bytes": ""}]})", std::nullopt},
        {R"({"open": [{"bytes": "L2E=", "then": "rm"}]})", std::nullopt},
        {R"({"open": [{"path": "/a"}]})", std::nullopt},
        {R"({"open": [{"bytes": 7}]})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto request = InstanceChannel::parseRequest(c.line);
        EXPECT_EQ(request ? std::optional(request->files) : std::nullopt, c.files)
            << c.line.left(60).toStdString();
        EXPECT_EQ(request && request->enhance, c.enhance) << c.line.left(60).toStdString();
    }
}

TEST(InstanceChannel, ALongListTravelsAsSeveralLinesWithinTheLimit) {
    Files files;
    for (int i = 0; i < 600; ++i)
        files.push_back("/recordings/" + std::string(200, 'x') + std::to_string(i) + ".wav");
    for (const bool enhance : {false, true}) {
        const auto lines = InstanceChannel::requests(files, enhance);
        EXPECT_GT(lines.size(), 1u);
        Files back;
        for (const QByteArray& line : lines) {
            ASSERT_TRUE(line.endsWith('\n'));
            EXPECT_LE(line.size() - 1, InstanceChannel::maximumLine);
            EXPECT_EQ(line.count('\n'), 1);
            const auto part = InstanceChannel::parseRequest(line.chopped(1));
            ASSERT_TRUE(part);
            EXPECT_EQ(part->enhance, enhance); // every line asks for the page
            back.insert(back.end(), part->files.begin(), part->files.end());
        }
        EXPECT_EQ(back, files);
    }
    EXPECT_EQ(InstanceChannel::requests({}), std::vector<QByteArray>{"{\"open\":[]}\n"});
}

// Any name travels exactly, in one line: UTF-8 as text, other bytes as Base64; a line feed, a quote or a
// backslash in a name never breaks the frame.
TEST(InstanceChannel, EveryNameTravelsExactlyInOneLine) {
    const Files files{"/r/talk.wav", "/r/caf\xC3\xA9.wav", "/r/caf\xE9.wav",
                      "/r/line\nfeed \"quoted\" back\\slash.wav", "/r/\xFF\xFE\n.wav"};
    const auto lines = InstanceChannel::requests(files, true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].endsWith('\n'));
    EXPECT_EQ(lines[0].count('\n'), 1);
    const auto request = InstanceChannel::parseRequest(lines[0].chopped(1));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->files, files);
    EXPECT_TRUE(request->enhance);

    TempDir dir;
    const QString name = QString::fromStdString((dir / "instance.sock").native());
    InstanceServer server;
    ASSERT_TRUE(server.listen(name));
    std::vector<Files> received;
    QObject::connect(&server, &InstanceServer::openRequested, [&](const Files& f) { received.push_back(f); });
    ASSERT_TRUE(InstanceChannel::forward(name, files));
    ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
    EXPECT_EQ(received.front(), files);
}

TEST(InstanceChannel, HostilePeersAreDroppedAndTheNextClientIsServed) {
    TempDir dir;
    const QString name = QString::fromStdString((dir / "instance.sock").native());
    InstanceServer server;
    // Short, to keep the test quick, yet long enough that a busy machine reads an honest peer's line first.
    server.peerTimeoutMs = 1000;
    ASSERT_TRUE(server.listen(name));
    std::vector<Files> received;
    QObject::connect(&server, &InstanceServer::openRequested,
                     [&](const Files& files) { received.push_back(files); });

    struct Peer {
        const char* what;
        QByteArray bytes;
    };
    const Peer peers[] = {
        {"garbage", QByteArray("\x00\x01\xfe\xff garbage\n", 14)},
        {"a line over 64 KB", QByteArray(70'000, '{')},
        {"a line over 64 KB, then a line feed", QByteArray(70'000, ' ') + "\n"},
        {"JSON of another shape", R"({"run": "/bin/sh"})"
                                  "\n"},
        {"relative paths", R"({"open": ["../talk.wav"]})"
                           "\n"},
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
            socket.waitForReadyRead(1);
            return socket.state() == QLocalSocket::UnconnectedState;
        })) << peer.what;
        EXPECT_TRUE(received.empty()) << peer.what;
        // And still serves the next one.
        ASSERT_TRUE(InstanceChannel::forward(name, {"/recordings/next.wav"})) << peer.what;
        ASSERT_TRUE(waitFor([&] { return received.size() == 1; })) << peer.what;
        EXPECT_EQ(received.front(), Files{"/recordings/next.wav"});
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
    t.app->serve(server);
    fs::create_directory(dir / "folder");

    ASSERT_TRUE(InstanceChannel::forward(name, {dir / "folder"}));
    ASSERT_TRUE(waitFor([&] { return t.model().errorMessage().has_value(); }));
    EXPECT_EQ(*t.model().errorMessage(),
              "Vantor can't open that kind of file. Try M4A, WAV, MP3, AIFF, MP4 or MOV.");
    EXPECT_TRUE(t.window().isVisible());

    t.model().clearError();
    ASSERT_TRUE(InstanceChannel::forward(name, {dir / "missing.wav"}));
    ASSERT_TRUE(waitFor([&] { return t.model().errorMessage().has_value(); }, longWait));
    EXPECT_FALSE(t.model().errorMessage()->empty());
    EXPECT_EQ(t.model().phase().kind, Phase::Kind::empty);
    // One window only.
    int windows = 0;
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
    EXPECT_EQ(claimInstance(first, name, {}), InstanceClaim::serving);
    std::vector<Files> received;
    QObject::connect(&first, &InstanceServer::openRequested,
                     [&](const Files& files) { received.push_back(files); });
    // The forward blocks its thread: the later start runs in another one.
    std::optional<InstanceClaim> claim;
    std::thread other([&] {
        InstanceServer elsewhere;
        claim = claimInstance(elsewhere, name, {"/a.wav"});
    });
    EXPECT_TRUE(waitFor([&] { return !received.empty(); }));
    other.join();
    EXPECT_EQ(claim, InstanceClaim::forwarded);
    EXPECT_EQ(received.front(), Files{"/a.wav"});
}

// ---------------------------------------------------------------- file names are bytes

namespace {

// A shell word that makes exactly the path's bytes, whatever they are.
std::string shellBytes(const fs::path& path) {
    std::string octal;
    for (const unsigned char byte : path.native()) {
        char escaped[6];
        std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
        octal += escaped;
    }
    return "\"$(printf '" + octal + "')\"";
}

// A file URL as a file manager drops it or the desktop's dialog answers with it: each byte outside the
// plain ones percent-escaped.
QUrl escapedFileUrl(const fs::path& path) {
    const QByteArray bytes(path.c_str(), static_cast<qsizetype>(path.native().size()));
    return QUrl::fromEncoded("file://" + bytes.toPercentEncoding("/"));
}

// The window on the given storage, reading files with the real loader (so only the exact bytes open one)
// and cleaning at once.
struct BytesWindow {
    std::shared_ptr<ReadLog> reads = std::make_shared<ReadLog>();
    std::unique_ptr<VantorApplication> app;

    explicit BytesWindow(const Storage& storage, AppArgs args = {}) {
        app = std::make_unique<VantorApplication>(
            std::move(args), ModelStorage{storage.defaults, storage.folder(), storage.earlierPreferences()},
            std::make_unique<FakePlayer>(storage.player));
        ModelServices s = standInServices(reads);
        s.load = [reads = reads](const fs::path& url, std::stop_token stop) {
            {
                std::lock_guard lock(reads->m);
                reads->files.push_back(url);
            }
            return AudioFileLoader::load(url, stop);
        };
        s.clean = [](const LoadedRecording& r, const fs::path&, const fs::path&, CleanupEngine, bool,
                     const Progress&, std::stop_token) {
            return CleanedAudio{r.samples, r.samples, r.startOffset, SpeechLevels::unknown()};
        };
        model().services = s;
    }
    ~BytesWindow() { app.reset(); }
    OskelModel& model() const { return app->model(); }

    // What went wrong on the way from `file` arriving to its cleaned result in the Recent list; empty when
    // nothing did.
    std::string openedCleanedAndRemembered(const fs::path& file) const {
        OskelModel& m = model();
        if (!waitFor([&] { return m.phase().kind == Phase::Kind::original || m.errorMessage(); }, workWait))
            return "nothing opened";
        if (m.sourceURL != file)
            return "opened " + ::testing::PrintToString(m.sourceURL.value_or("").native()) + ", " +
                   m.errorMessage().value_or("");
        if (reads->read().empty() || reads->read().back() != file) return "read another file";
        m.cleanAudio();
        if (!waitFor([&] { return m.phase().kind == Phase::Kind::ready; }, longWait)) return "not cleaned";
        if (!waitFor([&] {
                return !m.sessions().empty() && Bookmark::resolve(m.sessions().front().bookmark) == file;
            }))
            return "not in the Recent list";
        if (m.sessions().front().name != file.filename().native()) return "another name in the Recent list";
        if (m.errorMessage()) return *m.errorMessage();
        return {};
    }
};

} // namespace

// A file name is bytes. An ASCII name, a UTF-8 name and one that is not UTF-8 (café in Latin-1) reach the
// window byte for byte every way a path comes in, open, are cleaned and remembered, and after a restart the
// Recent list holds them all and opens each again.
TEST(FileNames, EveryWayInKeepsTheBytesAndTheRecentListKeepsThemAll) {
    if (!haveProgram("sh")) GTEST_SKIP() << "needs sh";
    const std::vector<std::string> names{"talk.wav", "caf\xC3\xA9.wav", "caf\xE9.wav"};
    enum class Way { argument, secondStart, drop, openPanel };
    const std::pair<Way, const char*> ways[] = {{Way::argument, "argument"},
                                                {Way::secondStart, "second start"},
                                                {Way::drop, "drop"},
                                                {Way::openPanel, "open panel"}};
    ProgramHome home;
    Storage storage;
    const auto wav = WAVWriter::encode24(sampleSpan(toneSamples(0.5)), 48000, 1);
    const auto fileFor = [&](const char* way, const std::string& name) {
        return home.dir / "recordings" / way / name;
    };
    for (const auto& [way, wayName] : ways)
        for (const auto& name : names) {
            fs::create_directories(fileFor(wayName, name).parent_path());
            writeFile(fileFor(wayName, name), std::string(wav.begin(), wav.end()));
        }

    for (const auto& [way, wayName] : ways) {
        // One window per way, except for arguments: each start names its file.
        std::unique_ptr<BytesWindow> window;
        InstanceServer server;
        if (way != Way::argument) {
            window = std::make_unique<BytesWindow>(storage);
            if (way == Way::secondStart) {
                ASSERT_TRUE(server.listen(QString::fromStdString(home.socket().native())));
                window->app->serve(server);
            }
            window->app->launch();
        }
        for (const auto& name : names) {
            const fs::path file = fileFor(wayName, name);
            SCOPED_TRACE(std::string(wayName) + ": " + ::testing::PrintToString(name));
            switch (way) {
            case Way::argument:
                window.reset();
                window = std::make_unique<BytesWindow>(storage, AppArgs::parse({file.native()}));
                window->app->launch();
                break;
            case Way::secondStart: {
                QProcess second;
                QProcessEnvironment env = home.environment();
                env.insert("VANTOR", VANTOR_EXECUTABLE);
                second.setProcessEnvironment(env);
                second.start("sh", {"-c", QString::fromStdString("exec \"$VANTOR\" " + shellBytes(file))});
                ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }, workWait))
                    << "the second start ended";
                EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
                break;
            }
            case Way::drop: {
                QMimeData data;
                data.setData("text/uri-list", escapedFileUrl(file).toEncoded() + "\r\n");
                RootView& root = *window->app->window().rootView();
                const QPoint middle = root.rect().center();
                QDragEnterEvent enter(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(&root, &enter);
                QDropEvent drop(QPointF(middle), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(&root, &drop);
                break;
            }
            case Way::openPanel: {
                // The desktop's own dialog answers with the file's URL, then its text.
                window->model().presentOpenPanel();
                QFileDialog* dialog = nullptr;
                ASSERT_TRUE(waitFor([&] {
                    for (QWidget* w : QApplication::topLevelWidgets())
                        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
                    return dialog != nullptr;
                }));
                const QUrl url = escapedFileUrl(file);
                emit dialog->urlSelected(url);
                emit dialog->fileSelected(url.toLocalFile());
                dialog->reject();
                break;
            }
            }
            EXPECT_EQ(window->openedCleanedAndRemembered(file), "");
        }
    }

    // After a restart: every file, from every way, under its own bytes and name.
    BytesWindow restarted(storage);
    restarted.app->launch();
    OskelModel& model = restarted.model();
    ASSERT_TRUE(waitFor([&] { return restarted.app->window().isVisible(); }));
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    std::set<fs::path> listed;
    for (const SavedSession& entry : model.sessions()) {
        const auto file = Bookmark::resolve(entry.bookmark);
        ASSERT_TRUE(file);
        EXPECT_EQ(entry.name, file->filename().native());
        listed.insert(*file);
    }
    std::set<fs::path> expected;
    for (const auto& [way, wayName] : ways)
        for (const auto& name : names)
            expected.insert(fileFor(wayName, name));
    EXPECT_EQ(listed, expected);
    // And opens them again from the list.
    for (const auto& name : names) {
        const fs::path file = fileFor("drop", name);
        SCOPED_TRACE("Recent list: " + ::testing::PrintToString(name));
        const auto entry = std::ranges::find_if(
            model.sessions(), [&](const SavedSession& s) { return Bookmark::resolve(s.bookmark) == file; });
        ASSERT_NE(entry, model.sessions().end());
        const SavedSession chosen = *entry;
        model.openSession(chosen, false);
        EXPECT_EQ(restarted.openedCleanedAndRemembered(file), "");
    }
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
        t.model().openFile = [&](const fs::path& file) {
            reopened.push_back(file);
            t.model().open(file);
        };
        t.model().setReopensLastRecording(true);
        t.model().rememberSession(last, t.model().sound());
        if (fileFirst) {
            t.app->openFiles({named});
            t.app->runLaunchTask();
        } else {
            t.app->runLaunchTask();
            t.app->openFiles({named});
        }
        ASSERT_TRUE(waitFor([&] { return t.model().phase().kind == Phase::Kind::original; })) << fileFirst;
        ASSERT_TRUE(settleJobs());
        EXPECT_EQ(t.model().sourceURL, named) << fileFirst;
        EXPECT_EQ(t.model().phase().kind, Phase::Kind::original);
        // With the named file already opening, the reopen does nothing at all.
        EXPECT_EQ(reopened, fileFirst ? Files{} : Files{last}) << fileFirst;
        if (fileFirst) {
            EXPECT_EQ(t.reads->read(), Files{named});
        }
        EXPECT_TRUE(t.app->updates().started());
    }
}

TEST(LaunchTask, RunsItsStepsInOrderAndOnlyTheCaptureUnderIt) {
    using Steps = std::vector<std::string>;
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        Steps steps;
    } cases[] = {
        {"normal use", {}, {"prepareMigration", "startUpdates", "reopenLastRecording"}},
        {"a file named at launch", {"talk.wav"}, {"prepareMigration", "startUpdates", "reopenLastRecording"}},
        {"the workspace capture", {"--capture-workspace", "/tmp/capture"}, {"capture"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t(AppArgs::parse(c.arguments));
        Steps ran;
        auto record = [&ran](const char* name, std::function<void()>& step) {
            step = [&ran, name, real = step] {
                ran.push_back(name);
                real();
            };
        };
        auto& steps = t.app->launchSteps();
        record("prepareMigration", steps.prepareMigration);
        record("startUpdates", steps.startUpdates);
        record("reopenLastRecording", steps.reopenLastRecording);
        record("capture", steps.capture);
        t.app->runLaunchTask();
        EXPECT_EQ(ran, c.steps);
        EXPECT_EQ(t.app->updates().started(), c.steps.size() == 3); // the recorded steps still did their work
    }
}

TEST(LaunchTask, RunsOnceAfterTheWindowIsFirstShownAndUnderTheCaptureOnlyTheCapture) {
    {
        TestApp t;
        t.app->launch();
        EXPECT_FALSE(t.app->updates().started()); // queued, not run inside show()
        ASSERT_TRUE(waitFor([&] { return t.app->updates().started(); }));
    }
    {
        TestApp t(AppArgs::parse({"--capture-workspace", "/tmp/capture"}));
        int captures = 0;
        t.app->launchSteps().capture = [&] { ++captures; };
        t.app->launch();
        EXPECT_EQ(captures, 0); // queued from the first show
        ASSERT_TRUE(waitFor([&] { return captures == 1; }));
        QTest::qWait(static_cast<int>(quietWait.count()));
        EXPECT_EQ(captures, 1);
        EXPECT_FALSE(t.app->updates().started());
    }
}

TEST(LaunchTask, ClosingTheWindowQuitsWithStatusZeroWhileARecordingIsOpen) {
    TempDir dir;
    writeFile(dir / "talk.wav", "RIFF");
    TestApp t(AppArgs::parse({(dir / "talk.wav").native()}));
    t.app->launch();
    ASSERT_TRUE(waitFor([&] { return t.model().phase().kind == Phase::Kind::original; }));
    QTimer::singleShot(0, &t.window(), [&] { t.window().close(); });
    // Fails instead of hanging should the window's closing not quit.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    guard.start(static_cast<int>(longWait.count()));
    QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(quitting.count(), 1);
    // The model stopped its work and let the player go.
    EXPECT_EQ(t.model().player(), nullptr);
    EXPECT_TRUE(t.storage.player->destroyed);
}

// Quitting waits for every job and speech model load to stop, and says when some work would not: the
// program then ends without its static destructors, which would free data under that work.
TEST(LaunchTask, QuittingWaitsForWorkThatStopsAndSaysWhenSomeWillNot) {
    QObject context;
    for (const bool heeds : {true, false}) {
        SCOPED_TRACE(heeds ? "work that stops" : "work that won't");
        TestApp t;
        std::atomic<bool> running{false}, release{false};
        // No role holds it, as with an export.
        runJob(
            Jobs::user(), &context,
            [&, heeds](std::stop_token stop) {
                running = true;
                while (!release && !(heeds && stop.stop_requested()))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            [](Expected<void>) {});
        ASSERT_TRUE(waitFor([&] { return running.load(); }));
        t.app->finish();
        EXPECT_EQ(t.app->workEnded(), heeds);
        release = true;
        ASSERT_TRUE(Jobs::waitForDone(longWait));
    }
}

// Ending at once removes the files still being written, and ends with the status given.
TEST(LaunchTaskEnd, EndingAtOnceRemovesFilesStillBeingWritten) {
    TempDir dir;
    PendingFile writing(dir / "talk.wav");
    const std::byte bytes[] = {std::byte{1}};
    writing.append(bytes);
    ASSERT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_EXIT(VantorApplication::endNow(3), testing::ExitedWithCode(3), "");
    // The child removed the hidden file this process is writing: they share the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

// ---------------------------------------------------------------- quitting the program

// A stop signal while the speech model loads: the load stops at its next step and is waited for, so nothing
// of ours runs while the program's static data is freed (the window used to wait two seconds and then free
// that data under the load, which went on). The load is held in its vocabulary, which then takes a minute. It
// ends with status 0, nothing from the sanitizers, and the preferences written.
TEST(QuitProgram, AStopSignalDuringASpeechModelLoadEndsTheWindowInOrder) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        ProgramHome home;
        const fs::path held = home.dir / "vocabulary-held";
        home.adjust = [&](QProcessEnvironment& env) {
            env.insert("VANTOR_SLOW_SPEECH_VOCABULARY", QString::fromStdString(held.native()));
        };
        writeFile(home.dir / "talk.wav", toneWav());
        auto vantor = home.start({"talk.wav"}, home.dir.path());
        const int pid = static_cast<int>(vantor->processId());
        ASSERT_TRUE(
            waitFor([&] { return fs::exists(held) || vantor->state() != QProcess::Running; }, workWait))
            << giveUpOnProcess(pid, "the speech model's load to reach its vocabulary");
        ASSERT_EQ(vantor->state(), QProcess::Running) << vantor->readAllStandardError().toStdString();
        QTest::qWait(100);
        const auto asked = std::chrono::steady_clock::now();
        ::kill(pid, signal);
        if (!vantor->waitForFinished(static_cast<int>(quitBound.count()))) {
            ADD_FAILURE() << giveUpOnProcess(pid, "the window to quit");
            vantor->waitForFinished();
            continue;
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        const std::string err = vantor->readAllStandardError().toStdString();
        EXPECT_EQ(vantor->exitStatus(), QProcess::NormalExit) << err;
        EXPECT_EQ(vantor->exitCode(), 0) << err;
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        // The load saw the stop and ended before the process did.
        EXPECT_EQ(readFile(held), "reading\nstopped\n");
        const std::string preferences =
            readFile(home.dir / "home/.config/com.tidewell.vantor/preferences.json");
        EXPECT_NE(preferences.find(windowFrameDefaultsKey), std::string::npos) << preferences;
        // Nothing half written beside the recording.
        for (const auto& entry : fs::directory_iterator(home.dir.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".talk")) << entry.path();
        std::printf("quit on %s during the load in %lld ms\n", strsignal(signal),
                    static_cast<long long>(took.count()));
    }
}
