/*
 * Converts export preferences to and from values. It gives each destination a title, reads the
 * stored destination with anything unknown falling back to ask, stores the export folder as the
 * bytes of its absolute path and reads those bytes back, and picks the step after a recording
 * opens.
 */
#include "AppPreferences.hpp"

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
    // std::filesystem::absolute resolves a relative folder against the current folder at the time
    // the preference is written.
    const std::string text = std::filesystem::absolute(folder).native();
    return {text.begin(), text.end()};
}

std::optional<std::filesystem::path> exportFolder(const std::vector<std::uint8_t>& bookmark) {
    // Empty data, or data with any zero byte, reads as no folder; so does data that forms a
    // relative path.
    if (bookmark.empty() || std::find(bookmark.begin(), bookmark.end(), 0) != bookmark.end())
        return std::nullopt;
    std::filesystem::path folder(std::string(bookmark.begin(), bookmark.end()));
    if (!folder.is_absolute()) return std::nullopt;
    return folder;
}

OpenStep openStepAfter(bool hasSavedSound, bool cleansOnOpen) {
    if (hasSavedSound) return OpenStep::useSaved;
    return cleansOnOpen ? OpenStep::clean : OpenStep::wait;
}

} // namespace oskel
