#pragma once

// The path rules of the offer to move a copy started from Downloads into the Applications folder.

#include <filesystem>
#include <optional>

namespace oskel {

namespace ApplicationsFolderPolicy {

// Whether to offer the move: always for a hidden (translocated) copy, which Linux never has; otherwise
// when the application lies inside Downloads, unless it already lies inside the destination folder (a
// Downloads folder kept under ~/Applications would otherwise move the copy onto itself).
bool shouldOffer(const std::filesystem::path& app, bool isTranslocated,
                 const std::optional<std::filesystem::path>& downloads,
                 const std::optional<std::filesystem::path>& destination = std::nullopt);

// Whether `item` is `folder` or lies under it: both made absolute, normalised and their symbolic links
// resolved, then compared by whole path components ("Downloads2" is not inside "Downloads").
bool isInside(const std::filesystem::path& item, const std::filesystem::path& folder);

// The system folder when it is writable, else the user's.
std::filesystem::path destinationFolder(const std::filesystem::path& systemApplications,
                                        const std::filesystem::path& userApplications, bool systemIsWritable);

// The Downloads folder the desktop names, or nothing when there is none: a candidate that does not exist
// is none, and so is the home folder itself (xdg-user-dirs points a turned-off folder at $HOME, and then
// every copy in the home folder would count as downloaded).
std::optional<std::filesystem::path> downloadsFolder(const std::optional<std::filesystem::path>& candidate,
                                                     const std::filesystem::path& home);

} // namespace ApplicationsFolderPolicy
} // namespace oskel
