// Speech recognition speed as a real-time factor: seconds of work per second of sound, on the one
// core the recogniser runs on, and the process's peak memory. Input: ten minutes of read speech, the
// LibriVox clips of pocketsphinx-testdata brought to 48 kHz and repeated with 0.7 s pauses, clean and with
// white noise 16 dB below the speech; and ten minutes of the clips one by one with 0.7 s pauses under pink
// noise 12 dB below the speech, judged against their reference text; and ten minutes of one sentence said
// over and over.
#include "BenchSupport.hpp"
#include "Sound/Resample.hpp"
#include "Speech/SpeechWords.hpp"
#include "Speech/WhisperRecognizer.hpp"
#include "SpeechClips.hpp"
#include "SpeechScore.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <random>
#include <stop_token>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using oskel::bench::clipNumbers;
using oskel::bench::clipWords;
using oskel::bench::readClip;
using oskel::bench::readClips;
using oskel::bench::tenMinutes;
using oskel::bench::threadSeconds;

double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void BM_Transcribe(benchmark::State& state) {
    const auto samples = tenMinutes(state.range(0) == 0 ? INFINITY : double(state.range(0)));
    if (samples.empty()) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    const double soundSeconds = samples.size() / 48000.0;
    double wall = 0, cpu = 0;
    std::size_t words = 0;
    for (auto _ : state) {
        const auto startWall = std::chrono::steady_clock::now();
        const double startCpu = threadSeconds();
        auto transcript = oskel::SpeechWords::transcribe(samples, "en_US");
        cpu += threadSeconds() - startCpu;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - startWall).count();
        words = transcript.words.size();
        benchmark::DoNotOptimize(transcript);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["sound_s"] = soundSeconds;
    state.counters["words"] = static_cast<double>(words);
    state.counters["rtf_wall"] = wall / runs / soundSeconds;
    state.counters["rtf_cpu"] = cpu / runs / soundSeconds;
    state.counters["peak_MB"] = peakMegabytes();
}
// Argument: the signal-to-noise ratio in dB, 0 for clean speech.
BENCHMARK(BM_Transcribe)->Arg(0)->Arg(16)->Unit(benchmark::kSecond)->Iterations(1);

// Ten minutes under pink noise at 12 dB: the share of the reference's words recovered and the word error
// (both in percent), the longest stretch of speech without a word and the sentences never said, beside the
// real-time factor.
void BM_TranscribeLongNoisy(benchmark::State& state) {
    std::vector<std::vector<float>> clips;
    std::vector<std::vector<std::string>> texts;
    for (const auto& number : clipNumbers) {
        clips.push_back(readClip(number));
        texts.push_back(clipWords(number));
        if (clips.back().empty() || texts.back().empty()) {
            state.SkipWithError("pocketsphinx-testdata is not installed");
            return;
        }
    }
    auto talk = oskel::test::speech::repeatedClips(clips, texts, 600);
    oskel::test::speech::addPinkNoise(talk.samples, 12);
    double wall = 0, cpu = 0;
    oskel::test::speech::Score score;
    for (auto _ : state) {
        const auto startWall = std::chrono::steady_clock::now();
        const double startCpu = threadSeconds();
        auto transcript = oskel::SpeechWords::transcribe(talk.samples, "en_US");
        cpu += threadSeconds() - startCpu;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - startWall).count();
        score = oskel::test::speech::score(transcript.words, talk.reference, talk.seconds(), talk.pauses);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["sound_s"] = talk.seconds();
    state.counters["words"] = static_cast<double>(score.heardWords);
    state.counters["recovered_pct"] = 100 * score.recoveredShare();
    state.counters["wer_pct"] = 100 * score.wordErrorRate();
    state.counters["longest_gap_s"] = score.longestSilentSpeech;
    state.counters["invented"] = static_cast<double>(score.invented.size());
    state.counters["misplaced"] = static_cast<double>(score.misplaced.size());
    state.counters["rtf_wall"] = wall / runs / talk.seconds();
    state.counters["rtf_cpu"] = cpu / runs / talk.seconds();
}
BENCHMARK(BM_TranscribeLongNoisy)->Unit(benchmark::kSecond)->Iterations(1);

// Takes: ten minutes of one sentence said over and over with 0.7 s pauses (clip 0870, some 80 times), as a
// voice-over read until it sounds right; recovered words and word error in percent beside the real-time
// factor. Each window holds three copies of the same text: a decoder loop repeats text too, and only the
// sound tells them apart.
void BM_TranscribeTakes(benchmark::State& state) {
    const std::vector<std::vector<float>> clips = {readClip("0870")};
    const std::vector<std::vector<std::string>> texts = {clipWords("0870")};
    if (clips[0].empty() || texts[0].empty()) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    const auto takes = oskel::test::speech::repeatedClips(clips, texts, 600);
    double wall = 0, cpu = 0;
    oskel::test::speech::Score score;
    for (auto _ : state) {
        const auto startWall = std::chrono::steady_clock::now();
        const double startCpu = threadSeconds();
        std::vector<oskel::TranscriptWord> words;
        try {
            words = oskel::SpeechWords::transcribe(takes.samples, "en_US").words;
        } catch (const oskel::SpeechWords::Failure&) {
            // "No speech was heard": every word lost.
        }
        cpu += threadSeconds() - startCpu;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - startWall).count();
        score = oskel::test::speech::score(words, takes.reference, takes.seconds(), takes.pauses);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["sound_s"] = takes.seconds();
    state.counters["words"] = static_cast<double>(score.heardWords);
    state.counters["recovered_pct"] = 100 * score.recoveredShare();
    state.counters["wer_pct"] = 100 * score.wordErrorRate();
    state.counters["invented"] = static_cast<double>(score.invented.size());
    state.counters["rtf_wall"] = wall / runs / takes.seconds();
    state.counters["rtf_cpu"] = cpu / runs / takes.seconds();
}
BENCHMARK(BM_TranscribeTakes)->Unit(benchmark::kSecond)->Iterations(1);

// The longest stretches between two cancellation checks: one window's encoder run and one decoder step
// (the mean over a window's decoding of the first clips).
void BM_WindowSteps(benchmark::State& state) {
    const auto clips = readClips();
    if (clips.empty()) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    const auto speech = oskel::Resample::toSixteenKilohertz(clips);
    const auto model = oskel::whisper::loadModel(*oskel::whisper::modelArchive());
    oskel::whisper::Recognizer recognizer(model, {});
    double encode = 0, decode = 0, steps = 0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        const auto features = oskel::whisper::logMel(speech);
        const auto encoded = recognizer.encode(features);
        const double t1 = threadSeconds();
        const auto decoded = recognizer.decodeWindow(encoded, {}, 0);
        decode += threadSeconds() - t1;
        encode += t1 - t0;
        steps += double(decoded.tokens.size() + 1);
    }
    state.counters["encode_ms"] = 1000 * encode / double(state.iterations());
    state.counters["step_ms"] = 1000 * decode / steps;
}
BENCHMARK(BM_WindowSteps)->Unit(benchmark::kMillisecond)->Iterations(2);

// How long a transcription takes to return once stopped, stopped at several moments of a long one (inside
// the encoder and inside decoding).
void BM_StopLatency(benchmark::State& state) {
    const auto clips = readClips();
    if (clips.empty()) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    std::vector<float> samples;
    for (int i = 0; i < 4; ++i)
        samples.insert(samples.end(), clips.begin(), clips.end());
    double worst = 0, total = 0;
    int stops = 0;
    for (auto _ : state)
        for (int delayMs : {150, 400, 700, 1100, 1600, 2300, 3100}) {
            std::stop_source stop;
            auto run = std::async(std::launch::async, [&] {
                try {
                    oskel::SpeechWords::transcribe(samples, "en_US", stop.get_token());
                } catch (const std::exception&) {
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            const auto asked = std::chrono::steady_clock::now();
            stop.request_stop();
            run.get();
            const double latency =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
            worst = std::max(worst, latency);
            total += latency;
            ++stops;
        }
    state.counters["worst_stop_ms"] = 1000 * worst;
    state.counters["mean_stop_ms"] = 1000 * total / stops;
}
BENCHMARK(BM_StopLatency)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
