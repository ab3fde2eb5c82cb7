// The whole shaping chain on ten minutes of speech with every setting on, as a real-time factor, with the
// share of each step and the peak memory the render takes on top of its input. Each render is followed by a
// reference run, libebur128 measuring the same ten minutes, so figures from hours or machines of different
// speed can be compared: "ratio_ebur128" is the render's time over the reference's, and "rtf_at_112M" the
// real-time factor scaled to a machine where libebur128 measures 112 M samples/s (the speed the target was
// set for: 0.005 there is a ratio of 11.7).
#include "BenchSupport.hpp"
#include "Engines/RoomReducer.hpp"
#include "Engines/SoundRenderer.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "Sound/LevelAnalysis.hpp"
#include "Sound/QuietPauses.hpp"
#include "Sound/SampleBound.hpp"
#include "Sound/Strength.hpp"
#include "Sound/VoiceEnhancer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <new>
#include <numbers>
#include <random>
#include <vector>

// Counts the heap bytes in use and their high-water mark.
namespace {
std::atomic<std::size_t> heapInUse{0};
std::atomic<std::size_t> heapPeak{0};

void* tracked(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    const std::size_t now = heapInUse += malloc_usable_size(p);
    std::size_t peak = heapPeak.load();
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void untracked(void* p) {
    if (!p) return;
    heapInUse -= malloc_usable_size(p);
    std::free(p);
}
} // namespace

void* operator new(std::size_t size) {
    return tracked(size);
}
void* operator new[](std::size_t size) {
    return tracked(size);
}
void operator delete(void* p) noexcept {
    untracked(p);
}
void operator delete[](void* p) noexcept {
    untracked(p);
}
void operator delete(void* p, std::size_t) noexcept {
    untracked(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    untracked(p);
}

namespace {

using oskel::bench::ebur128Loudness;
using oskel::bench::threadSeconds;

constexpr int rate = 48'000;
constexpr double seconds = 600;

// espeak-ng speech at 48 kHz, or nothing when espeak-ng or sox is missing.
std::vector<float> spoken(const char* text) {
    std::string command = "espeak-ng -v en-us -s 150 --stdout '";
    command += text;
    command += "' 2>/dev/null | sox -V1 -t wav - -t raw -e floating-point -b 32 -r 48000 -c 1 - 2>/dev/null";
    return oskel::bench::floatsFrom(command);
}

// Ten minutes: sentences of speech with pauses, in a small room, over noise (dry); the same with a tenth of
// the noise stands in for the engine output (wet).
const oskel::CleanedAudio& tenMinutes() {
    static const oskel::CleanedAudio audio = [] {
        const char* sentences[] = {
            "Welcome back to the show. Today we talk about sound in small rooms.",
            "Every wall sends a little of the voice back, a few milliseconds late.",
            "That is why a kitchen sounds so different from a closet full of coats.",
            "Let us hear what our guest thinks about it, after a short pause.",
        };
        std::vector<std::vector<float>> voices;
        for (const char* s : sentences)
            if (auto v = spoken(s); !v.empty()) voices.push_back(std::move(v));
        if (voices.empty()) { // fall back to shaped noise bursts
            std::mt19937 random(1);
            std::normal_distribution<float> white(0, 0.1f);
            std::vector<float> burst(4 * rate);
            for (std::size_t i = 0; i < burst.size(); ++i)
                burst[i] = white(random) *
                           static_cast<float>(0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * i / rate));
            voices.push_back(std::move(burst));
        }
        const auto count = static_cast<std::size_t>(seconds * rate);
        std::vector<float> speech;
        speech.reserve(count + 10 * rate);
        std::mt19937 random(42);
        std::uniform_int_distribution<int> pause(rate / 4, 2 * rate);
        for (std::size_t k = 0; speech.size() < count; ++k) {
            const auto& v = voices[k % voices.size()];
            speech.insert(speech.end(), v.begin(), v.end());
            speech.resize(speech.size() + static_cast<std::size_t>(pause(random)), 0.0f);
        }
        speech.resize(count);
        // A few early reflections and a short decaying tail.
        std::vector<float> room(speech.size(), 0.0f);
        for (std::size_t i = 0; i < speech.size(); ++i) {
            double y = speech[i];
            for (int k = 1; k <= 8; ++k)
                if (i >= static_cast<std::size_t>(k) * 1100)
                    y += 0.5 * std::pow(0.7, k) * speech[i - k * 1100];
            room[i] = static_cast<float>(y);
        }
        std::normal_distribution<float> hiss(0, 0.01f);
        std::vector<float> dry(count), wet(count);
        for (std::size_t i = 0; i < count; ++i) {
            const float n = hiss(random);
            dry[i] = room[i] + n;
            wet[i] = room[i] + 0.1f * n;
        }
        return oskel::CleanedAudio{oskel::makeSamples(std::move(dry)), oskel::makeSamples(std::move(wet))};
    }();
    return audio;
}

oskel::SoundSettings everythingOn() {
    oskel::SoundSettings s;
    s.noise = 80;
    s.echo = 60;
    s.clarity = 40;
    s.level = 50;
    s.sibilance = 40;
    s.warmth = 30;
    s.removeRumble = true;
    s.pauses = 50;
    s.output = oskel::OutputLoudness::podcast;
    return s;
}

// The real render; thread CPU time (the machine is shared) and, as a counter, the peak heap it adds in
// copies of the recording.
void BM_Render(benchmark::State& state) {
    const auto& audio = tenMinutes();
    const auto settings = everythingOn();
    const double copy = static_cast<double>(audio.wet->size() * sizeof(float));
    double peakCopies = 0, wall = 0, rendering = 0, reference = 0;
    for (auto _ : state) {
        const std::size_t before = heapInUse.load();
        heapPeak = before;
        const auto w0 = std::chrono::steady_clock::now();
        const double t0 = threadSeconds();
        auto out = oskel::SoundRenderer::render(audio, settings);
        const double t1 = threadSeconds();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        state.SetIterationTime(t1 - t0);
        peakCopies = std::max(peakCopies, static_cast<double>(heapPeak.load() - before) / copy);
        benchmark::DoNotOptimize(out.data());
        out = {};
        const double r0 = threadSeconds();
        benchmark::DoNotOptimize(ebur128Loudness(*audio.wet));
        reference += threadSeconds() - r0;
        rendering += t1 - t0;
    }
    const double referenceRate = seconds * rate * static_cast<double>(state.iterations()) / reference;
    state.counters["ebur128_Msps"] = referenceRate / 1e6;
    state.counters["ratio_ebur128"] = rendering / reference;
    state.counters["rtf_at_112M"] =
        rendering / (seconds * static_cast<double>(state.iterations())) * referenceRate / 112e6;
    state.counters["rtf"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rtf_wall"] = wall / (seconds * static_cast<double>(state.iterations()));
    state.counters["peak_copies"] = peakCopies;
}

// The same chain step by step, each step's real-time factor (thread CPU time).
void BM_RenderSteps(benchmark::State& state) {
    const auto& audio = tenMinutes();
    const auto settings = everythingOn();
    std::array<double, 7> spent{};
    for (auto _ : state) {
        double t = threadSeconds();
        auto lap = [&](std::size_t step) {
            const double now = threadSeconds();
            spent[step] += now - t;
            t = now;
        };
        const double start = t;
        auto mix =
            oskel::Strength::mixed(*audio.dry, *audio.wet, oskel::SoundSettings::amount(settings.noise));
        lap(0);
        oskel::bound(mix);
        lap(1);
        auto shaped = oskel::RoomReducer::reduce(mix, oskel::SoundSettings::amount(settings.echo));
        lap(2);
        oskel::VoiceEnhancer enhancer(rate);
        enhancer.configure(settings, oskel::LevelAnalysis::analyze(shaped, rate));
        lap(3);
        enhancer.process(shaped);
        lap(4);
        oskel::QuietPauses::apply(shaped, rate, oskel::QuietPauses::speech(*audio.wet, rate),
                                  oskel::SoundRenderer::pauseAmount(settings.pauses));
        lap(5);
        auto out = oskel::IntegratedLoudness::normalize(shaped, -16);
        lap(6);
        state.SetIterationTime(t - start);
        benchmark::DoNotOptimize(out.data());
    }
    const char* names[] = {"mix", "bound", "room", "levels", "enhancer", "pauses", "loudness"};
    double total = 0;
    for (double s : spent)
        total += s;
    const auto n = static_cast<double>(state.iterations());
    for (std::size_t i = 0; i < spent.size(); ++i) {
        state.counters[std::string("rtf_") + names[i]] = spent[i] / n / seconds;
        state.counters[std::string("share_") + names[i]] = spent[i] / total;
    }
    state.counters["rtf"] = total / n / seconds;
}

// The room reducer alone on the first minute.
void BM_RoomReducer(benchmark::State& state) {
    const auto& audio = tenMinutes();
    const std::span<const float> minute(audio.wet->data(), 60 * rate);
    for (auto _ : state) {
        const double t0 = threadSeconds();
        auto out = oskel::RoomReducer::reduce(minute, 0.6f);
        state.SetIterationTime(threadSeconds() - t0);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["rtf"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_RoomReducer)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Render)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RenderSteps)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
