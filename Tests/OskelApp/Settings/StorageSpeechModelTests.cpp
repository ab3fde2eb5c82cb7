// The Storage page and the speech model's unpacked copy in the cache folder: counted in the disk figure once
// but never as a recording, deleted with Recent, and left alone when the limit trims recordings.

#include "Speech/ModelFiles.hpp"
#include "StoragePageFixture.hpp"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// A sparse copy as the speech model leaves it: "<CRC-32>-<archive size>.vnmodel".
fs::path modelCopy(std::int64_t bytes) {
    // create_directories does nothing when the folder already exists, so calling this twice in one
    // test is harmless.
    fs::create_directories(whisper::modelCopies());
    const fs::path file = whisper::modelCopies() / "1A2B3C4D-52000000.vnmodel";
    // ftruncate extends the empty file to `bytes` without writing them, so its size reads in full
    // while it takes almost no disk. EXPECT is used rather than ASSERT because gtest's ASSERT
    // macros only compile in functions returning void.
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
    return file;
}

// Clears the way a user would: the confirmation box must exist after the click, and only its
// button titled Clear Recent is pressed. The helper returns once the page has read its figures
// again, so the checks after it see the new numbers.
void confirmClear(StorageSettings& page) {
    page.clearButton()->click();
    QMessageBox* box = page.confirmation();
    ASSERT_NE(box, nullptr);
    for (QAbstractButton* button : box->buttons())
        if (button->text() == "Clear Recent") button->click();
    ASSERT_TRUE(figuresRead(page));
}

// The copy alone is 81 MB and a recording is 50 MB, which add to 81 + 50 = 131 MB in the usage
// line. The files line counts only the recording and names the copy apart. Show in Folder needs a
// recording, but Clear is enabled by the copy alone.
TEST(StorageSpeechModel, TheCopyCountsOnceAsBytesAndGoesWithRecent) {
    struct Case {
        bool copy;
        bool recording;
        const char* usage;
        const char* files;
        bool clearable;
        bool showable;
    };
    const Case cases[] = {
        {false, false, "0 bytes of 2 GB", "0 recordings", false, false},
        {true, false, "81 MB of 2 GB", "0 recordings and the speech model (81 MB)", true, false},
        {false, true, "50 MB of 2 GB", "1 recording", true, true},
        {true, true, "131 MB of 2 GB", "1 recording and the speech model (81 MB)", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.copy ? "copy" : "no copy") + (c.recording ? ", recording" : ""));
        Page t;
        if (c.copy) modelCopy(81 * megabyte);
        if (c.recording) t.cached("A", 50 * megabyte);
        auto page = t.show();
        EXPECT_EQ(page->usageLabel()->text(), c.usage);
        EXPECT_EQ(page->filesLabel()->text(), c.files);
        EXPECT_EQ(page->clearButton()->isEnabled(), c.clearable);
        EXPECT_EQ(page->showInFolderButton()->isEnabled(), c.showable);
        // With nothing stored, Clear is disabled, so there is nothing to clear or check.
        if (!c.clearable) continue;
        confirmClear(*page);
        // Clearing removes the copy's folder as well as the recordings' folder, and the figures
        // return to the empty case.
        EXPECT_FALSE(fs::exists(whisper::modelCopies()));
        EXPECT_FALSE(fs::exists(CleanedSoundStore::folder()));
        EXPECT_EQ(page->usageLabel()->text(), "0 bytes of 2 GB");
        EXPECT_EQ(page->filesLabel()->text(), "0 recordings");
        EXPECT_FALSE(page->clearButton()->isEnabled());
    }
}

TEST(StorageSpeechModel, ALowerLimitTrimsRecordingsAndKeepsTheCopy) {
    Page t;
    const fs::path copy = modelCopy(81 * megabyte);
    // Two 600 MB recordings plus the 81 MB copy make 1281 MB, shown as 1.28 GB. The recording
    // named Older is the one the trim is expected to take.
    const fs::path older = t.cached("Older", 600 * megabyte, 2);
    const fs::path newer = t.cached("Newer", 600 * megabyte, 1);
    auto page = t.show();
    EXPECT_EQ(page->usageLabel()->text(), "1.28 GB of 2 GB");
    // Choosing the second limit (1 GB) trims the recordings. Dropping the older one leaves 600 +
    // 81 = 681 MB, under the limit, and the copy stays on disk.
    choose(*page, 1);
    ASSERT_TRUE(figuresRead(*page));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(newer));
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(page->usageLabel()->text(), "681 MB of 1 GB");
    EXPECT_EQ(page->filesLabel()->text(), "1 recording and the speech model (81 MB)");
}

TEST(StorageSpeechModel, OnlyRegularFilesOfTheFolderCount) {
    Page t;
    modelCopy(81 * megabyte);
    // A 500 MB sparse file outside the copies folder, reached only through a symbolic link placed
    // inside it.
    const fs::path elsewhere = t.storage.dir / "big";
    {
        const int fd = ::open(elsewhere.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, 500 * megabyte), 0);
        ::close(fd);
    }
    fs::create_symlink(elsewhere, whisper::modelCopies() / "link.vnmodel");
    fs::create_directories(whisper::modelCopies() / "folder");
    // Neither the link nor the subfolder adds anything, so only the regular 81 MB copy is counted.
    EXPECT_EQ(whisper::modelCopiesBytes(), 81 * megabyte);
    whisper::removeModelCopies();
    EXPECT_EQ(whisper::modelCopiesBytes(), 0);
    // The link went, not what it pointed at.
    EXPECT_TRUE(fs::exists(elsewhere));
}

} // namespace
