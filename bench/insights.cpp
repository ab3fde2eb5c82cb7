// The analyses that rerun whenever the shown transcript changes, over a two-hour recording.

#include "Insights/SoundEvents.hpp"
#include "Insights/Tighten.hpp"
#include "Insights/WordCheck.hpp"

#include <benchmark/benchmark.h>

using namespace oskel;

namespace {

constexpr double twoHours = 7200;

using Vocabulary = std::vector<const char*>;

// Mostly English with fillers, repetitions, punctuation and a few accented and non-Latin words.
const Vocabulary english{"So,",
                         "today",
                         "we",
                         "talk",
                         "about",
                         "the",
                         "the",
                         "new",
                         "Caf\u00E9",
                         "um,",
                         "plans.",
                         "And",
                         "\u041F\u0440\u0438\u0432\u0435\u0442",
                         "e-mail",
                         "42%",
                         "uh",
                         "really",
                         "really",
                         "great!",
                         "Okay?"};
// Every word through the full Unicode folding.
const Vocabulary russian{"\u041D\u0443,",
                         "\u0441\u0435\u0433\u043E\u0434\u043D\u044F",
                         "\u043C\u044B",
                         "\u0433\u043E\u0432\u043E\u0440\u0438\u043C",
                         "\u043E",
                         "\u043F\u043B\u0430\u043D\u0430\u0445.",
                         "\u043F\u043B\u0430\u043D\u0430\u0445",
                         "\u0418",
                         "\u0432\u0441\u0451",
                         "\u0445\u043E\u0440\u043E\u0448\u043E!"};

// About two hours of speech: 20,000 words and a long pause every 50 words.
Transcript original(const Vocabulary& vocabulary) {
    std::vector<TranscriptWord> words;
    double t = 0.5;
    for (int i = 0; i < 20000; ++i) {
        words.emplace_back(vocabulary[i % vocabulary.size()], t, t + 0.25, 0.6 + 0.02 * (i % 20));
        t += (i % 50 == 49) ? 2.0 : 0.35;
    }
    return Transcript(std::move(words), "en-US");
}

// The cleaned sound's transcript: every 37th word lost, every 23rd heard as another word, every 11th
// much less sure.
Transcript cleaned(const Transcript& original) {
    std::vector<TranscriptWord> words;
    const auto& from = original.words;
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (i % 37 == 0) continue;
        TranscriptWord word = from[i];
        if (i % 23 == 0) word.text = "different";
        if (i % 11 == 0) word.confidence = 0.2;
        words.push_back(std::move(word));
    }
    return Transcript(std::move(words), "en-US");
}

// The classifier's windows for two hours: 0.975 s every 0.4875 s, speech throughout, a hum now and
// then, typing in bursts and music in the first and last minutes.
const std::vector<SoundWindow>& windows() {
    static const std::vector<SoundWindow> out = [] {
        std::vector<SoundWindow> windows;
        for (int i = 0; i * 0.4875 < twoHours; ++i) {
            const double start = i * 0.4875;
            std::map<std::string, double> labels{{"speech", 0.95}, {"narration", 0.4}, {"silence", 0.21}};
            if (i % 7 < 3) labels["mains_hum"] = 0.6;
            if (i % 300 < 20) labels["computer_keyboard"] = 0.7;
            if (i % 300 < 25) labels["typing"] = 0.55;
            if (start < 60 || start > twoHours - 60) labels["music"] = 0.8;
            windows.push_back({start, start + 0.975, std::move(labels)});
        }
        return windows;
    }();
    return out;
}

void wordCheck(benchmark::State& state, const Vocabulary* vocabulary) {
    const auto a = original(*vocabulary);
    const auto b = cleaned(a);
    for (auto _ : state)
        benchmark::DoNotOptimize(WordCheck::compare(a, b));
    state.counters["issues"] = static_cast<double>(WordCheck::compare(a, b).size());
}
BENCHMARK_CAPTURE(wordCheck, english, &english)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wordCheck, russian, &russian)->Unit(benchmark::kMillisecond);

void tighten(benchmark::State& state, const Vocabulary* vocabulary) {
    const auto transcript = original(*vocabulary);
    for (auto _ : state)
        benchmark::DoNotOptimize(Tighten::suggestions(transcript, twoHours));
    state.counters["suggestions"] = static_cast<double>(Tighten::suggestions(transcript, twoHours).size());
}
BENCHMARK_CAPTURE(tighten, english, &english)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tighten, russian, &russian)->Unit(benchmark::kMillisecond);

void soundEvents(benchmark::State& state) {
    const auto& all = windows();
    for (auto _ : state)
        benchmark::DoNotOptimize(SoundEvents(all, twoHours));
    state.counters["windows"] = static_cast<double>(all.size());
    state.counters["events"] = static_cast<double>(SoundEvents(all, twoHours).events.size());
}
BENCHMARK(soundEvents)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
