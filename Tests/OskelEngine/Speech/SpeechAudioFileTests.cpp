/*
 * Tests writing 48 kHz float samples as a 16 kHz mono float WAV and reading it back. Each test
 * points TMPDIR at a fresh folder with ScopedEnv, so files left behind can be counted. Written
 * files are checked three ways: through libsndfile directly, through soxi when it is installed,
 * and through SpeechAudioFile::Reader. Each result must equal, exactly,
 * Resample::toSixteenKilohertz of the input, or of the copyBounded input where samples are
 * damaged. sweepStale is checked on files backdated with last_write_time.
 */
#include "Sound/Resample.hpp"
#include "Sound/SampleBound.hpp"
#include "Speech/SpeechAudioFile.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"
#include "Values/Uuid.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <sndfile.h>

using namespace oskel;
namespace fs = std::filesystem;

namespace {

// The header info is zero-initialised, so a file that fails to open reads as zero frames at sample
// rate 0.
struct SoundFile {
    SF_INFO info{};
    std::vector<float> samples;
};

// Reads the file independently of SpeechAudioFile. If the open fails it returns no samples and the
// zeroed info, so the caller's assertions fail instead of crashing.
SoundFile readWithSndfile(const fs::path& path) {
    SoundFile result;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &result.info);
    if (!file) return result;
    // sf_readf_float counts frames of interleaved channels, so the buffer needs frames times
    // channels floats.
    result.samples.resize(static_cast<std::size_t>(result.info.frames * result.info.channels));
    sf_readf_float(file, result.samples.data(), result.info.frames);
    sf_close(file);
    return result;
}

} // namespace

TEST(SpeechAudioFile, WritesTheResampledSoundAsFloatWAVInTheTemporaryFolder) {
    test::TempDir folder;
    test::ScopedEnv tmp("TMPDIR", folder.path().c_str());
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
    std::vector<float> in(25 * 48000 + 1); // three write buffers, the last one partly full
    for (auto& x : in)
        x = noise(random);

    const fs::path path = SpeechAudioFile::write(in);
    EXPECT_EQ(path.parent_path(), folder.path());
    const std::string name = path.filename().string();
    // The name is 14 characters of prefix, 36 of UUID text and 4 of ".wav", 54 in all, so
    // substr(50) is the extension.
    ASSERT_EQ(name.size(), 14 + 36 + 4) << name;
    EXPECT_EQ(name.substr(0, 14), "vantor-speech-");
    EXPECT_EQ(name.substr(50), ".wav");
    const auto uuid = Uuid::parse(name.substr(14, 36));
    ASSERT_TRUE(uuid.has_value()) << name;
    EXPECT_EQ(uuid->string(), name.substr(14, 36)); // upper case
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()),
              1); // nothing partial

    // EXPECT_EQ on float vectors compares exactly, so the file must hold bit for bit what the
    // resampler gives.
    const auto expected = Resample::toSixteenKilohertz(in);
    const auto read = readWithSndfile(path);
    EXPECT_EQ(read.info.samplerate, 16000);
    EXPECT_EQ(read.info.channels, 1);
    EXPECT_EQ(read.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(read.samples, expected);
    if (test::haveProgram("soxi")) {
        EXPECT_EQ(test::runCommand("soxi -e '" + path.string() + "'").output, "Floating Point PCM\n");
        EXPECT_EQ(test::runCommand("soxi -s '" + path.string() + "'").output,
                  std::to_string(expected.size()) + "\n");
    }

    SpeechAudioFile::Reader reader(path);
    EXPECT_EQ(reader.frameCount(), expected.size());
    std::vector<float> back, block(70'000);
    // A read may fill only part of the block, so only its first n samples are kept; a return of 0
    // ends the loop.
    while (std::size_t n = reader.read(block))
        back.insert(back.end(), block.begin(), block.begin() + n);
    EXPECT_EQ(back, expected);

    // Writing the same sound again must give a new name, so two runs never share a file.
    const fs::path second = SpeechAudioFile::write(in);
    EXPECT_NE(second, path);
}

TEST(SpeechAudioFile, EmptySoundGivesAFileWithNoFrames) {
    test::TempDir folder;
    test::ScopedEnv tmp("TMPDIR", folder.path().c_str());
    // Even an empty sound gives a readable WAV header: zero frames at 16 kHz. The Reader's first
    // read then returns 0.
    const fs::path path = SpeechAudioFile::write({});
    const auto read = readWithSndfile(path);
    EXPECT_EQ(read.info.samplerate, 16000);
    EXPECT_EQ(read.info.frames, 0);
    std::vector<float> block(10);
    EXPECT_EQ(SpeechAudioFile::Reader(path).read(block), 0u);
}

TEST(SpeechAudioFile, FailuresAreTheFileSystemsOwn) {
    test::TempDir folder;
    // TMPDIR names a folder that does not exist, so the write must fail with the file system's own
    // error.
    test::ScopedEnv tmp("TMPDIR", (folder.path() / "missing").c_str());
    EXPECT_THROW(SpeechAudioFile::write(std::vector<float>(10)), fs::filesystem_error);
    EXPECT_THROW(SpeechAudioFile::Reader(folder / "none.wav"), fs::filesystem_error);

    // A file that is not this kind of WAV is refused, not misread.
    const auto other = folder / "other.wav";
    // This is a 16-bit integer WAV with the same rate and channel count, differing only in sample
    // encoding. The Reader must refuse it with an EngineError.
    ASSERT_EQ(
        test::runCommand("sox -n -r 16000 -c 1 -b 16 '" + other.string() + "' trim 0 0.1 2>/dev/null").status,
        0);
    EXPECT_THROW(SpeechAudioFile::Reader{other}, EngineError);
}

TEST(SpeechAudioFile, DamagedSamplesAreBoundedAsTheCleaningRoadBoundsThem) {
    test::TempDir folder;
    test::ScopedEnv tmp("TMPDIR", folder.path().c_str());
    // A quiet tone with one damaged sample in the middle: the rest must keep its level.
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    // The damage covers a huge finite value, one near the float minimum, infinity, NaN and a
    // moderate overshoot.
    const float damaged[] = {1e6f, -3e38f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), 100.0f};
    for (float value : damaged) {
        SCOPED_TRACE(value);
        std::vector<float> in = tone;
        in[24000] = value;
        const fs::path file = SpeechAudioFile::write(in);
        const auto read = readWithSndfile(file);
        fs::remove(file);
        // Damage must neither add nor drop samples: the length is what Resample::outputLength
        // gives for the input.
        ASSERT_EQ(read.samples.size(), Resample::outputLength(in.size()));
        float peak = 0;
        for (float x : read.samples) {
            ASSERT_TRUE(std::isfinite(x));
            peak = std::max(peak, std::fabs(x));
        }
        // The bound is checked after resampling, so the peak may exceed sampleBound by the stated
        // 25 % margin.
        EXPECT_LE(peak, 1.25f * sampleBound);
        // Away from the damage the tone is untouched.
        EXPECT_NEAR(read.samples[2000], 0.1f * std::sin(0.05f * 6000.0f), 0.01f);
    }
}

// Bounding happens buffer by buffer, without a bounded copy of the whole recording (twelve hours: 8 GB more),
// and gives the same samples as bounding the whole, damage at a buffer's edge included. The unnamed copy
// holds the same bytes and leaves no file.
TEST(SpeechAudioFile, DamageIsBoundedBufferByBufferAsOverTheWhole) {
    test::TempDir folder;
    test::ScopedEnv tmp("TMPDIR", folder.path().c_str());
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> in(3 * SpeechAudioFile::framesPerBuffer * 2 + 500);
    for (auto& x : in)
        x = noise(random);
    const std::size_t edge = 3 * SpeechAudioFile::framesPerBuffer;
    // Damage falls on the first and last samples and on both sides of the boundary at three
    // buffers. Odd positions get 1e6 and even ones negative infinity.
    for (std::size_t at : {std::size_t{0}, edge - 40, edge - 1, edge, edge + 31, in.size() - 1})
        in[at] = at % 2 ? 1e6f : -std::numeric_limits<float>::infinity();
    // The reference bounds the whole recording at once, then resamples it.
    std::vector<float> bounded(in.size());
    copyBounded(in, bounded);
    const auto expected = Resample::toSixteenKilohertz(bounded);

    const fs::path file = SpeechAudioFile::write(in);
    EXPECT_EQ(readWithSndfile(file).samples, expected);
    fs::remove(file);

    // writeUnnamed hands back a Reader on a file with no name, so the folder must stay empty.
    SpeechAudioFile::Reader unnamed = SpeechAudioFile::writeUnnamed(in);
    EXPECT_TRUE(fs::is_empty(folder.path()));
    // The buffer is one longer than expected, so the count returned is the file's own length, not
    // capped by the buffer.
    std::vector<float> back(expected.size() + 1);
    EXPECT_EQ(unnamed.read(back), expected.size());
    back.resize(expected.size());
    EXPECT_EQ(back, expected);
}

TEST(SpeechAudioFile, CopiesLeftByKilledRunsAreSweptWhenStale) {
    test::TempDir folder;
    // Every age is measured back from this single moment.
    const auto now = fs::file_time_type::clock::now();
    struct Case {
        std::string name;
        bool folderInstead;
        std::chrono::minutes age;
        bool swept;
    };
    const std::string id = "0F3C5D1A-1111-2222-3333-444455556666";
    // Only stale files with this writer's names are swept, including the hidden ".part" form. A
    // 5-minute-old file, a directory and a foreign name all stay.
    const Case cases[] = {
        {SpeechAudioFile::fileName(id), false, std::chrono::minutes(61), true},
        {"." + SpeechAudioFile::fileName(id) + ".part", false, std::chrono::minutes(90), true},
        {"vantor-speech-fresh.wav", false, std::chrono::minutes(5), false}, // a run in progress
        {"vantor-speech-folder.wav", true, std::chrono::minutes(120), false},
        {"someone-elses.wav", false, std::chrono::minutes(120), false},
    };
    for (const auto& c : cases) {
        const fs::path path = folder / c.name;
        if (c.folderInstead)
            fs::create_directory(path);
        else
            test::writeFile(path, "RIFF");
        // Backdating the modification time is what makes an entry stale.
        fs::last_write_time(path, now - c.age);
    }
    // The folder is passed directly, so no TMPDIR is needed here.
    SpeechAudioFile::sweepStale(folder.path());
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(folder / c.name), !c.swept) << c.name;
}
