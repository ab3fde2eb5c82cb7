// The voice enhancer's runs on each of its filter paths (plain, AVX2, AVX-512), every stage on as the
// renderer sets them, and the one-sample form for comparison. Thread CPU time: the machine is shared.
#include "BenchSupport.hpp"
#include "Sound/VoiceEnhancer.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <ctime>
#include <vector>

namespace {

using oskel::bench::threadSeconds;

constexpr int rate = 48'000;

const std::vector<float>& oneMinute() {
    static const std::vector<float> sound = oskel::bench::speechLikeSound(60, 42, 7.0, 5.0, rate);
    return sound;
}

oskel::VoiceEnhancer everyStage() {
    oskel::SoundSettings settings;
    settings.clarity = 40;
    settings.level = 50;
    settings.sibilance = 40;
    settings.warmth = 30;
    settings.removeRumble = true;
    oskel::VoiceEnhancer enhancer(rate);
    enhancer.configure(settings, oskel::SpeechLevels{-24, -60});
    return enhancer;
}

// Arg: 0 plain, 1 AVX2, 2 AVX-512 (skipped where the processor lacks it); the whole minute as one run, as
// the renderer's step does.
void BM_EnhancerRun(benchmark::State& state) {
    using Paths = oskel::VoiceEnhancer::Paths;
    const auto path = state.range(0);
    if ((path >= 1 && !Paths::haveAvx2Fma()) || (path == 2 && !Paths::haveAvx512())) {
        state.SkipWithError("not on this processor");
        return;
    }
    Paths::useAvx2(path >= 1);
    Paths::useAvx512(path == 2);
    const auto& x = oneMinute();
    std::vector<float> out(x.size());
    double spent = 0;
    for (auto _ : state) {
        auto enhancer = everyStage();
        std::copy(x.begin(), x.end(), out.begin());
        const double t0 = threadSeconds();
        enhancer.process(std::span<float>(out));
        const double t1 = threadSeconds();
        spent += t1 - t0;
        state.SetIterationTime(t1 - t0);
        benchmark::DoNotOptimize(out.data());
    }
    Paths::useAvx2(true);
    Paths::useAvx512(true);
    const auto n = static_cast<double>(state.iterations());
    state.counters["rtf"] = spent / n / 60;
    state.counters["ns_per_sample"] = 1e9 * spent / n / static_cast<double>(x.size());
}

// One sample at a time, as the live callback does.
void BM_EnhancerSamples(benchmark::State& state) {
    const auto& x = oneMinute();
    std::vector<float> out(x.size());
    double spent = 0;
    for (auto _ : state) {
        auto enhancer = everyStage();
        const double t0 = threadSeconds();
        for (std::size_t i = 0; i < x.size(); ++i)
            out[i] = enhancer.process(x[i]);
        const double t1 = threadSeconds();
        spent += t1 - t0;
        state.SetIterationTime(t1 - t0);
        benchmark::DoNotOptimize(out.data());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["rtf"] = spent / n / 60;
    state.counters["ns_per_sample"] = 1e9 * spent / n / static_cast<double>(x.size());
}

} // namespace

BENCHMARK(BM_EnhancerRun)
    ->ArgName("path")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_EnhancerSamples)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK_MAIN();
