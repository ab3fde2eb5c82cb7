// The workspace capture's snapshot step at 2560 × 1440 (target: at most 150 ms): the capture window's
// root view on the Enhance page with a recording open, offscreen, laid out, grabbed, encoded as PNG and
// written. Median and maximum wall time of the GUI thread, with the render and encode part and the
// widget grab alone.
#include "Files/WAVWriter.hpp"
#include "Kit/AppArgs.hpp"
#include "Model/OskelModel.hpp"
#include "Model/UpdateController.hpp"
#include "QtBenchMain.hpp"
#include "Window/WorkspaceCapture.hpp"

#include <QPixmap>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace oskel;

namespace {

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void summarise(benchmark::State& state, const std::string& name, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    state.counters[name + "_median_ms"] = times[times.size() / 2];
    state.counters[name + "_max_ms"] = times.back();
}

void BM_CaptureSnapshot(benchmark::State& state) {
    QTemporaryDir folder;
    const fs::path out = folder.path().toStdString();
    AppArgs::setProcessArguments({"--capture-workspace", out.string()}); // nothing stored, no cache
    const std::vector<std::uint8_t> wav =
        WAVWriter::encode24(WorkspaceCapture::generatedRecording(), 48'000, 1);
    std::ofstream(out / "voice.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    OskelModel model;
    UpdateController updates(model);
    std::ostringstream lines;
    WorkspaceCapture::Capture capture(model, updates, out, lines);
    model.open(out / "voice.wav");
    if (!WorkspaceCapture::Capture::poll(600, [&] { return model.phase().kind == Phase::Kind::original; })) {
        state.SkipWithError("the recording did not open");
        return;
    }
    capture.openCaptureWindow();
    capture.setFrame(QSize(2560, 1440));
    model.setPage(WorkspacePage::enhance);
    WorkspaceCapture::Capture::poll(100, [&] { return model.detail().has_value(); });
    WorkspaceCapture::Capture::sleep(0.3);

    std::vector<double> steps, renders, grabs;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            const auto g = Clock::now();
            const QPixmap picture = capture.window()->content()->grab();
            grabs.push_back(millisecondsSince(g));
            const auto t = Clock::now();
            const QByteArray png = capture.render("bench.png");
            renders.push_back(millisecondsSince(t));
            capture.write("bench.png", png);
            steps.push_back(millisecondsSince(t));
        }
    }
    summarise(state, "snapshot_step", steps);
    summarise(state, "render_and_encode", renders);
    summarise(state, "grab_alone", grabs);
    capture.hideWindow();
    model.shutdown();
}
BENCHMARK(BM_CaptureSnapshot)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Into a temporary home, never the user's.
    static QTemporaryDir home;
    setenv("HOME", home.path().toUtf8().constData(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        setenv(name, (home.path() + "/" + name).toUtf8().constData(), 1);
    return oskel::bench::runWithWidgets(argc, argv);
}
