// Making a fresh array of an hour's samples ready (691 MB of zeros, each page touched for the first time), as
// ordinary pages and with the 2 MB page hint, in turns: right after an array of the same size was freed,
// and after the memory sat idle for three seconds, as it has before an open, a cleanup or a re-render
// the user asks for. Counters: seconds of each (fastest of three rounds) and "hinted_over_plain" ratios;
// whole-recording buffers (largeBuffer) use ordinary pages because the idle ratio is far above 1 here.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t hour = 60 * 60 * 48'000;

std::vector<float> fresh(bool hinted) {
    std::vector<float> buffer;
    buffer.reserve(hour);
#ifdef __linux__
    // The hint takes whole pages; the allocation's start is not one.
    constexpr std::uintptr_t page = 4096;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t last = (start + hour * sizeof(float)) & ~(page - 1);
    if (hinted) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
    buffer.resize(hour);
    return buffer;
}

double seconds(bool hinted, bool idle) {
    {
        auto warm = fresh(hinted);
        benchmark::DoNotOptimize(warm.data());
    }
    if (idle) std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto t = Clock::now();
    auto buffer = fresh(hinted);
    benchmark::DoNotOptimize(buffer.data());
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void BM_FreshHourArray(benchmark::State& state) {
    for (auto _ : state) {
        for (const bool idle : {false, true}) {
            const std::string when = idle ? "idle" : "just_freed";
            double plain = 1e300, hinted = 1e300;
            for (int round = 0; round < 3; ++round) {
                plain = std::min(plain, seconds(false, idle));
                hinted = std::min(hinted, seconds(true, idle));
            }
            state.counters[when + "_plain_s"] = plain;
            state.counters[when + "_hinted_s"] = hinted;
            state.counters[when + "_hinted_over_plain"] = hinted / plain;
        }
    }
}
BENCHMARK(BM_FreshHourArray)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
