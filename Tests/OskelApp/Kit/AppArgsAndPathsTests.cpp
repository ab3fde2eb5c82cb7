/*
 * Checks how the program reads its command line and where it keeps its files. `AppArgs::parse`
 * turns a list of arguments into flags, optional values and the remaining file paths, and a table
 * of cases drives it. `capturing` reads the process arguments that `setProcessArguments` sets,
 * which is shared state that a test must restore. The path tests compare each folder the program
 * and its engines use against the home folder of the test environment.
 */
#include "AppTestEnvironment.hpp"
#include "Cache/CleanedSoundStore.hpp"
#include "Cache/Paths.hpp"
#include "Engines/MossFormerEngine.hpp"
#include "Kit/AppArgs.hpp"
#include "TestSupport.hpp"

#include <QDir>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace oskel;
namespace fs = std::filesystem;

TEST(AppArgs, ExactWholeArgumentMatches) {
    using Files = std::vector<fs::path>;
    using Text = std::optional<std::string>;
    using Folder = std::optional<fs::path>;
    struct Case {
        std::vector<std::string> arguments;
        bool selfTest;
        Text finderIcon;
        bool capture;
        Folder captureFolder;
        Files files;
    };
    // Only the exact whole argument counts as a flag, so "--self-test=1", "--selftest" and
    // "-self-test" set nothing and are not taken as files either. An option with a value takes the
    // next argument; when none follows, the value stays empty, although "--capture-workspace"
    // still turns capturing on. Unknown dash arguments are dropped, and plain names keep their
    // order and spaces.
    const Case cases[] = {
        {{}, false, {}, false, {}, {}},
        {{"--self-test"}, true, {}, false, {}, {}},
        {{"take.wav", "--self-test"}, true, {}, false, {}, Files{"take.wav"}},
        {{"--self-test=1", "--selftest", "-self-test"}, false, {}, false, {}, {}},
        {{"--show-finder-icon", "ocean"}, false, "ocean", false, {}, {}},
        {{"--show-finder-icon"}, false, {}, false, {}, {}}, // no value: ignored
        {{"--capture-workspace", "/tmp/shots", "a.m4a"},
         false,
         {},
         true,
         fs::path("/tmp/shots"),
         Files{"a.m4a"}},
        {{"a.m4a", "--capture-workspace"}, false, {}, true, {}, Files{"a.m4a"}},
        {{"one.wav", "two words.mov", "-platform", "--unknown"},
         false,
         {},
         false,
         {},
         Files{"one.wav", "two words.mov"}},
    };
    for (const auto& c : cases) {
        // The argument list is printed with any failure, so a failing expectation names its case.
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const AppArgs args = AppArgs::parse(c.arguments);
        EXPECT_EQ(args.selfTest, c.selfTest);
        EXPECT_EQ(args.finderIcon, c.finderIcon);
        EXPECT_EQ(args.capture, c.capture);
        EXPECT_EQ(args.captureFolder, c.captureFolder);
        EXPECT_EQ(args.files, c.files);
    }
}

TEST(AppArgs, CapturingIsAskedAnewEachTime) {
    // The process arguments are saved and put back at the end so later tests see the real ones.
    const auto saved = AppArgs::processArguments();
    AppArgs::setProcessArguments({"take.wav"});
    EXPECT_FALSE(AppArgs::capturing());
    AppArgs::setProcessArguments({"--capture-workspace", "/tmp/shots"});
    EXPECT_TRUE(AppArgs::capturing());
    AppArgs::setProcessArguments(saved);
}

// Both sides (the engines and the application) find their folders inside the test's home.
TEST(Paths, EveryFolderLiesInsideTheTestHome) {
    const fs::path home = test::AppTestEnvironment::current().home();
    // A path is inside when its relative form neither is empty nor starts with "..". For example,
    // with home /h, the path /h/.cache gives ".cache" (inside), and /tmp gives "../tmp" (outside).
    auto inside = [&](const fs::path& p) {
        const auto rel = p.lexically_relative(home);
        return !rel.empty() && *rel.begin() != "..";
    };
    EXPECT_EQ(Paths::preferencesFile(), home / ".config" / "com.tidewell.vantor" / "preferences.json");
    EXPECT_EQ(Paths::applicationSupport(), home / ".local" / "share" / "Vantor");
    EXPECT_EQ(Paths::caches(), home / ".cache" / "com.tidewell.vantor");
    EXPECT_EQ(CleanedSoundStore::folder(), Paths::caches() / "Cleaned");
    EXPECT_EQ(MossFormerEngine::dataFolder(), home / ".local" / "share");
    // Qt's other locations (file-dialog history and the like) land there too.
    for (auto location : {QStandardPaths::GenericConfigLocation, QStandardPaths::GenericDataLocation,
                          QStandardPaths::GenericCacheLocation, QStandardPaths::AppConfigLocation})
        EXPECT_TRUE(inside(QStandardPaths::writableLocation(location).toStdString()))
            << QStandardPaths::writableLocation(location).toStdString();
    // The temporary folder follows Qt's temp path and is not moved under home.
    EXPECT_EQ(Paths::temporary(), fs::path(QDir::tempPath().toStdString()));
}
