// Real-time factor of the voice-isolation engine on a minute of sound: the counter "x_realtime" is
// seconds of sound cleaned per second of wall time. The raw suppressor run alongside shows what the
// engine adds around it (padding, slices, alignment, checks).
#include "BenchSupport.hpp"
#include "Engines/VoiceIsolationEngine.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

constexpr double seconds = 60;

std::vector<float> minuteOfSound() {
    return oskel::bench::noisySound(seconds, oskel::VoiceIsolationEngine::sampleRate);
}

void setRate(benchmark::State& state) {
    oskel::bench::setRealTimeCounters(state, seconds);
}

void BM_VoiceIsolationClean(benchmark::State& state) {
    auto input = minuteOfSound();
    oskel::VoiceIsolationEngine engine;
    for (auto _ : state) {
        auto out = engine.clean(input);
        benchmark::DoNotOptimize(out.data());
    }
    setRate(state);
}
BENCHMARK(BM_VoiceIsolationClean)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_RawSuppressor(benchmark::State& state) {
    auto input = minuteOfSound();
    std::vector<float> out(input.size());
    for (auto _ : state) {
        oskel::voice_isolation::Suppressor(input).render(out);
        benchmark::DoNotOptimize(out.data());
    }
    setRate(state);
}
BENCHMARK(BM_RawSuppressor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
