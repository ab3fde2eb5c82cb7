// The room-echo reducer alone on two minutes of reverberant speech-like sound, as a real-time factor of
// thread CPU time (the machine is shared).
#include "BenchSupport.hpp"
#include "Engines/RoomReducer.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <ctime>
#include <vector>

namespace {

using oskel::bench::threadSeconds;

constexpr int rate = 48'000;
constexpr double seconds = 120;

// Speech-like bursts with a few early reflections and a decaying tail.
const std::vector<float>& reverberant() {
    static const std::vector<float> x = [] {
        const auto dry = oskel::bench::speechLikeSound(seconds, 11, 5.0, 3.5, rate);
        std::vector<float> y(dry.size());
        for (std::size_t i = 0; i < dry.size(); ++i) {
            double v = dry[i];
            for (int k = 1; k <= 8; ++k)
                if (i >= static_cast<std::size_t>(k) * 1100) v += 0.5 * std::pow(0.7, k) * dry[i - k * 1100];
            y[i] = static_cast<float>(v);
        }
        return y;
    }();
    return x;
}

void BM_RoomReduce(benchmark::State& state) {
    const auto& x = reverberant();
    double spent = 0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        auto out = oskel::RoomReducer::reduce(x, 0.6f);
        const double t1 = threadSeconds();
        spent += t1 - t0;
        state.SetIterationTime(t1 - t0);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["rtf"] = spent / static_cast<double>(state.iterations()) / seconds;
}

} // namespace

BENCHMARK(BM_RoomReduce)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)->Repetitions(5);

BENCHMARK_MAIN();
