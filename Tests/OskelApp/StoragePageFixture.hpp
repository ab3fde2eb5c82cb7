#pragma once

// The Storage settings page on a model of the test's own: its preferences, Recent folder and cache folder,
// sparse cache files, the user's choice of a limit, and cache readings the test holds and lets go.

#include "AppTestEnvironment.hpp"
#include "Cache/CleanedSoundStore.hpp"
#include "Files/Bookmark.hpp"
#include "Kit/Desktop.hpp"
#include "Model/CleanedSoundLimit.hpp"
#include "Settings/StorageSettings.hpp"
#include "StoredModel.hpp"

#include <QComboBox>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

namespace oskel::test {

inline constexpr std::int64_t megabyte = 1'000'000;
inline constexpr std::int64_t gigabyte = 1'000'000'000;

// A model with its own preferences, Recent folder and cache folder; the cache store reads the limit from
// those preferences, as at start-up.
struct Page {
    Storage storage;
    ScopedEnv caches{"XDG_CACHE_HOME", (storage.dir / "caches").c_str()};
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::unique_ptr<OskelModel> model;

    Page() {
        CleanedSoundLimit::install(*storage.defaults);
        model = storage.makeModel();
        model->desktop = desktop;
    }
    ~Page() { CleanedSoundStore::setLimitReader({}); }

    // The page as the frame makes it, not shown yet, reading the cache through `reader` if given.
    std::unique_ptr<StorageSettings> make(StorageSettings::UsageReader reader = {}) const {
        auto page = std::make_unique<StorageSettings>(*model);
        if (reader) page->setUsageReader(std::move(reader));
        page->resize(720, 520);
        return page;
    }

    // The page as the frame makes it, shown, with the figures of its first refresh read.
    std::unique_ptr<StorageSettings> show() const {
        auto page = make();
        page->show();
        EXPECT_TRUE(waitFor([&] { return page->refreshes() == 1 && !page->reading(); }));
        return page;
    }

    // A sparse cache file of `bytes`, last used `hoursAgo`.
    std::filesystem::path cached(const std::string& name, std::int64_t bytes, int hoursAgo = 0) const {
        const std::filesystem::path folder = CleanedSoundStore::folder();
        std::filesystem::create_directories(folder);
        const std::filesystem::path file = folder / (name + ".vnclean");
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, bytes), 0);
        ::close(fd);
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() -
                                                   std::chrono::hours(hoursAgo));
        return file;
    }

    void addSessions(int count) const {
        std::vector<SavedSession> sessions;
        for (int i = 0; i < count; ++i) {
            const std::string name = "take " + std::to_string(i) + ".wav";
            sessions.push_back(
                SavedSession::make(Bookmark::make(storage.dir / name), name, SoundSettings::natural));
        }
        model->setSessions(std::move(sessions));
    }
};

// The user's choice of a limit; the trim and the new figures follow in a job.
inline void choose(StorageSettings& page, int gigabytes) {
    QComboBox* popup = page.limitPopup();
    const int index = popup->findData(gigabytes);
    ASSERT_GE(index, 0);
    popup->setCurrentIndex(index);
    emit popup->activated(index);
}

// The figures of the page's latest refresh or limit change are shown.
inline bool figuresRead(const StorageSettings& page) {
    return waitFor([&] { return !page.reading(); });
}

// Stands in for the page's cache reading: the i-th reading waits until the test lets it go, then reports
// figures[i], or what is on disk when that is empty. Every reading is let go at the end, so no worker
// thread stays blocked.
class HeldReads {
public:
    explicit HeldReads(std::vector<std::optional<CleanedSoundStore::Usage>> figures = {})
        : state_(std::make_shared<State>()) {
        state_->figures = std::move(figures);
    }
    ~HeldReads() { releaseAll(); }
    HeldReads(const HeldReads&) = delete;
    HeldReads& operator=(const HeldReads&) = delete;

    StorageSettings::UsageReader reader() const {
        return [state = state_] { return state->read(); };
    }
    void release(int reading) const {
        const std::lock_guard lock(state_->mutex);
        state_->released.push_back(reading);
        state_->wake.notify_all();
    }
    void releaseAll() const {
        const std::lock_guard lock(state_->mutex);
        state_->all = true;
        state_->wake.notify_all();
    }
    // How many readings have started (held or not).
    int started() const {
        const std::lock_guard lock(state_->mutex);
        return state_->started;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::vector<std::optional<CleanedSoundStore::Usage>> figures;
        std::vector<int> released;
        bool all = false;
        int started = 0;

        CleanedSoundStore::Usage read() {
            std::unique_lock lock(mutex);
            const int reading = started++;
            wake.wait(lock, [&] {
                return all || std::find(released.begin(), released.end(), reading) != released.end();
            });
            const auto given = static_cast<std::size_t>(reading) < figures.size()
                                   ? figures[static_cast<std::size_t>(reading)]
                                   : std::nullopt;
            lock.unlock();
            return given ? *given : CleanedSoundStore::usage();
        }
    };
    std::shared_ptr<State> state_;
};

} // namespace oskel::test
