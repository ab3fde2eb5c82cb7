#pragma once

// How long the GUI thread is kept from its events while work runs: the lateness of a 2 ms timer, and a
// loop that serves events until a condition holds.

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <vector>

namespace oskel::bench {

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
// machine's other load, not by ours.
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
            if (lateness_.empty() || late > longest()) {
                longestAt_ = std::chrono::duration<double>(now - start_).count();
                busyAtLongest_ = cpu - lastCpu_;
            }
            lateness_.push_back(late);
            if (cpu - lastCpu_ > busiest_) {
                busiest_ = cpu - lastCpu_;
                busiestAt_ = std::chrono::duration<double>(now - start_).count();
            }
            last_ = now;
            lastCpu_ = cpu;
        });
    }
    void start() {
        lateness_.clear();
        last_ = start_ = Clock::now();
        lastCpu_ = threadCpuMilliseconds();
        longestAt_ = busyAtLongest_ = busiest_ = busiestAt_ = 0;
        timer_.start();
    }
    void stop() {
        timer_.stop();
        span_ = std::chrono::duration<double>(Clock::now() - start_).count();
    }
    // When the longest stall began, as a fraction of the watched time (near 1: the step's end on the GUI).
    double longestAtFraction() const { return span_ > 0 ? longestAt_ / span_ : 0; }
    double longest() const {
        return lateness_.empty() ? 0 : *std::max_element(lateness_.begin(), lateness_.end());
    }
    // Seconds from start() to the end of the longest stall.
    double longestAt() const { return longestAt_; }
    // The GUI thread's CPU time within the longest stall's period, and within the busiest period.
    double busyInLongest() const { return busyAtLongest_; }
    double busiest() const { return busiest_; }
    // When the busiest period ended, as a fraction of the watched time.
    double busiestAtFraction() const { return span_ > 0 ? busiestAt_ / span_ : 0; }
    double percentile99() const {
        if (lateness_.empty()) return 0;
        auto sorted = lateness_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    }

private:
    static double threadCpuMilliseconds() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
    }

    QTimer timer_;
    Clock::time_point start_, last_;
    double lastCpu_ = 0, busyAtLongest_ = 0, busiest_ = 0, busiestAt_ = 0;
    double longestAt_ = 0;
    std::vector<double> lateness_;
    double span_ = 0;
};

} // namespace oskel::bench
