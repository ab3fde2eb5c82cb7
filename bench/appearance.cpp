// The Appearance popover in the shown main window (1120 × 800, Enhance with a recording, offscreen), in
// a temporary home so the user's own preferences stay untouched:
// - opening the popover until it has painted (target: at most 16 ms);
// - a skin dot's click until the window's next paint has completed (target: at most 50 ms), the
//   choice saved, the palette and the icon applied on the way.
// Medians and maxima of the GUI thread's wall time (and its CPU time for the click), with the parts of a
// click for comparison: the icon step, and the skin change with the window's repaint.
#include "Kit/AppArgs.hpp"
#include "Look/SkinStore.hpp"
#include "Model/OskelModel.hpp"
#include "Model/UpdateController.hpp"
#include "QtBenchMain.hpp"
#include "Window/AppearanceMenu.hpp"
#include "Window/MainWindow.hpp"
#include "Window/RootView.hpp"
#include "Window/SectionTabs.hpp"

#include <QApplication>
#include <QEvent>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double threadMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool runUntil(const std::function<bool()>& done, double seconds = 60) {
    const auto start = Clock::now();
    while (!done()) {
        if (millisecondsSince(start) > seconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Counts the paints of one widget.
class PaintCounter final : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

fs::path recording(const fs::path& folder) {
    const fs::path file = folder / "voice.wav";
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=48000:duration=20' "
        "-c:a pcm_s16le '" +
        file.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    return file;
}

void summarise(benchmark::State& state, const std::string& name, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    state.counters[name + "_median_ms"] = times[times.size() / 2];
    state.counters[name + "_max_ms"] = times.back();
}

void BM_AppearancePopover(benchmark::State& state) {
    QTemporaryDir folder;
    const fs::path file = recording(folder.path().toStdString());
    if (file.empty()) {
        state.SkipWithError("ffmpeg could not make the recording");
        return;
    }
    oskel::AppArgs::setProcessArguments({"--capture-workspace"}); // no cache
    oskel::OskelModel model;
    model.setCleansOnOpen(false);
    oskel::UpdateController updates(model);
    oskel::MainWindow window(model, updates);
    window.resizeContent({1120, 800});
    window.show();
    model.open(file);
    if (!runUntil([&] { return model.phase() == oskel::Phase::original(); })) {
        state.SkipWithError("the recording did not open");
        return;
    }
    runUntil([&] { return window.rootView()->size() == QSize(1120, 800); }, 5);
    oskel::AppearanceButton* button = window.rootView()->tabs()->appearanceButton();
    PaintCounter windowPaints;
    window.rootView()->installEventFilter(&windowPaints);

    std::vector<double> opens, clicks, clickCpu, icons, palettes;
    const oskel::Skin skins[] = {oskel::Skin::sky, oskel::Skin::bordeaux};
    for (auto _ : state) {
        for (int round = 0; round < 15; ++round) {
            const auto t = Clock::now();
            button->open();
            QCoreApplication::processEvents();
            opens.push_back(millisecondsSince(t));
            if (!button->isOpen()) {
                state.SkipWithError("the popover did not open");
                return;
            }
            for (int i = 0; i < 4; ++i) {
                oskel::SkinDot* dot = button->popover()->panel()->content()->dot(skins[(round * 4 + i) % 2]);
                const int before = windowPaints.paints;
                const auto c = Clock::now();
                const double cpu = threadMilliseconds();
                dot->click();
                QCoreApplication::processEvents();
                clicks.push_back(millisecondsSince(c));
                clickCpu.push_back(threadMilliseconds() - cpu);
                if (windowPaints.paints == before) {
                    state.SkipWithError("the window did not paint after a dot's click");
                    return;
                }
            }
            button->closePopover();
            QCoreApplication::processEvents();
        }
        // Where a click's time goes: the icon step alone, the skin alone with the window's repaint.
        oskel::SkinStore& store = oskel::SkinStore::shared();
        for (int i = 0; i < 20; ++i) {
            const auto t = Clock::now();
            store.applyAppIcon();
            icons.push_back(millisecondsSince(t));
            oskel::SkinPreference next = store.preference();
            next.skin = skins[i % 2];
            const auto p = Clock::now();
            store.setPreference(next);
            QCoreApplication::processEvents();
            palettes.push_back(millisecondsSince(p));
        }
    }
    summarise(state, "open", opens);
    summarise(state, "dot_click_to_paint", clicks);
    summarise(state, "dot_click_to_paint_cpu", clickCpu);
    summarise(state, "icon_step", icons);
    summarise(state, "skin_repaint", palettes);
    model.shutdown();
}
BENCHMARK(BM_AppearancePopover)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // The store saves every choice: into a temporary home, never the user's.
    static QTemporaryDir home;
    setenv("HOME", home.path().toUtf8().constData(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        setenv(name, (home.path() + "/" + name).toUtf8().constData(), 1);
    return oskel::bench::runWithWidgets(argc, argv);
}
