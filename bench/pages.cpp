// The Recent and Audio engines pages, offscreen at the window's content width of 1,064 px:
// - the Recent page with 50 entries, built, laid out and painted once (target ≤ 20 ms);
// - the Audio engines page, the same (target ≤ 10 ms).
// Each with its reference in this process: a plain column of as many labels with the same texts, built
// and painted the same way. Times are the thread's CPU time: the machine is shared.
#include "BenchSupport.hpp"
#include "Files/Bookmark.hpp"
#include "Model/OskelModel.hpp"
#include "Pages/EnginesPage.hpp"
#include "Pages/RecentPage.hpp"
#include "QtBenchMain.hpp"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>
#include <functional>
#include <memory>

namespace {

constexpr int width = 1064;

std::vector<oskel::SavedSession> fiftyEntries() {
    std::vector<oskel::SavedSession> list;
    for (int i = 0; i < 50; ++i) {
        const std::string name = "Episode " + std::to_string(i) + " - interview recorded on location.wav";
        list.push_back(oskel::SavedSession::make(oskel::Bookmark::make("/srv/recordings/" + name), name,
                                                 oskel::SoundSettings::studio));
    }
    return list;
}

// Builds the widget, lays it out at the width and paints it once into a picture; CPU seconds.
double buildAndPaint(const std::function<QWidget*()>& make) {
    const double start = oskel::bench::threadSeconds();
    std::unique_ptr<QWidget> page(make());
    const int height = page->hasHeightForWidth() ? page->heightForWidth(width) : page->sizeHint().height();
    page->resize(width, std::max(height, 1));
    page->ensurePolished();
    if (page->layout()) page->layout()->activate();
    QImage picture(page->size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::white);
    page->render(&picture);
    return oskel::bench::threadSeconds() - start;
}

QWidget* labelColumn(int labels) {
    auto* column = new QWidget;
    auto* stack = new QVBoxLayout(column);
    for (int i = 0; i < labels; ++i)
        stack->addWidget(
            new QLabel(QStringLiteral("Episode %1 - interview recorded on location.wav").arg(i)));
    return column;
}

void measure(benchmark::State& state, const std::function<QWidget*()>& make, int referenceLabels,
             const char* counter) {
    // Once untimed: fonts, styles and symbols load on the first page the application shows, not per page.
    buildAndPaint(make);
    buildAndPaint([&] { return labelColumn(referenceLabels); });
    double ours = 0, reference = 0;
    int n = 0;
    for (auto _ : state) {
        ours += buildAndPaint(make);
        reference += buildAndPaint([&] { return labelColumn(referenceLabels); });
        ++n;
    }
    state.counters[counter] = 1000 * ours / n;
    state.counters["labels_ms"] = 1000 * reference / n;
    state.counters["vs_labels"] = ours / reference;
}

void BM_RecentPageFiftyEntries(benchmark::State& state) {
    oskel::OskelModel model;
    model.setSessions(fiftyEntries());
    // Two labels a row, and the heading's two.
    measure(
        state, [&] { return new oskel::LibraryWorkspace(model); }, 102, "build_paint_ms");
}
BENCHMARK(BM_RecentPageFiftyEntries)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_EnginesPage(benchmark::State& state) {
    oskel::OskelModel model;
    model.services.proAvailable = [] { return true; };
    model.services.voiceIsolationAvailable = [] { return true; };
    measure(
        state, [&] { return new oskel::EngineWorkspace(model); }, 16, "build_paint_ms");
}
BENCHMARK(BM_EnginesPage)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
