// The release notes' items.

#include "Files/ReleaseNotes.hpp"

#include <gtest/gtest.h>

using namespace oskel;

namespace {

// A line starting with a dash or star and a space begins an item, and any other line joins the
// open item after a single space. A line that finds no item open begins one, as a lone dash or a
// dash without a space does. Headings and blank lines are dropped, surrounding spaces and tabs are
// trimmed, and CRLF reads as LF. Plus and numbered lines stay plain text that continues the item.
TEST(ReleaseNotes, ItemsOfListsAndContinuations) {
    struct Case {
        const char* name;
        std::string markdown;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"example",
         "# Vantor 2.1\n\n- First\n   more words\n* Second\nThird\n",
         {"First more words", "Second Third"}},
        {"plain line first", "Intro line\n- First\n", {"Intro line", "First"}},
        {"lone dash continues", "- First\n-\n", {"First -"}},
        {"lone dash first", "-\n- First", {"-", "First"}},
        {"CRLF", "# Notes\r\n\r\n- First\r\n  more\r\n- Second\r\n", {"First more", "Second"}},
        {"plus and numbers continue", "- First\n+ x\n1. y\n", {"First + x 1. y"}},
        {"tab-indented", "\t- First\t\n\t\tmore\n", {"First more"}},
        {"marker and several spaces", "-    spaced   \n", {"spaced"}},
        {"dash without space", "-x\n", {"-x"}},
        {"heading after items", "- First\n## Later\n- Second", {"First", "Second"}},
        {"no final newline", "- Only", {"Only"}},
        {"inline markdown kept",
         "- **Bold** and `code` [link](https://x.org)",
         {"**Bold** and `code` [link](https://x.org)"}},
        {"one plain line", "Just one line.", {"Just one line."}},
        {"empty", "", {}},
        {"blank lines only", "\n \n\t\n", {}},
    };
    // The case name is streamed so a failing row is named.
    for (const Case& c : cases)
        EXPECT_EQ(ReleaseNotes::items(c.markdown), c.items) << c.name;
}

// Ten thousand marker lines must give ten thousand items in their original order, checked at both
// ends.
TEST(ReleaseNotes, TenThousandItems) {
    std::string markdown;
    for (int i = 0; i < 10'000; ++i)
        markdown += "- Item " + std::to_string(i) + "\n";
    const auto items = ReleaseNotes::items(markdown);
    ASSERT_EQ(items.size(), 10'000u);
    EXPECT_EQ(items.front(), "Item 0");
    EXPECT_EQ(items.back(), "Item 9999");
}

} // namespace
