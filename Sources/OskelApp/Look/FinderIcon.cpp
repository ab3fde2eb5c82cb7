#include "Look/FinderIcon.hpp"

#include "Cache/Paths.hpp"
#include "Files/DesktopEntryOverride.hpp"
#include "Kit/AppArgs.hpp"
#include "Kit/SettingsStore.hpp"
#include "Media/AtomicFile.hpp"
#include "Media/StateFile.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace oskel::FinderIcon {

namespace fs = std::filesystem;

namespace {

// The sizes the build draws into the icon theme.
constexpr std::array<int, 8> iconSizes{16, 24, 32, 48, 64, 128, 256, 512};

std::string iconName(Skin skin) {
    return std::string(Paths::bundleIdentifier) + "." + std::string(rawValue(skin));
}

enum class Kind { none, ours, foreign };

struct Override {
    Kind kind = Kind::none;
    std::string text;
};

// What lies at the user's entry path. Only a regular file that carries our key is ours: the user's own
// copy, a link (whose target may be anywhere) or a folder is left alone.
Override readOverride(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return {};
    if (ec || status.type() != fs::file_type::regular) return {Kind::foreign, {}};
    // Read without waiting, whatever replaced the file since it was looked at.
    auto text = StateFile::read(path, 2 * DesktopEntryOverride::largestEntry);
    if (text.found != StateFile::Found::read ||
        !DesktopEntryOverride::mainGroupValue(text.bytes, DesktopEntryOverride::skinKey))
        return {Kind::foreign, {}};
    return {Kind::ours, std::move(text.bytes)};
}

struct Installed {
    fs::path dataDir;
    fs::path entry;
};

// The first installed entry in the system's data folders; the user's own data folder never counts.
std::optional<Installed> installedEntry() {
    const fs::path home = Paths::dataHome();
    for (const auto& dir : Paths::dataDirs()) {
        std::error_code ec;
        if (fs::equivalent(dir, home, ec)) continue;
        fs::path entry = dir / "applications" / FinderIcon::entryName;
        if (fs::is_regular_file(entry, ec)) return Installed{dir, std::move(entry)};
    }
    return std::nullopt;
}

bool hasPicture(const fs::path& dataDir, Skin skin) {
    const std::string file = iconName(skin) + ".png";
    for (int size : iconSizes) {
        std::error_code ec;
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        if (fs::is_regular_file(dataDir / "icons" / "hicolor" / folder / "apps" / file, ec)) return true;
    }
    return false;
}

std::string sha256(const std::string& bytes) {
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256);
    return digest.toHex().toStdString();
}

std::optional<std::string> shownSkin(const PrefStore& defaults) {
    const auto value = defaults.get(shownKey);
    return value ? value->text() : std::nullopt;
}

} // namespace

std::optional<fs::path> iconURL(Skin skin) {
    return Paths::resource(fs::path("SkinIcons") / ("icon-" + std::string(rawValue(skin)) + ".png"));
}

fs::path overridePath() {
    return Paths::dataHome() / "applications" / entryName;
}

bool show(std::optional<Skin> skin, PrefStore& defaults) {
    const fs::path path = overridePath();
    const Override current = readOverride(path);
    if (!skin) {
        defaults.remove(shownKey);
        if (current.kind != Kind::ours) return true;
        std::error_code ec;
        fs::remove(path, ec);
        return !ec;
    }

    const std::string name(rawValue(*skin));
    const auto installed = installedEntry();
    std::optional<std::string> entry;
    if (installed) {
        auto read = StateFile::read(installed->entry, DesktopEntryOverride::largestEntry);
        if (read.found == StateFile::Found::read) entry = std::move(read.bytes);
    }
    const bool readable = entry.has_value();
    const std::string digest = readable ? sha256(*entry) : std::string();

    // Already in place, made from the entry installed now: a launch costs a read and a digest.
    if (current.kind == Kind::ours && readable && shownSkin(defaults) == name &&
        DesktopEntryOverride::mainGroupValue(current.text, DesktopEntryOverride::skinKey) == name &&
        DesktopEntryOverride::mainGroupValue(current.text, DesktopEntryOverride::sourceKey) == digest)
        return true;
    // Not installed where launchers look (a build tree, a self-contained copy): nothing to follow.
    if (!installed || !hasPicture(installed->dataDir, *skin) || !readable) return false;
    if (current.kind == Kind::foreign) return false;
    const auto text = DesktopEntryOverride::make(*entry, iconName(*skin), name, digest);
    if (!text) return false;
    try {
        fs::create_directories(path.parent_path());
        writeFileAtomically(path, *text);
    } catch (const std::exception&) {
        return false; // recorded nothing: the next launch tries again
    }
    defaults.set(shownKey, name);
    return true;
}

void runTestCommandIfAsked() {
    const auto value = AppArgs::current().finderIcon;
    if (!value) return;
    std::optional<Skin> skin;
    if (*value != "none") {
        skin = fromRaw<Skin>(*value);
        if (!skin || *skin == Skin::green) {
            const std::string line = "Unknown skin " + *value + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            std::exit(2);
        }
    }
    int status = 1;
    {
        // The preferences file goes through QSettings, which wants an application object.
        static int argc = 1;
        static char name[] = "vantor";
        static char* argv[] = {name, nullptr};
        std::optional<QCoreApplication> application;
        if (!QCoreApplication::instance()) application.emplace(argc, argv);
        SettingsStore defaults(Paths::preferencesFile());
        status = show(skin, defaults) ? 0 : 1;
        defaults.sync();
    }
    std::exit(status);
}

} // namespace oskel::FinderIcon
