#pragma once

// The skin's icon in the desktop's launchers, docks, panels and file managers after Vantor quits: a user
// copy of the installed desktop entry that names the skin's icon, and "--show-finder-icon SKIN|none".

#include "Files/PrefStore.hpp"
#include "View/Skins.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace oskel::FinderIcon {

// The skin whose icon was last put in place; removed whenever the own icon is back.
inline constexpr std::string_view shownKey = "Vantor.appearance.finderIconShown.v1";
inline constexpr std::string_view entryName = "com.tidewell.vantor.desktop";

// The picture of the skin among the resources ("SkinIcons/icon-<skin>.png"); nothing when missing.
std::optional<std::filesystem::path> iconURL(Skin skin);

// The user's copy of the entry: $XDG_DATA_HOME/applications/com.tidewell.vantor.desktop.
std::filesystem::path overridePath();

// Puts the skin's icon in place (nothing: Vantor's own icon) and records it in `defaults`. True when the
// launchers show what was asked. Never touches a copy the user made, a link or a folder at that path;
// writes only when the copy is missing, shows another skin or was made from an older installed entry.
bool show(std::optional<Skin> skin, PrefStore& defaults);

// "--show-finder-icon VALUE": sets ("sky"…) or resets ("none") the icon through the preferences file and
// ends the process (0 done, 1 not possible here, 2 unknown skin). Returns when the option or its value is
// missing. Needs no display.
void runTestCommandIfAsked();

} // namespace oskel::FinderIcon
