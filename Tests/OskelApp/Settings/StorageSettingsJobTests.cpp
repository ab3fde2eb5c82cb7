// The Storage page's cache work off the GUI thread: only the newest refresh or limit change shows its
// figures, they show once its job ends, and a job outliving the page finishes without touching it.

#include "Kit/Jobs.hpp"
#include "SettleJobs.hpp"
#include "StoragePageFixture.hpp"

#include <QLabel>
#include <QProgressBar>
#include <functional>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

using Usage = CleanedSoundStore::Usage;

TEST(StorageSettingsJobs, ALateResultOfAnOlderReadingIsDropped) {
    // Two readings in flight at once need two worker threads.
    if (Jobs::user().maxThreadCount() < 2) GTEST_SKIP() << "one worker thread";
    const std::pair<const char*, std::function<void(StorageSettings&)>> newer[] = {
        {"a second refresh", [](StorageSettings& page) { page.refresh(); }},
        {"a limit change", [](StorageSettings& page) { choose(page, 5); }},
    };
    for (const auto& [name, start] : newer) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(settleJobs());
        Page t;
        // The first refresh reads 7 files; the newer one 2.
        HeldReads held({Usage{7 * megabyte, 7}, Usage{2 * megabyte, 2}});
        auto page = t.make(held.reader());
        page->show();
        ASSERT_TRUE(waitFor([&] { return held.started() == 1; }));
        start(*page);
        ASSERT_TRUE(waitFor([&] { return held.started() == 2; }));
        EXPECT_TRUE(page->reading());

        held.release(1);
        ASSERT_TRUE(figuresRead(*page));
        EXPECT_EQ(page->usage(), (Usage{2 * megabyte, 2}));
        held.release(0);
        ASSERT_TRUE(settleJobs());
        EXPECT_EQ(page->usage(), (Usage{2 * megabyte, 2}));
        EXPECT_EQ(page->filesLabel()->text(), "2 recordings");
        EXPECT_FALSE(page->reading());
    }
}

TEST(StorageSettingsJobs, ALimitChangeShowsTheNewFiguresOnceItsJobEnds) {
    Page t;
    const fs::path oldest = t.cached("A", 400 * megabyte, 3);
    t.cached("B", 400 * megabyte, 2);
    t.cached("C", 400 * megabyte, 1);
    HeldReads held;
    held.release(0);
    auto page = t.make(held.reader());
    page->show();
    ASSERT_TRUE(waitFor([&] { return page->refreshes() == 1 && !page->reading(); }));
    EXPECT_EQ(page->usageLabel()->text(), "1.2 GB of 2 GB");

    choose(*page, 1);
    // The limit shows at once; the figures stay those last read until the job's reading ends.
    EXPECT_EQ(page->limitPopup()->currentText(), "1 GB");
    ASSERT_TRUE(waitFor([&] { return held.started() == 2; }));
    EXPECT_TRUE(page->reading());
    QCoreApplication::processEvents();
    EXPECT_EQ(page->usageLabel()->text(), "1.2 GB of 1 GB");
    EXPECT_EQ(page->filesLabel()->text(), "3 recordings");
    EXPECT_EQ(page->bar()->value(), 1000);

    held.release(1);
    ASSERT_TRUE(figuresRead(*page));
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_EQ(page->usageLabel()->text(), "800 MB of 1 GB");
    EXPECT_EQ(page->filesLabel()->text(), "2 recordings");
    EXPECT_EQ(page->bar()->value(), 800);
}

TEST(StorageSettingsJobs, ClosingThePageWhileItsJobRunsIsSafe) {
    const std::pair<const char*, std::function<void(StorageSettings&)>> jobs[] = {
        {"a refresh", [](StorageSettings& page) { page.refresh(); }},
        {"a limit change", [](StorageSettings& page) { choose(page, 1); }},
    };
    for (const auto& [name, start] : jobs) {
        SCOPED_TRACE(name);
        Page t;
        const fs::path oldest = t.cached("A", 400 * megabyte, 3);
        const fs::path middle = t.cached("B", 400 * megabyte, 2);
        const fs::path newest = t.cached("C", 400 * megabyte, 1);
        HeldReads held;
        held.release(0);
        auto page = t.make(held.reader());
        page->show();
        ASSERT_TRUE(waitFor([&] { return page->refreshes() == 1 && !page->reading(); }));
        const bool limitChange = std::string(name) == "a limit change";

        start(*page);
        ASSERT_TRUE(waitFor([&] { return held.started() == 2; }));
        page.reset();
        held.release(1);
        ASSERT_TRUE(settleJobs());
        // A trim already asked for still happens: the new limit is stored.
        EXPECT_EQ(fs::exists(oldest), !limitChange);
        EXPECT_TRUE(fs::exists(middle));
        EXPECT_TRUE(fs::exists(newest));
        // The page comes back with the stored limit and what is left.
        page = t.show();
        EXPECT_EQ(page->limitPopup()->currentText(), limitChange ? "1 GB" : "2 GB");
        EXPECT_EQ(page->filesLabel()->text(), limitChange ? "2 recordings" : "3 recordings");
    }
}

} // namespace
