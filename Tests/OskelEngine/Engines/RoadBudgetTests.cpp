// What the clean road refuses up front: recordings too long for the free memory or for a WAV file.
#include "Engines/RoadBudget.hpp"
#include "Engines/ShortcutCleaner.hpp"
#include "Files/WAVWriter.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"

#include <atomic>
#include <gtest/gtest.h>

namespace oskel {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t perSecond = AudioFileLoader::sampleRate;

// The bytes that hold the road of `seconds` of sound.
std::int64_t bytesFor(double seconds) {
    return RoadBudget::fixedBytes +
           static_cast<std::int64_t>(seconds * perSecond * RoadBudget::peakBytesPerSample) + 1;
}

TEST(RoadBudget, TheLengthThatFitsAndHowItIsSaid) {
    EXPECT_EQ(RoadBudget::samplesThatFit(0), 0);
    EXPECT_EQ(RoadBudget::samplesThatFit(RoadBudget::fixedBytes), 0);
    EXPECT_EQ(RoadBudget::samplesThatFit(bytesFor(3600)), 3600 * perSecond);
    // An hour's road takes 4.5 sample arrays beside the fixed part.
    EXPECT_NEAR(static_cast<double>(bytesFor(3600) - RoadBudget::fixedBytes) / (3600.0 * perSecond * 4), 4.5,
                1e-6);

    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {{0, "0 sec"},         {42.7, "42 sec"},      {59.9, "59 sec"}, {3599.9, "59 min"},
                          {7799, "2 hr 9 min"}, {7800, "2 hr 10 min"}, {36000, "10 hr"}};
    for (const auto& c : cases)
        EXPECT_EQ(RoadBudget::lengthText(static_cast<std::int64_t>(c.seconds * perSecond)), c.text)
            << c.seconds;
    EXPECT_EQ(
        EngineError::tooLongForMemory("2 hr 10 min").message(),
        "That recording is too long for this computer's memory. Vantor can clean up to 2 hr 10 min here.");

    // The smaller of the two limits decides, and its own error says why.
    EXPECT_EQ(RoadBudget::limit(bytesFor(60), true).samples, 60 * perSecond);
    EXPECT_EQ(RoadBudget::limit(std::nullopt, true).samples,
              static_cast<std::int64_t>(WAVWriter::maxSamples));
    EXPECT_EQ(RoadBudget::limit(std::nullopt, false).samples, std::numeric_limits<std::int64_t>::max());
    try {
        RoadBudget::limit(std::nullopt, true).refuse();
        ADD_FAILURE() << "not refused";
    } catch (const EngineError& error) {
        EXPECT_STREQ(error.what(), WAVWriter::tooLongText);
    }
}

// Two seconds of FLAC whose header states `statedSamples` samples at 8 kHz (0: no length stated).
fs::path flacStating(const fs::path& folder, const std::string& name, std::uint64_t statedSamples) {
    const fs::path file = folder / name;
    const auto made =
        test::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=300:sample_rate=8000:"
                         "duration=2 -c:a flac '" +
                         file.string() + "' 2>&1");
    EXPECT_EQ(made.status, 0) << made.output;
    std::string bytes = test::readFile(file);
    // "fLaC", the block header, then STREAMINFO: the total sample count is the low 36 bits of bytes 13…17.
    EXPECT_EQ(bytes.substr(0, 4), "fLaC");
    const std::size_t at = 8 + 13;
    bytes[at] =
        static_cast<char>((static_cast<unsigned char>(bytes[at]) & 0xF0) | ((statedSamples >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i)
        bytes[at + 1 + i] = static_cast<char>((statedSamples >> (24 - 8 * i)) & 0xFF);
    test::writeFile(file, bytes);
    return file;
}

TEST(RoadBudgetClean, TooLongARecordingIsRefusedBeforeTheEngineRuns) {
    if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    test::TempDir home;
    test::ScopedEnv caches{"XDG_CACHE_HOME", (home / "caches").c_str()};
    std::atomic<int> runs{0};
    const CleanupJob::EngineRun engine = [&](CleanupEngine, std::span<const float> samples, const fs::path&,
                                             const Progress&, std::stop_token) {
        ++runs;
        return std::vector<float>(samples.begin(), samples.end());
    };
    const std::uint64_t nineHours = 9ull * 3600 * 8000;
    struct Case {
        fs::path source;
        std::optional<std::int64_t> memory;
        std::string error; // empty: cleaned
    };
    const std::string oneSecond =
        "That recording is too long for this computer's memory. Vantor can clean up to 1 sec here.";
    const Case cases[] = {
        {flacStating(home.path(), "short.flac", 16000), bytesFor(3), ""},
        {flacStating(home.path(), "stated.flac", 16000), bytesFor(1), oneSecond},
        // No length stated: refused as the decoded sound passes what fits.
        {flacStating(home.path(), "unstated.flac", 0), bytesFor(1), oneSecond},
        // A header stating nine hours: more than a WAV file holds, refused before decoding although it fits
        // in memory.
        {flacStating(home.path(), "nine-hours.flac", nineHours), std::nullopt, WAVWriter::tooLongText},
        {flacStating(home.path(), "nine-hours-small.flac", nineHours), bytesFor(60),
         "That recording is too long for this computer's memory. Vantor can clean up to 1 min here."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.filename().string());
        runs = 0;
        ShortcutCleaner::Options options{engine, {}, home.path()};
        options.availableMemory = [&c] { return c.memory; };
        try {
            const fs::path written =
                ShortcutCleaner::clean(c.source, "unused", SoundSettings::natural, {}, options);
            EXPECT_EQ(c.error, "") << "cleaned";
            EXPECT_EQ(runs, 1);
            fs::remove(written);
        } catch (const EngineError& error) {
            EXPECT_EQ(error.what(), c.error);
            EXPECT_EQ(runs, 0);
        }
    }
}

} // namespace
} // namespace oskel
