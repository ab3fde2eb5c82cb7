#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace oskel {

// The folders of this user, one rule for the engines and the application. Read from the environment on
// every call (tests and the application fixture change it), never created here.
namespace Paths {

// $HOME, else the account's home folder, else the temporary folder.
std::filesystem::path home();

// An XDG base folder: the variable when it holds an absolute path, else home + fallback. Empty and
// relative values count as unset.
std::filesystem::path xdgFolder(const char* variable, const std::filesystem::path& fallback);

std::filesystem::path configHome(); // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path dataHome();   // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path cacheHome();  // $XDG_CACHE_HOME or ~/.cache
// $XDG_DATA_DIRS in order, absolute entries only; /usr/local/share and /usr/share when none is left.
std::vector<std::filesystem::path> dataDirs();

inline constexpr std::string_view bundleIdentifier = "com.tidewell.vantor";

// config + "com.tidewell.vantor/preferences.json".
std::filesystem::path preferencesFile();
// data + "Vantor" (the Recent list, the old model folder).
std::filesystem::path applicationSupport();
// cache + "com.tidewell.vantor".
std::filesystem::path caches();
// $TMPDIR or /tmp.
std::filesystem::path temporary();

// Installed resources: $VANTOR_RESOURCES when set, else <executable dir>/../share/vantor.
std::optional<std::filesystem::path> installedResources();
// The source tree's Vendor/ of a development build; nothing in an installed build or when
// $OSKEL_NO_DEVELOPMENT_MODEL is "1" (to run a build as if installed).
std::optional<std::filesystem::path> developmentResources();
// The folders searched for a resource, in order: installed, then development (Vendor/, then the source
// tree's Resources/, then the build's resources/ with what the build makes, such as the skin icons).
std::vector<std::filesystem::path> resourceFolders();
// The first of resourceFolders() / name that exists.
std::optional<std::filesystem::path> resource(const std::filesystem::path& name);

} // namespace Paths
} // namespace oskel
