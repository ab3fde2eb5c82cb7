// The engine tests' cache folder: one inside the build folder, so what the engines keep there (the speech
// model's unpacked copy) never lands in the user's own cache, and later test programs find it made.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

class CacheHome : public ::testing::Environment {
public:
    void SetUp() override {
        const auto folder = std::filesystem::path(OSKEL_BUILD_DIR) / "test-cache";
        std::filesystem::create_directories(folder);
        ::setenv("XDG_CACHE_HOME", folder.c_str(), 1);
    }
};

[[maybe_unused]] auto* const cacheHome = ::testing::AddGlobalTestEnvironment(new CacheHome);

} // namespace
