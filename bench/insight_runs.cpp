// The insight runs on ten minutes of real speech (SpeechClips.hpp, with white noise 16 dB below the
// speech), meant to be pinned to two cores (taskset -c 6,7):
// - the original run's first job: the recording's profile and its background sounds, seconds each;
// - each transcription's real-time factor (wall and CPU seconds per second of sound) while both run at
//   once on the speech pool beside a "Vantor Clean", as after an open followed by a cleanup;
// - a "Vantor Clean" of the same file alone and beside both transcriptions, in turns, VANTOR_RUNS_ROUNDS
//   rounds of each (3 unless set); "beside_ratio" is the ratio of their medians (target ≤ 1.25).
// The machine's load average is reported at the start and the end: the ratio is what compares runs.
#include "Engines/Bundle.hpp"
#include "Engines/ModelLocator.hpp"
#include "GuiStall.hpp"
#include "Kit/AppArgs.hpp"
#include "Kit/Jobs.hpp"
#include "Model/OskelModel.hpp"
#include "QtBenchMain.hpp"
#include "Speech/SoundLabeler.hpp"
#include "Speech/SpeechWords.hpp"
#include "SpeechClips.hpp"

#include <QCoreApplication>
#include <QObject>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using oskel::OskelModel;
using oskel::Phase;
using oskel::bench::runUntil;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

int rounds() {
    const char* r = std::getenv("VANTOR_RUNS_ROUNDS");
    return r && *r ? std::max(1, std::atoi(r)) : 3;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Mono 16-bit 48 kHz WAV of `samples`; false when it can't be written.
bool writeWav(const fs::path& file, const std::vector<float>& samples) {
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(48'000);
    u32(96'000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    std::vector<std::int16_t> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767);
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    return static_cast<bool>(out);
}

// One transcription on the speech pool, as the model's runs start it.
struct Transcription {
    oskel::JobHandle handle;
    std::optional<double> wall, cpu; // seconds, once it has finished
};

void startTranscription(QObject& context, Transcription& run, const std::vector<float>& samples) {
    const auto start = Clock::now();
    run.handle = oskel::runJob(
        oskel::Jobs::speech(), &context,
        [&samples, start](std::stop_token stop) {
            const double cpu = threadSeconds();
            benchmark::DoNotOptimize(oskel::SpeechWords::transcribe(samples, "en_US", stop));
            return std::pair{secondsSince(start), threadSeconds() - cpu};
        },
        [&run](oskel::Expected<std::pair<double, double>> result) {
            if (!result.hasValue()) return;
            run.wall = result->first;
            run.cpu = result->second;
        });
}

// Seconds from "Vantor Clean" to the cleaned result shown, on a fresh model whose own analysis of the
// opened recording has finished; `beside` runs just before the clean starts. Negative on failure.
double cleanSeconds(const fs::path& file, const std::function<void()>& beside, std::string& error) {
    OskelModel model;
    const auto archive = oskel::ModelLocator::modelURL(oskel::Bundle::main());
    const fs::path vendored = fs::path(OSKEL_SOURCE_DIR) / "Vendor" / oskel::ModelLocator::fileName;
    if (!archive) model.services.modelURL = [vendored]() -> std::optional<fs::path> { return vendored; };
    model.open(file);
    runUntil([&] { return model.phase() == Phase::original() || model.errorMessage(); });
    runUntil([&] { return (model.detail() && model.spectrogram()) || model.errorMessage(); });
    if (beside) beside();
    const auto t = Clock::now();
    model.cleanAudio();
    runUntil([&] { return model.phase() == Phase::ready() || model.errorMessage(); });
    const double seconds = secondsSince(t);
    if (model.errorMessage()) error = *model.errorMessage();
    model.shutdown();
    return error.empty() ? seconds : -1;
}

void BM_RealInsightRuns(benchmark::State& state) {
    using namespace oskel;
    const auto noisy = bench::tenMinutes(16);
    const auto cleaned = bench::tenMinutes(INFINITY); // stands for the cleaned sound's transcription
    const fs::path vendored = fs::path(OSKEL_SOURCE_DIR) / "Vendor" / ModelLocator::fileName;
    if (noisy.empty()) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    if (!ModelLocator::modelURL(Bundle::main()) && !fs::exists(vendored)) {
        state.SkipWithError("no model archive");
        return;
    }
    const fs::path folder = fs::temp_directory_path() / "vantor-bench-insight-runs";
    fs::create_directories(folder);
    const fs::path file = folder / "speech-600s.wav";
    if (!writeWav(file, noisy)) {
        state.SkipWithError("could not write the recording");
        return;
    }
    const double soundSeconds = static_cast<double>(noisy.size()) / 48'000;
    // The model's own runs stay off: the transcriptions are started here, on the same pool.
    AppArgs::setProcessArguments({"--capture-workspace"});
    state.counters["load_start"] = loadAverage();

    for (auto _ : state) {
        auto t = Clock::now();
        benchmark::DoNotOptimize(RecordingProfile::measure(noisy, OskelModel::sampleRate));
        state.counters["profile_s"] = secondsSince(t);
        t = Clock::now();
        try {
            benchmark::DoNotOptimize(SoundLabeler::windows(noisy));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.counters["labelling_s"] = secondsSince(t);

        std::vector<double> alone, beside;
        int outlasted = 0;
        std::string error;
        for (int round = 0; round < rounds() && error.empty(); ++round) {
            alone.push_back(cleanSeconds(file, {}, error));
            QObject context;
            Transcription original, again;
            const double seconds = cleanSeconds(
                file,
                [&] {
                    startTranscription(context, original, noisy);
                    startTranscription(context, again, cleaned);
                },
                error);
            beside.push_back(seconds);
            // Both were still at work when the clean ended, or the ratio would flatter the clean.
            QCoreApplication::processEvents();
            if (!original.wall && !again.wall) ++outlasted;
            if (round == 0) {
                runUntil([&] { return original.wall && again.wall; });
                state.counters["transcribe_original_rtf"] = *original.wall / soundSeconds;
                state.counters["transcribe_original_rtf_cpu"] = *original.cpu / soundSeconds;
                state.counters["transcribe_cleaned_rtf"] = *again.wall / soundSeconds;
                state.counters["transcribe_cleaned_rtf_cpu"] = *again.cpu / soundSeconds;
            } else {
                original.handle.cancel();
                again.handle.cancel();
            }
            Jobs::speech().waitForDone();
            QCoreApplication::processEvents(); // the continuations, before `context` goes
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.counters["clean_alone_s"] = median(alone);
        state.counters["clean_beside_s"] = median(beside);
        state.counters["beside_ratio"] = median(beside) / median(alone);
        state.counters["clean_alone_min_s"] = *std::min_element(alone.begin(), alone.end());
        state.counters["clean_beside_min_s"] = *std::min_element(beside.begin(), beside.end());
        state.counters["rounds"] = static_cast<double>(alone.size());
        state.counters["rounds_both_outlasted"] = outlasted;
    }
    state.counters["load_end"] = loadAverage();
    fs::remove(file);
}
BENCHMARK(BM_RealInsightRuns)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
