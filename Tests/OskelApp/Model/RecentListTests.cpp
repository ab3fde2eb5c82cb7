/*
 * Tests the model's Recent list. Remembering a recording puts it at the top, and a list saved from
 * then on holds at most fifty entries. The list is kept in a JSON file with a backup, and both
 * files and their folder are open to the owner alone. Opening an entry whose file is gone,
 * reopening the newest entry at launch, and removing entries together with their cached sound are
 * all covered. So is recovery from a list file that does not decode, has damaged entries, is not a
 * small regular file, or cannot be saved. Each test gets its own Storage, and the list file is
 * prepared before makeModel, because the model reads the file when it is made.
 */
#include "Cache/CleanedSoundStore.hpp"
#include "Files/Bookmark.hpp"
#include "SettleJobs.hpp"
#include "StoredModel.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// The expected messages below are compared word for word with errorMessage(), so any change to the
// app's wording must be made here too.
constexpr const char* unreadableSessions =
    "Saved sessions could not be read. Your recordings have not been changed.";
constexpr const char* rememberFailed = "The recording is ready, but its session settings could not be saved.";
constexpr const char* removeFailed =
    "The Recent list could not be saved. Your recordings have not been changed.";
constexpr const char* unavailable =
    "That recording has moved or is unavailable. Choose it again to reconnect it.";

// Gives the path a few bytes of content so the file exists, and returns the path so calls can be
// nested inside other calls.
fs::path touch(const fs::path& file) {
    writeFile(file, "RIFF");
    return file;
}

// Default settings that differ only in noise, so an equality check shows which remember's settings
// ended up on an entry.
SoundSettings settingsWithNoise(double noise) {
    SoundSettings s;
    s.noise = noise;
    return s;
}

// Reduces entries to their names, so that order checks read as plain lists of strings.
std::vector<std::string> names(const std::vector<SavedSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions)
        out.push_back(s.name);
    return out;
}

} // namespace

TEST(RecentList, RememberingMovesAFileToTheTopWithANewIdAndKeepsTheFileInStep) {
    Storage storage;
    auto model = storage.makeModel();
    const fs::path a = touch(storage.dir / "a.wav"), b = touch(storage.dir / "b.wav");
    model->rememberSession(a, settingsWithNoise(10));
    model->rememberSession(b, settingsWithNoise(20));
    // After remembering a and then b, the newest entry is at the front, so back() is a.
    const Uuid firstId = model->sessions().back().id;
    const Date firstTime = model->sessions().back().modified;

    // The same file by another spelling of its path.
    model->rememberSession(storage.dir / "sub" / ".." / "a.wav", settingsWithNoise(30));
    // The path through "sub/.." names the same file as a, so a moves to the top instead of being
    // added a second time.
    ASSERT_EQ(names(model->sessions()), (std::vector<std::string>{"a.wav", "b.wav"}));
    const SavedSession& top = model->sessions().front();
    // Moving an entry to the top gives it a new id rather than keeping the old one.
    EXPECT_NE(top.id, firstId);
    EXPECT_GE(top.modified, firstTime);
    EXPECT_EQ(top.settings, settingsWithNoise(30));
    // The resolved path is normalised before the comparison, so the test holds whichever spelling
    // the bookmark keeps.
    EXPECT_EQ(Bookmark::resolve(top.bookmark)->lexically_normal(), a);

    // The file is the list in memory, as a reader of the format sees it.
    EXPECT_EQ(SavedSession::decodeList(readFile(storage.sessionsFile())), model->sessions());
    // Checks the raw JSON as another reader would see it: an array whose entries carry the id as a
    // string, the name, and modified as a floating-point number.
    const auto json = nlohmann::json::parse(readFile(storage.sessionsFile()));
    ASSERT_TRUE(json.is_array());
    EXPECT_EQ(json[0]["id"], top.id.string());
    EXPECT_EQ(json[0]["name"], "a.wav");
    EXPECT_TRUE(json[0]["modified"].is_number_float());
    // The backup holds the file as it stood before the last save.
    EXPECT_EQ(SavedSession::decodeList(readFile(storage.backupFile())).size(), 2u);
    // Both name the user's recordings: files and folder of the user alone.
    for (const fs::path& file :
         {storage.sessionsFile(), storage.backupFile(), storage.sessionsFile().parent_path()}) {
        // lstat checks a link itself rather than what it points to.
        struct stat info {};
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        // Only the permission bits are compared: 0700 for the folder and 0600 for each file.
        EXPECT_EQ(info.st_mode & 0777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << file;
    }
    // The backup still lists b before a, which is the list as it stood before the third remember.
    EXPECT_EQ(names(SavedSession::decodeList(readFile(storage.backupFile()))),
              (std::vector<std::string>{"b.wav", "a.wav"}));

    // A new model reads it back as it was.
    EXPECT_EQ(storage.makeModel()->sessions(), model->sessions());
}

TEST(RecentList, KeepsFiftyAfterARememberButTakesALongerFileWhole) {
    Storage storage;
    std::vector<SavedSession> sixty;
    // Sixty entries are written straight to the file, more than the model keeps after a remember.
    for (int i = 0; i < 60; ++i)
        sixty.push_back(SavedSession::make(Bookmark::make(storage.dir / ("old" + std::to_string(i) + ".wav")),
                                           "old" + std::to_string(i) + ".wav", SoundSettings::natural));
    writeFile(storage.sessionsFile(), SavedSession::encodeList(sixty));
    auto model = storage.makeModel();
    EXPECT_EQ(model->sessions(), sixty) << "no limit, no sorting, no check when reading";

    // One remember trims the list: new.wav plus old0 through old48 makes 1 + 49 = 50 entries, so
    // old49 through old59 are dropped.
    model->rememberSession(touch(storage.dir / "new.wav"), SoundSettings::natural);
    ASSERT_EQ(model->sessions().size(), 50u);
    EXPECT_EQ(model->sessions().front().name, "new.wav");
    EXPECT_EQ(model->sessions().back().name, "old48.wav");

    // The 51st different recording drops the oldest.
    Storage fresh;
    auto counted = fresh.makeModel();
    // i runs from 0 to 50, which is 51 remembers of paths that are never created, so the file does
    // not need to exist. take0 falls off the end, leaving take50 at the front and take1 at the
    // back.
    for (int i = 0; i <= 50; ++i)
        counted->rememberSession(fresh.dir / ("take" + std::to_string(i) + ".wav"), SoundSettings::natural);
    ASSERT_EQ(counted->sessions().size(), 50u);
    EXPECT_EQ(counted->sessions().front().name, "take50.wav");
    EXPECT_EQ(counted->sessions().back().name, "take1.wav");
}

TEST(RecentList, AnEntryWhoseFileIsGoneStaysAndOpeningItSaysSoUnlessQuiet) {
    Storage storage;
    auto model = storage.makeModel();
    std::vector<fs::path> opened;
    // Records the paths that would be opened instead of opening anything, so the test can check
    // whether an open was attempted.
    model->openFile = [&](const fs::path& file) { opened.push_back(file); };

    const fs::path gone = touch(storage.dir / "gone.wav");
    model->rememberSession(gone, settingsWithNoise(5));
    // The file is deleted after it was remembered, and the next remember still keeps its entry.
    fs::remove(gone);
    model->rememberSession(touch(storage.dir / "other.wav"), settingsWithNoise(6));
    ASSERT_EQ(names(model->sessions()), (std::vector<std::string>{"other.wav", "gone.wav"}));

    // A bookmark made on a Mac (arbitrary bytes) never resolves.
    SavedSession foreign = model->sessions().back();
    // The bookmark is replaced with bytes that cannot resolve to any file.
    foreign.bookmark = {'b', 'o', 'o', 'k', 0x00, 0x02, 0xff, 0x10};

    // Each unresolvable entry is opened both quietly and not quietly. A quiet open sets no
    // message, and neither kind calls openFile or applies the entry's settings.
    for (const SavedSession& entry : {model->sessions().back(), foreign}) {
        for (bool quietly : {true, false}) {
            SCOPED_TRACE(quietly ? "quietly" : "not quietly");
            // Clears the message first, so each round checks only its own message.
            model->clearError();
            model->openSession(entry, quietly);
            EXPECT_EQ(model->errorMessage(),
                      quietly ? std::nullopt : std::optional<std::string>(unavailable));
            EXPECT_TRUE(opened.empty());
            EXPECT_EQ(model->sound(), SoundSettings::natural) << "settings unchanged";
            EXPECT_EQ(model->sessions().size(), 2u);
        }
    }

    // An entry whose file is there applies its settings, then opens the file (which may still refuse).
    model->setIsExporting(true);
    model->openSession(model->sessions().front(), false);
    EXPECT_EQ(model->sound(), settingsWithNoise(6));
    EXPECT_EQ(opened, std::vector<fs::path>{storage.dir / "other.wav"});
}

TEST(RecentList, ReopensTheNewestEntryAtLaunchOnlyWhenAsked) {
    struct Case {
        const char* name;
        bool asked;
        Phase phase;
        bool exporting;
        bool listed;
        bool newestExists;
        bool opens;
    };
    // The first case is the only one that opens a file; each of the other cases changes a single
    // condition from it.
    const Case cases[] = {
        {"asked, idle, listed", true, Phase::empty(), false, true, true, true},
        {"not asked", false, Phase::empty(), false, true, true, false},
        {"a file is already opening", true, Phase::loading(), false, true, true, false},
        {"an export runs", true, Phase::empty(), true, true, true, false},
        {"empty list", true, Phase::empty(), false, false, true, false},
        {"newest file gone", true, Phase::empty(), false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Storage storage;
        auto model = storage.makeModel();
        std::vector<fs::path> opened;
        model->openFile = [&](const fs::path& file) { opened.push_back(file); };
        if (c.listed) {
            model->rememberSession(touch(storage.dir / "older.wav"), SoundSettings::natural);
            const fs::path newest = touch(storage.dir / "newest.wav");
            // newest.wav is remembered last so it sits at the front of the list. When newestExists
            // is false it is deleted, and the older entry is not tried in its place.
            model->rememberSession(newest, SoundSettings::studio);
            if (!c.newestExists) fs::remove(newest);
        }
        model->setReopensLastRecording(c.asked);
        model->setPhase(c.phase);
        model->setIsExporting(c.exporting);
        model->reopenLastRecordingIfAsked();
        EXPECT_EQ(opened,
                  c.opens ? std::vector<fs::path>{storage.dir / "newest.wav"} : std::vector<fs::path>{});
        EXPECT_FALSE(model->errorMessage()) << "reopening is always quiet";
    }
}

TEST(RecentList, RemovingDropsEntriesWithTheirCachedSoundAndClearingEmptiesTheCache) {
    Storage storage;
    auto model = storage.makeModel();
    const fs::path a = touch(storage.dir / "a.wav"), b = touch(storage.dir / "b.wav"),
                   c = touch(storage.dir / "c.wav");
    for (const auto& file : {a, b, c})
        model->rememberSession(file, SoundSettings::natural);
    // The cache folder is shared, and stray.cleaned belongs to no entry, so it shows whether
    // removal reaches beyond the removed entries.
    const fs::path cacheFolder = CleanedSoundStore::folder();
    const fs::path stray = touch(cacheFolder / "stray.cleaned");

    // With the list ordered c, b, a, index 1 is b.
    model->removeSessions({model->sessions()[1].id});
    EXPECT_EQ(names(model->sessions()), (std::vector<std::string>{"c.wav", "a.wav"}));
    EXPECT_EQ(names(SavedSession::decodeList(readFile(storage.sessionsFile()))), names(model->sessions()));
    // The deletion runs as a job, so jobs must settle before the test checks that stray.cleaned
    // survived.
    ASSERT_TRUE(settleJobs()) << "the removed entries' files go on a job";
    EXPECT_TRUE(fs::exists(stray)) << "removing touches only the removed entries' cached sound";

    {
        // While --capture-workspace is among the arguments, clearSessions leaves both the list and
        // the cache as they are.
        ScopedArguments capturing({"--capture-workspace"});
        model->clearSessions();
        EXPECT_EQ(model->sessions().size(), 2u);
        EXPECT_TRUE(fs::exists(stray));
    }
    bool filesGone = false;
    // The callback runs once the cached files have been deleted, after the saved list has become
    // "[]".
    model->clearSessions([&] { filesGone = true; });
    EXPECT_TRUE(model->sessions().empty());
    EXPECT_EQ(readFile(storage.sessionsFile()), "[]");
    // The files go on a utility job, and the caller hears when they are gone.
    ASSERT_TRUE(waitFor([&] { return filesGone; }));
    EXPECT_FALSE(fs::exists(stray));
}

TEST(RecentList, AFileThatDoesNotDecodeIsReportedKeptAndBackedUpByTheNextSave) {
    // Ten MiB of pseudo-random bytes. The fixed seed 7 makes the content the same on every run.
    std::string garbage(10 * 1024 * 1024, '\0');
    std::mt19937 random(7);
    for (auto& ch : garbage)
        ch = static_cast<char>(random());
    const SavedSession good =
        SavedSession::make(Bookmark::make("/srv/take.wav"), "take.wav", SoundSettings::natural);
    // Encodes the good entry, parses it back, applies one change, and wraps the result in a
    // one-element array.
    const auto entryWith = [&](auto change) {
        auto json = nlohmann::json::parse(good.encode());
        change(json);
        return nlohmann::json::array({json}).dump();
    };
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "sessions, please"},
        {"a JSON object", "{\"sessions\": []}"},
        {"an entry missing its bookmark", entryWith([](auto& j) { j.erase("bookmark"); })},
        {"modified as a string", entryWith([](auto& j) { j["modified"] = "yesterday"; })},
        {"an id that is no UUID", entryWith([](auto& j) { j["id"] = "42"; })},
        {"10 MB of garbage", garbage},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        Storage storage;
        writeFile(storage.sessionsFile(), text);
        auto model = storage.makeModel();
        EXPECT_EQ(model->errorMessage(), unreadableSessions);
        EXPECT_TRUE(model->sessions().empty());
        EXPECT_EQ(readFile(storage.sessionsFile()), text) << "the file is untouched";
        // The copy set aside as ".unreadable" is compared only for the cases smaller than the 10
        // MiB one.
        if (text.size() < garbage.size()) {
            EXPECT_EQ(readFile(fs::path(storage.sessionsFile()) += ".unreadable"), text);
        }

        model->rememberSession(touch(storage.dir / "new.wav"), SoundSettings::natural);
        // The first save after a failed read backs up the untouched original text before writing
        // the new list.
        EXPECT_EQ(readFile(storage.backupFile()), text);
        EXPECT_EQ(SavedSession::decodeList(readFile(storage.sessionsFile())).size(), 1u);
    }

    // No file, or one that cannot be read: an empty list and no message.
    for (bool asFolder : {false, true}) {
        Storage storage;
        if (asFolder) fs::create_directories(storage.sessionsFile());
        auto model = storage.makeModel();
        EXPECT_TRUE(model->sessions().empty());
        EXPECT_FALSE(model->errorMessage());
    }
}

// One damaged entry costs only itself: the others are read, and the file as it was is kept aside once before
// the next save writes over it.
TEST(RecentList, ADamagedEntryIsSkippedAndTheFileKeptAsideOnce) {
    // Builds one encoded entry as JSON, so a single entry can be damaged within a list.
    const auto entry = [](const char* name) {
        return nlohmann::json::parse(
            SavedSession::make(Bookmark::make(std::string("/srv/") + name), name, SoundSettings::natural)
                .encode());
    };
    const std::vector<std::pair<const char*, std::function<void(nlohmann::json&)>>> damages = {
        {"modified as a string", [](auto& j) { j["modified"] = "yesterday"; }},
        {"no bookmark", [](auto& j) { j.erase("bookmark"); }},
        {"an id that is no UUID", [](auto& j) { j["id"] = "42"; }},
        {"settings that are no object", [](auto& j) { j["settings"] = 3; }},
        {"null", [](auto& j) { j = nullptr; }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        Storage storage;
        auto list = nlohmann::json::array({entry("a.wav"), entry("b.wav"), entry("c.wav")});
        // Damages only the middle entry, b.wav.
        damage(list[1]);
        const std::string text = list.dump();
        writeFile(storage.sessionsFile(), text);
        const fs::path aside = fs::path(storage.sessionsFile()) += ".unreadable";
        {
            auto model = storage.makeModel();
            EXPECT_EQ(names(model->sessions()), (std::vector<std::string>{"a.wav", "c.wav"}));
            EXPECT_EQ(model->errorMessage(), unreadableSessions);
            EXPECT_EQ(readFile(aside), text);
            model->rememberSession(touch(storage.dir / "d.wav"), SoundSettings::natural);
            model->rememberSession(touch(storage.dir / "e.wav"), SoundSettings::natural);
            // After two remembers, the saved list is e, d, a, c; the damaged entry is gone for
            // good.
            EXPECT_EQ(names(SavedSession::decodeList(readFile(storage.sessionsFile()))),
                      (std::vector<std::string>{"e.wav", "d.wav", "a.wav", "c.wav"}));
        }
        // Read again with the same damage: the copy is not made twice.
        writeFile(storage.sessionsFile(), text);
        // The model is made only so that it reads the damaged file again; the model itself is not
        // used.
        storage.makeModel();
        EXPECT_EQ(readFile(aside), text);
        // A second read of the same damage neither makes a numbered copy nor changes the first
        // one.
        EXPECT_FALSE(fs::exists(fs::path(storage.sessionsFile()) += ".unreadable-2"));
    }
}

// What lies at the list's path and is no list of ours (it waited for a writer at a FIFO, read a device
// without end, took gigabytes for a huge file) is moved aside unread; the list starts empty and is saved
// anew.
TEST(RecentList, SomethingOtherThanASmallFileIsSetAsideUnread) {
    // A FIFO, a link to an endless device, and a sparse file of 17 << 20 = 17,825,792 bytes. None
    // of them may be read as a list.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"a file of 17 MB", [](const fs::path& f) { fs::resize_file((writeFile(f, "["), f), 17 << 20); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        Storage storage;
        // The folder must exist before mkfifo, create_symlink or writeFile can put something at
        // the list's path.
        fs::create_directories(storage.folder());
        make(storage.sessionsFile());
        auto model = storage.makeModel();
        EXPECT_TRUE(model->sessions().empty());
        // Unlike a file that fails to decode, nothing here sets a message.
        EXPECT_FALSE(model->errorMessage());
        // symlink_status finds the moved link itself, wherever it points.
        EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path(storage.sessionsFile()) += ".unreadable")));
        model->rememberSession(touch(storage.dir / "a.wav"), SoundSettings::natural);
        EXPECT_EQ(SavedSession::decodeList(readFile(storage.sessionsFile())).size(), 1u);
    }
}

TEST(RecentList, ASaveThatFailsKeepsTheListInMemoryAndSaysWhich) {
    struct Case {
        const char* name;
        std::function<void(const Storage&)> spoil;
    };
    const Case cases[] = {
        // Works for any user, root included.
        {"the data folder's place is taken by a file",
         [](const Storage& s) {
             // A file in place of the folder makes every write under it fail, whatever the
             // privileges.
             fs::remove_all(s.folder());
             writeFile(s.folder(), "not a folder");
         }},
        {"the backup cannot be replaced",
         [](const Storage& s) { fs::create_directories(s.backupFile() / "inside"); }},
        {"a read-only data folder",
         [](const Storage& s) {
             fs::permissions(s.folder(), fs::perms::owner_read | fs::perms::owner_exec);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Root can write into a read-only folder, so that case is skipped for root.
        if (std::string(c.name) == "a read-only data folder" && geteuid() == 0)
            continue; // root writes anyway
        Storage storage;
        auto model = storage.makeModel();
        model->rememberSession(touch(storage.dir / "a.wav"), SoundSettings::natural);
        const std::string before = readFile(storage.sessionsFile());
        c.spoil(storage);

        model->rememberSession(touch(storage.dir / "b.wav"), SoundSettings::natural);
        // The remember still adds b to the list in memory and reports the failed save.
        EXPECT_EQ(model->errorMessage(), rememberFailed);
        EXPECT_EQ(model->sessions().size(), 2u);

        model->clearError();
        // The front entry is b, so removing it leaves a in memory even though the save fails.
        model->removeSessions({model->sessions().front().id});
        EXPECT_EQ(model->errorMessage(), removeFailed);
        EXPECT_EQ(names(model->sessions()), std::vector<std::string>{"a.wav"});
        // When the folder has been replaced by a file there is no list file to compare.
        if (fs::is_directory(storage.folder())) {
            EXPECT_EQ(readFile(storage.sessionsFile()), before);
        }
        // Gives back write permission so the folder can be cleaned up when the test ends.
        fs::permissions(storage.folder(), fs::perms::owner_all, fs::perm_options::add);
    }
}
