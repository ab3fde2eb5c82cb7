/*
 * Drives MossFormerEngine with mask networks written as plain functions, so that what the engine
 * asks for and gives back can be checked without a model file. ConstantNetwork returns one gain
 * per call and logs the calls and features through a shared Log. Recorder collects the progress
 * fractions. expectedGains rebuilds, by overlap-add, what a flat gain per chunk must turn each
 * input sample into. The tests cover chunk counts and blending, non-finite and silent input, the
 * mapping of mask bins to frequencies, cancellation between chunks, rejected network outputs, the
 * bundled-model and old-download paths on disk, and engines run on several threads at once.
 */
#include "Engines/MossFormerEngine.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <thread>

using namespace oskel;
namespace Plan = MossFormerPlan;
namespace fs = std::filesystem;

namespace {

// Uniform white noise in [-0.2, 0.2) plus a tone, the same on every run.
std::vector<float> noiseSound(std::size_t count, std::uint64_t state = 0x2545F4914F6CDD1DULL) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // One xorshift64 step with shifts 13, 7 and 17; a seed of zero would stay zero forever, so
        // callers must pass a nonzero state.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 24 bits over 2^24 give v in [0, 1), so v + v - 1 lies in [-1, 1) before the 0.2
        // scale; the tone adds at most 0.3, keeping every sample within ±0.5.
        const float v = static_cast<float>(state >> 40) / 16777216.0f;
        out[i] = (v + v - 1.0f) * 0.2f + 0.3f * static_cast<float>(std::sin(i * 0.05));
    }
    return out;
}

// A network giving every bin of every frame the same gain, recording what it was asked.
struct ConstantNetwork {
    // What the network was asked: the number of calls and, when keepFeatures is set, a copy of
    // each feature block in call order.
    struct Log {
        int calls = 0;
        std::vector<std::vector<float>> features;
    };
    // Behind a shared_ptr so that every copy of the returned lambda, and the test itself, see the
    // same counts and features.
    std::shared_ptr<Log> log = std::make_shared<Log>();
    // Given the zero-based call number, which is the chunk index as long as the engine asks for
    // chunks in order.
    std::function<float(int chunk)> gain = [](int) { return 1.0f; };
    bool keepFeatures = false;

    // Captures gain and keepFeatures by value when called, so changes made to them afterwards do
    // not reach an already built network.
    MossFormerEngine::MaskNetwork network() const {
        return [log = log, gain = gain, keep = keepFeatures](std::span<const float> features) {
            if (keep) log->features.emplace_back(features.begin(), features.end());
            // log->calls++ hands gain the count from before this call, so the first chunk sees 0;
            // every entry of the mask gets that one gain.
            return std::vector<float>(MossFormerEngine::maskValues, gain(log->calls++));
        };
    }
};

struct Recorder {
    std::vector<double> values;
    // The lambda holds this, so the Recorder must outlive every use of the Progress it returns.
    Progress progress() {
        return [this](double f) { values.push_back(f); };
    }
};

// What a constant gain per chunk must give: each frame's blended gain, spread by the synthesis window.
std::vector<double> expectedGains(std::size_t n, const std::vector<float>& chunkGains) {
    // The padded frame count and the frame at which each chunk starts, taken from the same plan
    // the engine uses.
    const auto padded = Plan::padded(n);
    const auto starts = Plan::chunkStarts(padded.frames);
    std::vector<double> window(Plan::window);
    // A Hamming window with denominator 1919, the symmetric form for 1920 points, which the
    // engine's synthesis window has to match for the 2e-5 bound to hold.
    for (std::size_t t = 0; t < Plan::window; ++t)
        window[t] = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * static_cast<double>(t) / 1919.0);
    std::vector<double> weighted(padded.samples, 0.0), power(padded.samples, 0.0);
    // Each frame's gain g blends the chunk gains by Plan::weight, so a frame covered by two chunks
    // mixes both of their gains.
    for (std::size_t f = 0; f < padded.frames; ++f) {
        double g = 0;
        for (std::size_t c = 0; c < starts.size(); ++c)
            g += Plan::weight(c, f, starts) * chunkGains[c];
        // Overlap-add of g times the squared window, divided by the summed squared window, so each
        // sample's gain is the w²-weighted mean of the frames covering it.
        for (std::size_t t = 0; t < Plan::window; ++t) {
            const double w = window[t];
            weighted[f * Plan::hop + t] += g * w * w;
            power[f * Plan::hop + t] += w * w;
        }
    }
    std::vector<double> out(n);
    // Only the first n samples are returned; the padding past them is dropped, as the engine's
    // output has the input's length.
    for (std::size_t i = 0; i < n; ++i)
        out[i] = weighted[i] / power[i];
    return out;
}

} // namespace

// An empty recording returns empty without calling the network or reporting any progress, not even
// a final 1.0.
TEST(MossFormerEngine, EmptyInputRunsNothing) {
    ConstantNetwork net;
    MossFormerEngine engine(net.network(), true);
    Recorder progress;
    EXPECT_TRUE(engine.clean({}, progress.progress()).empty());
    EXPECT_EQ(net.log->calls, 0);
    EXPECT_TRUE(progress.values.empty());
}

// Lengths around chunk boundaries: one chunk, one chunk and a frame, a last chunk closely behind its
// predecessor, three chunks over one frame, several chunks.
TEST(MossFormerEngine, ChunksBlendAndEveryFrameIsSynthesisedOnce) {
    // Each case gives the length and the progress fractions expected, one per chunk, so their
    // count is also the number of network calls.
    struct Case {
        std::size_t samples;
        std::vector<double> progress;
    };
    // 198144 samples still fit one chunk and 198145, one sample more, needs a second, so these two
    // cases bracket where a second chunk begins.
    const std::vector<Case> cases{
        {1, {1.0}},
        {48000, {1.0}},
        {198144, {1.0}},
        {198145, {0.5, 1.0}},
        {200000, {0.5, 1.0}},
        {905 * 384 + 1920, {1.0 / 3, 2.0 / 3, 1.0}},                            // starts 0, 384, 394
        {17 * 48000 + 123, {1.0 / 6, 2.0 / 6, 3.0 / 6, 4.0 / 6, 5.0 / 6, 1.0}}, // last chunk at 1610
    };
    // Six distinct gains, one per chunk of the longest case; gains.at throws if the engine asks
    // for a seventh chunk.
    const std::vector<float> gains{0.5f, 1.5f, 0.25f, 2.0f, 0.75f, 1.25f};
    for (const Case& c : cases) {
        ConstantNetwork net;
        net.gain = [&](int chunk) { return gains.at(static_cast<std::size_t>(chunk)); };
        MossFormerEngine engine(net.network(), true);
        Recorder progress;
        const auto input = noiseSound(c.samples);
        const auto output = engine.clean(input, progress.progress());
        ASSERT_EQ(output.size(), c.samples);
        EXPECT_EQ(static_cast<std::size_t>(net.log->calls), c.progress.size()) << c.samples;
        ASSERT_EQ(progress.values.size(), c.progress.size()) << c.samples;
        for (std::size_t k = 0; k < c.progress.size(); ++k)
            EXPECT_DOUBLE_EQ(progress.values[k], c.progress[k]);
        // Each output sample is compared with its expected gain times its input, so a frame left
        // out, doubled or blended with wrong weights shows up as an error above 2e-5.
        const auto expected = expectedGains(c.samples, gains);
        double worst = 0;
        for (std::size_t i = 0; i < c.samples; ++i)
            worst = std::max(worst, std::abs(output[i] - expected[i] * input[i]));
        EXPECT_LT(worst, 2e-5) << c.samples << " samples";
    }
}

TEST(MossFormerEngine, NonFiniteSamplesAreReadAsSilence) {
    ConstantNetwork net;
    net.keepFeatures = true;
    MossFormerEngine engine(net.network(), true);
    auto input = noiseSound(100000);
    auto broken = input;
    // NaN at sample 1000 and infinity at 50000 must act exactly like zeros there: the outputs must
    // be equal and the first chunk's features all finite.
    broken[1000] = std::numeric_limits<float>::quiet_NaN();
    broken[50000] = std::numeric_limits<float>::infinity();
    input[1000] = input[50000] = 0.0f;
    const auto out = engine.clean(broken);
    EXPECT_EQ(out, engine.clean(input));
    for (float v : net.log->features[0])
        ASSERT_TRUE(std::isfinite(v));
}

TEST(MossFormerEngine, ZeroMaskGivesSilence) {
    ConstantNetwork net;
    // A zero gain on every bin must give exact zeros, not just small values, over an input long
    // enough for more than one chunk.
    net.gain = [](int) { return 0.0f; };
    MossFormerEngine engine(net.network(), true);
    for (float v : engine.clean(noiseSound(250000)))
        ASSERT_EQ(v, 0.0f);
}

// Mask bin b is the frequency b * 25 Hz: keeping bins below 480 keeps 1 kHz and drops 18 kHz.
TEST(MossFormerEngine, MaskBinsAreFrequencies) {
    MossFormerEngine engine(
        [](std::span<const float>) {
            // Every frame keeps bins 0 to 479, which is below 12 kHz at 25 Hz a bin; 1 kHz is bin
            // 40 and 18 kHz is bin 720, so only the low tone passes.
            std::vector<float> mask(MossFormerEngine::maskValues, 0.0f);
            for (std::size_t f = 0; f < Plan::chunkFrames; ++f)
                for (std::size_t b = 0; b < 480; ++b)
                    mask[f * Plan::bins + b] = 1.0f;
            return mask;
        },
        false);
    // Two seconds at 48 kHz, within a single chunk.
    constexpr std::size_t n = 96000;
    std::vector<float> low(n), both(n);
    for (std::size_t i = 0; i < n; ++i) {
        low[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0));
        both[i] = low[i] + static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 18000 * i / 48000.0));
    }
    const auto out = engine.clean(both);
    double error = 0;
    for (std::size_t i = 2000; i < n - 2000; ++i)
        error = std::max(error, static_cast<double>(std::abs(out[i] - low[i])));
    EXPECT_LT(error, 1e-3);
}

TEST(MossFormerEngine, NetworkSeesTheFeaturesOfEachChunk) {
    const auto input = noiseSound(200000); // frames 0 ..< 517, chunks at 0 and 5
    // Scaled by Plan::scale and zero-padded to the padded length, the buffer the reference
    // features are computed from.
    std::vector<float> scaled(Plan::padded(input.size()).samples, 0.0f);
    for (std::size_t i = 0; i < input.size(); ++i)
        scaled[i] = input[i] * Plan::scale;
    const MossFormerFeatures reference;
    // For both dither settings, the features the network sees must equal, value for value, those a
    // separate MossFormerFeatures computes from the same buffer.
    for (bool dither : {true, false}) {
        ConstantNetwork net;
        net.keepFeatures = true;
        MossFormerEngine engine(net.network(), dither);
        EXPECT_EQ(engine.dither(), dither);
        engine.clean(input);
        ASSERT_EQ(net.log->features.size(), 2u);
        // The chunks read frames 0 to 512 and 5 to 517 of the 517 frames, so the last chunk ends
        // on the last frame.
        EXPECT_EQ(net.log->features[0], reference.features(scaled, 0, 512, 517, dither));
        EXPECT_EQ(net.log->features[1], reference.features(scaled, 5, 517, 517, dither));
    }
}

TEST(MossFormerEngine, CancellingDuringAChunkStopsBeforeTheNext) {
    std::stop_source source;
    int calls = 0;
    MossFormerEngine engine(
        [&](std::span<const float>) {
            // The stop arrives inside the second call, so both chunks finish and report progress,
            // and Cancelled is thrown before a third call on this ten-second input.
            if (++calls == 2) source.request_stop();
            return std::vector<float>(MossFormerEngine::maskValues, 1.0f);
        },
        true);
    Recorder progress;
    EXPECT_THROW(engine.clean(noiseSound(10 * 48000), progress.progress(), source.get_token()), Cancelled);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(progress.values.size(), 2u);

    std::stop_source already;
    already.request_stop();
    // calls is set to 10 so that any network call would show: a token already stopped must throw
    // before the first chunk.
    calls = 10;
    EXPECT_THROW(engine.clean(noiseSound(1000), {}, already.get_token()), Cancelled);
    EXPECT_EQ(calls, 10);
}

TEST(MossFormerEngine, NetworkFailures) {
    // Passes only when f throws an EngineError of the expected case; an exception of any other
    // type escapes the catch and fails the test.
    auto throwsCase = [](const std::function<void()>& f, EngineError::Case expected) {
        try {
            f();
            ADD_FAILURE() << "no error";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), expected);
        }
    };
    // Rejected mask sizes: empty, one value short, and 961 values over, a whole frame of bins too
    // many.
    for (std::size_t size :
         {std::size_t{0}, MossFormerEngine::maskValues - 1, MossFormerEngine::maskValues + 961}) {
        MossFormerEngine engine([size](std::span<const float>) { return std::vector<float>(size, 1.0f); },
                                true);
        throwsCase([&] { engine.clean(noiseSound(1000)); }, EngineError::Case::couldNotStart);
    }
    MossFormerEngine broken(
        [](std::span<const float>) {
            // A mask of the right size that is full of NaN is rejected too.
            return std::vector<float>(MossFormerEngine::maskValues, std::nanf(""));
        },
        true);
    throwsCase([&] { broken.clean(noiseSound(1000)); }, EngineError::Case::couldNotStart);
    // The network's own error comes through unchanged.
    MossFormerEngine failing(
        [](std::span<const float>) -> std::vector<float> { throw EngineError::couldNotStart(); }, true);
    throwsCase([&] { failing.clean(noiseSound(1000)); }, EngineError::Case::couldNotStart);
    // An empty MaskNetwork is refused by the constructor itself, before any clean.
    throwsCase([] { MossFormerEngine(MossFormerEngine::MaskNetwork{}, true); },
               EngineError::Case::couldNotStart);
}

TEST(MossFormerEngine, BundledModel) {
    test::TempDir dir;
    // Both a default Bundle and a bundle folder without the model give nullopt; a file at
    // Pro/MossFormer2SE48K.onnx is found whatever it holds, here a single byte.
    EXPECT_EQ(MossFormerEngine::bundledModel(Bundle{}), std::nullopt);
    const Bundle bundle{dir.path()};
    EXPECT_EQ(MossFormerEngine::bundledModel(bundle), std::nullopt);
    fs::create_directories(dir / "Pro");
    std::ofstream(dir / "Pro" / "MossFormer2SE48K.onnx") << "x";
    EXPECT_EQ(MossFormerEngine::bundledModel(bundle), dir / "Pro" / "MossFormer2SE48K.onnx");
}

TEST(MossFormerEngine, RemovesTheOldDownloadOnly) {
    test::TempDir dir;
    const fs::path models = dir / "Vantor" / "Models";
    const fs::path old = models / "MossFormer2-SE-48K";

    // With nothing to remove, the call returns quietly and leaves the data folder in place.
    MossFormerEngine::removeOldDownload(dir.path()); // nothing there
    EXPECT_TRUE(fs::exists(dir.path()));

    fs::create_directories(old / "model.mlmodelc");
    std::ofstream(old / "model.mlmodelc" / "weights.bin") << "w";
    std::ofstream(models / "Other.bin") << "o";
    MossFormerEngine::removeOldDownload(dir.path());
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(models / "Other.bin"));

    fs::remove(models / "Other.bin");
    fs::create_directories(old);
    // Once the old folder is the only entry, Models is removed as well, but the Vantor folder
    // above it never is.
    MossFormerEngine::removeOldDownload(dir.path());
    EXPECT_FALSE(fs::exists(models));
    EXPECT_TRUE(fs::exists(dir / "Vantor"));

    // A link in its place goes; what it points to stays.
    fs::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "keep.txt") << "k";
    fs::create_directories(models);
    fs::create_directory_symlink(dir / "elsewhere", old);
    MossFormerEngine::removeOldDownload(dir.path());
    // symlink_status is used because exists would follow the link to its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep.txt"));
}

TEST(MossFormerEngine, DataFolderFollowsXdg) {
    {
        // An absolute XDG_DATA_HOME is used as given.
        test::ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(MossFormerEngine::dataFolder(), fs::path("/srv/data"));
    }
    test::ScopedEnv home("HOME", "/home/someone");
    // Unset, empty and relative values are all ignored in favour of HOME/.local/share.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/data"}) {
        test::ScopedEnv xdg("XDG_DATA_HOME", value);
        EXPECT_EQ(MossFormerEngine::dataFolder(), fs::path("/home/someone/.local/share"));
    }
    test::TempDir dir;
    test::ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
    fs::create_directories(dir / "Vantor" / "Models" / "MossFormer2-SE-48K");
    // Without an argument, removeOldDownload works under dataFolder, here the temporary
    // XDG_DATA_HOME.
    MossFormerEngine::removeOldDownload();
    EXPECT_FALSE(fs::exists(dir / "Vantor" / "Models"));
}

// Engines made and run on several threads at once share nothing but the transform planner.
TEST(MossFormerEngine, EnginesOnSeveralThreadsAreIndependent) {
    // 60000 samples fit one chunk; the single-threaded result is the answer every thread must
    // match exactly.
    const auto input = noiseSound(60000);
    ConstantNetwork single;
    single.gain = [](int) { return 0.5f; };
    const auto expected = MossFormerEngine(single.network(), true).clean(input);
    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of results, which is sized before any thread starts
    // so the references stay valid until the joins.
    for (auto& result : results)
        threads.emplace_back([&] {
            ConstantNetwork net;
            net.gain = [](int) { return 0.5f; };
            MossFormerEngine engine(net.network(), true);
            result = engine.clean(input);
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_EQ(result, expected);
}
