#pragma once

// The cleaned-sound cache without the file system: the format of one cache file, and which files go when the
// cache is full.

#include "Files/AppPreferences.hpp"
#include "Sound/SoundSettings.hpp"
#include "Values/Date.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

// One file of the cleaned-sound cache: "VNCLEAN2", the header's byte length (u32 LE), the checksum (u32 LE),
// the header as compact JSON, then the engine output as 32-bit little-endian floats. The checksum is the
// CRC-32 (zlib's) of the header JSON followed by the sample bytes, so bit rot anywhere after the prefix
// is caught. Files of the first format ("VNCLEAN1", no checksum) no longer decode. Pure functions: no
// files, no clock.
namespace CleanedSoundFile {

inline constexpr std::string_view magic = "VNCLEAN2";
inline constexpr std::string_view fileExtension = "vnclean";

struct Header {
    std::string identity;
    std::int64_t sampleCount = 0;
    double audioStartOffset = 0;
    float speechDB = 0;
    float floorDB = 0;

    bool operator==(const Header&) const = default;
};

// Compact JSON with the five keys in declaration order; nothing when a number is not finite. An identity that
// is not UTF-8 (a path of other bytes) also goes exactly under "identityBytes" (ByteText.hpp).
std::optional<std::string> encodeHeader(const Header& header);
// Any key order, unknown keys ignored; nothing when a key is missing or of the wrong type.
std::optional<Header> decodeHeader(std::string_view json);

// "path|size|milliseconds since 1970|engine tag"; the milliseconds are rounded half away from zero.
std::string identity(std::string_view path, std::int64_t size, Date modified, CleanupEngine engine);

// What a user cannot set back on a file: its inode and its status-change time. Overwriting a recording
// with other sound of the same size and restoring its modification time (cp -p, rsync -t, touch -d, FAT's
// 2 s times) still changes these.
struct SourceStamp {
    std::uint64_t inode = 0;
    std::int64_t changedNanoseconds = 0; // since 1970
};
// "path|size|milliseconds since 1970|inode|change time in nanoseconds|engine tag".
std::string identity(std::string_view path, std::int64_t size, Date modified, const SourceStamp& stamp,
                     CleanupEngine engine);

// The identity's 64-bit FNV-1a hash as 16 upper-case hex digits, then ".vnclean".
std::string fileName(std::string_view identity);

// Nothing when the sample count differs from the samples given, a sample is not finite or the header
// cannot be encoded. Throws Cancelled (checked every few megabytes of the checksum).
std::optional<std::vector<std::byte>> encode(const Header& header, std::span<const float> samples,
                                             std::stop_token stop = {});

// What precedes the samples (magic, length, checksum, header JSON), with the same refusals as encode().
// encode() is this followed by the samples as little-endian floats.
std::optional<std::vector<std::byte>> encodePrefix(const Header& header, std::span<const float> samples,
                                                   std::stop_token stop = {});

struct Contents {
    Header header;
    std::vector<float> samples;
};

// Nothing unless the bytes are a complete, exact file for this identity (canonically equivalent texts match)
// whose checksum matches and whose samples are all finite. Large files are checked on a few threads.
// Throws Cancelled (checked every few megabytes).
std::optional<Contents> decode(std::span<const std::byte> data, std::string_view identity,
                               std::stop_token stop = {});

} // namespace CleanedSoundFile

// Which cache files go when the cache outgrows its limits.
namespace CleanedSoundCachePolicy {

inline constexpr std::array<int, 4> limitChoicesGB{1, 2, 5, 10};
inline constexpr int defaultLimitGB = 2;
inline constexpr std::string_view limitDefaultsKey = cleanedSoundLimitDefaultsKey;
inline constexpr std::int64_t gigabyte = 1'000'000'000;
inline constexpr std::int64_t defaultMaxBytes = 2 * gigabyte;
inline constexpr int maxFiles = 50;

struct Entry {
    std::string name;
    std::int64_t bytes = 0;
    Date lastUsed; // the file's modification date, renewed on every hit

    bool operator==(const Entry&) const = default;
};

// 1, 5 and 10 GB as chosen; anything else (0 for no stored choice included) is the 2 GB default.
std::int64_t maxBytes(int limitGB);

// Keeps `keeping` always, then the most recently used entries while both limits hold (a later, smaller
// entry may still fit after a larger one did not). Returns the rest, least recently used first.
std::vector<std::string> namesToDelete(const std::vector<Entry>& entries,
                                       const std::optional<std::string>& keeping, std::int64_t maxBytes,
                                       int maxFiles);

} // namespace CleanedSoundCachePolicy
} // namespace oskel
