// Captions of a two-hour transcript (20,000 words) with 200 approved cuts, on the model:
// - saving the SubRip end to end: cues, remapping, the text and the atomic write, the save panel answering at
//   once (target at most 100 ms);
// - exportCaptionTracks without a translation: the whole call, the GUI-thread part and the cue building it
//   leaves to a job (target at most 16 ms on the GUI thread).
// The GUI-thread stall through a video export waiting for a translation is in bench_app_road.
#include "Kit/FilePanels.hpp"
#include "Kit/Jobs.hpp"
#include "Model/OskelModel.hpp"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <string>

namespace {

using namespace oskel;
namespace fs = std::filesystem;

// A word every 0.36 s, a sentence end every 25 words and a long pause every 400.
Transcript twoHours() {
    std::vector<TranscriptWord> words;
    double t = 0;
    for (int i = 0; i < 20'000; ++i) {
        std::string text = "word" + std::to_string(i % 300);
        if (i % 25 == 24) text += '.';
        words.emplace_back(text, t, t + 0.3);
        t += i % 400 == 399 ? 2.5 : 0.36;
    }
    return Transcript(std::move(words), "en_US");
}

struct Setup {
    std::unique_ptr<OskelModel> model = std::make_unique<OskelModel>();
    std::shared_ptr<FakeFilePanels> panels = std::make_shared<FakeFilePanels>();
    fs::path folder = fs::temp_directory_path() / "vantor-bench-captions";

    Setup() {
        fs::create_directories(folder);
        OskelModel& m = *model;
        m.filePanels = panels;
        m.sourceURL = folder / "talk.m4a";
        m.setFileName("talk.m4a");
        m.setDuration(7300);
        m.setTranscript(twoHours());
        // 200 cuts of a second, 36 s apart.
        std::vector<CutSuggestion> cuts;
        TextSet ids;
        for (int c = 0; c < 200; ++c) {
            cuts.emplace_back(CutSuggestion::Kind::pause, 10.0 + c * 36.0, 11.0 + c * 36.0, "pause");
            ids.insert(cuts.back().id());
        }
        m.setCutSuggestions(cuts);
        m.changeCuts(ids);
    }
};

void BM_SaveSubRip(benchmark::State& state) {
    Setup setup;
    const fs::path target = setup.folder / "talk.srt";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(target);
        setup.panels->replies = {target};
        state.ResumeTiming();
        setup.model->saveCaptions(CaptionFile::srt, false);
        // The panel answers through the event loop; the file appears whole at its name.
        while (!fs::exists(target))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
        Jobs::user().waitForDone();
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(target));
    if (setup.model->errorMessage()) state.SkipWithError(setup.model->errorMessage()->c_str());
}
BENCHMARK(BM_SaveSubRip)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportCaptionTracks(benchmark::State& state) {
    Setup setup;
    setup.model->setCaptionsInVideos(true);
    const std::vector<ClosedRange> cuts = setup.model->approvedCuts();
    std::size_t cues = 0;
    double gui = 0, worstGui = 0;
    for (auto _ : state) {
        bool given = false;
        const auto start = std::chrono::steady_clock::now();
        setup.model->exportCaptionTracks(cuts, [&](std::vector<CaptionTrack> tracks) {
            cues = tracks.empty() ? 0 : tracks[0].cues.size();
            given = true;
        });
        const double call =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        gui += call;
        worstGui = std::max(worstGui, call);
        while (!given)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
    }
    state.counters["gui_call_ms"] = gui / static_cast<double>(state.iterations());
    state.counters["gui_call_max_ms"] = worstGui;
    state.counters["cues"] = static_cast<double>(cues);
    if (cues == 0) state.SkipWithError("no cues");
}
BENCHMARK(BM_ExportCaptionTracks)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
