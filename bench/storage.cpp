// The Storage settings page against a cache on this machine's disk (a folder under the working directory):
// - building the page and its first refresh with 50 cache files and 200 foreign files (target ≤ 5 ms on
//   the GUI thread);
// - a limit choice that deletes 40 of 50 cache files (target ≤ 50 ms on the GUI thread).
// The cache files are allocated (fallocate), not written, so deleting them frees real extents. The page
// lists and trims in a worker job: what counts is how long the GUI thread is held, the call itself and the
// longest lateness of a 2 ms timer until the new figures show; the wall time until they show is reported
// beside it. Each figure is the median of the iterations.
#include "BenchSupport.hpp"
#include "Cache/CleanedSoundStore.hpp"
#include "Files/PrefStore.hpp"
#include "GuiStall.hpp"
#include "Model/CleanedSoundLimit.hpp"
#include "Model/OskelModel.hpp"
#include "QtBenchMain.hpp"
#include "Settings/StorageSettings.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr std::int64_t megabyte = 1'000'000;

const fs::path& benchFolder() {
    static const fs::path folder = fs::absolute("bench-storage-cache");
    return folder;
}

void allocate(const fs::path& file, std::int64_t bytes) {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::posix_fallocate(fd, 0, bytes) != 0) (void)::ftruncate(fd, bytes);
    ::close(fd);
}

// 50 cache files of `bytes`, each used a minute before the next, and `foreign` other files.
void fillCache(std::int64_t bytes, int foreign) {
    const fs::path folder = oskel::CleanedSoundStore::folder();
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 50; ++i) {
        const fs::path file = folder / ("Cached" + std::to_string(i) + ".vnclean");
        allocate(file, bytes);
        fs::last_write_time(file, now - std::chrono::minutes(60 - i));
    }
    for (int i = 0; i < foreign; ++i)
        allocate(folder / ("notes" + std::to_string(i) + ".txt"), 1000);
}

struct Setup {
    std::shared_ptr<oskel::MemoryPrefStore> preferences = std::make_shared<oskel::MemoryPrefStore>();
    std::unique_ptr<oskel::OskelModel> model;

    Setup() {
        setenv("XDG_CACHE_HOME", benchFolder().c_str(), 1);
        oskel::CleanedSoundLimit::install(*preferences);
        model = std::make_unique<oskel::OskelModel>(
            std::make_unique<oskel::LivePlayerPort>(), oskel::ModelTiming{}, nullptr,
            oskel::ModelStorage{preferences, benchFolder() / "data", {}});
    }
    ~Setup() { fs::remove_all(benchFolder()); }
};

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The GUI thread's share of one page step: `step` called, then events served until its figures show.
struct GuiCost {
    double callMs = 0;  // the call itself, wall
    double stallMs = 0; // the longest the GUI thread was held: the call, or a timer's lateness after it
    double shownMs = 0; // wall time until the figures show
};

GuiCost measure(const std::function<void()>& step, const std::function<bool()>& shown) {
    oskel::bench::StallMonitor monitor;
    monitor.start();
    const double wallStart = wallSeconds();
    step();
    const double call = wallSeconds() - wallStart;
    oskel::bench::runUntil(shown, 60);
    GuiCost cost;
    cost.shownMs = 1000 * (wallSeconds() - wallStart);
    monitor.stop();
    cost.callMs = 1000 * call;
    cost.stallMs = std::max(cost.callMs, monitor.longest());
    return cost;
}

void report(benchmark::State& state, const std::vector<GuiCost>& costs) {
    std::vector<double> call, stall, shown;
    for (const GuiCost& c : costs) {
        call.push_back(c.callMs);
        stall.push_back(c.stallMs);
        shown.push_back(c.shownMs);
    }
    state.counters["gui_call_ms"] = median(call);
    state.counters["gui_stall_ms"] = median(stall);
    state.counters["gui_stall_max_ms"] = *std::max_element(stall.begin(), stall.end());
    state.counters["shown_wall_ms"] = median(shown);
}

void BM_BuildAndFirstRefresh(benchmark::State& state) {
    Setup setup;
    fillCache(megabyte, 200);
    // Once untimed: fonts and styles load with the first page the application shows.
    { oskel::StorageSettings warm(*setup.model); }
    std::vector<GuiCost> costs;
    for (auto _ : state) {
        std::unique_ptr<oskel::StorageSettings> page;
        costs.push_back(measure(
            [&] {
                page = std::make_unique<oskel::StorageSettings>(*setup.model);
                page->refresh();
            },
            [&] { return !page->reading(); }));
        if (page->usage().files != 50) state.SkipWithError("the page did not read 50 files");
    }
    report(state, costs);
}
BENCHMARK(BM_BuildAndFirstRefresh)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void BM_LimitDeletesFortyOfFifty(benchmark::State& state) {
    Setup setup;
    std::vector<GuiCost> costs;
    for (auto _ : state) {
        state.PauseTiming();
        // 50 files of 100 MB under a 10 GB limit; 1 GB keeps the newest 10.
        oskel::CleanedSoundLimit::store(*setup.preferences, 10);
        fillCache(100 * megabyte, 0);
        oskel::StorageSettings page(*setup.model);
        page.refresh();
        oskel::bench::runUntil([&] { return !page.reading(); }, 60);
        state.ResumeTiming();
        costs.push_back(measure([&] { page.setLimit(1); }, [&] { return !page.reading(); }));
        if (page.usage().files != 10) state.SkipWithError("the limit did not leave 10 files");
    }
    report(state, costs);
    struct statfs info {};
    if (::statfs(benchFolder().c_str(), &info) == 0)
        state.counters["fs_magic"] = static_cast<double>(info.f_type);
}
BENCHMARK(BM_LimitDeletesFortyOfFifty)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
