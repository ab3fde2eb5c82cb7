#include "Files/CleanedSoundCache.hpp"
#include "Values/Cancellation.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <zlib.h>

namespace oskel {
namespace {

using CleanedSoundFile::Header;
using Bytes = std::vector<std::byte>;

Bytes bytesOf(std::string_view text) {
    Bytes out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

void appendU32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::byte>(value >> (8 * i)));
}

// zlib's CRC-32 of the JSON, then of the sample bytes.
std::uint32_t zlibChecksum(std::string_view json, const Bytes& sampleBytes) {
    uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(json.data()), json.size());
    if (sampleBytes.empty()) return static_cast<std::uint32_t>(crc); // zlib takes a null buffer as a reset
    return static_cast<std::uint32_t>(
        crc32_z(crc, reinterpret_cast<const Bytef*>(sampleBytes.data()), sampleBytes.size()));
}

// A file made by hand: magic, the given JSON's length, zlib's checksum, the JSON and raw sample bytes.
Bytes handMade(std::string_view json, const Bytes& sampleBytes, std::string_view magic = "VNCLEAN2") {
    Bytes out = bytesOf(magic);
    appendU32(out, static_cast<std::uint32_t>(json.size()));
    appendU32(out, zlibChecksum(json, sampleBytes));
    auto text = bytesOf(json);
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), sampleBytes.begin(), sampleBytes.end());
    return out;
}

// The first format: no checksum.
Bytes firstFormat(std::string_view json, const Bytes& sampleBytes) {
    Bytes out = bytesOf("VNCLEAN1");
    appendU32(out, static_cast<std::uint32_t>(json.size()));
    auto text = bytesOf(json);
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), sampleBytes.begin(), sampleBytes.end());
    return out;
}

Bytes rawSamples(const std::vector<float>& samples) {
    Bytes raw(samples.size() * 4);
    std::memcpy(raw.data(), samples.data(), raw.size());
    return raw;
}

const Header sample{"/home/a/talk.m4a|1234|1700000000250|clean", 3, 0.5, -23.123f, -61.75f};
const std::vector<float> threeSamples{0.25f, -1.0f, 3.0e-8f};

TEST(CleanedSoundFile, IdentityAndFileName) {
    EXPECT_EQ(CleanedSoundFile::identity("/Users/a/talk.m4a", 1234, Date::fromUnixSeconds(1'700'000'000.25),
                                         CleanupEngine::clean),
              "/Users/a/talk.m4a|1234|1700000000250|clean");
    // Half milliseconds round away from zero on both sides of 1970.
    EXPECT_EQ(CleanedSoundFile::identity("/x", 0, Date::fromUnixSeconds(0.0625), CleanupEngine::pro),
              "/x|0|63|pro");
    EXPECT_EQ(CleanedSoundFile::identity("/x", 0, Date::fromUnixSeconds(-0.0625), CleanupEngine::apple),
              "/x|0|-63|apple");
    // With what a user cannot set back: the inode and the change time in nanoseconds, before the engine.
    EXPECT_EQ(CleanedSoundFile::identity("/x", 5, Date::fromUnixSeconds(2),
                                         {1234567, 1'700'000'000'123'456'789}, CleanupEngine::clean),
              "/x|5|2000|1234567|1700000000123456789|clean");
    EXPECT_EQ(CleanedSoundFile::fileName("abc"), "E71FA2190541574B.vnclean");
    EXPECT_EQ(CleanedSoundFile::fileName(""), "CBF29CE484222325.vnclean");
}

TEST(CleanedSoundFile, RoundTripWithExactNumbers) {
    auto bytes = CleanedSoundFile::encode(sample, threeSamples);
    ASSERT_TRUE(bytes);
    const std::string expectedJson =
        R"({"identity":"/home/a/talk.m4a|1234|1700000000250|clean","sampleCount":3,)"
        R"("audioStartOffset":0.5,"speechDB":-23.12299919128418,"floorDB":-61.75})";
    // The checksum is zlib's CRC-32 of the JSON and the samples.
    EXPECT_EQ(*bytes, handMade(expectedJson, rawSamples(threeSamples)));
    auto decoded = CleanedSoundFile::decode(*bytes, sample.identity);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header, sample);
    EXPECT_EQ(decoded->samples, threeSamples);

    // Zero samples: exactly the header.
    Header empty = sample;
    empty.sampleCount = 0;
    auto none = CleanedSoundFile::decode(*CleanedSoundFile::encode(empty, {}), sample.identity);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->samples.empty());
}

TEST(CleanedSoundFile, EncodingRefusesMismatchedCountsAndNonFiniteNumbers) {
    EXPECT_FALSE(CleanedSoundFile::encode(sample, std::vector<float>{1, 2}));
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        auto samples = threeSamples;
        samples[2] = bad;
        EXPECT_FALSE(CleanedSoundFile::encode(sample, samples)) << bad;
        EXPECT_FALSE(CleanedSoundFile::encodePrefix(sample, samples)) << bad;
    }
    for (auto change : {+[](Header& h) { h.audioStartOffset = std::nan(""); },
                        +[](Header& h) { h.speechDB = std::numeric_limits<float>::infinity(); },
                        +[](Header& h) { h.floorDB = -std::numeric_limits<float>::infinity(); }}) {
        Header header = sample;
        change(header);
        EXPECT_FALSE(CleanedSoundFile::encode(header, threeSamples));
    }
}

TEST(CleanedSoundFile, DamagedOrForeignFilesAreMisses) {
    const Bytes good = *CleanedSoundFile::encode(sample, threeSamples);
    const Bytes raw12(12, std::byte{0});
    auto withTail = good;
    withTail.push_back(std::byte{0});
    const std::string json = *CleanedSoundFile::encodeHeader(sample);
    auto pointsPastEnd = good;
    pointsPastEnd[8] = std::byte{0xff};
    pointsPastEnd[9] = std::byte{0xff};

    struct Case {
        const char* what;
        Bytes data;
        std::string identity = "x"; // hand-made headers name "x"
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"11 bytes", Bytes(good.begin(), good.begin() + 11), sample.identity},
        {"other magic", handMade(json, raw12, "VNCLEAN3"), sample.identity},
        {"first format, no checksum", firstFormat(json, rawSamples(threeSamples)), sample.identity},
        {"length past the end", pointsPastEnd, sample.identity},
        {"not JSON", handMade("{\"identity\":", raw12)},
        {"JSON array", handMade("[1,2,3]", raw12)},
        {"missing key",
         handMade(R"({"identity":"x","sampleCount":3,"audioStartOffset":0,"speechDB":-1})", raw12)},
        {"identity as a number",
         handMade(R"({"identity":7,"sampleCount":3,"audioStartOffset":0,"speechDB":-1,"floorDB":-2})", raw12,
                  "VNCLEAN1")},
        {"count as text",
         handMade(R"({"identity":"x","sampleCount":"3","audioStartOffset":0,"speechDB":-1,"floorDB":-2})",
                  raw12)},
        {"count with a fraction",
         handMade(R"({"identity":"x","sampleCount":3.5,"audioStartOffset":0,"speechDB":-1,"floorDB":-2})",
                  raw12)},
        {"level beyond a float",
         handMade(R"({"identity":"x","sampleCount":3,"audioStartOffset":0,"speechDB":1e39,"floorDB":-2})",
                  raw12)},
        {"negative count",
         handMade(R"({"identity":"x","sampleCount":-3,"audioStartOffset":0,"speechDB":-1,"floorDB":-2})",
                  {})},
        {"count too large to multiply",
         handMade(
             R"({"identity":"x","sampleCount":4611686018427387904,"audioStartOffset":0,"speechDB":-1,"floorDB":-2})",
             {})},
        {"one extra byte", withTail, sample.identity},
        {"one sample missing", Bytes(good.begin(), good.end() - 4), sample.identity},
    };
    // The hand-made form itself is sound: each case above fails for its own fault.
    ASSERT_TRUE(CleanedSoundFile::decode(
        handMade(R"({"identity":"x","sampleCount":3,"audioStartOffset":0,"speechDB":-1,"floorDB":-2})",
                 raw12),
        "x"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(CleanedSoundFile::decode(c.data, c.identity));
    }
    // Another engine or a changed source never matches.
    EXPECT_FALSE(CleanedSoundFile::decode(good, "/home/a/talk.m4a|1234|1700000000250|pro"));
    EXPECT_FALSE(CleanedSoundFile::decode(good, "/home/a/talk.m4a|1235|1700000000250|clean"));
}

TEST(CleanedSoundFile, EveryFlippedBitAndEveryNonFiniteSampleIsAMiss) {
    const Bytes good = *CleanedSoundFile::encode(sample, threeSamples);
    ASSERT_TRUE(CleanedSoundFile::decode(good, sample.identity));
    // Magic, length, checksum, header and samples: one flipped bit anywhere makes the file unusable.
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        Bytes flipped = good;
        flipped[bit / 8] ^= static_cast<std::byte>(1u << (bit % 8));
        EXPECT_FALSE(CleanedSoundFile::decode(flipped, sample.identity))
            << "byte " << bit / 8 << " bit " << bit % 8;
    }

    // A valid header and a matching checksum do not make non-finite samples usable.
    const std::string json = *CleanedSoundFile::encodeHeader(sample);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& samples :
         std::vector<std::vector<float>>{{nan, nan, nan}, {0.5f, inf, 0}, {0, 0, -inf}}) {
        const Bytes file = handMade(json, rawSamples(samples));
        EXPECT_FALSE(CleanedSoundFile::decode(file, sample.identity));
    }
}

TEST(CleanedSoundFile, LargeFilesAreCheckedOnEveryStretch) {
    // Large enough to be checked in stripes on several threads; flips at both ends of each stripe.
    Header big = sample;
    big.sampleCount = 20'000'003;
    std::vector<float> samples(static_cast<std::size_t>(big.sampleCount));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i % 1000) * 1e-3f - 0.5f;
    Bytes file = *CleanedSoundFile::encode(big, samples);
    const std::size_t start = file.size() - samples.size() * 4;
    const Bytes raw(file.begin() + static_cast<std::ptrdiff_t>(start), file.end());
    EXPECT_EQ(file, handMade(*CleanedSoundFile::encodeHeader(big), raw));
    auto decoded = CleanedSoundFile::decode(file, big.identity);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->samples, samples);

    const std::size_t bytes = samples.size() * 4;
    for (std::size_t at : {std::size_t{0}, bytes / 2 - 1, bytes / 2, bytes / 3, bytes / 3 * 2, bytes - 1}) {
        file[start + at] ^= std::byte{0x01};
        EXPECT_FALSE(CleanedSoundFile::decode(file, big.identity)) << at;
        file[start + at] ^= std::byte{0x01};
    }
    // A NaN near the end with a checksum that matches it.
    Bytes withNaN = raw;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(withNaN.data() + bytes - 8, &nan, 4);
    EXPECT_FALSE(
        CleanedSoundFile::decode(handMade(*CleanedSoundFile::encodeHeader(big), withNaN), big.identity));
    EXPECT_TRUE(CleanedSoundFile::decode(file, big.identity));

    // A token that is never stopped changes nothing; a stopped one ends the threaded check with Cancelled,
    // on the calling thread (a worker throwing would end the process), as it ends a small file's.
    std::stop_source stop;
    EXPECT_EQ(CleanedSoundFile::encode(big, samples, stop.get_token()), file);
    EXPECT_EQ(CleanedSoundFile::decode(file, big.identity, stop.get_token())->samples, samples);
    stop.request_stop();
    EXPECT_THROW(CleanedSoundFile::encodePrefix(big, samples, stop.get_token()), Cancelled);
    EXPECT_THROW(CleanedSoundFile::decode(file, big.identity, stop.get_token()), Cancelled);
    const Bytes small = *CleanedSoundFile::encode(sample, threeSamples);
    EXPECT_THROW(CleanedSoundFile::decode(small, sample.identity, stop.get_token()), Cancelled);
}

TEST(CleanedSoundFile, ReadersAcceptOtherKeyOrdersExtraKeysAndEquivalentText) {
    auto file = handMade(R"({"floorDB":-2,"extra":[1],"speechDB":-1,"audioStartOffset":1.25,"sampleCount":0,)"
                         R"("identity":"/m\u00fcsic.wav|1|2|clean"})",
                         {});
    auto decoded = CleanedSoundFile::decode(file, "/mu\xcc\x88sic.wav|1|2|clean"); // u + combining diaeresis
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header, (Header{"/m\xc3\xbcsic.wav|1|2|clean", 0, 1.25, -1, -2}));
}

// A recording whose path is not UTF-8 is cached like any other: its identity is kept exactly beside a
// readable text, and only that exact identity finds it.
TEST(CleanedSoundFile, IdentitiesThatAreNotUtf8RoundTrip) {
    Header header = sample;
    header.identity = "/home/a/caf\xE9.wav|1234|1700000000250|clean";
    const auto file = CleanedSoundFile::encode(header, threeSamples);
    ASSERT_TRUE(file);
    const auto json = CleanedSoundFile::encodeHeader(header);
    ASSERT_TRUE(json);
    EXPECT_NE(json->find("\"identity\":\"/home/a/caf\uFFFD.wav|1234|1700000000250|clean\""),
              std::string::npos)
        << *json;
    const auto decoded = CleanedSoundFile::decode(*file, header.identity);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header, header);
    EXPECT_EQ(decoded->samples, threeSamples);
    // Another name that reads the same is another file.
    EXPECT_FALSE(CleanedSoundFile::decode(*file, "/home/a/caf\xE8.wav|1234|1700000000250|clean"));
    EXPECT_FALSE(CleanedSoundFile::decode(*file, "/home/a/caf\uFFFD.wav|1234|1700000000250|clean"));
}

TEST(CleanedSoundCachePolicy, Limits) {
    for (auto [gb, bytes] : std::vector<std::pair<int, std::int64_t>>{{1, 1'000'000'000},
                                                                      {5, 5'000'000'000},
                                                                      {10, 10'000'000'000},
                                                                      {2, 2'000'000'000},
                                                                      {0, 2'000'000'000},
                                                                      {3, 2'000'000'000},
                                                                      {-1, 2'000'000'000}})
        EXPECT_EQ(CleanedSoundCachePolicy::maxBytes(gb), bytes) << gb;
    EXPECT_EQ(CleanedSoundCachePolicy::limitDefaultsKey, "Vantor.storage.cleanedSoundLimitGB.v1");
}

using CleanedSoundCachePolicy::Entry;
using Names = std::vector<std::string>;
constexpr std::int64_t GB = 1'000'000'000;

TEST(CleanedSoundCachePolicy, KeepsTheMostRecentlyUsedWithinBothLimits) {
    // 52 small files, shuffled in listing order: the two oldest go, oldest first.
    std::vector<Entry> many;
    for (int i = 0; i < 52; ++i) {
        int age = (i * 7) % 52; // a permutation of 0...51
        std::string name = "f";
        name += std::to_string(age);
        many.push_back({name, 1000, Date{1000.0 - age}});
    }
    EXPECT_EQ(CleanedSoundCachePolicy::namesToDelete(many, std::nullopt, 2 * GB, 50), (Names{"f51", "f50"}));

    // The file to keep stays even alone over the limit; everything else goes.
    std::vector<Entry> big{{"old", 10, Date{1}}, {"keep", 3 * GB, Date{0}}, {"new", 10, Date{5}}};
    EXPECT_EQ(CleanedSoundCachePolicy::namesToDelete(big, std::string("keep"), 2 * GB, 50),
              (Names{"old", "new"}));

    // A later, smaller file still fits after a larger one did not.
    std::vector<Entry> sized{
        {"a", 3 * GB / 10, Date{1}}, {"b", 8 * GB / 10, Date{2}}, {"c", 15 * GB / 10, Date{3}}};
    EXPECT_EQ(CleanedSoundCachePolicy::namesToDelete(sized, std::nullopt, 2 * GB, 50), (Names{"b"}));

    // Equal dates keep their listing order: the later-listed one is walked later and goes first.
    std::vector<Entry> tied{{"x", 1, Date{1}}, {"y", 1, Date{1}}, {"z", 1, Date{1}}};
    EXPECT_EQ(CleanedSoundCachePolicy::namesToDelete(tied, std::nullopt, 2 * GB, 1), (Names{"z", "y"}));
    EXPECT_TRUE(CleanedSoundCachePolicy::namesToDelete({}, std::string("none"), 0, 0).empty());
}

} // namespace
} // namespace oskel
