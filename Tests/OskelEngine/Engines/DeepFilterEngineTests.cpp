/*
 * Tests DeepFilterEngine against the model archive kept in the source tree. Besides the
 * construction errors, it checks how clean splits input into 480-sample frames, pads for the
 * library's delay and cuts it off again, and reports progress. Progress runs 0, then the fraction
 * done before every hundredth frame, then 1.0, and a stop token is checked at those same points.
 * The result must match feeding the library's C API one frame at a time. A limit below 0.01 dB
 * makes the library pass audio through with no delay, which lets the framing be checked sample for
 * sample.
 */
#include "Engines/DeepFilterEngine.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"
#include "capi/deep_filter.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>

using namespace oskel;

namespace {

std::filesystem::path shippedModel() {
    return test::sourceDir() / "Vendor" / "DeepFilterNet3_onnx.tar.gz";
}

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeModel(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Returns the kind of EngineError the constructor throws; the library's stderr output is captured
// and dropped either way.
EngineError::Case failureOf(const std::filesystem::path& model) {
    ::testing::internal::CaptureStderr(); // the library explains its refusal there
    try {
        DeepFilterEngine engine(model, 100.0f);
    } catch (const EngineError& error) {
        ::testing::internal::GetCapturedStderr();
        return error.kind();
    }
    ::testing::internal::GetCapturedStderr();
    ADD_FAILURE() << model << " was accepted";
    // Reached only when the model was accepted; no caller expects this case, so its check fails as
    // well.
    return EngineError::Case::couldNotExport;
}

} // namespace

TEST(DeepFilterEngine, MissingOrUnusableModels) {
    test::TempDir dir;
    EXPECT_EQ(failureOf(dir / "missing.tar.gz"), EngineError::Case::modelMissing);
    EXPECT_STREQ(EngineError::modelMissing().what(), "Vantor's noise-removal model is missing from the app.");

    const std::string shipped = readAll(shippedModel());
    std::string corrupted = shipped;
    // Inverts 64 bytes from a third of the way in, keeping the length and the archive's opening
    // bytes intact.
    for (std::size_t i = shipped.size() / 3; i < shipped.size() / 3 + 64; ++i)
        corrupted[i] = static_cast<char>(~corrupted[i]);
    std::string random(1 << 16, '\0');
    std::uint32_t x = 12345;
    for (auto& c : random) {
        // A fixed-seed xorshift generator, so the random file is the same on every run.
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    writeModel(dir / "empty.tar.gz", "");
    writeModel(dir / "random.tar.gz", random);
    writeModel(dir / "truncated.tar.gz", shipped.substr(0, shipped.size() * 2 / 3));
    writeModel(dir / "header-only.tar.gz", shipped.substr(0, 10));
    writeModel(dir / "corrupted.tar.gz", corrupted);
    std::filesystem::create_directory(dir / "folder.tar.gz");
    for (const char* name : {"empty.tar.gz", "random.tar.gz", "truncated.tar.gz", "header-only.tar.gz",
                             "corrupted.tar.gz", "folder.tar.gz"})
        EXPECT_EQ(failureOf(dir / name), EngineError::Case::couldNotStart) << name;
    EXPECT_STREQ(EngineError::couldNotStart().what(), "Vantor couldn't start its noise-removal engine.");
}

namespace {

// Values 0.001 × (i mod 997) − 0.4 lie between −0.4 and 0.596 and repeat every 997 samples, a
// period that does not line up with 480-sample frames, so a shifted or misplaced frame changes the
// output.
std::vector<float> filterRamp(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = 0.001f * static_cast<float>(i % 997) - 0.4f;
    return out;
}

} // namespace

// With a 0 dB limit the library passes every frame through untouched, so the engine's framing shows directly.
TEST(DeepFilterEngine, FramingAndLatencyRemoval) {
    DeepFilterEngine engine(shippedModel(), 0.0f);
    // The frame size that all the counts below are based on.
    ASSERT_EQ(engine.frameLength(), 480);
    std::vector<double> reports;
    const Progress progress = [&](double f) { reports.push_back(f); };

    // Empty input gives empty output and no reports, not even 0.
    EXPECT_TRUE(engine.clean({}, progress).empty());
    EXPECT_TRUE(reports.empty());

    // One sample makes a single part-filled frame: 0 before it and 1.0 after.
    EXPECT_EQ(engine.clean(std::vector<float>{0.5f}, progress).size(), 1u);
    EXPECT_EQ(reports, (std::vector<double>{0.0, 1.0}));

    // Below 0.01 dB the library passes its input through with no delay, so there is none to remove: the
    // output is the input, to the sample, up to its last one.
    for (float limit : {0.0f, 0.009f, -0.005f}) {
        DeepFilterEngine passThrough(shippedModel(), limit);
        EXPECT_EQ(passThrough.latency(), 0) << limit;
        const auto input = filterRamp(5000);
        EXPECT_EQ(passThrough.clean(input), input) << limit;
    }
    // From 0.01 dB on it cleans, with its usual delay.
    EXPECT_EQ(DeepFilterEngine(shippedModel(), 0.01f).latency(), DeepFilterEngine::latencySamples);
    EXPECT_EQ(DeepFilterEngine(shippedModel(), 100.0f).latency(), DeepFilterEngine::latencySamples);

    // 48,000 samples are exactly 100 frames of the pass-through: no 101st frame (which would report 100/101).
    reports.clear();
    engine.clean(filterRamp(48000), progress);
    EXPECT_EQ(reports, (std::vector<double>{0.0, 1.0}));
    reports.clear();
    // 250 frames: reports before frames 0, 100 and 200 give 0, 100/250 = 0.4 and 200/250 = 0.8,
    // then 1.0.
    engine.clean(filterRamp(250 * 480), progress);
    EXPECT_EQ(reports, (std::vector<double>{0.0, 0.4, 0.8, 1.0}));
    // With the delay, 46,560 + 1,440 samples are the 100 frames.
    DeepFilterEngine cleaning(shippedModel(), 100.0f);
    reports.clear();
    // One more input sample would need a 101st frame and add a report of 100/101.
    cleaning.clean(filterRamp(46560), progress);
    EXPECT_EQ(reports, (std::vector<double>{0.0, 1.0}));
}

TEST(DeepFilterEngine, CancellationEndsTheRunAtTheNextHundredthFrame) {
    DeepFilterEngine engine(shippedModel(), 0.0f);
    std::stop_source stop;
    // Stopped before the call: the check comes before the first report, so it throws with no
    // report at all.
    stop.request_stop();
    int calls = 0;
    const Progress count = [&](double) { ++calls; };
    EXPECT_THROW(engine.clean(filterRamp(48000), count, stop.get_token()), Cancelled);
    EXPECT_EQ(calls, 0);

    std::stop_source later;
    std::vector<double> reports;
    const Progress cancelOnFirst = [&](double f) {
        reports.push_back(f);
        // The stop comes after the report at frame 0; the next check, at frame 100 of 250, throws
        // before a second report.
        later.request_stop();
    };
    EXPECT_THROW(engine.clean(filterRamp(480 * 250), cancelOnFirst, later.get_token()), Cancelled);
    EXPECT_EQ(reports, std::vector<double>{0.0});
}

// The engine hands the library runs of frames; the result must be what single frames give, shifted by
// the latency, also for a length that leaves a part-filled last frame.
TEST(DeepFilterEngine, MatchesTheLibraryFrameByFrame) {
    auto input = test::synthesizeSpeech("Runs of frames, cleaned together.");
    if (input.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    // Rounds down to whole frames, then adds 123 samples.
    input.resize(input.size() / 480 * 480 + 123); // a part-filled last frame
    std::uint32_t x = 777;
    for (auto& v : input) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // Halves the speech and adds uniform noise within ±0.02 from the xorshift, giving the
        // model something to remove.
        v = 0.5f * v + 0.02f * (static_cast<float>(x) / 4294967295.0f * 2.0f - 1.0f);
    }
    DeepFilterEngine engine(shippedModel(), 100.0f);
    const auto cleaned = engine.clean(input);

    // The reference uses the C API directly with the same archive and the same 100 dB limit.
    DFState* state = df_create(shippedModel().c_str(), 100.0f, nullptr);
    ASSERT_NE(state, nullptr);
    std::vector<float> padded(input);
    // Zero-pads by the 1,440-sample delay and rounds up to whole frames: for 480k + 123 samples
    // that is k + 4 frames, since 123 + 1,440 = 1,563 needs four.
    padded.resize((input.size() + 1440 + 479) / 480 * 480, 0.0f);
    std::vector<float> expected(padded.size());
    for (std::size_t at = 0; at < padded.size(); at += 480)
        df_process_frame(state, padded.data() + at, expected.data() + at);
    df_free(state);

    ASSERT_EQ(cleaned.size(), input.size());
    float peak = 0.0f, worst = 0.0f;
    for (std::size_t i = 0; i < input.size(); ++i) {
        // The library's output lags its input by 1,440 samples, so input sample i lines up with
        // expected[i + 1440].
        peak = std::max(peak, std::fabs(expected[i + 1440]));
        worst = std::max(worst, std::fabs(cleaned[i] - expected[i + 1440]));
    }
    // A peak above 0.1 shows the reference is not silent, and the allowed error scales with that
    // peak.
    EXPECT_GT(peak, 0.1f);
    EXPECT_LE(worst, 1e-4f * peak);
}
