#pragma once

// The main() of the benchmarks that show widgets: the offscreen platform and, unless another is asked
// for, SDL's dummy sound driver, so they run the same on a machine without a display or sound.

#include <QApplication>
#include <benchmark/benchmark.h>
#include <cstdlib>

namespace oskel::bench {

inline int runWithWidgets(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace oskel::bench
