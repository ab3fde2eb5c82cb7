// The Tighten and Sounds tabs on the GUI thread, offscreen at 760 px, each time to the first layout done:
// - building the Tighten tab with 500 suggestions (target: at most 120 ms);
// - one approval toggle, a click on a row's checkbox through the model to the checkboxes, the summary
//   and the buttons updated (target: at most 5 ms), with the rows made again counted (target: none);
// - building the Sounds tab with 60 events and 8 chips (target: at most 20 ms).
#include "BenchSupport.hpp"
#include "Insights/SoundsTab.hpp"
#include "Insights/TightenTab.hpp"
#include "Model/OskelModel.hpp"
#include "QtBenchMain.hpp"

#include <QApplication>
#include <QCheckBox>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<oskel::OskelModel> modelWithSuggestions(int count) {
    auto model = std::make_unique<oskel::OskelModel>();
    const double duration = 3600;
    model->setPhase(oskel::Phase::ready());
    model->setDuration(duration);
    model->setTimeline(oskel::SoundTimeline(duration));
    std::vector<oskel::CutSuggestion> cuts;
    const char* words[] = {"um", "the", "2.1 s pause"};
    for (int i = 0; i < count; ++i) {
        const auto kind = static_cast<oskel::CutSuggestion::Kind>(i % 3);
        cuts.emplace_back(kind, 2.0 + 7 * i, 2.4 + 7 * i + (i % 3 == 2 ? 1.7 : 0), words[i % 3]);
    }
    model->setCutSuggestions(cuts);
    model->setTranscriptStatus(oskel::InsightStatus::ready());
    return model;
}

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

void BM_BuildTightenTab(benchmark::State& state) {
    auto model = modelWithSuggestions(static_cast<int>(state.range(0)));
    double constructing = 0; // of the whole: the constructor, before the first layout and paint
    for (auto _ : state) {
        const auto start = Clock::now();
        auto tab = std::make_unique<oskel::TightenTab>(*model);
        constructing += seconds(start);
        tab->resize(760, 420);
        tab->show();
        QApplication::processEvents();
        state.SetIterationTime(seconds(start));
        tab.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.counters["construct_ms"] =
        benchmark::Counter(1000 * constructing, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BuildTightenTab)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ApprovalToggle(benchmark::State& state) {
    auto model = modelWithSuggestions(500);
    oskel::TightenTab tab(*model);
    tab.resize(760, 420);
    tab.show();
    QApplication::processEvents();
    const int builds = tab.rowBuilds();
    std::size_t row = 0;
    for (auto _ : state) {
        // Rows in view and out of it, on and off in turn.
        QCheckBox* box = tab.rows()[row]->check();
        row = (row + 37) % tab.rows().size();
        const auto start = Clock::now();
        box->click();
        QApplication::processEvents();
        state.SetIterationTime(seconds(start));
    }
    state.counters["row_rebuilds"] = tab.rowBuilds() - builds;
    state.counters["approved"] = static_cast<double>(model->approvedCutIDs().size());
}
BENCHMARK(BM_ApprovalToggle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_BuildSoundsTab(benchmark::State& state) {
    auto model = std::make_unique<oskel::OskelModel>();
    model->setPhase(oskel::Phase::ready());
    model->setDuration(600);
    oskel::SoundEvents sounds;
    const char* labels[] = {"dog_bark", "typing",        "door", "music",
                            "car_horn", "keys_jangling", "wind", "rain"};
    for (int i = 0; i < 8; ++i)
        sounds.summary.push_back({labels[i], 40.0 - i});
    for (int i = 0; i < 60; ++i)
        sounds.events.push_back({labels[i % 8], 3.0 + 9 * i, 5.5 + 9 * i});
    sounds.musicSeconds = 40;
    sounds.musicShare = 0.07;
    model->setSounds(sounds);
    model->setSoundsStatus(oskel::InsightStatus::ready());
    for (auto _ : state) {
        const auto start = Clock::now();
        auto tab = std::make_unique<oskel::SoundsTab>(*model);
        tab->resize(760, 420);
        tab->show();
        QApplication::processEvents();
        state.SetIterationTime(seconds(start));
        tab.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
BENCHMARK(BM_BuildSoundsTab)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
