/*
 * Tests df::DfParams::load on gzip-compressed tar model archives: which entries it keeps, what it
 * logs, and the exact errors it throws for unreadable, oversized or duplicated entries. Archives
 * come either from test::packTarGz over a staged directory or from writeArchive. writeArchive
 * streams entries through libarchive, so huge zero-filled entries need no memory. errorOf turns a
 * load into its error text, and logged searches the drained library log. peakKilobytes reads the
 * process's peak memory so a test can bound what a refused entry cost.
 */
#include "DeepFilterTestSupport.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>

using namespace oskel;
using df::logging::DfLogMessage;
using df::logging::Level;

namespace {

// Shared model configuration text, built once at static initialisation and written into archives
// as config.ini.
const std::string config = test::modelConfig();

// Views a loaded entry's bytes as a string so contents compare directly with literals such as
// "ENC". The length comes from the vector, so embedded zero bytes are kept.
std::string text(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// True when any drained message has exactly this level and exactly this text; there is no
// substring match.
bool logged(const std::vector<DfLogMessage>& log, Level level, const std::string& message) {
    return std::any_of(log.begin(), log.end(),
                       [&](const DfLogMessage& m) { return m.level == level && m.message == message; });
}

// Returns what() of the DfError thrown while loading, or "no error" when loading succeeds.
std::string errorOf(const std::filesystem::path& archive) {
    try {
        df::DfParams::load(archive);
    } catch (const df::DfError& error) {
        return error.what();
    }
    return "no error";
}

// One entry of an archive written by libarchive: its path, its size and what fills it (zeros when empty).
struct Entry {
    std::string path;
    std::string content;
    std::uint64_t zeros = 0; // this many zero bytes instead of content, written in pieces
};

// A gzip-compressed tar written entry by entry, so entries far larger than memory cost only their
// compression (at the fastest level).
std::filesystem::path writeArchive(const std::filesystem::path& file, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
    // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
    // A failed open is reported, but writing carries on.
    EXPECT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    // One mebibyte of zeros reused for every piece, so a 256 MB entry is written as 256 pieces of
    // this buffer.
    const std::vector<char> zeros(1 << 20, 0);
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // A nonzero zeros count wins over content. The size set in the header must equal the bytes
        // written after it; for example, zeros = 256 << 20 gives 268435456.
        const std::uint64_t size = item.zeros ? item.zeros : item.content.size();
        archive_entry_set_size(entry, static_cast<la_int64_t>(size));
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
        if (item.zeros) {
            for (std::uint64_t left = item.zeros; left > 0;) {
                // Each piece is the rest of the entry or the buffer, whichever is smaller. An
                // entry one byte past a multiple of 1 MiB therefore ends with a one-byte piece.
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
                archive_write_data(a, zeros.data(), n);
                left -= n;
            }
        } else {
            archive_write_data(a, item.content.data(), item.content.size());
        }
        // Each entry object is freed once its header and data are written.
        archive_entry_free(entry);
    }
    // Closing finishes the gzip stream; the file is complete only after this.
    archive_write_close(a);
    archive_write_free(a);
    return file;
}

// Peak resident size of this process as getrusage reports it. A peak never falls, so only growth
// between two readings says anything.
long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

TEST(ModelArchive, EntriesCountByTheirLastPathComponent) {
    test::TempDir dir;
    // The empty prefix puts files at the archive root, and the other nests them two directories
    // deep. Stage directories differ by prefix length (stage0 and stage11).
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
        // Drains earlier messages so the next drain holds only this load's log.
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
        // Only the nested layout warns about its tmp/export/ directory entry as a non-matching
        // item.
        EXPECT_EQ(logged(log, Level::warn, "Found non-matching item in model tar file: \"tmp/export/\""),
                  !prefix.empty());
        // The first message logged by the load carries the df::network module.
        EXPECT_EQ(log.front().module, std::optional<std::string>("df::network"));
    }
}

TEST(ModelArchive, MissingEntriesAreLeftToTheNetworkSetUp) {
    test::TempDir dir;
    test::writeFile(dir / "stage/config.ini", config);
    // An archive with only config.ini loads with empty network buffers. The failure comes later,
    // from DfNetwork::create, and its message names the encoder.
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
    // version.txt holds bytes that are not valid UTF-8.
    test::writeFile(dir / "bad-version/version.txt", "id \xff\xfe");
    // The section header lacks its closing bracket, so parsing the config fails.
    test::writeFile(dir / "bad-config/config.ini", "[df\nsr = 1\n");
    test::writeFile(dir / "empty", "");
    // 4096 bytes from inside the shipped archive, without the gzip header at its start.
    test::writeFile(dir / "random", test::readFile(test::shippedModel()).substr(5000, 4096)); // no header
    const auto shipped = test::readFile(test::shippedModel());
    // The first half of a valid archive, so the stream ends in the middle of an entry.
    test::writeFile(dir / "truncated.tar.gz", shipped.substr(0, shipped.size() / 2));
    std::string corrupted = shipped;
    // Inverting 64 bytes a third of the way in damages the compressed stream; the expected message
    // shows the gzip layer catches it.
    for (std::size_t i = corrupted.size() / 3; i < corrupted.size() / 3 + 64; ++i)
        corrupted[i] = static_cast<char>(~corrupted[i]);
    test::writeFile(dir / "corrupted.tar.gz", corrupted);

    // Messages are matched by prefix because their tails come from the system or libarchive. The
    // empty and random files only need some "Could not" message.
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
    // The streamed errorOf call runs only when the check fails, to show the actual message.
    for (const auto& [archive, expected] : cases)
        EXPECT_TRUE(errorOf(archive).starts_with(expected)) << archive << ": " << errorOf(archive);
}

TEST(ModelArchive, AnEntryInflatingBeyondTheBoundIsRefusedWithoutReadingIt) {
    test::TempDir dir;
    // About a megabyte of gzip that inflates to 256 MB of zeros (four times the bound) named as the encoder.
    const auto bomb = writeArchive(
        dir / "bomb.tar.gz",
        {{"config.ini", config}, {"enc.onnx", "", std::uint64_t{256} << 20}, {"df_dec.onnx", "DF"}});
    // The compressed file stays under 2 MB while its entry inflates to 256 MB.
    EXPECT_LT(std::filesystem::file_size(bomb), 2u << 20);
    // Peak taken before loading. Since the peak only rises, the later difference bounds what
    // loading newly needed.
    const long before = peakKilobytes();
    const std::string error = errorOf(bomb);
    // The refusal names the entry and the bound.
    EXPECT_EQ(error, "Could not read model tar entry \"enc.onnx\": the entry is larger than 64 MB");
    // The peak memory of this process grew by far less than the entry (not even the bound was taken).
    EXPECT_LT(peakKilobytes() - before, 32 * 1024);
}

TEST(ModelArchive, EntriesUpToTheBoundAreReadWhole) {
    test::TempDir dir;
    // An entry of exactly maxModelEntryBytes is accepted.
    const auto atBound = writeArchive(dir / "at.tar.gz", {{"erb_dec.onnx", "", df::maxModelEntryBytes}});
    const auto params = df::DfParams::load(atBound);
    EXPECT_EQ(params.erbDec.size(), df::maxModelEntryBytes);
    // Capacity equal to size shows one buffer was sized up front rather than grown while reading.
    EXPECT_EQ(params.erbDec.capacity(), df::maxModelEntryBytes); // one buffer of the exact size
    EXPECT_TRUE(std::all_of(params.erbDec.begin(), params.erbDec.end(),
                            [](std::byte b) { return b == std::byte{0}; }));

    // One byte over the bound is refused with the same message as the large entry above.
    const auto overBound =
        writeArchive(dir / "over.tar.gz", {{"erb_dec.onnx", "", df::maxModelEntryBytes + 1}});
    EXPECT_EQ(errorOf(overBound),
              "Could not read model tar entry \"erb_dec.onnx\": the entry is larger than 64 MB");
}

TEST(ModelArchive, DuplicateEntriesAreRefusedNotJoined) {
    test::TempDir dir;
    // The error names the second entry of a pair with its full path. The same last component under
    // different directories counts as a duplicate. A duplicate is still caught with another entry
    // between the two.
    const std::vector<std::pair<std::vector<Entry>, std::string>> cases = {
        {{{"enc.onnx", "ENC1"}, {"enc.onnx", "ENC2"}}, "Duplicate model tar entry \"enc.onnx\""},
        {{{"a/df_dec.onnx", "DF1"}, {"b/df_dec.onnx", "DF2"}}, "Duplicate model tar entry \"b/df_dec.onnx\""},
        {{{"config.ini", config}, {"model/config.ini", "[df]\nsr = 16000\n"}},
         "Duplicate model tar entry \"model/config.ini\""},
        {{{"version.txt", "v1"}, {"erb_dec.onnx", "ERB"}, {"version.txt", "v2"}},
         "Duplicate model tar entry \"version.txt\""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto archive = writeArchive(dir / ("dup" + std::to_string(i) + ".tar.gz"), cases[i].first);
        EXPECT_EQ(errorOf(archive), cases[i].second);
    }
    // Other files may repeat: they are skipped anyway.
    const auto params = df::DfParams::load(
        writeArchive(dir / "licences.tar.gz", {{"LICENSE", "a"}, {"x/LICENSE", "b"}, {"enc.onnx", "ENC"}}));
    EXPECT_EQ(text(params.enc), "ENC");
}
