#include "Kit/InstallKind.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace oskel {

namespace fs = std::filesystem;

InstallKind InstallKind::detect(const fs::path& executable, const std::optional<std::string>& appImage) {
    InstallKind found;
    std::error_code ec;
    if (appImage && !appImage->empty() && fs::is_regular_file(*appImage, ec)) {
        found.kind_ = Kind::appImage;
        found.location_ = fs::absolute(*appImage, ec).lexically_normal();
        return found;
    }
    if (executable.empty()) return found;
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
        const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
        const char* appImage = std::getenv("APPIMAGE");
        return detect(ec ? fs::path() : executable,
                      appImage ? std::optional<std::string>(appImage) : std::nullopt);
    }();
    return kind;
}

fs::path InstallKind::executable(const fs::path& movedLocation) const {
    const fs::path& at = movedLocation.empty() ? location_ : movedLocation;
    switch (kind_) {
    case Kind::appImage:
        return at;
    case Kind::portable:
        return at / "bin" / "vantor";
    case Kind::managed:
        break;
    }
    return {};
}

} // namespace oskel
