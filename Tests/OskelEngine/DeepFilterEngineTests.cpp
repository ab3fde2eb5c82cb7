/*
 * Checks the errors raised when the noise-removal engine is built from a model archive it cannot
 * use. A path with nothing at it gives modelMissing. An empty file, random bytes, a truncated or
 * header-only copy of the shipped archive, a copy with flipped bytes, and a folder bearing the
 * archive's name all give couldNotStart. The damaged files are derived from the archive kept in
 * the source tree, and the user-facing text of both errors is pinned.
 */
#include "DeepFilterEngine.hpp"
#include "EngineError.hpp"
#include "TestSupport.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace oskel;

namespace {

std::filesystem::path shippedModel() { return test::sourceDir() / "Vendor" / "DeepFilterNet3_onnx.tar.gz"; }

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const std::filesystem::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Returns the kind of EngineError the constructor throws; the library's stderr output is captured
// and dropped either way.
EngineError::Case failureOf(const std::filesystem::path& model) {
    testing::internal::CaptureStderr(); // the library explains its refusal there
    try {
        DeepFilterEngine engine(model, 100.0f);
    } catch (const EngineError& error) {
        testing::internal::GetCapturedStderr();
        return error.kind();
    }
    testing::internal::GetCapturedStderr();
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
    for (std::size_t i = shipped.size() / 3; i < shipped.size() / 3 + 64; ++i) corrupted[i] = static_cast<char>(~corrupted[i]);
    std::string random(1 << 16, '\0');
    std::uint32_t x = 12345;
    for (auto& c : random) {
        // A fixed-seed xorshift generator, so the random file is the same on every run.
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    write(dir / "empty.tar.gz", "");
    write(dir / "random.tar.gz", random);
    write(dir / "truncated.tar.gz", shipped.substr(0, shipped.size() * 2 / 3));
    write(dir / "header-only.tar.gz", shipped.substr(0, 10));
    write(dir / "corrupted.tar.gz", corrupted);
    std::filesystem::create_directory(dir / "folder.tar.gz");
    for (const char* name :
         {"empty.tar.gz", "random.tar.gz", "truncated.tar.gz", "header-only.tar.gz", "corrupted.tar.gz", "folder.tar.gz"})
        EXPECT_EQ(failureOf(dir / name), EngineError::Case::couldNotStart) << name;
    EXPECT_STREQ(EngineError::couldNotStart().what(), "Vantor couldn't start its noise-removal engine.");
}
