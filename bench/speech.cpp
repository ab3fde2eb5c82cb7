// Speech recognition speed as a real-time factor: seconds of work per second of sound, on the one
// core the decoder runs on. Input: the LibriVox clips of pocketsphinx-testdata, brought to 48 kHz.
#include "BenchSupport.hpp"
#include "SpeechWords.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace {

using oskel::bench::threadSeconds;

const std::filesystem::path librivox = "/usr/share/pocketsphinx/test/data/librivox";

// The clips are 16-bit mono 16 kHz WAV with a 44-byte header; each is raised to 48 kHz by linear
// interpolation (the recogniser's own resampler filters above 7 kHz anyway).
std::vector<float> readClips() {
    std::vector<float> out;
    for (const char* number : {"0870", "0880", "0890", "0920", "0930"}) {
        const auto path = librivox / (std::string("sense_and_sensibility_01_austen_64kb-") + number + ".wav");
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) return {};
        std::fseek(file, 44, SEEK_SET);
        std::vector<std::int16_t> pcm;
        std::int16_t block[4096];
        while (std::size_t n = std::fread(block, 2, 4096, file))
            pcm.insert(pcm.end(), block, block + n);
        std::fclose(file);
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            const float a = pcm[i] / 32768.0f, b = (i + 1 < pcm.size() ? pcm[i + 1] : pcm[i]) / 32768.0f;
            for (int k = 0; k < 3; ++k)
                out.push_back(a + (b - a) * k / 3.0f);
        }
    }
    return out;
}

void BM_Transcribe(benchmark::State& state) {
    const auto samples = readClips();
    if (samples.empty()) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    const double soundSeconds = samples.size() / 48000.0;
    double wall = 0, cpu = 0;
    std::size_t words = 0;
    for (auto _ : state) {
        const auto startWall = std::chrono::steady_clock::now();
        const double startCpu = threadSeconds();
        auto transcript = oskel::SpeechWords::transcribe(samples, "en_US");
        cpu += threadSeconds() - startCpu;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - startWall).count();
        words = transcript.words.size();
        benchmark::DoNotOptimize(transcript);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["sound_s"] = soundSeconds;
    state.counters["words"] = static_cast<double>(words);
    state.counters["rtf_wall"] = wall / runs / soundSeconds;
    state.counters["rtf_cpu"] = cpu / runs / soundSeconds;
}
BENCHMARK(BM_Transcribe)->Unit(benchmark::kSecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
