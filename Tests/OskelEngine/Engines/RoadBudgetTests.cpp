// What the clean road refuses up front: recordings too long for the free memory or for a WAV file.
#include "Engines/RoadBudget.hpp"
#include "Engines/ShortcutCleaner.hpp"
#include "Files/WAVWriter.hpp"
#include "Media/FreeMemory.hpp"
#include "Speech/SpeechWords.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>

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

// A memory cgroup's limit counts as much as the memory the system has free: a run in a 5 GB cgroup of a
// machine with 20 GB free was killed by the kernel instead of refused.
TEST(RoadBudget, TheRoomUnderTheCgroupsLimitsCounts) {
    test::TempDir dir;
    const fs::path mount = dir / "cgroup";
    const auto write = [&](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        test::writeFile(file, text + "\n");
    };
    constexpr std::int64_t gb = std::int64_t{1} << 30;
    const auto number = [](std::int64_t n) { return std::to_string(n); };
    struct Case {
        const char* name;
        std::string processCgroups;
        std::function<void()> make;
        std::optional<std::int64_t> room;
    };
    const Case cases[] = {
        {"v2, limited", "0::/user.slice/run-1.scope",
         [&] {
             write(mount / "user.slice/run-1.scope/memory.max", number(5 * gb));
             write(mount / "user.slice/run-1.scope/memory.current", number(2 * gb));
             write(mount / "user.slice/run-1.scope/memory.stat",
                   "anon 1\ninactive_file " + number(gb) + "\nactive_file 5");
         },
         4 * gb},
        {"v2, no limit here but one above", "0::/user.slice/run-1.scope",
         [&] {
             write(mount / "user.slice/run-1.scope/memory.max", "max");
             write(mount / "user.slice/run-1.scope/memory.current", "100");
             write(mount / "user.slice/memory.max", number(3 * gb));
             write(mount / "user.slice/memory.current", number(gb));
         },
         2 * gb},
        {"v2, no limit anywhere", "0::/user.slice",
         [&] {
             write(mount / "user.slice/memory.max", "max");
             write(mount / "user.slice/memory.current", "100");
         },
         std::nullopt},
        {"v2, over its limit already", "0::/a",
         [&] {
             write(mount / "a/memory.max", "1000");
             write(mount / "a/memory.current", "5000");
         },
         0},
        {"v1, the memory controller among others", "5:cpu,cpuacct:/\n4:memory:/jobs/7",
         [&] {
             write(mount / "memory/jobs/7/memory.limit_in_bytes", number(5 * gb));
             write(mount / "memory/jobs/7/memory.usage_in_bytes", number(3 * gb));
             write(mount / "memory/jobs/7/memory.stat", "cache 9\ntotal_inactive_file " + number(gb));
             write(mount / "memory/memory.limit_in_bytes", "9223372036854771712");
         },
         3 * gb},
        {"v1, the cgroup's folder not visible (a container), its root limited", "4:memory:/elsewhere/x",
         [&] {
             write(mount / "memory/memory.limit_in_bytes", number(2 * gb));
             write(mount / "memory/memory.usage_in_bytes", number(gb / 2));
         },
         gb + gb / 2},
        {"no cgroup file", "", [] {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mount);
        fs::create_directories(mount);
        c.make();
        test::writeFile(dir / "cgroup-of-process", c.processCgroups + "\n");
        EXPECT_EQ(FreeMemory::cgroupRoom(dir / "cgroup-of-process", mount), c.room);
    }
    EXPECT_EQ(FreeMemory::cgroupRoom(dir / "missing", mount), std::nullopt);
}

// An address-space limit (`ulimit -v`) is a memory limit too: what it leaves is the limit less what the
// process holds already.
TEST(FreeMemory, AnAddressSpaceLimitLeavesTheLimitLessWhatIsHeld) {
    constexpr std::int64_t gb = std::int64_t{1} << 30;
    struct Case {
        std::uint64_t limit;
        std::int64_t inUse;
        std::optional<std::int64_t> room;
    };
    const Case cases[] = {
        {RLIM_INFINITY, gb, std::nullopt},
        {4 * gb, gb, 3 * gb},
        {4 * gb, 0, 4 * gb},
        {gb, 3 * gb, 0},
        {gb, gb, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FreeMemory::addressSpaceRoom(c.limit, c.inUse), c.room) << c.limit << " " << c.inUse;

    // This process's own limit counts.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &own), 0);
    if (own.rlim_cur != RLIM_INFINITY) {
        const auto available = FreeMemory::availableBytes();
        ASSERT_TRUE(available.has_value());
        EXPECT_LE(*available, static_cast<std::int64_t>(own.rlim_cur));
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool addressSanitized = true;
#else
constexpr bool addressSanitized = false;
#endif

// `vantor clean` under `ulimit -v 4194304` (4 GB of address space) and a file stating two hours: refused
// before reading, with the length that fits, though the machine's free memory would hold it. It was read
// until memory ran out.
TEST(RoadBudgetClean, AnAddressSpaceLimitRefusesUpFront) {
    // The sanitizers reserve terabytes of address space: no such program starts under a limit.
    if (addressSanitized) GTEST_SKIP() << "a sanitizer holds more address space than any limit";
    if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    test::TempDir home;
    const fs::path source = flacStating(home.path(), "two-hours.flac", 2ull * 3600 * 8000);
    const std::string environment = "HOME='" + home.path().string() + "' XDG_CONFIG_HOME='" +
                                    (home / "config").string() + "' XDG_CACHE_HOME='" +
                                    (home / "cache").string() + "' XDG_DATA_HOME='" +
                                    (home / "data").string() + "' TMPDIR='" + home.path().string() + "'";
    const auto run =
        test::runCommand("ulimit -v 4194304 && " + environment + " '" VANTOR_EXECUTABLE "' clean '" +
                         source.string() + "' 2>&1; echo \"exit $?\"");
    SCOPED_TRACE(run.output);
    EXPECT_NE(run.output.find("too long for this computer's memory. Vantor can clean up to "),
              std::string::npos);
    EXPECT_NE(run.output.find("exit 1\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(home / "two-hours (Vantor).wav"));
}

// Transcription has a limit of its own, from the memory its road needs (far less than cleaning's) and the
// longest sound its speech file holds: refused before decoding when the file states its length, as soon as
// the decoded sound passes it when it does not. It had none: twelve hours reached 9 GB.
TEST(RoadBudgetTranscribe, TooLongARecordingIsRefusedBeforeOrWhileItIsRead) {
    if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    test::TempDir home;
    const auto bytesToTranscribe = [](double seconds) {
        return RoadBudget::fixedBytes +
               static_cast<std::int64_t>(seconds * perSecond * SpeechWords::peakBytesPerSample) + 1;
    };
    // A sample of the speech road costs less than half of one of the clean road.
    EXPECT_LT(SpeechWords::peakBytesPerSample, RoadBudget::peakBytesPerSample / 2);
    const std::uint64_t twentyHours = 20ull * 3600 * 8000;
    const std::string oneMinute =
        "That recording is too long for this computer's memory. Vantor can transcribe up to 1 min here.";
    struct Case {
        fs::path source;
        std::optional<std::int64_t> memory;
        std::string error; // empty: read
    };
    const Case cases[] = {
        {flacStating(home.path(), "short.flac", 16000), bytesToTranscribe(3), ""},
        {flacStating(home.path(), "unstated-short.flac", 0), bytesToTranscribe(3), ""},
        {flacStating(home.path(), "nine-hours.flac", 9ull * 3600 * 8000), bytesToTranscribe(60), oneMinute},
        {flacStating(home.path(), "unstated.flac", 0), bytesToTranscribe(1),
         "That recording is too long for this computer's memory. Vantor can transcribe up to 1 sec here."},
        // More than the speech file holds, however much memory there is.
        {flacStating(home.path(), "twenty-hours.flac", twentyHours), std::nullopt,
         "That recording is too long to transcribe. Vantor can transcribe up to 18 hr 38 min."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.filename().string());
        try {
            const auto read = AudioFileLoader::load(c.source, {}, SpeechWords::lengthLimit(c.memory));
            EXPECT_EQ(c.error, "") << "read";
            EXPECT_NEAR(static_cast<double>(read.samples->size()), 2.0 * perSecond, 0.1 * perSecond);
        } catch (const EngineError& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }
}

} // namespace
} // namespace oskel
