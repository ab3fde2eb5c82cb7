/*
 * Tests the 24-bit PCM WAV encoder: the exact 44-byte header, how each float is clamped, scaled
 * and rounded, and that sox and libsndfile read the files back. encode24 builds the whole file in
 * memory. stream24 hands the same bytes on in blocks, taking them from one span or from pieces a
 * callback supplies. sampleValue is the per-sample reference the fast path must match. Further
 * cases cover every header field that 32 or 16 bits cannot hold, and a mapped span checks that too
 * many samples are refused before anything is read.
 */
#include "Files/WAVWriter.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <sndfile.h>
#include <stdexcept>
#include <sys/mman.h>

using namespace oskel;
using oskel::test::TempDir;

namespace {

// Reads four little-endian bytes. The top byte is widened to 32 unsigned bits before the shift,
// since a promoted int shifted left by 24 would overflow when its high bit is set.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}
// Reads two little-endian bytes; int promotion holds the 16-bit result without overflow.
std::uint32_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8;
}
// The four bytes as text, for chunk identifiers.
std::string tag(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::string(b.begin() + at, b.begin() + at + 4);
}

// Writes the raw bytes so outside readers can open them as a file.
void writeBytesFile(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The expected 24-bit value, worked out independently in double precision.
double expected(float x) {
    // NaN counts as silence. The value is left unrounded, so the comparisons below allow one step.
    if (std::isnan(x)) return 0;
    return std::clamp(static_cast<double>(x), -1.0, 1.0) * 8388607.0;
}

// Speech-like test signal with every awkward value mixed in.
std::vector<float> testSignal(std::size_t count) {
    // Fixed seeds keep every run's signal, and so any failure, the same.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.3f, 1.3f);
    std::vector<float> s(count);
    // A 220 Hz sine at a 48 kHz rate plus small noise stays within about ±0.665 (0.6 + 0.05 ×
    // 1.3), so clamping is reached only through the special values.
    for (std::size_t i = 0; i < count; ++i)
        s[i] = 0.6f * static_cast<float>(std::sin(2 * M_PI * 220 * static_cast<double>(i) / 48000)) +
               0.05f * noise(rng);
    const float specials[] = {1.0f,
                              -1.0f,
                              2.0f,
                              -2.0f,
                              0.5f,
                              -0.5f,
                              0.0f,
                              -0.0f,
                              1e-9f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()};
    // Specials go at every 97th sample while the count allows. A one-sample signal holds only 1.0,
    // and all twelve specials need at least 1068 samples.
    for (std::size_t i = 0; i < std::size(specials) && i * 97 < count; ++i)
        s[i * 97] = specials[i];
    return s;
}

} // namespace

// Three mono samples take 9 data bytes after the 44-byte header. The RIFF size is the 36 header
// bytes after its own field plus the data. The byte rate is 48000 × 3 = 144000 and the block align
// is 3. No pad byte follows the odd-sized data.
TEST(WAVWriter, HeaderHoldsExactlyFmtAndDataWithoutPadByte) {
    const auto bytes = WAVWriter::encode24(std::vector<float>{0.25f, -0.25f, 0.0f}, 48000, 1);
    ASSERT_EQ(bytes.size(), 53u); // 44 + 9, odd, no pad byte
    EXPECT_EQ(tag(bytes, 0), "RIFF");
    EXPECT_EQ(u32(bytes, 4), 9u + 36u);
    EXPECT_EQ(tag(bytes, 8), "WAVE");
    EXPECT_EQ(tag(bytes, 12), "fmt ");
    EXPECT_EQ(u32(bytes, 16), 16u);
    EXPECT_EQ(u16(bytes, 20), 1u);
    EXPECT_EQ(u16(bytes, 22), 1u);
    EXPECT_EQ(u32(bytes, 24), 48000u);
    EXPECT_EQ(u32(bytes, 28), 144000u);
    EXPECT_EQ(u16(bytes, 32), 3u);
    EXPECT_EQ(u16(bytes, 34), 24u);
    EXPECT_EQ(tag(bytes, 36), "data");
    EXPECT_EQ(u32(bytes, 40), 9u);

    // With no samples, the file is the header alone and both size fields count zero data.
    const auto empty = WAVWriter::encode24({}, 48000, 1);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32(empty, 4), 36u);
    EXPECT_EQ(u32(empty, 40), 0u);

    // Two channels double the block align to 6 and the byte rate to 44100 × 6.
    const auto stereo = WAVWriter::encode24(std::vector<float>{0.1f, 0.2f}, 44100, 2);
    EXPECT_EQ(u32(stereo, 28), 44100u * 6);
    EXPECT_EQ(u16(stereo, 32), 6u);
}

// Values are clamped to ±1, scaled by 8,388,607, rounded half away from zero and written as three
// little-endian bytes. ±2 and the infinities give the same bytes as ±1, and NaN and both zeros
// give zero. ±1/8,388,607 gives a single step either way.
TEST(WAVWriter, ClampsScalesAndRoundsHalfAwayFromZero) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float x;
        std::array<std::uint8_t, 3> bytes;
    };
    const Row rows[] = {
        {1.0f, {0xFF, 0xFF, 0x7F}},
        {2.0f, {0xFF, 0xFF, 0x7F}},
        {inf, {0xFF, 0xFF, 0x7F}},
        {-1.0f, {0x01, 0x00, 0x80}},
        {-2.0f, {0x01, 0x00, 0x80}},
        {-inf, {0x01, 0x00, 0x80}},
        {std::numeric_limits<float>::quiet_NaN(), {0, 0, 0}},
        {0.0f, {0, 0, 0}},
        {-0.0f, {0, 0, 0}},
        {0.5f, {0x00, 0x00, 0x40}},
        {-0.5f, {0x00, 0x00, 0xC0}}, // ±4,194,303.5 → ±4,194,304
        {1.0f / 8388607.0f, {0x01, 0x00, 0x00}},
        {-1.0f / 8388607.0f, {0xFF, 0xFF, 0xFF}},
    };
    for (const auto& row : rows) {
        const auto bytes = WAVWriter::encode24(std::vector<float>{row.x}, 48000, 1);
        // One sample makes 44 + 3 = 47 bytes.
        ASSERT_EQ(bytes.size(), 47u);
        EXPECT_EQ((std::array<std::uint8_t, 3>{bytes[44], bytes[45], bytes[46]}), row.bytes) << row.x;
    }
}

// soxi and libsndfile read the files back with the right format and the samples within one 24-bit step.
TEST(WAVWriter, IndependentReadersAgree) {
    // Skipped rather than failed where soxi is missing.
    if (!oskel::test::haveProgram("soxi")) GTEST_SKIP() << "sox is not installed";
    TempDir dir;
    struct Case {
        std::size_t frames;
        int rate;
        int channels;
    };
    // 48001 frames is one over a second, 4410 stereo frames check interleaving, and a single frame
    // makes the smallest file.
    for (const Case c : {Case{48001, 48000, 1}, Case{4410, 44100, 2}, Case{1, 48000, 1}}) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames " << c.rate << " Hz " << c.channels << " ch");
        // Samples are interleaved, so a stereo case needs frames × 2 values.
        const auto samples = testSignal(c.frames * static_cast<std::size_t>(c.channels));
        const auto file = dir / "out.wav";
        writeBytesFile(file, WAVWriter::encode24(samples, c.rate, c.channels));

        // Asks soxi for type, rate, channels, bit depth, encoding and sample count, one per line,
        // in that order.
        auto soxi =
            oskel::test::runCommand("soxi -t '" + file.string() + "'; soxi -r '" + file.string() +
                                    "'; soxi -c '" + file.string() + "'; soxi -b '" + file.string() +
                                    "'; soxi -e '" + file.string() + "'; soxi -s '" + file.string() + "'");
        ASSERT_EQ(soxi.status, 0);
        EXPECT_EQ(soxi.output, "wav\n" + std::to_string(c.rate) + "\n" + std::to_string(c.channels) +
                                   "\n24\nSigned Integer PCM\n" + std::to_string(c.frames) + "\n");

        SF_INFO info{};
        SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        // libsndfile must see plain WAV with 24-bit PCM and no other format flags.
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
        EXPECT_EQ(info.samplerate, c.rate);
        EXPECT_EQ(info.channels, c.channels);
        ASSERT_EQ(info.frames, static_cast<sf_count_t>(c.frames));
        std::vector<int> read(samples.size());
        EXPECT_EQ(sf_read_int(sf, read.data(), static_cast<sf_count_t>(read.size())),
                  static_cast<sf_count_t>(read.size()));
        sf_close(sf);
        double worst = 0;
        for (std::size_t i = 0; i < samples.size(); ++i)
            worst = std::max(worst, std::abs((read[i] >> 8) - expected(samples[i])));
        EXPECT_LE(worst, 1.0);

        // sox is read only for the mono 48 kHz case; its values are multiplied by 2^23 to return
        // to steps.
        if (c.rate == 48000 && c.channels == 1) {
            const auto viaSox = oskel::test::readWithSox(file);
            ASSERT_EQ(viaSox.size(), samples.size());
            double soxWorst = 0;
            for (std::size_t i = 0; i < samples.size(); ++i)
                soxWorst = std::max(soxWorst, std::abs(viaSox[i] * 8388608.0 - expected(samples[i])));
            EXPECT_LE(soxWorst, 1.0);
        }
    }
}

// The file's values are sampleValue's for floats spread over every bit pattern and for the floats next to
// each half step, where rounding decides (the file is made by a faster route than sampleValue's).
TEST(WAVWriter, EveryWrittenValueIsTheSamplesValue) {
    // Every 4099th of the 2^32 float bit patterns, about a million floats, covers NaNs,
    // infinities, subnormals and both signs.
    std::vector<float> samples;
    for (std::uint64_t bits = 0; bits < (1ull << 32); bits += 4099) {
        const auto b = static_cast<std::uint32_t>(bits);
        float x;
        std::memcpy(&x, &b, 4);
        samples.push_back(x);
    }
    std::mt19937 rng(11);
    // (step + 0.5) / 8,388,607 lies on a half step, where rounding decides. For each one, the test
    // adds the float nearest it together with the three floats below and the three above.
    std::uniform_int_distribution<int> step(-8'388'607, 8'388'606);
    for (int i = 0; i < 20'000; ++i) {
        float x = static_cast<float>((step(rng) + 0.5) / 8388607.0);
        for (int k = 0; k < 3; ++k)
            x = std::nextafter(x, -2.0f);
        for (int k = 0; k < 7; ++k, x = std::nextafter(x, 2.0f))
            samples.push_back(x);
    }
    const auto bytes = WAVWriter::encode24(samples, 48000, 1);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Reassembles the three little-endian bytes and compares them with sampleValue's result
        // cut to its low 24 bits, its two's-complement form.
        const std::uint32_t v = bytes[44 + 3 * i] | bytes[45 + 3 * i] << 8 | bytes[46 + 3 * i] << 16;
        // Every mismatch is counted, but only the first five are reported, to keep the output
        // short.
        if (v != (static_cast<std::uint32_t>(WAVWriter::sampleValue(samples[i])) & 0xFFFFFF) && wrong++ < 5)
            ADD_FAILURE() << "sample " << samples[i] << " became " << v;
    }
    EXPECT_EQ(wrong, 0u);
}

// The streamed file is encode24's, byte for byte, whatever the block size and however the count divides.
TEST(WAVWriter, StreamGivesEncode24sBytesInBlocks) {
    struct Case {
        std::size_t count;
        int channels;
        std::size_t block;
    };
    // Cases cover no samples, one sample, a count that doesn't divide the block, one that divides
    // it exactly and one just past it. They also cover stereo, a block of 0 and the default block
    // size.
    for (const Case c :
         {Case{0, 1, 4}, Case{1, 1, 4}, Case{100'003, 1, 4096}, Case{8, 1, 8}, Case{9, 1, 8},
          Case{4410, 2, 1000}, Case{50, 1, 0}, Case{300'000, 1, WAVWriter::streamBlockSamples}}) {
        SCOPED_TRACE(testing::Message() << c.count << " samples in blocks of " << c.block);
        const auto samples = testSignal(c.count);
        std::vector<std::uint8_t> streamed;
        std::size_t calls = 0, largest = 0;
        WAVWriter::stream24(
            samples, 48000, c.channels,
            [&](std::span<const std::uint8_t> bytes) {
                ++calls;
                largest = std::max(largest, bytes.size());
                streamed.insert(streamed.end(), bytes.begin(), bytes.end());
            },
            c.block);
        EXPECT_EQ(streamed, WAVWriter::encode24(samples, 48000, c.channels));
        const std::size_t block = std::max<std::size_t>(c.block, 1);
        // One call carries the header, then one call per block, rounded up. For example, 9 samples
        // in blocks of 8 give 1 + 2 = 3 calls; a block of 0 acts as 1, so 50 samples give 51.
        EXPECT_EQ(calls, 1 + (c.count + block - 1) / block);
        // No call passes more than the larger of the header and one block of 3-byte samples.
        EXPECT_LE(largest, std::max<std::size_t>(44, block * 3));
    }
    // Refused before anything is handed on.
    bool called = false;
    // A rate of 0 throws EngineError before the sink is ever called, so no header goes out for a
    // file that cannot be written.
    EXPECT_THROW(WAVWriter::stream24(std::vector<float>{0.1f}, 0, 1, [&](auto) { called = true; }),
                 EngineError);
    EXPECT_FALSE(called);
}

// A sound handed over in pieces of any sizes, across block edges, is written as the whole sound would be;
// pieces that don't add up to the count in the header are an error, not a short or long file.
TEST(WAVWriter, PiecesGiveTheWholeSoundsBytes) {
    // 10,007 is prime, so it divides evenly by none of the block sizes below.
    const auto samples = testSignal(10'007);
    struct Case {
        const char* what;
        std::vector<std::size_t> pieces;
        std::size_t block;
    };
    const Case cases[] = {
        {"one piece", {10'007}, 4096},
        {"pieces across block edges", {1, 4095, 4097, 1000, 814}, 4096},
        {"pieces smaller than a block", {3, 3, 3, 9998}, 7},
        {"empty pieces between", {0, 5000, 0, 5007, 0}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> streamed;
        // The supplier hands on consecutive slices of the signal in the case's sizes, which in
        // every case add up to 10,007.
        const auto pieces = [&](const std::function<void(std::span<const float>)>& piece) {
            std::size_t at = 0;
            for (std::size_t size : c.pieces) {
                piece(std::span<const float>(samples).subspan(at, size));
                at += size;
            }
        };
        // The count comes first and separately, since the header's sizes are written before any
        // piece arrives.
        WAVWriter::stream24(
            samples.size(), pieces, 48000, 1,
            [&](std::span<const std::uint8_t> bytes) {
                streamed.insert(streamed.end(), bytes.begin(), bytes.end());
            },
            c.block);
        EXPECT_EQ(streamed, WAVWriter::encode24(samples, 48000, 1));
    }
    const auto sink = [](std::span<const std::uint8_t>) {};
    const auto three = [&](const std::function<void(std::span<const float>)>& piece) {
        piece(std::span<const float>(samples).first(3));
    };
    // Supplying 3 samples against a header count of 2 or of 4 throws logic_error either way.
    EXPECT_THROW(WAVWriter::stream24(2, three, 48000, 1, sink), std::logic_error) << "more than the header";
    EXPECT_THROW(WAVWriter::stream24(4, three, 48000, 1, sink), std::logic_error) << "fewer than the header";
}

// Data takes 3 bytes per sample and the RIFF size adds 36, so 1,431,655,753 samples fill it to
// 2^32 − 1 and one more overshoots by 3. The block align, 3 × channels, tops out at 21,845
// channels, which gives 65,535. The byte rate, rate × 3 × channels, tops out at 1,431,655,765 Hz
// in mono. Zero or negative rates and channel counts are refused.
TEST(WAVWriter, RefusesWhatTheThirtyTwoBitSizeFieldsCannotHold) {
    using WAVWriter::canEncode;
    EXPECT_TRUE(canEncode(1'431'655'753, 48000, 1)); // data 4,294,967,259 bytes: RIFF size exactly 2^32 − 1
    EXPECT_FALSE(canEncode(1'431'655'754, 48000, 1));
    EXPECT_FALSE(canEncode(std::numeric_limits<std::uint64_t>::max(), 48000, 1)); // 3 × count must not wrap
    EXPECT_TRUE(canEncode(0, 48000, 21'845));
    EXPECT_FALSE(canEncode(0, 48000, 21'846)); // block align over 16 bits
    EXPECT_FALSE(canEncode(0, 48000, 0));
    EXPECT_FALSE(canEncode(0, 48000, -1));
    EXPECT_FALSE(canEncode(0, 0, 1));
    EXPECT_FALSE(canEncode(0, -48000, 1));
    EXPECT_TRUE(canEncode(0, 1'431'655'765, 1)); // byte rate exactly 2^32 − 1
    EXPECT_FALSE(canEncode(0, 1'431'655'766, 1));
    // 715,827,883 Hz in stereo needs 4,294,967,298 bytes a second, three over the limit.
    EXPECT_FALSE(canEncode(0, 715'827'883, 2));
    EXPECT_FALSE(canEncode(0, 4'294'967'296, 1));

    // At the edge the header still holds the right value; past it encode24 refuses with an export error.
    EXPECT_EQ(u32(WAVWriter::encode24({}, 1'431'655'765, 1), 28), 4'294'967'295u);
    const std::vector<float> few{0.1f, 0.2f};
    // Each pair breaks one limit above. encode24 must throw couldNotExport with a non-empty
    // message; the failure line is reached only if it returns.
    for (auto [rate, channels] : {std::pair<std::int64_t, std::int64_t>{48000, 21'846},
                                  {48000, 0},
                                  {0, 1},
                                  {1'431'655'766, 1},
                                  {std::int64_t{1} << 32, 1}}) {
        try {
            WAVWriter::encode24(few, rate, channels);
            ADD_FAILURE() << rate << " Hz, " << channels << " channels were accepted";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), EngineError::Case::couldNotExport);
            EXPECT_STRNE(e.what(), "");
        }
    }
}

// A real span one sample past the limit, backed by untouched address space instead of 5.7 GB of memory.
TEST(WAVWriter, RefusesTooManySamplesBeforeAllocating) {
    // One sample over maxSamples is mapped read-only with no reserve, so only address space is
    // taken. encode24 must refuse from the count alone, before reading or allocating.
    const std::size_t count = WAVWriter::maxSamples + 1;
    void* p =
        mmap(nullptr, count * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Systems that cannot map this much skip the test.
    if (p == MAP_FAILED) GTEST_SKIP() << "no address space for the test";
    try {
        WAVWriter::encode24(std::span<const float>(static_cast<const float*>(p), count), 48000, 1);
        ADD_FAILURE() << "a file with a wrapped RIFF size was written";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Case::couldNotExport);
        EXPECT_STREQ(e.what(),
                     "The sound is too long for a WAV file, which can hold at most 4 GB of samples.");
    }
    // The mapping is released after either outcome.
    munmap(p, count * sizeof(float));
}
