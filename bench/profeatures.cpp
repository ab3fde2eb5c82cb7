// The Pro engine's signal side on a minute of sound, everything except the network (which here answers
// at once with a fixed mask): features, chunk plan, mask blending, transforms and overlap-add. The counter
// "rtf" is wall seconds per second of sound (target at most 0.01); "x_realtime" its inverse.
#include "MossFormerEngine.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

constexpr double seconds = 60;

std::vector<float> minuteOfSound() {
    std::vector<float> out(static_cast<std::size_t>(seconds * oskel::MossFormerPlan::sampleRate));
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

void setRates(benchmark::State& state) {
    const double audio = seconds * static_cast<double>(state.iterations());
    state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
    state.counters["rtf"] =
        benchmark::Counter(audio, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
