/*
 * Tests the choice of earlier preferences to carry into the current domain. An entry is copied
 * only if the current domain lacks its key and the key is neither a system key nor an import flag.
 * The cases pin exact, case-sensitive rules. An NS prefix is excluded. An SU prefix is excluded
 * except for two update keys matched whole. Any key containing lower-case "imported" is excluded.
 */
#include "Files/VantorMigrationPolicy.hpp"

#include <gtest/gtest.h>

using namespace oskel;
using Domain = VantorMigrationPolicy::Domain;

TEST(VantorMigrationPolicy, CopiesOnlyKeysVantorLacksAndThatAreNotSystemOrImportFlags) {
    struct Case {
        const char* key;
        bool vantorHasIt;
        bool copied;
    };
    const Case cases[] = {
        {"Vantor.general.startPage.v1", false, true},
        {"Vantor.general.startPage.v1", true, false}, // Vantor's value stays
        {"Oskel.someSetting", false, true},
        {"SUEnableAutomaticChecks", false, true},
        {"SUAutomaticallyUpdate", false, true},
        {"SUAutomaticallyUpdate", true, false},
        {"SULastCheckTime", false, false},
        {"SUHasLaunchedBefore", false, false},
        {"SUEnableAutomaticChecksX", false, false},
        {"suEnableAutomaticChecks", false, true}, // case-sensitive: not the framework's prefix
        {"NSWindow Frame main", false, false},
        {"NSNavLastRootDirectory", false, false},
        {"nsLowerCase", false, true},
        {"Vantor.importedOskelData", false, false},
        {"Oskel.importedLegacy", false, false},
        {"wasImported", false, true}, // "imported" is matched exactly, in lower case
        {"", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The extra NS entry must never be copied and the unrelated existing entry must never
        // appear, so the result holds only what to copy, not a merge.
        const Domain earlier{{c.key, PrefValue(42)}, {"NSOther", PrefValue(true)}};
        Domain existing{{"Unrelated", PrefValue("x")}};
        if (c.vantorHasIt) existing.emplace(c.key, PrefValue("Vantor's"));
        const Domain copied = VantorMigrationPolicy::preferencesToCopy(earlier, existing);
        // A copied entry keeps the earlier value 42, never the current domain's value.
        const Domain expected = c.copied ? Domain{{c.key, PrefValue(42)}} : Domain{};
        EXPECT_EQ(copied, expected);
    }
    // Two empty domains give nothing to copy.
    EXPECT_TRUE(VantorMigrationPolicy::preferencesToCopy({}, {}).empty());
}
