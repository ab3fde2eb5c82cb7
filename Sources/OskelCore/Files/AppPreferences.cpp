/*
 * Maps export preferences to values. It titles each destination, reads the stored destination with
 * anything unknown falling back to ask, passes the export folder through Bookmark's byte form, and
 * picks the step after a recording is read.
 */
#include "Files/AppPreferences.hpp"

#include "Files/Bookmark.hpp"

#include <algorithm>

namespace oskel {

std::string_view title(ExportDestination destination) {
    switch (destination) {
    case ExportDestination::ask:
        return "Ask each time";
    case ExportDestination::nextToOriginal:
        return "Next to the original";
    case ExportDestination::folder:
        return "In a folder";
    }
    // This is reached only for a value outside the three named cases, which gets an empty title.
    return "";
}

ExportDestination exportDestination(std::optional<std::string_view> savedName) {
    if (!savedName) return ExportDestination::ask;
    return fromRaw<ExportDestination>(*savedName).value_or(ExportDestination::ask);
}

std::vector<std::uint8_t> exportFolderBookmark(const std::filesystem::path& folder) {
    // The folder is made absolute against the current folder at the moment the preference is
    // written.
    return Bookmark::make(folder);
}

std::optional<std::filesystem::path> exportFolder(const std::vector<std::uint8_t>& bookmark) {
    return Bookmark::resolve(bookmark);
}

OpenStep openStepAfter(bool hasSavedSound, bool cleansOnOpen) {
    if (hasSavedSound) return OpenStep::useSaved;
    return cleansOnOpen ? OpenStep::clean : OpenStep::wait;
}

} // namespace oskel
