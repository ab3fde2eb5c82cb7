// Reading 60 minutes of real speech (the LibriVox clips of pocketsphinx-testdata, looped; stereo 44.1 kHz,
// the right channel 7 s behind the left) as MP3 and M4A, and 30 minutes of it as a 720p movie's sound (MP4,
// H.264 and AAC), with AudioFileLoader::load, side by side with the ffmpeg command line decoding the same
// file to 48 kHz mono float in the same run:
//   ffmpeg -i X -f f32le -ac 1 -ar 48000 /dev/null
// Each of 5 iterations times both, as CPU time (the loader's thread; the command line as a waited-for child,
// so other programs on a shared machine do not count) and as wall time. Counters: the medians of each, the
// ratio of the medians loader ÷ command line (target ≤ 1.2; "ratio" by CPU time, "ratio_wall" by wall time),
// and the worst peak memory growth while loading ÷ the final sample array (target ≤ 1.1).
// The files are made with ffmpeg in a temporary folder first (a minute or two); set VANTOR_BENCH_KEEP_FILES=1
// to keep them for the next run.
#include "BenchSupport.hpp"
#include "Media/AudioFileLoader.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int minutes = 60;
constexpr int movieMinutes = 30;
constexpr int runs = 5;
const fs::path librivox = "/usr/share/pocketsphinx/test/data/librivox";

fs::path folder() {
    return fs::temp_directory_path() / "vantor-bench-loader";
}

fs::path recording(const std::string& extension) {
    return folder() / ("speech." + extension);
}

// The files are encoded at once from one looped list of the clips.
void makeRecordings() {
    if (!fs::exists(librivox)) return;
    fs::create_directories(folder());
    const fs::path list = folder() / "clips.txt";
    {
        std::vector<fs::path> clips;
        for (const auto& entry : fs::directory_iterator(librivox))
            if (entry.path().extension() == ".wav") clips.push_back(entry.path());
        std::sort(clips.begin(), clips.end());
        std::ofstream out(list);
        out << "ffconcat version 1.0\n";
        for (const auto& clip : clips)
            out << "file '" << clip.string() << "'\n";
    }
    const std::string input = "-f concat -safe 0 -stream_loop -1 -i '" + list.string() + "'";
    struct Kind {
        std::string extension, codec;
        int minutes;
        std::string pictureInput, pictureMap; // for a movie
    };
    // The movie's picture is a moving 720p test pattern at 25 frames a second, quickly encoded: the loader
    // reads past its packets, as it does a phone's or a camera's.
    const Kind kinds[] = {
        {"mp3", "-c:a libmp3lame -b:a 128k -f mp3", minutes, "", ""},
        {"m4a", "-c:a aac -b:a 128k -f ipod", minutes, "", ""},
        {"mp4", "-c:a aac -b:a 128k -c:v libx264 -preset ultrafast -crf 30 -g 250 -f mp4", movieMinutes,
         " -f lavfi -i testsrc2=size=1280x720:rate=25", " -map 2:v"},
    };
    std::string script;
    for (const Kind& kind : kinds) {
        const std::string file = recording(kind.extension).string();
        if (fs::exists(file)) continue;
        script += "( ffmpeg -nostdin -v error -y " + input + " " + input + kind.pictureInput +
                  " -filter_complex '[0:a]aresample=44100[l];[1:a]atrim=start=7,asetpts=PTS-STARTPTS,"
                  "aresample=44100[r];[l][r]join=inputs=2:channel_layout=stereo[s]' -map '[s]'" +
                  kind.pictureMap + " -t " + std::to_string(kind.minutes * 60) + " " + kind.codec + " '" +
                  file + ".part' && mv '" + file + ".part' '" + file + "' ) & ";
    }
    if (!script.empty()) std::system((script + "wait").c_str());
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User and system time of the children waited for so far.
double childrenSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// System time of the calling thread: mostly the page faults of the growing array.
double threadSystemSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_stime.tv_sec) + 1e-6 * usage.ru_stime.tv_usec;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_LoadVersusCommandLine(benchmark::State& state, const std::string& extension) {
    const fs::path file = recording(extension);
    if (!fs::exists(file)) {
        state.SkipWithError(fs::exists(librivox) ? "ffmpeg could not make the recording"
                                                 : "pocketsphinx-testdata is not installed");
        return;
    }
    const std::string command =
        "ffmpeg -nostdin -v error -y -i '" + file.string() + "' -f f32le -ac 1 -ar 48000 /dev/null";
    std::vector<double> loaderCpu, loaderSystem, loaderWall, toolCpu, toolWall;
    double worstMemory = 0;
    std::size_t samples = 0;
    for (auto _ : state) {
        const bool peakKnown = oskel::bench::resetPeak();
        const long long before = oskel::bench::resident("VmRSS:");
        auto start = std::chrono::steady_clock::now();
        const double cpuStart = oskel::bench::threadSeconds();
        const double systemStart = threadSystemSeconds();
        auto loaded = oskel::AudioFileLoader::load(file);
        loaderCpu.push_back(oskel::bench::threadSeconds() - cpuStart);
        loaderSystem.push_back(threadSystemSeconds() - systemStart);
        loaderWall.push_back(secondsSince(start));
        const long long peak = oskel::bench::resident("VmHWM:");
        samples = loaded.samples->size();
        if (peakKnown)
            worstMemory =
                std::max(worstMemory, static_cast<double>(peak - before) / (samples * sizeof(float)));
        loaded = {};

        const double childStart = childrenSeconds();
        start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("the ffmpeg command line failed");
        toolWall.push_back(secondsSince(start));
        toolCpu.push_back(childrenSeconds() - childStart);

        state.SetIterationTime(loaderWall.back());
    }
    state.counters["loader_cpu_s"] = median(loaderCpu);
    state.counters["loader_system_s"] = median(loaderSystem);
    state.counters["ffmpeg_cli_cpu_s"] = median(toolCpu);
    state.counters["ratio"] = median(loaderCpu) / median(toolCpu);
    state.counters["ratio_wall"] = median(loaderWall) / median(toolWall);
    state.counters["peak_mem_x_array"] = worstMemory;
    state.counters["array_MB"] = static_cast<double>(samples * sizeof(float)) / 1e6;
}

BENCHMARK_CAPTURE(BM_LoadVersusCommandLine, mp3, std::string("mp3"))
    ->UseManualTime()
    ->Iterations(runs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadVersusCommandLine, m4a, std::string("m4a"))
    ->UseManualTime()
    ->Iterations(runs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadVersusCommandLine, movie, std::string("mp4"))
    ->UseManualTime()
    ->Iterations(runs)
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
