#include "Cache/CleanedSoundStore.hpp"
#include "Media/AtomicFile.hpp"
#include "TestSupport.hpp"
#include "Values/Cancellation.hpp"
#include "Values/Uuid.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace oskel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CleanedSoundStoreTest : public ::testing::Test {
protected:
    test::TempDir home;
    test::ScopedEnv caches{"XDG_CACHE_HOME", (home / "caches").c_str()};
    fs::path source = home / "talk.wav";

    void SetUp() override {
        CleanedSoundStore::setLimitReader({});
        writeSource(source, "original recording");
    }
    void TearDown() override { CleanedSoundStore::setLimitReader({}); }

    static void writeSource(const fs::path& file, const std::string& content) {
        std::ofstream(file, std::ios::binary) << content;
    }
    static CleanedAudio audio(std::size_t n, double offset = 0.25) {
        CleanedAudio a;
        std::vector<float> dry, wet;
        for (std::size_t i = 0; i < n; ++i) {
            dry.push_back(static_cast<float>(i) * 0.5f);
            wet.push_back(static_cast<float>(i) * -0.25f);
        }
        a.dry = makeSamples(std::move(dry));
        a.wet = makeSamples(std::move(wet));
        a.audioStartOffset = offset;
        a.levels = {-21.5f, -63.25f};
        return a;
    }
    fs::path cacheFile(const fs::path& of, CleanupEngine engine) const {
        return CleanedSoundStore::folder() /
               CleanedSoundFile::fileName(*CleanedSoundStore::identity(of, engine));
    }
    static void age(const fs::path& file, std::chrono::seconds by) {
        fs::last_write_time(file, fs::file_time_type::clock::now() - by);
    }
    static bool recentlyTouched(const fs::path& file) {
        return fs::last_write_time(file) > fs::file_time_type::clock::now() - 60s;
    }
    // A stand-in cache file of any size (sparse, so large sizes cost no disk space).
    static void fakeEntry(const std::string& name, std::uintmax_t bytes, std::chrono::seconds old) {
        fs::create_directories(CleanedSoundStore::folder());
        const fs::path file = CleanedSoundStore::folder() / name;
        std::ofstream(file).close();
        fs::resize_file(file, bytes);
        age(file, old);
    }
};

TEST_F(CleanedSoundStoreTest, CleanedVoicesAreKeptPrivate) {
    // Folders an earlier version made open to others are closed too.
    fs::create_directories(CleanedSoundStore::folder());
    fs::permissions(CleanedSoundStore::folder().parent_path(), fs::perms::all);
    fs::permissions(CleanedSoundStore::folder(), fs::perms::all);
    // A link where the cache file goes, to a file open to everyone: replaced, its target's mode not taken.
    CleanedSoundStore::save(audio(10), source, CleanupEngine::clean);
    const fs::path file = cacheFile(source, CleanupEngine::clean);
    fs::remove(file);
    writeSource(home / "shared.bin", "x");
    fs::permissions(home / "shared.bin", fs::perms::all);
    fs::create_symlink(home / "shared.bin", file);

    CleanedSoundStore::save(audio(1000), source, CleanupEngine::clean);
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const fs::path& folder : {CleanedSoundStore::folder(), CleanedSoundStore::folder().parent_path()}) {
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(fs::status(home / "shared.bin").permissions(), fs::perms::all);
}

TEST(PendingFileModes, AFileReplacingALinkNeverTakesTheModeOfItsTarget) {
    test::TempDir dir;
    const mode_t mask = ::umask(022);
    ::umask(mask);
    std::ofstream(dir / "theirs").close();
    fs::permissions(dir / "theirs", fs::perms::all);
    std::ofstream(dir / "kept").close();
    fs::permissions(dir / "kept", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(dir / "theirs", dir / "link");
    struct Case {
        const char* name;
        mode_t expected;
    };
    const Case cases[] = {
        {"new", 0666 & ~mask},
        {"kept", 0640},         // a regular file lends its mode
        {"link", 0666 & ~mask}, // a link does not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileAtomically(dir / c.name, std::string_view("bytes"));
        struct stat info {};
        ASSERT_EQ(::lstat((dir / c.name).c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, c.expected);
    }
    EXPECT_EQ(fs::status(dir / "theirs").permissions(), fs::perms::all);
}

TEST_F(CleanedSoundStoreTest, FolderFollowsTheCacheHome) {
    EXPECT_EQ(CleanedSoundStore::folder(), home / "caches" / "com.tidewell.vantor" / "Cleaned");
    test::ScopedEnv relative("XDG_CACHE_HOME", "relative/caches");
    test::ScopedEnv user("HOME", home.path().c_str());
    EXPECT_EQ(CleanedSoundStore::folder(), home / ".cache" / "com.tidewell.vantor" / "Cleaned");
}

TEST_F(CleanedSoundStoreTest, SaveThenLoadGivesTheSameSoundAndTouchesTheFile) {
    const auto saved = audio(1000);
    CleanedSoundStore::save(saved, source, CleanupEngine::clean);
    const fs::path file = cacheFile(source, CleanupEngine::clean);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file),
              16 +
                  CleanedSoundFile::encodeHeader({*CleanedSoundStore::identity(source, CleanupEngine::clean),
                                                  1000, 0.25, -21.5f, -63.25f})
                      ->size() +
                  4000);

    // A count one off is a miss that leaves the file's date alone.
    age(file, 3600s);
    const auto before = fs::last_write_time(file);
    EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::clean, 1001));
    EXPECT_EQ(fs::last_write_time(file), before);
    EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::pro, 1000));

    // "." and ".." in the path name the same source.
    fs::create_directories(home / "sub");
    auto hit = CleanedSoundStore::load(home / "sub" / ".." / "." / "talk.wav", CleanupEngine::clean, 1000);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit->wet, *saved.wet);
    EXPECT_EQ(hit->header.speechDB, -21.5f);
    EXPECT_EQ(hit->header.floorDB, -63.25f);
    EXPECT_EQ(hit->header.audioStartOffset, 0.25);
    EXPECT_TRUE(recentlyTouched(file));
    EXPECT_EQ(CleanedSoundStore::usage(),
              (CleanedSoundStore::Usage{static_cast<std::int64_t>(fs::file_size(file)), 1}));
}

// A recording whose name is not UTF-8 is stored and found again like any other, and only under its own name.
TEST_F(CleanedSoundStoreTest, ANameThatIsNotUtf8IsCachedToo) {
    const fs::path odd = home / "caf\xE9.wav";
    const fs::path lookalike = home / "caf\xE8.wav";
    writeSource(odd, "original recording");
    writeSource(lookalike, "original recording");
    const auto saved = audio(100);
    CleanedSoundStore::save(saved, odd, CleanupEngine::clean);
    EXPECT_EQ(CleanedSoundStore::usage().files, 1);
    const auto hit = CleanedSoundStore::load(odd, CleanupEngine::clean, 100);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit->wet, *saved.wet);
    EXPECT_FALSE(CleanedSoundStore::load(lookalike, CleanupEngine::clean, 100));
}

// A stopped save leaves the entry that was there and no temporary file; a stopped load keeps the entry. A
// save that could be stopped but is not writes its slices whole.
TEST_F(CleanedSoundStoreTest, AStoppedSaveLeavesNoFileAndAStoppedLoadKeepsTheEntry) {
    CleanedSoundStore::save(audio(1000), source, CleanupEngine::clean);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(CleanedSoundStore::save(audio(1000, 0.5), source, CleanupEngine::clean, stopped.get_token()),
                 Cancelled);
    EXPECT_THROW(CleanedSoundStore::save(audio(1000), source, CleanupEngine::pro, stopped.get_token()),
                 Cancelled);
    EXPECT_THROW(CleanedSoundStore::load(source, CleanupEngine::clean, 1000, stopped.get_token()), Cancelled);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(CleanedSoundStore::folder()))
        files.push_back(entry.path());
    EXPECT_EQ(files, std::vector<fs::path>{cacheFile(source, CleanupEngine::clean)});
    auto kept = CleanedSoundStore::load(source, CleanupEngine::clean, 1000);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->header.audioStartOffset, 0.25);

    const auto large = audio(3'000'000); // 12 MB: more than one slice
    std::stop_source live;
    CleanedSoundStore::save(large, source, CleanupEngine::pro, live.get_token());
    auto hit = CleanedSoundStore::load(source, CleanupEngine::pro, 3'000'000, live.get_token());
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit->wet, *large.wet);
}

TEST_F(CleanedSoundStoreTest, AChangedMissingOrDamagedSourceOrFileIsAMiss) {
    CleanedSoundStore::save(audio(10), source, CleanupEngine::clean);
    const fs::path file = cacheFile(source, CleanupEngine::clean);

    // Damaged: cut short. Not used, and removed: it could never be used again.
    fs::resize_file(file, fs::file_size(file) - 1);
    EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::clean, 10));
    EXPECT_FALSE(fs::exists(file));

    // Saving again replaces it under the same name.
    CleanedSoundStore::save(audio(10), source, CleanupEngine::clean);
    EXPECT_TRUE(CleanedSoundStore::load(source, CleanupEngine::clean, 10));

    // The source changed size.
    writeSource(source, "original recording, edited");
    EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::clean, 10));

    // A source that is gone or is not a file has no identity: nothing is read or written.
    EXPECT_FALSE(CleanedSoundStore::identity(home / "gone.wav", CleanupEngine::clean));
    EXPECT_FALSE(CleanedSoundStore::identity(home.path(), CleanupEngine::clean));
    CleanedSoundStore::removeAll();
    CleanedSoundStore::save(audio(10), home / "gone.wav", CleanupEngine::clean);
    EXPECT_FALSE(fs::exists(CleanedSoundStore::folder()));
}

TEST_F(CleanedSoundStoreTest, FilesFailingTheirChecksAreMissesAndRemoved) {
    const auto saved = audio(1000);
    const auto readBack = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto write = [](const fs::path& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
    CleanedSoundStore::save(saved, source, CleanupEngine::clean);
    const fs::path file = cacheFile(source, CleanupEngine::clean);
    const std::string good = readBack(file);
    const std::size_t samplesAt = good.size() - 4000;
    const std::size_t levelAt = good.find("-21.5"); // a digit of the speech level in the header

    struct Case {
        const char* what;
        std::function<std::string()> bytes;
    };
    const auto flip = [&](std::size_t at, int bit) {
        return [&, at, bit] {
            std::string bytes = good;
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
            return bytes;
        };
    };
    const std::vector<Case> cases = {
        {"header: speech level -21.5 read as -23.5", flip(levelAt + 2, 1)},
        {"header length", flip(8, 0)},
        {"checksum", flip(12, 7)},
        {"first sample, lowest mantissa bit", flip(samplesAt, 0)},
        {"middle sample, sign bit", flip(samplesAt + 2003, 7)},
        {"last sample, exponent bit", flip(good.size() - 2, 6)},
        {"all samples NaN, valid header and checksum",
         [&] {
             const std::vector<float> nan(1000, std::numeric_limits<float>::quiet_NaN());
             // The writer refuses non-finite samples: the file is made by hand, checksum included.
             const auto prefix = CleanedSoundFile::encodePrefix(
                 {*CleanedSoundStore::identity(source, CleanupEngine::clean), 1000, 0.25, -21.5f, -63.25f},
                 *saved.wet);
             std::string bytes(reinterpret_cast<const char*>(prefix->data()), prefix->size());
             bytes.append(reinterpret_cast<const char*>(nan.data()), 4000);
             std::string samples = bytes.substr(bytes.size() - 4000);
             std::string json = bytes.substr(16, bytes.size() - 4016);
             uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(json.data()), json.size());
             crc = crc32_z(crc, reinterpret_cast<const Bytef*>(samples.data()), samples.size());
             for (int i = 0; i < 4; ++i)
                 bytes[12 + i] = static_cast<char>(crc >> (8 * i));
             return bytes;
         }},
        {"the first format, without a checksum",
         [&] {
             std::string bytes = good;
             bytes.erase(12, 4);
             bytes[7] = '1';
             return bytes;
         }},
    };
    ASSERT_NE(levelAt, std::string::npos);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(file, c.bytes());
        EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::clean, 1000));
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(CleanedSoundStore::usage(), CleanedSoundStore::Usage{});
    }
    // The unflipped bytes are a hit (so each case fails for its own fault).
    write(file, good);
    EXPECT_TRUE(CleanedSoundStore::load(source, CleanupEngine::clean, 1000));
}

TEST_F(CleanedSoundStoreTest, ARecordingOverwrittenWithTheSameSizeAndTimeIsAMiss) {
    CleanedSoundStore::save(audio(10), source, CleanupEngine::clean);
    ASSERT_TRUE(CleanedSoundStore::load(source, CleanupEngine::clean, 10));
    struct stat before {};
    ASSERT_EQ(::stat(source.c_str(), &before), 0);

    // Other sound of the same length written over it, and the old time put back (as touch -d or cp -p do).
    writeSource(source, "replaced recording");
    ASSERT_EQ(fs::file_size(source), 18u);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(source.c_str(), &after), 0);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::clean, 10));

    // The same with touch -d and a copy made by cp -p in its place (a new inode).
    if (test::haveProgram("touch") && test::haveProgram("cp")) {
        CleanedSoundStore::save(audio(10), source, CleanupEngine::clean);
        ASSERT_TRUE(CleanedSoundStore::load(source, CleanupEngine::clean, 10));
        const fs::path other = home / "other.wav";
        writeSource(other, "another recording!");
        const std::string quotedOther = "'" + other.string() + "'";
        const std::string quotedSource = "'" + source.string() + "'";
        ASSERT_EQ(
            test::runCommand("touch -d '2020-01-02 03:04:05' " + quotedOther + " " + quotedSource).status, 0);
        CleanedSoundStore::save(audio(10), source, CleanupEngine::clean);
        ASSERT_TRUE(CleanedSoundStore::load(source, CleanupEngine::clean, 10));
        ASSERT_EQ(test::runCommand("cp -p " + quotedOther + " " + quotedSource).status, 0);
        EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::clean, 10));
    }
}

TEST_F(CleanedSoundStoreTest, AFifoInPlaceOfACacheFileIsAMissThatDoesNotBlock) {
    CleanedSoundStore::save(audio(10), source, CleanupEngine::clean);
    const fs::path file = cacheFile(source, CleanupEngine::clean);
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

    // A reader blocked on the FIFO would wait for a writer for ever; a generous guard unblocks it.
    auto lookUp = std::async(std::launch::async, [&] {
        return CleanedSoundStore::load(source, CleanupEngine::clean, 10).has_value();
    });
    if (lookUp.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the look-up blocked on a FIFO";
        const int unblock = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) ::close(unblock);
    }
    EXPECT_FALSE(lookUp.get());
    EXPECT_EQ(CleanedSoundStore::usage(), CleanedSoundStore::Usage{});

    // Saving replaces it with a cache file again.
    CleanedSoundStore::save(audio(10), source, CleanupEngine::clean);
    EXPECT_TRUE(CleanedSoundStore::load(source, CleanupEngine::clean, 10));
}

TEST_F(CleanedSoundStoreTest, ASaveKilledPartWayLeavesATemporaryFileTheNextOpenClearsWhenStale) {
    fs::create_directories(CleanedSoundStore::folder());
    const auto temporaries = [] {
        std::vector<fs::path> found;
        for (const auto& item : fs::directory_iterator(CleanedSoundStore::folder()))
            if (item.path().extension() == ".tmp") found.push_back(item.path());
        return found;
    };
    // A save of 28 MB (one stretch: the child starts no threads) made by a child process, sent SIGKILL as
    // soon as its temporary file appears. Should the save ever finish first, it is tried again.
    const auto killedSave = [&] {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const pid_t child = ::fork();
            if (child == 0) {
                // The child inherits the parent's random-id state: one id drawn here keeps its temporary
                // file's name from being the one the parent's next save picks.
                (void)Uuid::random();
                CleanedSoundStore::save(audio(7'000'000), source, CleanupEngine::clean);
                ::_exit(0);
            }
            int status = 0;
            while (temporaries().empty() && ::waitpid(child, &status, WNOHANG) == 0)
                std::this_thread::sleep_for(200us);
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && !temporaries().empty()) return;
            fs::remove(cacheFile(source, CleanupEngine::clean));
        }
        ADD_FAILURE() << "no save could be killed part-way";
    };

    killedSave();
    const auto left = temporaries();
    ASSERT_EQ(left.size(), 1u);
    const auto leftBytes = static_cast<std::int64_t>(fs::file_size(left[0]));
    EXPECT_LT(leftBytes, 28'000'000);
    EXPECT_FALSE(fs::exists(cacheFile(source, CleanupEngine::clean)));

    // Under an hour old it may be another Vantor's save in progress: kept, and counted.
    EXPECT_EQ(CleanedSoundStore::usage(), (CleanedSoundStore::Usage{leftBytes, 1}));
    EXPECT_TRUE(fs::exists(left[0]));

    // Someone else's hidden file that only looks similar is not the store's to remove.
    const fs::path foreign = CleanedSoundStore::folder() / ".notes.tmp";
    std::ofstream(foreign) << "kept";
    age(foreign, 7200s);

    // Over an hour old: the next open (a look-up, a save, the usage or a trim) removes it.
    age(left[0], 3601s);
    CleanedSoundStore::save(audio(10), source, CleanupEngine::clean);
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_TRUE(fs::exists(foreign));
    const fs::path file = cacheFile(source, CleanupEngine::clean);
    EXPECT_EQ(CleanedSoundStore::usage(),
              (CleanedSoundStore::Usage{static_cast<std::int64_t>(fs::file_size(file)), 1}));

    // Left over in a folder this process has not used yet: the first look-up clears it.
    test::TempDir otherHome;
    test::ScopedEnv otherCaches{"XDG_CACHE_HOME", (otherHome / "caches").c_str()};
    fs::create_directories(CleanedSoundStore::folder());
    killedSave();
    const auto second = temporaries();
    ASSERT_EQ(second.size(), 1u);
    age(second[0], 7200s);
    EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::clean, 10));
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(CleanedSoundStoreTest, RemoveTakesEveryEngineOfOneSourceAndRemoveAllTheFolder) {
    const fs::path other = home / "other.wav";
    writeSource(other, "another recording");
    for (auto engine : {CleanupEngine::clean, CleanupEngine::pro, CleanupEngine::apple})
        CleanedSoundStore::save(audio(5), source, engine);
    CleanedSoundStore::save(audio(5), other, CleanupEngine::clean);
    EXPECT_EQ(CleanedSoundStore::usage().files, 4);

    CleanedSoundStore::remove(source);
    EXPECT_EQ(CleanedSoundStore::usage().files, 1);
    EXPECT_TRUE(fs::exists(cacheFile(other, CleanupEngine::clean)));

    CleanedSoundStore::removeAll();
    EXPECT_FALSE(fs::exists(CleanedSoundStore::folder()));
    CleanedSoundStore::removeAll(); // nothing there: nothing happens
    CleanedSoundStore::save(audio(5), source, CleanupEngine::clean);
    EXPECT_TRUE(fs::exists(cacheFile(source, CleanupEngine::clean)));
}

TEST_F(CleanedSoundStoreTest, SavingBeyondFiftyFilesDropsTheLeastRecentlyUsed) {
    for (int i = 0; i < 50; ++i)
        fakeEntry("entry" + std::to_string(i) + ".vnclean", 100, std::chrono::seconds(100 + i));
    fakeEntry("notes.txt", 100, 10000s);
    fakeEntry("SHOUTING.VNCLEAN", 100, 10000s);
    EXPECT_EQ(CleanedSoundStore::usage(), (CleanedSoundStore::Usage{5000, 50}));

    CleanedSoundStore::save(audio(5), source, CleanupEngine::clean);
    EXPECT_EQ(CleanedSoundStore::usage().files, 50);
    EXPECT_TRUE(fs::exists(cacheFile(source, CleanupEngine::clean)));
    EXPECT_FALSE(fs::exists(CleanedSoundStore::folder() / "entry49.vnclean"));
    EXPECT_TRUE(fs::exists(CleanedSoundStore::folder() / "entry48.vnclean"));
    EXPECT_TRUE(fs::exists(CleanedSoundStore::folder() / "notes.txt"));
    EXPECT_TRUE(fs::exists(CleanedSoundStore::folder() / "SHOUTING.VNCLEAN"));
}

TEST_F(CleanedSoundStoreTest, TheByteLimitComesFromTheStoredPreference) {
    EXPECT_EQ(CleanedSoundStore::maxBytes(), 2'000'000'000);
    CleanedSoundStore::setLimitReader([] { return 5; });
    EXPECT_EQ(CleanedSoundStore::maxBytes(), 5'000'000'000);

    fakeEntry("newer.vnclean", 600'000'000, 100s);
    fakeEntry("older.vnclean", 600'000'000, 200s);
    fakeEntry("oldest.vnclean", 300'000'000, 300s);
    CleanedSoundStore::trimToLimit();
    EXPECT_EQ(CleanedSoundStore::usage().files, 3);

    // Lowered to 1 GB: the newest fits, the next does not, the smallest oldest one still does.
    CleanedSoundStore::setLimitReader([] { return 1; });
    CleanedSoundStore::trimToLimit();
    EXPECT_TRUE(fs::exists(CleanedSoundStore::folder() / "newer.vnclean"));
    EXPECT_FALSE(fs::exists(CleanedSoundStore::folder() / "older.vnclean"));
    EXPECT_TRUE(fs::exists(CleanedSoundStore::folder() / "oldest.vnclean"));
}

TEST_F(CleanedSoundStoreTest, SavesInProgressCountAgainstTheLimitButAreNotTrimmed) {
    CleanedSoundStore::setLimitReader([] { return 1; });
    const std::string inProgress = ".0123456789ABCDEF.vnclean.5E1D0C4B-8F1A-4C3E-9D2B-7A6F5E4D3C2B.tmp";
    fakeEntry(inProgress, 900'000'000, 10s);
    fakeEntry("newer.vnclean", 100'000'000, 100s);
    fakeEntry("older.vnclean", 50'000'000, 200s);
    EXPECT_EQ(CleanedSoundStore::usage(), (CleanedSoundStore::Usage{1'050'000'000, 3}));
    EXPECT_EQ(CleanedSoundStore::entries().size(), 2u);

    // 1 GB less the 900 MB being written leaves room for the newer file only.
    CleanedSoundStore::trimToLimit();
    EXPECT_TRUE(fs::exists(CleanedSoundStore::folder() / inProgress));
    EXPECT_TRUE(fs::exists(CleanedSoundStore::folder() / "newer.vnclean"));
    EXPECT_FALSE(fs::exists(CleanedSoundStore::folder() / "older.vnclean"));
}

TEST_F(CleanedSoundStoreTest, AnUnusableCacheFolderIsSilentlyIgnored) {
    std::ofstream(home / "caches") << "a file where the cache folder should be";
    EXPECT_NO_THROW(CleanedSoundStore::save(audio(5), source, CleanupEngine::clean));
    EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::clean, 5));
    EXPECT_EQ(CleanedSoundStore::usage(), CleanedSoundStore::Usage{});
    EXPECT_NO_THROW(CleanedSoundStore::trimToLimit());
    EXPECT_NO_THROW(CleanedSoundStore::removeAll());
}

} // namespace
} // namespace oskel
