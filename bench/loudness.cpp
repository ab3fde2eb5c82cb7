// Integrated loudness against libebur128 on the same sound, and the voice chain's cost per sample.
#include "BenchSupport.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "Sound/VoiceEnhancer.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <ctime>
#include <vector>

namespace {

using oskel::bench::ebur128Loudness;

constexpr int rate = 48'000;

// Ten minutes of mono 48 kHz: speech-like bursts of shaped noise with pauses, over a quiet hiss.
const std::vector<float>& tenMinutes() {
    // Built on the first call and shared by every benchmark below. Each one calls this before its
    // timed loop, so making the sound is never timed.
    static const std::vector<float> sound = oskel::bench::speechLikeSound(600, 42, 7.0, 5.0, rate);
    return sound;
}

// Reports time per sample. kIsRate divides the sample count by the elapsed time, and kInvert takes
// the reciprocal. For example, 10 iterations of 28.8 million samples in 2.88 s give 10 ns.
void setSampleCounters(benchmark::State& state, std::size_t samplesPerIteration) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samplesPerIteration));
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations() * samplesPerIteration),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_IntegratedLoudness(benchmark::State& state) {
    const auto& x = tenMinutes();
    for (auto _ : state)
        benchmark::DoNotOptimize(oskel::IntegratedLoudness::measure(x));
    setSampleCounters(state, x.size());
}

void BM_Libebur128(benchmark::State& state) {
    const auto& x = tenMinutes();
    for (auto _ : state)
        benchmark::DoNotOptimize(ebur128Loudness(x));
    setSampleCounters(state, x.size());
}

// Both on the same sound, alternating, so the ratio is taken under the same conditions.
void BM_LoudnessSpeedup(benchmark::State& state) {
    const auto& x = tenMinutes();
    const auto now = oskel::bench::threadSeconds;
    double ours = 0, reference = 0, difference = 0;
    for (auto _ : state) {
        const double t0 = now();
        const auto measured = oskel::IntegratedLoudness::measure(x);
        const double t1 = now();
        const double judged = ebur128Loudness(x);
        const double t2 = now();
        ours += t1 - t0;
        reference += t2 - t1;
        // This is overwritten on each pass, so the counter shows only the last iteration's gap in
        // LU.
        difference = std::fabs(*measured - judged);
    }
    // A ratio of summed thread CPU times: 2 s for libebur128 against 0.5 s for ours gives 4.
    state.counters["speedup"] = reference / ours;
    state.counters["difference_LU"] = difference;
}

void BM_VoiceEnhancerEveryStage(benchmark::State& state) {
    const auto& x = tenMinutes();
    // 2,880,000 samples, which is exactly 5,625 blocks of 512.
    const std::size_t count = 60 * rate; // one minute per iteration
    oskel::SoundSettings settings;
    settings.clarity = 60;
    settings.level = 60;
    settings.sibilance = 60;
    settings.warmth = 60;
    settings.removeRumble = true;
    oskel::VoiceEnhancer enhancer(rate);
    enhancer.configure(settings, oskel::SpeechLevels{-24, -60});
    std::vector<float> out(count);
    // Arg 0 times the per-sample call, and arg 1 times the in-place block call.
    const bool blocks = state.range(0) > 0;
    for (auto _ : state) {
        if (blocks) {
            // As the live callback does: 512 frames at a time.
            std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(count), out.begin());
            // The min trims a short last block. With this count every block is full.
            for (std::size_t i = 0; i < count; i += 512)
                enhancer.process(std::span<float>(out).subspan(i, std::min<std::size_t>(512, count - i)));
        } else {
            for (std::size_t i = 0; i < count; ++i)
                out[i] = enhancer.process(x[i]);
        }
        // Together with ClobberMemory, this keeps the writes to out from being dropped as unused.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setSampleCounters(state, count);
}

void BM_Normalize(benchmark::State& state) {
    const auto& x = tenMinutes();
    // The minute is copied once, outside the loop, so only normalize is timed.
    const std::vector<float> minute(x.begin(), x.begin() + 60 * rate);
    for (auto _ : state)
        benchmark::DoNotOptimize(oskel::IntegratedLoudness::normalize(minute, -14));
    setSampleCounters(state, minute.size());
}

// Ten minutes brought up 5 dB, into the limiter as a rendered recording is: the gain search measures three
// candidates. Thread CPU time per second of sound.
void BM_NormalizeTenMinutes(benchmark::State& state) {
    const auto& x = tenMinutes();
    // The target is 5 dB above the sound's own loudness, so -30 LUFS becomes -25. The result of
    // measure is read without a check.
    const double target = *oskel::IntegratedLoudness::measure(x) + 5;
    const auto now = oskel::bench::threadSeconds;
    double seconds = 0;
    for (auto _ : state) {
        const double t0 = now();
        auto out = oskel::IntegratedLoudness::normalize(x, target);
        seconds += now() - t0;
        benchmark::DoNotOptimize(out.data());
    }
    // CPU seconds per second of sound, at 600 s per iteration. For example, 3 iterations totalling
    // 1.8 s give 0.001.
    state.counters["rtf"] = seconds / (static_cast<double>(state.iterations()) * 600);
}

void BM_TruePeakEnvelope(benchmark::State& state) {
    const auto& x = tenMinutes();
    for (auto _ : state)
        benchmark::DoNotOptimize(oskel::TruePeak::envelope(x));
    setSampleCounters(state, x.size());
}

// The limiter alone over ten minutes: calm throughout (arg 0) or limiting as a normalised recording is.
void BM_PeakLimiter(benchmark::State& state) {
    const auto& x = tenMinutes();
    // Static, so the envelope is computed once and shared by both args. It is never part of the
    // timing.
    static const std::vector<float> peaks = oskel::TruePeak::envelope(x);
    // Arg 1 raises the sound by 9 dB (about 2.82 times) so that peaks reach the ceiling. Arg 0
    // lowers it by 20 dB so the limiter stays calm.
    const double gain = state.range(0) > 0 ? std::pow(10, 9.0 / 20) : 0.1;
    std::vector<float> out(x.size());
    for (auto _ : state) {
        // The callback stores each output sample at its index n.
        oskel::PeakLimiter::run(x, peaks, gain, oskel::IntegratedLoudness::ceiling,
                                [&](std::ptrdiff_t n, float v) { out[static_cast<std::size_t>(n)] = v; });
        benchmark::DoNotOptimize(out.data());
    }
    setSampleCounters(state, x.size());
}

} // namespace

BENCHMARK(BM_TruePeakEnvelope)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakLimiter)->Arg(0)->Arg(1)->ArgName("limiting")->Unit(benchmark::kMillisecond);
// Three iterations, since each one normalizes all ten minutes.
BENCHMARK(BM_NormalizeTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IntegratedLoudness)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libebur128)->Unit(benchmark::kMillisecond);
// Five iterations, since each one runs both meters over ten minutes.
BENCHMARK(BM_LoudnessSpeedup)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VoiceEnhancerEveryStage)->Arg(0)->Arg(1)->ArgName("blocks")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Normalize)->Unit(benchmark::kMillisecond);

// Supplies main, which runs the benchmarks above in the order they were registered.
BENCHMARK_MAIN();
