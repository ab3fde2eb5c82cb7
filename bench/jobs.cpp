// The application's worker jobs as the GUI thread sees them, each against a reference run in this process.
// - Continuation latency: from the end of a worker's job to its continuation on an idle GUI event loop,
//   median and 99th percentile. Reference, interleaved: a bare queued call from a plain thread woken the
//   same way; ratio_median = job / bare.
// - GUI share: the GUI thread's CPU time while a worker reports progress 10,000 times a second through
//   ProgressRelay, as a percentage of one core (target at most 1 %). Reference: one queued call per report.
#include "Kit/Jobs.hpp"

#include "BenchSupport.hpp"
#include "Kit/ProgressRelay.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A plain thread that sleeps until asked, then posts one bare queued call.
class BarePoster {
public:
    BarePoster()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              while (true) {
                  wake_.wait(lock, [this] { return asked_ || stop_; });
                  if (stop_) return;
                  asked_ = false;
                  const auto sent = Clock::now();
                  QEventLoop* loop = loop_;
                  QMetaObject::invokeMethod(
                      QCoreApplication::instance(),
                      [this, sent, loop] {
                          latencies.push_back(microseconds(Clock::now() - sent));
                          loop->quit();
                      },
                      Qt::QueuedConnection);
              }
          }) {}
    ~BarePoster() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void ask(QEventLoop* loop) {
        {
            std::lock_guard lock(mutex_);
            asked_ = true;
            loop_ = loop;
        }
        wake_.notify_one();
    }
    std::vector<double> latencies; // GUI thread only

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool asked_ = false, stop_ = false;
    QEventLoop* loop_ = nullptr;
    std::thread thread_;
};

void BM_ContinuationLatency(benchmark::State& state) {
    QObject context;
    std::vector<double> latencies;
    BarePoster bare;
    for (auto _ : state) {
        {
            QEventLoop loop;
            oskel::runJob(
                oskel::Jobs::user(), &context, [](std::stop_token) { return Clock::now(); },
                [&](oskel::Expected<Clock::time_point> finished) {
                    latencies.push_back(microseconds(Clock::now() - *finished));
                    loop.quit();
                });
            loop.exec();
        }
        state.PauseTiming();
        QEventLoop loop;
        bare.ask(&loop);
        loop.exec();
        state.ResumeTiming();
    }
    state.counters["median_us"] = percentile(latencies, 0.5);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["bare_median_us"] = percentile(bare.latencies, 0.5);
    state.counters["bare_p99_us"] = percentile(bare.latencies, 0.99);
    state.counters["ratio_median"] = percentile(latencies, 0.5) / percentile(bare.latencies, 0.5);
}
BENCHMARK(BM_ContinuationLatency)->Iterations(3000)->UseRealTime();

// The GUI thread's share of one core while a worker reports every 100 µs for one second.
template <typename MakeReporter> double guiCorePercent(MakeReporter makeReporter, long& calls) {
    QObject context;
    auto report = makeReporter(&context, [&calls](double) { ++calls; });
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
    return 100.0 * cpu / wall;
}

void BM_GuiShareUnderProgressReports(benchmark::State& state) {
    auto relay = [](QObject* context, std::function<void(double)> onProgress) {
        return oskel::ProgressRelay(context, std::move(onProgress)).callback();
    };
    auto everyReport = [](QObject* context, std::function<void(double)> onProgress) {
        return [context, onProgress](double p) {
            QMetaObject::invokeMethod(
                context, [onProgress, p] { onProgress(p); }, Qt::QueuedConnection);
        };
    };
    double relayPercent = 0, referencePercent = 0;
    long relayCalls = 0, referenceCalls = 0;
    for (auto _ : state) {
        relayPercent += guiCorePercent(relay, relayCalls);
        referencePercent += guiCorePercent(everyReport, referenceCalls);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["gui_core_percent"] = relayPercent / n;
    state.counters["gui_calls_per_s"] = static_cast<double>(relayCalls) / n;
    state.counters["reference_core_percent"] = referencePercent / n;
    state.counters["ratio"] = relayPercent / referencePercent;
}
BENCHMARK(BM_GuiShareUnderProgressReports)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
