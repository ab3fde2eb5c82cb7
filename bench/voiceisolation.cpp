// Real-time factor of the voice-isolation engine on a minute of sound: the counter "x_realtime" is
// seconds of sound cleaned per second of wall time. The raw suppressor run alongside shows what the
// engine adds around it (padding, slices, alignment, checks).
#include "VoiceIsolationEngine.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

constexpr double seconds = 60;

// Uniform white noise in [-0.03, 0.03) with a little slow tone on top, so the suppressor has work.
std::vector<float> minuteOfSound() {
    std::vector<float> out(static_cast<std::size_t>(seconds * oskel::VoiceIsolationEngine::sampleRate));
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    for (std::size_t i = 0; i < out.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        float v = static_cast<float>(state >> 40) / 16777216.0f;
        out[i] =
            (v + v - 1.0f) * 0.03f + ((i / 4800) % 2 ? 0.1f : -0.1f) * static_cast<float>((i % 110) < 55);
    }
    return out;
}

void setRate(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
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
