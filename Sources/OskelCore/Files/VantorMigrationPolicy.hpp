#pragma once

// Which of the earlier version's preferences the one-time import copies over.

#include "Files/PrefStore.hpp"

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace oskel {

// Which of the earlier version's (Oskel's) preferences Vantor takes over.
namespace VantorMigrationPolicy {

// A whole preference domain: key → stored value. An absent domain is an empty one.
using Domain = std::map<std::string, PrefValue, std::less<>>;

// The update framework's two keys for automatic checks and automatic updating: the only "SU" keys copied.
inline constexpr std::array<std::string_view, 2> automaticUpdateKeys{"SUEnableAutomaticChecks",
                                                                     "SUAutomaticallyUpdate"};

// The entries of `earlier` to copy (same keys, same values): a key is kept only when `existing` lacks it,
// it does not begin with "SU" (but for the two automatic-update keys), does not begin with "NS" and does
// not contain "imported". Every comparison is exact and case-sensitive.
Domain preferencesToCopy(const Domain& earlier, const Domain& existing);

} // namespace VantorMigrationPolicy
} // namespace oskel
