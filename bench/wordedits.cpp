// Word edits and Tighten approvals on a two-hour transcript: 20,000 words, about 2,000 suggestions, 50
// remembered fixes, 20 corrections and 50 earlier approval sets.
// - One replaceWords end to end: the shown transcript made again, new suggestions, the approvals and every
//   earlier set carried over (target at most 100 ms, a single action on the GUI thread).
// - changeCuts followed by approvedCuts() (target at most 1 ms).
#include "Model/OskelModel.hpp"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <string>

namespace {

using namespace oskel;

constexpr int wordCount = 20'000;

// A word every 0.36 s; every tenth an "um", every 40th "alpha", a long pause every 400 words.
Transcript twoHours() {
    std::vector<TranscriptWord> words;
    double t = 0;
    for (int i = 0; i < wordCount; ++i) {
        std::string text = i % 10 == 5 ? "um" : i % 40 == 7 ? "alpha" : "word" + std::to_string(i % 300);
        if (i % 25 == 24) text += '.';
        words.emplace_back(text, t, t + 0.3);
        t += i % 400 == 399 ? 2.5 : 0.36;
    }
    return Transcript(std::move(words), "en_US");
}

struct Setup {
    std::unique_ptr<OskelModel> model = std::make_unique<OskelModel>();
    std::vector<TranscriptCorrection> corrections;
    std::vector<CorrectionState> history;

    Setup() {
        OskelModel& m = *model;
        std::vector<WordFix> fixes;
        for (int i = 0; i < 50; ++i)
            fixes.emplace_back(Uuid::random(), "word" + std::to_string(i * 6), "term" + std::to_string(i));
        m.setWordFixes(fixes);
        m.setDuration(7300);
        m.setRecognizedTranscript(twoHours());
        m.refreshCorrectedTranscript();
        for (int i = 0; i < 20; ++i)
            m.replaceWords("word" + std::to_string(i * 6 + 1), "fixed" + std::to_string(i), false);
        // Fifty approval changes, each approving another tenth of the suggestions.
        for (int set = 0; set < 50; ++set) {
            TextSet ids;
            for (std::size_t i = static_cast<std::size_t>(set) % 10; i < m.cutSuggestions().size(); i += 10)
                ids.insert(m.cutSuggestions()[i].id());
            m.changeCuts(std::move(ids));
        }
        m.changeCuts({});
        corrections = m.corrections();
        history = m.correctionHistory;
    }
};

void BM_ReplaceWords(benchmark::State& state) {
    Setup setup;
    OskelModel& m = *setup.model;
    state.counters["suggestions"] = static_cast<double>(m.cutSuggestions().size());
    state.counters["history sets"] = static_cast<double>(m.cutHistory.size());
    bool forth = true;
    for (auto _ : state) {
        state.PauseTiming();
        m.setCorrections(setup.corrections);
        m.correctionHistory = setup.history;
        state.ResumeTiming();
        const auto count =
            forth ? m.replaceWords("alpha", "beta", false) : m.replaceWords("beta", "alpha", false);
        benchmark::DoNotOptimize(count);
        if (!count) state.SkipWithError("nothing replaced");
        forth = !forth;
    }
}
BENCHMARK(BM_ReplaceWords)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChangeCutsAndApprovedCuts(benchmark::State& state) {
    Setup setup;
    OskelModel& m = *setup.model;
    TextSet sets[2];
    for (std::size_t i = 0; i < m.cutSuggestions().size(); ++i)
        sets[i % 2].insert(m.cutSuggestions()[i].id());
    int which = 0;
    for (auto _ : state) {
        m.changeCuts(sets[which]);
        benchmark::DoNotOptimize(m.approvedCuts());
        which ^= 1;
    }
}
BENCHMARK(BM_ChangeCutsAndApprovedCuts)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
