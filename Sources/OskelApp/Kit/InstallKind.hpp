#pragma once

// How this copy of Vantor was installed: by a package or prefix of its own kind, or as a self-contained
// copy (a portable folder or an AppImage) that the user keeps wherever they unpacked it.

#include <filesystem>
#include <optional>
#include <string>

namespace oskel {

class InstallKind {
public:
    enum class Kind {
        managed,  // a package, a system or user prefix, a build tree: never moved
        portable, // a folder made with VANTOR_PORTABLE=ON: <folder>/bin/vantor beside the marker
        appImage, // the single file $APPIMAGE names
    };

    // The marker `cmake --install` writes into a portable folder, relative to the folder.
    static constexpr const char* portableMarker = "share/vantor/portable";

    // From the running program (`executable`, as /proc/self/exe names it), $APPIMAGE's and $APPDIR's values:
    // an AppImage when $APPIMAGE names a regular file and the program lies inside $APPDIR (a program started
    // from another AppImage inherits both, but runs from elsewhere); a portable folder when the folder two
    // levels above the program holds the marker; otherwise managed.
    static InstallKind detect(const std::filesystem::path& executable,
                              const std::optional<std::string>& appImage,
                              const std::optional<std::string>& appDir);
    // This process's, found at its first call.
    static const InstallKind& current();

    Kind kind() const { return kind_; }
    bool isSelfContained() const { return kind_ != Kind::managed; }
    // What the user unpacked and would move: the portable folder or the AppImage file; empty when managed.
    const std::filesystem::path& location() const { return location_; }
    // What starts that copy from `movedLocation` (or from location()): <folder>/bin/vantor, or the AppImage.
    std::filesystem::path executable(const std::filesystem::path& movedLocation = {}) const;

private:
    Kind kind_ = Kind::managed;
    std::filesystem::path location_;
};

} // namespace oskel
