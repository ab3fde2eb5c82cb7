// The update status texts, the release notes' items and the install rule.

#include "Files/UpdatePolicy.hpp"

#include <gtest/gtest.h>

using namespace oskel;

namespace {

// Each status gives a headline, an optional detail and a busy flag. Only checking and downloading
// count as busy. Only idle shows the running version passed to headline; the others name their own
// version or none.
TEST(UpdateStatus, TextsAndBusyOfEveryCase) {
    struct Case {
        UpdateStatus status;
        const char* headline;
        std::optional<std::string> detail;
        bool busy;
    };
    const Case cases[] = {
        {UpdateStatus::idle(), "Vantor 2.1", std::nullopt, false},
        {UpdateStatus::checking(), "Checking for updates…", std::nullopt, true},
        {UpdateStatus::available("2.2"), "Vantor 2.2 is available", "Click Check for Updates… to install it.",
         false},
        {UpdateStatus::downloading("2.2"), "Downloading Vantor 2.2…",
         "It will install when you're not cleaning, exporting, or playing a recording.", true},
        {UpdateStatus::readyToInstall("2.2"), "Vantor 2.2 is ready to install",
         "Vantor installs it and reopens when you're not cleaning, exporting, or playing a recording.",
         false},
        {UpdateStatus::upToDate(), "Vantor is up to date", std::nullopt, false},
        {UpdateStatus::failed(), "Couldn't check for updates",
         "Check your internet connection. Vantor will try again later.", false},
    };
    for (const Case& c : cases) {
        // The trace names the case by its expected headline, so a failure in detail or busy still
        // shows which case it was.
        SCOPED_TRACE(c.headline);
        // "2.1" plays the running version, distinct from the "2.2" the versioned cases carry, so a
        // mix-up between the two would show.
        EXPECT_EQ(c.status.headline("2.1"), c.headline);
        EXPECT_EQ(c.status.detail(), c.detail);
        EXPECT_EQ(c.status.isBusy(), c.busy);
    }
    // One character for the ellipsis, no space before it.
    EXPECT_EQ(UpdateStatus::downloading("2.2").headline("2.1"), "Downloading Vantor 2.2\u2026");
}

// Equality needs the same case and, where the case carries one, the same version.
TEST(UpdateStatus, EqualByCaseAndVersion) {
    EXPECT_EQ(UpdateStatus::available("2.2"), UpdateStatus::available("2.2"));
    EXPECT_NE(UpdateStatus::available("2.2"), UpdateStatus::available("2.3"));
    EXPECT_NE(UpdateStatus::available("2.2"), UpdateStatus::downloading("2.2"));
    // A default-built status is idle, while up to date is a different case even though neither
    // carries a version.
    EXPECT_EQ(UpdateStatus(), UpdateStatus::idle());
    EXPECT_NE(UpdateStatus::upToDate(), UpdateStatus::idle());
}

// Marker lines start items, and unmarked lines continue the open item with a single space.
// Headings and blank lines vanish, and inline markdown passes through untouched.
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
    // Each failure is tagged with its case name.
    for (const Case& c : cases)
        EXPECT_EQ(ReleaseNotes::items(c.markdown), c.items) << c.name;
}

// A long list keeps its count and its order, checked at the first and last item.
TEST(ReleaseNotes, TenThousandItems) {
    std::string markdown;
    for (int i = 0; i < 10'000; ++i)
        markdown += "- Item " + std::to_string(i) + "\n";
    const auto items = ReleaseNotes::items(markdown);
    ASSERT_EQ(items.size(), 10'000u);
    EXPECT_EQ(items.front(), "Item 0");
    EXPECT_EQ(items.back(), "Item 9999");
}

// canInstallNow takes whether work is running and allows installing only when none is; the retry
// interval counts 15 in its own unit.
TEST(UpdateInstallPolicy, InstallsOnlyWhenNotBusy) {
    EXPECT_TRUE(UpdateInstallPolicy::canInstallNow(false));
    EXPECT_FALSE(UpdateInstallPolicy::canInstallNow(true));
    EXPECT_EQ(UpdateInstallPolicy::retryInterval.count(), 15.0);
}

} // namespace
