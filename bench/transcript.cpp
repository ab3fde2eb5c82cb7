// Per-keystroke search, per-frame word lookup and caption building over an hour-long transcript.

#include "Transcript/Transcript.hpp"

#include "Transcript/Captions.hpp"
#include "Transcript/CutList.hpp"

#include <benchmark/benchmark.h>

using namespace oskel;

namespace {

// About an hour of speech: 9,000 words of mixed scripts and punctuation.
const Transcript& hourLong() {
    // Built once on first call as a function-local static, so every benchmark below shares one
    // transcript and its construction stays outside the timed loops.
    static const Transcript transcript = [] {
        const char* vocabulary[] = {
            "Welcome",      "back,",  "everyone.", "Caf\u00E9",
            "don't",        "e-mail", "42%",       "\u041F\u0440\u0438\u0432\u0435\u0442",
            "\u4F60\u597D", "New",    "York?",     "\u2014"};
        std::vector<TranscriptWord> words;
        double t = 0;
        for (int i = 0; i < 9000; ++i) {
            words.emplace_back(vocabulary[i % std::size(vocabulary)], t, t + 0.3);
            // Words last 0.3 s and start 0.4 s apart, with a 1.5 s step after every 40th word:
            // word 39 starts at 15.6 s, word 40 at 17.1 s.
            t += (i % 40 == 39) ? 1.5 : 0.4;
        }
        return Transcript(std::move(words), "en-US");
    }();
    return transcript;
}

void searchKeystroke(benchmark::State& state) {
    const auto& transcript = hourLong();
    for (auto _ : state)
        benchmark::DoNotOptimize(transcript.matches("new yo"));
}
BENCHMARK(searchKeystroke)->Unit(benchmark::kMillisecond);

void wordUnderPlayhead(benchmark::State& state) {
    const auto& transcript = hourLong();
    double t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(transcript.wordIndex(t));
        // Advances about one 30 fps frame per iteration and wraps to zero past 3600 s, so lookups
        // sweep the transcript in order.
        t = t > 3600 ? 0 : t + 0.033;
    }
}
BENCHMARK(wordUnderPlayhead);

void captionCues(benchmark::State& state) {
    const auto& transcript = hourLong();
    for (auto _ : state)
        benchmark::DoNotOptimize(Captions::cues(transcript));
}
BENCHMARK(captionCues)->Unit(benchmark::kMillisecond);

void removeCuts(benchmark::State& state) {
    std::vector<float> samples(48000 * 600, 0.1f); // ten minutes
    std::vector<ClosedRange> cuts;
    for (int i = 0; i < 200; ++i)
        cuts.push_back({i * 3.0 + 1, i * 3.0 + 1.4});
    for (auto _ : state)
        benchmark::DoNotOptimize(CutList::apply(samples, 48000, cuts));
}
BENCHMARK(removeCuts)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
