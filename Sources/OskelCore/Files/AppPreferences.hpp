#pragma once

// Preferences of the general and export settings: where exports go, whether a file cleans as it opens, and
// the cleaned-sound cache's limit.

#include "Values/RawValue.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace oskel {

// Where exports and batch results go.
enum class ExportDestination { ask, nextToOriginal, folder };

template <> struct RawValues<ExportDestination> {
    static constexpr std::array<std::pair<ExportDestination, std::string_view>, 3> cases{{
        {ExportDestination::ask, "ask"},
        {ExportDestination::nextToOriginal, "nextToOriginal"},
        {ExportDestination::folder, "folder"},
    }};
};

std::string_view title(ExportDestination destination);

// Preference holding the destination's raw value.
inline constexpr std::string_view exportDestinationDefaultsKey = "Vantor.export.destination.v1";
// Preference holding the chosen export folder, as exportFolderBookmark() bytes.
inline constexpr std::string_view exportFolderDefaultsKey = "Vantor.export.folder.v1";

// The stored destination: anything but an exact raw value (nothing stored included) reads as `ask`.
ExportDestination exportDestination(std::optional<std::string_view> savedName);

// The chosen folder as stored: its Bookmark.
std::vector<std::uint8_t> exportFolderBookmark(const std::filesystem::path& folder);
// Nothing for empty data, a relative path or one holding a NUL byte.
std::optional<std::filesystem::path> exportFolder(const std::vector<std::uint8_t>& bookmark);

// What follows once a recording has been read.
enum class OpenStep { useSaved, clean, wait };

// Preference (Bool, default false): start cleaning as soon as a file opens.
inline constexpr std::string_view cleansOnOpenDefaultsKey = "Vantor.general.cleanOnOpen.v1";

// A cached cleaned sound always wins; otherwise clean when the preference says so, else wait for the user.
OpenStep openStepAfter(bool hasSavedSound, bool cleansOnOpen);

// Preference (integer, gigabytes of 1,000,000,000 bytes): the cleaned-sound cache's size limit, one of
// 1, 2, 5, 10; anything else reads as 2.
inline constexpr std::string_view cleanedSoundLimitDefaultsKey = "Vantor.storage.cleanedSoundLimitGB.v1";

// Preferences (text, empty by default) of the on-device language model: the server's base address
// ("http://127.0.0.1:8080/v1"), the model (empty: the first the server lists) and the content-tagging
// model (empty: the same).
inline constexpr std::string_view languageModelEndpointKey = "Vantor.languageModel.endpoint.v1";
inline constexpr std::string_view languageModelModelKey = "Vantor.languageModel.model.v1";
inline constexpr std::string_view languageModelTaggingModelKey = "Vantor.languageModel.taggingModel.v1";

// Preference (bytes, Qt's saved window geometry): the main window's frame and whether it was maximised, as
// the window last closed.
inline constexpr std::string_view windowFrameDefaultsKey = "Vantor.window.frame.v1";

} // namespace oskel
