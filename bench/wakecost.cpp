// What an idle GUI thread is charged while two worker threads of the same process work: its 2 ms timer's
// lateness, its CPU time and its time in event handlers within the longest wait, and its most CPU time
// between two ticks. The workers either compute on a small array, rewrite one 10-minute sample array each
// (115 MB, its pages long mapped), or make a fresh one each time and free it, as the preparation's steps do:
// faulted in page by page as it is written, mapped with its pages made at once (MAP_POPULATE), or with
// huge pages (MADV_HUGEPAGE).
// The GUI thread runs no code of ours beyond the timer, so any CPU time it is charged above the handlers is
// the system's. VANTOR_WAKE_SECONDS sets how long each runs (10).
#include "GuiStall.hpp"
#include "QtBenchMain.hpp"

#include <QTimer>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace {

using oskel::bench::runUntil;
using oskel::bench::StallMonitor;

enum class Work { compute, reusedArray, freshArray, freshPopulated, freshHuge };

constexpr std::size_t arraySamples = 10 * 60 * 48000;

void work(Work kind, const std::atomic<bool>& stop) {
    std::vector<float> kept(kind == Work::reusedArray ? arraySamples : 4096);
    float sum = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        if (kind == Work::freshArray) {
            std::vector<float> fresh(arraySamples);
            for (std::size_t i = 0; i < fresh.size(); ++i)
                fresh[i] = static_cast<float>(i) * 1e-6f;
            sum += fresh[fresh.size() / 2];
        } else if (kind == Work::freshPopulated || kind == Work::freshHuge) {
            const std::size_t bytes = arraySamples * sizeof(float);
            const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (kind == Work::freshPopulated ? MAP_POPULATE : 0);
            void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
            if (memory == MAP_FAILED) return;
            if (kind == Work::freshHuge) ::madvise(memory, bytes, MADV_HUGEPAGE);
            auto* fresh = static_cast<float*>(memory);
            for (std::size_t i = 0; i < arraySamples; ++i)
                fresh[i] = static_cast<float>(i) * 1e-6f;
            sum += fresh[arraySamples / 2];
            ::munmap(memory, bytes);
        } else {
            for (int pass = 0; pass < (kind == Work::compute ? 2000 : 1); ++pass)
                for (std::size_t i = 0; i < kept.size(); ++i)
                    kept[i] = std::sin(kept[i] + static_cast<float>(i) * 1e-6f);
            sum += kept[kept.size() / 2];
        }
    }
    benchmark::DoNotOptimize(sum);
}

void BM_IdleGuiBesideWorkers(benchmark::State& state) {
    const auto kind = static_cast<Work>(state.range(0));
    const char* seconds = std::getenv("VANTOR_WAKE_SECONDS");
    const double span = seconds && *seconds ? std::atof(seconds) : 10;
    for (auto _ : state) {
        std::atomic<bool> stop{false}, over{false};
        std::vector<std::thread> workers;
        for (int i = 0; i < 2; ++i)
            workers.emplace_back([&] { work(kind, stop); });
        StallMonitor monitor;
        monitor.start();
        QTimer::singleShot(static_cast<int>(span * 1000), [&] { over = true; });
        runUntil([&] { return over.load(); });
        monitor.stop();
        stop = true;
        for (auto& worker : workers)
            worker.join();
        state.counters["stall_max_ms"] = monitor.longest();
        state.counters["stall_gui_cpu_ms"] = monitor.busyInLongest();
        state.counters["stall_handlers_ms"] = monitor.handlersInLongest();
        state.counters["stall_p99_ms"] = monitor.percentile99();
        state.counters["busiest_gui_cpu_ms"] = monitor.busiest();
    }
}
BENCHMARK(BM_IdleGuiBesideWorkers)
    ->ArgName("work")
    ->Arg(static_cast<int>(Work::compute))
    ->Arg(static_cast<int>(Work::reusedArray))
    ->Arg(static_cast<int>(Work::freshArray))
    ->Arg(static_cast<int>(Work::freshPopulated))
    ->Arg(static_cast<int>(Work::freshHuge))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
