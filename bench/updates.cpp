// The Updates page of Settings, offscreen at the detail column's width of 720 px, with release notes of
// 200 items installed: the page built, laid out and painted once (target ≤ 10 ms), and, for reference,
// the What's New sheet of those 200 items the same way. Times are the thread's CPU time: the machine is
// shared.
#include "BenchSupport.hpp"
#include "Model/OskelModel.hpp"
#include "Model/UpdateController.hpp"
#include "QtBenchMain.hpp"
#include "Settings/UpdateSettings.hpp"
#include "Settings/WhatsNewSheet.hpp"

#include <QImage>
#include <QLayout>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

namespace {

constexpr int width = 720;

// 200 items of release notes in a resources folder of the benchmark's own, found as the installed one.
struct InstalledNotes {
    QTemporaryDir dir;
    InstalledNotes() {
        std::ofstream notes(dir.filePath(QStringLiteral("WhatsNew.md")).toStdString());
        notes << "# What's new in Vantor\n\n";
        for (int i = 0; i < 200; ++i)
            notes << "- **Change " << i << "**: the room tone stays even between words, and `exports` keep "
                  << "their tags. See [the notes](https://example.org/notes/" << i << ").\n";
        setenv("VANTOR_RESOURCES", dir.path().toUtf8().constData(), 1);
        setenv("OSKEL_NO_DEVELOPMENT_MODEL", "1", 1);
    }
};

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

void measure(benchmark::State& state, const std::function<QWidget*()>& make) {
    // Once untimed: fonts, styles and symbols load on the first page the application shows.
    buildAndPaint(make);
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        total += buildAndPaint(make);
        ++n;
    }
    state.counters["build_paint_ms"] = 1000 * total / n;
}

void BM_UpdatesPage200Notes(benchmark::State& state) {
    InstalledNotes notes;
    oskel::OskelModel model;
    oskel::UpdateController updates(model);
    updates.start();
    measure(state, [&] { return new oskel::UpdateSettings(model, updates); });
}
BENCHMARK(BM_UpdatesPage200Notes)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_WhatsNewSheet200Notes(benchmark::State& state) {
    InstalledNotes notes;
    oskel::OskelModel model;
    measure(state,
            [&] { return new oskel::WhatsNewSheet(model.desktopPort(), oskel::WhatsNewSheet::items()); });
}
BENCHMARK(BM_WhatsNewSheet200Notes)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
