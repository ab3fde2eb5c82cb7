// The listening controls over the sound, offscreen, on a 2,000 × 640 canvas over a one-hour recording
// with a loop, 50 approved cuts, 200 sound bars and 100 word marks:
// - one repaint of what is drawn over the sound while playing (target ≤ 1 ms), as the canvas paints it,
//   with its reference in this process: copying one canvas-sized picture onto another;
// - one drag step along the ruler (mouse move → the model's loop call → the canvas repainted, target
//   ≤ 4 ms), with the same reference.
// Times are the thread's CPU time: the machine is shared.
#include "BenchSupport.hpp"
#include "Model/OskelModel.hpp"
#include "QtBenchMain.hpp"
#include "Sound/SoundCanvas.hpp"
#include "Sound/SoundOverlay.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace oskel;
using bench::threadSeconds;

namespace {

constexpr double hour = 3600;
constexpr int width = 2000, height = 640;

std::unique_ptr<OskelModel> markedModel() {
    auto model = std::make_unique<OskelModel>();
    model->setDuration(hour);
    model->setTimeline(SoundTimeline(hour));
    model->setIsCleaned(true);
    model->setPhase(Phase::ready());
    std::vector<CutSuggestion> cuts;
    TextSet approved;
    for (int i = 0; i < 50; ++i) {
        cuts.emplace_back(CutSuggestion::Kind::pause, 60.0 * i + 3, 60.0 * i + 4.5, "1.5 s pause");
        approved.insert(cuts.back().id());
    }
    model->setCutSuggestions(cuts);
    model->setApprovedCutIDs(approved);
    SoundEvents sounds;
    const char* labels[] = {"dog_bark", "door", "music", "typing", "siren"};
    for (int i = 0; i < 200; ++i) sounds.events.push_back({labels[i % 5], 17.0 * i, 17.0 * i + 6});
    model->setSounds(sounds);
    std::vector<WordCheckIssue> issues(100);
    for (int i = 0; i < 100; ++i) issues[static_cast<std::size_t>(i)].start = 35.0 * i + 1;
    model->setWordIssues(issues);
    model->setLoop(600, 900);
    model->setPosition(1200);
    return model;
}

struct Copy {
    QImage picture{width, height, QImage::Format_ARGB32_Premultiplied};
    QImage target{width, height, QImage::Format_ARGB32_Premultiplied};
    double run() {
        const double t0 = threadSeconds();
        QPainter p(&target);
        p.drawImage(0, 0, picture);
        p.end();
        return threadSeconds() - t0;
    }
};

void BM_OverlayRepaint(benchmark::State& state) {
    auto model = markedModel();
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    Copy copy;
    SoundOverlay::Painter painter;
    double ours = 0, reference = 0, position = 1200, building = 0;
    int n = 0;
    for (auto _ : state) {
        position += 0.033;
        model->setPosition(position);
        const double t0 = threadSeconds();
        {
            QPainter p(&image);
            const auto scene = SoundOverlay::scene(*model, QSizeF(width, height));
            building += threadSeconds() - t0;
            painter.paint(p, scene, QSizeF(width, height));
        }
        ours += threadSeconds() - t0;
        reference += copy.run();
        ++n;
    }
    state.counters["overlay_ms"] = 1000 * ours / n;
    state.counters["shapes_ms"] = 1000 * building / n;
    state.counters["copy_ms"] = 1000 * reference / n;
    state.counters["vs_copy"] = ours / reference;
}
BENCHMARK(BM_OverlayRepaint)->Unit(benchmark::kMillisecond);

void BM_DragStep(benchmark::State& state) {
    auto model = markedModel();
    SoundCanvas canvas(*model);
    canvas.resize(width, height);
    canvas.show();
    QApplication::processEvents();
    QImage image(canvas.size(), QImage::Format_ARGB32_Premultiplied);
    canvas.render(&image); // the layer, once; and the window the drag reads
    const int builds = canvas.layerBuilds();
    auto send = [&](QEvent::Type type, double x, Qt::MouseButtons buttons) {
        const QPointF at(x, 12);
        QMouseEvent event(type, at, canvas.mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(&canvas, &event);
    };
    const double endEdge = width * 900 / hour;
    send(QEvent::MouseButtonPress, endEdge, Qt::LeftButton);
    Copy copy;
    double ours = 0, reference = 0;
    int n = 0;
    for (auto _ : state) {
        const double x = endEdge + 40 + (n % 200);
        const double t0 = threadSeconds();
        send(QEvent::MouseMove, x, Qt::LeftButton);
        canvas.render(&image);
        ours += threadSeconds() - t0;
        reference += copy.run();
        ++n;
    }
    send(QEvent::MouseButtonRelease, endEdge + 40, Qt::NoButton);
    if (canvas.layerBuilds() != builds) state.SkipWithError("a drag step rebuilt the layer");
    if (!model->loop() || model->loop()->end <= 900) state.SkipWithError("the drag did not move the loop's end");
    state.counters["step_ms"] = 1000 * ours / n;
    state.counters["copy_ms"] = 1000 * reference / n;
    state.counters["vs_copy"] = ours / reference;
}
BENCHMARK(BM_DragStep)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
