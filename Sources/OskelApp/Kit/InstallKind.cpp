/*
 * Works out how the running copy was installed and where its movable copy lives. detect checks for
 * an AppImage first, which needs both variables set, the executable inside $APPDIR and $APPIMAGE
 * naming a regular file. It then looks for the portable marker two folders above the executable;
 * otherwise the kind stays managed with an empty location. current runs detect once on
 * /proc/self/exe and the environment, and executable maps kind and location back to the program
 * that starts the copy.
 */
#include "Kit/InstallKind.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace oskel {

namespace fs = std::filesystem;

namespace {

// Whether `path` lies inside `folder`, both taken as absolute and normal.
bool liesInside(const fs::path& path, const fs::path& folder) {
    // One error code serves both calls; a failed fs::absolute gives an empty path, which the
    // checks below reject.
    std::error_code ec;
    const fs::path inner = fs::absolute(path, ec).lexically_normal();
    const fs::path outer = fs::absolute(folder, ec).lexically_normal();
    // A root folder such as "/" has no relative path, so it never counts as containing the
    // executable.
    if (outer.empty() || !outer.has_relative_path()) return false;
    const fs::path relative = inner.lexically_relative(outer);
    // /app/usr/bin/vantor inside /app gives "usr/bin/vantor", true; /other/x gives "../other/x",
    // false; /app itself gives ".", false.
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

} // namespace

InstallKind InstallKind::detect(const fs::path& executable, const std::optional<std::string>& appImage,
                                const std::optional<std::string>& appDir) {
    InstallKind found;
    std::error_code ec;
    // $APPIMAGE alone says nothing: every program an AppImage starts (a terminal, an editor) passes it on.
    if (appImage && !appImage->empty() && appDir && !appDir->empty() && !executable.empty() &&
        liesInside(executable, *appDir) && fs::is_regular_file(*appImage, ec)) {
        found.kind_ = Kind::appImage;
        found.location_ = fs::absolute(*appImage, ec).lexically_normal();
        return found;
    }
    if (executable.empty()) return found;
    // /opt/v/bin/vantor gives /opt/v, so the marker looked for is /opt/v/share/vantor/portable.
    const fs::path folder = executable.lexically_normal().parent_path().parent_path();
    if (!folder.empty() && fs::is_regular_file(folder / portableMarker, ec)) {
        found.kind_ = Kind::portable;
        found.location_ = folder;
    }
    return found;
}

const InstallKind& InstallKind::current() {
    static const InstallKind kind = [] {
        std::error_code ec;
        // If the link can't be read, detect gets an empty path: no AppImage or portable match, so
        // managed.
        const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
        const auto variable = [](const char* name) {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        };
        return detect(ec ? fs::path() : executable, variable("APPIMAGE"), variable("APPDIR"));
    }();
    return kind;
}

fs::path InstallKind::executable(const fs::path& movedLocation) const {
    // An empty movedLocation means the stored location is used.
    const fs::path& at = movedLocation.empty() ? location_ : movedLocation;
    switch (kind_) {
    case Kind::appImage:
        return at;
    case Kind::portable:
        return at / "bin" / "vantor";
    case Kind::managed:
        break;
    }
    // Managed copies have no movable program, so the result is empty.
    return {};
}

} // namespace oskel
