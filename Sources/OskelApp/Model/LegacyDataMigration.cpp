/*
 * Runs the one-time import of the earlier version's data. Both stores are turned into key/value
 * maps, and whatever VantorMigrationPolicy returns from the pair is written into `defaults`. Then
 * the data folder is moved. The imported flag is set only after both steps, so a throw in either
 * leaves the import to run again at the next call.
 */
#include "Model/LegacyDataMigration.hpp"

#include "Files/VantorMigrationPolicy.hpp"

#include <vector>

namespace oskel::LegacyDataMigration {

namespace fs = std::filesystem;

namespace {

// A snapshot of the store as a map; a key whose get yields nothing is left out.
VantorMigrationPolicy::Domain domainOf(const PrefStore& store) {
    VantorMigrationPolicy::Domain domain;
    for (const auto& key : store.keys())
        if (auto value = store.get(key)) domain.emplace(key, *value);
    return domain;
}

void moveFolder(const fs::path& dataHome) {
    // Makes sure `dataHome` exists, so the later existence checks and renames have a parent to
    // work in.
    fs::create_directories(dataHome);
    const fs::path old = dataHome / earlierFolderName;
    const fs::path current = dataHome / folderName;
    if (!fs::exists(old)) return;
    // With no current folder, the earlier one is renamed whole in one step.
    if (!fs::exists(current)) {
        fs::rename(old, current);
        return;
    }
    // Listed first: moving entries while iterating the folder would change what the iteration sees.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(old))
        entries.push_back(entry.path());
    for (const auto& entry : entries) {
        const fs::path target = current / entry.filename();
        // symlink_status also counts a dangling link at the target as present. Such an entry is
        // never overwritten and stays behind in the earlier folder.
        if (fs::exists(fs::symlink_status(target))) continue;
        fs::rename(entry, target);
    }
}

} // namespace

bool earlierApplicationQuit() {
    return true;
}

void run(PrefStore& defaults, const PrefStore& earlier, const fs::path& dataHome) {
    if (const auto done = defaults.get(importedKey); done && done->userDefaultsBool()) return;
    // Nothing runs that could be asked to quit, so nothing can refuse here.
    earlierApplicationQuit();

    for (const auto& [key, value] :
         VantorMigrationPolicy::preferencesToCopy(domainOf(earlier), domainOf(defaults)))
        defaults.set(key, value);
    moveFolder(dataHome);
    defaults.set(importedKey, true);
}

} // namespace oskel::LegacyDataMigration
