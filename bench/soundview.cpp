// Sound-view analysis of one hour at 48 kHz and the per-redraw queries of a 2,000-column view.
// Analysis figures are real-time factors (seconds of sound per second of work, one core); queries
// are in microseconds per redraw; FFT_vs_FFTW times both transforms at size 1,024 in the same run.
#include "Sound/FFT.hpp"
#include "View/DetailedWaveform.hpp"
#include "View/Spectrogram.hpp"
#include "View/WaveformPeaks.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fftw3.h>
#include <random>
#include <vector>

using namespace oskel;

namespace {

// Every generated sound and every analysis call uses this 48 kHz rate, so one hour is 3600 × 48000
// = 172,800,000 samples.
constexpr int rate = 48000;
constexpr double hour = 3600;
// Each redraw query asks for this many columns, whatever span is visible.
constexpr int viewColumns = 2000;

// Noise under a syllable-like envelope: loud stretches, quiet gaps.
std::vector<float> makeSound(std::uint32_t seed, float gain) {
    // At 172,800,000 floats of 4 bytes, each sound holds about 691 MB, so dry and wet together
    // need about 1.4 GB.
    std::vector<float> samples(static_cast<std::size_t>(hour * rate));
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Xorshift step with shifts 13, 17 and 5: a given seed always yields the same sound, so
        // runs can be compared.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const double t = static_cast<double>(i) / rate;
        // The envelope ranges from 0.05 to 0.65: a 2.7 Hz sine times a slow sine (period 2π/0.31,
        // about 20.3 s), with negative products clamped to 0, giving loud stretches over a 0.05
        // floor in the gaps.
        const double envelope = 0.05 + 0.6 * std::max(0.0, std::sin(2 * M_PI * 2.7 * t) * std::sin(0.31 * t));
        // Dividing the 32-bit state by 2^32 gives [0, 1); times 2 minus 1 centres it on zero
        // before the envelope and gain scale it.
        samples[i] =
            gain * static_cast<float>(envelope) * (static_cast<float>(state) / 4294967296.0f * 2 - 1);
    }
    return samples;
}

// A function-local static is built on the first call and reused after that; each benchmark fetches
// it before its timed loop, so generating the hour is never timed.
const std::vector<float>& dry() {
    static const auto sound = makeSound(12345, 1.0f);
    return sound;
}

// A different seed and a gain of 0.7 make the second signal differ from the first.
const std::vector<float>& wet() {
    static const auto sound = makeSound(67890, 0.7f);
    return sound;
}

// Built once and shared, so the column benchmarks time only the query and not the construction.
const DetailedWaveform& waveform() {
    static const auto w = DetailedWaveform::make(dry(), wet(), rate);
    return w;
}

const Spectrogram& spectrogram() {
    // Uses the same arguments as the timed Spectrogram::make calls, so the queries read the
    // spectrogram that the analysis benchmarks build; the result of make is dereferenced and
    // copied into the static.
    static const auto s = *Spectrogram::make(wet(), rate, 1024, 96, 60, 16000, 80);
    return s;
}

void realTimeFactor(benchmark::State& state) {
    // An iteration-invariant rate multiplies 3600 by the iteration count and divides by elapsed
    // time, giving seconds of sound per second of work: one iteration taking 1.2 s reports 3000.
    state.counters["realtime_x"] = benchmark::Counter(hour, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WaveformPeaks_Hour1200(benchmark::State& state) {
    const auto& samples = dry();
    for (auto _ : state)
        benchmark::DoNotOptimize(WaveformPeaks::peaks(samples, 1200));
    realTimeFactor(state);
}

void BM_DetailedWaveform_MakeHour(benchmark::State& state) {
    const auto& d = dry();
    const auto& w = wet();
    for (auto _ : state)
        benchmark::DoNotOptimize(DetailedWaveform::make(d, w, rate));
    realTimeFactor(state);
}

void BM_Spectrogram_MakeHour(benchmark::State& state) {
    const auto& samples = wet();
    for (auto _ : state)
        benchmark::DoNotOptimize(Spectrogram::make(samples, rate, 1024, 96, 60, 16000, 80));
    realTimeFactor(state);
}

// What the analysis task runs once a recording is shown: must stay within 3 s for an hour.
void BM_AnalysisHour_Total(benchmark::State& state) {
    const auto& d = dry();
    const auto& w = wet();
    // All three analyses run in sequence, so the 3 s budget for an hour means realtime_x must stay
    // at or above 3600 / 3 = 1200.
    for (auto _ : state) {
        benchmark::DoNotOptimize(WaveformPeaks::peaks(d, 1200));
        benchmark::DoNotOptimize(DetailedWaveform::make(d, w, rate));
        benchmark::DoNotOptimize(Spectrogram::make(w, rate, 1024, 96, 60, 16000, 80));
    }
    realTimeFactor(state);
}

// Argument: visible seconds (3600 = the whole hour, as when a recording opens).
void BM_DetailedWaveform_Columns2000(benchmark::State& state) {
    const auto& w = waveform();
    // The view ends at the end of the hour: Arg 60 starts at 3540 s, and its 60 s over 2000
    // columns is 30 ms, or 1440 samples, per column; Arg 5 is 120 samples per column.
    const double span = static_cast<double>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(w.columns(hour - span, span, viewColumns));
}

void BM_Spectrogram_Columns2000(benchmark::State& state) {
    const auto& s = spectrogram();
    const double span = static_cast<double>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(s.columns(hour - span, span, viewColumns));
}

void BM_FFT_Ours1024(benchmark::State& state) {
    const FFT fft(1024);
    std::vector<double> re(1024), im(1024);
    std::mt19937 generator(1);
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (auto& x : re)
        x = uniform(generator);
    // The transform works in place on re and im, so this copy restores the same input before every
    // run.
    const std::vector<double> input = re;
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), re.begin());
        std::fill(im.begin(), im.end(), 0.0);
        fft.transform(re, im);
        // Makes the writes to re and im count as observed, so the transform cannot be dropped.
        benchmark::ClobberMemory();
    }
}

void BM_FFT_FFTW1024(benchmark::State& state) {
    fftw_complex* data = fftw_alloc_complex(1024);
    // Planning with FFTW_MEASURE runs trial transforms that overwrite the array, which is why the
    // input is written into data only inside the loop.
    const fftw_plan plan = fftw_plan_dft_1d(1024, data, data, FFTW_FORWARD, FFTW_MEASURE);
    std::mt19937 generator(1);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<double> input(1024);
    for (auto& x : input)
        x = uniform(generator);
    for (auto _ : state) {
        for (int i = 0; i < 1024; ++i)
            data[i][0] = input[static_cast<std::size_t>(i)], data[i][1] = 0;
        fftw_execute(plan);
        benchmark::ClobberMemory();
    }
    fftw_destroy_plan(plan);
    fftw_free(data);
}

// Both transforms interleaved in one loop, so the ratio survives a busy machine: ours / FFTW (double,
// complex, in place, planned with FFTW_MEASURE) and ours / FFTW single precision.
void BM_FFT_vs_FFTW1024(benchmark::State& state) {
    // Each clock reading spans 200 transforms, so the timer's own cost and resolution add little
    // to each block.
    constexpr int n = 1024, batch = 200;
    const FFT fft(n);
    std::vector<double> re(n), im(n);
    fftw_complex* data = fftw_alloc_complex(n);
    // Single-precision buffers and plans come from the fftwf_ functions, which need FFTW's float
    // library.
    fftwf_complex* dataF = fftwf_alloc_complex(n);
    const fftw_plan plan = fftw_plan_dft_1d(n, data, data, FFTW_FORWARD, FFTW_MEASURE);
    const fftwf_plan planF = fftwf_plan_dft_1d(n, dataF, dataF, FFTW_FORWARD, FFTW_MEASURE);
    std::mt19937 generator(1);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<double> input(n);
    for (auto& x : input)
        x = uniform(generator);
    using Clock = std::chrono::steady_clock;
    double ours = 0, theirs = 0, theirsF = 0;
    for (auto _ : state) {
        // Every transform starts from the same input (in place, values would otherwise grow without end).
        auto t0 = Clock::now();
        for (int b = 0; b < batch; ++b) {
            std::copy(input.begin(), input.end(), re.begin());
            std::fill(im.begin(), im.end(), 0.0);
            fft.transform(re, im);
        }
        auto t1 = Clock::now();
        for (int b = 0; b < batch; ++b) {
            for (int i = 0; i < n; ++i)
                data[i][0] = input[static_cast<std::size_t>(i)], data[i][1] = 0;
            fftw_execute(plan);
        }
        auto t2 = Clock::now();
        for (int b = 0; b < batch; ++b) {
            for (int i = 0; i < n; ++i)
                dataF[i][0] = static_cast<float>(input[static_cast<std::size_t>(i)]), dataF[i][1] = 0;
            fftwf_execute(planF);
        }
        auto t3 = Clock::now();
        benchmark::ClobberMemory();
        ours += std::chrono::duration<double>(t1 - t0).count();
        theirs += std::chrono::duration<double>(t2 - t1).count();
        theirsF += std::chrono::duration<double>(t3 - t2).count();
    }
    // The total transform count is the iteration count times 200: with 10 iterations, 2000
    // transforms share each summed time in the per-transform microsecond counters.
    const double transforms = static_cast<double>(state.iterations()) * batch;
    state.counters["ours_us"] = ours / transforms * 1e6;
    state.counters["fftw_us"] = theirs / transforms * 1e6;
    state.counters["fftwf_us"] = theirsF / transforms * 1e6;
    // A ratio above 1 means our transform took longer than FFTW's in the same run.
    state.counters["ratio_vs_fftw"] = ours / theirs;
    state.counters["ratio_vs_fftwf"] = ours / theirsF;
    // Plans are destroyed before the arrays they were made for are freed.
    fftw_destroy_plan(plan);
    fftwf_destroy_plan(planF);
    fftw_free(data);
    fftwf_free(dataF);
}

} // namespace

// UseRealTime bases the time and the realtime_x rate on wall-clock time.
BENCHMARK(BM_WaveformPeaks_Hour1200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetailedWaveform_MakeHour)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Spectrogram_MakeHour)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnalysisHour_Total)->Unit(benchmark::kMillisecond)->UseRealTime();
// Spans of the whole hour, one minute and five seconds.
BENCHMARK(BM_DetailedWaveform_Columns2000)->Arg(3600)->Arg(60)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Spectrogram_Columns2000)->Arg(3600)->Arg(60)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FFT_Ours1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FFT_FFTW1024)->Unit(benchmark::kMicrosecond);
// Each iteration holds 600 transforms, so milliseconds suit its reported time.
BENCHMARK(BM_FFT_vs_FFTW1024)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
