/*
 * Checks where the noise model is looked for and how files are replaced on disk. ModelLocator
 * tests build candidate lists from a bundle folder, an environment value and a source-tree folder,
 * and expect the first path that exists, whether file or folder. The AtomicFile tests cover
 * writeFileAtomically and PendingFile: whole replacement on commit, modes kept or taken from the
 * umask, error text naming the target, a killed writer, both durability settings and cancellation.
 * Each test works in its own TempDir; the tests that change process-wide state (environment,
 * umask, file-size limit, SIGXFSZ handling, folder permissions) set it back before they end.
 */
#include "Engines/ModelLocator.hpp"
#include "Media/AtomicFile.hpp"
#include "TestSupport.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace oskel;
namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders and writes one byte, so the path exists.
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
    // The environment value is passed as a raw pointer, so nullptr and an empty string both stand
    // for no usable value.
    auto find = [&](const char* env) {
        return ModelLocator::firstExisting(ModelLocator::candidates(bundle, env, dir / "src" / "Vendor"));
    };

    // Nothing exists yet, so every candidate is skipped and the result is empty.
    EXPECT_EQ(find(nullptr), std::nullopt);
    touch(inVendor);
    EXPECT_EQ(find(nullptr), inVendor);
    EXPECT_EQ(find(""), inVendor);              // empty value ignored
    // The environment path does not exist yet, so the search falls through to the source-tree
    // copy.
    EXPECT_EQ(find(fromEnv.c_str()), inVendor); // points nowhere: skipped
    touch(fromEnv);
    EXPECT_EQ(find(fromEnv.c_str()), fromEnv);
    touch(inBundle);
    // With all three present the bundle copy wins, which fixes the order as bundle, environment,
    // source tree.
    EXPECT_EQ(find(fromEnv.c_str()), inBundle);

    // A folder at the path counts as present; only existence is checked.
    EXPECT_EQ(
        ModelLocator::firstExisting(ModelLocator::candidates(Bundle{}, dir.path().c_str(), std::nullopt)),
        dir.path());
}

TEST(ModelLocator, MainLookupHonoursBundleAndEnvironment) {
    test::TempDir dir;
    touch(dir / "share" / "DeepFilterNet3_onnx.tar.gz");
    touch(dir / "env.tar.gz");
    {
        // Bundle::main() takes its resources folder from VANTOR_RESOURCES, as the next check
        // shows.
        test::ScopedEnv env("OSKEL_MODEL_PATH", (dir / "env.tar.gz").c_str());
        test::ScopedEnv resources("VANTOR_RESOURCES", (dir / "share").c_str());
        EXPECT_EQ(Bundle::main().resourcesFolder, dir / "share");
        EXPECT_EQ(ModelLocator::modelURL(Bundle::main()), dir / "share" / "DeepFilterNet3_onnx.tar.gz");
        // A default Bundle has no resources folder, so the environment path is the first that
        // exists.
        EXPECT_EQ(ModelLocator::modelURL(Bundle{}), dir / "env.tar.gz");
    }
    // Passing nullptr clears the variable for the rest of the test.
    test::ScopedEnv env("OSKEL_MODEL_PATH", nullptr);
    // The development copy in Vendor/ is the last resort.
    EXPECT_EQ(ModelLocator::modelURL(Bundle{dir / "nothing-here"}),
              fs::path(OSKEL_SOURCE_DIR) / "Vendor" / "DeepFilterNet3_onnx.tar.gz");
    // ... unless the build is to behave as if installed without a model.
    test::ScopedEnv noDevelopmentModel("OSKEL_NO_DEVELOPMENT_MODEL", "1");
    // With the development copy turned off and no bundle file, nothing is found.
    EXPECT_EQ(ModelLocator::modelURL(Bundle{dir / "nothing-here"}), std::nullopt);
    // The switch only drops the source-tree fallback; a bundle copy is still found.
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
    // Exactly one entry left means the temporary from each write was renamed or removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A missing parent folder is not created; the write fails with filesystem_error.
    EXPECT_THROW(writeFileAtomically(dir / "missing" / "x.json", std::string_view("x")),
                 fs::filesystem_error);
    // Read and search rights only, so no temporary can be made in the folder.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) { // root writes anyway
        EXPECT_THROW(writeFileAtomically(target, std::string_view("third")), fs::filesystem_error);
    }
    // Full rights back, so the TempDir can be removed.
    fs::permissions(dir.path(), fs::perms::owner_all);
}

namespace {

// Lists every entry, hidden names included, sorted so whole lists can be compared.
std::vector<std::string> modelNamesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    return st.st_mode & 07777;
}

// umask returns the mask it replaces, which the destructor puts back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

} // namespace

// Pieces of any size, across the slices handed to the disk, make the whole file; nothing shows before
// commit(), and an uncommitted file leaves nothing.
TEST(AtomicFile, AppendedPiecesMakeTheWholeFileOnCommit) {
    test::TempDir dir;
    const auto target = dir / "long.wav";
    std::ofstream(target) << "earlier";
    // 20,000,003 bytes is not a multiple of any piece size, and the pattern shifts every 65,536
    // bytes, so a misplaced slice shows.
    std::string bytes(20'000'003, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 65'536);
    {
        PendingFile file(target);
        std::size_t at = 0;
        // These pieces total 9,000,048 bytes; the remaining 10,999,955 go in 14 appends of
        // 786,432, the last being 776,339 bytes.
        for (std::size_t piece : {std::size_t{44}, std::size_t{1}, std::size_t{9'000'000}, std::size_t{3}}) {
            file.append(std::as_bytes(std::span(bytes.data() + at, piece)));
            at += piece;
        }
        for (; at < bytes.size(); at += 786'432) {
            const std::size_t n = std::min<std::size_t>(786'432, bytes.size() - at);
            file.append(std::as_bytes(std::span(bytes.data() + at, n)));
        }
        // Before commit() the target still holds its old contents.
        EXPECT_EQ(test::readFile(target), "earlier");
        file.commit();
    }
    EXPECT_TRUE(test::readFile(target) == bytes);
    {
        // Destroyed without commit(): the old file stays whole and no temporary remains.
        PendingFile abandoned(target);
        abandoned.append(std::as_bytes(std::span(bytes.data(), 1000)));
    }
    EXPECT_EQ(modelNamesIn(dir.path()), std::vector<std::string>{"long.wav"});
    EXPECT_EQ(fs::file_size(target), bytes.size());
}

TEST(AtomicFile, AReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
    test::TempDir dir;
    auto secret = dir / "secret.json";
    std::ofstream(secret) << "old";
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    auto shared = dir / "shared.json";
    std::ofstream(shared) << "old";
    fs::permissions(shared, static_cast<fs::perms>(0664));
    {
        // Under umask 022 the replaced files keep 0600 and 0664, while the new file gets 0644,
        // which is 0666 with the umask applied.
        ScopedUmask mask(022);
        writeFileAtomically(secret, std::string_view("new"));
        writeFileAtomically(shared, std::string_view("new"));
        writeFileAtomically(dir / "open.json", std::string_view("new"));
    }
    {
        // Umask 077 gives a new file 0600.
        ScopedUmask mask(077);
        writeFileAtomically(dir / "private.json", std::string_view("new"));
    }
    EXPECT_EQ(modeOf(secret), 0600u);
    EXPECT_EQ(modeOf(shared), 0664u);
    EXPECT_EQ(modeOf(dir / "open.json"), 0644u);
    EXPECT_EQ(modeOf(dir / "private.json"), 0600u);
}

TEST(AtomicFile, FailuresNameTheChosenFileAndTheSystemsReason) {
    test::TempDir dir;
    fs::create_directory(dir / "folder.json");
    struct Case {
        const char* what;
        fs::path target;
        std::size_t size;
        const char* message;
    };
    const Case cases[] = {
        {"missing folder", dir / "missing" / "x.json", 1,
         "The file \u201cx.json\u201d couldn't be saved: No such file or directory"},
        {"a directory in the way", dir / "folder.json", 1,
         "The file \u201cfolder.json\u201d couldn't be saved: Is a directory"},
        {"disk full (the file-size limit)", dir / "big.json", 100000,
         "The file \u201cbig.json\u201d couldn't be saved: File too large"},
    };
    // With SIGXFSZ ignored, writing past RLIMIT_FSIZE fails with EFBIG ("File too large") instead
    // of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rlimit small = saved;
        // A 20,000-byte limit: only the 100,000-byte case reaches it; the other two fail before
        // any data is written.
        small.rlim_cur = 20000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        try {
            writeFileAtomically(c.target, std::string(c.size, 'x'));
            ADD_FAILURE() << "no error";
        } catch (const SaveError& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.path1(), c.target);
        }
        // The limit is restored after each case, so GoogleTest's own output is not held to it.
        setrlimit(RLIMIT_FSIZE, &saved);
    }
    std::signal(SIGXFSZ, SIG_DFL);
    // After every failure no temporary is left and the directory in the way is untouched.
    EXPECT_EQ(modelNamesIn(dir.path()), std::vector<std::string>{"folder.json"});
    EXPECT_TRUE(fs::is_empty(dir / "folder.json"));
}

TEST(AtomicFile, AWriterKilledPartWayLeavesOnlyAHiddenFileOrNothing) {
    // Both ways of naming the temporary are killed part way through.
    for (auto naming : {TemporaryName::hidden, TemporaryName::noneUntilCommit}) {
        bool hidden = naming == TemporaryName::hidden;
        SCOPED_TRACE(hidden ? "hidden name" : "no name until commit");
        test::TempDir dir;
        auto target = dir / "sessions.json";
        std::ofstream(target) << "earlier";
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PendingFile file(target, naming);
            std::string half(50000, 'x');
            // Writes straight to the descriptor, so half a file is on disk when the kill comes;
            // _exit skips the parent's copied test state at exit.
            if (::write(file.fd(), half.data(), half.size()) != ssize_t(half.size())) ::_exit(2);
            char done = 1;
            // One byte on the pipe tells the parent the write is done; the child then waits to be
            // killed.
            if (::write(ready[1], &done, 1) != 1) ::_exit(2);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char done = 0;
        // Blocks until the child has written its half file.
        ASSERT_EQ(::read(ready[0], &done, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        // The hidden ".sessions.json.<uuid>.tmp" is what the kill leaves; an unnamed file leaves nothing (a
        // file system without unnamed files, unlike this one, would leave the hidden name there too).
        auto names = modelNamesIn(dir.path());
        std::erase(names, "sessions.json");
        if (hidden) {
            ASSERT_EQ(names.size(), 1u);
            EXPECT_TRUE(names[0].starts_with(".sessions.json.") && names[0].ends_with(".tmp")) << names[0];
            // 36 is the length of a UUID in its text form and 4 is ".tmp".
            EXPECT_EQ(names[0].size(), std::string(".sessions.json.").size() + 36 + 4) << names[0];
        } else {
            EXPECT_EQ(names, std::vector<std::string>{});
        }
        std::ifstream in(target);
        // The kill leaves the old contents in place.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
    }
}

// Writes that wait for the disk and writes that leave it to the kernel give the same file: the joined pieces
// across several slices, in its own mode, with no temporary left; a stop leaves the old file.
TEST(AtomicFile, EitherDurabilityReplacesTheWholeFile) {
    // Both parts span several slices, and the odd first size puts the join at an odd offset.
    std::string first(9'000'001, '\0'), second(12'000'000, '\0');
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<char>(i * 13 + i / 4096);
    for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = static_cast<char>(i * 5 + 1);
    const std::span<const std::byte> parts[] = {std::as_bytes(std::span(first)),
                                                std::as_bytes(std::span(second))};
    for (const Durability durability : {Durability::onDisk, Durability::inKernel}) {
        SCOPED_TRACE(durability == Durability::onDisk ? "on disk" : "in the kernel");
        test::TempDir dir;
        const auto target = dir / "entry.vnclean";
        std::ofstream(target) << "earlier";
        std::stop_source stop;
        // The stop token is never requested, and 0600 is asked for explicitly.
        writeFileAtomically(target, parts, stop.get_token(), 0600, durability);
        EXPECT_TRUE(test::readFile(target) == first + second);
        EXPECT_EQ(modeOf(target), 0600u);
        EXPECT_EQ(modelNamesIn(dir.path()), std::vector<std::string>{"entry.vnclean"});

        std::stop_source stopped;
        stopped.request_stop();
        const std::span<const std::byte> other[] = {std::as_bytes(std::span(second))};
        // A stop requested before writing throws Cancelled, leaving the earlier file whole and no
        // temporary behind.
        EXPECT_THROW(writeFileAtomically(target, other, stopped.get_token(), 0600, durability), Cancelled);
        EXPECT_TRUE(test::readFile(target) == first + second);
        EXPECT_EQ(modelNamesIn(dir.path()), std::vector<std::string>{"entry.vnclean"});
    }
}
