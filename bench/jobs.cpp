// The application's worker jobs as the GUI thread sees them.
// - Continuation latency: from the end of a worker's job to its continuation on an idle GUI event loop,
//   median and 99th percentile; the reference is a bare queued call from a plain thread in this process.
// - GUI share: the GUI thread's CPU time while a worker reports progress 10,000 times a second through
//   ProgressRelay, as a share of one core (target at most 1 %); the reference posts every report.
#include "Jobs.hpp"

#include "BenchSupport.hpp"
#include "ProgressRelay.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void setLatencyCounters(benchmark::State& state, std::vector<double> latencies) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

// One job at a time; its continuation stops the loop.
void BM_ContinuationLatency(benchmark::State& state) {
    QObject context;
    std::vector<double> latencies;
    for (auto _ : state) {
        QEventLoop loop;
        oskel::runJob(
            oskel::Jobs::user(), &context, [](std::stop_token) { return Clock::now(); },
            [&](oskel::Expected<Clock::time_point> finished) {
                latencies.push_back(microseconds(Clock::now() - *finished));
                loop.quit();
            });
        loop.exec();
    }
    setLatencyCounters(state, std::move(latencies));
}
BENCHMARK(BM_ContinuationLatency)->Iterations(2000)->UseRealTime();

// Reference: a bare queued call from a thread that already runs.
void BM_BareQueuedCallLatency(benchmark::State& state) {
    std::vector<double> latencies;
    std::atomic<int> go{0};
    std::atomic<bool> stop{false};
    QEventLoop* current = nullptr;
    std::thread poster([&] {
        int seen = 0;
        while (!stop) {
            if (go.load() == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = go.load();
            const auto sent = Clock::now();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [&, sent] {
                    latencies.push_back(microseconds(Clock::now() - sent));
                    current->quit();
                },
                Qt::QueuedConnection);
        }
    });
    for (auto _ : state) {
        QEventLoop loop;
        current = &loop;
        ++go;
        loop.exec();
    }
    stop = true;
    poster.join();
    setLatencyCounters(state, std::move(latencies));
}
BENCHMARK(BM_BareQueuedCallLatency)->Iterations(2000)->UseRealTime();

// A worker reporting every 100 µs for one second while the GUI thread runs its event loop.
template <typename Report> void guiShare(benchmark::State& state, Report makeReporter) {
    QObject context;
    double sum = 0;
    long calls = 0;
    for (auto _ : state) {
        auto report = makeReporter(&context, [&](double p) {
            sum += p;
            ++calls;
        });
        QEventLoop loop;
        std::thread worker([&] {
            auto next = Clock::now();
            for (int i = 1; i <= 10000; ++i) {
                next += std::chrono::microseconds(100);
                std::this_thread::sleep_until(next);
                report(i / 10000.0);
            }
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        const double cpu0 = oskel::bench::threadSeconds();
        const auto wall0 = Clock::now();
        loop.exec();
        const double cpu = oskel::bench::threadSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        worker.join();
        QCoreApplication::processEvents();
        state.counters["gui_core_percent"] = 100.0 * cpu / wall;
        state.counters["gui_calls"] = static_cast<double>(calls);
        calls = 0;
    }
    benchmark::DoNotOptimize(sum);
}

void BM_GuiShareProgressRelay(benchmark::State& state) {
    guiShare(state, [](QObject* context, std::function<void(double)> onProgress) {
        return oskel::ProgressRelay(context, std::move(onProgress)).callback();
    });
}
BENCHMARK(BM_GuiShareProgressRelay)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reference: one queued call per report.
void BM_GuiSharePostEveryReport(benchmark::State& state) {
    guiShare(state, [](QObject* context, std::function<void(double)> onProgress) {
        return [context, onProgress](double p) {
            QMetaObject::invokeMethod(
                context, [onProgress, p] { onProgress(p); }, Qt::QueuedConnection);
        };
    });
}
BENCHMARK(BM_GuiSharePostEveryReport)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
