/*
 * Tests that model lookup tries the bundle's resources folder first, then a path from the
 * environment, then the source tree's Vendor folder, and that only existence decides which one
 * wins. It also tests how Bundle::main() and ModelLocator::modelURL read OSKEL_MODEL_PATH,
 * VANTOR_RESOURCES and OSKEL_NO_DEVELOPMENT_MODEL. Finally it tests that writeFileAtomically
 * replaces a file's whole content, leaves no extra entries behind, and throws fs::filesystem_error
 * when it cannot write.
 */
#include "AtomicFile.hpp"
#include "ModelLocator.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace oskel;
namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders and writes one byte, so the path exists; the content never
// matters to the locator.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

} // namespace

TEST(ModelLocator, SearchesBundleThenEnvironmentThenSourceTree) {
    test::TempDir dir;
    Bundle bundle{dir / "resources"};
    fs::path inBundle = dir / "resources" / "DeepFilterNet3_onnx.tar.gz";
    fs::path fromEnv = dir / "elsewhere" / "model.tar.gz";
    fs::path inVendor = dir / "src" / "Vendor" / "DeepFilterNet3_onnx.tar.gz";
    // The candidate list is rebuilt on every call, so each later touch is seen; a null env stands
    // for the variable being unset.
    auto find = [&](const char* env) {
        return ModelLocator::firstExisting(ModelLocator::candidates(bundle, env, dir / "src" / "Vendor"));
    };

    // Nothing has been created yet, so no candidate exists.
    EXPECT_EQ(find(nullptr), std::nullopt);
    touch(inVendor);
    EXPECT_EQ(find(nullptr), inVendor);
    EXPECT_EQ(find(""), inVendor);                                // empty value ignored
    EXPECT_EQ(find(fromEnv.c_str()), inVendor);                   // points nowhere: skipped
    touch(fromEnv);
    EXPECT_EQ(find(fromEnv.c_str()), fromEnv);
    touch(inBundle);
    // The bundle copy wins even though the environment path also exists now.
    EXPECT_EQ(find(fromEnv.c_str()), inBundle);

    // A folder at the path counts as present; only existence is checked.
    EXPECT_EQ(ModelLocator::firstExisting(ModelLocator::candidates(Bundle{}, dir.path().c_str(), std::nullopt)), dir.path());
}

TEST(ModelLocator, MainLookupHonoursBundleAndEnvironment) {
    test::TempDir dir;
    touch(dir / "share" / "DeepFilterNet3_onnx.tar.gz");
    touch(dir / "env.tar.gz");
    {
        // Both variables are held only inside these braces, for the three checks below.
        test::ScopedEnv env("OSKEL_MODEL_PATH", (dir / "env.tar.gz").c_str());
        test::ScopedEnv resources("VANTOR_RESOURCES", (dir / "share").c_str());
        EXPECT_EQ(Bundle::main().resourcesFolder, dir / "share");
        EXPECT_EQ(ModelLocator::modelURL(Bundle::main()), dir / "share" / "DeepFilterNet3_onnx.tar.gz");
        // An empty Bundle has no resources folder, so the environment path is the first one that
        // exists.
        EXPECT_EQ(ModelLocator::modelURL(Bundle{}), dir / "env.tar.gz");
    }
    test::ScopedEnv env("OSKEL_MODEL_PATH", nullptr);
    // The development copy in Vendor/ is the last resort.
    EXPECT_EQ(ModelLocator::modelURL(Bundle{dir / "nothing-here"}),
              fs::path(OSKEL_SOURCE_DIR) / "Vendor" / "DeepFilterNet3_onnx.tar.gz");
    // ... unless the build is to behave as if installed without a model.
    test::ScopedEnv noDevelopmentModel("OSKEL_NO_DEVELOPMENT_MODEL", "1");
    // With the development fallback turned off and no bundle copy, nothing is found.
    EXPECT_EQ(ModelLocator::modelURL(Bundle{dir / "nothing-here"}), std::nullopt);
    EXPECT_EQ(ModelLocator::modelURL(Bundle{dir / "share"}), dir / "share" / "DeepFilterNet3_onnx.tar.gz");
}

TEST(AtomicFile, ReplacesWholeFilesAndLeavesNoTemporaries) {
    test::TempDir dir;
    auto target = dir / "sessions.json";
    writeFileAtomically(target, std::string_view("first"));
    writeFileAtomically(target, std::string_view("second"));
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "second");
    // Exactly one entry remains in the folder, so no temporary file survived either write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A missing parent folder is not created; the write throws instead.
    EXPECT_THROW(writeFileAtomically(dir / "missing" / "x.json", std::string_view("x")), fs::filesystem_error);
    // Read and execute without write keeps the folder listable but stops new files, so the
    // replacement cannot be made.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) { // root writes anyway
        EXPECT_THROW(writeFileAtomically(target, std::string_view("third")), fs::filesystem_error);
    }
    // Write permission is restored so the temporary folder and its file can be removed.
    fs::permissions(dir.path(), fs::perms::owner_all);
}
