#pragma once

// Reading the program's own state files (preferences, the Recent list, caches, notes) so that whatever lies
// at their paths can neither block the program nor fill its memory.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace oskel::StateFile {

enum class Found {
    absent,  // nothing at the path (or a folder on the way is missing)
    read,    // a regular file, read whole
    refused, // something else: a FIFO, a device, a folder, a file over the limit, or one that failed to read
};

struct Contents {
    Found found = Found::absent;
    std::string bytes; // the whole file when read
};

// Reads a whole file of at most `largest` bytes. Opened without blocking (a FIFO never waits for a writer)
// and without becoming the controlling terminal; a link is followed, and what it names must be a regular file
// too; a file larger than `largest` is refused before a byte of it is read.
Contents read(const std::filesystem::path& file, std::size_t largest);

// The first free "<name>.unreadable", "<name>.unreadable-2", … beside `file`.
std::optional<std::filesystem::path> unreadableName(const std::filesystem::path& file);

// Moves what lies at `file` (a link itself, never its target) out of the program's way under its unreadable
// name, so the program starts without it and the user still has it. Only the newest such copy of a file is
// kept, as "<name>.unreadable": it replaces an older copy there, and the other "<name>.unreadable-N" files
// and links go, so copies never pile up. Returns the new name ("<name>.unreadable-N" only when a folder
// holds "<name>.unreadable").
std::optional<std::filesystem::path> setAside(const std::filesystem::path& file);

// Keeps `bytes`, which were read from `file` and could not be used, as a private copy under its unreadable
// name before anything writes over the file; as the newest copy it replaces the older ones, as setAside does,
// and bytes the kept copy holds already are not kept again.
void keepCopy(const std::filesystem::path& file, std::string_view bytes);

} // namespace oskel::StateFile
