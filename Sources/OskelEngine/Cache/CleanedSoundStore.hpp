#pragma once

// The cleaned-sound cache on disk, in the user's cache folder.

#include "Files/CleanedAudio.hpp"
#include "Files/CleanedSoundCache.hpp"
#include "Media/AudioFileLoader.hpp"
#include "Sound/SoundSettings.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace oskel {

// The on-disk cleaned-sound cache: one file per source recording and engine in the user's cache folder.
// Best effort throughout: every file-system failure is swallowed and reads as "nothing cached".
// No lock and no memory: files are replaced atomically, so a reader sees the old file or the new one.
namespace CleanedSoundStore {

inline constexpr std::string_view relativeFolder = "com.tidewell.vantor/Cleaned";

// $XDG_CACHE_HOME (or ~/.cache) + "com.tidewell.vantor/Cleaned". Not created here.
std::filesystem::path folder();

// The identity of a source for an engine: its normalised absolute path, size, modification time, inode and
// status-change time. Nothing when the source cannot be examined or is not a regular file.
std::optional<std::string> identity(const std::filesystem::path& url, CleanupEngine engine);
// The identity of the file as it was when it was read (the same text identity() gives while it is unchanged).
std::optional<std::string> identity(const std::filesystem::path& url, CleanupEngine engine,
                                    const SourceStamp& read);

struct Hit {
    Samples wet;
    CleanedSoundFile::Header header;
};

// The cached engine output for the source's current identity when it holds exactly `sampleCount` samples.
// A hit marks the file as just used. A file that fails its checks (damaged, wrong checksum, non-finite
// samples, older format) is removed. Only a regular file is ever opened. The first use of a cache folder
// in a process removes the temporary files of saves killed more than an hour ago. Throws Cancelled (checked
// every few megabytes of the check); a file whose check was stopped is kept. With `read` (the source as its
// samples were read), nothing is found once the file at the path is no longer that one.
std::optional<Hit> load(const std::filesystem::path& url, CleanupEngine engine, std::int64_t sampleCount,
                        std::stop_token stop = {}, const std::optional<SourceStamp>& read = {});

// Writes `audio.wet` with its offset and levels, then trims the cache, always keeping the file just written.
// Throws Cancelled (checked every few megabytes of the checksum and the write); a stopped save leaves no
// file. With `read` (the source as its samples were read) the sound is stored under that identity, and not
// at all when the file at the path has changed since: another recording's identity must never hold it.
void save(const CleanedAudio& audio, const std::filesystem::path& url, CleanupEngine engine,
          std::stop_token stop = {}, const std::optional<SourceStamp>& read = {});

// Deletes the source's files of every engine (for its current identity).
void remove(const std::filesystem::path& url);
// Deletes the whole folder.
void removeAll();

struct Usage {
    std::int64_t bytes = 0;
    int files = 0;
    // Of `bytes`, what cached data besides recordings holds (the speech model's unpacked copy, added by
    // whoever reads it in); the store's own totals leave it at 0.
    std::int64_t otherBytes = 0;
    bool operator==(const Usage&) const = default;
};
// Totals over the cache files and the temporary files of saves in progress (other files count for
// nothing); stale temporary files are removed on the way.
Usage usage();

// The byte limit from the stored preference.
std::int64_t maxBytes();
// Applies the limits with no file to keep (after the user lowers the limit). Saves in progress count
// against the byte limit but are left alone.
void trimToLimit();

// The cache files, in listing order.
std::vector<CleanedSoundCachePolicy::Entry> entries();

// How the store learns the stored limit preference (the integer under
// CleanedSoundCachePolicy::limitDefaultsKey, 0 when absent). The application installs its settings reader
// at start-up; until then nothing is stored and the 2 GB default applies. Empty resets to that.
using LimitReader = std::function<int()>;
void setLimitReader(LimitReader reader);

} // namespace CleanedSoundStore
} // namespace oskel
