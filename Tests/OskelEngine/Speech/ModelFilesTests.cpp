// The speech model's files: read from the archive once, then from a checked copy in the cache, and never
// from a copy that fails its checks.
#include "Speech/ModelFiles.hpp"
#include "TestSupport.hpp"
#include "Values/Cancellation.hpp"
#include "Values/EngineError.hpp"
#include "WorkWait.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace oskel {
namespace {

namespace fs = std::filesystem;
using whisper::ModelFiles;

constexpr std::string_view folder = "package/models/m/";

class ModelFilesTest : public ::testing::Test {
protected:
    void SetUp() override { pack(1, archive); }

    // An archive holding a small text file, a larger binary one, an empty one and a file outside the folder.
    void pack(unsigned seed, const fs::path& to) {
        expected.clear();
        std::mt19937 random(seed);
        std::string binary(300000, '\0');
        for (auto& c : binary)
            c = char(random());
        expected["config.json"] = "{\"seed\": " + std::to_string(seed) + "}";
        expected["onnx/graph.onnx"] = binary;
        expected["empty.txt"] = "";
        const auto tree = dir / "tree";
        fs::remove_all(tree);
        for (const auto& [name, data] : expected) {
            fs::create_directories((tree / folder / name).parent_path());
            test::writeFile(tree / folder / name, data);
        }
        test::writeFile(tree / "package/outside.txt", "not in the folder");
        fs::remove(to);
        test::packTarGz(tree, "package", to);
    }

    std::vector<fs::path> copyFiles(const fs::path& in = {}) const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(in.empty() ? copies : in, ec))
            out.push_back(entry.path());
        return out;
    }

    void expectTheFiles(const ModelFiles& files) const {
        for (const auto& [name, data] : expected)
            EXPECT_EQ(std::string(files.text(name)), data) << name;
        EXPECT_THROW(files.file("../outside.txt"), EngineError);
        EXPECT_THROW(files.file("missing.json"), EngineError);
    }

    test::TempDir dir;
    fs::path archive = dir / "model.tgz";
    fs::path copies = dir / "copies";
    std::map<std::string, std::string> expected;
};

TEST_F(ModelFilesTest, FirstReadInflatesAndLeavesACopyTheNextReadUses) {
    const auto first = ModelFiles::read(archive, folder, copies);
    EXPECT_FALSE(first.fromCopy());
    expectTheFiles(first);
    ASSERT_EQ(copyFiles().size(), 1u);
    for (int i = 0; i < 2; ++i) {
        const auto next = ModelFiles::read(archive, folder, copies);
        EXPECT_TRUE(next.fromCopy());
        expectTheFiles(next);
    }
    // A copy made for one folder of the archive is not another folder's.
    const auto whole = ModelFiles::read(archive, "package/", copies);
    EXPECT_FALSE(whole.fromCopy());
    EXPECT_EQ(std::string(whole.text("outside.txt")), "not in the folder");
}

// Rewrites a copy's number at `at` and mends the trailing checksum, so only the other checks can catch it.
void patchNumber(std::string& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
    const auto crc = std::uint32_t(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size() - sizeof(std::uint32_t))));
    std::memcpy(bytes.data() + bytes.size() - sizeof crc, &crc, sizeof crc);
}

TEST_F(ModelFilesTest, DamagedOrForeignCopiesAreNotTrustedAndAreMadeAgain) {
    ModelFiles::read(archive, folder, copies);
    ASSERT_EQ(copyFiles().size(), 1u);
    const auto copy = copyFiles().front();
    const std::string good = test::readFile(copy);
    // The copy of another archive, to be put under this archive's name.
    const auto mine = expected;
    pack(2, dir / "other.tgz");
    expected = mine;
    ModelFiles::read(dir / "other.tgz", folder, dir / "other");
    ASSERT_EQ(copyFiles(dir / "other").size(), 1u);
    const std::string foreign = test::readFile(copyFiles(dir / "other").front());

    struct Case {
        const char* name;
        std::function<std::string()> bytes;
    };
    const Case cases[] = {
        {"a byte flipped inside a file",
         [&] {
             auto b = good;
             b[b.size() / 2] ^= 0x10;
             return b;
         }},
        {"the checksum flipped",
         [&] {
             auto b = good;
             b.back() ^= 0x01;
             return b;
         }},
        {"cut short by a byte", [&] { return good.substr(0, good.size() - 1); }},
        {"cut to its first bytes", [&] { return good.substr(0, 3); }},
        {"empty", [] { return std::string(); }},
        {"another archive's copy", [&] { return foreign; }},
        // Behind the checksum: the archive's size, and a file count past the end.
        {"the archive's size changed",
         [&] {
             auto b = good;
             patchNumber(b, 8, 12345);
             return b;
         }},
        {"the file count raised",
         [&] {
             auto b = good;
             patchNumber(b, 8 + 8 + 4 + 4 + folder.size(), 4);
             return b;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(copy, c.bytes());
        const auto read = ModelFiles::read(archive, folder, copies);
        EXPECT_FALSE(read.fromCopy());
        expectTheFiles(read);
        EXPECT_TRUE(test::readFile(copy) == good) << "the copy is made again";
        EXPECT_TRUE(ModelFiles::read(archive, folder, copies).fromCopy());
    }
}

TEST_F(ModelFilesTest, ANewArchiveGetsItsOwnCopyAndTheOldOneGoes) {
    ModelFiles::read(archive, folder, copies);
    const auto old = copyFiles();
    pack(3, archive);
    const auto read = ModelFiles::read(archive, folder, copies);
    EXPECT_FALSE(read.fromCopy());
    expectTheFiles(read);
    const auto now = copyFiles();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now, old);
    EXPECT_TRUE(ModelFiles::read(archive, folder, copies).fromCopy());
}

TEST_F(ModelFilesTest, BytesKeptThroughTheOwnerStayAsCheckedWhenTheCopyIsReplacedOrDeleted) {
    ModelFiles::read(archive, folder, copies);
    const std::string graph = expected["onnx/graph.onnx"];
    std::shared_ptr<const void> owner;
    std::span<const std::byte> kept;
    {
        const auto read = ModelFiles::read(archive, folder, copies);
        ASSERT_TRUE(read.fromCopy());
        owner = read.owner();
        kept = read.file("onnx/graph.onnx");
    }
    // A new archive writes its own copy and drops this one; then the whole folder goes.
    pack(4, archive);
    EXPECT_FALSE(ModelFiles::read(archive, folder, copies).fromCopy());
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(kept.data()), kept.size()), graph);
    fs::remove_all(copies);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.data()), kept.size()), graph);
}

TEST_F(ModelFilesTest, ACacheThatCantBeWrittenOnlyCostsTheInflating) {
    test::writeFile(copies, "a file where the folder would be");
    for (int i = 0; i < 2; ++i) {
        const auto read = ModelFiles::read(archive, folder, copies);
        EXPECT_FALSE(read.fromCopy());
        expectTheFiles(read);
    }
}

// A quit stops the inflating or the copy's writing, and leaves no copy, whole or half, behind.
TEST_F(ModelFilesTest, AStoppedReadLeavesNoCopy) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(ModelFiles::read(archive, folder, copies, stop.get_token()), Cancelled);
    EXPECT_TRUE(copyFiles().empty());
    // The next read makes its copy as ever.
    expectTheFiles(ModelFiles::read(archive, folder, copies, std::stop_source().get_token()));
    EXPECT_EQ(copyFiles().size(), 1u);
}

TEST_F(ModelFilesTest, AMissingOrBrokenArchiveCantStart) {
    EXPECT_THROW(ModelFiles::read(dir / "none.tgz", folder, copies), EngineError);
    test::writeFile(dir / "broken.tgz", "not an archive at all");
    EXPECT_THROW(ModelFiles::read(dir / "broken.tgz", folder, copies), EngineError);
    EXPECT_TRUE(copyFiles().empty());
}


// What lies at the copy's place and is no copy of a copy's size is never opened for long or mapped: a FIFO
// waited for a writer, a link to /dev/zero or a huge file was read in whole. The archive is inflated instead
// and a real copy takes that place.
TEST_F(ModelFilesTest, SomethingOtherThanACopyAtItsPlaceIsNeitherWaitedOnNorMapped) {
    ModelFiles::read(archive, folder, copies);
    ASSERT_EQ(copyFiles().size(), 1u);
    const fs::path copy = copyFiles().front();
    const std::string good = test::readFile(copy);
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", copy); }},
        {"a file of 256 MB",
         [&] {
             test::writeFile(copy, good);
             fs::resize_file(copy, std::uintmax_t{256} << 20);
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        fs::remove(copy);
        make();
        auto reading =
            std::async(std::launch::async, [&] { return ModelFiles::read(archive, folder, copies); });
        // Inflating the archive is real work: the limit only guards against a wait for a writer.
        if (reading.wait_for(test::workWait) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting for the model's files";
            const int writer = ::open(copy.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        const ModelFiles read = reading.get();
        EXPECT_FALSE(read.fromCopy());
        expectTheFiles(read);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
        EXPECT_TRUE(test::readFile(copy) == good) << "the copy is made again";
    }
}

} // namespace
} // namespace oskel
