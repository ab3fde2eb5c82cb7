#include "DeepFilterTestSupport.hpp"

#include <gtest/gtest.h>

using namespace oskel;
using df::logging::DfLogMessage;
using df::logging::Level;

namespace {

const std::string config = test::modelConfig();

std::string text(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool logged(const std::vector<DfLogMessage>& log, Level level, const std::string& message) {
    return std::any_of(log.begin(), log.end(),
                       [&](const DfLogMessage& m) { return m.level == level && m.message == message; });
}

std::string errorOf(const std::filesystem::path& archive) {
    try {
        df::DfParams::load(archive);
    } catch (const df::DfError& error) {
        return error.what();
    }
    return "no error";
}

} // namespace

TEST(ModelArchive, EntriesCountByTheirLastPathComponent) {
    test::TempDir dir;
    for (const std::string prefix : {"", "tmp/export/"}) {
        const auto stage = dir / ("stage" + std::to_string(prefix.size()));
        test::writeFile(stage / (prefix + "enc.onnx"), "ENC");
        test::writeFile(stage / (prefix + "erb_dec.onnx"), "ERB");
        test::writeFile(stage / (prefix + "df_dec.onnx"), "DF");
        test::writeFile(stage / (prefix + "config.ini"), config);
        test::writeFile(stage / (prefix + "version.txt"), "DeepFilterNet3 v1");
        test::writeFile(stage / (prefix + "LICENSE"), "text");
        const auto archive = test::packTarGz(
            stage,
            prefix.empty() ? "enc.onnx erb_dec.onnx df_dec.onnx config.ini version.txt LICENSE" : "tmp",
            dir / "model.tar.gz");
        test::drainLibraryLog();

        const auto params = df::DfParams::load(archive);
        EXPECT_EQ(text(params.enc), "ENC");
        EXPECT_EQ(text(params.erbDec), "ERB");
        EXPECT_EQ(text(params.dfDec), "DF");
        ASSERT_NE(params.config.section("df"), nullptr);
        EXPECT_EQ(params.config.section("df")->at("hop_size"), "480");

        const auto log = test::drainLibraryLog();
        EXPECT_TRUE(logged(log, Level::info, "Loading model with id: DeepFilterNet3 v1"));
        EXPECT_TRUE(
            logged(log, Level::warn, "Found non-matching item in model tar file: \"" + prefix + "LICENSE\""));
        EXPECT_EQ(logged(log, Level::warn, "Found non-matching item in model tar file: \"tmp/export/\""),
                  !prefix.empty());
        EXPECT_EQ(log.front().module, std::optional<std::string>("df::network"));
    }
}

TEST(ModelArchive, MissingEntriesAreLeftToTheNetworkSetUp) {
    test::TempDir dir;
    test::writeFile(dir / "stage/config.ini", config);
    const auto params = df::DfParams::load(test::packTarGz(dir / "stage", "config.ini", dir / "m.tar.gz"));
    EXPECT_TRUE(params.enc.empty());
    EXPECT_TRUE(params.dfDec.empty());
    try {
        df::DfNetwork::create(params, {});
        FAIL() << "built networks from nothing";
    } catch (const df::DfError& error) {
        EXPECT_NE(std::string(error.what()).find("encoder"), std::string::npos) << error.what();
    }
}

TEST(ModelArchive, ReadingFailures) {
    test::TempDir dir;
    test::writeFile(dir / "bad-version/version.txt", "id \xff\xfe");
    test::writeFile(dir / "bad-config/config.ini", "[df\nsr = 1\n");
    test::writeFile(dir / "empty", "");
    test::writeFile(dir / "random", test::readFile(test::shippedModel()).substr(5000, 4096)); // no header
    const auto shipped = test::readFile(test::shippedModel());
    test::writeFile(dir / "truncated.tar.gz", shipped.substr(0, shipped.size() / 2));
    std::string corrupted = shipped;
    for (std::size_t i = corrupted.size() / 3; i < corrupted.size() / 3 + 64; ++i)
        corrupted[i] = static_cast<char>(~corrupted[i]);
    test::writeFile(dir / "corrupted.tar.gz", corrupted);

    const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
        {dir / "missing.tar.gz", "Could not open model tar file.: No such file or directory"},
        {dir.path(), "Could not open model tar file.: Is a directory"},
        {test::packTarGz(dir / "bad-version", "version.txt", dir / "v.tar.gz"), "Could not read version.txt"},
        {test::packTarGz(dir / "bad-config", "config.ini", dir / "c.tar.gz"),
         "Could not load config from tar file."},
        {dir / "empty", "Could not"},
        {dir / "random", "Could not"},
        {dir / "truncated.tar.gz", "Could not read model tar entry"},
        {dir / "corrupted.tar.gz", "Could not open model tar entry.: damaged gzip data"},
    };
    for (const auto& [archive, expected] : cases)
        EXPECT_TRUE(errorOf(archive).starts_with(expected)) << archive << ": " << errorOf(archive);
}
