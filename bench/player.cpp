// The live render path: the playback cursor over 512-frame blocks, as the audio callback runs it.
// Target: at most 50 ns per frame with every stage on (under 1 % of one core in real time).
#include "BenchSupport.hpp"
#include "Sound/VoiceEnhancer.hpp"
#include "View/PlaybackCursor.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <vector>

namespace {

constexpr int rate = 48'000;
constexpr std::size_t block = 512;

// Ten seconds of speech-like sound with pauses.
std::vector<float> tenSeconds(unsigned seed) {
    return oskel::bench::speechLikeSound(10, seed, 3.0, 2.2, rate);
}

void setFrameCounters(benchmark::State& state) {
    const auto frames = static_cast<double>(state.iterations() * block);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.counters["ns_per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Every stage on: the full live enhancer, both ramps always moving (the targets flip every block), and a
// loop whose jump and fades come round every half second.
void BM_PlaybackCursorEveryStage(benchmark::State& state) {
    static const std::vector<float> dry = tenSeconds(1), wet = tenSeconds(2);
    oskel::PlaybackCursor cursor(rate, 0.03, 0.005);
    cursor.configureEnhancer(1, 1, {-26, -62});
    cursor.loop = oskel::PlaybackCursor::Loop{rate, rate + rate / 2};
    cursor.isPlaying = true;
    std::vector<float> out(block);
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        cursor.targetAfter = flip ? 1.0f : 0.0f;
        cursor.targetStrength = flip ? 0.4f : 1.0f;
        cursor.render(block, dry, wet, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state);
}
BENCHMARK(BM_PlaybackCursorEveryStage);

// Reference for the above: the same live enhancer alone over the same blocks, which is most of the work.
void BM_LiveEnhancerAlone(benchmark::State& state) {
    static const std::vector<float> dry = tenSeconds(1);
    oskel::VoiceEnhancer enhancer(rate);
    enhancer.configure(1, 1, {-26, -62});
    std::vector<float> out(block);
    std::size_t at = 0;
    for (auto _ : state) {
        std::copy_n(dry.begin() + static_cast<std::ptrdiff_t>(at), block, out.begin());
        enhancer.process(std::span<float>(out));
        at = (at + block) % (dry.size() - block);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state);
}
BENCHMARK(BM_LiveEnhancerAlone);

// The everyday case: the enhancer bypassed and no ramp (looping over the whole sound to keep playing).
void BM_PlaybackCursorPlain(benchmark::State& state) {
    static const std::vector<float> dry = tenSeconds(1), wet = tenSeconds(2);
    oskel::PlaybackCursor cursor(rate, 0.03, 0.005);
    cursor.loop = oskel::PlaybackCursor::Loop{0, static_cast<std::int64_t>(dry.size())};
    cursor.currentAfter = cursor.targetAfter = 1;
    cursor.isPlaying = true;
    std::vector<float> out(block);
    for (auto _ : state) {
        cursor.render(block, dry, wet, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state);
}
BENCHMARK(BM_PlaybackCursorPlain);

} // namespace

BENCHMARK_MAIN();
