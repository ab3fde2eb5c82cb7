// Speech recognition speed as a real-time factor: seconds of work per second of sound, on the one
// core the recogniser runs on, and the process's peak memory. Input: ten minutes of read speech, the
// LibriVox clips of pocketsphinx-testdata brought to 48 kHz and repeated with 0.7 s pauses, clean and with
// white noise 16 dB below the speech; and ten minutes of the clips one by one with 0.7 s pauses under pink
// noise 12 dB below the speech, judged against their reference text; and ten minutes of one sentence said
// over and over; and ten minutes of lines spoken by espeak-ng, each said six times.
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
#include <string>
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

// A line spoken by espeak-ng at 150 words a minute, as 48 kHz samples (empty without espeak-ng or sox).
std::vector<float> spokenLine(const std::string& voice, const std::string& text) {
    const std::string command = "espeak-ng -v " + voice + " -s 150 --stdout '" + text +
                                "' 2>/dev/null | sox -V1 -t wav - -t f32 -r 48000 -c 1 - 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::vector<float> samples;
    float block[4096];
    while (std::size_t n = std::fread(block, sizeof(float), 4096, pipe))
        samples.insert(samples.end(), block, block + n);
    return pclose(pipe) == 0 ? samples : std::vector<float>{};
}

// Takes of spoken lines: six lines in two voices of espeak-ng, each said 6 times with 0.8 s pauses, one after
// another until ten minutes are filled (some 125 takes). A take counts as recovered when its words, those
// between the middles of the pauses around it, hold 90 % of those its line alone gives; the row reports the
// takes recovered (all of them is the mark), the share of words and the real-time factor.
void BM_TranscribeSpokenTakes(benchmark::State& state) {
    const std::vector<std::string> texts = {
        "The harbour lights came on one by one as the fishing boats returned home.",
        "Please remember to water the tomato plants before you leave on Friday.",
        "Our new kitchen has a window that looks out over the old stone bridge.",
        "Every morning the baker opens his shop a little before seven.",
        "The library closes early on Sundays, so bring your books back by noon.",
        "My grandmother still writes letters by hand to all of her friends.",
    };
    struct Line {
        std::vector<float> sound;
        std::vector<std::string> alone;
    };
    std::vector<Line> lines;
    for (const auto& voice : {"en-us", "en+f3"})
        for (const auto& text : texts) {
            Line line{spokenLine(voice, text), {}};
            if (line.sound.empty()) {
                state.SkipWithError("espeak-ng or sox is not installed");
                return;
            }
            for (const auto& [word, index] :
                 oskel::test::speech::plainWords(oskel::SpeechWords::transcribe(line.sound, "en_US").words))
                line.alone.push_back(word);
            lines.push_back(std::move(line));
        }
    std::vector<float> samples;
    std::vector<std::pair<double, double>> takes; // seconds
    std::vector<const Line*> said;
    for (std::size_t k = 0; samples.size() < 600 * 48000; ++k) {
        const Line& line = lines[(k / 6) % lines.size()];
        if (!samples.empty()) samples.insert(samples.end(), std::size_t(0.8 * 48000), 0.0f);
        const double from = double(samples.size()) / 48000;
        samples.insert(samples.end(), line.sound.begin(), line.sound.end());
        takes.emplace_back(from, double(samples.size()) / 48000);
        said.push_back(&line);
    }
    const double seconds = double(samples.size()) / 48000;
    double wall = 0, cpu = 0;
    std::size_t recovered = 0, words = 0, referenceWords = 0;
    for (auto _ : state) {
        const auto startWall = std::chrono::steady_clock::now();
        const double startCpu = threadSeconds();
        std::vector<oskel::TranscriptWord> heard;
        try {
            heard = oskel::SpeechWords::transcribe(samples, "en_US").words;
        } catch (const oskel::SpeechWords::Failure&) {
        }
        cpu += threadSeconds() - startCpu;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - startWall).count();
        recovered = words = referenceWords = 0;
        for (std::size_t k = 0; k < takes.size(); ++k) {
            const double from = k == 0 ? 0 : (takes[k - 1].second + takes[k].first) / 2;
            const double to = k + 1 == takes.size() ? 1e9 : (takes[k].second + takes[k + 1].first) / 2;
            std::vector<oskel::TranscriptWord> take;
            for (const auto& w : heard)
                if (w.start >= from && w.start < to) take.push_back(w);
            const auto score = oskel::test::speech::score(take, said[k]->alone, 1e9);
            recovered += score.recoveredShare() >= 0.9;
            words += score.recovered;
            referenceWords += score.referenceWords;
        }
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["sound_s"] = seconds;
    state.counters["takes"] = static_cast<double>(takes.size());
    state.counters["takes_recovered"] = static_cast<double>(recovered);
    state.counters["recovered_pct"] =
        100.0 * double(words) / double(std::max<std::size_t>(referenceWords, 1));
    state.counters["rtf_wall"] = wall / runs / seconds;
    state.counters["rtf_cpu"] = cpu / runs / seconds;
}
BENCHMARK(BM_TranscribeSpokenTakes)->Unit(benchmark::kSecond)->Iterations(1);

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
