// "Set up for me" on the GUI thread: the advice for a measured recording, the settings set, the change
// lines and the note, and the explanation's job started (no language model set up, so it asks nothing).
// Target at most 1 ms.
#include "Model/OskelModel.hpp"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace {

using namespace oskel;

void BM_SetUpForMe(benchmark::State& state) {
    OskelModel model;
    RecordingProfile profile;
    profile.levels = {-20, -40};
    profile.roomSeconds = 1.0;
    profile.loudnessSpread = 14;
    model.setPhase(Phase::original());
    model.setRecordingProfile(profile);
    for (auto _ : state) {
        model.setUpForMe();
        state.PauseTiming();
        if (!model.soundBeforeHelp()) state.SkipWithError("nothing changed");
        model.undoHelp();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    Jobs::waitForDone(std::chrono::seconds(10));
    QCoreApplication::processEvents();
}
BENCHMARK(BM_SetUpForMe)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
