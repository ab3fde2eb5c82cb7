#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

namespace oskel {

// Writes a whole file so that readers see either the old or the new bytes, never a mix:
// a temporary file in the same folder, fsync, rename over the target.
// Throws std::filesystem::filesystem_error on failure; the target is then left as it was.
void writeFileAtomically(const std::filesystem::path& target, std::span<const std::byte> bytes);
void writeFileAtomically(const std::filesystem::path& target, std::string_view text);
// The same with the file's bytes given in pieces, written one after another (no joined copy).
void writeFileAtomically(const std::filesystem::path& target,
                         std::span<const std::span<const std::byte>> parts);

} // namespace oskel
