// The central model during playback, through SDL's dummy audio driver, each against a reference run in
// this process.
// - One ticker step while playing, in µs of the GUI thread's CPU time. Reference: the three player calls a step makes (position, peak,
//   end), alone; ratio = step / those calls.
// - GUI share: the GUI thread's CPU time over 10 s of playback with the model's own 33 ms ticker, as a
//   percentage of one core (target at most 2 %). Reference: an empty 33 ms timer for the same time.
#include "BenchSupport.hpp"
#include "Model/OskelModel.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<float> tone(double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 48'000));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] =
            0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48'000));
    return out;
}

// A model playing a cleaned tone of `seconds` on the real live player.
std::unique_ptr<oskel::OskelModel> playingModel(double seconds) {
    auto model = std::make_unique<oskel::OskelModel>();
    oskel::CleanedAudio cleaned;
    cleaned.dry = oskel::makeSamples(tone(seconds));
    cleaned.wet = oskel::makeSamples(tone(seconds));
    model->cleaned = std::move(cleaned);
    model->setIsCleaned(true);
    model->setPhase(oskel::Phase::ready());
    model->setDuration(seconds);
    model->setTimeline(oskel::SoundTimeline(seconds));
    model->reloadListeningAudio();
    model->togglePlayback();
    return model;
}

// Runs the event loop for `seconds`; the GUI thread's CPU time in percent of one core.
double guiCorePercent(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    const double cpu0 = oskel::bench::threadSeconds();
    const auto wall0 = Clock::now();
    loop.exec();
    const double cpu = oskel::bench::threadSeconds() - cpu0;
    return 100.0 * cpu / std::chrono::duration<double>(Clock::now() - wall0).count();
}

void BM_TickWhilePlaying(benchmark::State& state) {
    auto model = playingModel(600);
    if (!model->isPlaying()) {
        state.SkipWithError("no audio device");
        return;
    }
    auto* player = model->player();
    double stepSeconds = 0, referenceSeconds = 0;
    constexpr int batch = 1000;
    for (auto _ : state) {
        const double t0 = oskel::bench::threadSeconds();
        for (int i = 0; i < batch; ++i)
            model->tick();
        const double t1 = oskel::bench::threadSeconds();
        for (int i = 0; i < batch; ++i) {
            benchmark::DoNotOptimize(player->positionSeconds());
            benchmark::DoNotOptimize(player->takeOutputPeak());
            benchmark::DoNotOptimize(player->takeFinished());
        }
        const double t2 = oskel::bench::threadSeconds();
        stepSeconds += t1 - t0;
        referenceSeconds += t2 - t1;
    }
    const double steps = static_cast<double>(state.iterations()) * batch;
    state.counters["tick_us"] = 1e6 * stepSeconds / steps;
    state.counters["player_calls_us"] = 1e6 * referenceSeconds / steps;
    state.counters["ratio"] = stepSeconds / referenceSeconds;
}
BENCHMARK(BM_TickWhilePlaying)->Iterations(200)->UseRealTime();

void BM_GuiShareDuringPlayback(benchmark::State& state) {
    double modelPercent = 0, referencePercent = 0;
    for (auto _ : state) {
        {
            auto model = playingModel(12);
            if (!model->isPlaying()) {
                state.SkipWithError("no audio device");
                return;
            }
            model->startTicker();
            modelPercent += guiCorePercent(10);
            model->cancelTicker();
        }
        QTimer empty;
        empty.setTimerType(Qt::PreciseTimer);
        empty.start(33);
        referencePercent += guiCorePercent(10);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["gui_core_percent"] = modelPercent / n;
    state.counters["reference_core_percent"] = referencePercent / n;
    state.counters["ratio"] = modelPercent / referencePercent;
}
BENCHMARK(BM_GuiShareDuringPlayback)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    setenv("SDL_AUDIODRIVER", "dummy", 0); // a machine without sound still plays in real time
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
