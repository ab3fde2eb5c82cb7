#pragma once

#include "Files/PrefStore.hpp"

#include <filesystem>
#include <string_view>

namespace oskel {

// Brings the earlier version's (Oskel's) data over, once per user: chosen preferences are copied into
// Vantor's, and its data folder becomes Vantor's.
namespace LegacyDataMigration {

// True once the import has finished.
inline constexpr std::string_view importedKey = "Vantor.importedOskelData";
inline constexpr std::string_view earlierIdentifier = "com.oskel.app";
inline constexpr std::string_view earlierFolderName = "Oskel";
inline constexpr std::string_view folderName = "Vantor";

// Asks a running copy of the earlier application to quit and waits for it. There has never been one on
// Linux, so there is nothing to ask: it always reports that none runs.
bool earlierApplicationQuit();

// Returns at once when done before. Otherwise copies what VantorMigrationPolicy chooses from `earlier`
// into `defaults`, moves `dataHome`/Oskel to `dataHome`/Vantor (whole when Vantor is absent, else entry by
// entry, an entry already in Vantor staying behind), and sets the flag last. Throws the first failure
// (std::filesystem::filesystem_error); what happened before it stays done, and the flag stays unset.
void run(PrefStore& defaults, const PrefStore& earlier, const std::filesystem::path& dataHome);

} // namespace LegacyDataMigration
} // namespace oskel
