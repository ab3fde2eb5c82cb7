// Reading the program's state files: whatever lies at their paths neither blocks the reader nor fills its
// memory, and what cannot be used is kept for the user.
#include "Media/StateFile.hpp"
#include "TestSupport.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace oskel {
namespace {

namespace fs = std::filesystem;

TEST(StateFile, ReadsOnlyRegularFilesWithinTheLimitAndNeverWaits) {
    test::TempDir dir;
    const fs::path file = dir / "state.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        StateFile::Found found;
        std::string bytes;
    };
    const Case cases[] = {
        {"nothing", [] {}, StateFile::Found::absent, ""},
        {"a small file", [&] { test::writeFile(file, "{\"a\": 1}"); }, StateFile::Found::read, "{\"a\": 1}"},
        {"an empty file", [&] { test::writeFile(file, ""); }, StateFile::Found::read, ""},
        {"a file of exactly the limit", [&] { test::writeFile(file, std::string(64, 'x')); },
         StateFile::Found::read, std::string(64, 'x')},
        {"a link to a small file",
         [&] {
             test::writeFile(dir / "target", "linked");
             fs::create_symlink(dir / "target", file);
         },
         StateFile::Found::read, "linked"},
        {"a byte over the limit", [&] { test::writeFile(file, std::string(65, 'x')); },
         StateFile::Found::refused, ""},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, StateFile::Found::refused, ""},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, StateFile::Found::refused,
         ""},
        {"a folder", [&] { fs::create_directory(file); }, StateFile::Found::refused, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        fs::remove_all(dir / "target");
        c.make();
        auto reading = std::async(std::launch::async, [&] { return StateFile::read(file, 64); });
        if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting";
            if (const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
        }
        const auto read = reading.get();
        EXPECT_EQ(read.found, c.found);
        EXPECT_EQ(read.bytes, c.bytes);
    }
}

// Only the newest copy of what could not be used is kept, always as "<name>.unreadable": they piled up (a
// 600 MB "preferences.json.unreadable-3" stayed for good).
TEST(StateFile, OnlyTheNewestOfWhatCannotBeUsedIsKeptAside) {
    test::TempDir dir;
    const fs::path file = dir / "sessions.json";
    const auto aside = [&](const char* suffix) { return fs::path(file.string() + suffix); };
    const auto copies = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path() != file) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };

    // A copy of damaged bytes is private and made once; a later damage replaces it.
    test::writeFile(file, "first");
    StateFile::keepCopy(file, "first");
    StateFile::keepCopy(file, "first");
    EXPECT_EQ(copies(), std::vector<std::string>{"sessions.json.unreadable"});
    EXPECT_EQ(fs::status(aside(".unreadable")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    StateFile::keepCopy(file, "second");
    EXPECT_EQ(test::readFile(aside(".unreadable")), "second");
    EXPECT_EQ(copies(), std::vector<std::string>{"sessions.json.unreadable"});

    // An earlier version's pile goes with the next copy; a folder of such a name is no copy and stays.
    test::writeFile(aside(".unreadable-2"), "old");
    test::writeFile(aside(".unreadable-3"), std::string(100000, 'x'));
    fs::create_directories(aside(".unreadable-5"));
    StateFile::keepCopy(file, "third");
    EXPECT_EQ(test::readFile(aside(".unreadable")), "third");
    EXPECT_EQ(copies(), (std::vector<std::string>{"sessions.json.unreadable", "sessions.json.unreadable-5"}));

    // What is moved aside is the thing at the path itself: a link stays a link, its target untouched.
    fs::remove(file);
    fs::create_symlink("/dev/zero", file);
    EXPECT_EQ(StateFile::setAside(file), aside(".unreadable"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_TRUE(fs::is_symlink(aside(".unreadable")));
    EXPECT_EQ(copies(), (std::vector<std::string>{"sessions.json.unreadable", "sessions.json.unreadable-5"}));
    EXPECT_EQ(StateFile::setAside(file), std::nullopt); // nothing left to move

    // A folder holding the first name: the copy keeps the free name it was made under.
    fs::remove(aside(".unreadable"));
    fs::create_directories(aside(".unreadable"));
    test::writeFile(file, "fourth");
    EXPECT_EQ(StateFile::setAside(file), aside(".unreadable-2"));
    EXPECT_EQ(test::readFile(aside(".unreadable-2")), "fourth");
}

} // namespace
} // namespace oskel
