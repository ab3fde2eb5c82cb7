/*
 * Checks that AudioFileLoader turns files of many formats into one channel of 48 kHz float
 * samples, along with the start offset, skipped packets and replaced samples it reports and the
 * EngineError kinds it throws. Many input files are made by the ffmpeg command line once per test
 * program, in parallel, in one temporary folder, and are then looked up by name through
 * madeFixtures. Others are byte strings written by hand. Decoded sound is compared with the same
 * formulas computed here, by normalized correlation or exactly, and damaged or misleadingly headed
 * files are compared with the sample count the ffmpeg command line itself decodes.
 */
#include "Media/AudioFileLoader.hpp"
#include "StatedLength.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace oskel {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

// The generated test signal: a rising chirp on the left, a different tone mix on the right, so a wrong
// channel average or a shifted start shows in the correlation.
double left(double t) {
    // A chirp whose frequency, the derivative of the phase over 2π, is 150 + 600 t Hz: 150 Hz at
    // the start and 750 Hz after one second, at amplitude 0.5.
    return 0.5 * std::sin(2 * std::numbers::pi * (150 * t + 300 * t * t));
}
double right(double t) {
    // A steady 620 Hz tone plus a chirp falling as 900 - 400 t Hz. The two amplitudes add to at
    // most 0.5.
    return 0.3 * std::sin(2 * std::numbers::pi * 620 * t) +
           0.2 * std::sin(2 * std::numbers::pi * (900 * t - 200 * t * t));
}
// The same two formulas in ffmpeg's aevalsrc syntax, one per channel, separated by '|'. This must
// stay in step with left and right, or every correlation check fails.
const char* const signalExpression =
    "0.5*sin(2*PI*(150*t+300*t*t))|0.3*sin(2*PI*620*t)+0.2*sin(2*PI*(900*t-200*t*t))";

// What the loader should give for that signal: seconds × 48000 samples (48000 for 1.0), each the
// plain mean of both channels at time i / 48000.
std::vector<float> expectedMono(double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = static_cast<double>(i) / 48000;
        out[i] = static_cast<float>((left(t) + right(t)) / 2);
    }
    return out;
}

// Fixtures live for the whole test program and are made once each.
const fs::path& fixtureFolder() {
    // A function-local static, so the folder is made on first use and lives until the program
    // ends.
    static test::TempDir folder;
    return folder.path();
}

std::map<std::string, fs::path>& madeFixtures() {
    // Keyed by name only: a name already made is never rebuilt, even when it is asked for again
    // with other arguments.
    static std::map<std::string, fs::path> made;
    return made;
}

// Makes the fixtures not made yet, all at once (ffmpeg starts slowly; in parallel the wait is one start).
void makeFixtures(const std::vector<std::pair<std::string, std::string>>& wanted) {
    // Each wanted file becomes a backgrounded subshell, and the final wait makes the shell return
    // only after all of them have ended. The arguments go into the shell unquoted; only the output
    // path is quoted.
    std::string script;
    std::vector<std::string> names;
    for (const auto& [name, arguments] : wanted) {
        if (madeFixtures().count(name)) continue;
        fs::path file = fixtureFolder() / name;
        script += "( ffmpeg -nostdin -v error -y " + arguments + " '" + file.string() + "' ) & ";
        names.push_back(name);
    }
    // When every wanted file already exists, no shell is started.
    if (names.empty()) return;
    runCommand(script + "wait");
    for (const auto& name : names) {
        fs::path file = fixtureFolder() / name;
        // EXPECT, not ASSERT: a file that could not be made is still recorded, so it is not
        // attempted again and the remaining checks still run.
        EXPECT_TRUE(fs::exists(file)) << "could not make " << name;
        madeFixtures()[name] = file;
    }
}

// Makes this one file if needed and returns its path. After makeFixtures has built it, this is
// only a lookup.
fs::path fixture(const std::string& name, const std::string& ffmpegArguments) {
    makeFixtures({{name, ffmpegArguments}});
    return madeFixtures()[name];
}

std::string stereoSource(int rate, double seconds) {
    // std::to_string on a double writes six decimals, such as 1.000000, which ffmpeg reads as the
    // duration in seconds.
    return "-f lavfi -i 'aevalsrc=" + std::string(signalExpression) + ":s=" + std::to_string(rate) +
           ":d=" + std::to_string(seconds) + "'";
}

std::string tinyPicture(double seconds) {
    // A small gray picture at 25 frames a second, used as the video stream for formats that carry
    // a picture.
    return "-f lavfi -i 'color=c=gray:s=64x48:r=25:d=" + std::to_string(seconds) + "'";
}

struct Match {
    double correlation = 0;
    long lag = 0; // samples the decoded signal lags the expected one
};

// Normalized correlation of a, shifted by lag, against the first count samples of b. a[i + lag] is
// paired with b[i], so lag 2 means a runs two samples behind. Pairs outside either vector are
// skipped, and a side with no energy gives 0 instead of a division by zero.
double correlationAt(const std::vector<float>& a, const std::vector<float>& b, long lag, std::size_t count) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < count; ++i) {
        long j = static_cast<long>(i) + lag;
        if (j < 0 || static_cast<std::size_t>(j) >= a.size() || i >= b.size()) continue;
        ab += double(a[static_cast<std::size_t>(j)]) * b[i];
        aa += double(a[static_cast<std::size_t>(j)]) * a[static_cast<std::size_t>(j)];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// Finds the lag on a short window, then correlates the whole overlap there.
Match bestMatch(const std::vector<float>& decoded, const std::vector<float>& expected, long maxLag) {
    // Starts below -1, the lowest correlation possible, so the first lag tried always becomes the
    // best.
    Match best{-2, 0};
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        // A window of 6000 samples (125 ms at 48 kHz) keeps a search over thousands of lags cheap.
        // The full length is correlated only once, at the lag found.
        double c = correlationAt(decoded, expected, lag, 6000);
        if (c > best.correlation) best = {c, lag};
    }
    best.correlation = correlationAt(decoded, expected, best.lag, expected.size());
    return best;
}

void writeFloatWav(const fs::path& file, const std::vector<float>& interleaved, int channels, int rate) {
    auto u32 = [](std::ofstream& s, std::uint32_t v) { s.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::ofstream& s, std::uint16_t v) { s.write(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream s(file, std::ios::binary);
    const auto dataBytes = static_cast<std::uint32_t>(interleaved.size() * 4);
    s.write("RIFF", 4);
    // The RIFF size counts everything after its own field: the 36 remaining header bytes plus the
    // data.
    u32(s, 36 + dataBytes);
    s.write("WAVEfmt ", 8);
    u32(s, 16);
    u16(s, 3); // IEEE float
    u16(s, static_cast<std::uint16_t>(channels));
    u32(s, static_cast<std::uint32_t>(rate));
    // Byte rate and frame size follow from four bytes per float sample. At 48000 Hz in two
    // channels, that is 384000 bytes a second and 8 bytes a frame.
    u32(s, static_cast<std::uint32_t>(rate * channels * 4));
    u16(s, static_cast<std::uint16_t>(channels * 4));
    u16(s, 32);
    s.write("data", 4);
    u32(s, dataBytes);
    s.write(reinterpret_cast<const char*>(interleaved.data()), dataBytes);
}

// Returns the kind of the EngineError that load throws. If load succeeds, it records a failure and
// returns couldNotExport, which no case here expects, so the caller's comparison fails too. Other
// exceptions pass through to gtest.
EngineError::Case errorOf(const fs::path& file) {
    try {
        AudioFileLoader::load(file);
    } catch (const EngineError& error) {
        return error.kind();
    }
    ADD_FAILURE() << file << " loaded without an error";
    return EngineError::Case::couldNotExport;
}

class AudioFileLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without ffmpeg no fixture can be made, so every test of this fixture is skipped,
        // including those whose files are written by hand.
        if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    }
};

TEST_F(AudioFileLoaderTest, EverySupportedExtensionDecodesTheSignalAveragedToMono) {
    struct Case {
        std::string name;
        std::string encoding;
        long maxLag; // codec priming the container may leave in
        double minCorrelation;
    };
    // A 44.1 kHz source, so every case is also resampled to 48 kHz.
    const std::string source = stereoSource(44100, 1.0);
    // The extensions are in mixed case, and each name must still load. Lossy codecs get 2200
    // samples of slack for leftover priming and a lower correlation floor; lossless ones must
    // match almost exactly.
    const std::vector<Case> cases = {
        {"tone.M4A", "-c:a aac -b:a 192k -f ipod", 2200, 0.99},
        {"tone.wav", "-c:a pcm_s16le -f wav", 0, 0.9999},
        {"tone.Mp3", "-c:a libmp3lame -b:a 192k -f mp3", 2200, 0.99},
        {"tone.AIFF", "-c:a pcm_s16be -f aiff", 0, 0.9999},
        {"tone.aif", "-c:a pcm_s24be -f aiff", 0, 0.9999},
        {"tone.AIFC", "-c:a pcm_f32be -f aiff", 0, 0.9999},
        {"tone.caf", "-c:a pcm_s16le -f caf", 0, 0.9999},
        {"tone.FLAC", "-c:a flac -f flac", 0, 0.9999},
        {"tone.aac", "-c:a aac -b:a 192k -f adts", 2200, 0.99},
        {"tone.mp4", "-c:v mpeg4 -c:a aac -b:a 192k -shortest -f mp4", 2200, 0.99},
        {"tone.MOV", "-c:v mpeg4 -c:a pcm_s16le -shortest -f mov", 0, 0.9999},
        {"tone.m4v", "-c:v mpeg4 -c:a aac -b:a 192k -shortest -f mp4", 2200, 0.99},
    };
    // Formats with a picture get the gray video as an extra input ahead of the sound. -shortest
    // ends the file with the shorter stream.
    auto arguments = [&](const Case& c) {
        const bool video = c.encoding.find("-c:v") != std::string::npos;
        return (video ? tinyPicture(1.0) + " " : "") + source + " " + c.encoding;
    };
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const auto& c : cases)
        wanted.emplace_back(c.name, arguments(c));
    // All twelve are made in one shell run, so fixture() below only looks them up.
    makeFixtures(wanted);
    const auto expected = expectedMono(1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = fixture(c.name, arguments(c));
        auto loaded = AudioFileLoader::load(file);
        EXPECT_EQ(loaded.startOffset, 0.0);
        // The length must be within the codec slack plus 48 samples, one millisecond at 48 kHz.
        EXPECT_NEAR(static_cast<double>(loaded.samples->size()), 48000.0, static_cast<double>(c.maxLag) + 48);
        auto match = bestMatch(*loaded.samples, expected, c.maxLag + 48);
        EXPECT_GE(match.correlation, c.minCorrelation);
        // Lossless files must line up within two samples.
        if (c.maxLag == 0) {
            EXPECT_LE(std::abs(match.lag), 2);
        }
        // Against one channel alone the match must be clearly worse: the channels were averaged.
        std::vector<float> leftOnly(expected.size());
        for (std::size_t i = 0; i < leftOnly.size(); ++i)
            leftOnly[i] = static_cast<float>(left(i / 48000.0));
        // The loaded sound must correlate below 0.9 with the left channel alone, so returning one
        // channel instead of the mean fails here.
        EXPECT_LT(correlationAt(*loaded.samples, leftOnly, match.lag, leftOnly.size()), 0.9);
    }
}

TEST_F(AudioFileLoaderTest, FloatFilesAt48kHzKeepTheirValuesAndAverageInChannelOrder) {
    // Values chosen so that the order of the float additions matters.
    for (int channels : {1, 2, 6}) {
        SCOPED_TRACE(channels);
        // 4800 frames, 0.1 s. At 48 kHz the loaded floats are compared bit for bit with the ones
        // written.
        const std::size_t frames = 4800;
        std::vector<float> interleaved(frames * channels);
        for (std::size_t i = 0; i < interleaved.size(); ++i)
            interleaved[i] = static_cast<float>(std::sin(0.37 * i) * (i % 3 == 0 ? 1e-4 : 0.9));
        auto file = fixtureFolder() / ("float" + std::to_string(channels) + ".wav");
        writeFloatWav(file, interleaved, channels, 48000);
        auto loaded = AudioFileLoader::load(file);
        ASSERT_EQ(loaded.samples->size(), frames);
        // The mean is the sum times the rounded reciprocal of the channel count, not the sum
        // divided by it. The two can differ in the last bit, and ASSERT_EQ demands the former.
        const float scale = 1.0f / static_cast<float>(channels);
        for (std::size_t f = 0; f < frames; ++f) {
            // One channel is expected back unchanged.
            float expected = interleaved[f * channels];
            if (channels > 1) {
                float sum = 0;
                for (int c = 0; c < channels; ++c)
                    sum += interleaved[f * channels + c];
                expected = sum * scale;
            }
            ASSERT_EQ((*loaded.samples)[f], expected) << "frame " << f;
        }
    }
}

TEST_F(AudioFileLoaderTest, VideoStartOffsetComesFromTheFirstSoundSample) {
    // PCM sound in a QuickTime file keeps the exact delay (no codec priming).
    makeFixtures({{"late.mov", tinyPicture(1.5) + " -itsoffset 0.5 " + stereoSource(48000, 1.0) +
                                   " -map 0:v -map 1:a -c:v mpeg4 -c:a pcm_s16le -f mov"},
                  {"early.mp4", tinyPicture(1.0) + " -itsoffset -0.2 " + stereoSource(48000, 1.0) +
                                    " -map 0:v -map 1:a -c:v mpeg4 -c:a aac -f mp4"}});
    auto late = madeFixtures()["late.mov"];
    auto loaded = AudioFileLoader::load(late);
    // The offset is 0.5 s within 1 ms, while the sample count stays near one second: the delay is
    // reported, not padded in as silence.
    EXPECT_NEAR(loaded.startOffset, 0.5, 0.001);
    EXPECT_NEAR(static_cast<double>(loaded.samples->size()), 48000.0, 48);

    // The same file under a name that is not a video's is read as audio: no offset.
    fs::copy_file(late, fixtureFolder() / "late.bin", fs::copy_options::overwrite_existing);
    auto asAudio = AudioFileLoader::load(fixtureFolder() / "late.bin");
    EXPECT_EQ(asAudio.startOffset, 0.0);
    EXPECT_EQ(asAudio.samples->size(), loaded.samples->size());

    // Sound that starts before the picture reads as 0, never negative.
    auto early = madeFixtures()["early.mp4"];
    // Here -itsoffset -0.2 starts the sound before the picture.
    EXPECT_GE(AudioFileLoader::load(early).startOffset, 0.0);
}

TEST_F(AudioFileLoaderTest, BadInputReportsTheRightError) {
    const auto& folder = fixtureFolder();
    // The 2 s sources are copied and cut below. header-only.wav has a format header but no samples
    // (-t 0), and silent.mp4 holds only a picture.
    makeFixtures({{"whole.mp3", stereoSource(44100, 2.0) + " -c:a libmp3lame -f mp3"},
                  {"whole.m4a", stereoSource(44100, 2.0) + " -c:a aac -f ipod"},
                  {"silent.mp4", tinyPicture(0.5) + " -c:v mpeg4 -f mp4"},
                  {"header-only.wav", stereoSource(44100, 1.0) + " -t 0 -c:a pcm_s16le -f wav"}});
    auto mp3 = madeFixtures()["whole.mp3"];
    auto m4a = madeFixtures()["whole.m4a"];
    auto silentVideo = madeFixtures()["silent.mp4"];
    auto headerOnly = madeFixtures()["header-only.wav"];

    auto truncated = [&](const fs::path& from, const std::string& name, std::uintmax_t size) {
        fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing);
        fs::resize_file(folder / name, size);
        return folder / name;
    };
    // A file of zero bytes.
    std::ofstream(folder / "empty.wav").close();
    // Playlists and concatenation lists naming a readable file are still not recordings.
    std::ofstream(folder / "playlist.wav") << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#"
                                              "EXTINF:2,\nwhole.mp3\n#EXT-X-ENDLIST\n";
    std::ofstream(folder / "list.mp3") << "ffconcat version 1.0\nfile 'whole.mp3'\n";
    // A byte copy of the MP3 under a name that begins with concat:, a prefix ffmpeg otherwise
    // reads as a protocol.
    fs::copy_file(mp3, folder / "concat:whole.mp3", fs::copy_options::overwrite_existing);
    std::ofstream(folder / "text.wav") << "This is not a recording.\n";
    fs::create_directories(folder / "folder.wav");

    struct Case {
        fs::path file;
        EngineError::Case error;
    };
    // A file with only a header is an empty recording, and a file with only a picture has no audio
    // track. Everything else here is unreadable: a missing file, a folder, a 40-byte MP3, and an
    // M4A cut in half, whose index is written at the end without faststart and so is lost.
    const std::vector<Case> cases = {
        {folder / "empty.wav", EngineError::Case::unreadableFile},
        {folder / "text.wav", EngineError::Case::unreadableFile},
        {folder / "playlist.wav", EngineError::Case::unreadableFile},
        {folder / "list.mp3", EngineError::Case::unreadableFile},
        {headerOnly, EngineError::Case::emptyRecording},
        {truncated(mp3, "stub.mp3", 40), EngineError::Case::unreadableFile},
        {truncated(m4a, "cut.m4a", fs::file_size(m4a) / 2), EngineError::Case::unreadableFile},
        {silentVideo, EngineError::Case::noAudioTrack},
        {folder / "missing.wav", EngineError::Case::unreadableFile},
        {folder / "folder.wav", EngineError::Case::unreadableFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        EXPECT_EQ(errorOf(c.file), c.error);
    }

    // A name that looks like an FFmpeg protocol is still a file name, relative ones too.
    EXPECT_GT(AudioFileLoader::load(folder / "concat:whole.mp3").samples->size(), 90000u);
    const auto here = fs::current_path();
    // The working folder is changed so the bare relative name resolves there, then restored for
    // the tests that follow.
    fs::current_path(folder);
    EXPECT_GT(AudioFileLoader::load("concat:whole.mp3").samples->size(), 90000u);
    fs::current_path(here);

    // A recording cut off in the middle ends where its data ends.
    auto half = AudioFileLoader::load(truncated(mp3, "half.mp3", fs::file_size(mp3) / 2));
    EXPECT_GT(half.samples->size(), 30000u);
    EXPECT_LT(half.samples->size(), 70000u);
}

// A mono 8-bit PCM WAV stating `rate`, with `bytes` samples of data.
fs::path wavStatingRate(const std::string& name, std::uint32_t rate, std::uint32_t bytes) {
    // 8-bit WAV samples are unsigned around 128, so 0x80 is silence. Raising every even byte gives
    // a square wave at half the stated rate.
    std::string data(bytes, '\x80');
    for (std::uint32_t i = 0; i < bytes; i += 2)
        data[i] = '\xa0';
    std::string out = "RIFF";
    // Fields are written byte by byte, low byte first as WAV stores them, so the file does not
    // depend on the host's byte order.
    auto u32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&out](std::uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    };
    u32(36 + bytes);
    out += "WAVEfmt ";
    u32(16);
    // PCM format tag 1 and one channel. With one byte per sample, the byte rate equals the sample
    // rate and each frame is one byte.
    u16(1);
    u16(1);
    u32(rate);
    u32(rate);
    u16(1);
    u16(8);
    out += "data";
    u32(bytes);
    out += data;
    const fs::path file = fixtureFolder() / name;
    test::writeFile(file, out);
    return file;
}

TEST_F(AudioFileLoaderTest, SampleRatesNoRecordingUsesAreDamage) {
    // A 1 Hz claim makes each byte a second of 48 kHz sound (10 KB: 1.9 GB of samples).
    struct Case {
        std::uint32_t rate;
        std::size_t expected; // 0: unreadable
    };
    // 999 and 768001 are refused, while 1000 and 8000 load. 200 bytes are 0.2 s at 1000 Hz, or
    // 9600 samples at 48 kHz, and 0.025 s at 8000 Hz, or 1200 samples.
    const Case cases[] = {{1, 0}, {999, 0}, {768001, 0}, {4'000'000, 0}, {1000, 9600}, {8000, 1200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const fs::path file = wavStatingRate("rate-" + std::to_string(c.rate) + ".wav", c.rate, 200);
        if (c.expected == 0) {
            EXPECT_EQ(errorOf(file), EngineError::Case::unreadableFile);
        } else {
            const auto loaded = AudioFileLoader::load(file);
            EXPECT_NEAR(static_cast<double>(loaded.samples->size()), static_cast<double>(c.expected), 64);
        }
    }
}

TEST_F(AudioFileLoaderTest, UnreadableWithoutPermission) {
    auto file = fixtureFolder() / "locked.wav";
    fs::copy_file(fixture("whole.wav", stereoSource(44100, 0.5) + " -f wav"), file,
                  fs::copy_options::overwrite_existing);
    // No one may read the file, not even its owner.
    fs::permissions(file, fs::perms::none);
    // For an ordinary user the open fails, and that is the whole check.
    if (::geteuid() != 0) {
        EXPECT_EQ(errorOf(file), EngineError::Case::unreadableFile);
        return;
    }
    // Permissions do not bind the superuser: read as an ordinary user in a child process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user, because after giving up root the process could no
        // longer change its group. Exit code 2 marks a failed switch, 0 the expected error, and 1
        // anything else. _exit leaves the child without running the exit handlers of the copied
        // test program.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        try {
            AudioFileLoader::load(file);
        } catch (const EngineError& error) {
            ::_exit(error.kind() == EngineError::Case::unreadableFile ? 0 : 1);
        } catch (...) {
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 2 means the child never became an ordinary user, so nothing about the loader was
    // learned.
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become an ordinary user here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(AudioFileLoaderTest, CancelledBeforeReading) {
    auto file = fixture("whole.mp3", stereoSource(44100, 2.0) + " -c:a libmp3lame -f mp3");
    std::stop_source source;
    // The stop is requested before load is called, so load must throw Cancelled instead of
    // returning.
    source.request_stop();
    EXPECT_THROW(AudioFileLoader::load(file, source.get_token()), Cancelled);
}

// How many 48 kHz mono samples the ffmpeg command line decodes from a file, for each file (one shell run).
std::vector<std::size_t> commandLineSampleCounts(const std::vector<fs::path>& files) {
    std::string script;
    for (const auto& file : files)
        script += "ffmpeg -nostdin -v quiet -i '" + file.string() + "' -f f32le -ac 1 -ar 48000 - | wc -c; ";
    std::istringstream bytes(runCommand(script).output);
    std::vector<std::size_t> counts;
    std::size_t count = 0;
    while (bytes >> count)
        counts.push_back(count / sizeof(float));
    return counts;
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct FileDamage {
    enum Kind { overwrite, flips, truncate } kind;
    double where = 0; // overwrite: start, truncate: length kept, as a fraction of the file
    int count = 0;    // bytes overwritten or flipped
    unsigned seed = 1;
};

fs::path damagedCopy(const fs::path& from, const std::string& name, const FileDamage& damage) {
    std::string bytes = test::readFile(from);
    std::mt19937 random(damage.seed);
    // at is the start offset for overwrite and the length kept for truncate; flips ignore it. The
    // fixed seed makes each damaged file identical on every run.
    const auto at = static_cast<std::size_t>(damage.where * static_cast<double>(bytes.size()));
    switch (damage.kind) {
    case FileDamage::overwrite:
        // Replaces count bytes from at onward. at + count must stay within the file.
        for (int i = 0; i < damage.count; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(random() & 0xff);
        break;
    case FileDamage::flips:
        // Each flip picks a random byte anywhere in the file, header included, and toggles one
        // random bit of it.
        for (int i = 0; i < damage.count; ++i)
            bytes[random() % bytes.size()] ^= static_cast<char>(1u << (random() % 8));
        break;
    case FileDamage::truncate:
        bytes.resize(at);
        break;
    }
    writeBytes(fixtureFolder() / name, bytes);
    return fixtureFolder() / name;
}

TEST_F(AudioFileLoaderTest, DamagedRecordingsKeepTheSoundAroundTheDamage) {
    const std::string tenSeconds = stereoSource(44100, 10.0);
    const std::string threeSeconds = stereoSource(44100, 3.0);
    makeFixtures({{"ten.mp3", tenSeconds + " -c:a libmp3lame -b:a 128k -f mp3"},
                  {"ten-faststart.m4a", tenSeconds + " -c:a aac -movflags +faststart -f ipod"},
                  {"ten-index-last.m4a", tenSeconds + " -c:a aac -f ipod"},
                  {"ten.flac", tenSeconds + " -c:a flac -f flac"},
                  {"ten.wav", tenSeconds + " -c:a pcm_s16le -f wav"},
                  {"three.m4a", threeSeconds + " -c:a aac -movflags +faststart -f ipod"},
                  {"three.mp3", threeSeconds + " -c:a libmp3lame -f mp3"},
                  {"three.flac", threeSeconds + " -c:a flac -f flac"},
                  {"ten-faststart.mp4", tinyPicture(10.0) + " " + tenSeconds +
                                            " -c:v mpeg4 -c:a aac -movflags +faststart -shortest -f mp4"}});
    struct Case {
        std::string name;
        std::string source;
        FileDamage damage;
    };
    // Six hundred bytes are overwritten a third of the way into the ten-second files, forty
    // single-bit flips with different seeds hit the three-second ones, and the MP4 is cut to two
    // thirds.
    const std::vector<Case> cases = {
        {"mid.mp3", "ten.mp3", {FileDamage::overwrite, 1.0 / 3, 600}},
        {"mid-faststart.m4a", "ten-faststart.m4a", {FileDamage::overwrite, 1.0 / 3, 600}},
        {"mid-index-last.m4a", "ten-index-last.m4a", {FileDamage::overwrite, 1.0 / 3, 600}},
        {"mid.flac", "ten.flac", {FileDamage::overwrite, 1.0 / 3, 600}},
        {"mid.wav", "ten.wav", {FileDamage::overwrite, 1.0 / 3, 600}},
        {"flips1.m4a", "three.m4a", {FileDamage::flips, 0, 40, 1}},
        {"flips2.m4a", "three.m4a", {FileDamage::flips, 0, 40, 2}},
        {"flips3.m4a", "three.m4a", {FileDamage::flips, 0, 40, 3}},
        {"flips4.mp3", "three.mp3", {FileDamage::flips, 0, 40, 4}},
        {"flips5.mp3", "three.mp3", {FileDamage::flips, 0, 40, 5}},
        {"flips6.flac", "three.flac", {FileDamage::flips, 0, 40, 6}},
        {"truncated.mp4", "ten-faststart.mp4", {FileDamage::truncate, 2.0 / 3}},
    };
    std::vector<fs::path> files;
    for (const auto& c : cases)
        files.push_back(damagedCopy(madeFixtures()[c.source], c.name, c.damage));
    // What the ffmpeg command line decodes from each damaged file is the measure, and the loader
    // may differ from it by 2 %.
    const auto reference = commandLineSampleCounts(files);
    ASSERT_EQ(reference.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // More than one second is required, so a loader returning little or nothing cannot pass
        // within the 2 %.
        ASSERT_GT(reference[i], 48000u) << "the command line should decode most of it";
        const auto loaded = AudioFileLoader::load(files[i]);
        EXPECT_NEAR(static_cast<double>(loaded.samples->size()), static_cast<double>(reference[i]),
                    0.02 * static_cast<double>(reference[i]));
    }

    // The sound before the damage is the undamaged file's, and the damaged MP3's packets were counted.
    const auto whole = AudioFileLoader::load(madeFixtures()["ten.mp3"]);
    const auto hurt = AudioFileLoader::load(files[0]);
    // files[0] is mid.mp3, damaged about a third of the way in, near 3.3 s. Its first 150000
    // samples (3.125 s) come before the damage and must equal the undamaged decode exactly.
    ASSERT_GT(hurt.samples->size(), 150000u);
    for (std::size_t i = 0; i < 150000; ++i)
        ASSERT_EQ((*hurt.samples)[i], (*whole.samples)[i]) << "sample " << i;
    EXPECT_EQ(whole.skippedPackets, 0u);
    EXPECT_GT(hurt.skippedPackets, 0u);

    // Nothing decodable behind an intact header: damaged, not empty.
    std::string noise = test::readFile(madeFixtures()["three.m4a"]);
    std::mt19937 random(9);
    // Every byte after the mdat tag, where the sound data starts, becomes random, while the index
    // ahead of it (a faststart file) stays intact. The FLAC keeps its first 8192 bytes, and the
    // same generator continues for it.
    for (std::size_t i = noise.find("mdat") + 4; i < noise.size(); ++i)
        noise[i] = static_cast<char>(random() & 0xff);
    writeBytes(fixtureFolder() / "noise.m4a", noise);
    std::string flac = test::readFile(madeFixtures()["three.flac"]);
    for (std::size_t i = 8192; i < flac.size(); ++i)
        flac[i] = static_cast<char>(random() & 0xff);
    writeBytes(fixtureFolder() / "noise.flac", flac);
    for (const char* name : {"noise.m4a", "noise.flac"}) {
        SCOPED_TRACE(name);
        // Both must be reported unreadable, not as empty recordings.
        EXPECT_EQ(errorOf(fixtureFolder() / name), EngineError::Case::unreadableFile);
    }
}

TEST_F(AudioFileLoaderTest, LengthsReadAreTheLengthsWritten) {
    // Sample counts of whole milliseconds (MP4 edit lists state lengths in the movie's time scale, which
    // FFmpeg writes in milliseconds) that map to whole 48 kHz counts: 44.1 kHz multiples of 441 (× 160/147).
    auto source = [](int rate, long frames) {
        // atrim cuts the 4 s source to exactly frames samples.
        return stereoSource(rate, 4.0) + " -af atrim=end_sample=" + std::to_string(frames);
    };
    struct Case {
        std::string name;
        std::string arguments;
        std::size_t expected;
        std::size_t tolerance; // only where the file states no delay
    };
    // 441 × 251 = 110691 samples at 44.1 kHz become 480 × 251 = 120480 at 48 kHz, since 441 ×
    // 160/147 = 480. 48 × 2503 = 120144 needs no conversion. Files that state their delay and
    // padding must give exactly these counts.
    const std::vector<Case> cases = {
        {"aac44.m4a", source(44100, 441 * 251) + " -c:a aac -f ipod", 480 * 251, 0},
        {"aac48.m4a", source(48000, 48 * 2503) + " -c:a aac -f ipod", 48 * 2503, 0},
        {"aac44.mp4", tinyPicture(3.0) + " " + source(44100, 441 * 251) + " -c:v mpeg4 -c:a aac -f mp4",
         480 * 251, 0},
        {"opus.m4a", source(48000, 48 * 2503) + " -c:a libopus -f mp4", 48 * 2503, 0},
        {"lame.mp3", source(44100, 441 * 251) + " -c:a libmp3lame -f mp3", 480 * 251, 0},
        {"flac48.flac", source(48000, 48 * 2503) + " -c:a flac", 48 * 2503, 0},
        // No header: LAME's delay (576 + 529 samples) and up to one frame (1152) of padding stay in.
        {"bare.mp3", source(44100, 441 * 251) + " -c:a libmp3lame -write_xing 0 -f mp3", 480 * 251,
         (576 + 529 + 1152) * 160 / 147 + 1},
    };
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const auto& c : cases)
        wanted.emplace_back(c.name, c.arguments);
    makeFixtures(wanted);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = AudioFileLoader::load(madeFixtures()[c.name]);
        // Only bare.mp3 has a tolerance: 2257 × 160 / 147 is 2456 in integer division, plus one,
        // so up to 2457 extra samples may stay.
        if (c.tolerance == 0) {
            EXPECT_EQ(loaded.samples->size(), c.expected);
        } else {
            EXPECT_GE(loaded.samples->size(), c.expected);
            EXPECT_LE(loaded.samples->size(), c.expected + c.tolerance);
        }
    }
}

// A header stating 2 s of a 12 s file: the sound is read as far as FFmpeg reads it (to the end, except that a
// WAV's data chunk is its end for FFmpeg too), never cut to the length stated; too long a file is still
// refused as it is read, though its header passed the check before reading.
TEST_F(AudioFileLoaderTest, AHeaderStatingLessThanTheFileHoldsIsReadToTheEnd) {
    const std::string twelve = stereoSource(44100, 12.0);
    makeFixtures({{"twelve.flac", twelve + " -c:a flac -f flac"},
                  {"twelve.wav", twelve + " -c:a pcm_s16le -f wav"},
                  {"twelve.mp3", twelve + " -c:a libmp3lame -f mp3"},
                  {"twelve.m4a", twelve + " -c:a aac -f ipod"},
                  {"twelve-faststart.m4a", twelve + " -c:a aac -movflags +faststart -f ipod"}});
    struct Case {
        std::string name;
        std::string source;
        test::StatedField field;
        double stated;  // what ffprobe says the header states
        double seconds; // what FFmpeg reads
    };
    // stated is what ffprobe reports after the edit, and seconds is what the command line decodes.
    // The RIFF case states 12 because ffprobe ignores that field as well.
    const std::vector<Case> cases = {
        {"stating-2s.flac", "twelve.flac", test::StatedField::flacTotalSamples, 2, 12},
        {"stating-2s.mp3", "twelve.mp3", test::StatedField::mp3XingFrames, 2, 12},
        {"stating-2s.m4a", "twelve.m4a", test::StatedField::mp4Durations, 2, 12},
        {"stating-2s-faststart.m4a", "twelve-faststart.m4a", test::StatedField::mp4Durations, 2, 12},
        // A RIFF size saying less is no length for FFmpeg (the data chunk's is).
        {"stating-2s-riff.wav", "twelve.wav", test::StatedField::wavRiffSize, 12, 12},
        {"stating-2s-data.wav", "twelve.wav", test::StatedField::wavDataSize, 2, 2},
    };
    std::vector<fs::path> files;
    std::string probe;
    for (const auto& c : cases) {
        files.push_back(fixtureFolder() / c.name);
        // statingSeconds rewrites the chosen header field of the 44.1 kHz source so that it claims
        // 2 s.
        writeBytes(files.back(),
                   test::statingSeconds(test::readFile(madeFixtures()[c.source]), c.field, 2.0, 44100, 2));
        // One ffprobe line per file, read back below in the same order.
        probe +=
            "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + files.back().string() + "'; ";
    }
    std::istringstream stated(runCommand(probe).output);
    const auto reference = commandLineSampleCounts(files);
    ASSERT_EQ(reference.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        double seconds = 0;
        ASSERT_TRUE(stated >> seconds);
        EXPECT_NEAR(seconds, cases[i].stated, 0.05) << "what the header states";
        // 4800 samples, 0.1 s, of slack on the command line's own count.
        EXPECT_NEAR(static_cast<double>(reference[i]), cases[i].seconds * 48000, 4800);
        const auto loaded = AudioFileLoader::load(files[i]);
        EXPECT_NEAR(static_cast<double>(loaded.samples->size()), static_cast<double>(reference[i]), 2048);
    }

    struct Refused {};
    // A 5 s limit whose callback throws, and that throw leaves load. files[0] (FLAC) and files[2]
    // (M4A) state 2 s, under the limit, yet hold 12 s, so the header check before reading lets
    // them through.
    const AudioFileLoader::LengthLimit fiveSeconds{5 * 48000, [] { throw Refused{}; }};
    EXPECT_THROW(AudioFileLoader::load(files[0], {}, fiveSeconds), Refused);
    EXPECT_THROW(AudioFileLoader::load(files[2], {}, fiveSeconds), Refused);
}

TEST_F(AudioFileLoaderTest, NonFiniteSamplesReadAsZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 9600 frames, 0.2 s at 48 kHz.
    const std::size_t frames = 9600;
    auto clean = [&](int channels) {
        std::vector<float> x(frames * static_cast<std::size_t>(channels));
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(0.4 * std::sin(0.013 * static_cast<double>(i)));
        return x;
    };
    struct Case {
        std::string name;
        int channels;
        int rate;
        std::vector<std::pair<std::size_t, float>> bad; // interleaved index, value
        std::size_t replaced;
    };
    std::vector<std::pair<std::size_t, float>> run;
    // A hundred samples alternating between plus and minus infinity.
    for (std::size_t i = 4000; i < 4100; ++i)
        run.emplace_back(i, i % 2 ? inf : -inf);
    // Each bad file is compared with the same file holding zeros where the bad values are. Equal
    // output shows the values were zeroed before averaging, and for the 44.1 kHz cases before
    // resampling too.
    const std::vector<Case> cases = {
        {"one NaN", 1, 48000, {{4800, nan}}, 1},
        {"a run of infinities", 1, 48000, run, run.size()},
        {"NaN first and last", 1, 48000, {{0, nan}, {frames - 1, nan}}, 2},
        {"NaN in one channel, resampled", 2, 44100, {{2 * 3000 + 1, nan}}, 1},
        {"infinity first and last, resampled", 1, 44100, {{0, inf}, {frames - 1, -inf}}, 2},
        // Finite, but the channel sum overflows: the frame cannot be averaged.
        {"overflowing sum", 2, 48000, {{2 * 500, 3e38f}, {2 * 500 + 1, 3e38f}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto withZeros = clean(c.channels);
        auto withBad = withZeros;
        for (const auto& [index, value] : c.bad) {
            withBad[index] = value;
            withZeros[index] = 0.0f;
        }
        if (c.name == "overflowing sum") withZeros[2 * 500] = withZeros[2 * 500 + 1] = 0.0f;
        writeFloatWav(fixtureFolder() / "bad.wav", withBad, c.channels, c.rate);
        writeFloatWav(fixtureFolder() / "zeros.wav", withZeros, c.channels, c.rate);
        const auto bad = AudioFileLoader::load(fixtureFolder() / "bad.wav");
        const auto zeros = AudioFileLoader::load(fixtureFolder() / "zeros.wav");
        // The overflowing case expects 1 for its single frame, although two inputs were zeroed in
        // the reference.
        EXPECT_EQ(bad.replacedSamples, c.replaced);
        EXPECT_EQ(zeros.replacedSamples, 0u);
        ASSERT_EQ(bad.samples->size(), zeros.samples->size());
        std::size_t different = 0;
        // Mismatches are counted instead of asserted one by one, so a failure shows as one number.
        for (std::size_t i = 0; i < bad.samples->size(); ++i)
            different += (*bad.samples)[i] != (*zeros.samples)[i];
        EXPECT_EQ(different, 0u);
    }
}

TEST_F(AudioFileLoaderTest, AveragingBeforeResamplingMatchesResamplingEachChannel) {
    // Resampling is linear: the stereo file read as one must be the mean of its channels read one by one.
    const std::size_t frames = 44100;
    std::vector<float> stereo(2 * frames), leftChannel(frames), rightChannel(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 44100;
        leftChannel[i] = stereo[2 * i] = static_cast<float>(left(t));
        rightChannel[i] = stereo[2 * i + 1] = static_cast<float>(right(t));
    }
    // 44100 frames, one second, so each file loads as 48000 samples.
    writeFloatWav(fixtureFolder() / "both.wav", stereo, 2, 44100);
    writeFloatWav(fixtureFolder() / "left.wav", leftChannel, 1, 44100);
    writeFloatWav(fixtureFolder() / "right.wav", rightChannel, 1, 44100);
    const std::vector<float> both = *AudioFileLoader::load(fixtureFolder() / "both.wav").samples;
    const std::vector<float> l = *AudioFileLoader::load(fixtureFolder() / "left.wav").samples;
    const std::vector<float> r = *AudioFileLoader::load(fixtureFolder() / "right.wav").samples;
    ASSERT_EQ(both.size(), 48000u);
    ASSERT_EQ(l.size(), both.size());
    ASSERT_EQ(r.size(), both.size());
    double worst = 0;
    for (std::size_t i = 0; i < both.size(); ++i)
        worst = std::max(worst, std::abs(double(both[i]) - (double(l[i]) + double(r[i])) / 2));
    // 1e-6 leaves room for float rounding on signals of amplitude up to 0.5.
    EXPECT_LT(worst, 1e-6);
}

TEST(AudioFileLoaderAverage, SumsInChannelOrderThenScales) {
    // Three channels of two frames each. appendAveraged adds the means after what out already
    // holds.
    const float a[] = {1e8f, -0.0f};
    const float b[] = {1.0f, -0.0f};
    const float c[] = {-1e8f, 3.0f};
    const float* channels[] = {a, b, c};
    std::vector<float> out{42.0f};
    AudioFileLoader::appendAveraged(channels, 2, out);
    ASSERT_EQ(out.size(), 3u);
    // The value already in out stays first.
    EXPECT_EQ(out[0], 42.0f);
    // (1e8 + 1) rounds back to 1e8 in float, so the sum in order is 0, not 1/3.
    EXPECT_EQ(out[1], 0.0f);
    // Frame 1 sums -0, -0 and 3 to 3. The expected value is 3 times the rounded float 1/3, the
    // same multiplication by a reciprocal the loader uses, not 3 / 3.
    EXPECT_EQ(out[2], 3.0f * (1.0f / 3.0f));
}

} // namespace
} // namespace oskel
