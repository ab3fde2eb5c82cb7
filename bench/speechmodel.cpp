// Loading the speech model: mapping the checked copy in the cache against inflating the archive as every
// run once did (the reference, interleaved in the same process), with or without reading the two graphs.
// `ratio` is the copy's time over the archive's.
#include "Dynamic/DynamicNetwork.hpp"
#include "Speech/ModelFiles.hpp"
#include "Speech/WhisperRecognizer.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using oskel::whisper::ModelFiles;

constexpr std::string_view folder = "package/models/Xenova/whisper-base/";

// The graphs read as the recogniser reads them (the 8-bit weights left in the files), or copied out of them.
double seconds(const fs::path& archive, const fs::path& copies, bool graphs, bool copyWeights = false) {
    const auto start = std::chrono::steady_clock::now();
    const auto files = ModelFiles::read(archive, folder, copies);
    if (graphs) {
        for (const char* name :
             {"onnx/encoder_model_quantized.onnx", "onnx/decoder_model_merged_quantized.onnx"})
            benchmark::DoNotOptimize(copyWeights
                                         ? oskel::net::DynamicNetwork::load(files.file(name))
                                         : oskel::net::DynamicNetwork::load(files.file(name), files.owner()));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

fs::path scratch() {
    return fs::temp_directory_path() / ("bench-speechmodel-" + std::to_string(::getpid()));
}

// Argument 1: the graphs are read too (the whole model load), 0: the files alone. Each iteration reads
// the archive (untimed, the reference) and then the copy.
void BM_ModelFromCopy(benchmark::State& state) {
    const auto archive = oskel::whisper::modelArchive();
    if (!archive) return state.SkipWithError("the speech model is not there");
    const bool graphs = state.range(0) == 1;
    const auto copies = scratch() / "copies", blocked = scratch() / "blocked";
    fs::create_directories(scratch());
    // A file where the copies' folder would be: nothing is written there, every read inflates.
    std::ofstream(blocked) << "not a folder";
    seconds(*archive, copies, false); // makes the copy
    double archiveTotal = 0, copyTotal = 0;
    for (auto _ : state) {
        state.PauseTiming();
        archiveTotal += seconds(*archive, blocked, graphs);
        state.ResumeTiming();
        copyTotal += seconds(*archive, copies, graphs);
    }
    const double runs = double(state.iterations());
    state.counters["load_s"] = copyTotal / runs;
    state.counters["archive_load_s"] = archiveTotal / runs;
    state.counters["ratio"] = copyTotal / archiveTotal;
    fs::remove_all(scratch());
}
BENCHMARK(BM_ModelFromCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole load from the application's own copy once, as a new process does it (its heap still fresh):
// argument 1 copies the 8-bit weights out of the copy, 0 reads them where they lie. Run each in its own
// process to compare, after a first run has made the copy.
void BM_FirstLoadInAProcess(benchmark::State& state) {
    const auto archive = oskel::whisper::modelArchive();
    if (!archive) return state.SkipWithError("the speech model is not there");
    double total = 0;
    for (auto _ : state)
        total += seconds(*archive, oskel::whisper::modelCopies(), true, state.range(0) == 1);
    state.counters["load_s"] = total / double(state.iterations());
}
BENCHMARK(BM_FirstLoadInAProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
