// Video export of a 10-minute 1080p H.264 movie: without cuts (picture copied, sound encoded) and with cuts
// (picture re-encoded). The source is made once per run with the ffmpeg command line: a 20-second clip
// (libx264, preset veryfast) joined to itself without re-encoding.
#include "Media/VideoExporter.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int rate = 48'000;
constexpr double fps = 25;

struct Folder {
    fs::path path = fs::temp_directory_path() / ("vantor-bench-video-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
};

const Folder& folder() {
    static Folder f;
    return f;
}

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A movie of `copies` × 20 s, 1080p25 H.264 with AAC sound; empty path when ffmpeg is missing.
fs::path source(int copies) {
    const fs::path clip = folder().path / "clip.mp4";
    if (!fs::exists(clip) &&
        !run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
             "sine=frequency=220:sample_rate=48000 -t 20 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
             "-c:a aac '" +
             clip.string() + "'"))
        return {};
    const fs::path movie = folder().path / ("source-" + std::to_string(copies) + ".mp4");
    if (fs::exists(movie)) return movie;
    const fs::path list = folder().path / "list.txt";
    {
        std::ofstream out(list);
        for (int i = 0; i < copies; ++i)
            out << "file '" << clip.string() << "'\n";
    }
    if (!run("ffmpeg -nostdin -v error -y -f concat -safe 0 -i '" + list.string() + "' -c copy '" +
             movie.string() + "'"))
        return {};
    return movie;
}

std::vector<float> sound(double seconds) {
    std::vector<float> x(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        double t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(0.3 * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t)) *
                                  std::sin(2 * std::numbers::pi * (150 + 50 * std::sin(t)) * t));
    }
    return x;
}

// Without cuts: the picture is copied as stored, so the time goes to AAC encoding and writing the file.
// `withSound` = false writes a one-sample sound track, which leaves the copying and writing alone.
void BM_ExportTenMinutes(benchmark::State& state) {
    const bool withSound = state.range(0) != 0;
    const double duration = 600;
    auto movie = source(30);
    if (movie.empty()) {
        state.SkipWithError("needs ffmpeg");
        return;
    }
    auto cleaned = sound(withSound ? duration : 1.0 / rate);
    const fs::path target = folder().path / "export.mp4";
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        oskel::VideoExporter::exportVideo(movie, cleaned, 0, target);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    state.counters["seconds"] = seconds;
    state.counters["fraction_of_duration"] = seconds / duration; // target: at most 1/20 = 0.05
    state.counters["source_MB"] = static_cast<double>(fs::file_size(movie)) / 1e6;
}
BENCHMARK(BM_ExportTenMinutes)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// With cuts: the picture of a 2-minute movie is re-encoded (libx264, CRF 18, veryfast) minus 12 cuts of
// 1.5 s, then written with the cut sound. Reports the re-encode's frames per second.
void BM_ExportWithCuts(benchmark::State& state) {
    const double duration = 120;
    auto movie = source(6);
    if (movie.empty()) {
        state.SkipWithError("needs ffmpeg");
        return;
    }
    std::vector<oskel::ClosedRange> cuts;
    for (int i = 0; i < 12; ++i)
        cuts.push_back({5.0 + 10 * i, 6.5 + 10 * i});
    const double kept = duration - 12 * 1.5;
    auto cleaned = sound(kept);
    const fs::path target = folder().path / "cut.mp4";
    double seconds = 0, shortening = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        oskel::VideoExporter::exportVideo(movie, cleaned, 0, target, {}, cuts, [&](double p) {
            if (p <= 0.6)
                shortening = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    state.counters["seconds"] = seconds;
    state.counters["reencode_fps"] = kept * fps / shortening;
    state.counters["fraction_of_duration"] = seconds / kept;
}
BENCHMARK(BM_ExportWithCuts)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
