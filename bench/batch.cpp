// A batch of three 10-minute recordings (a WAV, an MP3 and a 1080p movie, made with the ffmpeg command;
// VANTOR_BATCH_MINUTES sets another length), cleaned by the real engine and exported beside the originals,
// the model alone under the offscreen platform, with its settings, Recent and saved cleanups in a folder of
// its own:
// - the batch's wall time against the sum of each row's read-and-clean, render and write run alone in
//   this process with the same services (target ≤ 1.1), the fastest of two rounds each
//   (VANTOR_BATCH_ROUNDS sets another count);
// - how late a 2 ms timer on the GUI thread fires through the batch, longest and 99th percentile in ms
//   (target: none over 16 ms), with the GUI thread's own CPU time in the longest wait and in its busiest;
// - each row's peak resident memory above what was resident when it started, in sample arrays of that
//   row (48 kHz mono floats of its length; target ≤ 4).
#include "BenchSupport.hpp"
#include "Engines/Bundle.hpp"
#include "Engines/ModelLocator.hpp"
#include "Files/Files.hpp"
#include "GuiStall.hpp"
#include "Model/OskelModel.hpp"
#include "QtBenchMain.hpp"

#include <QApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using oskel::OskelModel;
using oskel::bench::runUntil;
using oskel::bench::StallMonitor;

double minutes() {
    const char* m = std::getenv("VANTOR_BATCH_MINUTES");
    return m && *m ? std::atof(m) : 10.0;
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

fs::path folder() {
    return fs::temp_directory_path() / "vantor-bench-batch" /
           (std::to_string(static_cast<int>(minutes() * 60)) + "s");
}

// One recording, made once and kept between runs; nothing when ffmpeg could not make it.
std::optional<fs::path> recording(const std::string& name, const std::string& inputsAndCodecs) {
    fs::create_directories(folder());
    const fs::path file = folder() / name;
    if (fs::exists(file)) return file;
    const fs::path partial = folder() / ("partial-" + name);
    const std::string command =
        "ffmpeg -nostdin -v error -y " + inputsAndCodecs + " '" + partial.string() + "'";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    fs::rename(partial, file);
    return file;
}

// Speech-like bursts over noise, 44.1 kHz stereo (the loader resamples and mixes down), as WAV and MP3; and
// a 1080p movie with a 48 kHz sound track.
std::vector<fs::path> recordings() {
    const std::string seconds = std::to_string(minutes() * 60);
    const std::string sound =
        "-f lavfi -i 'sine=frequency=220:sample_rate=44100:duration=" + seconds +
        "' -f lavfi -i 'anoisesrc=sample_rate=44100:amplitude=0.05:duration=" + seconds +
        "' -filter_complex '[0][1]amerge=inputs=2[a]' -map '[a]' ";
    const auto wav = recording("Interview.wav", sound + "-c:a pcm_s16le");
    const auto mp3 = recording("Podcast.mp3", sound + "-c:a libmp3lame -b:a 128k");
    const auto movie = recording(
        "Talk.mp4", "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=" + seconds +
                        " -f lavfi -i 'sine=frequency=220:sample_rate=48000:duration=" + seconds +
                        "' -c:v libx264 -preset ultrafast -threads 2 -pix_fmt yuv420p -c:a aac -shortest");
    if (!wav || !mp3 || !movie) return {};
    return {*wav, *mp3, *movie};
}

// Where a row's copy goes: beside its original, under the name the batch gives it.
fs::path outputOf(const fs::path& original) {
    const std::string name = original.filename().string();
    const bool video = oskel::SupportedFiles::kind(name) == oskel::FileKind::video;
    return original.parent_path() /
           (video ? oskel::ExportNaming::suggestedVideoName(name) : oskel::ExportNaming::suggestedName(name));
}

void removeCopies(const std::vector<fs::path>& files) {
    for (const auto& file : files)
        fs::remove(outputOf(file));
}

// One row alone through the same services as the batch's job: seconds of read-and-clean, render and write,
// and the row's sample count.
struct Alone {
    double clean = 0, render = 0, write = 0;
    std::size_t samples = 0;
    double total() const { return clean + render + write; }
};

Alone alone(const OskelModel& model, const fs::path& file, const fs::path& modelURL) {
    const auto& s = model.services;
    const std::stop_token none;
    Alone a;
    auto t = Clock::now();
    std::optional<oskel::CleanedAudio> cleaned;
    {
        oskel::LoadedRecording recording = s.load(file, none);
        a.samples = oskel::sampleSpan(recording.samples).size();
        cleaned =
            s.clean(recording, file, modelURL, model.engineThatRuns(model.sound().engine), false, {}, none);
    }
    a.clean = secondsSince(t);
    t = Clock::now();
    std::vector<float> shaped = s.render(*cleaned, model.sound(), std::nullopt, none, nullptr);
    a.render = secondsSince(t);
    const double offset = cleaned->audioStartOffset;
    cleaned.reset();
    t = Clock::now();
    if (oskel::SupportedFiles::kind(file.filename().string()) == oskel::FileKind::video)
        s.writeBatchMovie(file, shaped, offset, outputOf(file), {});
    else
        s.writeWAV(shaped, outputOf(file));
    a.write = secondsSince(t);
    fs::remove(outputOf(file));
    return a;
}

// Settings, Recent and saved cleanups live in a folder of the benchmark's own, emptied before the batch: each
// export enters Recent as it would for the user, and no cleanup saved earlier is reused.
fs::path freshHome() {
    const fs::path home = fs::temp_directory_path() / "vantor-bench-batch" / "home";
    fs::remove_all(home);
    for (const char* name : {"config", "data", "cache"})
        fs::create_directories(home / name);
    return home;
}

void BM_Batch(benchmark::State& state) {
    const fs::path home = freshHome();
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    const auto files = recordings();
    const auto archive = oskel::ModelLocator::modelURL(oskel::Bundle::main());
    const fs::path vendored = fs::path(OSKEL_SOURCE_DIR) / "Vendor" / oskel::ModelLocator::fileName;
    if (files.empty() || (!archive && !fs::exists(vendored))) {
        state.SkipWithError("no recordings or no model archive");
        return;
    }
    const fs::path modelURL = archive ? *archive : vendored;
    // Rounds of each row alone, then the batch: the machine is shared and others' work only ever adds, so
    // the fastest of each is counted; stalls and memory, the worst.
    const int rounds = std::getenv("VANTOR_BATCH_ROUNDS") ? std::atoi(std::getenv("VANTOR_BATCH_ROUNDS")) : 2;
    for (auto _ : state) {
        double batchBest = 1e300, aloneBest = 1e300;
        std::vector<Alone> rowsBest;
        double stallMax = 0, stallP99 = 0, stallAt = 0, stallBusy = 0, stallHandlers = 0, busiest = 0,
               busiestAt = 0;
        oskel::bench::LongestHandler longestHandler;
        std::vector<double> arraysWorst(files.size(), 0);
        for (int round = 0; round < rounds; ++round) {
            OskelModel model;
            model.services.modelURL = [modelURL]() -> std::optional<fs::path> { return modelURL; };
            model.setExportDestination(oskel::ExportDestination::nextToOriginal);
            removeCopies(files);

            // Each row alone (the first round also brings the files into the page cache).
            std::vector<Alone> rows;
            double aloneSeconds = 0;
            for (const auto& file : files) {
                rows.push_back(alone(model, file, modelURL));
                aloneSeconds += rows.back().total();
            }
            if (aloneSeconds < aloneBest) {
                aloneBest = aloneSeconds;
                rowsBest = rows;
            }

            freshHome();
            std::vector<oskel::BatchRecording> items;
            for (const auto& file : files) {
                oskel::BatchRecording item;
                item.file = file;
                items.push_back(item);
            }
            model.setBatchItems(items);

            // A row's memory: from the resident size when it starts to the high-water mark when it ends; in
            // the first round only, since resetting the mark takes the memory map's lock the workers need,
            // and stalls are taken from the other rounds.
            const bool watchesMemory = round == 0;
            const bool watchesStalls = round > 0 || rounds == 1;
            std::map<oskel::Uuid, long long> startResident;
            std::map<oskel::Uuid, std::string> lastStatus;
            QObject::connect(&model, &oskel::ObservableState::changed, &model, [&](int prop) {
                if (!watchesMemory || prop != static_cast<int>(OskelModel::Prop::batchItems)) return;
                const auto& now = model.batchItems();
                for (std::size_t i = 0; i < now.size(); ++i) {
                    const auto& item = now[i];
                    std::string& last = lastStatus[item.id];
                    if (item.status == last) continue;
                    const bool wasWorking = last.rfind("Cleaning", 0) == 0 || last.rfind("Exporting", 0) == 0;
                    if (item.progress && !wasWorking) {
                        oskel::bench::resetPeak();
                        startResident[item.id] = oskel::bench::resident("VmRSS:");
                    } else if (!item.progress && wasWorking) {
                        const double array = static_cast<double>(rows[i].samples * sizeof(float));
                        const double extra =
                            static_cast<double>(oskel::bench::resident("VmHWM:") - startResident[item.id]);
                        arraysWorst[i] = std::max(arraysWorst[i], extra / array);
                    }
                    last = item.status;
                }
            });

            StallMonitor monitor;
            monitor.start();
            const auto t = Clock::now();
            model.startBatch();
            runUntil([&] { return !model.isBatchRunning(); });
            batchBest = std::min(batchBest, secondsSince(t));
            monitor.stop();
            if (watchesStalls && monitor.longest() > stallMax) {
                stallMax = monitor.longest();
                stallAt = monitor.longestAtFraction();
                stallBusy = monitor.busyInLongest();
                stallHandlers = monitor.handlersInLongest();
            }
            if (watchesStalls) {
                if (monitor.longestHandler().milliseconds > longestHandler.milliseconds)
                    longestHandler = monitor.longestHandler();
                stallP99 = std::max(stallP99, monitor.percentile99());
                if (monitor.busiest() > busiest) {
                    busiest = monitor.busiest();
                    busiestAt = monitor.busiestAtFraction();
                }
            }

            int exported = 0;
            for (const auto& item : model.batchItems())
                exported += item.status == "Exported";
            if (exported != static_cast<int>(files.size()) || model.sessions().size() != files.size()) {
                std::string statuses;
                for (const auto& item : model.batchItems())
                    statuses += item.status + "; ";
                state.SkipWithError(("not every row was exported: " + statuses).c_str());
                return;
            }
            removeCopies(files);
            model.shutdown();
        }
        state.counters["batch_s"] = batchBest;
        state.counters["alone_s"] = aloneBest;
        state.counters["ratio"] = batchBest / aloneBest;
        state.counters["stall_max_ms"] = stallMax;
        state.counters["stall_p99_ms"] = stallP99;
        state.counters["stall_max_at"] = stallAt;
        state.counters["stall_max_busy_ms"] = stallBusy;
        // Of the longest stall, the time inside event handlers (our own code), and the longest single
        // handler.
        state.counters["stall_max_handlers_ms"] = stallHandlers;
        state.counters["longest_handler_ms"] = longestHandler.milliseconds;
        state.counters["longest_handler_cpu_ms"] = longestHandler.cpuMilliseconds;
        state.SetLabel("longest handler: " + longestHandler.describe());
        state.counters["busiest_ms"] = busiest;
        state.counters["busiest_at"] = busiestAt;
        const char* names[] = {"wav", "mp3", "video"};
        for (std::size_t i = 0; i < rowsBest.size() && i < 3; ++i) {
            const std::string n = names[i];
            state.counters[n + "_alone_clean_s"] = rowsBest[i].clean;
            state.counters[n + "_alone_render_s"] = rowsBest[i].render;
            state.counters[n + "_alone_write_s"] = rowsBest[i].write;
            state.counters[n + "_extra_arrays"] = arraysWorst[i];
        }
    }
}
BENCHMARK(BM_Batch)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
