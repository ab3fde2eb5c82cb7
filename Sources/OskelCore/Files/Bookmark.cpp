/*
 * Stores a path as the bytes of its absolute native form and reads such bytes back. Only
 * non-empty, NUL-free absolute paths are accepted, and whether they exist is not checked.
 */
#include "Files/Bookmark.hpp"

#include <algorithm>
#include <string>

namespace oskel::Bookmark {

std::vector<std::uint8_t> make(const std::filesystem::path& path) {
    // This overload of std::filesystem::absolute, having no error code, throws filesystem_error
    // when the current folder cannot be read.
    const std::string text = std::filesystem::absolute(path).native();
    return {text.begin(), text.end()};
}

std::optional<std::filesystem::path> resolve(std::span<const std::uint8_t> bookmark) {
    if (bookmark.empty() || std::find(bookmark.begin(), bookmark.end(), 0) != bookmark.end())
        return std::nullopt;
    std::filesystem::path path(std::string(bookmark.begin(), bookmark.end()));
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

} // namespace oskel::Bookmark
