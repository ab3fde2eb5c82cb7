/*
 * Tests the on-disk cache of cleaned audio: where its folder lies, that a saved result loads back
 * only for the same source file, engine and sample count, what counts as a miss, how entries are
 * removed, and how the store evicts entries by file count and by a byte limit. The fixture points
 * XDG_CACHE_HOME at a temporary folder and writes a source recording before each test. It resets
 * the limit reader both before and after each test, so a limit set in one test cannot reach the
 * next. Eviction order follows file modification times, so the helpers backdate files and create
 * entries of chosen sizes to set up each case.
 */
#include "CleanedSoundStore.hpp"
#include "TestSupport.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>

namespace oskel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CleanedSoundStoreTest : public ::testing::Test {
protected:
    test::TempDir home;
    // Declared after home because members are initialised in declaration order and this
    // initialiser reads home's path.
    test::ScopedEnv caches{"XDG_CACHE_HOME", (home / "caches").c_str()};
    fs::path source = home / "talk.wav";

    void SetUp() override {
        // An empty reader selects the default limit, which the byte-limit test expects to be
        // 2,000,000,000 bytes.
        CleanedSoundStore::setLimitReader({});
        writeSource(source, "original recording");
    }
    void TearDown() override { CleanedSoundStore::setLimitReader({}); }

    static void writeSource(const fs::path& file, const std::string& content) {
        std::ofstream(file, std::ios::binary) << content;
    }
    // Dry sample i is i × 0.5 and wet sample i is i × −0.25, both exact in float, so a loaded copy
    // can be compared with EXPECT_EQ; load hands the two levels back as speechDB and floorDB.
    static CleanedAudio audio(std::size_t n, double offset = 0.25) {
        CleanedAudio a;
        for (std::size_t i = 0; i < n; ++i) {
            a.dry.push_back(static_cast<float>(i) * 0.5f);
            a.wet.push_back(static_cast<float>(i) * -0.25f);
        }
        a.audioStartOffset = offset;
        a.levels = {-21.5f, -63.25f};
        return a;
    }
    // Dereferences the identity, so it is only called for a source that exists as a regular file.
    fs::path cacheFile(const fs::path& of, CleanupEngine engine) const {
        return CleanedSoundStore::folder() /
               CleanedSoundFile::fileName(*CleanedSoundStore::identity(of, engine));
    }
    // Moving the modification time into the past makes a file look less recently used: eviction
    // drops the oldest times first, and a load refreshes the time.
    static void age(const fs::path& file, std::chrono::seconds by) {
        fs::last_write_time(file, fs::file_time_type::clock::now() - by);
    }
    static bool recentlyTouched(const fs::path& file) {
        // A minute of slack keeps the check true on a slow run while still telling a touched file
        // from one backdated by an hour.
        return fs::last_write_time(file) > fs::file_time_type::clock::now() - 60s;
    }
    // A stand-in cache file of any size (sparse, so large sizes cost no disk space).
    static void fakeEntry(const std::string& name, std::uintmax_t bytes, std::chrono::seconds old) {
        fs::create_directories(CleanedSoundStore::folder());
        const fs::path file = CleanedSoundStore::folder() / name;
        std::ofstream(file).close();
        // resize_file extends the empty file with zero bytes to exactly the size that usage() and
        // the byte limit will count.
        fs::resize_file(file, bytes);
        age(file, old);
    }
};

TEST_F(CleanedSoundStoreTest, FolderFollowsTheCacheHome) {
    // With an absolute XDG_CACHE_HOME the folder sits directly under it.
    EXPECT_EQ(CleanedSoundStore::folder(), home / "caches" / "com.tidewell.vantor" / "Cleaned");
    // A relative XDG_CACHE_HOME is ignored and the folder falls back to .cache under HOME, since
    // the XDG base directory rules only accept absolute paths.
    test::ScopedEnv relative("XDG_CACHE_HOME", "relative/caches");
    test::ScopedEnv user("HOME", home.path().c_str());
    EXPECT_EQ(CleanedSoundStore::folder(), home / ".cache" / "com.tidewell.vantor" / "Cleaned");
}

TEST_F(CleanedSoundStoreTest, SaveThenLoadGivesTheSameSoundAndTouchesTheFile) {
    const auto saved = audio(1000);
    CleanedSoundStore::save(saved, source, CleanupEngine::clean);
    const fs::path file = cacheFile(source, CleanupEngine::clean);
    ASSERT_TRUE(fs::exists(file));
    // 1000 samples at 4 bytes each give the 4000, so only one sample buffer is stored, after 12
    // bytes and the encoded header that carries identity, count, offset and both levels.
    EXPECT_EQ(fs::file_size(file),
              12 +
                  CleanedSoundFile::encodeHeader({*CleanedSoundStore::identity(source, CleanupEngine::clean),
                                                  1000, 0.25, -21.5f, -63.25f})
                      ->size() +
                  4000);

    // A count one off is a miss that leaves the file's date alone.
    age(file, 3600s);
    const auto before = fs::last_write_time(file);
    // The stored count is 1000, so asking for 1001 misses; the unchanged time shows that a miss
    // does not count as use.
    EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::clean, 1001));
    EXPECT_EQ(fs::last_write_time(file), before);
    // The engine is part of the file name, so the same source under another engine has no entry.
    EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::pro, 1000));

    // "." and ".." in the path name the same source.
    fs::create_directories(home / "sub");
    // The sub folder is created so the path also resolves on disk; it names the same file as
    // source, so identity and file name match the saved entry.
    auto hit = CleanedSoundStore::load(home / "sub" / ".." / "." / "talk.wav", CleanupEngine::clean, 1000);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->wet, saved.wet);
    EXPECT_EQ(hit->header.speechDB, -21.5f);
    EXPECT_EQ(hit->header.floorDB, -63.25f);
    EXPECT_EQ(hit->header.audioStartOffset, 0.25);
    // A hit rewrites the file's time, moving the entry to the newest end of the eviction order.
    EXPECT_TRUE(recentlyTouched(file));
    // Usage reports the one entry's size on disk and a file count of 1.
    EXPECT_EQ(CleanedSoundStore::usage(),
              (CleanedSoundStore::Usage{static_cast<std::int64_t>(fs::file_size(file)), 1}));
}

TEST_F(CleanedSoundStoreTest, AChangedMissingOrDamagedSourceOrFileIsAMiss) {
    CleanedSoundStore::save(audio(10), source, CleanupEngine::clean);
    const fs::path file = cacheFile(source, CleanupEngine::clean);

    // Damaged: cut short. Not used, not deleted.
    fs::resize_file(file, fs::file_size(file) - 1);
    // A file one byte short no longer decodes, so load misses but keeps the file for a later save
    // to overwrite.
    EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::clean, 10));
    EXPECT_TRUE(fs::exists(file));

    // Saving again replaces it under the same name.
    CleanedSoundStore::save(audio(10), source, CleanupEngine::clean);
    // Same identity and engine give the same file name, so this save overwrote the damaged entry.
    EXPECT_TRUE(CleanedSoundStore::load(source, CleanupEngine::clean, 10));

    // The source changed size.
    writeSource(source, "original recording, edited");
    // The identity includes the source's size, so the longer source gets a new identity and the
    // old entry no longer matches.
    EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::clean, 10));

    // A source that is gone or is not a file has no identity: nothing is read or written.
    EXPECT_FALSE(CleanedSoundStore::identity(home / "gone.wav", CleanupEngine::clean));
    EXPECT_FALSE(CleanedSoundStore::identity(home.path(), CleanupEngine::clean));
    CleanedSoundStore::removeAll();
    CleanedSoundStore::save(audio(10), home / "gone.wav", CleanupEngine::clean);
    // With no identity, save returns before recreating the folder that removeAll just deleted.
    EXPECT_FALSE(fs::exists(CleanedSoundStore::folder()));
}

TEST_F(CleanedSoundStoreTest, RemoveTakesEveryEngineOfOneSourceAndRemoveAllTheFolder) {
    const fs::path other = home / "other.wav";
    writeSource(other, "another recording");
    for (auto engine : {CleanupEngine::clean, CleanupEngine::pro, CleanupEngine::apple})
        CleanedSoundStore::save(audio(5), source, engine);
    CleanedSoundStore::save(audio(5), other, CleanupEngine::clean);
    // Three engines for one source plus one for the other make 4 files.
    EXPECT_EQ(CleanedSoundStore::usage().files, 4);

    // remove drops every engine's entry for this source and nothing belonging to other sources.
    CleanedSoundStore::remove(source);
    EXPECT_EQ(CleanedSoundStore::usage().files, 1);
    EXPECT_TRUE(fs::exists(cacheFile(other, CleanupEngine::clean)));

    CleanedSoundStore::removeAll();
    EXPECT_FALSE(fs::exists(CleanedSoundStore::folder()));
    CleanedSoundStore::removeAll(); // nothing there: nothing happens
    CleanedSoundStore::save(audio(5), source, CleanupEngine::clean);
    // removeAll leaves the store usable: the next save recreates the folder.
    EXPECT_TRUE(fs::exists(cacheFile(source, CleanupEngine::clean)));
}

TEST_F(CleanedSoundStoreTest, SavingBeyondFiftyFilesDropsTheLeastRecentlyUsed) {
    // Entry i is 100 + i seconds old, so entry49 is the oldest and entry0 the newest.
    for (int i = 0; i < 50; ++i)
        fakeEntry("entry" + std::to_string(i) + ".vnclean", 100, std::chrono::seconds(100 + i));
    // Names that do not end in lowercase .vnclean are not entries: they are neither counted nor
    // evicted, although they are older than every entry.
    fakeEntry("notes.txt", 100, 10000s);
    fakeEntry("SHOUTING.VNCLEAN", 100, 10000s);
    // 50 counted entries of 100 bytes each make 5000 bytes.
    EXPECT_EQ(CleanedSoundStore::usage(), (CleanedSoundStore::Usage{5000, 50}));

    // The new entry makes 51 files, so the save evicts the single least recently used one,
    // entry49, bringing the count back to 50.
    CleanedSoundStore::save(audio(5), source, CleanupEngine::clean);
    EXPECT_EQ(CleanedSoundStore::usage().files, 50);
    EXPECT_TRUE(fs::exists(cacheFile(source, CleanupEngine::clean)));
    EXPECT_FALSE(fs::exists(CleanedSoundStore::folder() / "entry49.vnclean"));
    EXPECT_TRUE(fs::exists(CleanedSoundStore::folder() / "entry48.vnclean"));
    EXPECT_TRUE(fs::exists(CleanedSoundStore::folder() / "notes.txt"));
    EXPECT_TRUE(fs::exists(CleanedSoundStore::folder() / "SHOUTING.VNCLEAN"));
}

TEST_F(CleanedSoundStoreTest, TheByteLimitComesFromTheStoredPreference) {
    // The reader's value is in gigabytes; with no reader the limit is 2 × 1,000,000,000 bytes.
    EXPECT_EQ(CleanedSoundStore::maxBytes(), 2'000'000'000);
    CleanedSoundStore::setLimitReader([] { return 5; });
    // A reader returning 5 gives 5 × 1,000,000,000 bytes.
    EXPECT_EQ(CleanedSoundStore::maxBytes(), 5'000'000'000);

    fakeEntry("newer.vnclean", 600'000'000, 100s);
    fakeEntry("older.vnclean", 600'000'000, 200s);
    fakeEntry("oldest.vnclean", 300'000'000, 300s);
    // 600 + 600 + 300 million bytes is 1.5 GB, under the 5 GB limit, so nothing is removed.
    CleanedSoundStore::trimToLimit();
    EXPECT_EQ(CleanedSoundStore::usage().files, 3);

    // Lowered to 1 GB: the newest fits, the next does not, the smallest oldest one still does.
    CleanedSoundStore::setLimitReader([] { return 1; });
    // Trimming goes from newest to oldest and keeps each file that still fits, without stopping at
    // the first that does not: newer keeps 600 MB, older would reach 1.2 GB and goes, and oldest
    // brings the total kept to 900 MB.
    CleanedSoundStore::trimToLimit();
    EXPECT_TRUE(fs::exists(CleanedSoundStore::folder() / "newer.vnclean"));
    EXPECT_FALSE(fs::exists(CleanedSoundStore::folder() / "older.vnclean"));
    EXPECT_TRUE(fs::exists(CleanedSoundStore::folder() / "oldest.vnclean"));
}

TEST_F(CleanedSoundStoreTest, AnUnusableCacheFolderIsSilentlyIgnored) {
    // A regular file at the cache home's path means the folder can be neither created nor read.
    std::ofstream(home / "caches") << "a file where the cache folder should be";
    EXPECT_NO_THROW(CleanedSoundStore::save(audio(5), source, CleanupEngine::clean));
    EXPECT_FALSE(CleanedSoundStore::load(source, CleanupEngine::clean, 5));
    // Every call absorbs the filesystem errors: the save stores nothing, the load misses and usage
    // reports zero bytes in zero files.
    EXPECT_EQ(CleanedSoundStore::usage(), CleanedSoundStore::Usage{});
    EXPECT_NO_THROW(CleanedSoundStore::trimToLimit());
    EXPECT_NO_THROW(CleanedSoundStore::removeAll());
}

} // namespace
} // namespace oskel
