// The skin's icon in the desktop's launchers: the user's copy of the installed desktop entry, when it is
// written, kept, rewritten or removed, and what it never touches.

#include "AppTestEnvironment.hpp"
#include "Files/DesktopEntryOverride.hpp"
#include "Look/FinderIcon.hpp"
#include "Look/SkinStore.hpp"
#include "SkinTestSupport.hpp"
#include "TestSupport.hpp"

#include <QApplication>
#include <QCryptographicHash>
#include <QIcon>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace oskel;
namespace fs = std::filesystem;

namespace {

// Hex digest of the installed entry's bytes; the copy records it in its source key, so a change to
// the installed entry can be noticed.
std::string sha256(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// The project's entry with an action whose own icon must survive.
std::string projectEntry() {
    // Reads the installed entry from the source tree's resources and appends an action group with
    // its own Icon=, which the copy must leave as it is.
    return test::readFile(test::sourceDir() / "Resources" / "com.tidewell.vantor.desktop") +
           "Actions=Window;\n\n[Desktop Action Window]\nName=New Window\nExec=vantor\nIcon=window-new\n";
}

// A rewrite shows as a new inode when a file is replaced, or as a new modification time when it is
// written in place, so both are compared.
struct FileStamp {
    ino_t inode = 0;
    timespec modified{};
    bool operator==(const FileStamp& other) const {
        return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

FileStamp stamp(const fs::path& file) {
    struct stat info {};
    // A missing file gives the default stamp, so two stamps of missing files compare equal.
    if (::stat(file.c_str(), &info) != 0) return {};
    return {info.st_ino, info.st_mtim};
}

// Temporary data folders: the user's (XDG_DATA_HOME) and one system folder with the installed entry and the
// sky and wisteria pictures.
struct FinderIconTest : ::testing::Test {
    test::TempDir dir;
    fs::path userData = dir / "user";
    fs::path system = dir / "system";
    // dataHome is built from userData's c_str(), so userData must stay declared above it; the same
    // holds for systemFolders and dataDirs below.
    test::ScopedEnv dataHome{"XDG_DATA_HOME", userData.c_str()};
    // The empty folder comes first, so the installed entry is found only by going past the first
    // data folder.
    std::string systemFolders = (dir / "empty").native() + ":" + system.native();
    test::ScopedEnv dataDirs{"XDG_DATA_DIRS", systemFolders.c_str()};
    MemoryPrefStore defaults;

    // Only sky and wisteria get pictures; turquoise is left without one for the failure test.
    FinderIconTest() {
        install(projectEntry());
        picture(Skin::sky);
        picture(Skin::wisteria);
    }
    fs::path installed() const { return system / "applications" / FinderIcon::entryName; }
    fs::path copy() const { return FinderIcon::overridePath(); }
    void install(const std::string& text) const { test::writeFile(installed(), text); }
    // The file holds three letters rather than an image, and show still accepts it, as the tests
    // that set sky show.
    void picture(Skin skin) const {
        test::writeFile(system / "icons/hicolor/48x48/apps" /
                            ("com.tidewell.vantor." + std::string(rawValue(skin)) + ".png"),
                        "png");
    }
    // The record of the skin last shown, as FinderIcon wrote it into defaults, or nullopt when
    // there is none.
    std::optional<std::string> shown() const {
        const auto value = defaults.get(FinderIcon::shownKey);
        return value ? value->text() : std::nullopt;
    }
};

} // namespace

TEST_F(FinderIconTest, SettingASkinWritesACopyThatDiffersOnlyInTheThreeKeys) {
    // The copy goes into the applications folder under XDG_DATA_HOME and has the same file name as
    // the installed entry.
    EXPECT_EQ(FinderIcon::overridePath(), userData / "applications" / "com.tidewell.vantor.desktop");
    ASSERT_TRUE(FinderIcon::show(Skin::sky, defaults));
    EXPECT_EQ(shown(), "sky");
    const std::string entry = projectEntry();
    std::string expected = entry;
    const std::string icon = "Icon=com.tidewell.vantor\n";
    ASSERT_NE(expected.find(icon), std::string::npos);
    // Only the first Icon= line is replaced, which in this entry belongs to the main group; it
    // becomes three lines: the skin's icon, the skin's name and the installed entry's hash.
    expected.replace(expected.find(icon), icon.size(),
                     "Icon=com.tidewell.vantor.sky\nX-Vantor-IconSkin=sky\nX-Vantor-Source=" + sha256(entry) +
                         "\n");
    EXPECT_EQ(test::readFile(copy()), expected); // the action's Icon= included
    // The installed entry itself is never written.
    EXPECT_EQ(test::readFile(installed()), entry);

    if (!test::haveProgram("desktop-file-validate")) GTEST_SKIP() << "desktop-file-utils is needed";
    // desktop-file-validate exits 0 and prints nothing for a valid entry.
    const auto check = test::runCommand("desktop-file-validate '" + copy().native() + "' 2>&1");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "");
}

TEST_F(FinderIconTest, WritesOnlyWhenTheCopyIsMissingOrStale) {
    ASSERT_TRUE(FinderIcon::show(Skin::sky, defaults));
    struct Row {
        const char* name;
        std::function<void()> change;
        bool rewritten;
    };
    // The rows run in order against one copy, each change applied on top of the state the previous
    // row left.
    const Row rows[] = {
        {"nothing changed", [] {}, false},
        {"the copy was deleted", [&] { fs::remove(copy()); }, true},
        {"the record names another skin", [&] { defaults.set(FinderIcon::shownKey, "wisteria"); }, true},
        {"the record is gone", [&] { defaults.remove(FinderIcon::shownKey); }, true},
        {"the installed entry changed",
         [&] {
             std::string entry = projectEntry();
             // 14 is the length of the searched text, so the whole Exec value is replaced.
             entry.replace(entry.find("Exec=vantor %F"), 14, "Exec=vantor --new %F");
             install(entry);
         },
         true},
        {"the copy shows another skin", [&] { ASSERT_TRUE(FinderIcon::show(Skin::wisteria, defaults)); },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.change();
        const FileStamp before = stamp(copy());
        EXPECT_TRUE(FinderIcon::show(Skin::sky, defaults));
        // An unchanged stamp means show returned true without writing.
        EXPECT_EQ(stamp(copy()) == before, !row.rewritten);
        EXPECT_EQ(shown(), "sky");
        const std::string written = test::readFile(copy());
        EXPECT_EQ(DesktopEntryOverride::mainGroupValue(written, "Icon"), "com.tidewell.vantor.sky");
        // After each show the copy's Exec matches the installed entry's, so a change to the
        // installed entry is carried over.
        EXPECT_EQ(DesktopEntryOverride::mainGroupValue(written, "Exec"),
                  DesktopEntryOverride::mainGroupValue(test::readFile(installed()), "Exec"));
    }
}

TEST_F(FinderIconTest, GreenOrTheIconSettingOffRemovesTheCopyAndTheRecord) {
    auto stored = std::make_shared<MemoryPrefStore>();
    test::ApplicationLookGuard look;
    // The store writes its record into stored, not into the fixture's defaults.
    SkinStore store(stored);
    for (const SkinPreference own : {SkinPreference{Skin::green, AppearanceMode::light, true},
                                     SkinPreference{Skin::sky, AppearanceMode::light, false}}) {
        store.update({Skin::sky, AppearanceMode::light, true});
        ASSERT_TRUE(fs::exists(copy()));
        EXPECT_EQ(stored->get(FinderIcon::shownKey), PrefValue("sky"));
        // A green skin and a preference with the icon setting off both remove the copy and its
        // record.
        store.update(own);
        EXPECT_FALSE(fs::exists(copy())) << rawValue(own.skin);
        EXPECT_FALSE(stored->contains(FinderIcon::shownKey));
    }
    // A reset with no copy only removes the record.
    defaults.set(FinderIcon::shownKey, "sky");
    // Resetting with nullopt succeeds and drops the record even though no copy exists.
    EXPECT_TRUE(FinderIcon::show(std::nullopt, defaults));
    EXPECT_EQ(shown(), std::nullopt);
    EXPECT_FALSE(fs::exists(copy()));
}

TEST_F(FinderIconTest, NeverTouchesWhatTheUserPutThere) {
    const fs::path elsewhere = dir / "elsewhere.desktop";
    // Looks like ours, but a link's target may be anywhere.
    const std::string ourLooking = "[Desktop Entry]\nIcon=com.tidewell.vantor.sky\nX-Vantor-IconSkin=sky\n";
    struct Row {
        const char* name;
        std::function<void()> make;
        std::function<std::string()> state;
    };
    const Row rows[] = {
        {"the user's own copy", [&] { test::writeFile(copy(), "[Desktop Entry]\nName=Mine\nIcon=mine\n"); },
         [&] { return test::readFile(copy()); }},
        {"a link to a file elsewhere",
         [&] {
             test::writeFile(elsewhere, ourLooking);
             fs::create_directories(copy().parent_path());
             fs::create_symlink(elsewhere, copy());
         },
         [&] { return fs::read_symlink(copy()).native() + "|" + test::readFile(elsewhere); }},
        {"a folder", [&] { test::writeFile(copy() / "inside", "x"); },
         [&] { return std::to_string(fs::is_directory(copy())) + test::readFile(copy() / "inside"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty user data folder and no outside file.
        fs::remove_all(userData);
        fs::remove(elsewhere);
        row.make();
        const std::string before = row.state();
        // show refuses, records nothing, and leaves the file, the link and its target, or the
        // folder exactly as it was.
        EXPECT_FALSE(FinderIcon::show(Skin::sky, defaults));
        EXPECT_EQ(shown(), std::nullopt);
        EXPECT_EQ(row.state(), before);
        // A reset sees no copy of ours.
        defaults.set(FinderIcon::shownKey, "sky");
        // The reset drops the planted record but still leaves what the row made as it was.
        EXPECT_TRUE(FinderIcon::show(std::nullopt, defaults));
        EXPECT_EQ(shown(), std::nullopt);
        EXPECT_EQ(row.state(), before);
    }
}

TEST_F(FinderIconTest, WhatCannotBeShownRecordsNothingAndIsTriedAgain) {
    const std::string entry = projectEntry();
    struct Row {
        const char* name;
        std::function<void()> make;
        std::function<void()> undo;
        Skin skin = Skin::sky;
    };
    // Each row sets up one condition that stops show, and its undo restores the fixture's starting
    // state.
    const Row rows[] = {
        {"no installed entry", [&] { fs::remove(installed()); }, [&] { install(entry); }},
        {"no picture of the skin", [] {}, [] {}, Skin::turquoise},
        {"an installed entry of 1 MB", [&] { install(entry + std::string(1 << 20, '#')); },
         [&] { install(entry); }},
        {"an installed entry without its main group", [&] { install("[Desktop Action Window]\nName=New\n"); },
         [&] { install(entry); }},
        {"an installed entry only in the user's data folder",
         [&] {
             // Moves the installed entry away and points XDG_DATA_DIRS at the user folder only, so
             // the only entry sits where the copy would go.
             fs::rename(installed(), dir / "kept");
             ::setenv("XDG_DATA_DIRS", userData.c_str(), 1);
             test::writeFile(userData / "icons/hicolor/48x48/apps/com.tidewell.vantor.sky.png", "png");
             test::writeFile(userData / "applications" / FinderIcon::entryName, entry);
         },
         [&] {
             // Removes everything in the user folder, puts the installed entry back and lists the
             // system folder alone.
             fs::remove_all(userData);
             fs::rename(dir / "kept", installed());
             ::setenv("XDG_DATA_DIRS", system.c_str(), 1);
         }},
        {"a file where the applications folder goes",
         [&] {
             fs::remove_all(userData / "applications");
             test::writeFile(userData / "applications", "x");
         },
         [&] { fs::remove(userData / "applications"); }},
        {"a read-only applications folder",
         [&] {
             fs::create_directories(copy().parent_path());
             // Read and enter only, so nothing can be created in the folder.
             fs::permissions(copy().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         [&] { fs::permissions(copy().parent_path(), fs::perms::owner_all); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Owner permissions do not stop root from writing.
        if (std::string_view(row.name) == "a read-only applications folder" && ::geteuid() == 0)
            continue; // root writes anyway
        row.make();
        // Whatever existed before the failed show still exists after it, and nothing more.
        const bool hadCopy = fs::exists(copy());
        EXPECT_FALSE(FinderIcon::show(row.skin, defaults));
        EXPECT_EQ(shown(), std::nullopt);
        EXPECT_EQ(fs::exists(copy()), hadCopy);
        row.undo();
        // The next launch tries again.
        if (row.skin == Skin::sky) {
            // After undo a retry with sky succeeds; turquoise still has no picture, so it is not
            // retried.
            EXPECT_TRUE(FinderIcon::show(Skin::sky, defaults));
            EXPECT_EQ(shown(), "sky");
        }
        // Each row ends with a reset, so the next row starts without a copy or a record.
        ASSERT_TRUE(FinderIcon::show(std::nullopt, defaults));
    }
}

TEST_F(FinderIconTest, AnEntryWithCrlfLineEndsIsCopiedOnceAsItStands) {
    std::string entry;
    // Puts \r before every \n, turning each line end into CRLF.
    for (const char c : projectEntry()) {
        if (c == '\n') entry += '\r';
        entry += c;
    }
    install(entry);
    ASSERT_TRUE(FinderIcon::show(Skin::sky, defaults));
    const std::string written = test::readFile(copy());
    // The inserted lines keep CRLF and stand where the first Icon= line was.
    EXPECT_EQ(written.find("Icon=com.tidewell.vantor.sky\r\nX-Vantor-IconSkin=sky\r\n"),
              written.find("Icon="));
    // The action's icon line is copied unchanged, line end included.
    EXPECT_NE(written.find("Icon=window-new\r\n"), std::string::npos);
    const FileStamp before = stamp(copy());
    EXPECT_TRUE(FinderIcon::show(Skin::sky, defaults));
    // A second show finds the CRLF copy up to date and leaves it untouched.
    EXPECT_EQ(stamp(copy()), before);
}

TEST_F(FinderIconTest, TwoLaunchesInARowLeaveTheCopyAloneOnTheSecond) {
    auto stored = std::make_shared<MemoryPrefStore>();
    // Saves a sky preference with the icon setting on, as an earlier run would have left it.
    SkinPreference{Skin::sky, AppearanceMode::light, true}.save(*stored);
    SkinStore(stored).applyAppIcon();
    ASSERT_TRUE(fs::exists(copy()));
    const FileStamp first = stamp(copy());
    // A new SkinStore on the same stored preference, as at the next launch.
    SkinStore(stored).applyAppIcon();
    EXPECT_EQ(stamp(copy()), first);
    // Clears the application-wide window icon so that later tests start without one.
    QApplication::setWindowIcon(QIcon());
}
