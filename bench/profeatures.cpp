// The Pro engine's signal side on a minute of sound, everything except the network (which here answers
// at once with a fixed mask): features, chunk plan, mask blending, transforms and overlap-add. The counter
// "rtf" is wall seconds per second of sound (target at most 0.01); "x_realtime" its inverse.
#include "BenchSupport.hpp"
#include "Engines/MossFormerEngine.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

constexpr double seconds = 60;

std::vector<float> minuteOfSound() {
    return oskel::bench::noisySound(seconds, oskel::MossFormerPlan::sampleRate);
}

void setRates(benchmark::State& state) {
    oskel::bench::setRealTimeCounters(state, seconds);
}

void BM_ProSignalSide(benchmark::State& state) {
    const auto input = minuteOfSound();
    const std::vector<float> mask(oskel::MossFormerEngine::maskValues, 0.9f);
    oskel::MossFormerEngine engine([&](std::span<const float>) { return mask; }, true);
    for (auto _ : state) {
        auto out = engine.clean(input);
        benchmark::DoNotOptimize(out.data());
    }
    setRates(state);
}
BENCHMARK(BM_ProSignalSide)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The features alone, chunk by chunk as the engine asks for them.
void BM_ProFeatures(benchmark::State& state) {
    const auto input = minuteOfSound();
    namespace Plan = oskel::MossFormerPlan;
    const auto padded = Plan::padded(input.size());
    std::vector<float> scaled(padded.samples, 0.0f);
    for (std::size_t i = 0; i < input.size(); ++i)
        scaled[i] = input[i] * Plan::scale;
    const oskel::MossFormerFeatures features;
    std::vector<float> out(Plan::chunkFrames * Plan::featureCount);
    for (auto _ : state) {
        for (std::size_t start : Plan::chunkStarts(padded.frames))
            features.features(scaled, start, start + Plan::chunkFrames, padded.frames, true, out);
        benchmark::DoNotOptimize(out.data());
    }
    setRates(state);
}
BENCHMARK(BM_ProFeatures)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
