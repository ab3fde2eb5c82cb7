#include "Cache/Paths.hpp"
#include "TestSupport.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace oskel;
namespace fs = std::filesystem;

// An empty or relative XDG value counts as unset, for every base folder alike.
TEST(Paths, XdgFoldersAndTheirDefaults) {
    test::ScopedEnv home("HOME", "/home/someone");
    struct Base {
        const char* variable;
        fs::path (*folder)();
        fs::path fallback;
    };
    const Base bases[] = {{"XDG_CONFIG_HOME", Paths::configHome, "/home/someone/.config"},
                          {"XDG_DATA_HOME", Paths::dataHome, "/home/someone/.local/share"},
                          {"XDG_CACHE_HOME", Paths::cacheHome, "/home/someone/.cache"}};
    for (const auto& base : bases) {
        SCOPED_TRACE(base.variable);
        for (const char* value :
             {static_cast<const char*>(nullptr), "", "relative/folder", "./here", "~/x"}) {
            test::ScopedEnv xdg(base.variable, value);
            EXPECT_EQ(base.folder(), base.fallback) << (value ? value : "(unset)");
        }
        test::ScopedEnv xdg(base.variable, "/srv/elsewhere");
        EXPECT_EQ(base.folder(), fs::path("/srv/elsewhere"));
    }
    // No HOME: the account's home folder, so the answer is still absolute.
    test::ScopedEnv noHome("HOME", nullptr);
    test::ScopedEnv noXdg("XDG_CACHE_HOME", nullptr);
    EXPECT_TRUE(Paths::cacheHome().is_absolute());
}

// Only absolute entries count; none left gives the standard pair.
TEST(Paths, DataDirsKeepOrderAndSkipRelativeEntries) {
    struct Row {
        const char* value;
        std::vector<fs::path> folders;
    };
    const std::vector<fs::path> standard{"/usr/local/share", "/usr/share"};
    const Row rows[] = {{nullptr, standard},
                        {"", standard},
                        {"relative:./x", standard},
                        {"/opt/a/share:/usr/share", {"/opt/a/share", "/usr/share"}},
                        {"::/opt/b::rel:/usr/share/:", {"/opt/b", "/usr/share/"}}};
    for (const auto& row : rows) {
        test::ScopedEnv dirs("XDG_DATA_DIRS", row.value);
        EXPECT_EQ(Paths::dataDirs(), row.folders) << (row.value ? row.value : "(unset)");
    }
}

TEST(Paths, ResourcesAreSearchedInstalledFirstThenTheSourceTree) {
    test::TempDir dir;
    fs::create_directories(dir / "share");
    std::ofstream(dir / "share" / "only-installed.txt") << "x";
    test::ScopedEnv resources("VANTOR_RESOURCES", (dir / "share").c_str());
    EXPECT_EQ(Paths::installedResources(), dir / "share");
    EXPECT_EQ(Paths::resource("only-installed.txt"), dir / "share" / "only-installed.txt");
    // The development copy in Vendor/ answers what the installed folder lacks ...
    const fs::path vendor = fs::path(OSKEL_SOURCE_DIR) / "Vendor";
    const fs::path projectResources = fs::path(OSKEL_SOURCE_DIR) / "Resources";
    const fs::path built = fs::path(OSKEL_BUILD_DIR) / "resources";
    EXPECT_EQ(Paths::resourceFolders(),
              (std::vector<fs::path>{dir / "share", vendor, projectResources, built}));
    EXPECT_EQ(Paths::resource("soundclass"), vendor / "soundclass");
    // ... and so does the project's own Resources/ (the credits), without an install.
    EXPECT_EQ(Paths::resource("Acknowledgements"), projectResources / "Acknowledgements");
    EXPECT_EQ(Paths::resource("nothing-by-this-name"), std::nullopt);
    // ... unless the build runs as if installed.
    test::ScopedEnv installedOnly("OSKEL_NO_DEVELOPMENT_MODEL", "1");
    EXPECT_EQ(Paths::resource("soundclass"), std::nullopt);
    EXPECT_EQ(Paths::resource("Acknowledgements"), std::nullopt);
    // Without the variable: next to the program, <executable dir>/../share/vantor.
    test::ScopedEnv noResources("VANTOR_RESOURCES", nullptr);
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(Paths::installedResources(), exe.parent_path().parent_path() / "share" / "vantor");
}
