#pragma once

// How long the GUI thread is kept from its events while work runs: the lateness of a 2 ms timer, and a
// loop that serves events until a condition holds.

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <functional>
#include <string>
#include <vector>

namespace oskel::bench {

// Milliseconds the GUI thread has spent inside event handlers so far, summed by the benchmarks' application
// (QtBenchMain.hpp; stays 0 under another). Unlike the thread's CPU time, it holds only what runs between
// an event's arrival and its handler's return: our own code, not the kernel's work charged to the thread
// while it wakes up.
inline double guiHandlerMilliseconds = 0;
// The GUI thread's CPU time inside those handlers: a handler kept from its core counts only what it ran.
inline double guiHandlerCpuMilliseconds = 0;
// The longest single handler since the last StallMonitor::start(): its wall and CPU time, and what it
// served: the receiver's class, the event's type and its C++ type (for a continuation, it names the lambda).
struct LongestHandler {
    double milliseconds = 0;
    double cpuMilliseconds = 0;
    const char* receiver = "";
    int eventType = 0;
    const char* eventClass = "";

    std::string describe() const {
        int status = 0;
        char* name = abi::__cxa_demangle(eventClass, nullptr, nullptr, &status);
        std::string text = std::string(receiver) + ", event " + std::to_string(eventType) + " (" +
                           (status == 0 && name ? name : eventClass) + ")";
        std::free(name);
        return text;
    }
};
inline LongestHandler guiLongestHandler;
// The handler with the most CPU time since the last StallMonitor::start().
inline LongestHandler guiHeaviestHandler;
// The single widget's paint event with the most CPU time, within the handlers above.
inline LongestHandler guiHeaviestPaint;

// Serves the GUI thread's events until `done`; false after `timeoutSeconds`. The thread sleeps between
// events (processEvents with a time limit never waits: it would spin a core the workers need), and a 20 ms
// timer wakes it to look at `done` and the time.
inline bool runUntil(const std::function<bool()>& done, double timeoutSeconds = 3600) {
    const auto start = std::chrono::steady_clock::now();
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > timeoutSeconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// How late a 2 ms timer on the GUI thread fires while the model works, and how much of each wait the GUI
// thread spent on its own work (CPU time): a late timer with little work behind it was kept waiting by the
// machine's other load, not by ours. The CPU time also holds what the system charges to the thread as it
// wakes; the time inside event handlers is ours alone.
class StallMonitor {
public:
    using Clock = std::chrono::steady_clock;

    StallMonitor() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            const double late =
                std::max(0.0, std::chrono::duration<double, std::milli>(now - last_).count() - 2);
            const double cpu = threadCpuMilliseconds();
            const double handlers = guiHandlerMilliseconds;
            const double handlersCpu = guiHandlerCpuMilliseconds;
            if (lateness_.empty() || late > longest()) {
                longestAt_ = std::chrono::duration<double>(now - start_).count();
                busyAtLongest_ = cpu - lastCpu_;
                handlersAtLongest_ = handlers - lastHandlers_;
                handlersCpuAtLongest_ = handlersCpu - lastHandlersCpu_;
            }
            lateness_.push_back(late);
            if (cpu - lastCpu_ > busiest_) {
                busiest_ = cpu - lastCpu_;
                busiestAt_ = std::chrono::duration<double>(now - start_).count();
            }
            last_ = now;
            lastCpu_ = cpu;
            lastHandlers_ = handlers;
            lastHandlersCpu_ = handlersCpu;
        });
    }
    void start() {
        lateness_.clear();
        last_ = start_ = Clock::now();
        lastCpu_ = threadCpuMilliseconds();
        lastHandlers_ = guiHandlerMilliseconds;
        lastHandlersCpu_ = guiHandlerCpuMilliseconds;
        guiLongestHandler = guiHeaviestHandler = guiHeaviestPaint = {};
        longestAt_ = busyAtLongest_ = handlersAtLongest_ = handlersCpuAtLongest_ = busiest_ = busiestAt_ = 0;
        timer_.start();
    }
    void stop() {
        timer_.stop();
        span_ = std::chrono::duration<double>(Clock::now() - start_).count();
        longestHandler_ = guiLongestHandler;
        startedAt_ = std::chrono::duration<double>(start_.time_since_epoch()).count();
        heaviestHandler_ = guiHeaviestHandler;
        heaviestPaint_ = guiHeaviestPaint;
    }
    // When the longest stall began, as a fraction of the watched time (near 1: the step's end on the GUI).
    double longestAtFraction() const { return span_ > 0 ? longestAt_ / span_ : 0; }
    double longest() const {
        return lateness_.empty() ? 0 : *std::max_element(lateness_.begin(), lateness_.end());
    }
    // Seconds from start() to the end of the longest stall.
    double longestAt() const { return longestAt_; }
    // The steady clock's reading at start(), in seconds (CLOCK_MONOTONIC: a profile taken with
    // `perf record -k CLOCK_MONOTONIC` finds the stall by it).
    double startedAt() const { return startedAt_; }
    // The GUI thread's CPU time within the longest stall's period, and within the busiest period.
    double busyInLongest() const { return busyAtLongest_; }
    // The time spent inside event handlers within the longest stall's period (guiHandlerMilliseconds).
    double handlersInLongest() const { return handlersAtLongest_; }
    // The GUI thread's CPU time inside event handlers within the longest stall's period.
    double handlersCpuInLongest() const { return handlersCpuAtLongest_; }
    // The longest single event handler between start() and stop().
    LongestHandler longestHandler() const { return longestHandler_; }
    // The event handler with the most CPU time between start() and stop().
    LongestHandler heaviestHandler() const { return heaviestHandler_; }
    // The single widget paint with the most CPU time between start() and stop().
    LongestHandler heaviestPaint() const { return heaviestPaint_; }
    double busiest() const { return busiest_; }
    // When the busiest period ended, as a fraction of the watched time.
    double busiestAtFraction() const { return span_ > 0 ? busiestAt_ / span_ : 0; }
    double percentile99() const {
        if (lateness_.empty()) return 0;
        auto sorted = lateness_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    }

    // This thread's CPU time so far.
    static double threadCpuMilliseconds() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
    }

private:
    QTimer timer_;
    Clock::time_point start_, last_;
    double lastCpu_ = 0, busyAtLongest_ = 0, busiest_ = 0, busiestAt_ = 0;
    double lastHandlers_ = 0, handlersAtLongest_ = 0;
    double lastHandlersCpu_ = 0, handlersCpuAtLongest_ = 0;
    LongestHandler longestHandler_, heaviestHandler_, heaviestPaint_;
    double longestAt_ = 0;
    std::vector<double> lateness_;
    double span_ = 0;
    double startedAt_ = 0;
};

// A step's stall counters, named after the step.
inline void stalls(benchmark::State& state, const std::string& step, const StallMonitor& monitor) {
    state.counters[step + "_stall_max_ms"] = monitor.longest();
    state.counters[step + "_stall_p99_ms"] = monitor.percentile99();
    state.counters[step + "_stall_max_at"] = monitor.longestAtFraction();
    // The GUI thread's own CPU time within the longest stall and within its busiest period: a long stall
    // with little work behind it waited for a core.
    state.counters[step + "_stall_max_gui_ms"] = monitor.busyInLongest();
    state.counters[step + "_busiest_ms"] = monitor.busiest();
    // Of that CPU time, the part inside event handlers (our own code; the rest is what the system charges
    // to the thread as it wakes), and the longest single handler of the step, named on stderr.
    state.counters[step + "_stall_max_handlers_ms"] = monitor.handlersInLongest();
    state.counters[step + "_stall_max_handlers_cpu_ms"] = monitor.handlersCpuInLongest();
    const auto handler = monitor.longestHandler();
    state.counters[step + "_longest_handler_ms"] = handler.milliseconds;
    state.counters[step + "_longest_handler_cpu_ms"] = handler.cpuMilliseconds;
    const auto heaviest = monitor.heaviestHandler();
    state.counters[step + "_heaviest_handler_cpu_ms"] = heaviest.cpuMilliseconds;
    const auto paint = monitor.heaviestPaint();
    state.counters[step + "_heaviest_paint_cpu_ms"] = paint.cpuMilliseconds;
    std::fprintf(stderr,
                 "%s: longest stall %.1f ms ending at %.3f s; longest handler %.1f ms (CPU %.1f ms): %s; "
                 "most CPU %.1f ms: %s; widget paint %.1f ms: %s\n",
                 step.c_str(), monitor.longest(), monitor.startedAt() + monitor.longestAt(),
                 handler.milliseconds, handler.cpuMilliseconds, handler.describe().c_str(),
                 heaviest.cpuMilliseconds, heaviest.describe().c_str(), paint.cpuMilliseconds,
                 paint.receiver);
}

} // namespace oskel::bench
