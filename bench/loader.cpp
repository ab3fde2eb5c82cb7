// Reading a 30-minute stereo 44.1 kHz recording (MP3 and M4A) with AudioFileLoader::load, side by side with
// the ffmpeg command line decoding the same file to 48 kHz mono float. Each iteration times both; the
// counters show the command line's time, the ratio loader ÷ command line (target ≤ 1.2) and the peak
// memory growth while loading ÷ the final sample array (target ≤ 1.5).
// The files are made with ffmpeg in a temporary folder first (about a minute); set
// VANTOR_BENCH_KEEP_FILES=1 to keep them for the next run.
#include "AudioFileLoader.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int minutes = 30;

fs::path folder() {
    return fs::temp_directory_path() / "vantor-bench-loader";
}

fs::path recording(const std::string& extension) {
    return folder() / ("long." + extension);
}

// A tone on the left and soft noise on the right, so both channels carry different sound. Both files are
// encoded at once.
void makeRecordings() {
    fs::create_directories(folder());
    const std::string seconds = std::to_string(minutes * 60);
    std::string script;
    for (const auto& [extension, codec] :
         {std::pair<std::string, std::string>{"mp3", "-c:a libmp3lame -b:a 128k -f mp3"},
          {"m4a", "-c:a aac -b:a 128k -f ipod"}}) {
        const std::string file = recording(extension).string();
        if (fs::exists(file)) continue;
        script += "( ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=330:r=44100:d=" + seconds +
                  "' -f lavfi -i 'anoisesrc=r=44100:a=0.05:d=" + seconds +
                  "' -filter_complex '[0:a][1:a]amerge=inputs=2[s]' -map '[s]' " + codec + " '" + file +
                  ".part' && mv '" + file + ".part' '" + file + "' ) & ";
    }
    if (!script.empty()) std::system((script + "wait").c_str());
}

// Resident-set high-water mark, in bytes, from /proc/self/status (VmHWM); resettable via clear_refs.
long long residentPeak(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string(field).size()) * 1024;
    return -1;
}

bool resetPeak() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    return static_cast<bool>(refs);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LoadVersusCommandLine(benchmark::State& state, const std::string& extension) {
    const fs::path file = recording(extension);
    if (!fs::exists(file)) {
        state.SkipWithError("ffmpeg could not make the recording");
        return;
    }
    const std::string command =
        "ffmpeg -nostdin -v error -y -i '" + file.string() + "' -f f32le -ac 1 -ar 48000 /dev/null";
    double loaderTotal = 0, toolTotal = 0, worstMemory = 0;
    std::size_t samples = 0;
    for (auto _ : state) {
        const bool peakKnown = resetPeak();
        const long long before = residentPeak("VmRSS:");
        auto start = std::chrono::steady_clock::now();
        auto loaded = oskel::AudioFileLoader::load(file);
        const double loaderSeconds = secondsSince(start);
        const long long peak = residentPeak("VmHWM:");
        samples = loaded.samples->size();
        if (peakKnown)
            worstMemory =
                std::max(worstMemory, static_cast<double>(peak - before) / (samples * sizeof(float)));
        loaded = {};

        start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("the ffmpeg command line failed");
        const double toolSeconds = secondsSince(start);

        state.SetIterationTime(loaderSeconds);
        loaderTotal += loaderSeconds;
        toolTotal += toolSeconds;
    }
    state.counters["ffmpeg_cli_s"] = toolTotal / static_cast<double>(state.iterations());
    state.counters["loader_s"] = loaderTotal / static_cast<double>(state.iterations());
    state.counters["ratio"] = loaderTotal / toolTotal;
    state.counters["peak_mem_x_array"] = worstMemory;
    state.counters["array_MB"] = static_cast<double>(samples * sizeof(float)) / 1e6;
}

BENCHMARK_CAPTURE(BM_LoadVersusCommandLine, mp3, std::string("mp3"))
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadVersusCommandLine, m4a, std::string("m4a"))
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    makeRecordings();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!std::getenv("VANTOR_BENCH_KEEP_FILES")) {
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
    }
    return 0;
}
