// When a downloaded update may install.

#include "Files/UpdateInstallPolicy.hpp"

#include <gtest/gtest.h>

using namespace oskel;

namespace {

// Installing is allowed only when nothing is busy; a retry waits 15 of the interval's own units.
TEST(UpdateInstallPolicy, InstallsOnlyWhenNotBusy) {
    EXPECT_TRUE(UpdateInstallPolicy::canInstallNow(false));
    EXPECT_FALSE(UpdateInstallPolicy::canInstallNow(true));
    EXPECT_EQ(UpdateInstallPolicy::retryInterval.count(), 15.0);
}

} // namespace
