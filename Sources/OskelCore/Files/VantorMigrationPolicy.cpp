/*
 * Filters the earlier domain key by key, copying only keys the new domain lacks and that pass the
 * prefix and substring rules.
 */
#include "Files/VantorMigrationPolicy.hpp"

#include <algorithm>

namespace oskel::VantorMigrationPolicy {

namespace {

bool copied(std::string_view key) {
    // 'SUFeedURL' is dropped; 'SUAutomaticallyUpdate' passes on to the later checks.
    if (key.starts_with("SU") &&
        std::find(automaticUpdateKeys.begin(), automaticUpdateKeys.end(), key) == automaticUpdateKeys.end())
        return false;
    if (key.starts_with("NS")) return false;
    return key.find("imported") == std::string_view::npos;
}

} // namespace

Domain preferencesToCopy(const Domain& earlier, const Domain& existing) {
    Domain out;
    for (const auto& [key, value] : earlier)
        if (!existing.contains(key) && copied(key)) out.emplace(key, value);
    return out;
}

} // namespace oskel::VantorMigrationPolicy
