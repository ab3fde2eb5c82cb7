/*
 * Makes and checks private folders under shared parents such as the temporary folder, with a
 * fallback path when the expected one is refused. claim() makes a folder and accepts it only if it
 * is a real folder owned by this user and closed to others. claimOrFallback() runs claim() twice
 * and merges the reasons into a notice or a problem. The standard-input helpers name both places,
 * and isStandardInputRun() tests a folder against them. noticeOnce() keeps a process-wide set of
 * texts already written.
 */
#include "Kit/OwnFolders.hpp"

#include "Cache/Paths.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace oskel::OwnFolders {

namespace fs = std::filesystem;

namespace {

// Wraps the path in typographic quotes for messages.
std::string quotedPath(const fs::path& path) {
    return "\u201c" + path.string() + "\u201d";
}

// A path by its parts, so a trailing slash or a "." never hides a folder.
fs::path plain(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "/a/b/" normalises to "/a/b/", whose empty filename would make parent_path() give "/a/b", so
    // the trailing slash is dropped. "/" has no relative path and stays as it is.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

} // namespace

Claim claim(const fs::path& parent, const std::string& name) {
    const fs::path folder = parent / name;
    // EEXIST is accepted because the checks below decide whether an existing entry is usable.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return {std::nullopt, quotedPath(folder) + " couldn't be made: " + std::strerror(errno)};
    struct stat info {};
    // lstat rather than stat, so a symbolic link fails S_ISDIR instead of being followed.
    if (::lstat(folder.c_str(), &info) != 0)
        return {std::nullopt, quotedPath(folder) + " couldn't be read: " + std::strerror(errno)};
    if (!S_ISDIR(info.st_mode)) return {std::nullopt, quotedPath(folder) + " is not a folder"};
    if (info.st_uid != ::geteuid())
        return {std::nullopt, quotedPath(folder) + " belongs to another user of this computer"};
    // Any group or other permission bit refuses the folder.
    if ((info.st_mode & 077) != 0)
        return {std::nullopt, quotedPath(folder) + " can be opened by other users of this computer"};
    return {folder, {}};
}

Place claimOrFallback(const fs::path& parent, const std::string& name, const fs::path& fallback) {
    Claim expected = claim(parent, name);
    if (expected.folder) return {std::move(expected.folder), {}, {}};
    std::error_code ignored;
    // Errors are ignored here because claim() reports any failure with its reason.
    fs::create_directories(fallback.parent_path(), ignored);
    Claim second = claim(fallback.parent_path(), fallback.filename().string());
    // Both reasons are joined so the caller learns why each place failed.
    if (!second.folder) return {std::nullopt, {}, expected.problem + "; " + second.problem};
    return {
        second.folder, expected.problem + ", so Vantor uses " + quotedPath(*second.folder) + " instead.", {}};
}

void noticeOnce(const std::string& text) {
    static std::mutex guard;
    static std::set<std::string> said;
    const std::lock_guard lock(guard);
    // A text already in the set is skipped. The set keeps every distinct text for the life of the
    // process.
    if (!said.insert(text).second) return;
    std::fprintf(stderr, "vantor: %s\n", text.c_str());
    std::fflush(stderr);
}

fs::path standardInputFolder(const fs::path& temporary) {
    // The effective uid in the name gives each user a different expected folder.
    return temporary / ("VantorShortcutFiles-" + std::to_string(::geteuid()));
}

fs::path standardInputFallback() {
    return Paths::caches() / "ShortcutFiles";
}

bool isStandardInputRun(const fs::path& folder, const fs::path& temporary) {
    // For example, ".../ShortcutFiles/abc/" becomes ".../ShortcutFiles/abc", whose parent matches
    // the fallback.
    const fs::path shared = plain(folder).parent_path();
    return shared == plain(standardInputFolder(temporary)) || shared == plain(standardInputFallback());
}

} // namespace oskel::OwnFolders
