#pragma once

// The main() of the benchmarks that show widgets: the offscreen platform and, unless another is asked
// for, SDL's dummy sound driver, so they run the same on a machine without a display or sound. Its
// application sums the GUI thread's time in event handlers for the stall monitor.

#include "GuiStall.hpp"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <typeinfo>

namespace oskel::bench {

// The application that sums the GUI thread's time inside its outermost event handlers into
// guiHandlerMilliseconds (their CPU time into guiHandlerCpuMilliseconds) and keeps the longest in
// guiLongestHandler, the one with most CPU time in guiHeaviestHandler, and the single widget paint with
// most CPU time in guiHeaviestPaint; events delivered on other threads pass straight through.
class TimedApplication final : public QApplication {
public:
    TimedApplication(int& argc, char** argv) : QApplication(argc, argv), gui_(std::this_thread::get_id()) {}

    bool notify(QObject* receiver, QEvent* event) override {
        if (std::this_thread::get_id() != gui_) return QApplication::notify(receiver, event);
        if (nested_) {
            if (event->type() != QEvent::Paint) return QApplication::notify(receiver, event);
            // One widget's own paint within a window's repaint (its children paint in their own events).
            const double cpu = StallMonitor::threadCpuMilliseconds();
            const char* widget = receiver->metaObject()->className();
            const bool result = QApplication::notify(receiver, event);
            const double spent = StallMonitor::threadCpuMilliseconds() - cpu;
            if (spent > guiHeaviestPaint.cpuMilliseconds)
                guiHeaviestPaint = {0, spent, widget, QEvent::Paint, typeid(*event).name()};
            return result;
        }
        // Taken before the handler, which may delete the receiver.
        const LongestHandler served{0, StallMonitor::threadCpuMilliseconds(),
                                    receiver ? receiver->metaObject()->className() : "", event->type(),
                                    typeid(*event).name()};
        struct Outermost {
            bool& nested;
            LongestHandler served;
            std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
            Outermost(bool& n, LongestHandler s) : nested(n), served(s) { nested = true; }
            ~Outermost() {
                nested = false;
                served.milliseconds =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                        .count();
                served.cpuMilliseconds = StallMonitor::threadCpuMilliseconds() - served.cpuMilliseconds;
                guiHandlerMilliseconds += served.milliseconds;
                guiHandlerCpuMilliseconds += served.cpuMilliseconds;
                if (served.milliseconds > guiLongestHandler.milliseconds) guiLongestHandler = served;
                if (served.cpuMilliseconds > guiHeaviestHandler.cpuMilliseconds) guiHeaviestHandler = served;
            }
        } outermost(nested_, served);
        return QApplication::notify(receiver, event);
    }

private:
    std::thread::id gui_;
    bool nested_ = false; // touched on the GUI thread only
};

inline int runWithWidgets(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    TimedApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace oskel::bench
