// The insights panel while playing, offscreen on the Enhance page at 1,100 px:
// - the GUI thread's CPU time of one ticker step (position, meter and sound view follow, then the
//   event loop paints), with the panel on Word check holding 200 places, against the same page without
//   the panel (target: at most 0.2 ms more per step), the median of paired turns; and the events that
//   reach the panel per step (none expected: it neither repaints nor lays out while playing);
// - the Word check rows made again during 10 s of playback (target: none), counted and reported.
#include "BenchSupport.hpp"
#include "Enhance/EnhancePage.hpp"
#include "Insights/InsightsPanel.hpp"
#include "Insights/WordCheckTab.hpp"
#include "Model/OskelModel.hpp"
#include "QtBenchMain.hpp"

#include <QApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace {

constexpr double stepSeconds = 0.033;
constexpr int stepsInTenSeconds = 303;

// A player that moves on by one ticker period each time it is asked where it is.
class SteppingPlayer final : public oskel::PlayerPort {
public:
    void load(oskel::Samples, oskel::Samples, const oskel::SpeechLevels&, float) override {}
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

std::unique_ptr<oskel::OskelModel> playingModel(int places) {
    auto model = std::make_unique<oskel::OskelModel>(std::make_unique<SteppingPlayer>());
    const double duration = 3600;
    model->setPhase(oskel::Phase::ready());
    model->setDuration(duration);
    model->setTimeline(oskel::SoundTimeline(duration));
    model->setIsCleaned(true);
    std::vector<oskel::WordCheckIssue> issues;
    for (int i = 0; i < places; ++i)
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

// Counts the events Qt delivers to the panel and the widgets inside it (paints, layouts, polish, timers).
class PanelEvents final : public QObject {
public:
    explicit PanelEvents(QWidget* panel) : panel_(panel) {
        QApplication::instance()->installEventFilter(this);
    }
    ~PanelEvents() override { QApplication::instance()->removeEventFilter(this); }
    int count() const { return count_; }

protected:
    bool eventFilter(QObject* watched, QEvent*) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && (widget == panel_ || panel_->isAncestorOf(widget))) ++count_;
        return false;
    }

private:
    QWidget* panel_;
    int count_ = 0;
};

struct Page {
    std::unique_ptr<oskel::OskelModel> model;
    std::unique_ptr<oskel::EnhancePage> page;
    oskel::InsightsPanel* panel = nullptr;

    Page(bool withPanel, int places, oskel::InsightTab tab = oskel::InsightTab::check)
        : model(playingModel(places)), page(std::make_unique<oskel::EnhancePage>(*model)) {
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
    const int places = static_cast<int>(state.range(1));
    Page with(true, places, static_cast<oskel::InsightTab>(state.range(0))), without(false, places);
    with.page->hide();
    auto* tab = qobject_cast<oskel::WordCheckTab*>(with.panel->content()); // none on another tab
    const int rowBuildsBefore = tab ? tab->rowBuilds() : -1;
    double withSeconds = 0, withoutSeconds = 0;
    std::vector<double> moreByPair; // ms more per step in each pair of turns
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
        double withTurn = 0, withoutTurn = 0;
        if (withFirst) {
            withTurn = turn(with);
            withoutTurn = turn(without);
        } else {
            withoutTurn = turn(without);
            withTurn = turn(with);
        }
        withSeconds += withTurn;
        withoutSeconds += withoutTurn;
        moreByPair.push_back(1000 * (withTurn - withoutTurn) / stepsInTenSeconds);
        withFirst = !withFirst;
        steps += stepsInTenSeconds;
    }
    // The median pair: a turn that others' load on the machine slowed down moves the mean, not the median.
    std::sort(moreByPair.begin(), moreByPair.end());
    const std::size_t middle = moreByPair.size() / 2;
    const double medianMore =
        moreByPair.size() % 2 ? moreByPair[middle] : (moreByPair[middle - 1] + moreByPair[middle]) / 2;
    // One more turn, not timed: what reaches the panel while playing, in events per step.
    double panelEventsPerStep = 0;
    {
        with.page->show();
        QApplication::processEvents();
        QApplication::processEvents();
        PanelEvents events(with.panel);
        play(*with.model, stepsInTenSeconds);
        panelEventsPerStep = static_cast<double>(events.count()) / stepsInTenSeconds;
        with.page->hide();
    }
    state.counters["step_ms_with_panel"] = 1000 * withSeconds / steps;
    state.counters["step_ms_without_panel"] = 1000 * withoutSeconds / steps;
    state.counters["step_ms_more"] = medianMore;
    state.counters["step_ms_more_mean"] = 1000 * (withSeconds - withoutSeconds) / steps;
    state.counters["panel_events_per_step"] = panelEventsPerStep;
    state.counters["row_rebuilds"] = tab ? tab->rowBuilds() - rowBuildsBefore : -1;
    state.counters["content_builds"] = with.panel->contentBuilds() - 1;
}
// Word check with its 200 places, and with 20 to see what grows with the rows; then, for reference, the
// Words tab (its status only).
BENCHMARK(BM_TickerStepWithWordCheckPanel)
    ->Args({static_cast<int>(oskel::InsightTab::check), 200})
    ->Args({static_cast<int>(oskel::InsightTab::check), 20})
    ->Args({static_cast<int>(oskel::InsightTab::words), 200})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
