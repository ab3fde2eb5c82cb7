/*
 * Tests for ShortcutCleaner and the file publishing it relies on. They cover putting a finished
 * temporary file under the first free numbered name, removing files left half-written, falling
 * back between engines, and cleaning a source into a 48 kHz mono 24-bit WAV (or a video) beside
 * it, or into the temporary folder. They also check output permissions, sweeping the leftovers of
 * killed runs, and leaving nothing behind on failure or stop. The fixture points XDG_CACHE_HOME
 * into its own temporary home and swaps the real engine for StandInEngine, which halves the
 * samples and counts its runs. Most tests need ffmpeg to make their sources.
 */
#include "Cache/CleanedSoundStore.hpp"
#include "Engines/ModelLocator.hpp"
#include "Engines/ShortcutCleaner.hpp"
#include "Media/AtomicFile.hpp"
#include "StatedLength.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <latch>
#include <set>
#include <sndfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace oskel {
namespace {

namespace fs = std::filesystem;

using oskel::test::quoted;

// Lists one folder, not recursively, and sorts the names so tests can compare them with a fixed
// vector. Sorting is by byte, and a space (0x20) comes before '.' (0x2E). So "talk (Vantor) 2.wav"
// sorts before "talk (Vantor).wav", and both sort before "talk.m4a".
std::vector<std::string> outputNamesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Two seconds of a stereo tone at 44.1 kHz, in the format the name asks for.
void makeRecording(const fs::path& file) {
    // ffmpeg picks the container and codec from the file's extension, so the same call makes .m4a,
    // .wav and .aiff sources. Two seconds at 44100 Hz is 88200 frames, which should become 96000
    // frames at 48 kHz after cleaning.
    auto result =
        test::runCommand("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=220:sample_rate=44100:"
                         "duration=2 -af volume=0.3 -ac 2 " +
                         quoted(file) + " 2>&1");
    // A failed ASSERT in a void helper only returns from the helper. A caller that must stop has
    // to wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(result.status, 0) << result.output;
}

// A second of a small picture with a tone, as an MP4 with AAC sound.
void makeShortMovie(const fs::path& file) {
    const auto made =
        test::runCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25:duration=1 "
                         "-f lavfi -i sine=frequency=300:sample_rate=44100:duration=1 "
                         "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest " +
                         quoted(file) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
}

struct WavFormat {
    int rate = 0, channels = 0, format = 0;
    sf_count_t frames = 0;
};

// Reads only the header and closes the file at once. A file that cannot be opened gives all zeros,
// so a missing output fails the rate and channel checks instead of crashing.
WavFormat formatOf(const fs::path& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return {};
    sf_close(f);
    return {info.samplerate, info.channels, info.format, info.frames};
}

// Stands in for the engines: halves the sound and counts its runs; can be held until released.
struct StandInEngine {
    std::atomic<int> runs{0};
    std::vector<CleanupEngine> engines;
    std::latch* entered = nullptr;
    std::latch* release = nullptr;

    // The closure captures this, so runs and engines add up over every clean made with one
    // fixture. The path and progress arguments are ignored, which is why the fixture's model path
    // never has to exist. When the latches are set, each run counts down entered and then blocks
    // on release, which holds the engine at a known point.
    CleanupJob::EngineRun run() {
        return [this](CleanupEngine engine, std::span<const float> samples, const fs::path&, const Progress&,
                      std::stop_token) {
            ++runs;
            engines.push_back(engine);
            if (entered) entered->count_down();
            if (release) release->wait();
            // The output has the input's length, with every sample multiplied by 0.5.
            std::vector<float> out(samples.begin(), samples.end());
            for (float& v : out)
                v *= 0.5f;
            return out;
        };
    }
};

// The members are initialised in declaration order, before SetUp. home must come first, because
// caches, folder and temporary are all built from it.
class ShortcutCleanerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    }
    test::TempDir home;
    // Keeps the cleaned-sound cache inside this test's home, so every test starts with an empty
    // cache.
    test::ScopedEnv caches{"XDG_CACHE_HOME", (home / "caches").c_str()};
    fs::path folder = home / "recordings";
    fs::path temporary = home / "tmp";
    StandInEngine engine;
    fs::path model = "unused-by-the-fake";

    ShortcutCleaner::Options options() { return {engine.run(), {}, temporary}; }
    fs::path clean(const fs::path& source, std::stop_token stop = {}) {
        return ShortcutCleaner::clean(source, model, SoundSettings::natural, stop, options());
    }
    void SetUpFolders() {
        fs::create_directories(folder);
        fs::create_directories(temporary);
    }
};

// publishNewFile moves the temporary file into the folder under the asked name, or under the first
// name with " 2", " 3", … before the extension whose entry is absent. A folder or a link in the
// way counts as taken, and the entry that holds the name is left as it was.
TEST(PublishNewFile, TakesTheFirstNameNoEntryHolds) {
    test::TempDir dir;
    test::writeFile(dir / "taken.wav", "old");
    fs::create_directory(dir / "folder.wav");
    fs::create_symlink(dir / "nowhere", dir / "link.wav"); // a dangling link still holds its name
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"free.wav", "free.wav"},
        {"taken.wav", "taken 2.wav"},
        {"folder.wav", "folder 2.wav"},
        {"link.wav", "link 2.wav"},
    };
    // Every case reuses the same ".pending" path; publishing moves it away, so the next case can
    // write it again.
    for (const auto& c : cases) {
        const fs::path temporary = dir / ".pending";
        test::writeFile(temporary, c.name);
        EXPECT_EQ(publishNewFile(temporary, dir.path(), c.name), dir / c.expected);
        EXPECT_FALSE(fs::exists(temporary));
        EXPECT_EQ(test::readFile(dir / c.expected), c.name);
    }
    EXPECT_EQ(test::readFile(dir / "taken.wav"), "old");
    EXPECT_TRUE(fs::is_directory(dir / "folder.wav"));

    // A failure names the file asked for and leaves the temporary file to its owner.
    test::writeFile(dir / ".pending", "x");
    // The folder does not exist, so the move fails. The message quotes the asked name and the
    // system's error text.
    try {
        publishNewFile(dir / ".pending", dir / "missing", "talk (Vantor).wav");
        ADD_FAILURE() << "published into a missing folder";
    } catch (const SaveError& error) {
        EXPECT_STREQ(error.what(),
                     "The file \u201ctalk (Vantor).wav\u201d couldn't be saved: No such file or directory");
    }
    EXPECT_TRUE(fs::exists(dir / ".pending"));
}

// 32 threads publish under the same name at once. The 32 distinct names are the unnumbered one
// plus " 2" through " 32", so " 32" is the highest expected.
TEST(PublishNewFile, ConcurrentWritersEachGetTheirOwnName) {
    test::TempDir dir;
    constexpr int writers = 32;
    std::vector<fs::path> published(writers);
    // arrive_and_wait holds every thread until all 32 have arrived, so the publishes really race.
    std::latch start(writers);
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        test::writeFile(dir / (".t" + std::to_string(i)), std::to_string(i));
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            published[i] = publishNewFile(dir / (".t" + std::to_string(i)), dir.path(), "talk (Vantor).wav");
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<fs::path> distinct(published.begin(), published.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(writers));
    for (int i = 0; i < writers; ++i)
        EXPECT_EQ(test::readFile(published[i]), std::to_string(i));
    // Exactly 32 entries remain, which shows each ".tN" was moved rather than copied.
    EXPECT_EQ(outputNamesIn(dir.path()).size(), static_cast<std::size_t>(writers)); // no temporary left
    EXPECT_TRUE(distinct.contains(dir / "talk (Vantor).wav"));
    EXPECT_TRUE(distinct.contains(dir / "talk (Vantor) 32.wav"));
}

// A process that ends without waiting for its writers removes what they were writing, and only that.
TEST(UnfinishedFiles, AnEndWithoutWaitingRemovesOnlyFilesStillBeingWritten) {
    test::TempDir dir;
    auto writing = std::make_unique<PendingFile>(dir / "talk.wav");
    const std::byte bytes[] = {std::byte{1}, std::byte{2}};
    writing->append(bytes);
    auto exporting = std::make_unique<HiddenFile>(dir.path(), "clip.mp4", "mp4");
    test::writeFile(exporting->path(), "half a video");
    {
        PendingFile saved(dir / "notes.txt");
        saved.append(bytes);
        saved.commit();
    }
    HiddenFile published(dir.path(), "other.mp4", "mp4");
    test::writeFile(published.path(), "a whole video");
    const fs::path shown = publishNewFile(published.path(), dir.path(), "other.mp4");
    published.published();
    // A file the user puts at the pending file's target name must survive the removal.
    test::writeFile(dir / "talk.wav", "the user's own");
    ASSERT_EQ(outputNamesIn(dir.path()).size(), 5u);

    removeUnfinishedFiles();
    EXPECT_EQ(outputNamesIn(dir.path()), (std::vector<std::string>{"notes.txt", "other.mp4", "talk.wav"}));
    EXPECT_EQ(test::readFile(dir / "talk.wav"), "the user's own");
    EXPECT_EQ(test::readFile(shown), "a whole video");
    // The writers going away afterwards find nothing to remove and touch nothing else.
    writing.reset();
    exporting.reset();
    EXPECT_EQ(outputNamesIn(dir.path()).size(), 3u);
}

TEST(ShortcutCleanerEngines, UnavailableEnginesFallBack) {
    // Builds availability closures that give fixed answers; proModel yields a path only when pro
    // is true.
    const auto availability = [](bool isolation, bool pro) {
        CleanupJob::EngineAvailability a;
        a.voiceIsolation = [isolation] { return isolation; };
        a.proModel = [pro]() -> std::optional<fs::path> {
            return pro ? std::optional<fs::path>("pro.onnx") : std::nullopt;
        };
        return a;
    };
    using E = CleanupEngine;
    struct Case {
        E wanted;
        bool isolation, pro;
        E used;
    };
    // As the cases show: pro needs the model, otherwise clean is used. apple needs voice
    // isolation, otherwise pro is used if there is a model, and clean if not.
    const Case cases[] = {
        {E::clean, false, false, E::clean}, {E::pro, true, true, E::pro},
        {E::pro, true, false, E::clean},    {E::apple, true, false, E::apple},
        {E::apple, false, true, E::pro},    {E::apple, false, false, E::clean},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShortcutCleaner::engineFor(c.wanted, availability(c.isolation, c.pro)), c.used)
            << rawValue(c.wanted) << " " << c.isolation << c.pro;
}

// Each output is "<stem> (Vantor).wav" in the source's folder, numbered when the name is taken. It
// is 48 kHz mono PCM_24, and 2 s makes 96000 frames, give or take 10.
TEST_F(ShortcutCleanerTest, WritesANewNumberedWavBesideTheSource) {
    SetUpFolders();
    makeRecording(folder / "talk.m4a");
    makeRecording(folder / "talk (Vantor).wav");                  // an earlier output cleaned again
    fs::create_directories(folder / "sub" / "note (Vantor).wav"); // a folder holds the wanted name
    makeRecording(folder / "sub" / "note.aiff");

    struct Case {
        fs::path source;
        fs::path expected;
    };
    // An existing "talk (Vantor).wav" pushes the first output to " 2". Cleaning "talk
    // (Vantor).wav" itself keeps the stem "talk (Vantor)" with no second suffix, and gets " 4". In
    // sub, a folder holds the unnumbered name, so the output is " 2".
    const Case cases[] = {
        {folder / "talk.m4a", folder / "talk (Vantor) 2.wav"}, // "talk (Vantor).wav" is taken above
        {folder / "talk.m4a", folder / "talk (Vantor) 3.wav"},
        {folder / "talk (Vantor).wav", folder / "talk (Vantor) 4.wav"},
        {folder / "sub" / "note.aiff", folder / "sub" / "note (Vantor) 2.wav"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean(c.source), c.expected);
        const auto format = formatOf(c.expected);
        EXPECT_EQ(format.rate, 48000);
        EXPECT_EQ(format.channels, 1);
        EXPECT_EQ(format.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
        EXPECT_NEAR(static_cast<double>(format.frames), 96000, 10);
    }
    // The second run of talk.m4a came from the cache: the engine ran once per source.
    EXPECT_EQ(engine.runs, 3);
    EXPECT_EQ(outputNamesIn(folder),
              (std::vector<std::string>{"sub", "talk (Vantor) 2.wav", "talk (Vantor) 3.wav",
                                        "talk (Vantor) 4.wav", "talk (Vantor).wav", "talk.m4a"}));
    // An empty temporary folder shows that no intermediate file was left there.
    EXPECT_TRUE(outputNamesIn(temporary).empty());
}

// A folder that cannot be written sends the output to the temporary folder under the unnumbered
// name. A normal user loses write permission on the folder; root, which ignores that, needs the
// folder made immutable.
TEST_F(ShortcutCleanerTest, AFolderThatCannotBeWrittenSendsTheOutputToTheTemporaryFolder) {
    SetUpFolders();
    makeRecording(folder / "talk.wav");
    const bool root = ::geteuid() == 0;
    // Root writes anywhere except into an immutable folder.
    if (root && test::runCommand("chattr +i " + quoted(folder) + " 2>&1").status != 0)
        GTEST_SKIP() << "root without chattr on this file system";
    if (!root) fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    fs::path written;
    EXPECT_NO_THROW(written = clean(folder / "talk.wav"));
    // Write access comes back before the checks, so the folder can be removed with the test's home
    // even when an expectation fails.
    if (root)
        test::runCommand("chattr -i " + quoted(folder));
    else
        fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(written, temporary / "talk (Vantor).wav");
    EXPECT_EQ(outputNamesIn(folder), std::vector<std::string>{"talk.wav"});
}

// The output in the temporary folder, which every user of the computer can list, is readable by its owner
// alone (it was -rw-r--r--).
TEST_F(ShortcutCleanerTest, AnOutputInTheTemporaryFolderIsTheOwnersAlone) {
    SetUpFolders();
    const bool root = ::geteuid() == 0;
    // This probes whether chattr works, then undoes it at once, because the source files still
    // have to be written into the folder.
    if (root && test::runCommand("chattr +i " + quoted(folder) + " 2>&1").status != 0) {
        test::runCommand("chattr -i " + quoted(folder));
        GTEST_SKIP() << "root without chattr on this file system";
    }
    if (root) test::runCommand("chattr -i " + quoted(folder));
    makeRecording(folder / "talk.wav");
    ASSERT_NO_FATAL_FAILURE(makeShortMovie(folder / "clip.mp4"));
    // Under umask 022 a new file would default to 0644, so only a deliberate 0600 passes. The old
    // mask is restored afterwards.
    const auto umask = ::umask(022);
    if (root)
        test::runCommand("chattr +i " + quoted(folder));
    else
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    std::vector<fs::path> written;
    for (const char* name : {"talk.wav", "clip.mp4"})
        EXPECT_NO_THROW(written.push_back(clean(folder / name))) << name;
    if (root)
        test::runCommand("chattr -i " + quoted(folder));
    else
        fs::permissions(folder, fs::perms::owner_all);
    ::umask(umask);
    for (const auto& file : written) {
        EXPECT_EQ(file.parent_path(), temporary);
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << file;
    }
}

// A copy is readable by no one its recording keeps out, while it is written too: under umask 022 a 0600
// recording gave a 0644 "… (Vantor).wav" (and movie).
TEST_F(ShortcutCleanerTest, ACopyGetsNoMorePermissionThanItsRecording) {
    SetUpFolders();
    makeRecording(folder / "talk.wav");
    ASSERT_NO_FATAL_FAILURE(makeShortMovie(folder / "clip.mp4"));
    const auto permissions = [](const fs::path& file) {
        return fs::status(file).permissions() & fs::perms::all;
    };
    const auto privately = fs::perms::owner_read | fs::perms::owner_write;
    const auto readable = privately | fs::perms::group_read | fs::perms::others_read;
    struct Case {
        const char* source;
        fs::perms mode;
        fs::perms expected;
    };
    const Case cases[] = {
        {"talk.wav", privately, privately},
        {"talk.wav", readable, readable},
        {"talk.wav", privately | fs::perms::group_read, privately | fs::perms::group_read},
        {"clip.mp4", privately, privately},
        {"clip.mp4", readable, readable},
    };
    const auto umask = ::umask(022);
    std::vector<fs::perms> whileWritten;
    auto withWrite = options();
    // Replaces the writer. It records the descriptor's mode at the first write only, then forwards
    // to ::write so the output is still produced.
    withWrite.write = [&](int fd, const void* bytes, std::size_t size) {
        struct stat info {};
        if (whileWritten.empty() && ::fstat(fd, &info) == 0)
            whileWritten.push_back(static_cast<fs::perms>(info.st_mode) & fs::perms::all);
        return ::write(fd, bytes, size);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(static_cast<int>(c.mode)));
        fs::permissions(folder / c.source, c.mode);
        whileWritten.clear();
        const fs::path written =
            ShortcutCleaner::clean(folder / c.source, model, SoundSettings::natural, {}, withWrite);
        EXPECT_EQ(permissions(written), c.expected);
        // Only WAVs are written through the hook, so only they have a mode recorded while written.
        if (std::string_view(c.source).ends_with(".wav")) { // a movie is written by the exporter
            ASSERT_FALSE(whileWritten.empty());
            EXPECT_EQ(whileWritten.front(), c.expected) << "while written";
        }
        // Each output is removed so the folder holds only the two sources for the next case.
        fs::remove(written);
    }
    ::umask(umask);
}

// A header stating 2 s of a 12 s recording: the copy holds all 12 s (it held 3.2 s, and said nothing).
TEST_F(ShortcutCleanerTest, AHeaderStatingLessThanTheRecordingHoldsGivesTheWholeRecording) {
    SetUpFolders();
    const fs::path whole = folder / "whole.flac";
    const auto made = test::runCommand(
        "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=220:sample_rate=44100:duration=12 -c:a flac " +
        quoted(whole) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    const fs::path source = folder / "stating-2s.flac";
    test::writeFile(
        source, test::statingSeconds(test::readFile(whole), test::StatedField::flacTotalSamples, 2.0, 44100));
    EXPECT_NEAR(static_cast<double>(formatOf(clean(source)).frames), 12.0 * 48000, 4800);
}

// Files a killed run left beside the source go when the next run writes there: only this user's regular
// files whose names are exactly a run's hidden names, and only once they are an hour old.
TEST_F(ShortcutCleanerTest, LeftoversOfKilledRunsAreSweptByTheNextRunInTheirFolder) {
    SetUpFolders();
    makeRecording(folder / "talk.wav");
    const std::string id = "0F3C5D1A-1111-2222-3333-444455556666";
    struct Case {
        std::string name;
        std::chrono::minutes age;
        bool swept;
        enum { file, folder, link, otherUser } kind = file;
    };
    const std::vector<Case> cases = {
        {".talk (Vantor).wav." + id + ".tmp", std::chrono::minutes(61), true},
        {".old talk (Vantor).wav." + id + ".tmp", std::chrono::minutes(600), true},
        {".Clip (Vantor).mov." + id + ".mov", std::chrono::minutes(90), true},
        {".Clip (Vantor).mp4." + id + ".mp4", std::chrono::minutes(90), true},
        {"." + std::string(180, 'x') + "." + id + ".tmp", std::chrono::minutes(90), true}, // a cut name
        {".fresh (Vantor).wav." + id + ".tmp", std::chrono::minutes(5), false},            // a run at work
        {"talk (Vantor).wav." + id + ".tmp", std::chrono::minutes(90), false},             // not hidden
        {".talk (Vantor).wav.0f3c5d1a-1111-2222-3333-444455556666.tmp", std::chrono::minutes(90), false},
        {".talk (Vantor).wav." + id + ".wav", std::chrono::minutes(90), false},
        {".notes.txt." + id + ".tmp", std::chrono::minutes(90), false},
        {".Clip (Vantor).mov." + id + ".mp4", std::chrono::minutes(90), false},
        {".dir (Vantor).wav." + id + ".tmp", std::chrono::minutes(90), false, Case::folder},
        {".link (Vantor).wav." + id + ".tmp", std::chrono::minutes(90), false, Case::link},
        {".theirs (Vantor).wav." + id + ".tmp", std::chrono::minutes(90), false, Case::otherUser},
    };
    const auto now = fs::file_time_type::clock::now();
    for (const auto& c : cases) {
        const fs::path path = folder / c.name;
        // Giving a file to another owner needs root, so that case is skipped otherwise.
        if (c.kind == Case::otherUser && ::geteuid() != 0) continue;
        if (c.kind == Case::folder)
            fs::create_directory(path);
        else if (c.kind == Case::link)
            fs::create_symlink(folder / "talk.wav", path);
        else
            test::writeFile(path, "RIFF");
        if (c.kind == Case::otherUser) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        // last_write_time follows links, so setting it on the link would change talk.wav's time
        // instead; links keep their own.
        if (c.kind != Case::link) fs::last_write_time(path, now - c.age);
    }
    // Writing into the folder starts the sweep. Hidden leftovers do not take the visible name, so
    // the output is unnumbered.
    const fs::path written = clean(folder / "talk.wav");
    EXPECT_EQ(written, folder / "talk (Vantor).wav");
    for (const auto& c : cases) {
        if (c.kind == Case::otherUser && ::geteuid() != 0) continue;
        // symlink_status checks the link entry itself, even where it points elsewhere.
        EXPECT_EQ(fs::exists(fs::symlink_status(folder / c.name)), !c.swept) << c.name;
    }
}

TEST_F(ShortcutCleanerTest, FailuresAndStopsLeaveNoFile) {
    SetUpFolders();
    makeRecording(folder / "talk.wav");
    // A full disk while the bytes go out: the user's name in the message, nothing left behind.
    ShortcutCleaner::Options full = options();
    // Every write fails with ENOSPC, which clean must report as a SaveError naming the user's
    // file.
    full.write = [](int, const void*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    try {
        ShortcutCleaner::clean(folder / "talk.wav", model, SoundSettings::natural, {}, full);
        ADD_FAILURE() << "a full disk was not reported";
    } catch (const SaveError& error) {
        EXPECT_STREQ(error.what(),
                     "The file \u201ctalk (Vantor).wav\u201d couldn't be saved: No space left on device");
    }
    EXPECT_EQ(outputNamesIn(folder), std::vector<std::string>{"talk.wav"});

    // A stop while the engine runs.
    std::latch entered(1), release(1);
    engine.entered = &entered;
    engine.release = &release;
    std::stop_source stop;
    std::thread stopper([&] {
        entered.wait();
        stop.request_stop();
        release.count_down();
    });
    // The earlier full-disk run already went through the engine, and its result may sit in the
    // cache. Without this removal the engine would not run, entered would never count down, and
    // the stopper would wait forever.
    fs::remove_all(home / "caches");
    EXPECT_THROW(clean(folder / "talk.wav", stop.get_token()), Cancelled);
    stopper.join();
    EXPECT_EQ(outputNamesIn(folder), std::vector<std::string>{"talk.wav"});
    EXPECT_TRUE(outputNamesIn(temporary).empty());
}

// The video stream is copied unchanged: framemd5 hashes of the copied packets, with '#' header
// lines dropped, must match the source's. There is one AAC track at 48000 Hz mono, and ".MOV"
// gives the name "Clip (Vantor).mov".
TEST_F(ShortcutCleanerTest, AVideoKeepsItsPictureAndGetsOneCleanedSoundTrack) {
    if (!test::haveProgram("ffmpeg") || !test::haveProgram("ffprobe")) GTEST_SKIP() << "needs ffmpeg";
    SetUpFolders();
    const fs::path source = folder / "Clip.MOV";
    auto made =
        test::runCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
                         "-f lavfi -i sine=frequency=300:sample_rate=44100:duration=2 "
                         "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest " +
                         quoted(source) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    const fs::path written = clean(source);
    EXPECT_EQ(written, folder / "Clip (Vantor).mov");
    const auto packets = [](const fs::path& file) {
        return test::runCommand("ffmpeg -nostdin -v error -i " + quoted(file) +
                                " -map 0:v:0 -c copy -f framemd5 - "
                                "| grep -v '^#'")
            .output;
    };
    EXPECT_EQ(packets(written), packets(source));
    // Non-empty output shows the equal hashes were not two failed runs both printing nothing.
    EXPECT_FALSE(packets(source).empty());
    const auto streams =
        test::runCommand("ffprobe -v error -show_entries stream=codec_type,codec_name,channels,"
                         "sample_rate -of csv=p=0 " +
                         quoted(written))
            .output;
    EXPECT_EQ(streams, "h264,video\naac,audio,48000,1\n");
    EXPECT_EQ(outputNamesIn(folder), (std::vector<std::string>{"Clip (Vantor).mov", "Clip.MOV"}));
}

// Runs the real engine when a model can be located. Two seconds should give 96000 samples with
// some energy, and one cache entry.
TEST_F(ShortcutCleanerTest, TheRealEngineCleansAGeneratedRecording) {
    const auto realModel = ModelLocator::modelURL(Bundle{});
    if (!realModel) GTEST_SKIP() << "no noise-removal model";
    SetUpFolders();
    makeRecording(folder / "talk.m4a");
    const fs::path written = ShortcutCleaner::clean(folder / "talk.m4a", *realModel, SoundSettings::light);
    EXPECT_EQ(written, folder / "talk (Vantor).wav");
    const auto samples = test::readWithSox(written);
    ASSERT_NEAR(static_cast<double>(samples.size()), 96000, 10);
    double energy = 0;
    for (float x : samples)
        energy += static_cast<double>(x) * x;
    EXPECT_GT(energy, 0);
    EXPECT_EQ(CleanedSoundStore::entries().size(), 1u); // the engine output is cached for the next run
}

} // namespace
} // namespace oskel
