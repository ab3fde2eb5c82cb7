/*
 * Encodes and decodes one cleaned-sound cache file, and chooses which cache files to delete when
 * the cache is full. encode calls encodePrefix, which writes the magic, the header length, the
 * header JSON and a checksum, and then appends the raw samples. decode checks the magic, the
 * lengths, the identity and the sample count. Then scanSamples copies the samples while computing
 * the CRC and the finite check in the same pass. scanSamples splits large sample areas into
 * stripes on worker threads and joins their CRCs, so the result equals one serial CRC.
 * namesToDelete ranks entries with the kept name first and the newest next, and returns what no
 * longer fits.
 */
#include "Files/CleanedSoundCache.hpp"

#include "Transcript/UnicodeText.hpp"
#include "Values/ByteText.hpp"
#include "Values/Cancellation.hpp"
#include "Values/DecodingError.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <libdeflate.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <zlib.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace oskel {

namespace CleanedSoundFile {

namespace {

// Layout: bytes 0–7 are the magic, 8–11 the header length and 12–15 the CRC. encodePrefix and
// decode both rely on these offsets.
constexpr std::size_t prefixBytes = 16; // magic + header length + checksum

// Reads little-endian whatever the host's byte order, so a file reads the same on any host.
std::uint32_t readU32(const std::byte* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void writeU32(std::byte* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::byte>(v >> (8 * i));
}

// A JSON number that reads back as a finite 32-bit float.
std::optional<float> floatValue(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    const double wide = value.get<double>();
    const auto narrow = static_cast<float>(wide);
    // Both checks are needed: 1e39 is a finite double but becomes infinity as a float, and
    // speechDB and floorDB are stored as floats.
    if (!std::isfinite(wide) || !std::isfinite(narrow)) return std::nullopt;
    return narrow;
}

// CRC-32 as zlib computes it; libdeflate's folding form is several times faster than zlib's tables, which
// matters when an hour of sound (691 MB) is checked on every read.
std::uint32_t crc32Of(std::uint32_t crc, const std::byte* data, std::size_t size) {
    return libdeflate_crc32(crc, data, size);
}

// Gives the CRC of the first bytes followed by the second bytes from the two CRCs and the second
// length. scanSamples uses it to join stripes whose CRCs each started from 0.
std::uint32_t crc32Joined(std::uint32_t first, std::uint32_t second, std::size_t secondBytes) {
    return static_cast<std::uint32_t>(
        crc32_combine(first, second, static_cast<z_off_t>(secondBytes))); // O(log n)
}

// True when no 32-bit float in the bytes is an infinity or a NaN (all exponent bits set).
bool allFinite(const std::byte* data, std::size_t size) {
    // Only whole floats are examined. Every caller passes a multiple of four: block and stripe
    // offsets are multiples of four, and decode checks the sample byte count.
    const std::size_t count = size / 4;
    std::size_t i = 0;
    std::uint32_t bad = 0;
#ifdef __SSE2__
    const __m128i exponent = _mm_set1_epi32(0x7f800000);
    __m128i any = _mm_setzero_si128();
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 4 * i));
        // A lane whose exponent bits are all set compares equal and becomes all ones, and OR keeps
        // it set in `any`.
        any = _mm_or_si128(any, _mm_cmpeq_epi32(_mm_and_si128(v, exponent), exponent));
    }
    // movemask is nonzero if any lane was flagged. The scalar loop then covers the last 0–3
    // floats, or all of them without SSE2.
    bad = static_cast<std::uint32_t>(_mm_movemask_epi8(any));
#endif
    for (; i < count; ++i)
        bad |= (readU32(data + 4 * i) & 0x7f800000u) == 0x7f800000u;
    return bad == 0;
}

// One stretch of sample bytes: checked for finite values, its CRC-32 continued from `crc`, and copied
// to `out` as floats when given. Works in blocks that stay in the cache between the three passes. Gives up
// part-way once a stop is requested (the caller then throws: a worker thread must not).
struct Scan {
    std::uint32_t crc = 0;
    bool finite = true;
};

Scan scanStretch(const std::byte* in, std::size_t size, std::uint32_t crc, float* out,
                 const std::stop_token& stop) {
    constexpr std::size_t block = 128 * 1024;
    constexpr std::size_t blocksPerCheck = 32; // 4 MB
    Scan scan{crc, true};
    for (std::size_t at = 0; at < size; at += block) {
        // The stop is polled only at offsets 0, 4 MB, 8 MB and so on. A break leaves crc and
        // finite covering only part of the stretch, so every caller runs checkCancelled before
        // using them.
        if (at % (block * blocksPerCheck) == 0 && stop.stop_requested()) break;
        const std::size_t n = std::min(block, size - at);
        scan.crc = crc32Of(scan.crc, in + at, n);
        scan.finite = scan.finite && allFinite(in + at, n);
        if (!out) continue;
        // On little-endian hosts the file bytes already are the float layout. Because `at` is a
        // multiple of four, out + at / 4 is exact.
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out + at / 4, in + at, n);
        } else {
            for (std::size_t i = 0; i < n / 4; ++i)
                out[at / 4 + i] = std::bit_cast<float>(readU32(in + at + 4 * i));
        }
    }
    return scan;
}

// The whole sample area in up to four stripes on their own threads: the check then costs little more
// than the copy. Small files take one stripe on the calling thread. Throws Cancelled.
Scan scanSamples(const std::byte* in, std::size_t size, std::uint32_t crc, float* out,
                 const std::stop_token& stop) {
    constexpr std::size_t stripeBytes = 32 << 20;
    // With stripeBytes at 32 MiB: under 64 MiB gives 1 stripe, 100 MiB gives 3, and 128 MiB or
    // more is capped at 4.
    const std::size_t stripes = std::clamp<std::size_t>(size / stripeBytes, 1, 4);
    if (stripes == 1) {
        const Scan scan = scanStretch(in, size, crc, out, stop);
        checkCancelled(stop);
        return scan;
    }
    // Rounded down to whole floats so no float straddles two stripes; the last stripe takes the
    // rest. For 100 MiB (104857600 bytes) in 3 stripes, each stripe is 34952532 bytes and the last
    // is 34952536.
    const std::size_t stripe = size / stripes / 4 * 4;
    std::vector<Scan> scans(stripes);
    std::vector<std::jthread> threads;
    try {
        // Stripes 1 and up start their CRC from 0 on worker threads. Stripe 0 runs here,
        // continuing from the header's CRC, so the joined total is the CRC of header then samples.
        for (std::size_t s = 1; s < stripes; ++s)
            threads.emplace_back([&, s] {
                const std::size_t from = s * stripe;
                const std::size_t to = s + 1 == stripes ? size : from + stripe;
                scans[s] = scanStretch(in + from, to - from, 0, out ? out + from / 4 : nullptr, stop);
            });
    } catch (const std::system_error&) {
        // Destroying the jthreads joins any already started, so no worker is still writing into
        // `out` or `scans` during the serial rescan.
        threads.clear(); // no threads to be had: one stretch, here
        const Scan scan = scanStretch(in, size, crc, out, stop);
        checkCancelled(stop);
        return scan;
    }
    scans[0] = scanStretch(in, stripe, crc, out, stop);
    // Joining must come before `scans` is read. The workers ignore their own jthread stop, so they
    // stop only through the shared `stop`.
    threads.clear();
    checkCancelled(stop);
    Scan total = scans[0];
    for (std::size_t s = 1; s < stripes; ++s) {
        // The same byte count each worker scanned, which crc32Joined needs to place that stripe's
        // CRC after the bytes before it.
        const std::size_t bytes = (s + 1 == stripes ? size : (s + 1) * stripe) - s * stripe;
        total.crc = crc32Joined(total.crc, scans[s].crc, bytes);
        total.finite = total.finite && scans[s].finite;
    }
    return total;
}

} // namespace

std::optional<std::string> encodeHeader(const Header& header) {
    // Refuses non-finite numbers, because nlohmann dumps NaN and infinity as null, which
    // decodeHeader would reject.
    if (!std::isfinite(header.audioStartOffset) || !std::isfinite(header.speechDB) ||
        !std::isfinite(header.floorDB))
        return std::nullopt;
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    bytetext::put(json, "identity", header.identity); // it holds the recording's path, which may not be UTF-8
    json["sampleCount"] = header.sampleCount;
    json["audioStartOffset"] = header.audioStartOffset;
    // The floats are widened to double for the JSON. decodeHeader narrows them back through
    // floatValue.
    json["speechDB"] = static_cast<double>(header.speechDB);
    json["floorDB"] = static_cast<double>(header.floorDB);
    return json.dump();
}

std::optional<Header> decodeHeader(std::string_view text) {
    // Parses without exceptions: malformed text gives a discarded value instead of a throw.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto field = [&](const char* key) -> const nlohmann::json* {
        auto it = json.find(key);
        return it == json.end() ? nullptr : &*it;
    };
    std::string identity;
    try {
        // A malformed identity makes bytetext::get throw DecodingError, which is turned into no
        // header.
        identity = bytetext::get(json, "identity");
    } catch (const DecodingError&) {
        return std::nullopt;
    }
    const auto* sampleCount = field("sampleCount");
    const auto* offset = field("audioStartOffset");
    const auto* speech = field("speechDB");
    const auto* floor = field("floorDB");
    if (!sampleCount || !offset || !speech || !floor) return std::nullopt;
    if (!sampleCount->is_number_integer() || !offset->is_number()) return std::nullopt;
    // Integers above the int64 maximum arrive as unsigned and are refused here. Negative counts
    // pass here and are refused in decode.
    if (sampleCount->is_number_unsigned() &&
        sampleCount->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    auto speechDB = floatValue(*speech);
    auto floorDB = floatValue(*floor);
    if (!speechDB || !floorDB) return std::nullopt;
    return Header{std::move(identity), sampleCount->get<std::int64_t>(), offset->get<double>(), *speechDB,
                  *floorDB};
}

std::string identity(std::string_view path, std::int64_t size, Date modified, CleanupEngine engine) {
    const double milliseconds = modified.unixSeconds() * 1000.0;
    // A non-finite time becomes 0 instead of reaching llround. For example, 1.2345 s gives 1234.5
    // ms, which rounds to 1235.
    const long long rounded = std::isfinite(milliseconds) ? std::llround(milliseconds) : 0;
    std::string text(path);
    text += '|';
    text += std::to_string(size);
    text += '|';
    text += std::to_string(rounded);
    text += '|';
    text += rawValue(engine);
    return text;
}

std::string identity(std::string_view path, std::int64_t size, Date modified, const SourceStamp& stamp,
                     CleanupEngine engine) {
    std::string text = identity(path, size, modified, engine);
    std::string extra = std::to_string(stamp.inode);
    extra += '|';
    extra += std::to_string(stamp.changedNanoseconds);
    extra += '|';
    // Because the base identity ends with the engine tag, inserting at its start gives
    // path|size|ms|inode|ns|tag. For example, "a|10|1000|T" becomes "a|10|1000|5|7|T".
    text.insert(text.size() - rawValue(engine).size(), extra);
    return text;
}

std::string fileName(std::string_view identity) {
    // FNV-1a over the identity's bytes, as the header describes: XOR each byte in, then multiply.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : identity) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string name(16, '0');
    // Fills from the right, lowest nibble last, so the name is the hash in 16 hex digits with
    // leading zeros.
    for (int i = 15; i >= 0; --i, hash >>= 4)
        name[static_cast<std::size_t>(i)] = digits[hash & 0xF];
    name += '.';
    name += fileExtension;
    return name;
}

std::optional<std::vector<std::byte>> encodePrefix(const Header& header, std::span<const float> samples,
                                                   std::stop_token stop) {
    // The negative check comes first so the cast cannot turn a negative count into a huge one.
    if (header.sampleCount < 0 || static_cast<std::uint64_t>(header.sampleCount) != samples.size())
        return std::nullopt;
    auto json = encodeHeader(header);
    // The header length must fit the 32-bit length field.
    if (!json || json->size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    std::vector<std::byte> bytes(prefixBytes + json->size());
    std::memcpy(bytes.data(), magic.data(), magic.size());
    writeU32(bytes.data() + 8, static_cast<std::uint32_t>(json->size()));
    std::memcpy(bytes.data() + prefixBytes, json->data(), json->size());
    // The CRC covers the header JSON and then the samples, the same order decode checks.
    std::uint32_t crc = crc32Of(0, bytes.data() + prefixBytes, json->size());
    if constexpr (std::endian::native == std::endian::little) {
        const auto raw = std::as_bytes(samples);
        // With no output buffer, the scan only checks the samples and hashes them.
        const Scan scan = scanSamples(raw.data(), raw.size(), crc, nullptr, stop);
        if (!scan.finite) return std::nullopt;
        crc = scan.crc;
    } else {
        // On big-endian hosts each float is serialised little-endian before hashing, so the CRC
        // matches the bytes encode writes. Cancellation is checked every 2^20 samples.
        std::byte word[4];
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (i % (1 << 20) == 0) checkCancelled(stop);
            const float sample = samples[i];
            if (!std::isfinite(sample)) return std::nullopt;
            writeU32(word, std::bit_cast<std::uint32_t>(sample));
            crc = crc32Of(crc, word, 4);
        }
    }
    writeU32(bytes.data() + 12, crc);
    return bytes;
}

std::optional<std::vector<std::byte>> encode(const Header& header, std::span<const float> samples,
                                             std::stop_token stop) {
    auto bytes = encodePrefix(header, samples, stop);
    if (!bytes) return std::nullopt;
    // encodePrefix has already refused non-finite samples and computed the CRC, so only the copy
    // remains.
    const std::size_t start = bytes->size();
    bytes->resize(start + samples.size() * 4);
    std::byte* out = bytes->data() + start;
    if constexpr (std::endian::native == std::endian::little) {
        if (!samples.empty()) std::memcpy(out, samples.data(), samples.size() * 4);
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i)
            writeU32(out + 4 * i, std::bit_cast<std::uint32_t>(samples[i]));
    }
    return bytes;
}

std::optional<Contents> decode(std::span<const std::byte> data, std::string_view expectedIdentity,
                               std::stop_token stop) {
    if (data.size() < prefixBytes || std::memcmp(data.data(), magic.data(), magic.size()) != 0)
        return std::nullopt;
    // Widened to 64 bits so the length comparisons below cannot truncate.
    const std::uint64_t headerBytes = readU32(data.data() + 8);
    // Compares against the bytes left after the prefix instead of adding, so a huge length cannot
    // wrap around.
    if (data.size() - prefixBytes < headerBytes) return std::nullopt;
    auto header = decodeHeader(std::string_view(reinterpret_cast<const char*>(data.data() + prefixBytes),
                                                static_cast<std::size_t>(headerBytes)));
    // The identity is matched by canonical equivalence, not by raw bytes.
    if (!header || !unicode::canonicallyEqual(header->identity, expectedIdentity)) return std::nullopt;
    if (header->sampleCount < 0) return std::nullopt;
    const std::uint64_t sampleBytes = data.size() - prefixBytes - headerBytes;
    // The bytes left must be exactly sampleCount floats. For example, 1000 samples need exactly
    // 4000 bytes; any extra or missing byte rejects the file.
    if (sampleBytes % 4 != 0 || sampleBytes / 4 != static_cast<std::uint64_t>(header->sampleCount))
        return std::nullopt;
    const std::byte* json = data.data() + prefixBytes;
    const std::uint32_t crc = crc32Of(0, json, static_cast<std::size_t>(headerBytes));
    // The sample vector is sized in full up front, and scanSamples fills it while checking.
    Contents contents{std::move(*header), std::vector<float>(static_cast<std::size_t>(sampleBytes / 4))};
    const Scan scan = scanSamples(json + headerBytes, static_cast<std::size_t>(sampleBytes), crc,
                                  contents.samples.data(), stop);
    // Only after the full scan can a bad sample or a CRC mismatch discard the copied contents.
    if (!scan.finite || scan.crc != readU32(data.data() + 12)) return std::nullopt;
    return contents;
}

} // namespace CleanedSoundFile

namespace CleanedSoundCachePolicy {

std::int64_t maxBytes(int limitGB) {
    switch (limitGB) {
    case 1:
    case 5:
    case 10:
        return limitGB * gigabyte;
    default:
        return defaultMaxBytes;
    }
}

std::vector<std::string> namesToDelete(const std::vector<Entry>& entries,
                                       const std::optional<std::string>& keeping, std::int64_t maxBytes,
                                       int maxFiles) {
    // Sorts pointers, so the entries stay unmoved and their names are read from the originals.
    std::vector<const Entry*> order;
    order.reserve(entries.size());
    for (const auto& entry : entries)
        order.push_back(&entry);
    auto isKept = [&](const Entry* entry) { return keeping && entry->name == *keeping; };
    // The kept name comes first, then the newest lastUsed. stable_sort keeps the input order for
    // ties.
    std::stable_sort(order.begin(), order.end(), [&](const Entry* a, const Entry* b) {
        if (isKept(a) != isKept(b)) return isKept(a);
        return a->lastUsed > b->lastUsed;
    });
    std::int64_t keptBytes = 0;
    int keptCount = 0;
    std::vector<std::string> deleted;
    for (const Entry* entry : order) {
        // Measured against the room left. For example, with a 2 GB limit and a newest 1.5 GB entry
        // kept, a 0.8 GB entry is deleted but a later 0.3 GB entry is still kept.
        const bool fits = keptCount < maxFiles && entry->bytes <= maxBytes - keptBytes;
        // The kept name counts toward both limits even when it alone exceeds them, which can push
        // every other entry out.
        if (isKept(entry) || fits) {
            ++keptCount;
            keptBytes += entry->bytes;
        } else {
            deleted.push_back(entry->name);
        }
    }
    // Deletions were gathered newest first, so reversing puts the least recently used first.
    std::reverse(deleted.begin(), deleted.end());
    return deleted;
}

} // namespace CleanedSoundCachePolicy
} // namespace oskel
