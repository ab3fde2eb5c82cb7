/*
 * Tests the C interface: df_create returning null with its reason on standard error, null handles
 * ending the process, and runs of frames through df_process_frames matching single
 * df_process_frame calls on the shipped model. create captures standard error around df_create
 * alone, so each case checks only that call's text.
 */
#include "DeepFilterTestSupport.hpp"
#include "capi/deep_filter.h"

#include <gtest/gtest.h>

using namespace oskel;

namespace {

// df_create's result and what it wrote to standard error.
std::pair<DFState*, std::string> create(const std::string& path, const char* level = nullptr) {
    testing::internal::CaptureStderr();
    DFState* state = df_create(path.c_str(), 100.0f, level);
    return {state, testing::internal::GetCapturedStderr()};
}

} // namespace

TEST(CInterface, CreateReturnsNullWithTheReasonOnStandardError) {
    test::TempDir dir;
    test::writeFile(dir / "stage/config.ini", test::modelConfig());
    const auto configOnly = test::packTarGz(dir / "stage", "config.ini", dir / "config-only.tar.gz");
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {(dir / "missing.tar.gz").string(),
         {"Could not load model from path", "Could not open model tar file."}},
        {dir.path().string(), {"Could not load model from path", "Is a directory"}},
        {configOnly.string(), {"Could not initialize DeepFilter runtime.", "encoder"}},
        {"/tmp/model\xff.tar.gz", {"Could not parse model_path"}},
    };
    for (const auto& [path, texts] : cases) {
        const auto [state, err] = create(path);
        EXPECT_EQ(state, nullptr) << path;
        for (const auto& text : texts)
            EXPECT_NE(err.find(text), std::string::npos) << path << ": " << err;
    }
}

TEST(CInterface, NullHandleEndsTheProcess) {
    // The threadsafe style re-runs the test binary for each death check instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    float in[480] = {}, out[480];
    EXPECT_DEATH(df_get_frame_length(nullptr), "Invalid pointer");
    EXPECT_DEATH(df_process_frame(nullptr, in, out), "Invalid pointer");
    EXPECT_DEATH(df_process_frames(nullptr, in, out, 1), "Invalid pointer");
    EXPECT_DEATH(df_get_block_length(nullptr), "Invalid pointer");
}

TEST(CInterface, RunsOfFramesMatchSingleFrames) {
    const auto input = test::speechWithSilences();
    if (input.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    const auto path = test::shippedModel().string();
    // Two independent states, so each starts from fresh history.
    DFState* single = df_create(path.c_str(), 100.0f, nullptr);
    DFState* runs = df_create(path.c_str(), 100.0f, nullptr);
    ASSERT_TRUE(single && runs);
    EXPECT_EQ(df_get_block_length(runs), df::onnxBlockFrames);
    // At most 250 hops keep the run short.
    const std::size_t hops = std::min<std::size_t>(input.size() / 480, 250);
    std::vector<float> expected(hops * 480), actual(hops * 480, 7.0f);
    std::vector<float> lsnrs(hops);
    for (std::size_t h = 0; h < hops; ++h)
        lsnrs[h] = df_process_frame(single, input.data() + h * 480, expected.data() + h * 480);

    // A count of zero returns NaN and leaves the output untouched.
    EXPECT_TRUE(std::isnan(df_process_frames(runs, input.data(), actual.data(), 0)));
    EXPECT_EQ(actual[0], 7.0f); // nothing written
    std::size_t done = 0;
    // Each count is cut to the hops left, and the loop stops once none remain. With 250 hops,
    // 1+2+5+16+17 = 41 are done before 300 is cut to 209.
    for (std::size_t count : {1, 2, 5, 16, 17, 300}) {
        count = std::min(count, hops - done);
        if (count == 0) break;
        const float last =
            df_process_frames(runs, input.data() + done * 480, actual.data() + done * 480, count);
        done += count;
        // The returned value is compared with the single-frame LSNR of the run's last frame.
        EXPECT_NEAR(last, lsnrs[done - 1], 1e-3f) << done;
    }
    ASSERT_EQ(done, hops);
    EXPECT_LE(test::relativeDifference(expected, actual), 1e-4f);
    df_free(single);
    df_free(runs);
}
