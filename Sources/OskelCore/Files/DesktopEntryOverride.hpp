#pragma once

// The user's copy of the installed desktop entry that shows a skin's icon in launchers: made from the
// installed entry's text, and read back to tell whether it is ours and up to date.

#include <optional>
#include <string>
#include <string_view>

namespace oskel::DesktopEntryOverride {

// Keys of the main group that mark the copy as ours: the skin it shows and the installed entry it was made
// from (the SHA-256 of its bytes, so an upgraded entry gets a fresh copy).
inline constexpr std::string_view skinKey = "X-Vantor-IconSkin";
inline constexpr std::string_view sourceKey = "X-Vantor-Source";
// Larger installed entries are not ours to copy.
inline constexpr std::size_t largestEntry = 64 * 1024;

// The installed entry with `Icon=icon` (localised Icon[…] keys dropped) and the two keys above in its
// [Desktop Entry] group; every other line, group and line end stays as it was, bytes that are not UTF-8
// included. Nothing when the text has no [Desktop Entry] group.
std::optional<std::string> make(std::string_view installed, std::string_view icon, std::string_view skin,
                                std::string_view sourceDigest);

// The value of `key` in the [Desktop Entry] group (the first when repeated), without surrounding blanks;
// nothing when the group or the key is missing.
std::optional<std::string> mainGroupValue(std::string_view text, std::string_view key);

} // namespace oskel::DesktopEntryOverride
