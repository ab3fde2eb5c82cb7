// The model's main road on a generated recording (60 minutes unless VANTOR_ROAD_MINUTES says otherwise;
// 44.1 kHz stereo WAV and MP3 made with the ffmpeg command), the model alone under the offscreen platform,
// each step against the library calls it stands on, run in this process:
// - open → original (overview shown), ratio to AudioFileLoader::load + 1,200 peaks (target ≤ 1.1);
// - original → detail and spectrogram applied, ratio to DetailedWaveform + Spectrogram (target ≤ 1.1);
// - "Update preview", ratio to SoundRenderer::render + the two loudness measures (target ≤ 1.15);
// - GUI-thread stalls during open, clean (the real engine) and re-render: how late a 2 ms timer fires,
//   longest and 99th percentile in ms (target: none over 16 ms);
// - resident memory in ready and at the peak of a re-render, as multiples of one sample array of the
//   recording (targets ≤ 4.5 and ≤ 7);
// - the single WAV export of the cleaned result, ratio to a plain QFile::write of as many bytes (target
//   ≤ 1.3), and its extra peak memory in sample arrays, with and without approved cuts (targets ≤ 1.8 and
//   ≤ 0.8); GUI-thread stalls through it and through the export of a 10-minute 1080p video (none over
//   16 ms), and through that video's export waiting for an Apertium translation of its captions (none over
//   16 ms).
// - GUI-thread stall when transcripts land: stand-in steps deliver a two-hour transcript (20,000 words)
//   for the original and the cleaned run at once, with 50 word fixes, and a second cleaned one after 200
//   approved cuts (target: none over 16 ms), the model alone and in the shown window.
#include "BenchSupport.hpp"
#include "Engines/Bundle.hpp"
#include "Engines/ModelLocator.hpp"
#include "Engines/SoundRenderer.hpp"
#include "GuiStall.hpp"
#include "Insights/TranscriptText.hpp"
#include "Kit/AppArgs.hpp"
#include "Kit/Jobs.hpp"
#include "Language/ApertiumTranslator.hpp"
#include "LongTranscript.hpp"
#include "Media/AudioFileLoader.hpp"
#include "Model/OskelModel.hpp"
#include "Model/UpdateController.hpp"
#include "QtBenchMain.hpp"
#include "RoadFixtures.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "View/DetailedWaveform.hpp"
#include "View/Spectrogram.hpp"
#include "View/WaveformPeaks.hpp"
#include "Window/MainWindow.hpp"
#include "Window/RootView.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using oskel::OskelModel;
using oskel::Phase;
using oskel::bench::resetPeak;
using oskel::bench::resident;
using oskel::bench::roadVideo;
using oskel::bench::runUntil;
using oskel::bench::StallMonitor;
using oskel::bench::stalls;

double minutes() {
    return oskel::bench::roadMinutes();
}

double arrayBytes() {
    return minutes() * 60 * 48'000 * sizeof(float);
}

fs::path recording(const std::string& extension) {
    return oskel::bench::roadRecording(extension);
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Three seconds with the GUI thread idle: memory freed a moment ago is much quicker to make ready than
// memory that sat idle (bench_freshmemory), which is what a click finds.
void settle() {
    const auto t = Clock::now();
    runUntil([&] { return secondsSince(t) > 3; });
}

double readReference(const fs::path& file) {
    const auto t = Clock::now();
    const auto r = oskel::AudioFileLoader::load(file);
    benchmark::DoNotOptimize(oskel::WaveformPeaks::peaks(oskel::sampleSpan(r.samples), 1200));
    return secondsSince(t);
}

void BM_OpenAndAnalyse(benchmark::State& state, const std::string& extension) {
    const fs::path file = recording(extension);
    if (file.empty()) {
        state.SkipWithError("ffmpeg could not make the recording");
        return;
    }
    oskel::AppArgs::setProcessArguments({"--capture-workspace"}); // no cache
    // Three rounds each, the fastest counted: the machine is shared, and others' work only ever adds.
    constexpr int rounds = 3;
    for (auto _ : state) {
        double open = 1e300, reference = 1e300, analysis = 1e300, analysisReference = 1e300;
        double stallMax = 0, stallP99 = 0;
        for (int round = 0; round < rounds; ++round) {
            reference = std::min(reference, readReference(file)); // also warms the page cache for both
            StallMonitor monitor;
            OskelModel model;
            model.setCleansOnOpen(false);
            monitor.start();
            const auto t0 = Clock::now();
            model.open(file);
            runUntil([&] { return model.phase() == Phase::original(); });
            open = std::min(open, secondsSince(t0));
            monitor.stop();
            stallMax = std::max(stallMax, monitor.longest());
            stallP99 = std::max(stallP99, monitor.percentile99());
            const auto t1 = Clock::now();
            runUntil([&] { return model.detail() && model.spectrogram(); });
            analysis = std::min(analysis, secondsSince(t1));

            // The reference runs at the analysis pool's priority: on a shared machine a nice-0 reference
            // would measure the priority, not the analysis's own cost.
            const auto samples = oskel::sampleSpan(model.loaded->samples);
            std::thread([&] {
                setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()),
                            oskel::Jobs::niceOf(oskel::Jobs::utility()));
                const auto t2 = Clock::now();
                benchmark::DoNotOptimize(oskel::DetailedWaveform::make(samples, samples, 48'000));
                benchmark::DoNotOptimize(oskel::Spectrogram::make(samples, 48'000, 1024, 96, 60, 16'000, 80));
                analysisReference = std::min(analysisReference, secondsSince(t2));
            }).join();
            model.shutdown();
        }
        state.counters["open_s"] = open;
        state.counters["read_reference_s"] = reference;
        state.counters["open_ratio"] = open / reference;
        state.counters["open_stall_max_ms"] = stallMax;
        state.counters["open_stall_p99_ms"] = stallP99;
        state.counters["analysis_s"] = analysis;
        state.counters["analysis_reference_s"] = analysisReference;
        state.counters["analysis_ratio"] = analysis / analysisReference;
    }
}
BENCHMARK_CAPTURE(BM_OpenAndAnalyse, wav, std::string("wav"))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_OpenAndAnalyse, mp3, std::string("mp3"))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_CleanAndUpdate(benchmark::State& state) {
    const fs::path file = recording("wav");
    const auto archive = oskel::ModelLocator::modelURL(oskel::Bundle::main());
    const fs::path vendored = fs::path(OSKEL_SOURCE_DIR) / "Vendor" / oskel::ModelLocator::fileName;
    if (file.empty() || (!archive && !fs::exists(vendored))) {
        state.SkipWithError("no recording or no model archive");
        return;
    }
    oskel::AppArgs::setProcessArguments({"--capture-workspace"});
    const double bytes = arrayBytes();
    for (auto _ : state) {
        const long long baseline = resident("VmRSS:");
        StallMonitor monitor;
        OskelModel model;
        if (!archive) model.services.modelURL = [vendored]() -> std::optional<fs::path> { return vendored; };
        model.open(file);
        runUntil([&] { return model.phase() == Phase::original(); });
        runUntil([&] { return model.detail().has_value(); });
        const auto originalDetail = model.detail()->id;

        monitor.start();
        model.cleanAudio();
        runUntil([&] { return model.phase() == Phase::ready() || model.errorMessage(); });
        monitor.stop();
        if (model.errorMessage()) {
            state.SkipWithError(model.errorMessage()->c_str());
            return;
        }
        stalls(state, "clean", monitor);
        // The cleaned result's own analysis, so it does not run beside the re-render.
        runUntil(
            [&] { return model.detail() && model.detail()->id != originalDetail && model.spectrogram(); });
        state.counters["ready_rss_arrays"] = static_cast<double>(resident("VmRSS:") - baseline) / bytes;
        state.counters["clean_peak_arrays"] = static_cast<double>(resident("VmHWM:") - baseline) / bytes;

        // Fresh memory of this size is slow to make ready by very different amounts from one allocation to
        // the next, so update and reference take turns, three rounds, the fastest of each counted; each
        // reference waits for the new result's analysis, so the two never share the processor. Both start
        // from memory left idle (settle()), as a click does: otherwise each would start on the arrays the
        // other had just let go: the replaced result for the reference, the shaped sound for the update.
        oskel::SoundSettings changed = model.sound();
        const auto base = *model.baseAudio;
        double update = 1e300, reference = 1e300, peak = 0, worstStall = -1;
        for (int round = 0; round < 3; ++round) {
            changed.noise = 40 + round;
            model.setSound(changed);
            settle();
            resetPeak();
            monitor.start();
            const auto t0 = Clock::now();
            model.updatePreview();
            runUntil([&] { return model.phase() == Phase::ready(); });
            update = std::min(update, secondsSince(t0));
            monitor.stop();
            if (monitor.longest() > worstStall) {
                worstStall = monitor.longest();
                stalls(state, "rerender", monitor); // the round with the longest stall
            }
            peak = std::max(peak, static_cast<double>(resident("VmHWM:") - baseline) / bytes);
            const auto shown = model.detail()->id;
            runUntil([&] { return model.detail() && model.detail()->id != shown && model.spectrogram(); });
            settle();

            const auto t1 = Clock::now();
            const auto shaped = oskel::SoundRenderer::render(base, changed, model.speechRanges());
            benchmark::DoNotOptimize(oskel::IntegratedLoudness::measure(shaped));
            benchmark::DoNotOptimize(oskel::IntegratedLoudness::measure(oskel::sampleSpan(base.dry)));
            reference = std::min(reference, secondsSince(t1));
        }
        state.counters["rerender_peak_arrays"] = peak;
        // The same work as the model's render job, on this thread: where any difference goes.
        const auto t2 = Clock::now();
        // (It makes the new sound's overview peaks too.)
        const auto preview = OskelModel::render(model.services, base, changed, model.speechRanges(), {});
        state.counters["update_job_s"] = secondsSince(t2);
        // The same again on a user-pool thread, as the model runs it.
        const auto t4 = Clock::now();
        std::atomic<bool> done{false};
        oskel::Jobs::user().start([&] {
            benchmark::DoNotOptimize(OskelModel::render(model.services, base, changed, std::nullopt, {}));
            done = true;
        });
        runUntil([&] { return done.load(); });
        state.counters["update_job_on_pool_s"] = secondsSince(t4);
        state.counters["update_s"] = update;
        state.counters["update_reference_s"] = reference;
        state.counters["update_ratio"] = update / reference;
        model.shutdown();
    }
}
BENCHMARK(BM_CleanAndUpdate)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- the road in the shown window
// The same road with the whole main window shown on the offscreen platform, so every page update is
// laid out and painted: GUI stalls (target: none over 16 ms) through open of the WAV, clean, update,
// export, export with a 3 s cut in every minute, open of the same hour as MP3, and the clean and video
// export of the 10-minute 1080p movie (an hour of 1080p would take ffmpeg many minutes to make); and the
// time to paint the Enhance page at 1120 × 800 and 2560 × 1440 (median of 15).

double paintMilliseconds(oskel::MainWindow& window, QSize size) {
    window.resizeContent(size);
    runUntil([&] { return window.rootView()->size() == size; }, 5);
    QWidget* page = window.rootView()->page();
    QImage image(page->size(), QImage::Format_ARGB32_Premultiplied);
    std::vector<double> times;
    for (int i = 0; i < 15; ++i) {
        QCoreApplication::processEvents();
        const auto t = Clock::now();
        page->render(&image);
        times.push_back(secondsSince(t) * 1000);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void BM_WindowedRoad(benchmark::State& state) {
    const fs::path file = recording("wav");
    const fs::path mp3 = recording("mp3");
    const auto movie = roadVideo();
    const auto archive = oskel::ModelLocator::modelURL(oskel::Bundle::main());
    const fs::path vendored = fs::path(OSKEL_SOURCE_DIR) / "Vendor" / oskel::ModelLocator::fileName;
    if (file.empty() || mp3.empty() || !movie || (!archive && !fs::exists(vendored))) {
        state.SkipWithError("no recording, no movie or no model archive");
        return;
    }
    oskel::AppArgs::setProcessArguments({"--capture-workspace"});
    for (auto _ : state) {
        OskelModel model;
        if (!archive) model.services.modelURL = [vendored]() -> std::optional<fs::path> { return vendored; };
        oskel::UpdateController updates(model);
        oskel::MainWindow window(model, updates);
        window.resizeContent({1120, 800});
        window.show();
        state.counters["paint_empty_1120x800_ms"] = paintMilliseconds(window, {1120, 800});
        window.resizeContent({1120, 800});
        StallMonitor monitor;
        auto step = [&](const std::string& name, const std::function<void()>& start,
                        const std::function<bool()>& done) {
            monitor.start();
            start();
            const bool finished = runUntil(done);
            monitor.stop();
            stalls(state, name, monitor);
            return finished;
        };
        step("window_open", [&] { model.open(file); }, [&] { return model.phase() == Phase::original(); });
        runUntil([&] { return model.detail().has_value(); });
        step("window_clean", [&] { model.cleanAudio(); },
             [&] { return model.phase() == Phase::ready() || model.errorMessage(); });
        if (model.errorMessage()) {
            state.SkipWithError(model.errorMessage()->c_str());
            return;
        }
        runUntil([&] { return model.spectrogram().has_value(); });
        oskel::SoundSettings changed = model.sound();
        changed.noise = 40;
        model.setSound(changed);
        step("window_update", [&] { model.updatePreview(); }, [&] { return model.phase() == Phase::ready(); });
        model.setExportDestination(oskel::ExportDestination::nextToOriginal);
        const auto exportDone = [&](Clock::time_point t0) {
            return [&model, t0] {
                // Nothing under way a second after the call: the export has no body yet.
                return model.exportOutcome().has_value() || (!model.isExporting() && secondsSince(t0) > 1);
            };
        };
        // Whether the last export wrote its file; the file is removed.
        const auto exported = [&] {
            const auto& outcome = model.exportOutcome();
            if (!outcome || outcome->kind != oskel::ExportOutcome::Kind::saved) return false;
            fs::remove(outcome->file);
            return true;
        };
        step(
            "window_export", [&] { model.exportResult(); }, exportDone(Clock::now()));
        state.counters["window_export_ran"] = exported();

        // The same export with a 3 s cut approved in every minute.
        const auto [cuts, approved] = oskel::bench::minuteCuts(minutes() * 60);
        model.setCutSuggestions(cuts);
        model.setApprovedCutIDs(approved);
        settle();
        step(
            "window_export_cuts", [&] { model.exportResult(); }, exportDone(Clock::now()));
        state.counters["window_export_cuts_ran"] = exported();
        state.counters["paint_ready_1120x800_ms"] = paintMilliseconds(window, {1120, 800});
        state.counters["paint_ready_2560x1440_ms"] = paintMilliseconds(window, {2560, 1440});
        state.counters["page_width_at_2560"] = window.rootView()->page()->width();
        window.resizeContent({1120, 800});
        runUntil([&] { return window.rootView()->size() == QSize(1120, 800); }, 5);
        settle();

        // The hour once more as MP3, opened over the cleaned WAV.
        step(
            "window_open_mp3", [&] { model.open(mp3); }, [&] { return model.phase() == Phase::original(); });
        runUntil([&] { return model.detail().has_value(); });
        settle();

        // The movie, cleaned, then exported with its picture copied and its sound replaced.
        model.open(*movie);
        runUntil([&] { return model.phase() == Phase::original(); });
        runUntil([&] { return model.detail().has_value(); });
        step(
            "window_video_clean", [&] { model.cleanAudio(); },
            [&] { return model.phase() == Phase::ready() || model.errorMessage(); });
        runUntil([&] { return model.spectrogram().has_value(); });
        settle();
        step(
            "window_video", [&] { model.exportResult(); }, exportDone(Clock::now()));
        state.counters["window_video_ran"] = exported();
        model.shutdown();
    }
}
BENCHMARK(BM_WindowedRoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A model showing a cleaned result of `source` whose shaped sound is `wet`, exporting next to it.
void showResult(OskelModel& model, const fs::path& source, oskel::Samples wet, bool video) {
    model.sourceURL = source;
    model.setFileName(source.filename().string());
    model.setIsVideo(video);
    model.cleaned = oskel::CleanedAudio{wet, wet, 0, oskel::SpeechLevels::unknown()};
    model.setPreviewSettings(model.sound());
    model.setExportDestination(oskel::ExportDestination::nextToOriginal);
    model.setPhase(Phase::ready());
}

// Exports and waits; the file written, or nothing when the export failed.
std::optional<fs::path> exportOnce(OskelModel& model, bool audioOnly, StallMonitor& monitor,
                                   double& seconds) {
    monitor.start();
    const auto t = Clock::now();
    audioOnly ? model.exportAudioOnly() : model.exportResult();
    runUntil([&] { return !model.isExporting() && model.exportOutcome(); });
    seconds = secondsSince(t);
    monitor.stop();
    const auto outcome = *model.exportOutcome();
    if (outcome.kind != oskel::ExportOutcome::Kind::saved) return std::nullopt;
    return outcome.file;
}

void BM_ExportWAV(benchmark::State& state) {
    oskel::AppArgs::setProcessArguments({"--capture-workspace"});
    const fs::path folder = fs::temp_directory_path() / "vantor-bench-app-road" / "export";
    fs::create_directories(folder);
    const double bytes = arrayBytes();
    const auto count = static_cast<std::size_t>(minutes() * 60 * 48'000);
    const auto wet = oskel::makeSamples(oskel::bench::noisySound(static_cast<double>(count) / 48'000));
    // A cut of 3 s in every minute.
    const auto [cuts, approved] = oskel::bench::minuteCuts(minutes() * 60);
    // Three rounds, the fastest time counted and the highest memory and stalls: the machine is shared.
    constexpr int rounds = 3;
    for (auto _ : state) {
        std::map<std::string, double> fastest, highest;
        const auto keep = [&](const std::string& name, double value, bool timing) {
            auto& m = timing ? fastest : highest;
            const auto [at, fresh] = m.emplace(name, value);
            if (!fresh) at->second = timing ? std::min(at->second, value) : std::max(at->second, value);
        };
        for (int round = 0; round < rounds; ++round) {
            std::uintmax_t size = 0;
            for (const bool withCuts : {false, true}) {
                const std::string step = withCuts ? "wav_cuts" : "wav";
                OskelModel model;
                showResult(model, folder / "road.m4a", wet, false);
                if (withCuts) {
                    model.setCutSuggestions(cuts);
                    model.setApprovedCutIDs(approved);
                }
                StallMonitor monitor;
                double seconds = 0;
                const long long baseline = resident("VmRSS:");
                resetPeak();
                const auto file = exportOnce(model, true, monitor, seconds);
                const long long peak = resident("VmHWM:");
                if (!file) {
                    state.SkipWithError(model.exportOutcome()->message.c_str());
                    return;
                }
                keep(step + "_stall_max_ms", monitor.longest(), false);
                keep(step + "_stall_p99_ms", monitor.percentile99(), false);
                keep(step + "_s", seconds, true);
                keep(step + "_peak_arrays", static_cast<double>(peak - baseline) / bytes, false);
                if (!withCuts) size = fs::file_size(*file);
                fs::remove(*file);
                model.shutdown();
            }

            // The same number of bytes through a plain QFile::write, and the same once more made durable.
            const std::vector<char> plain(size, 1);
            const fs::path reference = folder / "reference.wav";
            for (const bool durable : {false, true}) {
                const auto t = Clock::now();
                QFile out(QString::fromStdString(reference.string()));
                out.open(QIODevice::WriteOnly | QIODevice::Truncate);
                out.write(plain.data(), static_cast<qint64>(plain.size()));
                out.flush();
                if (durable) ::fsync(out.handle());
                out.close();
                keep(durable ? "wav_reference_fsync_s" : "wav_reference_s", secondsSince(t), true);
                fs::remove(reference);
            }
        }
        for (const auto& m : {fastest, highest})
            for (const auto& [name, value] : m)
                state.counters[name] = value;
        state.counters["wav_ratio"] = fastest["wav_s"] / fastest["wav_reference_s"];
        state.counters["wav_ratio_to_fsync"] = fastest["wav_s"] / fastest["wav_reference_fsync_s"];
    }
}
BENCHMARK(BM_ExportWAV)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The movie's picture is copied, its sound replaced.
void BM_ExportVideo(benchmark::State& state) {
    oskel::AppArgs::setProcessArguments({"--capture-workspace"});
    const auto source = roadVideo();
    if (!source) {
        state.SkipWithError("ffmpeg could not make the video");
        return;
    }
    const auto wet = oskel::makeSamples(oskel::bench::noisySound(600));
    for (auto _ : state) {
        OskelModel model;
        showResult(model, *source, wet, true);
        StallMonitor monitor;
        double seconds = 0;
        const auto file = exportOnce(model, false, monitor, seconds);
        if (!file) {
            state.SkipWithError(model.exportOutcome()->message.c_str());
            return;
        }
        stalls(state, "video", monitor);
        state.counters["video_s"] = seconds;
        fs::remove(*file);
        model.shutdown();
    }
}
BENCHMARK(BM_ExportVideo)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same movie with caption tracks: a 10-minute English transcript (1,650 words), translated into Spanish
// by Apertium while the export waits.
void BM_ExportVideoWithTranslation(benchmark::State& state) {
    oskel::AppArgs::setProcessArguments({"--capture-workspace"});
    if (!oskel::ApertiumTranslator().hasPair("en", "es")) {
        state.SkipWithError("Apertium's English-Spanish pair is not installed");
        return;
    }
    const auto source = roadVideo();
    if (!source) {
        state.SkipWithError("ffmpeg could not make the video");
        return;
    }
    const char* vocabulary[] = {"the", "room", "is",    "quiet", "and",
                                "we",  "talk", "about", "music", "today."};
    std::vector<oskel::TranscriptWord> words;
    for (int i = 0; i < 1650; ++i) {
        const double t = i * 0.3 + (i / 10) * 0.6; // a pause after every sentence
        words.emplace_back(vocabulary[i % 10], t, t + 0.25);
    }
    const auto wet = oskel::makeSamples(oskel::bench::noisySound(600));
    for (auto _ : state) {
        OskelModel model;
        showResult(model, *source, wet, true);
        model.setTranscript(oskel::Transcript(words, "en_US"));
        model.setCaptionsInVideos(true);
        model.setCaptionLanguage("es");
        StallMonitor monitor;
        double seconds = 0;
        const auto file = exportOnce(model, false, monitor, seconds);
        if (!file || !model.translatedCaptions()) {
            state.SkipWithError(file ? "no translation" : model.exportOutcome()->message.c_str());
            return;
        }
        stalls(state, "video_translated", monitor);
        state.counters["video_translated_s"] = seconds;
        fs::remove(*file);
        model.shutdown();
    }
}
BENCHMARK(BM_ExportVideoWithTranslation)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_TranscriptsLand(benchmark::State& state, bool windowed) {
    using namespace oskel;
    // The first sample tells the stand-in which transcript the run gets.
    const std::map<float, Transcript> transcripts{{0.f, bench::twoHourTranscript(0)},
                                                  {1.f, bench::twoHourTranscript(1)},
                                                  {2.f, bench::twoHourTranscript(2)}};
    const auto marked = [](float mark) { return makeSamples(std::vector<float>(48'000, mark)); };
    for (auto _ : state) {
        OskelModel model;
        model.services.measureProfile = [](std::span<const float>) { return RecordingProfile{}; };
        model.services.labelSounds = [](std::span<const float>, std::stop_token) { return std::vector<SoundWindow>{}; };
        model.services.transcribe = [&transcripts](std::span<const float> s, const std::string&,
                                                   std::stop_token) { return transcripts.at(s[0]); };
        std::vector<WordFix> fixes;
        for (int i = 0; i < 50; ++i)
            fixes.emplace_back(Uuid::random(), "word" + std::to_string(i * 6), "term" + std::to_string(i));
        model.setWordFixes(fixes);
        model.setDuration(7300);
        model.setPhase(Phase::ready());
        model.setIsCleaned(true);
        // The shown window adds what the landing changes on screen: the Words tab, the word marks.
        std::optional<UpdateController> updates;
        std::optional<MainWindow> window;
        if (windowed) {
            window.emplace(model, updates.emplace(model));
            window->resizeContent({1120, 800});
            window->show();
            runUntil([&] { return window->rootView()->size() == QSize(1120, 800); }, 5);
            // The window's first paint is not the landing's: on a busy machine it may come late.
            runUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 5);
        }

        // A landing ends when the Words tab shows it, not when the model holds it.
        const auto wordsShown = [&] {
            if (!window) return true;
            const auto texts = window->findChildren<TranscriptText*>();
            return std::ranges::none_of(texts, [](const TranscriptText* t) { return t->isBuilding(); });
        };
        StallMonitor monitor;
        monitor.start();
        model.startOriginalInsights(marked(0));
        model.startCleanedInsights(marked(1));
        runUntil([&] {
            return model.wordCheckStatus() == InsightStatus::ready() &&
                   model.transcriptStatus() == InsightStatus::ready() && wordsShown();
        });
        monitor.stop();
        stalls(state, "both_land", monitor);
        const std::string bothLandLongest = monitor.longestHandler().describe();

        TextSet approved;
        for (std::size_t i = 0; i < model.cutSuggestions().size() && approved.size() < 200; ++i)
            approved.insert(model.cutSuggestions()[i].id());
        model.changeCuts(approved);
        monitor.start();
        model.startCleanedInsights(marked(2));
        runUntil([&] { return model.wordCheckStatus() == InsightStatus::ready() && wordsShown(); });
        monitor.stop();
        stalls(state, "cleaned_again", monitor);
        state.SetLabel("longest handlers: " + bothLandLongest + "; " + monitor.longestHandler().describe());
        if (window) {
            int builds = 0;
            for (const TranscriptText* t : window->findChildren<TranscriptText*>())
                builds += t->documentBuilds();
            state.counters["words_documents"] = builds;
        }
        state.counters["suggestions"] = static_cast<double>(model.cutSuggestions().size());
        state.counters["approved"] = static_cast<double>(model.approvedCutIDs().size());
        state.counters["word_issues"] = static_cast<double>(model.wordIssues().size());
        // Derived values taken as the speech job worked them out (the rest were worked out on the GUI).
        state.counters["derived_off_gui"] = model.derivedOffGuiLandings;
        model.shutdown();
    }
}
BENCHMARK_CAPTURE(BM_TranscriptsLand, model, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TranscriptsLand, window, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
