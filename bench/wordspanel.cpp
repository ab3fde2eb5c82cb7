// The Words tab on a generated hour (9,000 words in 900 sentences), offscreen at 760 px:
// - making the tab and showing it for the first time (target: at most 150 ms);
// - the GUI thread's CPU time of a ticker step that moves the current word (target: at most 1 ms) and
//   of one that does not (target: at most 0.1 ms), each with the event loop's turn;
// - one typed character of a query with 500 matches (target: at most 16 ms);
// - how many times the document is built during 10 s of playback and a search (target: none).
#include "BenchSupport.hpp"
#include "Insights/TranscriptText.hpp"
#include "Insights/WordsTab.hpp"
#include "Model/OskelModel.hpp"
#include "QtBenchMain.hpp"

#include <QApplication>
#include <QLineEdit>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>

namespace {

constexpr int wordCount = 9000;
constexpr int wordsPerSentence = 10;
constexpr double wordSeconds = 0.4;
constexpr double tickSeconds = 0.033;

// Every 18th word is "studio", so "studi" and "studio" both find 500.
oskel::Transcript hour() {
    static const char* filler[] = {"we",    "talked", "about", "the",  "sound", "of",
                                   "rooms", "and",    "how",   "they", "ring",  "on"};
    std::vector<oskel::TranscriptWord> words;
    words.reserve(wordCount);
    for (int i = 0; i < wordCount; ++i) {
        std::string text = i % 18 == 5 ? "studio" : filler[i % 12];
        if (i % wordsPerSentence == wordsPerSentence - 1) text += ".";
        words.emplace_back(text, i * wordSeconds, i * wordSeconds + wordSeconds * 0.9, 0.9);
    }
    return oskel::Transcript(std::move(words), "en-US");
}

class StillPlayer final : public oskel::PlayerPort {
public:
    void load(oskel::Samples, oskel::Samples, const oskel::SpeechLevels&, float) override {}
    void play() override {}
    void pause() override {}
    void crossfade(oskel::Samples) override {}
    void setLoop(std::optional<oskel::PlaybackCursor::Loop>) override {}
    void setListeningAfter(bool) override {}
    void setStrength(float) override {}
    void setEnhancement(float, float) override {}
    double positionSeconds() const override { return 0; }
    void seek(double) override {}
    float takeOutputPeak() override { return 0; }
    bool takeFinished() override { return false; }
};

std::unique_ptr<oskel::OskelModel> hourModel() {
    auto model = std::make_unique<oskel::OskelModel>(std::make_unique<StillPlayer>());
    model->setPhase(oskel::Phase::ready());
    model->setDuration(wordCount * wordSeconds);
    model->setTimeline(oskel::SoundTimeline(wordCount * wordSeconds));
    model->setRecognizedTranscript(hour());
    model->refreshCorrectedTranscript();
    model->setTranscriptStatus(oskel::InsightStatus::ready());
    return model;
}

std::unique_ptr<oskel::WordsTab> shownTab(oskel::OskelModel& model) {
    auto tab = std::make_unique<oskel::WordsTab>(model);
    tab->resize(760, 420);
    tab->show();
    // A long transcript is built over several turns.
    do
        QApplication::processEvents();
    while (tab->text()->isBuilding());
    return tab;
}

void BM_BuildWordsTab(benchmark::State& state) {
    auto model = hourModel();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto tab = shownTab(*model);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(tab.get());
    }
}
BENCHMARK(BM_BuildWordsTab)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Steps of `stride` seconds while playing: 0.4 s moves the current word every step, 0.0001 s stays on it.
void BM_TickerStep(benchmark::State& state) {
    auto model = hourModel();
    auto tab = shownTab(*model);
    model->togglePlayback();
    const double stride = state.range(0) ? wordSeconds : 0.0001;
    double at = 600 + wordSeconds / 2;
    double seconds = 0;
    long steps = 0;
    for (auto _ : state) {
        const double start = oskel::bench::threadSeconds();
        for (int i = 0; i < 100; ++i) {
            at += stride;
            model->setPosition(at);
            QApplication::processEvents();
        }
        seconds += oskel::bench::threadSeconds() - start;
        steps += 100;
    }
    state.counters["gui_ms_per_step"] = 1000 * seconds / static_cast<double>(steps);
}
BENCHMARK(BM_TickerStep)->ArgName("moves")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TypeQueryWith500Matches(benchmark::State& state) {
    auto model = hourModel();
    auto tab = shownTab(*model);
    tab->searchField()->setText("studi");
    QApplication::processEvents();
    bool longer = true;
    double seconds = 0;
    long typed = 0;
    for (auto _ : state) {
        const double start = oskel::bench::threadSeconds();
        tab->searchField()->setText(longer ? "studio" : "studi");
        QApplication::processEvents();
        seconds += oskel::bench::threadSeconds() - start;
        ++typed;
        longer = !longer;
    }
    state.counters["matches"] = static_cast<double>(tab->matches().size());
    state.counters["gui_ms_per_character"] = 1000 * seconds / static_cast<double>(typed);
}
BENCHMARK(BM_TypeQueryWith500Matches)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_DocumentBuildsWhilePlayingAndSearching(benchmark::State& state) {
    auto model = hourModel();
    auto tab = shownTab(*model);
    const int before = tab->text()->documentBuilds();
    model->togglePlayback();
    for (auto _ : state) {
        double at = 120;
        for (int i = 0; i < 303; ++i) {
            model->setPosition(at += tickSeconds);
            QApplication::processEvents();
        }
        tab->searchField()->setText("studio");
        tab->jump(+1);
        tab->searchField()->clear();
        QApplication::processEvents();
    }
    state.counters["document_builds"] = tab->text()->documentBuilds() - before;
}
BENCHMARK(BM_DocumentBuildsWhilePlayingAndSearching)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
