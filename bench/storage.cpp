// The Storage settings page against a cache on this machine's disk (a folder under the working directory):
// - building the page and its first refresh with 50 cache files and 200 foreign files (target ≤ 5 ms);
// - a limit choice that deletes 40 of 50 cache files (target ≤ 50 ms).
// The cache files are allocated (fallocate), not written, so deleting them frees real extents. Both the
// GUI thread's CPU time and the wall time are reported: deleting spends most of its time in the kernel.
#include "BenchSupport.hpp"
#include "Cache/CleanedSoundStore.hpp"
#include "Files/PrefStore.hpp"
#include "Model/CleanedSoundLimit.hpp"
#include "Model/OskelModel.hpp"
#include "QtBenchMain.hpp"
#include "Settings/StorageSettings.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/vfs.h>
#include <unistd.h>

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

void BM_BuildAndFirstRefresh(benchmark::State& state) {
    Setup setup;
    fillCache(megabyte, 200);
    // Once untimed: fonts and styles load with the first page the application shows.
    { oskel::StorageSettings warm(*setup.model); }
    double cpu = 0, wall = 0;
    int n = 0;
    for (auto _ : state) {
        const double cpuStart = oskel::bench::threadSeconds(), wallStart = wallSeconds();
        auto page = std::make_unique<oskel::StorageSettings>(*setup.model);
        page->refresh();
        cpu += oskel::bench::threadSeconds() - cpuStart;
        wall += wallSeconds() - wallStart;
        benchmark::DoNotOptimize(page->usage());
        ++n;
    }
    state.counters["cpu_ms"] = 1000 * cpu / n;
    state.counters["wall_ms"] = 1000 * wall / n;
}
BENCHMARK(BM_BuildAndFirstRefresh)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_LimitDeletesFortyOfFifty(benchmark::State& state) {
    Setup setup;
    double cpu = 0, wall = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // 50 files of 100 MB under a 10 GB limit; 1 GB keeps the newest 10.
        oskel::CleanedSoundLimit::store(*setup.preferences, 10);
        fillCache(100 * megabyte, 0);
        oskel::StorageSettings page(*setup.model);
        page.refresh();
        state.ResumeTiming();
        const double cpuStart = oskel::bench::threadSeconds(), wallStart = wallSeconds();
        page.setLimit(1);
        cpu += oskel::bench::threadSeconds() - cpuStart;
        wall += wallSeconds() - wallStart;
        if (page.usage().files != 10) state.SkipWithError("the limit did not leave 10 files");
        ++n;
    }
    state.counters["cpu_ms"] = 1000 * cpu / n;
    state.counters["wall_ms"] = 1000 * wall / n;
    struct statfs info {};
    if (::statfs(benchFolder().c_str(), &info) == 0)
        state.counters["fs_magic"] = static_cast<double>(info.f_type);
}
BENCHMARK(BM_LimitDeletesFortyOfFifty)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
