/*
 * Tests SettingsStore, which keeps preferences as flat dotted keys in a JSON file through a
 * QSettings format, and its readOnly reader that returns a MemoryPrefStore. Values of every kind
 * are round-tripped and read back three ways. A damaged file, or anything at the path other than a
 * small regular file, is moved to a ".unreadable" copy, and the store starts empty. Other tests
 * cover a single bad value being ignored, folder and file permissions, writes deferred to the
 * event loop, folders that cannot be written, and another process replacing the file. Each test
 * gets a fresh TempDir from the fixture.
 */
#include "AppTestEnvironment.hpp"
#include "Kit/SettingsStore.hpp"
#include "TestSupport.hpp"

#include <QSettings>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace oskel;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parent folders first, so tests can write the file after wiping the config
// folder.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

struct SettingsStoreTest : ::testing::Test {
    test::TempDir dir;
    // Lies inside the fixture's temporary folder, so every test starts with no file.
    fs::path file = dir / "config" / "com.tidewell.vantor" / "preferences.json";
};

// Includes zero, high bytes, a quote and a backslash, none of which a JSON string could carry as
// they are.
const PrefBytes someBytes{0, 1, 2, 0xfe, 0xff, '"', '\\'};

} // namespace

TEST_F(SettingsStoreTest, EveryKindRoundTripsThroughTheFile) {
    {
        // Scoped so this store is destroyed before the fresh one below reads the file.
        SettingsStore store(file);
        store.set("Vantor.general.reopenLastRecording.v1", true);
        store.set("Vantor.general.cleanOnOpen.v1", false);
        store.set("Vantor.storage.cleanedSoundLimitGB.v1", 5);
        // 2^53, that is 9007199254740992, the largest integer a double holds exactly; it must come
        // back as the same integer.
        store.set("Vantor.test.big.v1", std::int64_t{1} << 53);
        store.set("Vantor.test.double.v1", 0.125);
        store.set("Vantor.general.startPage.v1", "compare");
        // The text "false" must stay a string and not turn into a boolean.
        store.set("Vantor.test.falseText.v1", "false");
        store.set("Vantor.test.unicode.v1", "Café 录音 \"quoted\"\n");
        store.set("Vantor.export.folder.v1", someBytes);
        store.set("Vantor.test.gone.v1", "x");
        store.remove("Vantor.test.gone.v1");
        // Forces the write now rather than on a later event-loop turn.
        store.sync();
        EXPECT_EQ(store.status(), QSettings::NoError);
    }
    // Read back by a fresh store ...
    SettingsStore again(file);
    EXPECT_EQ(again.get("Vantor.general.reopenLastRecording.v1"), PrefValue(true));
    EXPECT_EQ(again.get("Vantor.general.cleanOnOpen.v1"), PrefValue(false));
    EXPECT_EQ(again.get("Vantor.storage.cleanedSoundLimitGB.v1"), PrefValue(5));
    EXPECT_EQ(again.get("Vantor.test.big.v1"), PrefValue(std::int64_t{1} << 53));
    EXPECT_EQ(again.get("Vantor.test.double.v1"), PrefValue(0.125));
    EXPECT_EQ(again.get("Vantor.general.startPage.v1"), PrefValue("compare"));
    EXPECT_EQ(again.get("Vantor.test.falseText.v1"), PrefValue("false"));
    EXPECT_EQ(again.get("Vantor.test.unicode.v1"), PrefValue("Café 录音 \"quoted\"\n"));
    EXPECT_EQ(again.get("Vantor.export.folder.v1"), PrefValue(someBytes));
    EXPECT_FALSE(again.contains("Vantor.test.gone.v1"));

    // ... by a plain QSettings in the same format, which sees no groups ...
    QSettings plain(QString::fromStdString(file.native()), SettingsStore::jsonFormat());
    // Dotted keys are not split into groups: each whole key stands at the top level.
    EXPECT_TRUE(plain.childGroups().isEmpty());
    EXPECT_TRUE(plain.allKeys().contains("Vantor.general.startPage.v1"));

    // ... and by an independent JSON reader: kinds are kept, dotted keys are flat.
    const json stored = json::parse(readText(file));
    ASSERT_TRUE(stored.is_object());
    // Ten keys were set and one of them removed, leaving 9 members.
    EXPECT_EQ(stored.size(), 9u);
    EXPECT_TRUE(stored["Vantor.general.reopenLastRecording.v1"].is_boolean());
    EXPECT_TRUE(stored["Vantor.test.falseText.v1"].is_string());
    EXPECT_EQ(stored["Vantor.test.falseText.v1"], "false");
    EXPECT_TRUE(stored["Vantor.storage.cleanedSoundLimitGB.v1"].is_number_integer());
    EXPECT_EQ(stored["Vantor.test.double.v1"], 0.125);
    // Bytes are stored as an object whose only member, "$data", holds their Base64 form.
    EXPECT_EQ(stored["Vantor.export.folder.v1"], (json{{"$data", "AAEC/v8iXA=="}}));
}

TEST_F(SettingsStoreTest, UnreadableFilesStartFromDefaultsAndAreKeptAside) {
    // A fixed seed makes the noise the same on every run.
    std::mt19937 random(3);
    std::string noise(4096, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    // 10000 opening and 10000 closing brackets, a nesting far deeper than any preference file.
    std::string nested(10000, '[');
    nested += std::string(10000, ']');
    // A file of just over 20 MB that is otherwise valid JSON.
    std::string huge = "{\"Vantor.test.v1\": \"" + std::string(20 * 1024 * 1024, 'x') + "\"}";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"random bytes", noise},
        {"truncated JSON", R"({"Vantor.general.startPage.v1": "comp)"},
        {"an array", R"(["Vantor.general.startPage.v1"])"},
        {"deeply nested arrays", "{\"a\": " + nested + "}"},
        {"20 MB", huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so the aside copy checked below is this case's
        // own.
        fs::remove_all(dir / "config");
        writeText(file, c.text);
        {
            SettingsStore store(file);
            EXPECT_FALSE(store.contains("Vantor.general.startPage.v1"));
            EXPECT_FALSE(store.contains("Vantor.test.v1"));
            store.set("Vantor.general.startPage.v1", "batch");
            store.sync();
        }
        // The set-aside copy sits beside the file with ".unreadable" appended and holds the
        // original bytes unchanged.
        const fs::path aside = file.string() + ".unreadable";
        ASSERT_TRUE(fs::exists(aside));
        EXPECT_EQ(readText(aside), c.text);
        // The first write makes a good file again.
        EXPECT_EQ(json::parse(readText(file)), (json{{"Vantor.general.startPage.v1", "batch"}}));
    }
}

// What lies at the path and is no small regular file is never read: a FIFO blocked the window and `clean`
// (SIGTERM unheard), a link to /dev/zero grew past 3 GB. It is moved aside, the preferences start empty, and
// the first write makes a good file.
TEST_F(SettingsStoreTest, SomethingOtherThanASmallFileIsSetAsideUnread) {
    // Each case makes a different non-regular or oversized thing at the preferences path.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
        {"a link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
             fs::create_symlink(dir / "fifo", file);
         }},
        {"a file of 17 MB", [&] { fs::resize_file((writeText(file, "{"), file), 17 << 20); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(dir / "config");
        fs::remove(dir / "fifo");
        fs::create_directories(file.parent_path());
        make();
        // Opened on another thread, so a store that blocked on a FIFO could not hang the test
        // itself.
        auto opening = std::async(std::launch::async, [&] {
            SettingsStore store(file);
            const bool empty = store.keys().empty();
            store.set("Vantor.general.startPage.v1", "batch");
            store.sync();
            return empty;
        });
        // If the store is still blocked after 20 s, the case fails; opening each FIFO for writing
        // without blocking then releases a reader stuck in open, so get() can return.
        if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting";
            for (const fs::path& fifo : {file, dir / "fifo"})
                if (const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0)
                    ::close(writer);
        }
        EXPECT_TRUE(opening.get());
        // symlink_status looks at the aside entry itself, so a link set aside counts even though
        // its target is not a regular file.
        EXPECT_TRUE(fs::exists(fs::symlink_status(file.string() + ".unreadable")));
        EXPECT_EQ(json::parse(readText(file)), (json{{"Vantor.general.startPage.v1", "batch"}}));
    }
}

TEST_F(SettingsStoreTest, AnUnreadableValueIsIgnoredAloneAndTheOthersStand) {
    struct Case {
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"null", "null"},
        {"an array", "[1, 2]"},
        {"bytes that are not Base64", R"({"$data": "not base64!"})"},
        {"an object of another kind", R"({"nested": 1})"},
        {"bytes beside another member", R"({"$data": "AAE=", "x": 1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "config");
        // Only the middle value is bad; the values on either side of it must still be read.
        writeText(file, std::string(R"({"Vantor.storage.cleanedSoundLimitGB.v1": 5, "Vantor.bad.v1": )") +
                            c.value + R"(, "Vantor.general.startPage.v1": "compare"})");
        // Both the one-time reader and the full store must apply the same per-value rule.
        for (const bool readOnly : {true, false}) {
            SCOPED_TRACE(readOnly ? "read only" : "the store");
            const MemoryPrefStore once = SettingsStore::readOnly(file);
            SettingsStore store(file);
            const PrefStore& read = readOnly ? static_cast<const PrefStore&>(once) : store;
            EXPECT_EQ(read.get("Vantor.storage.cleanedSoundLimitGB.v1"), PrefValue(5));
            EXPECT_EQ(read.get("Vantor.general.startPage.v1"), PrefValue("compare"));
            EXPECT_FALSE(read.contains("Vantor.bad.v1"));
        }
        // The file as a whole parses, so it is not set aside.
        EXPECT_FALSE(fs::exists(file.string() + ".unreadable"));
    }
}

TEST_F(SettingsStoreTest, OnlyTheNewestUnparsableFileIsKept) {
    // The third text repeats the second, byte for byte.
    const std::string texts[] = {"{ first damage", "{ second damage", "{ second damage"};
    for (const auto& text : texts) {
        writeText(file, text);
        SettingsStore store(file);
        store.set("Vantor.general.startPage.v1", "batch");
        store.sync();
    }
    // The second replaced the first's copy; the third, the same bytes, was not kept again.
    EXPECT_EQ(readText(file.string() + ".unreadable"), "{ second damage");
    EXPECT_FALSE(fs::exists(file.string() + ".unreadable-2"));
}

TEST_F(SettingsStoreTest, PreferencesLieInAFolderOfTheUserAlone) {
    writeText(file, "{}");
    // Folder and file start open to everyone; the store must tighten both.
    fs::permissions(file, fs::perms::all);
    fs::permissions(file.parent_path(), fs::perms::all);
    {
        SettingsStore store(file);
        store.set("Vantor.general.startPage.v1", "batch");
        store.sync();
    }
    struct stat info {};
    // lstat checks the entries themselves without following links.
    ASSERT_EQ(::lstat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(json::parse(readText(file)), (json{{"Vantor.general.startPage.v1", "batch"}}));
}

// No sync() needed: QSettings writes on a later event-loop turn.
TEST_F(SettingsStoreTest, WritesLandOnALaterEventLoopTurn) {
    SettingsStore store(file);
    store.set("Vantor.general.reopenLastRecording.v1", true);
    // Right after set, nothing has been written yet.
    EXPECT_FALSE(fs::exists(file));
    // waitFor turns the event loop, which is when the deferred write lands.
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(file); }));
    EXPECT_EQ(json::parse(readText(file)), (json{{"Vantor.general.reopenLastRecording.v1", true}}));
}

TEST_F(SettingsStoreTest, AnEmptyOrMissingFileIsNotUnreadable) {
    // Empty text, blanks only, and an empty object all count as no preferences, not as damage.
    for (const char* text : {"", "  \n", "{}"}) {
        fs::remove_all(dir / "config");
        writeText(file, text);
        SettingsStore store(file);
        store.set("Vantor.general.cleanOnOpen.v1", true);
        store.sync();
        EXPECT_FALSE(fs::exists(file.string() + ".unreadable")) << '"' << text << '"';
    }
}

TEST_F(SettingsStoreTest, AConfigFolderThatCannotBeWrittenLosesWritesSilently) {
    // Root may write anywhere; a file where the folder should be stops everyone.
    writeText(dir / "config", "not a folder");
    SettingsStore store(file);
    store.set("Vantor.general.cleanOnOpen.v1", true);
    EXPECT_EQ(store.get("Vantor.general.cleanOnOpen.v1"), PrefValue(true)); // this run still sees it
    store.sync();
    // The failed write shows only in status(); set and get raise no error.
    EXPECT_NE(store.status(), QSettings::NoError);
    // The blocking file is left in place, not replaced by a folder.
    EXPECT_TRUE(fs::is_regular_file(dir / "config"));

    // Root ignores folder permissions, so this part runs only for other users.
    if (::geteuid() != 0) {
        const fs::path locked = dir / "locked";
        fs::create_directories(locked);
        ::chmod(locked.c_str(), 0555);
        SettingsStore lockedStore(locked / "preferences.json");
        lockedStore.set("Vantor.general.cleanOnOpen.v1", true);
        lockedStore.sync();
        EXPECT_FALSE(fs::exists(locked / "preferences.json"));
        ::chmod(locked.c_str(), 0755);
    }
}

// Another process replacing the file while this one writes: the file always parses.
TEST_F(SettingsStoreTest, ConcurrentWritersLeaveAFileThatParses) {
    fs::create_directories(file.parent_path());
    // A shell loop writes each version to a ".other" file and renames it over the preferences, 300
    // times.
    const std::string other = "for i in $(seq 1 300); do printf '{\"Vantor.other.v1\": %d}' $i > '" +
                              file.string() +
                              ".other';"
                              " mv '" +
                              file.string() + ".other' '" + file.string() + "'; done";
    test::CommandResult result;
    // The other writer runs on its own thread while this store writes and syncs 300 times.
    std::thread writer([&] { result = test::runCommand(other); });
    SettingsStore store(file);
    for (int i = 0; i < 300; ++i) {
        store.set("Vantor.mine.v1", i);
        store.sync();
    }
    writer.join();
    ASSERT_EQ(result.status, 0);
    // A last sync after the other writer stops; json::parse throws if the file that remains does
    // not parse.
    store.sync();
    const json stored = json::parse(readText(file));
    EXPECT_TRUE(stored.is_object());
}
