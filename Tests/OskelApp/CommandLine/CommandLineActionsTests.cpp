#include "Cache/CleanedSoundStore.hpp"
#include "CommandLine/CommandLineActions.hpp"
#include "Engines/RoadBudget.hpp"
#include "Files/AppPreferences.hpp"
#include "Files/CleanedSoundCache.hpp"
#include "Files/Files.hpp"
#include "Kit/AppVersion.hpp"
#include "Kit/SettingsStore.hpp"
#include "Media/SoundCheck.hpp"
#include "Settings/AboutSettings.hpp"
#include "Speech/SpeechWords.hpp"
#include "TestSupport.hpp"
#include "Values/Base64.hpp"
#include "Values/EngineError.hpp"
#include "WorkWait.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace oskel {
namespace {

namespace fs = std::filesystem;
using CommandLineActions::Command;
using CommandLineActions::Request;
using CommandLineActions::UsageError;

std::string q(const fs::path& p) {
    std::string text = "'";
    for (char c : p.string())
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

std::vector<std::string> actionNamesIn(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The line for a file that couldn't be opened, named as the user gave it.
std::string unopened(const std::string& name, const std::string& reason) {
    return "vantor: \u201c" + name + "\u201d couldn't be opened: " + reason + ".";
}
const std::string unsupported = "Vantor can't open that kind of file. Try M4A, WAV, MP3, AIFF, MP4 or MOV.";
const std::string noModel = "Vantor's noise-removal model is missing from the app.";
const fs::path speechClip = test::librivox::folder / (test::librivox::clipPrefix + "0870.wav");

// A tone of `seconds` at 44.1 kHz stereo, in the format the name asks for (video names get a picture too).
void makeActionRecording(const fs::path& file, double seconds = 2, int frequency = 220) {
    const std::string length = std::to_string(seconds);
    const std::string tone = "-f lavfi -i sine=frequency=" + std::to_string(frequency) +
                             ":sample_rate=44100:duration=" + length + " ";
    const bool video = SupportedFiles::kind(file.filename().string()) == FileKind::video;
    const std::string arguments =
        video ? "-f lavfi -i testsrc=size=160x120:rate=25:duration=" + length + " " + tone +
                    "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "
              : tone + "-af volume=0.3 -ac 2 ";
    auto result = test::runCommand("ffmpeg -nostdin -v error -y " + arguments + q(file) + " 2>&1");
    ASSERT_EQ(result.status, 0) << result.output;
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// The built program in a home of its own: sources in work/, TMPDIR, caches and preferences beside it.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveProgram("ffmpeg") || !test::haveProgram("ffprobe")) GTEST_SKIP() << "needs ffmpeg";
        fs::create_directories(work);
        fs::create_directories(tmp);
    }

    test::TempDir dir;
    fs::path work = dir / "work";
    fs::path tmp = dir / "tmp";
    fs::path cache = dir / "cache";
    fs::path config = dir / "config";
    fs::path preferences = config / "com.tidewell.vantor" / "preferences.json";
    fs::path program = VANTOR_EXECUTABLE;
    std::string extraEnv;

    std::string command(const std::string& arguments) const {
        return "env TMPDIR=" + q(tmp) + " XDG_CACHE_HOME=" + q(cache) + " XDG_CONFIG_HOME=" + q(config) +
               " " + extraEnv + " " + q(program) + " " + arguments;
    }

    Outcome run(const std::string& arguments, const std::string& input = "</dev/null") const {
        const fs::path err = dir / "stderr";
        auto r =
            test::runCommand("cd " + q(work) + " && " + command(arguments) + " " + input + " 2>" + q(err));
        return {r.status, r.output, test::readFile(err)};
    }

    // All at once, each with its own streams.
    std::vector<Outcome> runTogether(int count, const std::function<std::string(int)>& arguments) const {
        const fs::path results = dir / "results";
        fs::remove_all(results);
        fs::create_directories(results);
        std::string script = "cd " + q(work) + " && { ";
        for (int i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            script += "( " + command(arguments(i)) + " >" + q(results / ("out" + n)) + " 2>" +
                      q(results / ("err" + n)) + "; echo $? >" + q(results / ("status" + n)) + " ) & ";
        }
        script += "wait; }";
        test::runCommand(script);
        std::vector<Outcome> runs;
        for (int i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            const std::string status = test::readFile(results / ("status" + n));
            runs.push_back({status.empty() ? -1 : std::stoi(status), test::readFile(results / ("out" + n)),
                            test::readFile(results / ("err" + n))});
        }
        return runs;
    }

    void storePreferences(const std::string& entries) const {
        test::writeFile(preferences, "{" + entries + "}");
    }
};

std::string soundEntry(const SoundSettings& settings) {
    const std::string json = settings.encode();
    return "\"Vantor.sound-settings\": {\"$data\": \"" + base64::encode({json.begin(), json.end()}) + "\"}";
}

int framesOf(const fs::path& wav) {
    auto r = test::runCommand("soxi -s " + q(wav) + " 2>/dev/null");
    return r.status == 0 ? std::stoi(r.output) : -1;
}

// --- Arguments -----------------------------------------------------------------------------------------

TEST(CommandLineArguments, DoubleDashEndsTheOptions) {
    using Args = std::vector<std::string>;
    const auto request = [](const Args& a) { return std::get<Request>(CommandLineActions::parse(a)); };
    EXPECT_EQ(request({"clean", "--", "-take.m4a"}),
              (Request{Command::clean, "-take.m4a", CleanStyle::current, {}}));
    EXPECT_EQ(request({"clean", "--style", "light", "--", "--style"}),
              (Request{Command::clean, "--style", CleanStyle::light, {}}));
    EXPECT_EQ(request({"transcribe", "--", "--"}),
              (Request{Command::transcribe, "--", CleanStyle::current, {}}));
    EXPECT_EQ(request({"open", "--", "-"}), (Request{Command::open, "-", CleanStyle::current, {}}));
    // Only the first "--" ends them; a file is still needed, and only one.
    EXPECT_TRUE(std::holds_alternative<UsageError>(CommandLineActions::parse(Args{"clean", "--"})));
    EXPECT_TRUE(std::holds_alternative<UsageError>(CommandLineActions::parse(Args{"clean", "--", "a", "b"})));
    EXPECT_TRUE(
        std::holds_alternative<UsageError>(CommandLineActions::parse(Args{"clean", "-x", "--", "a"})));
}

TEST(CommandLineArguments, OnlyTheFirstArgumentNamesACommand) {
    EXPECT_TRUE(CommandLineActions::handles("clean"));
    EXPECT_TRUE(CommandLineActions::handles("transcribe"));
    for (const char* other : {"./clean", "Clean", "clean.wav", "open", "", "--clean"})
        EXPECT_FALSE(CommandLineActions::handles(other)) << other;

    using Args = std::vector<std::string>;
    const auto request = [](const Args& a) { return std::get<Request>(CommandLineActions::parse(a)); };
    EXPECT_EQ(request({"clean", "talk.m4a"}), (Request{Command::clean, "talk.m4a", CleanStyle::current, {}}));
    EXPECT_EQ(request({"clean", "--style", "light", "a.wav"}),
              (Request{Command::clean, "a.wav", CleanStyle::light, {}}));
    EXPECT_EQ(request({"clean", "-", "--name", "clip.mov", "--style", "studio"}),
              (Request{Command::clean, "-", CleanStyle::studio, "clip.mov"}));
    EXPECT_EQ(request({"transcribe", "clean"}),
              (Request{Command::transcribe, "clean", CleanStyle::current, {}}));
    EXPECT_EQ(request({"transcribe", "-", "--name", ".dat"}),
              (Request{Command::transcribe, "-", CleanStyle::current, ".dat"}));
    EXPECT_EQ(request({"open", "-", "--name", "clip.mov"}),
              (Request{Command::open, "-", CleanStyle::current, "clip.mov"}));
    EXPECT_TRUE(CommandLineActions::opens("open"));
    EXPECT_FALSE(CommandLineActions::opens("./open"));
}

TEST_F(CommandLine, UsageErrorsExitWithTwoAndOneReason) {
    struct Case {
        std::string arguments;
        std::string reason;
    };
    const Case cases[] = {
        {"clean", "FILE is missing"},
        {"transcribe", "FILE is missing"},
        {"clean a.wav b.wav", "one FILE only; \"b.wav\" is one too many"},
        {"clean a.wav --fast", "unknown option --fast"},
        {"transcribe a.wav --style natural", "unknown option --style"},
        {"clean a.wav --style Studio", "unknown style \"Studio\""},
        {"clean a.wav --style 'light touch'", "unknown style \"light touch\""},
        {"clean a.wav --style", "--style needs a value"},
        {"clean a.wav --style light --style natural", "--style given twice"},
        {"clean a.wav --name b.wav", "--name names standard input and goes only with FILE \"-\""},
        {"clean - --name a/b.wav", "--name must be a file name, without \"/\" and not \"\", \".\" or \"..\""},
        {"clean - --name ''", "--name must be a file name, without \"/\" and not \"\", \".\" or \"..\""},
        {"transcribe - --name .", "--name must be a file name, without \"/\" and not \"\", \".\" or \"..\""},
        {"transcribe - --name ..", "--name must be a file name, without \"/\" and not \"\", \".\" or \"..\""},
        {"open", "FILE is missing"},
        {"open a.wav b.wav", "one FILE only; \"b.wav\" is one too many"},
        {"open a.wav --style natural", "unknown option --style"},
        {"open a.wav --name b.wav", "--name names standard input and goes only with FILE \"-\""},
        {"open - --name a/b.wav", "--name must be a file name, without \"/\" and not \"\", \".\" or \"..\""},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.arguments);
        EXPECT_EQ(r.status, 2) << c.arguments;
        EXPECT_EQ(r.out, "") << c.arguments;
        const auto text = lines(r.err);
        ASSERT_EQ(text.size(), 2u) << c.arguments << "\n" << r.err;
        EXPECT_EQ(text[0], "vantor: " + c.reason) << c.arguments;
        EXPECT_TRUE(
            text[1].starts_with("Usage: vantor " + c.arguments.substr(0, c.arguments.find(' ')) + " FILE"))
            << text[1];
    }
    EXPECT_TRUE(actionNamesIn(work).empty());
    EXPECT_TRUE(actionNamesIn(tmp).empty());
    EXPECT_FALSE(fs::exists(config));
}

// The front answers these before Qt, FFmpeg or the engines are loaded; anything else loads them.
TEST_F(CommandLine, OnlyWorkLoadsTheHeavyLibraries) {
    struct Case {
        std::string arguments;
        int status;
        bool loads;
    };
    const Case cases[] = {
        {"clean", 2, false},
        {"open a.wav b.wav", 2, false},
        {"--bogus", 2, false},
        {"--help", 0, false},
        {"a.wav -h", 0, false},
        {"--version", 0, false},
        {"clean missing.wav", 1, true},
    };
    const fs::path trace = dir / "trace";
    for (const auto& c : cases) {
        fs::remove_all(trace);
        fs::create_directories(trace);
        extraEnv = "LD_DEBUG=files LD_DEBUG_OUTPUT=" + q(trace / "ld");
        const Outcome r = run(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.err;
        std::string loaded;
        for (const auto& name : actionNamesIn(trace))
            loaded += test::readFile(trace / name);
        ASSERT_NE(loaded.find("file=libstdc++"), std::string::npos) << "no loader trace for " << c.arguments;
        for (const std::string library : {"libvantor-app", "libQt6Core", "libavcodec", "libfftw3f"})
            EXPECT_EQ(loaded.find("file=" + library) != std::string::npos, c.loads)
                << c.arguments << ": " << library;
    }
}

// The line About shows, on standard output, from the front alone.
TEST_F(CommandLine, VersionPrintsAboutsLine) {
    const std::string line = AboutSettings::versionLine(QString::fromUtf8(AppVersion::version),
                                                        QString::fromUtf8(AppVersion::build))
                                 .toStdString();
    EXPECT_TRUE(line.starts_with(std::string("Version ") + AppVersion::version + " (build ")) << line;
    for (const std::string arguments : {"--version", "talk.wav --version"}) {
        const Outcome r = run(arguments);
        EXPECT_EQ(r.status, 0) << arguments;
        EXPECT_EQ(r.out, line + "\n") << arguments;
        EXPECT_EQ(r.err, "") << arguments;
    }
    EXPECT_NE(run("--help").out.find("--version"), std::string::npos);
}

// Without its library beside it, the front still answers usage errors; work fails with one line, not a crash.
TEST_F(CommandLine, FrontWithoutItsLibrary) {
    program = dir / "alone" / "vantor";
    fs::create_directories(program.parent_path());
    fs::copy_file(VANTOR_EXECUTABLE, program);
    makeActionRecording(work / "talk.wav");
    const Outcome usage = run("clean talk.wav --style loud");
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(lines(usage.err).front(), "vantor: unknown style \"loud\"");
    EXPECT_EQ(run("-h").status, 0);
    for (const std::string arguments : {"clean talk.wav", "--self-test", "talk.wav"}) {
        const Outcome r = run(arguments);
        EXPECT_EQ(r.status, 1) << arguments;
        EXPECT_EQ(r.out, "") << arguments;
        const auto text = lines(r.err);
        ASSERT_EQ(text.size(), 1u) << arguments << "\n" << r.err;
        EXPECT_TRUE(text[0].starts_with("vantor: can't load the program: ")) << text[0];
        EXPECT_NE(text[0].find("cannot open shared object file"), std::string::npos) << text[0];
    }
    EXPECT_EQ(actionNamesIn(work), std::vector<std::string>{"talk.wav"});
}

// --- Cleaning through the program ----------------------------------------------------------------------

TEST_F(CommandLine, CleanPrintsTheAbsolutePathOfANewFile) {
    makeActionRecording(work / "talk.m4a");
    const Outcome first = run("clean talk.m4a");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, (work / "talk (Vantor).wav").string() + "\n");
    EXPECT_EQ(first.err, "");
    const Outcome second = run("clean talk.m4a --style natural");
    EXPECT_EQ(second.out, (work / "talk (Vantor) 2.wav").string() + "\n");
    const Outcome ofOutput = run("clean 'talk (Vantor).wav'");
    EXPECT_EQ(ofOutput.out, (work / "talk (Vantor) 3.wav").string() + "\n");
    for (const auto& [option, value] : {std::pair{"-r", "48000\n"}, {"-c", "1\n"}, {"-b", "24\n"}})
        EXPECT_EQ(
            test::runCommand(std::string("soxi ") + option + " " + q(work / "talk (Vantor).wav")).output,
            value);
    EXPECT_NEAR(framesOf(work / "talk (Vantor).wav"), 96000, 10);
    EXPECT_TRUE(actionNamesIn(tmp).empty());
}

TEST_F(CommandLine, FailuresPrintOneLineAndLeaveNothing) {
    test::writeFile(work / "notes.txt", "hello");
    fs::create_directory(work / "x.wav");
    test::writeFile(work / "empty.wav", "");
    std::string noise(20000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    test::writeFile(work / "noise.wav", noise);
    test::writeFile(work / ".wav", noise);
    makeActionRecording(work / "talk.wav", 0.5);
    fs::create_directories(dir / "no-resources");
    const std::string withoutModel =
        "OSKEL_NO_DEVELOPMENT_MODEL=1 VANTOR_RESOURCES=" + q(dir / "no-resources") + " OSKEL_MODEL_PATH=";
    struct Case {
        std::string arguments, environment, line;
    };
    const Case cases[] = {
        {"clean notes.txt", "", unsupported},
        {"clean missing.wav", "", unopened("missing.wav", "no such file")},
        {"clean x.wav", "", unopened("x.wav", "it is a folder")},
        {"clean empty.wav", "", unopened("empty.wav", "no sound found in it")},
        {"clean noise.wav", "", unopened("noise.wav", "no sound found in it")},
        {"clean .wav", "", unsupported}, // a hidden file without an extension
        {"clean talk.wav", withoutModel, noModel},
        {"transcribe missing.wav", "", unopened("missing.wav", "no such file")},
    };
    const auto before = actionNamesIn(work);
    for (const auto& c : cases) {
        extraEnv = c.environment;
        const Outcome r = run(c.arguments);
        EXPECT_EQ(r.status, 1) << c.arguments;
        EXPECT_EQ(r.out, "") << c.arguments;
        EXPECT_EQ(r.err, c.line + "\n") << c.arguments;
        EXPECT_EQ(actionNamesIn(work), before) << c.arguments;
        EXPECT_TRUE(actionNamesIn(tmp).empty()) << c.arguments;
    }
}

// Listens where the program looks for a running window and keeps what it is handed, so `vantor open` runs
// without a display and never starts a window of its own.
class ListeningWindow {
public:
    explicit ListeningWindow(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
        listening_ =
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd_, 8) == 0;
        waiter_ = std::thread([this] {
            for (int peer; (peer = ::accept(fd_, nullptr, nullptr)) >= 0;) {
                std::string line;
                char buffer[4096];
                for (ssize_t n; (n = ::read(peer, buffer, sizeof(buffer))) > 0;)
                    line.append(buffer, static_cast<std::size_t>(n));
                ::close(peer);
                const std::lock_guard lock(mutex_);
                if (!line.empty()) received_.push_back(line);
            }
        });
    }
    ~ListeningWindow() {
        ::shutdown(fd_, SHUT_RDWR);
        waiter_.join();
        ::close(fd_);
    }
    bool listening() const { return listening_; }
    std::vector<std::string> received() {
        const std::lock_guard lock(mutex_);
        return received_;
    }

private:
    int fd_ = -1;
    bool listening_ = false;
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread waiter_;
};

// A file this process cannot read even as root: a kernel attribute that can only be written. None when the
// system has none to offer.
std::optional<fs::path> unreadableEvenToRoot() {
    // Write-only by its mode is not enough: root reads past modes, and some such files (cgroup controls)
    // open for reading all the same. Only one that really refuses counts.
    const auto found = test::runCommand("find /sys -maxdepth 4 -perm 0200 -type f -print 2>/dev/null");
    std::istringstream lines(found.output);
    for (std::string line; std::getline(lines, line);) {
        const int fd = ::open(line.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        if (errno == EACCES) return fs::path(line);
    }
    return std::nullopt;
}

// Each way a file can fail to open is told by the program, the file's name as given and the reason, alike for
// clean, transcribe and open; open hands nothing to the window then. The lines used to be the banner's
// sentence alone ("That file couldn't be opened."), and open ended with 0.
TEST_F(CommandLine, FilesThatCannotBeOpenedAreToldByNameAndReason) {
    makeActionRecording(dir / "whole.wav", 2);
    makeActionRecording(dir / "whole.flac", 2);
    test::writeFile(work / "notes.wav", "Meeting notes, not a recording.\n");
    // Cut a little into its first frame: the header promises sound, none decodes.
    const std::string flac = test::readFile(dir / "whole.flac");
    std::size_t frames = 4;
    for (bool last = false; !last && frames + 4 <= flac.size();) {
        const auto byte = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<unsigned char>(flac[i]));
        };
        last = (byte(frames) & 0x80) != 0;
        frames += 4 + (byte(frames + 1) << 16 | byte(frames + 2) << 8 | byte(frames + 3));
    }
    ASSERT_LT(frames + 64, flac.size());
    test::writeFile(work / "cut.flac", flac.substr(0, frames + 64));
    // A header stating 1 Hz: a rate no recording has.
    std::string wav = test::readFile(dir / "whole.wav");
    wav.replace(24, 4, std::string("\x01\0\0\0", 4));
    test::writeFile(work / "rate.wav", wav);
    fs::create_directory(work / "folder.wav");
    bool locked = true;
    if (::geteuid() != 0) {
        fs::copy_file(dir / "whole.wav", work / "locked.wav");
        fs::permissions(work / "locked.wav", fs::perms::none);
    } else if (const auto file = unreadableEvenToRoot()) {
        // Permissions do not bind root, except a kernel attribute's that cannot be read at all.
        fs::create_symlink(*file, work / "locked.wav");
    } else {
        locked = false;
    }
    ListeningWindow window(dir / "window.sock");
    ASSERT_TRUE(window.listening());
    extraEnv =
        "DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=xcb VANTOR_INSTANCE_SOCKET=" + q(dir / "window.sock");
    struct Case {
        std::string name, reason;
    };
    const Case cases[] = {
        {"nosuch.wav", "no such file"},
        {"locked.wav", "permission denied"},
        {"notes.wav", "no sound found in it"},
        {"cut.flac", "damaged"},
        {"rate.wav", "damaged"},
        {"folder.wav", "it is a folder"},
        {"../work/nosuch.wav", "no such file"},
    };
    for (const std::string command : {"clean", "transcribe", "open"})
        for (const auto& c : cases) {
            if (c.name == "locked.wav" && !locked) continue;
            const std::string arguments = command + " " + q(c.name);
            const Outcome r = run(arguments);
            EXPECT_EQ(r.status, 1) << arguments;
            EXPECT_EQ(r.out, "") << arguments;
            EXPECT_EQ(r.err, unopened(c.name, c.reason) + "\n") << arguments;
        }
    // Standard input is told by its --name, or as standard input.
    const Outcome named = run("clean - --name notes.wav", "<" + q(work / "notes.wav"));
    EXPECT_EQ(named.err, unopened("notes.wav", "no sound found in it") + "\n");
    for (const std::string command : {"clean", "transcribe", "open"}) {
        const Outcome r = run(command + " -", "<" + q(work / "notes.wav"));
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.err, "vantor: standard input couldn't be opened: no sound found in it.\n") << command;
    }
    EXPECT_TRUE(window.received().empty());
    EXPECT_TRUE(actionNamesIn(CommandLineActions::standardInputFolderIn(tmp)).empty());
    // A file it can read is still handed over.
    fs::copy_file(dir / "whole.wav", work / "talk.wav");
    const Outcome handed = run("open talk.wav");
    EXPECT_EQ(handed.status, 0) << handed.err;
    ASSERT_EQ(window.received().size(), 1u);
    EXPECT_NE(window.received().front().find((work / "talk.wav").string()), std::string::npos);
}

TEST_F(CommandLine, HostileFilesGetLinesThatSayWhatIsWrong) {
    makeActionRecording(work / "-take.m4a");
    test::writeFile(work / "notes.txt", "hello");
    ASSERT_EQ(test::runCommand("ffmpeg -nostdin -v error -f lavfi -i sine=duration=1 -c:a libvorbis " +
                               q(work / "a.ogg") + " 2>&1")
                  .status,
              0);
    ASSERT_EQ(test::runCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=5:duration=1 "
                               "-c:v mpeg4 " +
                               q(work / "silent.mp4") + " 2>&1")
                  .status,
              0);
    struct Case {
        std::string arguments;
        int status;
        std::string line; // the line on standard error
    };
    const Case cases[] = {
        {"clean -- -take.m4a", 0, ""},
        {"clean a.ogg", 1, unsupported},
        {"transcribe a.ogg", 1, unsupported},
        {"transcribe notes.txt", 1, unsupported},
        {"transcribe silent.mp4", 1, "That video has no sound to transcribe."},
        {"clean silent.mp4", 1, "That video has no sound to clean."},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << ": " << r.err;
        EXPECT_EQ(r.err, c.line.empty() ? "" : c.line + "\n") << c.arguments;
    }
    EXPECT_TRUE(fs::exists(work / "-take (Vantor).wav"));
}

TEST_F(CommandLine, AnOutputWhoseNameCannotBeToldIsRemoved) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
    makeActionRecording(work / "talk.m4a");
    const Outcome full = run("clean talk.m4a", "</dev/null >/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "Vantor couldn't write its answer: No space left on device\n");
    EXPECT_EQ(actionNamesIn(work), std::vector<std::string>{"talk.m4a"});
}

TEST_F(CommandLine, AVideoThatCannotBeWrittenIsToldByTheNameItWasToGet) {
    makeActionRecording(work / "v.mp4");
    // The file-size limit stands in for a full disk; the signal it raises is ignored, so the write fails.
    const fs::path err = dir / "stderr";
    const auto r =
        test::runCommand("cd " + q(work) + " && bash -c " +
                         q("trap '' XFSZ; ulimit -f 8; exec " + command("clean v.mp4")) + " 2>" + q(err));
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(test::readFile(err), "The file \u201cv (Vantor).mp4\u201d couldn't be saved: File too large\n");
    EXPECT_EQ(actionNamesIn(work), std::vector<std::string>{"v.mp4"});
}

// Under a file-size limit the run is not killed by SIGXFSZ (status 153, no word): the write fails, the line
// says so, and neither the output nor the cache's temporary file stays.
TEST_F(CommandLine, AFileSizeLimitFailsTheSaveWithItsLineAndLeavesNothing) {
    makeActionRecording(work / "talk.m4a");
    const fs::path err = dir / "stderr";
    const auto r = test::runCommand("cd " + q(work) + " && bash -c " +
                                    q("ulimit -f 200; exec " + command("clean talk.m4a")) + " 2>" + q(err));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::readFile(err),
              "The file \u201ctalk (Vantor).wav\u201d couldn't be saved: File too large\n");
    EXPECT_EQ(actionNamesIn(work), std::vector<std::string>{"talk.m4a"});
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cache, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        EXPECT_FALSE(it->path().filename().string().ends_with(".tmp")) << it->path();
}

TEST_F(CommandLine, ConcurrentRunsNeverShareAName) {
    makeActionRecording(work / "talk.m4a");
    makeActionRecording(work / "talk.wav", 2, 330);
    // Sixteen at once already race for every name: on any machine a run takes far longer to start and clean
    // than to take its name, so the names are taken while the others are choosing theirs.
    constexpr int runs = 16;
    // All on one source, then two sources whose outputs want the same name.
    for (const bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "talk.m4a and talk.wav" : "talk.m4a");
        for (const auto& name : actionNamesIn(work))
            if (name.starts_with("talk (Vantor)")) fs::remove(work / name);
        const auto results = runTogether(
            runs, [mixed](int i) { return mixed && i % 2 ? "clean talk.wav" : "clean talk.m4a"; });
        std::set<std::string> written;
        for (const auto& r : results) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            written.insert(r.out);
        }
        EXPECT_EQ(written.size(), static_cast<std::size_t>(runs));
        const auto names = actionNamesIn(work);
        EXPECT_EQ(names.size(), static_cast<std::size_t>(runs + 2)); // no temporary file left
        for (const auto& out : written) {
            const fs::path file = out.substr(0, out.size() - 1);
            EXPECT_EQ(file.parent_path(), work);
            EXPECT_NEAR(framesOf(file), 96000, 10) << file;
        }
        EXPECT_TRUE(written.contains((work / "talk (Vantor).wav").string() + "\n"));
        EXPECT_TRUE(
            written.contains((work / ("talk (Vantor) " + std::to_string(runs) + ".wav")).string() + "\n"));
    }
}

TEST_F(CommandLine, ManyRunsKeepTheSharedCacheWithinItsLimitAndWhole) {
    // The cache starts six files short of its limit, saved by the store the program uses, so each of the two
    // rounds of runs at once passes the limit: runs trim the folder while others save into it.
    constexpr int earlier = CleanedSoundCachePolicy::maxFiles - 6;
    {
        test::ScopedEnv caches{"XDG_CACHE_HOME", cache.c_str()};
        CleanedAudio audio;
        audio.dry = makeSamples(std::vector<float>(24'000, 0.25f));
        audio.wet = makeSamples(std::vector<float>(24'000, 0.125f));
        for (int i = 0; i < earlier; ++i) {
            const fs::path source = dir / ("earlier" + std::to_string(i) + ".wav");
            test::writeFile(source, "recording " + std::to_string(i));
            CleanedSoundStore::save(audio, source, CleanupEngine::clean);
        }
    }
    ASSERT_EQ(actionNamesIn(cache / CleanedSoundStore::relativeFolder).size(),
              static_cast<std::size_t>(earlier));
    makeActionRecording(work / "talk0.wav", 0.5);
    for (int i = 1; i < 24; ++i)
        fs::copy_file(work / "talk0.wav", work / ("talk" + std::to_string(i) + ".wav"));
    std::vector<Outcome> results;
    for (int batch = 0; batch < 24; batch += 12) {
        auto some =
            runTogether(12, [batch](int i) { return "clean talk" + std::to_string(batch + i) + ".wav"; });
        results.insert(results.end(), some.begin(), some.end());
    }
    for (const auto& r : results)
        EXPECT_EQ(r.status, 0) << r.err;
    const auto files = actionNamesIn(cache / CleanedSoundStore::relativeFolder);
    EXPECT_GT(files.size(), 0u);
    EXPECT_LE(files.size(), static_cast<std::size_t>(CleanedSoundCachePolicy::maxFiles));
    for (const auto& name : files) {
        const std::string bytes = test::readFile(cache / CleanedSoundStore::relativeFolder / name);
        ASSERT_GT(bytes.size(), 16u) << name;
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data() + 8, 4);
        const auto header = CleanedSoundFile::decodeHeader(std::string_view(bytes).substr(16, length));
        ASSERT_TRUE(header) << name;
        const auto data = std::as_bytes(std::span(bytes.data(), bytes.size()));
        EXPECT_TRUE(CleanedSoundFile::decode(data, header->identity)) << name;
    }
}

TEST_F(CommandLine, PreferencesAreOnlyEverRead) {
    makeActionRecording(work / "talk.wav", 0.25);
    // Absent: nothing is made in the configuration folder.
    EXPECT_EQ(run("clean talk.wav").status, 0);
    EXPECT_FALSE(fs::exists(config));

    // Present: the same bytes and modification time after thirty runs, ten at a time (any run that wrote
    // would show; more of them only cost time).
    SoundSettings stored = SoundSettings::light;
    stored.noise = 12;
    storePreferences(soundEntry(stored) + ", \"Vantor.storage.cleanedSoundLimitGB.v1\": 10");
    const std::string bytes = test::readFile(preferences);
    const auto modified = fs::last_write_time(preferences);
    for (int batch = 0; batch < 30; batch += 10)
        for (const auto& r : runTogether(10, [](int) { return "clean talk.wav --style current"; }))
            ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::readFile(preferences), bytes);
    EXPECT_EQ(fs::last_write_time(preferences), modified);
    EXPECT_EQ(actionNamesIn(preferences.parent_path()), std::vector<std::string>{"preferences.json"});
}

TEST_F(CommandLine, RunsReadAWholeVersionOfPreferencesBeingRewritten) {
    makeActionRecording(work / "talk.wav", 0.25);
    SoundSettings loud = SoundSettings::light;
    loud.output = OutputLoudness::podcast;
    // The two versions' outputs, each cleaned alone.
    storePreferences(soundEntry(SoundSettings::light));
    test::writeFile(dir / "a.json", test::readFile(preferences));
    ASSERT_EQ(run("clean talk.wav").status, 0);
    storePreferences(soundEntry(loud));
    test::writeFile(dir / "b.json", test::readFile(preferences));
    ASSERT_EQ(run("clean talk.wav").status, 0);
    const std::set<std::string> versions{test::readFile(work / "talk (Vantor).wav"),
                                         test::readFile(work / "talk (Vantor) 2.wav")};
    ASSERT_EQ(versions.size(), 2u);
    fs::remove(work / "talk (Vantor).wav");
    fs::remove(work / "talk (Vantor) 2.wav");

    // Another program rewrites the file the way ours does (a whole new file renamed into place).
    const std::string rewriter = "while [ ! -e " + q(dir / "stop") + " ]; do cp " + q(dir / "a.json") + " " +
                                 q(dir / "next") + " && mv " + q(dir / "next") + " " + q(preferences) +
                                 "; cp " + q(dir / "b.json") + " " + q(dir / "next") + " && mv " +
                                 q(dir / "next") + " " + q(preferences) + "; done";
    std::thread writer([&] { test::runCommand(rewriter); });
    std::vector<Outcome> results;
    for (int batch = 0; batch < 3; ++batch) {
        auto some = runTogether(8, [](int) { return "clean talk.wav"; });
        results.insert(results.end(), some.begin(), some.end());
    }
    test::writeFile(dir / "stop", "");
    writer.join();
    for (const auto& r : results) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(versions.contains(test::readFile(r.out.substr(0, r.out.size() - 1)))) << r.out;
    }
}

TEST_F(CommandLine, StopSignalsEndARunWithNothingLeft) {
    // Standard input that never ends: the run waits in its copy until a signal comes. The signal is sent
    // once the copy is there (up to 30 s: a busy machine may start the program slowly).
    struct Case {
        const char* name;
        int signal;
    };
    for (const Case c : {Case{"TERM", SIGTERM}, Case{"INT", SIGINT}, Case{"HUP", SIGHUP}}) {
        SCOPED_TRACE(c.name);
        const fs::path fifo = dir / "fifo";
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::string script = "cd " + q(work) + " && exec 3<>" + q(fifo) + "; " + command("clean -") +
                                   " <&3 >" + q(dir / "out") + " 2>" + q(dir / "err") +
                                   " & pid=$!; printf 'RIFF' >&3; "
                                   "for i in $(seq 1500); do ls " +
                                   q(CommandLineActions::standardInputFolderIn(tmp)) +
                                   "/*/Recording.m4a >/dev/null 2>&1 && break; "
                                   "sleep 0.02; done; kill -" +
                                   c.name + " $pid; wait $pid; echo $?";
        const auto r = test::runCommand(script);
        EXPECT_EQ(r.output, std::to_string(128 + c.signal) + "\n");
        EXPECT_EQ(test::readFile(dir / "out"), "");
        EXPECT_EQ(test::readFile(dir / "err"), "");
        EXPECT_TRUE(actionNamesIn(CommandLineActions::standardInputFolderIn(tmp)).empty());
    }
}

// --- Standard input ------------------------------------------------------------------------------------

TEST_F(CommandLine, StandardInputIsCopiedIntoAFolderOfItsOwn) {
    makeActionRecording(dir / "talk.wav");
    makeActionRecording(dir / "clip.mov");
    const fs::path shared = CommandLineActions::standardInputFolderIn(tmp);

    const Outcome wav = run("clean -", "<" + q(dir / "talk.wav"));
    ASSERT_EQ(wav.status, 0) << wav.err;
    const fs::path output = wav.out.substr(0, wav.out.size() - 1);
    EXPECT_EQ(output.filename(), "Recording (Vantor).wav");
    EXPECT_EQ(output.parent_path().parent_path(), shared);
    EXPECT_EQ(actionNamesIn(output.parent_path()),
              std::vector<std::string>{"Recording (Vantor).wav"}); // copy gone
    EXPECT_EQ(fs::status(output.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_NEAR(framesOf(output), 96000, 10);

    const Outcome movie = run("clean - --name clip.mov", "<" + q(dir / "clip.mov"));
    ASSERT_EQ(movie.status, 0) << movie.err;
    const fs::path video = movie.out.substr(0, movie.out.size() - 1);
    EXPECT_EQ(video.filename(), "clip (Vantor).mov");
    EXPECT_EQ(
        test::runCommand("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + q(video)).output,
        "video\naudio\n");

    const Outcome empty = run("clean -", "</dev/null");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "vantor: standard input couldn't be opened: no sound found in it.\n");
    EXPECT_EQ(actionNamesIn(shared).size(), 2u); // the failed run's folder is gone

    const auto together = runTogether(8, [&](int) { return "clean - <" + q(dir / "talk.wav"); });
    std::set<fs::path> folders;
    for (const auto& r : together) {
        ASSERT_EQ(r.status, 0) << r.err;
        const fs::path file = r.out.substr(0, r.out.size() - 1);
        folders.insert(file.parent_path());
        EXPECT_EQ(test::readFile(file), test::readFile(output));
    }
    EXPECT_EQ(folders.size(), 8u);
    EXPECT_EQ(actionNamesIn(shared).size(), 10u);
}

// A run killed while it copies standard input leaves its copy; the next run sweeps it at once, since the
// run's process is gone (it used to keep it for an hour). A run still copying keeps its own.
TEST_F(CommandLine, ACopyWhoseRunWasKilledIsSweptByTheNextRun) {
    makeActionRecording(dir / "talk.wav");
    const fs::path shared = CommandLineActions::standardInputFolderIn(tmp);
    // Each run reads a FIFO held open by its shell, so its copy waits for more until the signal comes.
    const auto startCopying = [&](const std::string& name, const std::string& signal) {
        const fs::path fifo = dir / (name + ".fifo");
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        return "( exec 3<>" + q(fifo) + "; " + command("clean - --name " + name) +
               " <&3 >/dev/null 2>&1 & pid=$!; cat " + q(dir / "talk.wav") +
               " >&3; for i in $(seq 1500); do ls " + q(shared) + "/*/" + name +
               " >/dev/null 2>&1 && break; sleep 0.02; done; " + signal + " ) ";
    };
    // One left copying until the next run has swept, one killed outright.
    const fs::path go = dir / "go";
    std::thread live([&] {
        test::runCommand(startCopying("live.wav", "while [ ! -e " + q(go) +
                                                      " ]; do sleep 0.02; done; kill -TERM $pid; wait $pid"));
    });
    struct Ending {
        std::function<void()> end;
        ~Ending() { end(); }
    } ending{[&] {
        test::writeFile(go, "");
        live.join();
    }};
    for (int i = 0; i < 1500 && actionNamesIn(shared).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(actionNamesIn(shared).size(), 2u); // its folder and record
    const auto killed = test::runCommand(startCopying("killed.wav", "kill -KILL $pid; wait $pid; echo $?"));
    EXPECT_EQ(killed.output, "137\n");
    ASSERT_EQ(actionNamesIn(shared).size(), 4u);
    const Outcome next = run("clean - --name next.wav", "<" + q(dir / "talk.wav"));
    EXPECT_EQ(next.status, 0) << next.err;
    // The killed run's folder and record are gone; the live one's and the output's folder stay.
    std::size_t liveCopies = 0, killedCopies = 0;
    for (const auto& name : actionNamesIn(shared)) {
        if (name.ends_with(".copy")) continue;
        liveCopies += fs::exists(shared / name / "live.wav");
        killedCopies += fs::exists(shared / name / "killed.wav");
    }
    EXPECT_EQ(liveCopies, 1u);
    EXPECT_EQ(killedCopies, 0u);
    EXPECT_EQ(actionNamesIn(shared).size(), 3u); // the live run's folder and record, the output's folder
}

// Without a display or a window to take it, `vantor open -` says so before it reads anything; it used to copy
// all of standard input first.
TEST_F(CommandLine, OpenWithoutAnyWindowReadsNothing) {
    const fs::path fifo = dir / "input.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<std::int64_t> sent{0};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const std::string chunk(64 * 1024, 'x');
        // Bounded, so a run that reads it all still ends.
        while (sent < (std::int64_t{64} << 20)) {
            const ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0) break;
            sent += n;
        }
        ::close(fd);
    });
    extraEnv = "DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=xcb VANTOR_INSTANCE_SOCKET=" + q(dir / "none.sock");
    const Outcome r = run("open - --name take.wav", "<" + q(fifo));
    writer.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Vantor can't open its window: no display was found.\n");
    // No more than the pipe held.
    EXPECT_LE(sent.load(), std::int64_t{1} << 20);
    EXPECT_TRUE(actionNamesIn(CommandLineActions::standardInputFolderIn(tmp)).empty());
}

// --- Transcribing --------------------------------------------------------------------------------------

TEST_F(CommandLine, StandardInputGoesToAFolderOfThisUserAloneAndOldRunsAreSwept) {
    makeActionRecording(dir / "talk.wav");
    const fs::path mine = CommandLineActions::standardInputFolderIn(tmp);
    EXPECT_EQ(mine.filename(), "VantorShortcutFiles-" + std::to_string(::geteuid()));
    // Another user's folder under the old shared name blocks nobody.
    fs::create_directories(tmp / "VantorShortcutFiles");
    fs::permissions(tmp / "VantorShortcutFiles", fs::perms::owner_read | fs::perms::owner_exec);
    // Runs a window took an hour and more ago: each copy goes by the name its run recorded, and its folder
    // with it unless something else was saved there (an export stays, and so does its folder). A folder
    // without a record is nobody's to empty; a fresh run stays whole.
    const auto oldRun = [&](const std::string& run, const std::string& copy, std::vector<std::string> more) {
        fs::create_directories(mine / run);
        test::writeFile(mine / run / copy, "RIFF");
        for (const auto& name : more)
            test::writeFile(mine / run / name, "kept");
        test::writeFile(mine / (run + ".copy"), copy);
        for (const fs::path& entry : {mine / run, mine / (run + ".copy")})
            fs::last_write_time(entry, fs::file_time_type::clock::now() - std::chrono::minutes(61));
    };
    oldRun("old", "Recording.m4a", {});
    oldRun("exported", "second take.wav", {"second take (Vantor).wav"});
    fs::create_directories(mine / "unrecorded");
    test::writeFile(mine / "unrecorded" / "mine.wav", "kept");
    fs::last_write_time(mine / "unrecorded", fs::file_time_type::clock::now() - std::chrono::minutes(61));
    fs::create_directories(mine / "fresh");
    test::writeFile(mine / "fresh.copy", "take.wav");
    fs::permissions(mine, fs::perms::owner_all);
    const Outcome ok = run("clean -", "<" + q(dir / "talk.wav"));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
    const fs::path output = fs::path(ok.out.substr(0, ok.out.size() - 1));
    EXPECT_EQ(output.parent_path().parent_path(), mine);
    EXPECT_FALSE(fs::exists(mine / "old"));
    EXPECT_FALSE(fs::exists(mine / "old.copy"));
    EXPECT_EQ(actionNamesIn(mine / "exported"), std::vector<std::string>{"second take (Vantor).wav"});
    EXPECT_FALSE(fs::exists(mine / "exported.copy"));
    EXPECT_EQ(actionNamesIn(mine / "unrecorded"), std::vector<std::string>{"mine.wav"});
    EXPECT_TRUE(fs::exists(mine / "fresh"));
    EXPECT_TRUE(fs::exists(mine / "fresh.copy"));
    // The run's own record went with its copy; its output stays.
    EXPECT_FALSE(fs::exists(mine / (output.parent_path().filename().string() + ".copy")));
    struct stat info {};
    ASSERT_EQ(::lstat(mine.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder of that name open to others is not written in: the run uses the cache folder's instead, and
    // says so once, with the reason in full.
    fs::permissions(mine, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const Outcome moved = run("clean -", "<" + q(dir / "talk.wav"));
    EXPECT_EQ(moved.status, 0) << moved.err;
    const fs::path fallback = cache / "com.tidewell.vantor" / "ShortcutFiles";
    EXPECT_EQ(fs::path(moved.out.substr(0, moved.out.size() - 1)).parent_path().parent_path(), fallback);
    EXPECT_EQ(moved.err, "vantor: \u201c" + mine.string() +
                             "\u201d can be opened by other users of this computer, so Vantor uses \u201c" +
                             fallback.string() + "\u201d instead.\n");
    EXPECT_EQ(actionNamesIn(mine).size(), 5u); // nothing more in the open folder
    fs::permissions(tmp / "VantorShortcutFiles", fs::perms::owner_all);
}

// Another user who makes this user's folder of copies first blocks nothing: clean, transcribe and open read
// standard input through the fallback folder, and say so.
TEST_F(CommandLine, AnotherUsersFolderOfCopiesBlocksNoRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to a second user";
    makeActionRecording(dir / "talk.wav");
    const fs::path theirs = CommandLineActions::standardInputFolderIn(tmp);
    fs::create_directories(theirs);
    fs::permissions(theirs, fs::perms::owner_all);
    ASSERT_EQ(::chown(theirs.c_str(), 64123, 64123), 0);
    const std::string notice = "vantor: \u201c" + theirs.string() +
                               "\u201d belongs to another user of this computer, so Vantor uses \u201c" +
                               (cache / "com.tidewell.vantor" / "ShortcutFiles").string() +
                               "\u201d instead.\n";
    const Outcome cleaned = run("clean - --name take.wav", "<" + q(dir / "talk.wav"));
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.err, notice);
    EXPECT_TRUE(fs::exists(cleaned.out.substr(0, cleaned.out.size() - 1)));
    // A tone has no words, but it was read.
    const Outcome heard = run("transcribe - --name take.wav", "<" + q(dir / "talk.wav"));
    EXPECT_EQ(heard.err, notice + "No speech was heard in this recording.\n");
    // Handed to a running window (here one that only listens) without a display; its copy stays for it.
    ListeningWindow window(dir / "window.sock");
    ASSERT_TRUE(window.listening());
    extraEnv =
        "DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=xcb VANTOR_INSTANCE_SOCKET=" + q(dir / "window.sock");
    const Outcome opened = run("open - --name take.wav", "<" + q(dir / "talk.wav"));
    extraEnv.clear();
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.err, notice);
    ASSERT_EQ(window.received().size(), 1u);
    EXPECT_NE(window.received().front().find((cache / "com.tidewell.vantor" / "ShortcutFiles").string()),
              std::string::npos);
    EXPECT_TRUE(actionNamesIn(theirs).empty());
}

TEST_F(CommandLine, TranscribePrintsWhatIsSaid) {
    if (!fs::exists(speechClip)) GTEST_SKIP() << "needs pocketsphinx-testdata";
    const Outcome speech = run("transcribe " + q(speechClip));
    ASSERT_EQ(speech.status, 0) << speech.err;
    EXPECT_EQ(speech.err, "");
    ASSERT_FALSE(speech.out.empty());
    EXPECT_EQ(speech.out.back(), '\n');
    EXPECT_FALSE(speech.out.ends_with("\n\n"));
    // Most of the clip's words come back.
    std::vector<std::string> heard, expected = test::librivox::references().at("0870");
    std::string word;
    for (char c : speech.out) {
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            heard.push_back(word);
            word.clear();
        }
    }
    EXPECT_LT(static_cast<double>(test::editDistance(heard, expected)),
              0.3 * static_cast<double>(expected.size()))
        << speech.out;

    // Any name the loader reads, through standard input too; the copy goes.
    const Outcome named = run("transcribe - --name .dat", "<" + q(speechClip));
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, speech.out);

    // The caller's own allocator settings keep the run from restarting with the program's: the same words.
    extraEnv = "GLIBC_TUNABLES=glibc.malloc.hugetlb=0";
    const Outcome unchanged = run("transcribe " + q(speechClip));
    extraEnv.clear();
    EXPECT_EQ(unchanged.status, 0) << unchanged.err;
    EXPECT_EQ(unchanged.out, speech.out);
    EXPECT_TRUE(actionNamesIn(CommandLineActions::standardInputFolderIn(tmp)).empty());

    ASSERT_EQ(test::runCommand("ffmpeg -nostdin -v error -f lavfi -i anullsrc=r=44100:cl=mono -t 3 " +
                               q(work / "quiet.wav"))
                  .status,
              0);
    auto silence = test::runCommand("cd " + q(work) + " && " + command("transcribe quiet.wav") +
                                    " </dev/null 2>&1; echo status $?");
    EXPECT_EQ(silence.output, "No speech was heard in this recording.\nstatus 1\n");

    // A reader that is gone before the answer comes.
    auto closed =
        test::runCommand("{ " + command("transcribe " + q(speechClip)) + " </dev/null 2>" + q(dir / "err") +
                         "; echo $? >" + q(dir / "status") + "; } | true; cat " + q(dir / "status"));
    EXPECT_EQ(closed.output, "1\n");
    EXPECT_EQ(lines(test::readFile(dir / "err")).size(), 1u);
}

// --- In the process: styles, the cache limit, stopping -------------------------------------------------

class CommandLineInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
        makeActionRecording(dir / "talk.wav", 0.5);
        context.input = openFile(dir / "in", O_RDONLY | O_CREAT);
        context.output = openFile(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
        context.error = openFile(dir / "err", O_WRONLY | O_CREAT | O_TRUNC);
        context.preferencesFile = dir / "preferences.json";
        context.temporaryFolder = dir / "tmp";
        context.modelURL = dir / "model";
        context.engines = CleanupJob::EngineAvailability{
            [this] { return isolation; }, []() -> std::optional<fs::path> { return std::nullopt; }};
        context.cleaner.engineRun = [this](CleanupEngine engine, std::span<const float> samples,
                                           const fs::path&, const Progress&, std::stop_token) {
            {
                std::lock_guard lock(mutex);
                engines.push_back(engine);
                limits.push_back(CleanedSoundStore::maxBytes());
            }
            if (hold) {
                entered.count_down();
                release.wait();
            }
            return std::vector<float>(samples.begin(), samples.end());
        };
        fs::create_directories(dir / "tmp");
    }
    void TearDown() override {
        for (int fd : {context.input, context.output, context.error})
            if (fd > 2) ::close(fd);
        CleanedSoundStore::setLimitReader({});
    }
    int openFile(const fs::path& file, int flags) {
        test::writeFile(file, "");
        return ::open(file.c_str(), flags | O_CLOEXEC, 0600);
    }
    int perform(CleanStyle style) {
        fs::remove_all(cacheDir / "com.tidewell.vantor");
        ::ftruncate(context.output, 0);
        ::lseek(context.output, 0, SEEK_SET);
        return CommandLineActions::perform({Command::clean, (dir / "talk.wav").string(), style, {}}, context);
    }

    test::TempDir dir;
    fs::path cacheDir = dir / "cache";
    test::ScopedEnv caches{"XDG_CACHE_HOME", cacheDir.c_str()};
    CommandLineActions::Context context;
    bool isolation = false;
    bool hold = false;
    std::latch entered{1}, release{1};
    std::mutex mutex;
    std::vector<CleanupEngine> engines;
    std::vector<std::int64_t> limits;
};

TEST_F(CommandLineInProcess, StylesTakeTheirPresetsOrTheStoredSettings) {
    SoundSettings stored = SoundSettings::light;
    stored.noise = 12;
    stored.engine = CleanupEngine::apple;
    isolation = true;
    const auto store = [&](const std::string& entries) {
        test::writeFile(context.preferencesFile, "{" + entries + "}");
    };
    const auto expected = [&](SoundSettings settings) {
        settings.engine = ShortcutCleaner::engineFor(settings.engine, *context.engines);
        const fs::path file = ShortcutCleaner::clean(dir / "talk.wav", dir / "model", settings, {},
                                                     {context.cleaner.engineRun, {}, dir / "tmp"});
        std::string bytes = test::readFile(file);
        fs::remove(file);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string preferences;
        CleanStyle style;
        SoundSettings settings;
        CleanupEngine engine;
    };
    const std::string storedEntry = soundEntry(stored);
    const Case cases[] = {
        {"natural ignores the stored", storedEntry, CleanStyle::natural, SoundSettings::natural,
         CleanupEngine::clean},
        {"studio without Pro cleans", storedEntry, CleanStyle::studio, SoundSettings::studio,
         CleanupEngine::clean},
        {"light ignores the stored", storedEntry, CleanStyle::light, SoundSettings::light,
         CleanupEngine::clean},
        {"current, engine included", storedEntry, CleanStyle::current, stored, CleanupEngine::apple},
        {"current, absent", "", CleanStyle::current, SoundSettings::natural, CleanupEngine::clean},
        {"current, undecodable", "\"Vantor.sound-settings\": {\"$data\": \"e30=\"}", CleanStyle::current,
         SoundSettings::natural, CleanupEngine::clean},
        {"current, not data", "\"Vantor.sound-settings\": \"studio\"", CleanStyle::current,
         SoundSettings::natural, CleanupEngine::clean},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.preferences);
        const std::string want = expected(c.settings);
        engines.clear();
        ASSERT_EQ(perform(c.style), 0) << test::readFile(dir / "err");
        EXPECT_EQ(engines, std::vector<CleanupEngine>{c.engine});
        const std::string out = test::readFile(dir / "out");
        const fs::path written = out.substr(0, out.size() - 1);
        EXPECT_EQ(test::readFile(written), want);
        fs::remove(written);
    }
    // Broken preferences: the run goes on, the file is left exactly as it was (not copied aside).
    test::writeFile(context.preferencesFile, "{ not json");
    EXPECT_EQ(perform(CleanStyle::current), 0);
    EXPECT_EQ(engines.back(), CleanupEngine::clean);
    EXPECT_EQ(actionNamesIn(dir.path()),
              (std::vector<std::string>{"cache", "err", "in", "out", "preferences.json", "talk (Vantor).wav",
                                        "talk.wav", "tmp"}));
    EXPECT_EQ(test::readFile(dir / "err"), "");
}

TEST_F(CommandLineInProcess, TheStoredCacheLimitHoldsInsideARun) {
    test::writeFile(context.preferencesFile, "{\"" + std::string(cleanedSoundLimitDefaultsKey) + "\": 10}");
    ASSERT_EQ(perform(CleanStyle::natural), 0);
    EXPECT_EQ(limits, std::vector<std::int64_t>{10 * CleanedSoundCachePolicy::gigabyte});
}

TEST_F(CommandLineInProcess, AStopWhileCleaningEndsWithTheSignalsStatusAndNoFile) {
    hold = true;
    std::stop_source stop;
    context.stop = stop.get_token();
    context.stopSignal = [] { return SIGTERM; };
    std::thread stopper([&] {
        entered.wait();
        stop.request_stop();
        release.count_down();
    });
    EXPECT_EQ(perform(CleanStyle::natural), 143);
    stopper.join();
    EXPECT_EQ(test::readFile(dir / "out"), "");
    EXPECT_EQ(test::readFile(dir / "err"), "");
    EXPECT_EQ(actionNamesIn(dir.path()), (std::vector<std::string>{"err", "in", "out", "talk.wav", "tmp"}));
    EXPECT_TRUE(actionNamesIn(dir / "tmp").empty());
}

TEST_F(CommandLineInProcess, AFullDiskIsReportedWithTheOutputsName) {
    context.cleaner.write = [](int, const void*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_EQ(perform(CleanStyle::natural), 1);
    EXPECT_EQ(test::readFile(dir / "err"),
              "The file \u201ctalk (Vantor).wav\u201d couldn't be saved: No space left on device\n");
    EXPECT_EQ(test::readFile(dir / "out"), "");
    EXPECT_EQ(actionNamesIn(dir.path()),
              (std::vector<std::string>{"cache", "err", "in", "out", "talk.wav", "tmp"}));
}

// The copy of standard input goes with its run, so a cache entry keyed on it could never be used: the
// cache keeps only the named file's entry however many copies are cleaned.
TEST_F(CommandLineInProcess, StandardInputCopiesAreNotCached) {
    ASSERT_EQ(CommandLineActions::perform(
                  {Command::clean, (dir / "talk.wav").string(), CleanStyle::natural, {}}, context),
              0);
    ASSERT_EQ(CleanedSoundStore::usage().files, 1);
    for (int run = 0; run < 3; ++run) {
        ::close(context.input);
        context.input = ::open((dir / "talk.wav").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(CommandLineActions::perform({Command::clean, "-", CleanStyle::natural, {}}, context), 0)
            << test::readFile(dir / "err");
        EXPECT_EQ(CleanedSoundStore::usage().files, 1) << run;
    }
    EXPECT_EQ(engines.size(), 4u); // each copy was cleaned
}

// `transcribe` refuses what the free memory cannot hold before anything heavy, with the same kind of line as
// `clean`; it used to read any length.
TEST_F(CommandLineInProcess, TranscribeRefusesARecordingTooLongForTheFreeMemory) {
    context.cleaner.availableMemory = [] { return std::optional<std::int64_t>(RoadBudget::fixedBytes); };
    EXPECT_EQ(CommandLineActions::perform(
                  {Command::transcribe, (dir / "talk.wav").string(), CleanStyle::current, {}}, context),
              1);
    EXPECT_EQ(
        test::readFile(dir / "err"),
        "That recording is too long for this computer's memory. Vantor can transcribe up to 0 sec here.\n");
    EXPECT_EQ(test::readFile(dir / "out"), "");
}

// Whatever lies at the preferences' path, a run neither waits for it nor reads it whole: it cleans with the
// defaults and leaves the thing where it is.
TEST_F(CommandLineInProcess, PreferencesThatAreNoSmallFileAreNeitherWaitedOnNorReadWhole) {
    const fs::path file = context.preferencesFile;
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        fs::remove(file);
        make();
        auto run = std::async(std::launch::async, [&] { return perform(CleanStyle::current); });
        // The run cleans a recording: the limit only guards against a wait for a writer.
        if (run.wait_for(test::workWait) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting for the clean";
            if (const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
        }
        EXPECT_EQ(run.get(), 0) << test::readFile(dir / "err");
        EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().ends_with("(Vantor).wav")) fs::remove(entry.path());
    }
}

// Standard input that would run on without end: written into a socket until the reader goes or `bound` bytes
// are out, counting them.
class EndlessInput {
public:
    EndlessInput(std::function<void(std::string&)> next, std::int64_t bound) {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        reader_ = ends[0];
        writer_ = ends[1];
        thread_ = std::thread([this, next = std::move(next), bound] {
            std::string chunk;
            while (sent_ < bound) {
                chunk.clear();
                next(chunk);
                for (std::size_t at = 0; at < chunk.size();) {
                    const ssize_t n = ::send(writer_, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        return;
                    }
                    at += static_cast<std::size_t>(n);
                    sent_ += n;
                }
            }
            ::shutdown(writer_, SHUT_WR);
        });
    }
    ~EndlessInput() { finish(); }
    int reader() const { return reader_; }
    // Closes the reading end, as the run's exit would, and waits for the writer: the bytes it got out.
    std::int64_t finish() {
        if (reader_ >= 0) ::close(std::exchange(reader_, -1));
        if (thread_.joinable()) thread_.join();
        if (writer_ >= 0) ::close(std::exchange(writer_, -1));
        return sent_;
    }

private:
    int reader_ = -1, writer_ = -1;
    std::atomic<std::int64_t> sent_{0};
    std::thread thread_;
};

// Random bytes, 64 kB at a time.
void randomChunk(std::string& chunk) {
    static thread_local std::mt19937 random(92);
    chunk.resize(64 * 1024);
    for (auto& c : chunk)
        c = static_cast<char>(random());
}

// A WAV as a writer that cannot go back writes it: sizes of 0xFFFFFFFF, then a 440 Hz tone at 48 kHz, 16-bit
// mono, without end.
std::function<void(std::string&)> endlessWav() {
    return [started = false, n = std::int64_t{0}](std::string& chunk) mutable {
        if (!started) {
            started = true;
            const auto le = [&](std::uint32_t v, int bytes) {
                for (int i = 0; i < bytes; ++i)
                    chunk += static_cast<char>((v >> (8 * i)) & 0xff);
            };
            chunk += "RIFF";
            le(0xffffffffu, 4);
            chunk += "WAVEfmt ";
            le(16, 4);
            le(1, 2);
            le(1, 2);
            le(48000, 4);
            le(96000, 4);
            le(2, 2);
            le(16, 2);
            chunk += "data";
            le(0xffffffffu, 4);
        }
        for (int i = 0; i < 32 * 1024; ++i, ++n) {
            const auto v =
                static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(n) / 48000));
            chunk += static_cast<char>(v & 0xff);
            chunk += static_cast<char>((v >> 8) & 0xff);
        }
    };
}

// Hostile standard input is refused early, and the copy stays small: bytes without a recording within the
// first megabytes, sound past the run's length limit (here the memory's, made 10 seconds) as it arrives. Each
// used to be copied whole (22 GB of random bytes, 12 GB of endless WAV) before anything was said.
TEST_F(CommandLineInProcess, HostileStandardInputIsRefusedWhileItIsCopied) {
    const std::int64_t memory =
        RoadBudget::fixedBytes + static_cast<std::int64_t>(RoadBudget::peakBytesPerSample * 48000 * 10);
    context.cleaner.availableMemory = [memory] { return std::optional<std::int64_t>(memory); };
    context.windowReachable = [] { return true; };
    const auto refusal = [](const AudioFileLoader::LengthLimit& limit) {
        try {
            limit.refuse();
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    struct Case {
        const char* what;
        Command command;
        const char* name;
        bool endlessWav;
        std::string line;
        std::int64_t most; // bytes the writer may get out
    };
    const std::int64_t megabyte = 1 << 20;
    const Case cases[] = {
        {"random as WAV", Command::clean, "x.wav", false, unopened("x.wav", "no sound found in it"),
         4 * megabyte},
        {"random as MP3", Command::clean, "x.mp3", false, "", 24 * megabyte},
        {"random to transcribe", Command::transcribe, "x.wav", false,
         unopened("x.wav", "no sound found in it"), 4 * megabyte},
        {"random to open", Command::open, "x.wav", false, unopened("x.wav", "no sound found in it"),
         4 * megabyte},
        {"endless WAV", Command::clean, "x.wav", true, refusal(RoadBudget::limit(memory, true)),
         4 * megabyte},
        {"endless WAV to transcribe", Command::transcribe, "x.wav", true,
         refusal(SpeechWords::lengthLimit(memory)), 4 * megabyte},
        {"endless WAV to open", Command::open, "x.wav", true, refusal(RoadBudget::limit(memory, false)),
         4 * megabyte},
    };
    const int input = context.input;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::ftruncate(context.error, 0);
        ::lseek(context.error, 0, SEEK_SET);
        EndlessInput endless(c.endlessWav ? endlessWav() : std::function<void(std::string&)>(randomChunk),
                             std::int64_t{64} << 20);
        context.input = endless.reader();
        const Request request{c.command, "-", CleanStyle::natural, c.name};
        const int status = c.command == Command::open
                               ? std::get<int>(CommandLineActions::openTarget(request, context))
                               : CommandLineActions::perform(request, context);
        const std::int64_t sent = endless.finish();
        EXPECT_EQ(status, 1);
        const std::string line = test::readFile(dir / "err");
        // Random bytes under an MP3's name may pass for a few frames of one: no sound, or damaged.
        if (c.line.empty())
            EXPECT_TRUE(line == unopened(c.name, "no sound found in it") + "\n" ||
                        line == unopened(c.name, "damaged") + "\n")
                << line;
        else
            EXPECT_EQ(line, c.line + "\n");
        EXPECT_LT(sent, c.most);
        EXPECT_TRUE(actionNamesIn(CommandLineActions::standardInputFolderIn(dir / "tmp")).empty());
    }
    context.input = input;
}

// The copy stops while a margin stays free on its disk: a twentieth of it, from 256 MB to 4 GB (a quarter of
// a disk under 1 GB), with room for the next step's bytes.
TEST(CommandLineCopyRoom, MarginAndStep) {
    constexpr std::int64_t mb = std::int64_t{1} << 20, gb = mb << 10;
    struct Case {
        std::int64_t total, margin;
    };
    for (const auto& c : {Case{512 * mb, 128 * mb}, Case{2 * gb, 256 * mb}, Case{20 * gb, 1 * gb},
                          Case{100 * gb, 4 * gb}, Case{2000 * gb, 4 * gb}}) {
        EXPECT_EQ(CommandLineActions::diskMargin(c.total), c.margin) << c.total;
        EXPECT_TRUE(CommandLineActions::copyMayGoOn(c.margin + SoundCheck::roomStep, c.total));
        EXPECT_FALSE(CommandLineActions::copyMayGoOn(c.margin + SoundCheck::roomStep - 1, c.total));
    }
}

TEST_F(CommandLineInProcess, StandardInputFromATerminalIsAUsageError) {
    context.isTerminal = [](int) { return true; };
    const int status =
        CommandLineActions::perform({Command::transcribe, "-", CleanStyle::current, {}}, context);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(test::readFile(dir / "err").starts_with("vantor: standard input is a terminal"));
    const auto opened =
        CommandLineActions::openTarget({Command::open, "-", CleanStyle::current, {}}, context);
    EXPECT_EQ(std::get<int>(opened), 2);
    EXPECT_NE(test::readFile(dir / "err").find("Usage: vantor open FILE"), std::string::npos);
    EXPECT_TRUE(actionNamesIn(dir / "tmp").empty());
}

} // namespace
} // namespace oskel
