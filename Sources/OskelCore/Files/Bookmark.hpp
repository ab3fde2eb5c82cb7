#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace oskel {

// Bookmarks of files and folders (the Recent list, the export folder): the bytes of the absolute path.
// Renames are not followed, and nothing is ever stale.
namespace Bookmark {

// The absolute form of the path (relative to the current folder), as bytes.
std::vector<std::uint8_t> make(const std::filesystem::path& path);

// The path when the bytes are a non-empty absolute path without a NUL byte; whether anything exists
// there is not asked. Foreign bytes (a bookmark made elsewhere, a URL) resolve to nothing.
std::optional<std::filesystem::path> resolve(std::span<const std::uint8_t> bookmark);

} // namespace Bookmark
} // namespace oskel
