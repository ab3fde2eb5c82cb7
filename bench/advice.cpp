// The recording profile of a 60-minute recording (measured once per open, ahead of the sound labelling),
// the set-up advice with its change lines, and the show-notes document.

#include "BenchSupport.hpp"
#include "Insights/SetupAdvisor.hpp"
#include "Insights/ShowNotes.hpp"
#include "Sound/LevelAnalysis.hpp"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

using oskel::bench::threadSeconds;
using namespace oskel;

constexpr int rate = 48'000;
constexpr double sixtyMinutesSeconds = 3600;

const std::vector<float>& sixtyMinutes() {
    static const std::vector<float> sound = bench::speechLikeSound(sixtyMinutesSeconds, 11, 7.0, 5.0, rate);
    return sound;
}

// measure against LevelAnalysis::analyze alone (its first step, one pass over the samples) on the same
// sound, alternating, in thread CPU time.
void BM_RecordingProfile(benchmark::State& state) {
    // The same hour every iteration, so each pass of measure and analyze sees identical input.
    const auto& x = sixtyMinutes();
    double ours = 0, reference = 0;
    RecordingProfile profile;
    // Only the measure call's time goes to SetIterationTime, since the benchmark uses manual time;
    // analyze is timed beside it purely for the ratio.
    for (auto _ : state) {
        const double t0 = threadSeconds();
        profile = RecordingProfile::measure(x, rate);
        const double t1 = threadSeconds();
        benchmark::DoNotOptimize(LevelAnalysis::analyze(x, rate));
        const double t2 = threadSeconds();
        benchmark::DoNotOptimize(profile);
        state.SetIterationTime(t1 - t0);
        ours += t1 - t0;
        reference += t2 - t1;
    }
    bench::setRealTimeCounters(state, sixtyMinutesSeconds);
    // Ratio of summed times over all iterations, for example 0.5 when measure took half as long as
    // analyze in total.
    state.counters["vs_level_analysis"] = ours / reference;
    // Reads -1 when the profile found no room value.
    state.counters["room_s"] = profile.roomSeconds.value_or(-1);
    state.counters["snr_dB"] = profile.signalToNoise();
}
// MinTime(3.0) keeps iterations running for at least three seconds of measured time.
BENCHMARK(BM_RecordingProfile)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

// A fixed profile and fixed sound counts, so every iteration gives suggest and describe the same
// work.
void BM_SuggestAndDescribe(benchmark::State& state) {
    RecordingProfile profile;
    profile.levels = {-18, -62};
    profile.roomSeconds = 0.7;
    profile.loudnessSpread = 13;
    profile.highShareDB = -47;
    profile.sibilanceDB = -6;
    profile.floorSpreadDB = 3.1;
    profile.audibleFloorDB = -50;
    SoundEvents sounds;
    sounds.summary = {{"dog_bark", 30}, {"typing", 12}, {"mains_hum", 4}, {"door", 2}};
    const SoundSettings current;
    std::size_t lines = 0;
    for (auto _ : state) {
        const auto suggestion = SetupAdvisor::suggest(profile, &sounds, current);
        const auto described = SettingsChange::describe(current, suggestion.settings);
        lines = described.size();
        benchmark::DoNotOptimize(described);
    }
    // The line count comes from the last iteration; every iteration has the same input.
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_SuggestAndDescribe)->Unit(benchmark::kMicrosecond);

// Thirty chapters are added in reverse start order, from 29 × 121.5 = 3523.5 s down to 0; six
// quotes fall at 42, 642 … 3042 s; the title, quotes and tags carry quote marks, an ampersand and
// non-ASCII text.
ShowNotes typicalNotes() {
    std::vector<std::string> points;
    for (int k = 0; k < 8; ++k)
        points.push_back("Key point number " + std::to_string(k + 1) +
                         " says something useful about the talk.");
    std::vector<ShowNotes::Chapter> chapters;
    for (int k = 29; k >= 0; --k)
        chapters.push_back({k * 121.5, "Chapter " + std::to_string(k + 1) + ": what was talked about"});
    std::vector<ShowNotes::Quote> quotes;
    for (int k = 0; k < 6; ++k)
        quotes.push_back(
            {k * 600.0 + 42, "A line worth \"quoting\", said with feeling, number " + std::to_string(k)});
    return ShowNotes("Walk and talk: \"recording\" outdoors",
                     "We test recording outdoors and talk about wind.", std::move(points),
                     std::move(chapters), std::move(quotes),
                     {"City Walks", "audio tips", "R&D",
                      "\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440", "\u6771\u4EAC 2026"});
}

void BM_ShowNotesMarkdown(benchmark::State& state) {
    const ShowNotes notes = typicalNotes();
    // A fixed timestamp, so every iteration formats the same date.
    const Date date = Date::fromUnixSeconds(1772884800);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // 3725.2 s is passed as the recording's length, a little over an hour, past the last
        // chapter and quote.
        const std::string document = notes.markdown("Walk 3.m4a", 3725.2, date);
        bytes = document.size();
        benchmark::DoNotOptimize(document);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ShowNotesMarkdown)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
