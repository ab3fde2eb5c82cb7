// Memory of a 60-minute recording held the way the application holds it once it is ready: read from a
// file, cleaned (a stand-in engine that halves the sound, as the tests use, so the figure is the buffers'
// and not a network's), and loaded into the live player. Reports the peak resident size while doing so,
// and the resident size with everything still held, each as a multiple of one sample array (691 MB for an
// hour; target peak ≤ 4.5 ×). Two ways through the cleanup: the engine runs and its result is stored
// ("miss"), and the stored result is read back ("hit").
// The recording is a 16-bit WAV (346 MB) written to a temporary folder first; the cache goes there too.
#include "BenchSupport.hpp"
#include "Engines/CleanupJob.hpp"
#include "Media/AudioFileLoader.hpp"
#include "Media/LivePlayer.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int rate = 48000;
constexpr std::size_t hourOfSamples = std::size_t{60} * 60 * rate;

fs::path folder() {
    static const fs::path path =
        fs::temp_directory_path() / ("vantor-bench-memory-" + std::to_string(::getpid()));
    return path;
}

fs::path recording() {
    return folder() / "hour.wav";
}

// Mono 48 kHz 16-bit PCM: noise with a slow square tone on top, written a minute at a time.
bool makeRecording() {
    fs::create_directories(folder());
    return oskel::bench::writeNoisyWav(recording().string(), 60, rate);
}

std::vector<float> standInEngine(oskel::CleanupEngine, std::span<const float> samples, const fs::path&,
                                 const oskel::Progress&, std::stop_token) {
    std::vector<float> out(samples.begin(), samples.end());
    for (float& v : out)
        v *= 0.5f;
    return out;
}

void BM_HourHeldThroughLoadCleanAndPlayer(benchmark::State& state, bool stored) {
    if (!fs::exists(recording())) {
        state.SkipWithError("the recording could not be written");
        return;
    }
    const fs::path cache = folder() / "caches";
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    if (stored) {
        const auto recorded = oskel::AudioFileLoader::load(recording());
        oskel::CleanupJob::clean(recorded, recording(), {}, oskel::CleanupEngine::clean, true, {}, {},
                                 standInEngine);
    }
    const double array = static_cast<double>(hourOfSamples * sizeof(float));
    double worstPeak = 0, worstHeld = 0;
    oskel::LivePlayer player;
    for (auto _ : state) {
        state.PauseTiming();
        if (!stored) {
            std::error_code ignored;
            fs::remove_all(cache, ignored);
        }
        const bool peakKnown = oskel::bench::resetPeak();
        const long long before = oskel::bench::resident("VmRSS:");
        state.ResumeTiming();

        const auto recorded = oskel::AudioFileLoader::load(recording());
        const auto cleaned = oskel::CleanupJob::clean(recorded, recording(), {}, oskel::CleanupEngine::clean,
                                                      true, {}, {}, standInEngine);
        player.load(cleaned.dry, cleaned.wet, cleaned.levels);

        state.PauseTiming();
        if (recorded.samples->size() != hourOfSamples) state.SkipWithError("the recording read short");
        const long long held = oskel::bench::resident("VmRSS:");
        const long long peak = oskel::bench::resident("VmHWM:");
        if (peakKnown) worstPeak = std::max(worstPeak, static_cast<double>(peak - before) / array);
        worstHeld = std::max(worstHeld, static_cast<double>(held - before) / array);
        player.stop();
        state.ResumeTiming();
    }
    state.counters["peak_x_array"] = worstPeak;
    state.counters["held_x_array"] = worstHeld;
    state.counters["array_MB"] = array / 1e6;
}

BENCHMARK_CAPTURE(BM_HourHeldThroughLoadCleanAndPlayer, miss, false)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HourHeldThroughLoadCleanAndPlayer, hit, true)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    makeRecording();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    return 0;
}
