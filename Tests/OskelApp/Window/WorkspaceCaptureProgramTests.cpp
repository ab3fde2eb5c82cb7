// The workspace capture's failure paths, run as the built program: a missing folder, a folder that cannot
// be made, and a stop signal in the middle of the run.

#include "WindowFixture.hpp"

#include <QProcess>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// Reading, cleaning and analysing a two-second recording: only a hang guard.
constexpr int runBound = static_cast<int>(workWait.count());

// Runs the built program in a temporary tree of its own: a home folder with the three XDG folders
// beneath it, a runtime folder, a working folder and an instance socket path. The run therefore
// reads and writes nothing of the real user's, and every relative folder it is given lands under
// work.
struct CaptureProgram {
    TempDir dir;
    QProcess process;

    void start(const QStringList& arguments) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const fs::path home = dir / "home";
        // Each folder is made before its variable is set, so the program finds HOME and the XDG
        // folders already in place.
        for (const auto& [name, path] :
             {std::pair{"HOME", home}, std::pair{"XDG_CONFIG_HOME", home / ".config"},
              std::pair{"XDG_DATA_HOME", home / ".local/share"},
              std::pair{"XDG_CACHE_HOME", home / ".cache"}}) {
            fs::create_directories(path);
            env.insert(name, QString::fromStdString(path.native()));
        }
        fs::create_directories(dir / "runtime");
        // owner_all gives read, write and execute to the owner alone, the mode the XDG base
        // directory rules ask of a runtime folder.
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir / "runtime").native()));
        // Without this variable the program cannot reach the user's session bus through it.
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        // The offscreen platform lets windows be made with no display, and the dummy SDL driver
        // plays sound to nothing.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("SDL_AUDIODRIVER", "dummy");
        env.insert("VANTOR_INSTANCE_SOCKET", QString::fromStdString((dir / "instance.sock").native()));
        fs::create_directories(dir / "work");
        process.setProcessEnvironment(env);
        // Relative arguments such as "first" or "plain/shots" resolve against this folder, which
        // the tests list afterwards.
        process.setWorkingDirectory(QString::fromStdString((dir / "work").native()));
        process.start(VANTOR_EXECUTABLE, arguments);
        // In a void helper, a failed ASSERT returns from start alone, and the calling test goes
        // on.
        ASSERT_TRUE(process.waitForStarted());
    }

    // Standard output up to and including the first line that starts with `prefix`; empty when the program
    // ended first.
    std::string readUntil(const std::string& prefix) {
        // Every line read so far is kept, so a caller can check the text that came before the
        // matching line.
        std::string out;
        while (true) {
            while (process.canReadLine()) {
                const std::string line = process.readLine().toStdString();
                out += line;
                if (line.starts_with(prefix)) return out;
            }
            // Buffered lines are drained first, so output written just before the program ended is
            // still searched. Once the program has stopped, or nothing arrives within runBound
            // milliseconds, the partial text is dropped and the result is empty.
            if (process.state() == QProcess::NotRunning || !process.waitForReadyRead(runBound)) return {};
        }
    }

    // A test that failed before the program ended leaves it running. The destructor hands it to
    // giveUpOnProcess and then waits, so the run does not outlive the test.
    ~CaptureProgram() {
        if (process.state() != QProcess::NotRunning) {
            giveUpOnProcess(static_cast<int>(process.processId()), "the capture");
            process.waitForFinished();
        }
    }
};

} // namespace

// Each case gets a fresh tree. "plain" is a file in work, so "plain/shots" asks the system for a
// folder beneath a file, and the system's own text, "Not a directory", ends the message.
TEST(WorkspaceCaptureProgram, FailsWithTheFileSystemsOrItsOwnMessageAndStatusOne) {
    const struct {
        const char* name;
        QStringList arguments;
        std::string failure; // the start of standard error
    } cases[] = {
        {"no folder after the option",
         {"--capture-workspace"},
         "WORKSPACE CHECK FAILED: The capture output directory was not provided.\n"},
        {"a file named first",
         {"talk.wav", "--capture-workspace"},
         "WORKSPACE CHECK FAILED: The capture output directory was not provided.\n"},
        {"a folder below a file",
         {"--capture-workspace", "plain/shots"},
         "WORKSPACE CHECK FAILED: The folder “shots” couldn't be created: Not a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureProgram program;
        // Written in every case, so the listing at the end proves that a failed run made nothing
        // beside it.
        writeFile(program.dir / "work" / "plain", "a file, not a folder");
        program.start(c.arguments);
        ASSERT_TRUE(program.process.waitForFinished(runBound));
        EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
        // A normal exit with status 1 means the program reported the failure itself and did not
        // crash.
        EXPECT_EQ(program.process.exitCode(), 1);
        EXPECT_EQ(program.process.readAllStandardError().toStdString(), c.failure);
        EXPECT_EQ(program.process.readAllStandardOutput().toStdString(), "");
        // Nothing made but what was there.
        std::vector<std::string> work;
        for (const auto& entry : fs::directory_iterator(program.dir / "work"))
            work.push_back(entry.path().filename().string());
        EXPECT_EQ(work, std::vector<std::string>{"plain"});
    }
}

// Both options name a folder, but only the first is used. The test waits for the Enhance size
// line, stops the run with terminate, and then checks what is left on disk.
TEST(WorkspaceCaptureProgram, AStopSignalCancelsTheRunAndKeepsWhatItWroteInTheFirstFolder) {
    CaptureProgram program;
    program.start({"--capture-workspace", "first", "--capture-workspace", "second"});
    const std::string before = program.readUntil("WORKSPACE SIZE: Enhance");
    // When the line never came, the standard error is printed with the failure.
    ASSERT_NE(before, "") << program.process.readAllStandardError().toStdString();
    EXPECT_TRUE(
        before.starts_with("WORKSPACE OPEN: waiting for Clean audio, playable\nWORKSPACE SOUND: detailed "))
        << before;
    // On Unix, QProcess::terminate sends SIGTERM, and the program handles it. The normal exit with
    // status 1 checked below shows this.
    program.process.terminate();
    ASSERT_TRUE(program.process.waitForFinished(runBound));
    EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process.exitCode(), 1);
    EXPECT_EQ(program.process.readAllStandardError().toStdString(),
              "WORKSPACE CHECK FAILED: The capture was cancelled.\n");
    EXPECT_EQ(program.process.readAllStandardOutput().toStdString().find("WORKSPACE CHECK OK"),
              std::string::npos);
    const fs::path first = program.dir / "work" / "first";
    // A 44-byte WAV header plus 3 bytes per 24-bit sample: 44 + 3 × 96,000 = 288,044 bytes. That
    // is the whole two-second recording at 48 kHz.
    EXPECT_EQ(fs::file_size(first / "Generated interview.wav"), 44u + 3 * 96'000u);
    EXPECT_TRUE(fs::exists(first / "enhance-760.png"));
    // The second folder is never made, because output goes only to the first option's folder.
    EXPECT_FALSE(fs::exists(program.dir / "work" / "second"));
}
