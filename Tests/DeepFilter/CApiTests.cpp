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
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    float in[480] = {}, out[480];
    EXPECT_DEATH(df_get_frame_length(nullptr), "Invalid pointer");
    EXPECT_DEATH(df_process_frame(nullptr, in, out), "Invalid pointer");
}
