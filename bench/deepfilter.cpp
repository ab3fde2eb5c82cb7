// "Vantor Clean" speed: DeepFilterEngine::clean on 60 s of 48 kHz speech + noise on one thread,
// as a real-time factor (processing time / sound duration), and its split between the signal
// processing and the three networks.

#include "DfNetwork.hpp"
#include "Engines/DeepFilterEngine.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The real-time factors divide by this length, so it must match what input() builds: 60 × 48,000 =
// 2,880,000 samples.
constexpr double seconds = 60.0;

std::filesystem::path model() {
    return std::filesystem::path(OSKEL_SOURCE_DIR) / "Vendor" / "DeepFilterNet3_onnx.tar.gz";
}

// espeak-ng speech at 48 kHz (a synthetic vowel-like signal when the tools are missing).
std::vector<float> speech() {
    std::vector<float> out;
    const char* command =
        "espeak-ng -v en-us -s 150 --stdout 'Vantor cleans up voice recordings on your own computer. "
        "This sentence is repeated to make a minute of speech with pauses between the words.' 2>/dev/null | "
        "sox -V1 -t wav - -t raw -e floating-point -b 32 -r 48000 -c 1 - 2>/dev/null";
    // When espeak-ng or sox is missing, the pipeline writes nothing, out stays empty and the
    // fallback below is used instead.
    if (FILE* pipe = popen(command, "r")) {
        float buffer[4096];
        std::size_t n;
        // The pipe carries raw 32-bit floats, read 4,096 at a time; a short last read still
        // appends its n whole samples.
        while ((n = std::fread(buffer, sizeof(float), 4096, pipe)) > 0)
            out.insert(out.end(), buffer, buffer + n);
        pclose(pipe);
    }
    if (out.empty()) {
        // Fallback of 3 s: a 140 Hz tone swelling at 2 Hz with a 700 Hz ripple, never empty, so
        // the modulo in input() always has a nonzero divisor.
        out.resize(48000 * 3);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i) / 48000.0;
            out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 140 * t) * std::sin(2 * M_PI * 2 * t) *
                                        (1 + 0.5 * std::sin(2 * M_PI * 700 * t)));
        }
    }
    return out;
}

const std::vector<float>& input() {
    // Built once, on the first call, and shared by every benchmark; the voice repeats through i %
    // voice.size() to fill the full 60 s.
    static const std::vector<float> samples = [] {
        const auto voice = speech();
        std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
        std::uint32_t x = 0x9E3779B9u;
        for (std::size_t i = 0; i < out.size(); ++i) {
            // A xorshift step from a fixed seed, so the noise is the same on every run; x / (2^32
            // − 1) lies in [0, 1], mapped to [−1, 1] and scaled to ±0.05.
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            const float noise = 0.05f * (static_cast<float>(x) / 4294967295.0f * 2.0f - 1.0f);
            out[i] = 0.5f * voice[i % voice.size()] + noise;
        }
        return out;
    }();
    return samples;
}

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh engine cleans the sound each iteration; only the cleaning is timed.
void timeCleaning(benchmark::State& state, const std::vector<float>& samples) {
    double busy = 0.0;
    for (auto _ : state) {
        // Building the engine loads the model; it is kept out of both the benchmark's own timer
        // and busy, since start is taken after ResumeTiming.
        state.PauseTiming();
        oskel::DeepFilterEngine engine(model(), 100.0f);
        state.ResumeTiming();
        const auto start = Clock::now();
        auto out = engine.clean(samples);
        busy += since(start);
        benchmark::DoNotOptimize(out.data());
    }
    // busy sums all iterations, so dividing by seconds × iterations gives processing time per
    // second of sound: 6 s busy over 3 iterations is 6 / 180 ≈ 0.033.
    state.counters["real_time_factor"] = busy / (seconds * static_cast<double>(state.iterations()));
}

void DeepFilterEngineClean(benchmark::State& state) {
    timeCleaning(state, input());
}

// The same sound with every third second digitally silent: silent hops are decided one by one.
void DeepFilterEngineCleanWithSilence(benchmark::State& state) {
    // A copy, so zeroing it leaves the shared input() untouched for the other benchmarks.
    auto samples = input();
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (i / 48000 % 3 == 2) samples[i] = 0.0f;
    timeCleaning(state, samples);
}

void DeepFilterEngineCreate(benchmark::State& state) {
    for (auto _ : state) {
        oskel::DeepFilterEngine engine(model(), 100.0f);
        benchmark::DoNotOptimize(&engine);
    }
}

// Times the three networks inside the enhancement; the rest is signal processing.
class TimedNets final : public oskel::df::DfNets {
public:
    // Wraps another DfNets and forwards every call, adding the wall time of each network call into
    // the caller's double through spent_, so that double must outlive this object and collects the
    // time across every call and iteration.
    TimedNets(std::unique_ptr<DfNets> inner, double& spent) : inner_(std::move(inner)), spent_(spent) {}
    float encode(std::span<const float> erb, std::span<const float> spec) override {
        const auto start = Clock::now();
        const float lsnr = inner_->encode(erb, spec);
        spent_ += since(start);
        return lsnr;
    }
    std::span<const float> decodeErb() override {
        const auto start = Clock::now();
        const auto out = inner_->decodeErb();
        spent_ += since(start);
        return out;
    }
    std::span<const float> decodeDf() override {
        const auto start = Clock::now();
        const auto out = inner_->decodeDf();
        spent_ += since(start);
        return out;
    }
    // Not a network call, so it is forwarded untimed.
    std::size_t blockFrames() const override { return inner_->blockFrames(); }
    void encodeBlock(std::size_t first, std::size_t n, std::span<const float> erb,
                     std::span<const float> spec, std::span<float> lsnr) override {
        const auto start = Clock::now();
        inner_->encodeBlock(first, n, erb, spec, lsnr);
        spent_ += since(start);
    }
    std::size_t decodeErbBlock(std::span<const std::size_t> frames, std::span<float> gains) override {
        const auto start = Clock::now();
        const auto values = inner_->decodeErbBlock(frames, gains);
        spent_ += since(start);
        return values;
    }
    void decodeDfBlock(std::span<const std::size_t> frames, std::span<float> coefs) override {
        const auto start = Clock::now();
        inner_->decodeDfBlock(frames, coefs);
        spent_ += since(start);
    }

private:
    std::unique_ptr<DfNets> inner_;
    double& spent_;
};

void DeepFilterSplit(benchmark::State& state) {
    double total = 0.0, networks = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        // The factory hands the network ONNX nets wrapped in TimedNets, so every network call
        // during processBlock adds into networks, across all iterations as total does.
        auto network = oskel::df::DfNetwork::create(
            oskel::df::DfParams::load(model()), {},
            [&](oskel::df::DfParams& params, const oskel::df::NetSizes& sizes,
                const oskel::df::DfNetworkOptions& o) {
                return std::make_unique<TimedNets>(oskel::df::makeOnnxNets(params, sizes, o), networks);
            });
        // Runs of whole blocks up to a hundred hops, as the engine feeds them.
        const std::size_t hop = network->hopSize(),
                          block = std::min<std::size_t>(network->blockFrames(), 100);
        // The largest whole number of blocks not over 100 hops: a block of 16 gives 100 / 16 = 6,
        // so 96 hops per call; a block of 100 or more is clamped to 100 hops.
        const std::size_t run = 100 / block * block;
        std::vector<float> out(hop * run), lsnr(run);
        state.ResumeTiming();
        const auto start = Clock::now();
        const auto& samples = input();
        // Each call takes up to run hops; the last takes only the whole hops left, and any tail
        // shorter than one hop is not processed; out is overwritten by each call.
        for (std::size_t at = 0; at + hop <= samples.size(); at += hop * run) {
            const std::size_t hops = std::min(run, (samples.size() - at) / hop);
            network->processBlock(std::span(samples).subspan(at, hops * hop), out,
                                  std::span(lsnr).first(hops));
        }
        total += since(start);
        benchmark::DoNotOptimize(out.data());
    }
    // The seconds of sound processed over all iterations, which every counter below divides by.
    const double runs = seconds * static_cast<double>(state.iterations());
    state.counters["rtf_total"] = total / runs;
    state.counters["rtf_networks"] = networks / runs;
    // Signal processing is whatever of the timed loop the networks did not spend.
    state.counters["rtf_signal"] = (total - networks) / runs;
    state.counters["networks_share"] = networks / total;
}

} // namespace

// Fixed, small iteration counts, since each iteration processes the full 60 s of sound.
BENCHMARK(DeepFilterEngineClean)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DeepFilterEngineCleanWithSilence)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DeepFilterSplit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DeepFilterEngineCreate)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
