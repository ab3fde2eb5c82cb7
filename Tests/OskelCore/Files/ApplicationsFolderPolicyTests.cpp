// The path rules of the offer to move a copy started from Downloads.

#include "Files/ApplicationsFolderPolicy.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

// shouldOffer takes the app's path, whether it is hidden, the folder from downloadsFolder, and the
// Applications folder. downloadsFolder yields nothing to offer when no folder is named, when it
// does not exist, or when it resolves to home itself. A name that merely begins with "Downloads"
// is not inside. A copy inside Applications is not offered, even when a Downloads folder sits
// within it.
TEST(ApplicationsFolderPolicy, OffersOnlyACopyInsideAnExistingDownloadsFolderThatIsNotHome) {
    TempDir dir;
    const fs::path home = dir / "home";
    for (const char* folder : {"Downloads/Vantor", "Downloads/unpacked/Vantor", "Downloads2/Vantor",
                               "Applications/Downloads/Vantor", "Vantor", "elsewhere/Vantor"})
        fs::create_directories(home / folder);
    // The link lets both the app's path and the Downloads path be named through it and still
    // resolve to the real folder.
    fs::create_directory_symlink(home / "Downloads", home / "linked");
    const fs::path downloads = home / "Downloads", applications = home / "Applications";
    struct Case {
        const char* what;
        fs::path app;
        std::optional<fs::path> downloads;
        bool offered;
    };
    const Case cases[] = {
        {"a copy inside Downloads", downloads / "Vantor", downloads, true},
        {"a copy in a subfolder", downloads / "unpacked" / "Vantor", downloads, true},
        {"a sibling whose name only begins the same", home / "Downloads2" / "Vantor", downloads, false},
        {"reached through a link to Downloads", home / "linked" / "Vantor", downloads, true},
        {"Downloads named through a link", downloads / "Vantor", home / "linked", true},
        {"Downloads with a trailing separator and dots", downloads / "Vantor",
         home / "Vantor" / ".." / "Downloads/", true},
        {"a copy elsewhere", home / "elsewhere" / "Vantor", downloads, false},
        {"no Downloads folder named", downloads / "Vantor", std::nullopt, false},
        {"Downloads that does not exist", home / "Vantor", home / "Missing", false},
        {"Downloads equal to the home folder", home / "Vantor", home, false},
        {"Downloads equal to the home folder through dots", home / "Vantor", home / "Vantor" / "..", false},
        {"already in ~/Applications (Downloads kept inside it)", applications / "Downloads" / "Vantor",
         applications / "Downloads", false},
    };
    for (const auto& c : cases) {
        const auto folder = ApplicationsFolderPolicy::downloadsFolder(c.downloads, home);
        EXPECT_EQ(ApplicationsFolderPolicy::shouldOffer(c.app, false, folder, applications), c.offered)
            << c.what;
    }
    // A hidden copy is always offered, which Linux never has.
    EXPECT_TRUE(ApplicationsFolderPolicy::shouldOffer(home / "elsewhere" / "Vantor", true, std::nullopt));
}

// Containment compares whole path components after links are resolved, so "realm" is not inside
// "real". An item equal to the folder counts. A path not yet made below a link still counts, a
// ".." that climbs out does not, an empty path on either side gives false, and the root contains
// everything.
TEST(ApplicationsFolderPolicy, InsideComparesWholeComponentsAfterLinksAreResolved) {
    TempDir dir;
    fs::create_directories(dir / "real" / "inner");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    struct Case {
        fs::path item, folder;
        bool inside;
    };
    const Case cases[] = {
        {dir / "real", dir / "real", true}, // an item equal to the folder
        {dir / "real/", dir / "real", true},
        {dir / "real" / "inner", dir / "real", true},
        {dir / "alias" / "inner", dir / "real", true},
        {dir / "real" / "inner", dir / "alias", true},
        {dir / "real" / "not-yet" / "made", dir / "alias", true},
        {dir / "realm", dir / "real", false},
        {dir / "real", dir / "real" / "inner", false},
        {dir / "real" / ".." / "other", dir / "real", false},
        {fs::path(), dir / "real", false},
        {dir / "real", fs::path(), false},
        {dir / "real", "/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApplicationsFolderPolicy::isInside(c.item, c.folder), c.inside)
            << c.item << " in " << c.folder;
}

// The system folder is chosen when the writable flag is true; otherwise the user's own
// Applications folder is.
TEST(ApplicationsFolderPolicy, TheSystemFolderOnlyWhenItIsWritable) {
    EXPECT_EQ(ApplicationsFolderPolicy::destinationFolder("/opt", "/home/a/Applications", true), "/opt");
    EXPECT_EQ(ApplicationsFolderPolicy::destinationFolder("/opt", "/home/a/Applications", false),
              "/home/a/Applications");
}
