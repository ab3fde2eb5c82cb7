// Reading an hour of cleaned sound (691 MB) back from the cleaned-sound store, side by side with the plain
// read the check sits on: the same file mapped and its samples copied into a new array, as the store did
// before it checked anything. Each iteration times both, alternating; the counters show the plain read's
// time, the store's, and "check_cost" = store ÷ plain − 1 (target ≤ 0.15), medians over the iterations.
// The store checks large files on up to four threads, so "cpu_cost" gives the same ratio in CPU time of
// the whole process (the plain read runs on one thread).
// "FromDisk" drops the file from the page cache before each read (posix_fadvise), "Cached" keeps it there.
#include "Cache/CleanedSoundStore.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace oskel;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t hourOfSamples = 48000 * 3600;

struct Fixture {
    fs::path home = fs::temp_directory_path() / ("vantor-bench-store-" + std::to_string(::getpid()));
    fs::path source = home / "talk.wav";
    fs::path cacheFile;

    Fixture() {
        fs::create_directories(home);
        ::setenv("XDG_CACHE_HOME", (home / "caches").c_str(), 1);
        std::ofstream(source) << "an hour of talk";
        std::vector<float> wet(hourOfSamples);
        std::uint32_t x = 0x9E3779B9u;
        for (float& v : wet) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<float>(x) / 4294967295.0f - 0.5f;
        }
        CleanedAudio audio;
        audio.wet = makeSamples(std::move(wet));
        CleanedSoundStore::save(audio, source, CleanupEngine::clean);
        cacheFile = CleanedSoundStore::folder() /
                    CleanedSoundFile::fileName(*CleanedSoundStore::identity(source, CleanupEngine::clean));
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void dropFromPageCache(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// The read without any check: map, copy the samples (the file's tail) into a new array.
std::vector<float> plainRead(const fs::path& file, std::size_t count) {
    std::vector<float> samples;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return samples;
    struct stat info {};
    ::fstat(fd, &info);
    const auto size = static_cast<std::size_t>(info.st_size);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (address == MAP_FAILED) return samples;
    samples = std::vector<float>(count);
    std::memcpy(samples.data(), static_cast<const char*>(address) + size - count * 4, count * 4);
    ::munmap(address, size);
    return samples;
}

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Times {
    double wall = 0;
    double cpu = 0;
};

template <typename Read> Times timed(Read&& read) {
    const double cpu = processSeconds();
    const auto start = std::chrono::steady_clock::now();
    read();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            processSeconds() - cpu};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void readAnHour(benchmark::State& state, bool fromDisk) {
    auto& f = fixture();
    std::vector<double> plain, store, plainCpu, storeCpu;
    for (auto _ : state) {
        if (fromDisk) dropFromPageCache(f.cacheFile);
        const Times reference =
            timed([&] { benchmark::DoNotOptimize(plainRead(f.cacheFile, hourOfSamples)); });
        plain.push_back(reference.wall);
        plainCpu.push_back(reference.cpu);
        if (fromDisk) dropFromPageCache(f.cacheFile);
        bool hit = false;
        const Times checked = timed([&] {
            auto result = CleanedSoundStore::load(f.source, CleanupEngine::clean, hourOfSamples);
            hit = result.has_value();
            benchmark::DoNotOptimize(result);
        });
        if (!hit) {
            state.SkipWithError("the store did not find its own file");
            return;
        }
        store.push_back(checked.wall);
        storeCpu.push_back(checked.cpu);
        state.SetIterationTime(checked.wall);
    }
    state.counters["plain_s"] = median(plain);
    state.counters["store_s"] = median(store);
    state.counters["check_cost"] = median(store) / median(plain) - 1;
    state.counters["cpu_cost"] = median(storeCpu) / median(plainCpu) - 1;
}

void BM_ReadAnHourCached(benchmark::State& state) {
    readAnHour(state, false);
}
BENCHMARK(BM_ReadAnHourCached)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_ReadAnHourFromDisk(benchmark::State& state) {
    readAnHour(state, true);
}
BENCHMARK(BM_ReadAnHourFromDisk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
