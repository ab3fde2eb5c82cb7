// The Storage settings page: the stored limit as the pop-up shows it, trimming when the limit drops, the
// usage figures, clearing Recent with the cache, the workspace capture, a cache that changes or breaks
// underneath, and pictures of empty, half-full and over-full caches in light and dark.

#include "AppTestEnvironment.hpp"
#include "Cache/CleanedSoundStore.hpp"
#include "Files/Bookmark.hpp"
#include "Kit/Desktop.hpp"
#include "Look/SkinStore.hpp"
#include "Model/CleanedSoundLimit.hpp"
#include "Settings/SettingsBlocks.hpp"
#include "Settings/SettingsView.hpp"
#include "Settings/StorageSettings.hpp"
#include "StoragePageFixture.hpp"
#include "WindowFixture.hpp"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// Returns the message box's button whose text matches exactly, or null when no button has that
// text or the match is not a QPushButton.
QPushButton* dialogButton(QMessageBox* box, const QString& text) {
    for (QAbstractButton* button : box->buttons())
        if (button->text() == text) return qobject_cast<QPushButton*>(button);
    return nullptr;
}

// Of the values tried, only the integers 1, 5 and 10 are kept as stored; the text "5", the double
// 5.9 and the bool true all show 2 GB, so the stored type counts as well as the number, and
// out-of-range integers such as 0, 3, 20 and -1 fall back too.
TEST(StorageSettings, TheStoredLimitAsThePopUpShowsItWritingNothing) {
    struct Case {
        const char* name;
        std::optional<PrefValue> stored;
        const char* shown;
    };
    const Case cases[] = {
        {"nothing", std::nullopt, "2 GB"}, {"3", PrefValue(3), "2 GB"},
        {"0", PrefValue(0), "2 GB"},       {"20", PrefValue(20), "2 GB"},
        {"-1", PrefValue(-1), "2 GB"},     {"the text 5", PrefValue("5"), "2 GB"},
        {"5.9", PrefValue(5.9), "2 GB"},   {"true", PrefValue(true), "2 GB"},
        {"1", PrefValue(1), "1 GB"},       {"5", PrefValue(5), "5 GB"},
        {"10", PrefValue(10), "10 GB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page t;
        // The nullopt case leaves the key absent, so the page starts from no stored value at all.
        if (c.stored) t.storage.defaults->memory.set(cleanedSoundLimitDefaultsKey, *c.stored);
        // Counted after setup, so the later comparison sees only writes made by the page.
        const std::size_t writes = t.storage.defaults->writes.size();
        auto page = t.show();
        EXPECT_EQ(page->limitPopup()->currentText(), c.shown);
        // The usage line ends with the same limit text as the pop-up, for example "0 bytes of 2
        // GB".
        EXPECT_TRUE(page->usageLabel()->text().endsWith(QStringLiteral(" of ") + c.shown));
        EXPECT_EQ(t.storage.defaults->writes.size(), writes);
    }
}

// Three 400 MB files aged 3, 2 and 1 total 1200 MB; with a 1 GB limit that is 200 MB over, so only
// the oldest goes and 800 MB is left.
TEST(StorageSettings, ALowerLimitDeletesTheLeastRecentlyUsedUntilTheRestFits) {
    Page t;
    const fs::path oldest = t.cached("A", 400 * megabyte, 3);
    const fs::path middle = t.cached("B", 400 * megabyte, 2);
    const fs::path newest = t.cached("C", 400 * megabyte, 1);
    const std::size_t writes = t.storage.defaults->writes.size();
    auto page = t.show();
    EXPECT_EQ(page->usageLabel()->text(), "1.2 GB of 2 GB");
    EXPECT_EQ(page->filesLabel()->text(), "3 recordings");
    // The bar counts thousandths of the limit: 1.2 GB of 2 GB gives 1200 / 2000 × 1000 = 600.
    EXPECT_EQ(page->bar()->value(), 600);

    // Passing 1 picks the 1 GB entry, as the pop-up text checked below confirms.
    choose(*page, 1);
    ASSERT_TRUE(figuresRead(*page));
    // Only A is removed: dropping it brings 1200 MB down to 800 MB, which already fits, so B and C
    // stay.
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_TRUE(fs::exists(middle));
    EXPECT_TRUE(fs::exists(newest));
    EXPECT_EQ(page->usageLabel()->text(), "800 MB of 1 GB");
    EXPECT_EQ(page->filesLabel()->text(), "2 recordings");
    // 800 MB of a 1 GB limit is 800 thousandths.
    EXPECT_EQ(page->bar()->value(), 800);
    EXPECT_EQ(page->limitPopup()->currentText(), "1 GB");
    // Stored as an integer, and the cache obeys it without a restart.
    ASSERT_EQ(t.storage.defaults->writes.size(), writes + 1);
    // The one write is the limit key with the integer 1, not text or a size in bytes.
    EXPECT_EQ(t.storage.defaults->writes.back(),
              (std::pair<std::string, PrefValue>(std::string(cleanedSoundLimitDefaultsKey), PrefValue(1))));
    // The store's limit is read again at once, with no new store or restart in between.
    EXPECT_EQ(CleanedSoundStore::maxBytes(), 1 * gigabyte);
    // Shown again, the page reads what it stored.
    page = t.show();
    EXPECT_EQ(page->limitPopup()->currentText(), "1 GB");
}

TEST(StorageSettings, UsageLineBarAndFolderButton) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> files;
        const char* line;
        const char* count;
        int bar;
        bool canShow;
    };
    // Over full, 3 GB against 2 GB would be 1500 thousandths, but the bar stops at 1000; the
    // folder button is enabled whenever a file is present.
    const Case cases[] = {
        {"empty", {}, "0 bytes of 2 GB", "0 recordings", 0, false},
        {"half full", {1 * gigabyte}, "1 GB of 2 GB", "1 recording", 500, true},
        // The cache keeps the last cleaned recording even when it alone outgrows the limit.
        {"over full", {3 * gigabyte}, "3 GB of 2 GB", "1 recording", 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page t;
        // No age is passed here, since only sizes matter for these figures.
        for (std::size_t i = 0; i < c.files.size(); ++i)
            t.cached("F" + std::to_string(i), c.files[i]);
        auto page = t.show();
        EXPECT_EQ(page->usageLabel()->text(), c.line);
        EXPECT_EQ(page->filesLabel()->text(), c.count);
        EXPECT_EQ(page->bar()->value(), c.bar);
        // The bar's accessible name is the same whatever the fill.
        EXPECT_EQ(page->bar()->accessibleName(), "Cleaned audio");
        EXPECT_EQ(page->showInFolderButton()->isEnabled(), c.canShow);
    }
}

TEST(StorageSettings, ShowInFolderHandsOverTheCacheFolder) {
    Page t;
    t.cached("A", megabyte);
    auto page = t.show();
    page->showInFolderButton()->click();
    // The desktop double records each path handed to it; exactly one reveal, of the cache folder
    // itself, is expected.
    EXPECT_EQ(t.desktop->revealed, std::vector<fs::path>{CleanedSoundStore::folder()});
}

TEST(StorageSettings, TheRecentRowFollowsTheListLive) {
    Page t;
    // One page stays open through all cases, so the row has to update live without being shown
    // again.
    auto page = t.show();
    const std::pair<int, const char*> cases[] = {
        {0, "0 recordings"}, {1, "1 recording"}, {12, "12 recordings"}};
    for (const auto& [count, title] : cases) {
        t.addSessions(count);
        EXPECT_EQ(page->recentRow()->title(), title);
        // With the cache empty, the clear button follows the list alone.
        EXPECT_EQ(page->clearButton()->isEnabled(), count > 0);
    }
}

TEST(StorageSettings, ClearRecentIsOfferedWhenListOrCacheHoldsSomething) {
    struct Case {
        int sessions;
        int files;
        bool enabled;
    };
    // Enabled unless both the list and the cache are empty.
    const Case cases[] = {{0, 0, false}, {0, 1, true}, {2, 0, true}, {2, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sessions) + " entries, " + std::to_string(c.files) + " files");
        Page t;
        t.addSessions(c.sessions);
        for (int i = 0; i < c.files; ++i)
            t.cached("F" + std::to_string(i), megabyte);
        auto page = t.show();
        EXPECT_EQ(page->clearButton()->isEnabled(), c.enabled);
    }
}

TEST(StorageSettings, ConfirmingClearsListAndCache) {
    Page t;
    t.cached("A", 50 * megabyte);
    auto page = t.show();
    page->clearButton()->click();
    // confirmingClear is true while the question is open, before anything is cleared.
    EXPECT_TRUE(page->confirmingClear());
    QMessageBox* box = page->confirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    // Window-modal, so it blocks only the settings window rather than the whole application.
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), "Clear your recent recordings?");
    EXPECT_EQ(
        box->informativeText(),
        "This clears the list and deletes the cleaned audio Vantor kept so recordings open faster. Your "
        "original recordings and exported copies stay where they are.");
    QPushButton* clear = dialogButton(box, "Clear Recent");
    ASSERT_NE(clear, nullptr);
    // The clear button carries the destructive role, which sets it apart from Cancel.
    EXPECT_EQ(box->buttonRole(clear), QMessageBox::DestructiveRole);
    clear->click();
    EXPECT_FALSE(page->confirmingClear());
    ASSERT_TRUE(figuresRead(*page));
    // The cache folder itself is gone, not just emptied.
    EXPECT_FALSE(fs::exists(CleanedSoundStore::folder()));
    EXPECT_EQ(page->recentRow()->title(), "0 recordings");
    EXPECT_EQ(page->usageLabel()->text(), "0 bytes of 2 GB");
    EXPECT_EQ(page->filesLabel()->text(), "0 recordings");
    EXPECT_FALSE(page->showInFolderButton()->isEnabled());
    EXPECT_FALSE(page->clearButton()->isEnabled());
    // Two reads: one when the page was shown and one after clearing.
    EXPECT_EQ(page->refreshes(), 2);
}

TEST(StorageSettings, EveryOtherWayOutOfTheConfirmationChangesNothing) {
    const std::pair<const char*, std::function<void(QMessageBox*)>> ways[] = {
        {"Cancel", [](QMessageBox* box) { dialogButton(box, "Cancel")->click(); }},
        {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }},
        {"closed", [](QMessageBox* box) { box->close(); }},
    };
    // Each way out runs on a fresh page with two list entries and one cached file.
    for (const auto& [name, leave] : ways) {
        SCOPED_TRACE(name);
        Page t;
        t.addSessions(2);
        const fs::path file = t.cached("A", megabyte);
        auto page = t.show();
        page->clearButton()->click();
        // A QPointer turns null once the box is deleted, which the wait below relies on.
        QPointer<QMessageBox> box = page->confirmation();
        ASSERT_NE(box, nullptr);
        leave(box);
        // The page drops its confirming state at once, though the box itself is deleted later.
        EXPECT_FALSE(page->confirmingClear());
        EXPECT_TRUE(waitFor([&] { return box.isNull(); }));
        // Neither the list nor the cache was touched.
        EXPECT_EQ(t.model->sessions().size(), 2u);
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(page->filesLabel()->text(), "1 recording");
        // It can be asked again.
        page->clearButton()->click();
        // A dismissed question does not block asking again.
        EXPECT_TRUE(page->confirmingClear());
    }
}

TEST(StorageSettings, ARecentListThatCannotBeSavedStillClearsAndRefreshes) {
    Page t;
    writeFile(t.storage.dir / "a.wav", "RIFF");
    // A real file is written first, so there is a session to remember.
    t.model->rememberSession(t.storage.dir / "a.wav", SoundSettings::natural);
    // A folder where the backup goes: the list cannot be written.
    fs::create_directories(t.storage.backupFile() / "inside");
    t.cached("A", megabyte);
    auto page = t.show();
    page->clearButton()->click();
    dialogButton(page->confirmation(), "Clear Recent")->click();
    ASSERT_TRUE(figuresRead(*page));
    // The failure is reported on the model, but the cache is still cleared and the figures still
    // read again.
    EXPECT_EQ(t.model->errorMessage(),
              "The Recent list could not be saved. Your recordings have not been changed.");
    EXPECT_EQ(page->refreshes(), 2);
    EXPECT_EQ(page->recentRow()->title(), "0 recordings");
    EXPECT_EQ(page->usageLabel()->text(), "0 bytes of 2 GB");
}

TEST(StorageSettings, TheWorkspaceCaptureShowsAnEmptyCacheAndStoresNothing) {
    Page t;
    // With the capture argument, the page shows an empty cache and stores nothing, whatever is on
    // disk.
    ScopedArguments capturing({"vantor", "--capture-workspace"});
    const fs::path first = t.cached("A", 800 * megabyte, 2);
    const fs::path second = t.cached("B", 800 * megabyte, 1);
    const std::size_t writes = t.storage.defaults->writes.size();
    auto page = t.show();
    EXPECT_EQ(page->usageLabel()->text(), "0 bytes of 2 GB");
    EXPECT_EQ(page->bar()->value(), 0);
    EXPECT_FALSE(page->showInFolderButton()->isEnabled());
    // 1600 MB on disk is over 1 GB, yet nothing is trimmed and nothing is written; only the pop-up
    // and the usage line change.
    choose(*page, 1);
    EXPECT_EQ(page->limitPopup()->currentText(), "1 GB");
    EXPECT_EQ(page->usageLabel()->text(), "0 bytes of 1 GB");
    EXPECT_EQ(t.storage.defaults->writes.size(), writes);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
}

TEST(StorageSettings, LeavingAndComingBackReadsAgainAndDropsTheConfirmation) {
    Page t;
    const fs::path file = t.cached("A", megabyte);
    SettingsWorkspace view(*t.model);
    view.resize(1000, 900);
    view.show();
    t.model->setSettingsCategory(SettingsCategory::storage);
    auto* page = qobject_cast<StorageSettings*>(view.detail());
    ASSERT_NE(page, nullptr);
    // The first paint has the starting figures; the real ones follow.
    EXPECT_EQ(page->refreshes(), 0);
    EXPECT_EQ(page->usageLabel()->text(), "0 bytes of 2 GB");
    ASSERT_TRUE(waitFor([&] { return page->refreshes() == 1; }));
    ASSERT_TRUE(figuresRead(*page));
    EXPECT_EQ(page->usageLabel()->text(), "1 MB of 2 GB");
    page->clearButton()->click();
    QPointer<QMessageBox> box = page->confirmation();
    ASSERT_NE(box, nullptr);

    // Leaving the category while the question is open: the page that comes back is a new instance,
    // looked up again below.
    t.model->setSettingsCategory(SettingsCategory::general);
    // Added while away, so only a fresh read on return can show 1 MB + 2 MB = 3 MB.
    t.cached("B", 2 * megabyte);
    t.model->setSettingsCategory(SettingsCategory::storage);
    page = qobject_cast<StorageSettings*>(view.detail());
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->confirmingClear());
    // The new page counts its own reads from zero, so one read means this page read again.
    ASSERT_TRUE(waitFor([&] { return page->refreshes() == 1; }));
    ASSERT_TRUE(figuresRead(*page));
    EXPECT_EQ(page->usageLabel()->text(), "3 MB of 2 GB");
    // The old page's confirmation is deleted, not left behind.
    EXPECT_TRUE(waitFor([&] { return box.isNull(); }));
    EXPECT_TRUE(fs::exists(file));
}

TEST(StorageSettings, ABrokenCacheFolderReadsAsEmpty) {
    // Root ignores permission bits, so the unreadable-folder case reads the file anyway.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const Page&)> spoil;
        const char* count;
        bool canShow;
    };
    const Case cases[] = {
        {"the cache path is a regular file",
         [](const Page&) {
             fs::create_directories(CleanedSoundStore::folder().parent_path());
             // A regular file stands where the cache folder should be.
             writeFile(CleanedSoundStore::folder(), "not a folder");
         },
         "0 recordings", false},
        {"a dangling link inside",
         [](const Page& t) {
             t.cached("A", megabyte);
             // The link points at a file that does not exist; only the real 1 MB file counts, and
             // the folder button stays enabled.
             fs::create_symlink(t.storage.dir / "gone.vnclean", CleanedSoundStore::folder() / "B.vnclean");
         },
         "1 recording", true},
        // Root reads it anyway.
        {"a folder without read permission",
         [](const Page& t) {
             t.cached("A", megabyte);
             // Removing every permission makes the folder unreadable to anyone but root.
             fs::permissions(CleanedSoundStore::folder(), fs::perms::none);
         },
         root ? "1 recording" : "0 recordings", root},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page t;
        c.spoil(t);
        auto page = t.show();
        EXPECT_EQ(page->filesLabel()->text(), c.count);
        EXPECT_EQ(page->showInFolderButton()->isEnabled(), c.canShow);
        // Choosing a limit and reading again keeps the same count rather than failing or changing
        // it.
        choose(*page, 1);
        ASSERT_TRUE(figuresRead(*page));
        EXPECT_EQ(page->filesLabel()->text(), c.count);
        std::error_code ignored;
        // Owner permissions are restored after each case, so the folder can be removed afterwards;
        // the error is ignored.
        fs::permissions(CleanedSoundStore::folder(), fs::perms::owner_all, ignored);
    }
}

TEST(StorageSettings, ACacheChangingUnderneathNeverGivesNegativeFigures) {
    Page t;
    const fs::path folder = CleanedSoundStore::folder();
    fs::create_directories(folder);
    auto page = t.show();
    std::atomic<bool> stop{false};
    // Another process cleaning and trimming meanwhile.
    std::thread churn([&] {
        for (int i = 0; !stop; ++i) {
            const fs::path file = folder / ("C" + std::to_string(i % 7) + ".vnclean");
            std::error_code ignored;
            if (i % 2) {
                fs::remove(file, ignored);
            } else if (const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) {
                (void)::ftruncate(fd, megabyte);
                ::close(fd);
            }
        }
    });
    // Each refresh is waited out before its figures are checked, so every reading is a finished
    // one.
    for (int i = 0; i < 1000; ++i) {
        page->refresh();
        ASSERT_TRUE(figuresRead(*page));
        const CleanedSoundStore::Usage usage = page->usage();
        ASSERT_GE(usage.files, 0);
        ASSERT_LE(usage.files, 7);
        ASSERT_GE(usage.bytes, 0);
        ASSERT_LE(usage.bytes, 7 * megabyte);
        // The folder button has to agree with the file count of the same reading.
        ASSERT_EQ(page->showInFolderButton()->isEnabled(), usage.files > 0);
    }
    // Without setting stop, the churn loop never ends and the join blocks.
    stop = true;
    churn.join();
}

TEST(StorageSettingsWindow, PicturesOfEmptyHalfAndOverFullCaches) {
    // The skin preference is saved here and put back at the end, since the test changes the shared
    // store.
    const SkinPreference saved = SkinStore::shared().preference();
    fs::create_directories(testOutputFolder() / "screenshots-settings");
    TestApp t;
    // XDG_CACHE_HOME is pointed into the test's storage folder for the whole test.
    ScopedEnv caches{"XDG_CACHE_HOME", (t.storage.dir / "caches").c_str()};
    // Installs the limit from the test defaults, cleared again with an empty reader at the end.
    CleanedSoundLimit::install(*t.storage.defaults);
    const std::pair<const char*, std::int64_t> fills[] = {
        {"empty", 0}, {"half", 1 * gigabyte}, {"over", 3 * gigabyte}};
    t.model().setPage(WorkspacePage::settings);
    for (const bool dark : {false, true}) {
        SkinPreference preference = saved;
        preference.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(preference);
        SkinStore::shared().applyAppearance();
        for (const auto& [fill, bytes] : fills) {
            // Emptied before each fill, so the fills do not add up.
            CleanedSoundStore::removeAll();
            if (bytes > 0) {
                fs::create_directories(CleanedSoundStore::folder());
                const fs::path file = CleanedSoundStore::folder() / "A.vnclean";
                const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                // ftruncate sets the file's length without writing its bytes, so a 3 GB file is
                // quick to make.
                ASSERT_EQ(::ftruncate(fd, bytes), 0);
                ::close(fd);
            }
            for (const QSize size : {QSize(760, 640), QSize(1120, 800)}) {
                // Going to General and back gives a fresh Storage page, so one refresh with no
                // reading in progress means this page's own read is done.
                t.model().setSettingsCategory(SettingsCategory::general);
                t.model().setSettingsCategory(SettingsCategory::storage);
                ASSERT_TRUE(t.showAt(size));
                auto* settings = qobject_cast<SettingsWorkspace*>(t.root().page());
                ASSERT_NE(settings, nullptr);
                auto* page = qobject_cast<StorageSettings*>(settings->detail());
                ASSERT_NE(page, nullptr);
                ASSERT_TRUE(waitFor([&] { return page->refreshes() == 1 && !page->reading(); }));
                // Lets the read figures be laid out and painted before the grab.
                QApplication::processEvents();
                // For example, "settings-Storage-half-760x640-dark".
                const std::string name = std::string("settings-Storage-") + fill + "-" +
                                         std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                                         (dark ? "-dark" : "-light");
                EXPECT_TRUE(fs::exists(grabTo(&t.window(), "screenshots-settings/" + name))) << name;
            }
        }
    }
    // Clears the cache, the limit reader and the skin, so later tests start from the saved state.
    CleanedSoundStore::removeAll();
    CleanedSoundStore::setLimitReader({});
    SkinStore::shared().setPreference(saved);
    SkinStore::shared().applyAppearance();
}

} // namespace
