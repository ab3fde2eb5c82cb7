#include "Media/AudioFileLoader.hpp"
#include "Media/VideoExporter.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"
#include "WorkWait.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace oskel {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

// What a reader did with a file, found in a child process that is killed after `seconds`: a hang shows as a
// failure instead of stopping the test program.
struct InputOutcome {
    bool finished = false;
    bool threw = false;
    EngineError::Case error = EngineError::Case::couldNotExport;
    std::size_t samples = 0;
};

// Reading or exporting is real work: the alarm only ends a child that waits for ever.
InputOutcome inChild(const std::function<std::size_t()>& read,
                     unsigned seconds = static_cast<unsigned>(
                         std::chrono::duration_cast<std::chrono::seconds>(test::workWait).count())) {
    int channel[2];
    if (::pipe(channel) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        ::close(channel[0]);
        ::alarm(seconds);
        InputOutcome outcome{true, false, EngineError::Case::couldNotExport, 0};
        try {
            outcome.samples = read();
        } catch (const EngineError& error) {
            outcome.threw = true;
            outcome.error = error.kind();
        } catch (...) {
            outcome.threw = true;
        }
        const bool written = ::write(channel[1], &outcome, sizeof outcome) == sizeof outcome;
        ::_exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    InputOutcome outcome;
    if (::read(channel[0], &outcome, sizeof outcome) != sizeof outcome) outcome = {};
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return outcome;
}

std::set<std::string> fileNamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A FLAC file whose header states `frames` samples, whatever its frames hold (the 36-bit total in
// STREAMINFO).
void stateFlacLength(const fs::path& file, std::uint64_t frames) {
    std::fstream flac(file, std::ios::in | std::ios::out | std::ios::binary);
    char bytes[26];
    flac.read(bytes, sizeof bytes);
    ASSERT_EQ(std::string(bytes, 4), "fLaC");
    bytes[21] = static_cast<char>((bytes[21] & 0xf0) | ((frames >> 32) & 0x0f));
    for (int i = 0; i < 4; ++i)
        bytes[22 + i] = static_cast<char>((frames >> (24 - 8 * i)) & 0xff);
    flac.seekp(0);
    flac.write(bytes, sizeof bytes);
}

class MediaInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    }
    test::TempDir folder_;
};

TEST_F(MediaInputTest, HostileFilesAreRefusedOrCutQuickly) {
    const fs::path folder = folder_.path();
    ASSERT_EQ(
        runCommand("cd '" + folder.string() +
                   "' && ffmpeg -nostdin -v error -f lavfi -i 'sine=f=440:r=44100:d=10' -c:a flac long.flac "
                   "&& ffmpeg -nostdin -v error -f lavfi -i 'color=c=gray:s=64x48:r=25:d=1' -f lavfi -i "
                   "'sine=r=48000:d=1' -shortest -c:v mpeg4 -c:a aac clip.mp4")
            .status,
        0);
    ASSERT_EQ(::mkfifo((folder / "fifo.wav").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder / "fifo.mp4").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder / "zero.mp3");
    fs::create_symlink(folder / "long.flac", folder / "link.flac");
    // A playlist under a video's name, naming a readable video: FFmpeg would play the video it names.
    std::ofstream(folder / "playlist.mp4")
        << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n"
           "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\nclip.mp4\n#EXT-X-ENDLIST\n";
    // A socket cannot be opened at all; a name that is one must still answer.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (folder / "socket.wav").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Ten seconds of sound behind a header that says one: read to its end, as FFmpeg reads it.
    fs::copy_file(folder / "long.flac", folder / "lying.flac");
    stateFlacLength(folder / "lying.flac", 44100);

    auto load = [](const fs::path& file) {
        return [file] { return AudioFileLoader::load(file).samples->size(); };
    };
    struct Case {
        std::string name;
        std::function<std::size_t()> read;
        bool refused;
        std::size_t samples; // when read
    };
    const std::vector<Case> cases = {
        {"FIFO named .wav", load(folder / "fifo.wav"), true, 0},
        {"link to /dev/zero named .mp3", load(folder / "zero.mp3"), true, 0},
        {"socket named .wav", load(folder / "socket.wav"), true, 0},
        {"playlist named .mp4", load(folder / "playlist.mp4"), true, 0},
        {"header shorter than the sound", load(folder / "lying.flac"), false, 480000},
        {"link to a recording", load(folder / "link.flac"), false, 480000},
        {"exporting from a FIFO named .mp4",
         [&] {
             VideoExporter::exportVideo(folder / "fifo.mp4", std::vector<float>(48000), 0,
                                        folder / "out.mp4");
             return std::size_t{0};
         },
         true, 0},
        {"exporting from a playlist named .mp4",
         [&] {
             VideoExporter::exportVideo(folder / "playlist.mp4", std::vector<float>(48000), 0,
                                        folder / "out.mp4");
             return std::size_t{0};
         },
         true, 0},
    };
    const auto before = fileNamesIn(folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const InputOutcome outcome = inChild(c.read);
        if (!outcome.finished) {
            ADD_FAILURE() << "no answer from the child reading it";
            continue;
        }
        if (c.refused) {
            EXPECT_TRUE(outcome.threw);
            EXPECT_EQ(outcome.error, EngineError::Case::unreadableFile);
        } else {
            EXPECT_FALSE(outcome.threw);
            EXPECT_NEAR(static_cast<double>(outcome.samples), static_cast<double>(c.samples), 48);
        }
        // Nothing written beside the inputs, not even a temporary file.
        EXPECT_EQ(fileNamesIn(folder), before);
    }
    ::close(sock);

    // The command line reads the whole ten seconds of the lying file: the cut is the loader's.
    EXPECT_GT(std::stol(runCommand("ffmpeg -nostdin -v quiet -i '" + (folder / "lying.flac").string() +
                                   "' -f f32le -ac 1 -ar 48000 - | wc -c")
                            .output),
              4 * 400000);
}

} // namespace
} // namespace oskel
