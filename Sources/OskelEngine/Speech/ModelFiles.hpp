#pragma once

// The speech model's files, read from an uncompressed copy in the cache folder once one has been made, so a
// run maps a file instead of inflating the whole archive again.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace oskel::whisper {

class ModelFiles {
public:
    // The files under `folder` inside `archive` (named relative to it). A copy in `copies` is used only
    // when its checksum holds and it was made from an archive of the same size and CRC-32; otherwise the
    // archive is inflated and a new copy written for the next run (a copy that can't be written only costs
    // that run the inflating). Throws EngineError::couldNotStart for an archive that can't be read.
    // A stop throws Cancelled between pieces of the inflating and writing, leaving no copy behind.
    static ModelFiles read(const std::filesystem::path& archive, std::string_view folder,
                           const std::filesystem::path& copies, const std::stop_token& stop = {});

    // A file's bytes, valid while this lives. Throws EngineError::couldNotStart when it is missing.
    std::span<const std::byte> file(const std::string& name) const;
    std::string_view text(const std::string& name) const;
    // What holds the files' bytes (the mapped copy, or the inflated files): whoever keeps it may read the
    // spans after this goes. A mapped copy is private and read-only, and a new copy replaces the file by
    // rename, never writing into it, so the bytes stay as checked.
    std::shared_ptr<const void> owner() const { return storage_; }
    // Whether the files came from a copy rather than the archive.
    bool fromCopy() const { return fromCopy_; }

private:
    std::map<std::string, std::span<const std::byte>> files_;
    std::shared_ptr<const void> storage_;
    bool fromCopy_ = false;
};

// Where the copies sit: the cache folder + "SpeechModel".
std::filesystem::path modelCopies();

// The bytes of the regular files in that folder (the copy and any copy being written); 0 when there is none.
std::int64_t modelCopiesBytes();
// Deletes the folder. A run that has a copy mapped keeps reading it; the next run inflates the archive again.
void removeModelCopies();

} // namespace oskel::whisper
