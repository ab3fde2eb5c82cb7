// The update status: its texts, whether work runs, and equality.

#include "Files/UpdateStatus.hpp"

#include <gtest/gtest.h>

using namespace oskel;

namespace {

// Headline, detail and busy flag are checked for all seven cases. The headline's argument is the
// running version and appears only in the idle headline.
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
    // The trace uses the expected headline, which differs for every case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headline);
        EXPECT_EQ(c.status.headline("2.1"), c.headline);
        // Cases without a detail must give an empty optional, not an empty string.
        EXPECT_EQ(c.status.detail(), c.detail);
        EXPECT_EQ(c.status.isBusy(), c.busy);
    }
    // One character for the ellipsis, no space before it.
    EXPECT_EQ(UpdateStatus::downloading("2.2").headline("2.1"), "Downloading Vantor 2.2\u2026");
}

// Two statuses match only with the same case and the same version.
TEST(UpdateStatus, EqualByCaseAndVersion) {
    EXPECT_EQ(UpdateStatus::available("2.2"), UpdateStatus::available("2.2"));
    EXPECT_NE(UpdateStatus::available("2.2"), UpdateStatus::available("2.3"));
    EXPECT_NE(UpdateStatus::available("2.2"), UpdateStatus::downloading("2.2"));
    // Default construction yields idle. Up to date carries no version either but is still a
    // different case.
    EXPECT_EQ(UpdateStatus(), UpdateStatus::idle());
    EXPECT_NE(UpdateStatus::upToDate(), UpdateStatus::idle());
}

} // namespace
