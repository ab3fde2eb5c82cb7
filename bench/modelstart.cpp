// Making the central model at launch, against a reference run in this process.
// - Launch: open a full preferences file (every key the model reads, plus a hundred others), make the model
//   on it with a 50-entry Recent list; in ms (target at most 20 ms, so the first window never waits).
//   Reference: making the model with nothing to read (ratio = launch / reference).
// Each run reads a preferences file of its own name, so no process-wide cache of an earlier run helps.
#include "Files/Bookmark.hpp"
#include "Kit/SettingsStore.hpp"
#include "Model/OskelModel.hpp"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Copies each character of `text` into the byte type the settings store takes, so encoded sound
// settings and word-fix lists are stored as raw bytes rather than as strings.
oskel::PrefBytes bytesOf(const std::string& text) {
    return oskel::PrefBytes(text.begin(), text.end());
}

// Fills one preferences file with every key the model reads at launch (40 word fixes, an
// export-folder bookmark, two encoded sound settings) plus 100 filler keys, so each launch parses
// a full file rather than falling back to defaults.
void writePreferences(const fs::path& file) {
    oskel::SettingsStore store(file);
    oskel::SoundSettings own = oskel::SoundSettings::studio;
    own.pauses = 30;
    std::vector<oskel::WordFix> fixes;
    for (int i = 0; i < 40; ++i)
        fixes.emplace_back(oskel::Uuid::random(), "word" + std::to_string(i), "Word " + std::to_string(i));
    store.set("Vantor.sound-settings", bytesOf(own.encode()));
    store.set("Vantor.custom-sound-settings", bytesOf(own.encode()));
    store.set("Vantor.general.startPage.v1", "batch");
    store.set("Vantor.general.reopenLastRecording.v1", true);
    store.set("Vantor.general.cleanOnOpen.v1", true);
    store.set("Vantor.listening.matchVolume.v1", false);
    store.set("Vantor.enhance.soundView.v1", "analysis");
    store.set("Vantor.export.captionsInVideos.v1", true);
    store.set("Vantor.captions.translateTo.v1", "de");
    store.set("Vantor.transcript.wordFixes.v1", bytesOf(oskel::WordFix::encodeList(fixes)));
    store.set("Vantor.transcript.fixesNewTranscripts.v1", false);
    store.set("Vantor.insights.showTip.v1", false);
    store.set("Vantor.export.destination.v1", "folder");
    store.set("Vantor.export.folder.v1", oskel::Bookmark::make("/srv/exports"));
    for (int i = 0; i < 100; ++i)
        store.set("Vantor.other.setting" + std::to_string(i) + ".v1", "value " + std::to_string(i));
    // Writes the keys set above to the file; this runs during setup, before any timed launch opens
    // it.
    store.sync();
}

// Writes a Recent list of 50 saved sessions to `folder`/sessions.json; the timed launch checks
// that it reads back exactly 50.
void writeSessions(const fs::path& folder) {
    std::vector<oskel::SavedSession> list;
    for (int i = 0; i < 50; ++i)
        list.push_back(
            oskel::SavedSession::make(oskel::Bookmark::make("/srv/take" + std::to_string(i) + ".wav"),
                                      "take" + std::to_string(i) + ".wav", oskel::SoundSettings::natural));
    fs::create_directories(folder);
    std::ofstream(folder / "sessions.json") << oskel::SavedSession::encodeList(list);
}

// All files are written before the timed loop, so only reading them is measured; each of the 20
// runs uses its own preferences file.
void BM_ModelLaunch(benchmark::State& state) {
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    writeSessions(root / "Vantor");
    constexpr int runs = 20;
    for (int i = 0; i < runs; ++i)
        writePreferences(root / ("preferences" + std::to_string(i) + ".json"));

    double launchSeconds = 0, referenceSeconds = 0;
    int launches = 0;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            // Timed by hand rather than by the benchmark's timer; the span t0 to t1 covers opening
            // the store, building the model and destroying both at the end of the block.
            const auto t0 = Clock::now();
            {
                auto defaults = std::make_shared<oskel::SettingsStore>(
                    root / ("preferences" + std::to_string(i) + ".json"));
                // The storage points at the folder holding sessions.json and at root/none.json,
                // which nothing in this setup creates.
                oskel::OskelModel model(std::make_unique<oskel::LivePlayerPort>(), {}, nullptr,
                                        oskel::ModelStorage{defaults, root / "Vantor", root / "none.json"});
                benchmark::DoNotOptimize(model.sessions().size());
                if (model.sessions().size() != 50) state.SkipWithError("the Recent list was not read");
            }
            const auto t1 = Clock::now();
            {
                // Reference: a model built with only a player port, so it has no preferences file
                // or Recent list to read.
                oskel::OskelModel model(std::make_unique<oskel::LivePlayerPort>());
                benchmark::DoNotOptimize(model.sessions().size());
            }
            const auto t2 = Clock::now();
            launchSeconds += std::chrono::duration<double>(t1 - t0).count();
            referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
            ++launches;
        }
    }
    // Means over every launch: one iteration of 20 runs gives 20 launches.
    state.counters["launch_ms"] = 1e3 * launchSeconds / launches;
    state.counters["reference_ms"] = 1e3 * referenceSeconds / launches;
    // Ratio of totals, which equals the ratio of the two means because both sums cover the same
    // number of launches.
    state.counters["ratio"] = launchSeconds / referenceSeconds;
}
BENCHMARK(BM_ModelLaunch)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
