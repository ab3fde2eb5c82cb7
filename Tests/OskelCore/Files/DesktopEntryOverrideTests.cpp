// The user's copy of the installed desktop entry: only the main group's icon and our two keys change,
// whatever the installed entry's line ends, comments, translations or bytes.

#include "Files/DesktopEntryOverride.hpp"

#include <gtest/gtest.h>

using namespace oskel;
namespace Entry = DesktopEntryOverride;

namespace {

// Fixes make()'s last three arguments so each row states only the installed text; they reappear,
// in this order, as the new Icon value and as the values of the skin key and the source key.
std::optional<std::string> skyCopy(std::string_view installed) {
    return Entry::make(installed, "com.tidewell.vantor.sky", "sky", "abc123");
}

} // namespace

// Each row pairs an installed entry with the exact copy make() must return, or nullopt when no
// "[Desktop Entry]" header matches exactly. The rows show that the two added keys always follow
// the rewritten Icon line directly. A spaced "Icon = ..." still counts as the icon. When the main
// group has several Icon lines, or old copies of our keys, all of them go and the new three lines
// take the first icon's place.
TEST(DesktopEntryOverride, ChangesOnlyTheMainGroupsIconAndOurKeys) {
    struct Row {
        const char* name;
        std::string installed;
        std::optional<std::string> copy;
    };
    const Row rows[] = {
        {"plain", "[Desktop Entry]\nName=Vantor\nIcon=com.tidewell.vantor\nExec=vantor %F\n",
         "[Desktop Entry]\nName=Vantor\nIcon=com.tidewell.vantor.sky\nX-Vantor-IconSkin=sky\n"
         "X-Vantor-Source=abc123\nExec=vantor %F\n"},
        {"actions keep their icon; comments and blank lines stay",
         "# made by hand\n[Desktop Entry]\nIcon=com.tidewell.vantor\n# note\nName=Vantor\n\n"
         "[Desktop Action New]\nName=New\nIcon=document-new\n",
         "# made by hand\n[Desktop Entry]\nIcon=com.tidewell.vantor.sky\nX-Vantor-IconSkin=sky\n"
         "X-Vantor-Source=abc123\n# note\nName=Vantor\n\n[Desktop Action "
         "New]\nName=New\nIcon=document-new\n"},
        {"CRLF line ends are kept, the new lines get them too",
         "[Desktop Entry]\r\nName=Vantor\r\nIcon=com.tidewell.vantor\r\n",
         "[Desktop Entry]\r\nName=Vantor\r\nIcon=com.tidewell.vantor.sky\r\nX-Vantor-IconSkin=sky\r\n"
         "X-Vantor-Source=abc123\r\n"},
        {"translated icons are dropped, translated names stay",
         "[Desktop Entry]\nIcon[de]=vantor-de\nName[de]=Vantor\nIcon = com.tidewell.vantor\n",
         "[Desktop Entry]\nName[de]=Vantor\nIcon=com.tidewell.vantor.sky\nX-Vantor-IconSkin=sky\n"
         "X-Vantor-Source=abc123\n"},
        {"bytes that are not UTF-8 pass through", "[Desktop Entry]\nComment=caf\xe9 \xff\xfe\nIcon=x\n",
         "[Desktop Entry]\nComment=caf\xe9 \xff\xfe\nIcon=com.tidewell.vantor.sky\nX-Vantor-IconSkin=sky\n"
         "X-Vantor-Source=abc123\n"},
        {"no icon: the keys end the group, before its blank lines",
         "[Desktop Entry]\nName=Vantor\n\n[Desktop Action New]\nName=New\n",
         "[Desktop Entry]\nName=Vantor\nIcon=com.tidewell.vantor.sky\nX-Vantor-IconSkin=sky\n"
         "X-Vantor-Source=abc123\n\n[Desktop Action New]\nName=New\n"},
        {"a last line without its end", "[Desktop Entry]\nName=Vantor",
         "[Desktop Entry]\nName=Vantor\nIcon=com.tidewell.vantor.sky\nX-Vantor-IconSkin=sky\n"
         "X-Vantor-Source=abc123\n"},
        {"old keys of ours are replaced, not repeated",
         "[Desktop Entry]\nX-Vantor-Source=old\nIcon=a\nX-Vantor-IconSkin=wisteria\nIcon=b\n",
         "[Desktop Entry]\nIcon=com.tidewell.vantor.sky\nX-Vantor-IconSkin=sky\nX-Vantor-Source=abc123\n"},
        {"no main group", "[Desktop Action New]\nIcon=x\n", std::nullopt},
        {"a group that only starts like it", "[Desktop Entry Extra]\nIcon=x\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // The row's name goes into the failure message so a failing case can be told apart.
    for (const auto& row : rows)
        EXPECT_EQ(skyCopy(row.installed), row.copy) << row.name;
}

// mainGroupValue reads only lines after the exact main group header and before the next group
// header.
TEST(DesktopEntryOverride, ReadsKeysOfTheMainGroupOnly) {
    const std::string text = "[Desktop Entry]\r\nX-Vantor-IconSkin = sky \r\nName=A=B\r\n"
                             "[Desktop Action New]\r\nX-Vantor-Source=elsewhere\r\n";
    // Blanks around the key, the '=' and the value are trimmed, and the CRLF's '\r' is not part of
    // the value.
    EXPECT_EQ(Entry::mainGroupValue(text, Entry::skinKey), "sky");
    // The line splits at its first '=' only, so later '=' signs stay in the value.
    EXPECT_EQ(Entry::mainGroupValue(text, "Name"), "A=B");
    // A key that appears only in a later group, here the action group, is not found.
    EXPECT_EQ(Entry::mainGroupValue(text, Entry::sourceKey), std::nullopt);
    // A key line before any group header belongs to no main group.
    EXPECT_EQ(Entry::mainGroupValue("X-Vantor-IconSkin=sky\n", Entry::skinKey), std::nullopt);
    // What make() writes reads back.
    const auto copy = skyCopy("[Desktop Entry]\nIcon=x\n");
    // ASSERT stops the test before dereferencing an empty optional.
    ASSERT_TRUE(copy);
    EXPECT_EQ(Entry::mainGroupValue(*copy, Entry::sourceKey), "abc123");
}
