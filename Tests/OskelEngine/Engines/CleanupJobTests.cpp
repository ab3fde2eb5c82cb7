/*
 * Tests CleanupJob, which cleans a loaded recording for a source file. On a cache miss it runs an
 * engine, measures speech levels on the result and stores it; on a hit it returns the stored sound
 * with the recording's own dry buffer and start offset. Engines are passed in as an EngineRun
 * callable, so most tests count runs and progress reports without any model. The fixture writes
 * the half-second recording as a float WAV at the source path, so the cache identity refers to a
 * real file, and points the cache at a temporary folder. Further tests cover the reuse flag, a
 * source replaced mid-run, failures, cancellation, engine error mapping, real engines when
 * present, and non-finite samples.
 */
#include "Cache/CleanedSoundStore.hpp"
#include "Engines/CleanupJob.hpp"
#include "Engines/ModelLocator.hpp"
#include "Engines/VoiceIsolationEngine.hpp"
#include "Sound/LevelAnalysis.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace oskel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Half a second of mono 48 kHz float WAV: a tone with a quiet stretch, so levels are measurable.
std::vector<float> halfSecond() {
    // 24,000 samples at 48 kHz make half a second; the first 16,000 have amplitude 0.3 and the
    // rest 0.003, 40 dB lower.
    std::vector<float> samples(24000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>((i < 16000 ? 0.3 : 0.003) * std::sin(0.05 * static_cast<double>(i)));
    return samples;
}

void writeMonoWav(const fs::path& file, const std::vector<float>& samples) {
    auto u32 = [](std::ofstream& s, std::uint32_t v) { s.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::ofstream& s, std::uint16_t v) { s.write(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream s(file, std::ios::binary);
    // Four bytes per float sample: 24,000 samples give a 96,000-byte data chunk.
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 4);
    s.write("RIFF", 4);
    // The RIFF size counts everything after its own field: "WAVE" (4), the fmt chunk (8 + 16) and
    // the data chunk's header (8) make the 36.
    u32(s, 36 + bytes);
    s.write("WAVEfmt ", 8);
    u32(s, 16);
    // Format tag 3 is IEEE float, followed by 1 channel, 48,000 Hz, 192,000 bytes per second,
    // 4-byte sample frames and 32 bits per sample.
    u16(s, 3);
    u16(s, 1);
    u32(s, 48000);
    u32(s, 48000 * 4);
    u16(s, 4);
    u16(s, 32);
    s.write("data", 4);
    u32(s, bytes);
    s.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// Stands in for the engines: halves the sound, reports two progress steps, counts its runs.
struct FakeEngine {
    int runs = 0;
    std::vector<CleanupEngine> engines;

    CleanupJob::EngineRun run() {
        // The callable keeps this, so the FakeEngine must outlive every call to it; each call
        // records which engine was asked for.
        return [this](CleanupEngine engine, std::span<const float> samples, const fs::path&,
                      const Progress& progress, std::stop_token) {
            ++runs;
            engines.push_back(engine);
            // Two fixed reports let tests check that a miss forwards the engine's progress
            // unchanged.
            report(progress, 0.5);
            std::vector<float> out(samples.begin(), samples.end());
            for (float& v : out)
                v *= 0.5f;
            report(progress, 1.0);
            return out;
        };
    }
};

class CleanupJobTest : public ::testing::Test {
protected:
    test::TempDir home;
    test::ScopedEnv caches{"XDG_CACHE_HOME", (home / "caches").c_str()};
    fs::path source = home / "talk.wav";
    LoadedRecording recording{makeSamples(halfSecond()), 0};
    std::vector<double> progress;
    // Appends every report so tests can compare the whole sequence.
    Progress onProgress = [this](double p) { progress.push_back(p); };

    // The WAV holds the same samples as recording, so the file's identity and the recording's
    // length describe the same sound.
    void SetUp() override { writeMonoWav(source, *recording.samples); }

    fs::path cacheFile(CleanupEngine engine) const {
        return CleanedSoundStore::folder() /
               CleanedSoundFile::fileName(*CleanedSoundStore::identity(source, engine));
    }
};

TEST_F(CleanupJobTest, AMissRunsTheEngineMeasuresAndStoresThenAHitReusesIt) {
    FakeEngine engine;
    auto first =
        CleanupJob::clean(recording, source, {}, CleanupEngine::clean, true, onProgress, {}, engine.run());
    EXPECT_EQ(engine.runs, 1);
    // A miss forwards exactly the engine's two reports; the job adds none of its own.
    EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
    EXPECT_EQ(first.dry, recording.samples); // the recording's own buffer, not a copy
    ASSERT_EQ(first.wet->size(), recording.samples->size());
    // Wet sample 100 is half the input sample, as the engine returned it.
    EXPECT_EQ((*first.wet)[100], (*recording.samples)[100] * 0.5f);
    // Levels are measured on the wet result at 48 kHz; the tone makes them known rather than
    // unknown.
    EXPECT_EQ(first.levels, LevelAnalysis::analyze(*first.wet, 48000));
    EXPECT_NE(first.levels, SpeechLevels::unknown());
    ASSERT_TRUE(fs::exists(cacheFile(CleanupEngine::clean)));

    // The hit: one progress value, 1.0, no engine; the offset is the recording's, not the cache's.
    progress.clear();
    // Same samples with a start offset of 1.25 s; the key is source file, engine and length, so
    // this call hits.
    LoadedRecording video{recording.samples, 1.25};
    auto second =
        CleanupJob::clean(video, source, {}, CleanupEngine::clean, true, onProgress, {}, engine.run());
    EXPECT_EQ(engine.runs, 1);
    EXPECT_EQ(progress, std::vector<double>{1.0});
    // The hit gives back the stored wet and levels combined with this recording's dry buffer and
    // offset.
    EXPECT_EQ(second, (CleanedAudio{first.dry, first.wet, 1.25, first.levels}));
    EXPECT_EQ(second.dry, recording.samples);

    // savedSound only reads the cache and never runs an engine.
    auto saved = CleanupJob::savedSound(video, source, CleanupEngine::clean);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, second);
    EXPECT_EQ(saved->dry, recording.samples);
    EXPECT_FALSE(CleanupJob::savedSound(video, source, CleanupEngine::apple));
    // A path with no file has no identity, so there is nothing to look up.
    EXPECT_FALSE(CleanupJob::savedSound(video, home / "missing.wav", CleanupEngine::clean));

    // Another engine has its own entry.
    CleanupJob::clean(recording, source, {}, CleanupEngine::apple, true, {}, {}, engine.run());
    EXPECT_EQ(engine.runs, 2);
}

TEST_F(CleanupJobTest, AnEntryOfAnotherLengthIsOverwritten) {
    FakeEngine engine;
    // Ten samples shorter but paired with the same unchanged file, so both calls share one
    // identity and one file name.
    LoadedRecording shorter{
        makeSamples(std::vector<float>(recording.samples->begin(), recording.samples->end() - 10)), 0};
    CleanupJob::clean(shorter, source, {}, CleanupEngine::pro, true, {}, {}, engine.run());
    CleanupJob::clean(recording, source, {}, CleanupEngine::pro, true, {}, {}, engine.run());
    // The stored count no longer matches, so the second call misses, runs again and overwrites the
    // same file: still one file, now for the full length.
    EXPECT_EQ(engine.runs, 2);
    EXPECT_EQ(CleanedSoundStore::usage().files, 1);
    EXPECT_TRUE(CleanedSoundStore::load(source, CleanupEngine::pro,
                                        static_cast<std::int64_t>(recording.samples->size())));
}

TEST_F(CleanupJobTest, ASourceReplacedWhileItIsCleanedIsNotCachedUnderItsNewIdentity) {
    // The tone inverted and halved: the same length, and so the same file size, but different
    // samples.
    std::vector<float> other = halfSecond();
    for (float& v : other)
        v = -v * 0.5f;
    struct Case {
        const char* name;
        std::function<void()> change; // done while the engine runs
        bool cached;
    };
    const Case cases[] = {
        {"unchanged", [] {}, true},
        {"replaced by a rename",
         [&] {
             writeMonoWav(home / "new.wav", other);
             // The rename puts a different file at the path with the same size.
             fs::rename(home / "new.wav", source);
         },
         false},
        // Same inode and size; the clock's tick may be coarse, so the new time is set.
        {"rewritten in place",
         [&] {
             const auto before = fs::last_write_time(source);
             writeMonoWav(source, other);
             // Only the modification time tells this file apart from the one read before the run.
             fs::last_write_time(source, before + 1s);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty cache and the original recording at the path.
        fs::remove_all(home / "caches");
        writeMonoWav(source, *recording.samples);
        const LoadedRecording read = AudioFileLoader::load(source);
        int runs = 0;
        const CleanupJob::EngineRun engine = [&](CleanupEngine, std::span<const float> samples,
                                                 const fs::path&, const Progress&, std::stop_token) {
            // The change happens during the first engine run only; the engine returns its input,
            // so wet equals what it was given.
            if (runs++ == 0) c.change();
            return std::vector<float>(samples.begin(), samples.end());
        };
        CleanupJob::clean(read, source, {}, CleanupEngine::clean, true, {}, {}, engine);
        // A source that changed while the engine ran leaves no stored entry at all.
        EXPECT_EQ(CleanedSoundStore::usage().files, c.cached ? 1 : 0);

        // The file now at the path is cleaned for itself, never answered with the old recording's sound.
        const LoadedRecording now = AudioFileLoader::load(source);
        const CleanedAudio again =
            CleanupJob::clean(now, source, {}, CleanupEngine::clean, true, {}, {}, engine);
        // Unchanged, the second call is a hit and the engine stays at one run; otherwise there is
        // no entry and the new file is cleaned.
        EXPECT_EQ(runs, c.cached ? 1 : 2);
        // Since the engine returns its input, the right result equals the samples now in the file.
        EXPECT_TRUE(sameSamples(again.wet, now.samples));
    }
}

TEST_F(CleanupJobTest, WithoutReuseTheCacheIsNeitherReadNorWritten) {
    FakeEngine engine;
    // With reuse off the job does not even create the cache folder.
    CleanupJob::clean(recording, source, {}, CleanupEngine::clean, false, {}, {}, engine.run());
    EXPECT_FALSE(fs::exists(CleanedSoundStore::folder()));

    // This run stores the entry that the final no-reuse call must leave untouched.
    CleanupJob::clean(recording, source, {}, CleanupEngine::clean, true, {}, {}, engine.run());
    const fs::path file = cacheFile(CleanupEngine::clean);
    // Backdated by an hour so any rewrite would show as a newer time.
    fs::last_write_time(file, fs::file_time_type::clock::now() - 3600s);
    const auto date = fs::last_write_time(file);
    const auto size = fs::file_size(file);

    std::vector<float> louderSamples = *recording.samples;
    for (float& v : louderSamples)
        v *= 1.5f;
    LoadedRecording louder{makeSamples(std::move(louderSamples)), 0};
    // The file on disk is unchanged and the louder recording has the same length, so with reuse on
    // this call would hit and return the quieter stored result; with reuse off it cleans the
    // louder samples.
    auto result = CleanupJob::clean(louder, source, {}, CleanupEngine::clean, false, {}, {}, engine.run());
    // Three runs: the first no-reuse call, the storing call and this one.
    EXPECT_EQ(engine.runs, 3);
    EXPECT_EQ((*result.wet)[100], (*louder.samples)[100] * 0.5f);
    EXPECT_EQ(fs::last_write_time(file), date);
    EXPECT_EQ(fs::file_size(file), size);
}

TEST_F(CleanupJobTest, FailuresLeaveTheCacheAloneAndAnUnusableCacheStillGivesTheResult) {
    auto failing = [](CleanupEngine, std::span<const float>, const fs::path&, const Progress&,
                      std::stop_token) -> std::vector<float> { throw EngineError::couldNotStart(); };
    // The engine's error leaves clean unchanged and nothing is stored, so the cache folder is
    // never created.
    EXPECT_THROW(CleanupJob::clean(recording, source, {}, CleanupEngine::clean, true, {}, {}, failing),
                 EngineError);
    EXPECT_FALSE(fs::exists(CleanedSoundStore::folder()));

    // A file where the cache home should be makes storing fail; the job ignores that and still
    // returns the cleaned sound.
    std::ofstream(home / "caches") << "not a folder";
    FakeEngine engine;
    auto result = CleanupJob::clean(recording, source, {}, CleanupEngine::clean, true, {}, {}, engine.run());
    EXPECT_EQ(result.wet->size(), recording.samples->size());
}

TEST_F(CleanupJobTest, RunReadsTheFileAndHandsTheSamplesOverBeforeCleaning) {
    // A cached entry: the run must not reach an engine (with no model file, `clean` could not even start).
    FakeEngine engine;
    // Stores an entry so run hits and never touches the model path, which does not exist.
    CleanupJob::clean(recording, source, {}, CleanupEngine::clean, true, {}, {}, engine.run());
    std::vector<std::string> events;
    Samples handed;
    // run reads the WAV, hands the samples to onLoaded, then cleans; the events show the load
    // comes before any progress.
    auto result = CleanupJob::run(
        source, home / "no-model.tar.gz", CleanupEngine::clean, true,
        [&](const Samples& samples) {
            handed = samples;
            events.push_back("loaded " + std::to_string(samples->size()));
        },
        [&](double p) { events.push_back("progress " + std::to_string(p)); });
    // std::to_string prints six decimals, so the hit's single report of 1.0 reads "progress
    // 1.000000".
    EXPECT_EQ(events, (std::vector<std::string>{"loaded 24000", "progress 1.000000"}));
    EXPECT_EQ(*result.dry, *recording.samples);
    EXPECT_EQ(result.dry, handed); // what onLoaded saw is the result's buffer, not a copy
    // A WAV file gives a start offset of 0.
    EXPECT_EQ(result.audioStartOffset, 0.0);

    // Loader errors and cancellation pass through, before onLoaded.
    int loaded = 0;
    auto count = [&](const Samples&) { ++loaded; };
    try {
        // With no progress callback or stop token, the missing file surfaces as EngineError
        // unreadableFile.
        CleanupJob::run(home / "missing.wav", {}, CleanupEngine::clean, true, count);
        ADD_FAILURE() << "a missing file was read";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Case::unreadableFile);
    }
    std::stop_source stop;
    stop.request_stop();
    // A token stopped beforehand ends run with Cancelled before onLoaded is called.
    EXPECT_THROW(CleanupJob::run(source, {}, CleanupEngine::clean, true, count, {}, stop.get_token()),
                 Cancelled);
    EXPECT_EQ(loaded, 0);
}

// A stop while the result is being stored ends the job with Cancelled and leaves no cache file, finished or
// partial; a stop while a stored result is read ends both ways of reading it and keeps the file.
TEST_F(CleanupJobTest, AStopEndsTheCacheWriteAndReadWithoutAPartialFile) {
    std::stop_source stop;
    FakeEngine engine;
    // The engine finishes; the stop comes as it hands its result over.
    auto stopping = [&stop, run = engine.run()](CleanupEngine e, std::span<const float> samples,
                                                const fs::path& model, const Progress& p, std::stop_token t) {
        auto out = run(e, samples, model, p, t);
        stop.request_stop();
        return out;
    };
    EXPECT_THROW(
        CleanupJob::clean(recording, source, {}, CleanupEngine::clean, true, {}, stop.get_token(), stopping),
        Cancelled);
    EXPECT_EQ(engine.runs, 1);
    // Nothing is counted; the folder may or may not exist, but if it does it must hold no file at
    // all.
    EXPECT_EQ(CleanedSoundStore::usage(), CleanedSoundStore::Usage{});
    if (fs::exists(CleanedSoundStore::folder())) {
        EXPECT_TRUE(fs::is_empty(CleanedSoundStore::folder()));
    }

    // A normal run stores the entry that the stopped reads below work on.
    CleanupJob::clean(recording, source, {}, CleanupEngine::clean, true, {}, {}, engine.run());
    ASSERT_TRUE(fs::exists(cacheFile(CleanupEngine::clean)));
    // stop is still requested, so reading the stored result ends with Cancelled.
    EXPECT_THROW(CleanupJob::savedSound(recording, source, CleanupEngine::clean, stop.get_token()),
                 Cancelled);
    // Even on a hit, the stopped token makes clean throw before it reports any progress.
    EXPECT_THROW(CleanupJob::clean(recording, source, {}, CleanupEngine::clean, true, onProgress,
                                   stop.get_token(), engine.run()),
                 Cancelled);
    EXPECT_EQ(engine.runs, 2); // the stored result was found: no engine ran
    EXPECT_TRUE(progress.empty());
    // The cancelled reads left the stored file in place and readable.
    EXPECT_TRUE(CleanupJob::savedSound(recording, source, CleanupEngine::clean));
}

TEST_F(CleanupJobTest, EngineErrors) {
    const fs::path garbage = home / "garbage.tar.gz";
    std::ofstream(garbage) << "not an archive";
    // The first function answers false, which the apple case shows as voice isolation being
    // unavailable, and the second finds no Pro model; each case then replaces the Pro lookup with
    // its own.
    const CleanupJob::EngineAvailability nothing{[] { return false; },
                                                 [] { return std::optional<fs::path>(); }};
    // The archive may be absent, so the Pro case falls back to garbage; either way the missing Pro
    // model decides the error.
    const auto archive = ModelLocator::modelURL(Bundle::main());

    struct Case {
        const char* what;
        CleanupEngine engine;
        fs::path model;
        EngineError::Case error;
        std::optional<fs::path> proModel = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"no archive at the model URL", CleanupEngine::clean, home / "missing.tar.gz",
         EngineError::Case::modelMissing},
        {"an archive that does not start", CleanupEngine::clean, garbage, EngineError::Case::couldNotStart},
        {"no Pro model, archive present", CleanupEngine::pro, archive.value_or(garbage),
         EngineError::Case::modelMissing},
        {"a Pro model that does not load", CleanupEngine::pro, {}, EngineError::Case::couldNotStart, garbage},
        {"no voice isolation", CleanupEngine::apple, {}, EngineError::Case::voiceIsolationUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            auto availability = nothing;
            // Captures c by reference, which holds because availability is used only within this
            // iteration.
            availability.proModel = [&] { return c.proModel; };
            // runEngine calls the engine directly, bypassing the cache, with no progress callback
            // or stop token.
            CleanupJob::runEngine(c.engine, *recording.samples, c.model, {}, {}, availability);
            ADD_FAILURE() << "no error";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), c.error);
        }
    }
    EXPECT_EQ(EngineError(EngineError::Case::voiceIsolationUnavailable).message(),
              "WebRTC Noise Suppression isn't available on this computer.");

    // The installed Pro model is looked up in the application's resources.
    test::ScopedEnv resources("VANTOR_RESOURCES", home.path().c_str());
    EXPECT_FALSE(CleanupJob::EngineAvailability::installed().proModel());
    try {
        // With reuse off and default arguments, clean uses the installed availability and fails
        // for the missing model.
        CleanupJob::clean(recording, source, {}, CleanupEngine::pro, false);
        ADD_FAILURE() << "no error";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Case::modelMissing);
    }
}

TEST_F(CleanupJobTest, RealEnginesCleanAFileAndTheSecondRunReusesIt) {
    std::vector<CleanupEngine> engines;
    const auto model = ModelLocator::modelURL(Bundle::main());
    // If the archive is in the source tree, ModelLocator must find it; otherwise its absence only
    // drops the clean engine from the run.
    if (fs::exists(test::sourceDir() / "Vendor" / ModelLocator::fileName)) {
        EXPECT_TRUE(model);
    }
    if (model) engines.push_back(CleanupEngine::clean);
    if (VoiceIsolationEngine::isAvailable()) engines.push_back(CleanupEngine::apple);
    if (engines.empty()) GTEST_SKIP() << "no engine on this machine";
    for (auto engine : engines) {
        SCOPED_TRACE(rawValue(engine));
        progress.clear();
        // The cache starts empty, so this run uses the engine, whose last report must be 1.0.
        auto first = CleanupJob::run(source, model.value_or(fs::path()), engine, true, {}, onProgress);
        EXPECT_EQ(first.wet->size(), recording.samples->size());
        ASSERT_FALSE(progress.empty());
        EXPECT_NEAR(progress.back(), 1.0, 1e-9);
        progress.clear();
        // The second run hits the entry the first one stored: a single 1.0 and an equal result.
        auto second = CleanupJob::run(source, model.value_or(fs::path()), engine, true, {}, onProgress);
        EXPECT_EQ(progress, std::vector<double>{1.0});
        EXPECT_EQ(second, first);
    }
}

// A damaged sample reaching the job cleans like silence there, and what is stored is that result.
TEST_F(CleanupJobTest, ADamagedSampleCleansLikeSilenceThere) {
    std::vector<CleanupEngine> engines;
    const auto model = ModelLocator::modelURL(Bundle::main());
    if (model) engines.push_back(CleanupEngine::clean);
    if (VoiceIsolationEngine::isAvailable()) engines.push_back(CleanupEngine::apple);
    if (engines.empty()) GTEST_SKIP() << "no engine on this machine";
    // Samples 12000 and 12001 become NaN and +infinity in one copy and 0 in the other.
    std::vector<float> damagedSamples = *recording.samples, silentSamples = *recording.samples;
    damagedSamples[12000] = std::numeric_limits<float>::quiet_NaN();
    damagedSamples[12001] = std::numeric_limits<float>::infinity();
    silentSamples[12000] = silentSamples[12001] = 0.0f;
    const LoadedRecording damaged{makeSamples(std::move(damagedSamples)), 0};
    const LoadedRecording silent{makeSamples(std::move(silentSamples)), 0};
    for (auto engine : engines) {
        SCOPED_TRACE(rawValue(engine));
        // The damaged input is cleaned with reuse on, so its result is stored.
        const auto cleaned = CleanupJob::clean(damaged, source, model.value_or(fs::path()), engine, true);
        // Reuse off here: the source file and length are the same, so a cached read would return
        // the damaged run's stored result and prove nothing.
        const auto expected = CleanupJob::clean(silent, source, model.value_or(fs::path()), engine, false);
        EXPECT_EQ(*cleaned.wet, *expected.wet);
        EXPECT_EQ(cleaned.levels, expected.levels);
        // The stored entry holds the same wet sound as the silent run.
        const auto saved = CleanupJob::savedSound(damaged, source, engine);
        ASSERT_TRUE(saved);
        EXPECT_EQ(*saved->wet, *expected.wet);
    }
}

} // namespace
} // namespace oskel
