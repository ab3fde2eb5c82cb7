/*
 * Resolves this user's folders and the resource search path from the environment on every call,
 * falling back to the account database and to fixed defaults. home() is the last fallback of every
 * XDG base folder, and temporary() is home's own last fallback, so home always yields a path.
 * resource() walks resourceFolders() in order and returns the first folder that holds the name:
 * installed first, then the development folders when a source root is built in.
 */
#include "Cache/Paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace oskel::Paths {

namespace fs = std::filesystem;

fs::path home() {
    if (const char* value = std::getenv("HOME"); value && *value) return value;
    if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir && *user->pw_dir)
        return user->pw_dir;
    // With neither $HOME nor an account home, the XDG folders land under the temporary folder,
    // e.g. /tmp/.cache for the cache.
    return temporary();
}

fs::path xdgFolder(const char* variable, const fs::path& fallback) {
    // A relative value such as "cache" is ignored rather than resolved against the working
    // directory, so the folder does not move with it.
    if (const char* value = std::getenv(variable); value && *value && fs::path(value).is_absolute())
        return value;
    return home() / fallback;
}

fs::path configHome() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}
fs::path dataHome() {
    return xdgFolder("XDG_DATA_HOME", fs::path(".local") / "share");
}
fs::path cacheHome() {
    return xdgFolder("XDG_CACHE_HOME", ".cache");
}

std::vector<fs::path> dataDirs() {
    std::vector<fs::path> folders;
    if (const char* value = std::getenv("XDG_DATA_DIRS"); value) {
        std::string_view rest(value);
        // For "a::/opt/share:" the pieces are "a", "" and "/opt/share"; only /opt/share is
        // absolute and kept, and the trailing colon leaves rest empty, which ends the loop.
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const fs::path folder(rest.substr(0, colon));
            if (folder.is_absolute()) folders.push_back(folder);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    // An unset variable and one holding only relative or empty entries both end up here.
    if (folders.empty()) folders = {"/usr/local/share", "/usr/share"};
    return folders;
}

fs::path preferencesFile() {
    return configHome() / bundleIdentifier / "preferences.json";
}
fs::path applicationSupport() {
    return dataHome() / "Vantor";
}
fs::path caches() {
    return cacheHome() / bundleIdentifier;
}

fs::path temporary() {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    // When the standard lookup fails (e.g. $TMPDIR names no existing folder), /tmp is returned
    // unchecked.
    return ec ? fs::path("/tmp") : folder;
}

std::optional<fs::path> installedResources() {
    // The override is taken as given, even if relative or missing; only resource() checks that
    // anything exists there.
    if (const char* env = std::getenv("VANTOR_RESOURCES"); env && *env) return fs::path(env);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // When /proc/self/exe cannot be read, there is no installed folder.
    if (ec) return std::nullopt;
    // For /opt/vantor/bin/vantor this gives /opt/vantor/share/vantor: two levels up from the
    // executable file itself.
    return exe.parent_path().parent_path() / "share" / "vantor";
}

std::optional<fs::path> developmentResources() {
#ifdef OSKEL_SOURCE_ROOT
    // Only exactly "1" turns it off; "0" or "true" leave the development folders on.
    if (const char* off = std::getenv("OSKEL_NO_DEVELOPMENT_MODEL"); off && std::string_view(off) == "1")
        return std::nullopt;
    return fs::path(OSKEL_SOURCE_ROOT) / "Vendor";
#else
    return std::nullopt;
#endif
}

std::vector<fs::path> resourceFolders() {
    std::vector<fs::path> folders;
    // Installed comes first, so an installed copy of a resource wins over a development one in
    // resource().
    if (auto installed = installedResources()) folders.push_back(*installed);
    if (auto development = developmentResources()) {
        folders.push_back(*development);
        // The project's own resources (credits, release notes) without an install.
        folders.push_back(development->parent_path() / "Resources");
#ifdef OSKEL_BUILD_RESOURCES
        // Added only alongside the development folders and last, so a built file never shadows one
        // in Vendor or Resources.
        folders.push_back(fs::path(OSKEL_BUILD_RESOURCES));
#endif
    }
    return folders;
}

std::optional<fs::path> resource(const fs::path& name) {
    for (const auto& folder : resourceFolders()) {
        std::error_code ec;
        // An error from exists (e.g. no permission) counts as absent, and the search moves on to
        // the next folder.
        if (fs::exists(folder / name, ec)) return folder / name;
    }
    return std::nullopt;
}

} // namespace oskel::Paths
