// The blind test on the model with the real engines under the offscreen platform and SDL's dummy sound
// driver, each figure against a reference run in this process:
// - preparation at 10 minutes with clean and apple (WebRTC), ratio to the same steps (clean, shape, level
//   per engine, then level the original) called one after another on this thread (target ≤ 1.1);
// - GUI-thread stalls through that preparation: how late a 2 ms timer fires, longest and 99th percentile
//   in ms (target: none over 16 ms), with the GUI thread's CPU time and its time in event handlers within
//   the longest;
// - playBlind switching while playing, median and longest call in ms (target ≤ 1 ms), and its ratio to
//   the player's own crossfade alone;
// - peak extra memory at 60 minutes with three versions above the model with the recording open, in
//   sample arrays of the recording (target ≤ 6). No Pro model ships, so `pro` stands in as a second
//   WebRTC clean: it does the same allocations as a real engine would on the model's side.
// VANTOR_BLIND_MINUTES / VANTOR_BLIND_MEMORY_MINUTES change the two lengths.
#include "BenchSupport.hpp"
#include "Engines/Bundle.hpp"
#include "Engines/ModelLocator.hpp"
#include "GuiStall.hpp"
#include "Kit/AppArgs.hpp"
#include "Model/OskelModel.hpp"
#include "QtBenchMain.hpp"
#include "Sound/IntegratedLoudness.hpp"

#include <QCoreApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using oskel::CleanupEngine;
using oskel::InsightStatus;
using oskel::OskelModel;
using oskel::Phase;
using oskel::bench::runUntil;
using oskel::bench::StallMonitor;

double envMinutes(const char* name, double fallback) {
    const char* m = std::getenv(name);
    return m && *m ? std::atof(m) : fallback;
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A noisy mono WAV of `minutes`, made once per length and kept between runs.
fs::path recording(double minutes) {
    const fs::path folder = fs::temp_directory_path() / "vantor-bench-blindtest";
    fs::create_directories(folder);
    const fs::path file = folder / ("blind-" + std::to_string(static_cast<int>(minutes)) + "min.wav");
    if (fs::exists(file)) return file;
    const fs::path partial = folder / "partial.wav";
    if (!oskel::bench::writeNoisyWav(partial.string(), static_cast<int>(minutes))) return {};
    fs::rename(partial, file);
    return file;
}

std::optional<fs::path> modelArchive() {
    if (auto archive = oskel::ModelLocator::modelURL(oskel::Bundle::main())) return archive;
    const fs::path vendored = fs::path(OSKEL_SOURCE_DIR) / "Vendor" / oskel::ModelLocator::fileName;
    if (fs::exists(vendored)) return vendored;
    return std::nullopt;
}

// A model on the real engines with `file` open and its overview analysed; `pro` is a second WebRTC clean.
std::unique_ptr<OskelModel> openModel(const fs::path& file, const fs::path& archive) {
    auto model = std::make_unique<OskelModel>();
    model->services.modelURL = [archive]() -> std::optional<fs::path> { return archive; };
    const auto clean = model->services.clean;
    model->services.clean = [clean](const oskel::LoadedRecording& r, const fs::path& url, const fs::path& m,
                                    CleanupEngine engine, bool reuse, const oskel::Progress& progress,
                                    std::stop_token stop) {
        return clean(r, url, m, engine == CleanupEngine::pro ? CleanupEngine::apple : engine, reuse, progress,
                     stop);
    };
    model->setCleansOnOpen(false);
    model->open(file);
    runUntil([&] { return model->phase() == Phase::original() || model->errorMessage(); });
    runUntil([&] { return model->errorMessage() || (model->detail() && model->spectrogram()); });
    return model;
}

bool prepared(const OskelModel& model) {
    return model.blindTest() && model.blindTest()->status.kind != InsightStatus::Kind::working;
}

// The preparation's steps called one after another on this thread.
double stepsAlone(OskelModel& model, const fs::path& file, const fs::path& archive,
                  const std::vector<CleanupEngine>& engines) {
    const auto t = Clock::now();
    const auto speech = model.speechRanges();
    for (CleanupEngine engine : engines) {
        oskel::Samples shaped;
        {
            const auto cleaned =
                model.services.clean(*model.loaded, file, archive, engine, false, [](double) {}, {});
            oskel::SoundSettings settings = model.sound();
            settings.engine = engine;
            std::vector<float> spare;
            shaped = oskel::makeSamples(model.services.render(cleaned, settings, speech, {}, &spare));
        }
        benchmark::DoNotOptimize(
            oskel::IntegratedLoudness::normalize(oskel::sampleSpan(shaped), OskelModel::blindLoudness));
    }
    benchmark::DoNotOptimize(oskel::IntegratedLoudness::normalize(oskel::sampleSpan(model.loaded->samples),
                                                                  OskelModel::blindLoudness));
    return secondsSince(t);
}

std::string failure(const OskelModel& model) {
    if (model.errorMessage()) return *model.errorMessage();
    if (model.blindTest() && model.blindTest()->status.kind == InsightStatus::Kind::failed)
        return "the blind test failed";
    return {};
}

// Median of a sorted copy.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_BlindPreparation(benchmark::State& state) {
    const double minutes = envMinutes("VANTOR_BLIND_MINUTES", 10);
    const fs::path file = recording(minutes);
    const auto archive = modelArchive();
    if (file.empty() || !archive) {
        state.SkipWithError("no recording or no model archive");
        return;
    }
    oskel::AppArgs::setProcessArguments({"--capture-workspace"}); // no saved sound: every clean runs
    const std::vector<CleanupEngine> engines{CleanupEngine::clean, CleanupEngine::apple};
    for (auto _ : state) {
        auto model = openModel(file, *archive);
        if (!failure(*model).empty()) {
            state.SkipWithError(failure(*model).c_str());
            return;
        }
        // Preparation and reference take turns, three rounds, the fastest of each counted and the worst
        // stall: the machine is shared, and others' work only ever adds.
        double preparation = 1e300, reference = 1e300, stallMax = 0, stallP99 = 0, stallAt = 0, stallBusy = 0,
               stallHandlers = 0, startCall = 0;
        oskel::bench::LongestHandler longestHandler;
        for (int round = 0; round < 3; ++round) {
            StallMonitor monitor;
            monitor.start();
            const auto t0 = Clock::now();
            model->startBlindTest(engines);
            startCall = std::max(startCall, secondsSince(t0) * 1000);
            runUntil([&] { return prepared(*model); });
            preparation = std::min(preparation, secondsSince(t0));
            monitor.stop();
            if (!failure(*model).empty()) {
                state.SkipWithError(model->blindTest()->status.text.c_str());
                return;
            }
            if (monitor.longest() > stallMax) {
                stallAt = monitor.longestAt();
                stallBusy = monitor.busyInLongest();
                stallHandlers = monitor.handlersInLongest();
            }
            if (monitor.longestHandler().milliseconds > longestHandler.milliseconds)
                longestHandler = monitor.longestHandler();
            stallMax = std::max(stallMax, monitor.longest());
            stallP99 = std::max(stallP99, monitor.percentile99());
            reference = std::min(reference, stepsAlone(*model, file, *archive, engines));
        }
        state.counters["prepare_s"] = preparation;
        state.counters["steps_alone_s"] = reference;
        state.counters["prepare_ratio"] = preparation / reference;
        state.counters["prepare_stall_max_ms"] = stallMax;
        state.counters["prepare_stall_p99_ms"] = stallP99;
        // Where the longest stall ended, from its round's start, and the longest start call itself.
        state.counters["prepare_stall_at_s"] = stallAt;
        // The GUI thread's own CPU time within that stall: the rest was waiting for a core.
        state.counters["prepare_stall_gui_cpu_ms"] = stallBusy;
        // Of that, the time inside event handlers, our own code. The rest is the system's, charged to the
        // thread as it wakes: on a virtual machine with shadow page tables, the workers' page faults on
        // fresh arrays in the same address space cost the GUI thread there.
        state.counters["prepare_stall_handlers_ms"] = stallHandlers;
        // The longest single event handler through the preparations, and what it served.
        state.counters["prepare_longest_handler_ms"] = longestHandler.milliseconds;
        state.counters["prepare_longest_handler_cpu_ms"] = longestHandler.cpuMilliseconds;
        state.SetLabel("longest handler: " + longestHandler.describe());
        state.counters["prepare_start_call_ms"] = startCall;

        // Switching while playing: every letter and the original in turn, each call timed.
        model->playBlind(0, true);
        if (!model->isPlaying()) {
            state.SkipWithError("no audio device");
            return;
        }
        const auto& test = *model->blindTest();
        const int count = static_cast<int>(test.candidates.size());
        std::vector<double> switches, crossfades;
        for (int i = 0; i < 400; ++i) {
            const std::optional<int> next =
                i % (count + 1) == count ? std::nullopt : std::optional(i % (count + 1));
            const auto t = Clock::now();
            model->playBlind(next, true);
            switches.push_back(secondsSince(t) * 1000);
            QCoreApplication::processEvents(); // what the change notifies reaches the GUI thread
        }
        // The player's crossfade alone, over the same arrays.
        auto* player = model->player();
        for (int i = 0; i < 400; ++i) {
            const auto& sound =
                i % (count + 1) == count ? test.original : test.candidates[i % (count + 1)].samples;
            const auto t = Clock::now();
            player->crossfade(sound);
            crossfades.push_back(secondsSince(t) * 1000);
        }
        state.counters["switch_median_ms"] = median(switches);
        state.counters["switch_max_ms"] = *std::max_element(switches.begin(), switches.end());
        state.counters["crossfade_median_ms"] = median(crossfades);
        state.counters["switch_ratio"] = median(switches) / median(crossfades);
        model->finishBlindTest(std::nullopt);
        model->shutdown();
    }
}
BENCHMARK(BM_BlindPreparation)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_BlindPeakMemory(benchmark::State& state) {
    const double minutes = envMinutes("VANTOR_BLIND_MEMORY_MINUTES", 60);
    const fs::path file = recording(minutes);
    const auto archive = modelArchive();
    if (file.empty() || !archive) {
        state.SkipWithError("no recording or no model archive");
        return;
    }
    oskel::AppArgs::setProcessArguments({"--capture-workspace"});
    const double bytes = minutes * 60 * OskelModel::sampleRate * sizeof(float);
    for (auto _ : state) {
        auto model = openModel(file, *archive);
        if (!failure(*model).empty()) {
            state.SkipWithError(failure(*model).c_str());
            return;
        }
        const long long baseline = oskel::bench::resident("VmRSS:");
        oskel::bench::resetPeak();
        StallMonitor monitor;
        monitor.start();
        const auto t0 = Clock::now();
        model->startBlindTest({CleanupEngine::clean, CleanupEngine::apple, CleanupEngine::pro});
        runUntil([&] { return prepared(*model); });
        const double seconds = secondsSince(t0);
        monitor.stop();
        if (!failure(*model).empty()) {
            state.SkipWithError(model->blindTest()->status.text.c_str());
            return;
        }
        const long long peak = oskel::bench::resident("VmHWM:");
        state.counters["prepare_s"] = seconds;
        state.counters["ready_arrays"] =
            static_cast<double>(oskel::bench::resident("VmRSS:") - baseline) / bytes;
        state.counters["peak_arrays"] = static_cast<double>(peak - baseline) / bytes;
        state.counters["stall_max_ms"] = monitor.longest();
        state.counters["stall_p99_ms"] = monitor.percentile99();
        model->finishBlindTest(std::nullopt);
        model->shutdown();
    }
}
BENCHMARK(BM_BlindPeakMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
