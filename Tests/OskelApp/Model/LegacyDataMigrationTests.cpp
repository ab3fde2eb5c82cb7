/*
 * Tests the one-time import of an earlier Oskel install into Vantor, run by prepareMigration on a
 * model built from a test Storage. It checks which earlier preferences are copied, that values
 * Vantor already holds win, and that the Oskel data folder is moved whole or merged entry by
 * entry. The flag Vantor.importedOskelData must be written last, and only on success. A second
 * launch or capture mode must import nothing. The earlier preferences file is only ever read: a
 * damaged one is neither repaired nor backed up.
 */
#include "Files/Bookmark.hpp"
#include "Kit/SettingsStore.hpp"
#include "Model/LegacyDataMigration.hpp"
#include "StoredModel.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// Encodes a session list holding one session with the given name, so a test can tell from the name
// which folder's list was loaded.
std::string sessionsNamed(const std::string& name) {
    return SavedSession::encodeList(
        std::vector{SavedSession::make(Bookmark::make("/srv/" + name), name, SoundSettings::natural)});
}

} // namespace

// Vantor.* keys and SUEnableAutomaticChecks are copied unless Vantor already holds them.
// SULastCheckTime, the window frame and Oskel.importedModels must not be copied.
TEST(LegacyDataMigration, CopiesChosenPreferencesMovesTheFolderAndSetsTheFlagLast) {
    Storage storage;
    {
        // The earlier version's preferences, in the same file format.
        SettingsStore earlier(storage.earlierPreferences());
        earlier.set("Vantor.general.cleanOnOpen.v1", true);
        earlier.set("Vantor.listening.matchVolume.v1", false);
        earlier.set("Vantor.export.destination.v1", "folder");
        earlier.set("SUEnableAutomaticChecks", true);
        earlier.set("SULastCheckTime", 5.0);
        earlier.set("NSWindow Frame main", "0 0 800 600");
        earlier.set("Oskel.importedModels", true);
        earlier.sync();
    }
    // Vantor already holds this key, so the earlier "folder" value must not replace it.
    storage.defaults->memory.set("Vantor.export.destination.v1", "nextToOriginal");
    writeFile(storage.dataHome() / "Oskel" / "sessions.json", sessionsNamed("old.wav"));
    writeFile(storage.dataHome() / "Oskel" / "Models" / "weights.bin", "w");

    auto model = storage.makeModel();
    // Before migration the list still lives in the old folder, so nothing is shown.
    EXPECT_TRUE(model->sessions().empty());
    // Clearing the write log leaves only prepareMigration's writes, so the last-write check below
    // sees just the import.
    storage.defaults->writes.clear();
    model->prepareMigration();

    const auto& d = *storage.defaults;
    EXPECT_EQ(d.get("Vantor.listening.matchVolume.v1"), PrefValue(false));
    // The model wrote this one when it was made, before the import: Vantor's value stays.
    EXPECT_EQ(d.get("Vantor.general.cleanOnOpen.v1"), PrefValue(false));
    EXPECT_EQ(d.get("Vantor.export.destination.v1"), PrefValue("nextToOriginal")) << "Vantor's value stays";
    EXPECT_EQ(d.get("SUEnableAutomaticChecks"), PrefValue(true));
    EXPECT_FALSE(d.contains("SULastCheckTime"));
    EXPECT_FALSE(d.contains("NSWindow Frame main"));
    EXPECT_FALSE(d.contains("Oskel.importedModels"));
    ASSERT_FALSE(d.writes.empty());
    // The flag is the final write, so a failure part-way leaves it unset and the import is tried
    // again on the next launch.
    EXPECT_EQ(d.writes.back().first, "Vantor.importedOskelData");
    EXPECT_EQ(d.get("Vantor.importedOskelData"), PrefValue(true));

    // The old folder became Vantor's, and the list brought with it is shown at once.
    EXPECT_FALSE(fs::exists(storage.dataHome() / "Oskel"));
    EXPECT_TRUE(fs::exists(storage.folder() / "Models" / "weights.bin"));
    ASSERT_EQ(model->sessions().size(), 1u);
    EXPECT_EQ(model->sessions().front().name, "old.wav");
    EXPECT_FALSE(model->errorMessage());

    // A second launch does nothing, even when an Oskel folder appears again.
    writeFile(storage.dataHome() / "Oskel" / "sessions.json", sessionsNamed("again.wav"));
    storage.defaults->writes.clear();
    // A new model on the same storage sees the flag already set and must neither move the new
    // Oskel folder nor rewrite the flag.
    storage.makeModel()->prepareMigration();
    EXPECT_TRUE(fs::exists(storage.dataHome() / "Oskel" / "sessions.json"));
    // Vantor's list still holds old.wav from the first import, not again.wav.
    EXPECT_EQ(SavedSession::decodeList(readFile(storage.sessionsFile())).front().name, "old.wav");
    for (const auto& [key, value] : storage.defaults->writes)
        EXPECT_NE(key, "Vantor.importedOskelData");
}

// With no earlier data, the only write is the flag, and no Vantor data folder is created.
TEST(LegacyDataMigration, NothingToImportStillSetsTheFlag) {
    Storage storage;
    auto model = storage.makeModel();
    storage.defaults->writes.clear();
    model->prepareMigration();
    ASSERT_EQ(storage.defaults->writes.size(), 1u);
    EXPECT_EQ(storage.defaults->writes.front().first, "Vantor.importedOskelData");
    EXPECT_FALSE(fs::exists(storage.folder()));
    EXPECT_FALSE(model->errorMessage());
    // The earlier version's preferences are only read: no folder is made for them.
    EXPECT_FALSE(fs::exists(storage.earlierPreferences().parent_path()));
}

TEST(LegacyDataMigration, TheEarlierPreferencesAreOnlyRead) {
    Storage storage;
    // Damaged: read as empty, left as it is, and no copy put aside beside it.
    writeFile(storage.earlierPreferences(), "{\"Vantor.listening.matchVolume.v1\": fal");
    auto model = storage.makeModel();
    model->prepareMigration();
    EXPECT_EQ(storage.defaults->get("Vantor.importedOskelData"), PrefValue(true));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(storage.earlierPreferences().parent_path()))
        names.push_back(entry.path().filename().string());
    // Only preferences.json remains beside it: no backup or renamed copy was made.
    EXPECT_EQ(names, std::vector<std::string>{"preferences.json"});
    EXPECT_EQ(readFile(storage.earlierPreferences()), "{\"Vantor.listening.matchVolume.v1\": fal");
}

// When both folders exist, Vantor's sessions.json stays and the old one is left where it was.
// Entries Vantor lacks, the Models folder and notes.txt, are moved out of the old folder.
TEST(LegacyDataMigration, WithBothFoldersOnlyEntriesVantorLacksMoveOver) {
    Storage storage;
    const fs::path old = storage.dataHome() / "Oskel";
    writeFile(old / "sessions.json", sessionsNamed("old.wav"));
    writeFile(old / "Models" / "weights.bin", "w");
    writeFile(old / "notes.txt", "n");
    writeFile(storage.sessionsFile(), sessionsNamed("mine.wav"));

    auto model = storage.makeModel();
    model->prepareMigration();
    EXPECT_EQ(model->sessions().front().name, "mine.wav");
    EXPECT_EQ(SavedSession::decodeList(readFile(old / "sessions.json")).front().name, "old.wav");
    EXPECT_TRUE(fs::exists(storage.folder() / "Models" / "weights.bin"));
    EXPECT_TRUE(fs::exists(storage.folder() / "notes.txt"));
    EXPECT_FALSE(fs::exists(old / "notes.txt"));
}

// There are two ways to break the move: a file standing where the old folder belongs, and a file
// where the data home belongs. Each must show a non-empty error, leave the flag unset and leave
// the session list unread.
TEST(LegacyDataMigration, AFailureIsShownLeavesTheFlagUnsetAndTheListUnread) {
    struct Case {
        const char* name;
        std::function<void(const Storage&)> spoil;
    };
    const Case cases[] = {
        {"the old folder cannot be listed",
         [](const Storage& s) {
             writeFile(s.dataHome() / "Oskel", "a file, not a folder");
             fs::create_directories(s.folder());
         }},
        {"the data folder cannot be made",
         [](const Storage& s) {
             fs::remove_all(s.dataHome());
             writeFile(s.dataHome(), "a file where the data folder belongs");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Storage storage;
        auto model = storage.makeModel();
        // Written after the model is made, so it would appear only if migration reloaded the list.
        writeFile(storage.sessionsFile(), sessionsNamed("late.wav"));
        c.spoil(storage);
        model->prepareMigration();
        ASSERT_TRUE(model->errorMessage());
        EXPECT_FALSE(model->errorMessage()->empty());
        EXPECT_FALSE(storage.defaults->contains("Vantor.importedOskelData"));
        EXPECT_TRUE(model->sessions().empty()) << "the list is not read again";
    }
}

// In capture mode, prepareMigration writes no preference and leaves the old folder in place.
TEST(LegacyDataMigration, CapturingImportsNothing) {
    Storage storage;
    writeFile(storage.dataHome() / "Oskel" / "sessions.json", sessionsNamed("old.wav"));
    ScopedArguments capturing({"--capture-workspace"});
    auto model = storage.makeModel();
    model->prepareMigration();
    EXPECT_TRUE(storage.defaults->writes.empty());
    EXPECT_TRUE(fs::exists(storage.dataHome() / "Oskel"));
}
