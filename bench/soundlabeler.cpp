// Labelling an hour of sound on one core: the counter "realtime_factor" is CPU seconds spent per second
// of sound (target: at most 0.01, an hour in 36 s). The per-window pieces (32 kHz conversion of one hop,
// log-mel front end, network run) show where a window's time goes, with and without the 0.5 s of sound
// the labeler adds on each side.
#include "Speech/SoundLabeler.hpp"

#include "BenchSupport.hpp"
#include "Sound/Resample32k.hpp"
#include "Speech/SoundClassifier.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <ctime>
#include <vector>

namespace {

using oskel::bench::threadSeconds;

using oskel::soundclass::AudioSetClassifier;

std::filesystem::path folder() {
    return std::filesystem::path(OSKEL_SOURCE_DIR) / "Vendor" / "soundclass";
}

// Noise with a tone that comes and goes every 0.1 s: the classifier's cost does not depend on the sound.
std::vector<float> sound(double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    for (std::size_t i = 0; i < out.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const float v = static_cast<float>(state >> 40) / 16777216.0f;
        out[i] =
            (v + v - 1.0f) * 0.03f + ((i / 4800) % 2 ? 0.1f : -0.1f) * static_cast<float>((i % 110) < 55);
    }
    return out;
}

void BM_LabelOneHour(benchmark::State& state) {
    constexpr double seconds = 3600;
    const auto samples = sound(seconds);
    AudioSetClassifier classifier(folder(), AudioSetClassifier::labelingSamples);
    double cpu = 0;
    std::size_t windows = 0;
    for (auto _ : state) {
        const double start = threadSeconds();
        const auto out = oskel::SoundLabeler::windows(samples, classifier);
        cpu += threadSeconds() - start;
        windows = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["realtime_factor"] = cpu / runs / seconds;
    state.counters["ms_per_window"] = 1000 * cpu / runs / static_cast<double>(windows);
    state.counters["windows"] = static_cast<double>(windows);
}
BENCHMARK(BM_LabelOneHour)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ConvertOneHop(benchmark::State& state) {
    const auto samples = sound(10);
    std::vector<float> out(15600);
    for (auto _ : state) {
        oskel::Resample32k::render(samples, 31200, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ConvertOneHop)->Unit(benchmark::kMicrosecond);

// Argument: samples given to the classifier per window (the window alone, or with its context).
void BM_MelFrontEnd(benchmark::State& state) {
    const auto samples = oskel::Resample32k::convert(sound(3));
    const auto input = static_cast<std::size_t>(state.range(0));
    const auto matrix = oskel::soundclass::readFloats(folder() / oskel::soundclass::melMatrixFile, 128 * 513);
    oskel::soundclass::MelFrontEnd frontEnd(matrix, input);
    std::vector<float> mel(128 * frontEnd.frames());
    for (auto _ : state) {
        frontEnd.compute(std::span<const float>(samples).first(input), mel);
        benchmark::DoNotOptimize(mel.data());
    }
}
BENCHMARK(BM_MelFrontEnd)
    ->Arg(AudioSetClassifier::windowSamples)
    ->Arg(AudioSetClassifier::labelingSamples)
    ->Unit(benchmark::kMicrosecond);

void BM_Network(benchmark::State& state) {
    const auto input = static_cast<std::size_t>(state.range(0));
    AudioSetClassifier classifier(folder(), input);
    const auto samples = oskel::Resample32k::convert(sound(3));
    oskel::soundclass::MelFrontEnd frontEnd(
        oskel::soundclass::readFloats(folder() / oskel::soundclass::melMatrixFile, 128 * 513), input);
    std::vector<float> mel(128 * frontEnd.frames()), probabilities(527);
    frontEnd.compute(std::span<const float>(samples).first(input), mel);
    for (auto _ : state) {
        classifier.classifyMel(mel, probabilities);
        benchmark::DoNotOptimize(probabilities.data());
    }
}
BENCHMARK(BM_Network)
    ->Arg(AudioSetClassifier::windowSamples)
    ->Arg(AudioSetClassifier::labelingSamples)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
