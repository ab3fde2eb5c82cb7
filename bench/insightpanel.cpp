// The insights panel while playing, offscreen on the Enhance page at 1,100 px:
// - the GUI thread's CPU time of one ticker step (position, meter and sound view follow, then the
//   event loop paints), with the panel on Word check holding 200 places, against the same page without
//   the panel (target: at most 0.2 ms more per step);
// - the Word check rows made again during 10 s of playback (target: none), counted and reported.
#include "BenchSupport.hpp"
#include "Enhance/EnhancePage.hpp"
#include "Insights/InsightsPanel.hpp"
#include "Insights/WordCheckTab.hpp"
#include "Model/OskelModel.hpp"
#include "QtBenchMain.hpp"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

constexpr double stepSeconds = 0.033;
constexpr int stepsInTenSeconds = 303;

// A player that moves on by one ticker period each time it is asked where it is.
class SteppingPlayer final : public oskel::PlayerPort {
public:
    void load(oskel::Samples, oskel::Samples, const oskel::SpeechLevels&) override {}
    void play() override {}
    void pause() override {}
    void crossfade(oskel::Samples) override {}
    void setLoop(std::optional<oskel::PlaybackCursor::Loop>) override {}
    void setListeningAfter(bool) override {}
    void setStrength(float) override {}
    void setEnhancement(float, float) override {}
    double positionSeconds() const override { return position_ += stepSeconds; }
    void seek(double seconds) override { position_ = seconds; }
    float takeOutputPeak() override { return (peak_ = peak_ > 0.5f ? 0.1f : peak_ + 0.07f); }
    bool takeFinished() override { return false; }

private:
    mutable double position_ = 0;
    float peak_ = 0.1f;
};

std::unique_ptr<oskel::OskelModel> playingModel() {
    auto model = std::make_unique<oskel::OskelModel>(std::make_unique<SteppingPlayer>());
    const double duration = 3600;
    model->setPhase(oskel::Phase::ready());
    model->setDuration(duration);
    model->setTimeline(oskel::SoundTimeline(duration));
    model->setIsCleaned(true);
    std::vector<oskel::WordCheckIssue> issues;
    for (int i = 0; i < 200; ++i)
        issues.push_back(
            {5.0 + 15 * i, 6.2 + 15 * i, "place number " + std::to_string(i),
             i % 3 ? oskel::WordCheckIssue::Kind::lessClear : oskel::WordCheckIssue::Kind::missing});
    model->setWordIssues(issues);
    model->setWordCheckStatus(oskel::InsightStatus::ready());
    model->setInsightTab(oskel::InsightTab::check);
    model->setIsPlaying(true);
    return model;
}

// CPU seconds of `steps` ticker steps, each followed by the event loop's turn (layout and paint).
double play(oskel::OskelModel& model, int steps) {
    const double start = oskel::bench::threadSeconds();
    for (int i = 0; i < steps; ++i) {
        model.tick();
        QApplication::processEvents();
    }
    return oskel::bench::threadSeconds() - start;
}

struct Page {
    std::unique_ptr<oskel::OskelModel> model = playingModel();
    std::unique_ptr<oskel::EnhancePage> page;
    oskel::InsightsPanel* panel = nullptr;

    explicit Page(bool withPanel, oskel::InsightTab tab = oskel::InsightTab::check)
        : page(std::make_unique<oskel::EnhancePage>(*model)) {
        model->setInsightTab(tab);
        if (withPanel) {
            panel = new oskel::InsightsPanel(*model);
            page->setInsights(panel);
        }
        page->setSizes(1100, 220);
        page->resize(1100, page->sizeHint().height());
        page->show();
        QApplication::processEvents();
    }
};

void BM_TickerStepWithWordCheckPanel(benchmark::State& state) {
    Page with(true, static_cast<oskel::InsightTab>(state.range(0))), without(false);
    with.page->hide();
    auto* tab = qobject_cast<oskel::WordCheckTab*>(with.panel->content()); // none on another tab
    const int rowBuildsBefore = tab ? tab->rowBuilds() : -1;
    double withSeconds = 0, withoutSeconds = 0;
    int steps = 0;
    // The two pages take turns on screen, a simulated ten seconds each, in alternating order; showing a
    // page (its first layout and paint) is not counted.
    auto turn = [](Page& page) {
        page.page->show();
        QApplication::processEvents();
        QApplication::processEvents();
        const double seconds = play(*page.model, stepsInTenSeconds);
        page.page->hide();
        return seconds;
    };
    bool withFirst = true;
    for (auto _ : state) {
        if (withFirst) {
            withSeconds += turn(with);
            withoutSeconds += turn(without);
        } else {
            withoutSeconds += turn(without);
            withSeconds += turn(with);
        }
        withFirst = !withFirst;
        steps += stepsInTenSeconds;
    }
    state.counters["step_ms_with_panel"] = 1000 * withSeconds / steps;
    state.counters["step_ms_without_panel"] = 1000 * withoutSeconds / steps;
    state.counters["step_ms_more"] = 1000 * (withSeconds - withoutSeconds) / steps;
    state.counters["row_rebuilds"] = tab ? tab->rowBuilds() - rowBuildsBefore : -1;
    state.counters["content_builds"] = with.panel->contentBuilds() - 1;
}
// Word check with its 200 places; then, for reference, the Words tab (its status only).
BENCHMARK(BM_TickerStepWithWordCheckPanel)
    ->Arg(static_cast<int>(oskel::InsightTab::check))
    ->Arg(static_cast<int>(oskel::InsightTab::words))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
