// The Compare page, offscreen:
// - one paint of the four voice waves at 600 × 90 (target ≤ 1 ms);
// - the page built, laid out at the window's content width of 1,064 px and painted once (target ≤ 20 ms);
// - the page shown at 1,120 × 800 with both waves moving for 3 s: the GUI thread's CPU time over the wall
//   time, its share of one core (target ≤ 5 %), and the frames drawn a second.
// Times are the thread's CPU time: the machine is shared.
#include "BenchSupport.hpp"
#include "Look/AmbientVoiceWave.hpp"
#include "Look/SystemColorScheme.hpp"
#include "Model/OskelModel.hpp"
#include "Pages/ComparePage.hpp"
#include "QtBenchMain.hpp"

#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

class Motion final : public oskel::MotionReader {
public:
    bool reducesMotion() const override { return false; }
};

// Counts the paints a wave receives.
class PaintCount : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

void BM_WavePaint600x90(benchmark::State& state) {
    QImage picture(600, 90, QImage::Format_ARGB32_Premultiplied);
    double seconds = 800'000'000, cpu = 0;
    int n = 0;
    for (auto _ : state) {
        picture.fill(Qt::transparent);
        const double start = oskel::bench::threadSeconds();
        QPainter painter(&picture);
        oskel::AmbientVoiceWave::paintWaves(painter, QSizeF(600, 90), QColor(30, 120, 80), seconds);
        painter.end();
        cpu += oskel::bench::threadSeconds() - start;
        seconds += 0.033;
        ++n;
    }
    state.counters["paint_ms"] = 1000 * cpu / n;
}

void BM_ComparePageBuild(benchmark::State& state) {
    oskel::OskelModel model;
    Motion motion;
    auto build = [&] {
        const double start = oskel::bench::threadSeconds();
        auto page = std::make_unique<oskel::CompareWorkspace>(model, nullptr, &motion);
        page->resize(1064, page->layout()->totalHeightForWidth(1064));
        page->layout()->activate();
        QImage picture(page->size(), QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::white);
        page->render(&picture);
        return oskel::bench::threadSeconds() - start;
    };
    // Once untimed: fonts, styles and symbols load on the first page the application shows.
    build();
    double cpu = 0;
    int n = 0;
    for (auto _ : state) {
        cpu += build();
        ++n;
    }
    state.counters["build_paint_ms"] = 1000 * cpu / n;
}

void BM_MovingWavesShareOfOneCore(benchmark::State& state) {
    oskel::OskelModel model;
    Motion motion;
    QWidget window;
    window.resize(1120, 800);
    auto* page = new oskel::CompareWorkspace(model, &window, &motion);
    page->setGeometry(28, 28, 1064, 744);
    window.show();
    PaintCount count;
    page->originalWave()->installEventFilter(&count);
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    double share = 0, frames = 0;
    int n = 0;
    for (auto _ : state) {
        count.paints = 0;
        QElapsedTimer wall;
        wall.start();
        const double start = oskel::bench::threadSeconds();
        // The event loop sleeps between frames, as the application's does.
        QEventLoop loop;
        QTimer::singleShot(3000, &loop, &QEventLoop::quit);
        loop.exec();
        const double elapsed = static_cast<double>(wall.nsecsElapsed()) * 1e-9;
        share += (oskel::bench::threadSeconds() - start) / elapsed;
        frames += count.paints / elapsed;
        ++n;
    }
    state.counters["gui_core_percent"] = 100 * share / n;
    state.counters["frames_per_s"] = frames / n;
}

} // namespace

BENCHMARK(BM_WavePaint600x90);
BENCHMARK(BM_ComparePageBuild)->Iterations(30);
BENCHMARK(BM_MovingWavesShareOfOneCore)->Iterations(2)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
