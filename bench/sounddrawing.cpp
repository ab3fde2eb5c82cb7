// The sound view's drawing on the analysis of a 60-minute recording, offscreen:
// - layer rebuild of the canvas in the analysis view at 1,532 × 640 and 2,000 × 640 (target ≤ 8 ms), with
//   its reference in this process: the detail and spectrogram column queries of the same width alone;
// - one repaint from the cached layer with the meter and the position readout (target ≤ 2 ms), with its
//   reference: copying one canvas-sized picture onto another;
// - the GUI thread's share of one core over 10 s of playback (the model's own ticker, the live player on
//   SDL's dummy driver) with the toolbar, canvas and meter shown at 1,120 × 800 (target ≤ 15 %);
// - time from the model's phase becoming original to the canvas's first painted overview (target ≤ 50 ms).
// Times are the thread's CPU time: the machine is shared.
#include "BenchSupport.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SoundLook.hpp"
#include "Media/AudioFileLoader.hpp"
#include "Model/OskelModel.hpp"
#include "QtBenchMain.hpp"
#include "Sound/OutputMeter.hpp"
#include "Sound/SoundCanvas.hpp"
#include "Sound/SoundToolbar.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>

using namespace oskel;
using bench::threadSeconds;

namespace {

constexpr double minutes = 60;

// Speech-like bursts over a hiss, cheap to make for an hour: xorshift noise under a syllable envelope.
std::vector<float> makeSound(std::uint32_t seed, float hiss) {
    // One mono float for each sample of the model's sample rate over the whole 60 minutes, so the
    // vector holds minutes × 60 × sampleRate values.
    std::vector<float> x(static_cast<std::size_t>(minutes * 60 * OskelModel::sampleRate));
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // A 13/17/5 xorshift step; a zero state would stay zero forever, so the seeds passed in (1
        // and 2) must be nonzero.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const double t = static_cast<double>(i) / OskelModel::sampleRate;
        // A half-wave rectified 4 Hz sine gives four syllable bursts a second.
        const double syllables = std::max(0.0, std::sin(2 * M_PI * 4 * t));
        // Talk fills the first 1.6 s of every 2.5 s and leaves 0.9 s of pause: at t = 3.0 the
        // remainder 0.5 talks, and at t = 2.3 it stays silent.
        const double talk = std::fmod(t, 2.5) < 1.6 ? 0.6 * syllables : 0;
        // The state divided by 2^32 falls in [0, 1), so the noise falls in [-1, 1). In pauses only
        // the hiss is left, and with a hiss of 0 the wet track is silent there.
        x[i] = static_cast<float>((talk + hiss) * (static_cast<double>(state) / 4294967296.0 * 2 - 1));
    }
    return x;
}

const CleanedAudio& audio() {
    // Built once per process and shared by every benchmark: the dry track carries a 0.03 hiss, the
    // wet track none.
    static const CleanedAudio a{makeSamples(makeSound(1, 0.03f)), makeSamples(makeSound(2, 0))};
    return a;
}

const ModelServices::Analysis& analysis() {
    // Also a function-local static, so the costly analysis runs on its first call only, and the
    // later calls inside timed loops return the stored result.
    static const auto a = ModelServices::real().analyze(audio(), {});
    return a;
}

// A model in the state after cleaning, in the analysis view, so a canvas on it draws the detail
// and spectrogram layers. The waveform profile has 1,200 points.
std::unique_ptr<OskelModel> analysedModel() {
    auto model = std::make_unique<OskelModel>();
    const CleanedAudio& a = audio();
    model->setDuration(a.duration());
    model->setTimeline(SoundTimeline(a.duration()));
    model->setProfile(WaveformProfile::make(sampleSpan(a.dry), sampleSpan(a.wet), 1200));
    model->setDetail(analysis().detail);
    model->setSpectrogram(analysis().spectrogram);
    model->setIsCleaned(true);
    model->setSoundView(SoundViewMode::analysis);
    return model;
}

// The canvas reporting when it finished painting a new layer.
class TimedCanvas final : public SoundCanvas {
public:
    using SoundCanvas::SoundCanvas;
    std::function<void()> painted;

protected:
    void paintEvent(QPaintEvent* event) override {
        // Comparing the build count before and after the base paint makes the callback fire only
        // for paints that built a new layer, not for repaints from the cache.
        const int before = layerBuilds();
        SoundCanvas::paintEvent(event);
        if (layerBuilds() != before && painted) painted();
    }
};

// Toolbar over the band of canvas and meter, as the sound panel stacks them.
struct Panel {
    QWidget root;
    SoundToolbar* toolbar;
    TimedCanvas* canvas;
    OutputMeter* meter;

    // Every child is parented to root, so root's destruction deletes them, and the raw pointers
    // stay valid for the Panel's lifetime. The meter is fixed at 58 px and the canvas, stretch 1,
    // takes the rest of the row.
    explicit Panel(OskelModel& model) {
        root.setPalette(Palette::qtPalette(SkinStore::shared().preference().skin, false));
        root.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&root);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        toolbar = new SoundToolbar(model, false, &root);
        column->addWidget(toolbar);
        auto* band = new QWidget(&root);
        band->setPalette(Palette::qtPalette(SkinStore::shared().preference().skin, true));
        band->setAutoFillBackground(true);
        auto* row = new QHBoxLayout(band);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        canvas = new TimedCanvas(model, band);
        meter = new OutputMeter(model, band);
        meter->setFixedWidth(58);
        row->addWidget(canvas, 1);
        row->addWidget(meter);
        column->addWidget(band, 1);
    }
};

void BM_LayerRebuild(benchmark::State& state) {
    auto model = analysedModel();
    // The canvas width comes from the benchmark's argument, 1,532 or 2,000.
    const int width = static_cast<int>(state.range(0));
    SoundCanvas canvas(*model);
    canvas.resize(width, 640);
    QImage target(canvas.size(), QImage::Format_ARGB32_Premultiplied);
    const Skin skins[] = {Skin::green, Skin::sky};
    double ours = 0, reference = 0;
    int n = 0;
    for (auto _ : state) {
        // A skin change redraws the picture at the same cost each time.
        SkinStore::shared().setPreference({skins[n % 2], AppearanceMode::dark, true});
        const double t0 = threadSeconds();
        canvas.render(&target);
        const double t1 = threadSeconds();
        // The reference: the same detail and spectrogram column queries at the same width, timed
        // from t1 to t2.
        benchmark::DoNotOptimize(analysis().detail.columns(0, model->duration(), width));
        benchmark::DoNotOptimize(analysis().spectrogram->columns(0, model->duration(), width));
        const double t2 = threadSeconds();
        ours += t1 - t0;
        reference += t2 - t1;
        ++n;
    }
    // The canvas is never rendered before the loop, so its build count must equal the iteration
    // count exactly.
    if (canvas.layerBuilds() != n) state.SkipWithError("the layer was not rebuilt on every iteration");
    state.counters["rebuild_ms"] = 1000 * ours / n;
    state.counters["queries_ms"] = 1000 * reference / n;
    state.counters["vs_queries"] = ours / reference;
}
BENCHMARK(BM_LayerRebuild)->Arg(1532)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_RepaintFromCachedLayer(benchmark::State& state) {
    auto model = analysedModel();
    Panel panel(*model);
    // 58 px are added for the meter so the canvas gets 2,000 px, the same as the wider
    // layer-rebuild case.
    panel.root.resize(2000 + 58, 700);
    panel.root.show();
    QApplication::processEvents();
    QImage canvasImage(panel.canvas->size(), QImage::Format_ARGB32_Premultiplied);
    QImage meterImage(panel.meter->size(), QImage::Format_ARGB32_Premultiplied);
    QImage readoutImage(panel.toolbar->readout()->size(), QImage::Format_ARGB32_Premultiplied);
    // This first render builds the layer outside the timing, so the loop measures repaints from
    // the cache only; the build count is kept to prove that none of them rebuilt it.
    panel.canvas->render(&canvasImage);
    const int builds = panel.canvas->layerBuilds();
    const QImage picture = canvasImage;
    QImage copy(canvasImage.size(), QImage::Format_ARGB32_Premultiplied);
    double ours = 0, reference = 0, position = 10;
    int n = 0;
    for (auto _ : state) {
        // The position moves 0.033 s each iteration, and the meter level swings between -50 and
        // -10 dB with the sine of that position.
        position += 0.033;
        LevelMeter meter;
        meter.levelDB = static_cast<float>(-30 + 20 * std::sin(position));
        meter.holdDB = -6;
        const double t0 = threadSeconds();
        model->setPosition(position);
        model->setMeter(meter);
        panel.canvas->render(&canvasImage);
        panel.meter->render(&meterImage);
        panel.toolbar->readout()->render(&readoutImage);
        const double t1 = threadSeconds();
        {
            QPainter p(&copy);
            p.drawImage(0, 0, picture);
        }
        const double t2 = threadSeconds();
        ours += t1 - t0;
        reference += t2 - t1;
        ++n;
    }
    if (panel.canvas->layerBuilds() != builds) state.SkipWithError("a repaint rebuilt the layer");
    state.counters["repaint_ms"] = 1000 * ours / n;
    state.counters["copy_ms"] = 1000 * reference / n;
    state.counters["vs_copy"] = ours / reference;
}
BENCHMARK(BM_RepaintFromCachedLayer)->Unit(benchmark::kMillisecond);

LoadedRecording recording() {
    return {audio().dry, 0, 0, 0};
}

std::vector<float> peaks() {
    return WaveformPeaks::peaks(sampleSpan(audio().dry), 1200);
}

void BM_OriginalToFirstPaint(benchmark::State& state) {
    const auto overview = peaks();
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        OskelModel model;
        model.setSoundView(SoundViewMode::waveform);
        Panel panel(model);
        panel.root.resize(1120, 800);
        panel.root.show();
        QApplication::processEvents();
        // Builds made while the panel was first shown are counted here, so the check after the
        // wait only sees a layer built after showOriginal.
        const int before = panel.canvas->layerBuilds();
        QElapsedTimer clock;
        bool painted = false;
        double seconds = 0;
        // The connection uses the model as its context, so it is dropped when the model is
        // destroyed at the end of the iteration. The clock starts only when the phase becomes
        // original.
        QObject::connect(&model, &ObservableState::changed, &model, [&](int prop) {
            if (prop == static_cast<int>(OskelModel::Prop::phase) && model.phase().kind == Phase::Kind::original)
                clock.start();
        });
        // Only the first layer built after the clock started is recorded; any later paint leaves
        // the time alone.
        panel.canvas->painted = [&] {
            if (clock.isValid() && !painted) {
                seconds = clock.nsecsElapsed() * 1e-9;
                painted = true;
            }
        };
        model.showOriginal(recording(), overview);
        // Events are pumped in slices of at most 5 ms until the canvas reports its first new
        // layer.
        while (!painted)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (panel.canvas->layerBuilds() == before) state.SkipWithError("nothing was painted");
        total += seconds;
        ++n;
        // The model is shut down before it goes out of scope, and the panel, declared after it, is
        // destroyed first.
        model.shutdown();
    }
    state.counters["first_paint_ms"] = 1000 * total / n;
}
BENCHMARK(BM_OriginalToFirstPaint)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlaybackShare(benchmark::State& state) {
    for (auto _ : state) {
        OskelModel model;
        Panel panel(model);
        panel.root.resize(1120, 800);
        panel.root.show();
        model.showOriginal(recording(), peaks());
        model.setDetail(analysis().detail);
        model.setSpectrogram(analysis().spectrogram);
        model.setSoundView(SoundViewMode::analysis);
        QApplication::processEvents();
        // Playback starts after the initial layers are built, so the measured window covers
        // playback alone.
        model.togglePlayback();
        const int builds = panel.canvas->layerBuilds();
        const double cpu0 = threadSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        // A local event loop runs the GUI thread for ten seconds while the model's ticker and the
        // player drive repaints.
        QEventLoop loop;
        QTimer::singleShot(std::chrono::seconds(10), &loop, &QEventLoop::quit);
        loop.exec();
        const double cpu = threadSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        if (!model.isPlaying()) state.SkipWithError("playback did not run");
        // Thread CPU over wall time: for example, 1.2 s of CPU over 10 s of wall time reports 12
        // %.
        state.counters["gui_core_percent"] = 100 * cpu / wall;
        // Rebuilds during playback are reported rather than failed, since a moving position may
        // legitimately rebuild the layer.
        state.counters["layer_rebuilds"] = panel.canvas->layerBuilds() - builds;
        state.counters["position_s"] = model.position();
        model.shutdown();
    }
}
BENCHMARK(BM_PlaybackShare)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
