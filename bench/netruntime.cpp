// Per-frame cost of the three DeepFilterNet3 networks on one core, run one frame at a time and in blocks of
// frames, and the arithmetic rate that implies, against Eigen's matrix-vector rate (one frame) or
// matrix-matrix rate (a block) on matrices of the networks' GRU sizes.

#include "Streaming/NetRuntime.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using oskel::net::Network;
using oskel::net::State;

// Reads every entry of the vendored tar.gz into memory, keyed by file name with any leading
// directories dropped; throws if the archive cannot be opened. When two entries share a name, the
// later one replaces the earlier.
std::map<std::string, std::vector<std::byte>> readArchive() {
    std::map<std::string, std::vector<std::byte>> out;
    const std::string path = std::string(OSKEL_SOURCE_DIR) + "/Vendor/DeepFilterNet3_onnx.tar.gz";
    archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK)
        throw std::runtime_error("no " + path);
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        std::string name = archive_entry_pathname(e);
        // find_last_of returns npos when there is no slash, and npos + 1 wraps to 0, so a bare
        // name is kept whole; "models/enc.onnx" becomes "enc.onnx".
        name = name.substr(name.find_last_of('/') + 1);
        std::vector<std::byte> data(static_cast<std::size_t>(archive_entry_size(e)));
        archive_read_data(a, data.data(), data.size());
        out[name] = std::move(data);
    }
    archive_read_free(a);
    return out;
}

// One stream through encoder, ERB decoder and DF decoder, wired as the noise-removal library wires them.
struct Pipeline {
    // The networks are shared and immutable, while each State holds one network's running state
    // across calls. The nested vectors own the tensor storage and the span vectors view it, so
    // those buffers must not be resized once the spans are built.
    std::shared_ptr<const Network> enc, erb, df;
    State encState, erbState, dfState;
    std::vector<std::vector<float>> encIn, encOut, erbOut, dfOut;
    std::vector<std::span<const float>> encInSpans, erbInSpans, dfInSpans;
    std::vector<std::span<float>> encOutSpans, erbOutSpans, dfOutSpans;

    std::int64_t block;

    static oskel::net::LoadOptions options(bool compact, std::int64_t block) {
        oskel::net::LoadOptions o;
        o.compactWeights = compact;
        o.frames = block;
        return o;
    }

    // One zero-filled float buffer per tensor, sized by its element count, in the network's own
    // tensor order.
    static std::vector<std::vector<float>> buffers(const std::vector<oskel::net::TensorInfo>& infos) {
        std::vector<std::vector<float>> b;
        for (const auto& i : infos)
            b.emplace_back(i.elementCount());
        return b;
    }

    // Members are initialized in declaration order, so enc, erb and df are loaded before the
    // states built from them. All three networks get the same options, so they share one block
    // size.
    explicit Pipeline(const std::map<std::string, std::vector<std::byte>>& files, bool compact = false,
                      std::int64_t frames = 1)
        : enc(Network::load(files.at("enc.onnx"), options(compact, frames))),
          erb(Network::load(files.at("erb_dec.onnx"), options(compact, frames))),
          df(Network::load(files.at("df_dec.onnx"), options(compact, frames))), encState(enc), erbState(erb),
          dfState(df), block(frames) {
        encIn = buffers(enc->inputs());
        encOut = buffers(enc->outputs());
        erbOut = buffers(erb->outputs());
        dfOut = buffers(df->outputs());
        // A fixed seed gives every run and every benchmark the same encoder input, uniform in
        // [-0.6, 0.6).
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-0.6f, 0.6f);
        for (auto& b : encIn)
            for (auto& x : b)
                x = d(rng);
        encInSpans.assign(encIn.begin(), encIn.end());
        encOutSpans.assign(encOut.begin(), encOut.end());
        erbOutSpans.assign(erbOut.begin(), erbOut.end());
        dfOutSpans.assign(dfOut.begin(), dfOut.end());
        // The decoders read the encoder's output buffers directly, located by name. The spans are
        // passed by position, so the order listed here is the order the decoders receive them as
        // inputs.
        auto out = [&](const char* name) { return std::span<const float>(encOut[*enc->outputIndex(name)]); };
        erbInSpans = {out("emb"), out("e3"), out("e2"), out("e1"), out("e0")};
        dfInSpans = {out("emb"), out("c0")};
    }

    // One run of each network: one frame, or a block of them (or its first `count` frames).
    void frame(std::int64_t count = 0) {
        // Zero means the whole block. A smaller count runs a partly filled block: for example, 7
        // frames of a 16-frame block.
        if (count == 0) count = block;
        // The encoder must run first because both decoders read its outputs from this same call.
        encState.run(encInSpans, encOutSpans, count);
        erbState.run(erbInSpans, erbOutSpans, count);
        dfState.run(dfInSpans, dfOutSpans, count);
    }
    // Per frame.
    double flops() const {
        // flopsPerRun counts a whole block, so dividing by the block size gives flops per frame; a
        // 16-frame block divides by 16.
        return (enc->flopsPerRun() + erb->flopsPerRun() + df->flopsPerRun()) / static_cast<double>(block);
    }
};

// The archive is read once per process and shared by every benchmark through this function-local
// static.
const auto& files() {
    static const auto f = readArchive();
    return f;
}

// Eigen matrix-vector products over ten distinct 768×256 matrices: the input and recurrent weights of the
// networks' five GRUs (7.9 MB, the bulk of what each frame reads). Returns GFLOP/s, median of several passes.
double eigenGemvGflops() {
    using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    // Ten copies of one random matrix, each in separate storage, so every product reads new
    // memory: 768 × 256 × 4 bytes is about 0.79 MB each, or 7.9 MB for all ten.
    std::vector<Mat> mats(10, Mat::Random(768, 256));
    Eigen::VectorXf x = Eigen::VectorXf::Random(256), y(768);
    std::vector<double> rates;
    for (int pass = 0; pass < 31; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
        constexpr int reps = 20;
        for (int r = 0; r < reps; ++r)
            for (const auto& m : mats) {
                y.noalias() = m * x;
                benchmark::DoNotOptimize(y.data());
                // Folding part of each result back into the input makes every product depend on
                // the previous one, so the repeated products cannot be skipped.
                x[0] += y[1] * 1e-9f;
            }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // 2 × 768 × 256 = 393,216 flops per product; × 10 matrices × 20 reps gives about 78.6
        // Mflop per pass.
        rates.push_back(reps * 10 * 2.0 * 768 * 256 / s / 1e9);
    }
    // nth_element places the median at index 15 of the 31 rates, without fully sorting them.
    std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
    return rates[rates.size() / 2];
}

// The same ten matrices times blocks of `columns` vectors (a matrix product), GFLOP/s.
double eigenGemmGflops(int columns) {
    using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    std::vector<Mat> mats(10, Mat::Random(768, 256));
    // Each of the `columns` columns of x is one vector, so a single product does the work of
    // `columns` matrix-vector products.
    Mat x = Mat::Random(256, columns), y(768, columns);
    std::vector<double> rates;
    for (int pass = 0; pass < 15; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
        constexpr int reps = 4;
        for (int r = 0; r < reps; ++r)
            for (const auto& m : mats) {
                y.noalias() = m * x;
                benchmark::DoNotOptimize(y.data());
                x(0, 0) += y(1, 0) * 1e-9f;
            }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The flop count scales with the column count: 16 columns gives 16 × 7.86 Mflop per rep of
        // the ten matrices.
        rates.push_back(reps * 10 * 2.0 * 768 * 256 * columns / s / 1e9);
    }
    std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
    return rates[rates.size() / 2];
}

void BM_EigenGemvGruSizes(benchmark::State& state) {
    double g = 0;
    for (auto _ : state)
        g = eigenGemvGflops();
    state.counters["GFLOPs"] = g;
}
BENCHMARK(BM_EigenGemvGruSizes)->Iterations(3)->Unit(benchmark::kMillisecond);

// Arguments: GRU weights in half precision (1) or not (0); frames per block; frames per run (a part-filled
// block when fewer; 0: the whole block). Times are per frame.
void BM_ThreeNetworksPerFrame(benchmark::State& state) {
    // range(0) selects half-precision GRU weights, range(1) the frames per block, and range(2) the
    // frames per run (0 for the whole block).
    const std::int64_t block = state.range(1);
    Pipeline p(files(), state.range(0) != 0, block);
    const std::int64_t count = state.range(2) ? state.range(2) : block;
    // Fifty untimed runs first, so the timed loop starts with warm caches and recurrent state that
    // has already moved from its initial values.
    for (int i = 0; i < 50; ++i)
        p.frame(count); // warm caches and state
    for (auto _ : state) {
        p.frame(count);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
    const double perRun = p.flops() * static_cast<double>(count);
    // An iteration-invariant rate multiplies the value by iterations and divides by elapsed time.
    // With kInvert, count × 1e-6 becomes microseconds per frame, and 0.010 × count (10 ms of audio
    // per frame) becomes seconds of compute per second of audio.
    const auto rate = benchmark::Counter::kIsIterationInvariantRate;
    state.counters["flop_per_frame"] = p.flops();
    state.counters["GFLOPs"] = benchmark::Counter(perRun * 1e-9, rate);
    state.counters["us_per_frame"] =
        benchmark::Counter(static_cast<double>(count) * 1e-6, rate | benchmark::Counter::kInvert);
    state.counters["rtf"] =
        benchmark::Counter(0.010 * static_cast<double>(count), rate | benchmark::Counter::kInvert);
    // Achieved rate ÷ Eigen's rate on the same shapes: matrix-vector for one frame, matrix-matrix for a
    // block.
    const double reference = block == 1 ? eigenGemvGflops() : eigenGemmGflops(static_cast<int>(block));
    // The reference runs after the timed loop, outside the benchmark's timing; a one-frame block
    // compares against matrix-vector, larger blocks against a matrix product of as many columns.
    state.counters[block == 1 ? "eigen_gemv_GFLOPs" : "eigen_gemm_GFLOPs"] = reference;
    state.counters[block == 1 ? "ratio_vs_gemv" : "ratio_vs_gemm"] =
        benchmark::Counter(perRun * 1e-9 / reference, rate);
}
// Rows compare full precision with half precision at one frame and at 16-frame blocks, a 32-frame
// block, and 16-frame blocks run with only 1, 7 or 8 frames.
BENCHMARK(BM_ThreeNetworksPerFrame)
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 16, 0})
    ->Args({1, 16, 0})
    ->Args({1, 32, 0})
    ->Args({1, 16, 1})
    ->Args({1, 16, 7})
    ->Args({1, 16, 8})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_NetworkPerFrame(benchmark::State& state) {
    static const char* names[] = {"enc.onnx", "erb_dec.onnx", "df_dec.onnx"};
    auto net = Network::load(files().at(names[state.range(0)]));
    State s(net);
    auto in = Pipeline::buffers(net->inputs());
    auto out = Pipeline::buffers(net->outputs());
    for (auto& b : in)
        std::fill(b.begin(), b.end(), 0.3f);
    std::vector<std::span<const float>> ins(in.begin(), in.end());
    std::vector<std::span<float>> outs(out.begin(), out.end());
    for (auto _ : state)
        s.run(ins, outs);
    state.SetLabel(names[state.range(0)]);
    state.counters["GFLOPs"] =
        benchmark::Counter(net->flopsPerRun() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NetworkPerFrame)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Whole mode over a 512-frame chunk (how non-streamed networks run), per frame.
void BM_ThreeNetworksWhole512(benchmark::State& state) {
    constexpr std::int64_t frames = 512;
    std::vector<std::shared_ptr<const Network>> nets;
    for (const char* f : {"enc.onnx", "erb_dec.onnx", "df_dec.onnx"})
        nets.push_back(Network::load(files().at(f), {oskel::net::Mode::whole, frames}));
    std::vector<State> states;
    std::vector<std::vector<std::vector<float>>> ins, outs;
    std::vector<std::vector<std::span<const float>>> inSpans;
    std::vector<std::vector<std::span<float>>> outSpans;
    double flops = 0;
    for (const auto& n : nets) {
        states.emplace_back(n);
        ins.push_back(Pipeline::buffers(n->inputs()));
        outs.push_back(Pipeline::buffers(n->outputs()));
        for (auto& b : ins.back())
            std::fill(b.begin(), b.end(), 0.3f);
        inSpans.emplace_back(ins.back().begin(), ins.back().end());
        outSpans.emplace_back(outs.back().begin(), outs.back().end());
        // Summed per run of all three networks, where one run covers the whole 512-frame chunk.
        flops += n->flopsPerRun();
    }
    for (auto _ : state)
        for (std::size_t i = 0; i < nets.size(); ++i)
            states[i].run(inSpans[i], outSpans[i]);
    // 512 frames per iteration, inverted, gives the time per frame.
    state.counters["time_per_frame"] =
        benchmark::Counter(static_cast<double>(frames),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["GFLOPs"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ThreeNetworksWhole512)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

// Supplies main, which parses benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
