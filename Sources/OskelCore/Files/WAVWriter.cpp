/*
 * Builds 24-bit PCM WAV bytes, whole in one vector or streamed to a sink. Every entry point first
 * refuses, in checkEncodable, sizes the 32-bit header fields cannot hold. It then writes the 44
 * header bytes and packs the samples, converted a chunk at a time, into 3 little-endian bytes
 * each. The streaming forms reuse one block buffer, so the next block overwrites each span's bytes
 * once the sink returns.
 */
#include "Files/WAVWriter.hpp"

#include "Sound/CpuFeatures.hpp"
#include "Values/EngineError.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace oskel::WAVWriter {

namespace {

void put(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

// Low byte first: put16(out, 0x1234) appends 0x34, then 0x12; bits above 16 are dropped.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

} // namespace

bool canEncode(std::uint64_t sampleCount, std::int64_t sampleRate, std::int64_t channels) {
    // Each bound keeps one header field from wrapping: the sample count for the data and RIFF
    // sizes, channels for the 16-bit block align, and rate × channels for the byte rate.
    if (sampleCount > maxSamples) return false;
    if (channels < 1 || channels > maxChannels) return false;
    if (sampleRate < 1 || sampleRate > 0xFFFF'FFFFll) return false;
    return sampleRate * channels <= maxSamplesPerSecond; // no overflow: both factors are bounded above
}

std::int32_t sampleValue(float x) {
    if (std::isnan(x)) return 0;
    // Anything at or above 1 maps to the top value, and below −1 is clamped next, so −1 and less
    // give −8,388,607; 0.5 gives lround(4,194,303.5) = 4,194,304.
    if (x >= 1.0f) return 8'388'607;
    const float scaled = std::max(x, -1.0f) * 8'388'607.0f; // in float, as the value has always been computed
    return static_cast<std::int32_t>(std::lround(scaled));
}

namespace {

void checkEncodable(std::size_t sampleCount, std::int64_t sampleRate, std::int64_t channels) {
    if (canEncode(sampleCount, sampleRate, channels)) return;
    // Too many samples gets its own message; a bad rate or channel count shares the general one.
    if (sampleCount > maxSamples) throw EngineError::couldNotExport(tooLongText);
    throw EngineError::couldNotExport("The sound's format can't be written as a WAV file.");
}

void putHeader(std::vector<std::uint8_t>& out, std::size_t sampleCount, std::int64_t sampleRate,
               std::int64_t channels) {
    // No wrap here: checkEncodable has already run in every caller, so sampleCount × 3 + 36 fits
    // in 32 bits.
    const auto dataBytes = static_cast<std::uint32_t>(sampleCount * 3);
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    const auto channelCount = static_cast<std::uint32_t>(channels);
    // 12 bytes for RIFF, 24 for the fmt chunk and 8 for the data chunk header make 44; 48,000 Hz
    // stereo gives a byte rate of 288,000 and a block align of 6.
    put(out, "RIFF");
    put32(out, dataBytes + 36);
    put(out, "WAVE");
    put(out, "fmt ");
    put32(out, 16);
    put16(out, 1); // integer PCM
    put16(out, channelCount);
    put32(out, rate);
    put32(out, rate * channelCount * 3);
    put16(out, channelCount * 3);
    put16(out, bitsPerSample);
    put(out, "data");
    put32(out, dataBytes);
}

// sampleValue in a form the compiler turns into vector code: the product truncated, then one step away from
// zero when its exact fraction reaches a half (x - trunc(x) is exact in float).
inline std::int32_t quickValue(float x) {
    float c = x < -1.0f ? -1.0f : x;
    c = c > 1.0f ? 1.0f : c;
    // x == x is false only for NaN, which the two comparisons above let through, so it is zeroed
    // here.
    c = x == x ? c : 0.0f; // NaN
    const float scaled = c * 8'388'607.0f;
    const auto whole = static_cast<std::int32_t>(scaled);
    const float fraction = scaled - static_cast<float>(whole);
    // Example: 2.5 truncates to 2 with fraction 0.5 and becomes 3; −2.5 becomes −3, matching
    // lround in sampleValue.
    return whole + (fraction >= 0.5f) - (fraction <= -0.5f);
}

// Twice as many samples a step where the processor has AVX2 (a copy chosen at load time).
#if OSKEL_HAS_TARGET_CLONES
__attribute__((target_clones("avx2", "default")))
#endif
void toValues(const float* x, std::int32_t* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        values[i] = quickValue(x[i]);
}

// Each sample as 3 little-endian bytes at p. All but the last are stored 4 bytes wide, the fourth byte
// being overwritten by the next sample.
void putSamples(std::uint8_t* p, std::span<const float> samples) {
    constexpr std::size_t chunk = 4096;
    std::int32_t values[chunk];
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        const std::size_t n = std::min(chunk, samples.size() - at);
        const float* x = samples.data() + at;
        toValues(x, values, n);
        const bool last = at + n == samples.size();
        // The span's final sample is held back so that no byte past the span's end is written.
        for (std::size_t i = 0; i < n - (last ? 1 : 0); ++i) {
            const auto v = static_cast<std::uint32_t>(values[i]);
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(p, &v, 4);
            } else {
                p[0] = static_cast<std::uint8_t>(v);
                p[1] = static_cast<std::uint8_t>(v >> 8);
                p[2] = static_cast<std::uint8_t>(v >> 16);
            }
            p += 3;
        }
        if (last) {
            const auto v = static_cast<std::uint32_t>(values[n - 1]);
            p[0] = static_cast<std::uint8_t>(v);
            p[1] = static_cast<std::uint8_t>(v >> 8);
            p[2] = static_cast<std::uint8_t>(v >> 16);
        }
    }
}

} // namespace

std::vector<std::uint8_t> encode24(std::span<const float> samples, std::int64_t sampleRate,
                                   std::int64_t channels) {
    checkEncodable(samples.size(), sampleRate, channels);
    std::vector<std::uint8_t> out;
    // Reserving once keeps the header and the data in one allocation; the resize only zero-fills
    // the data area before putSamples overwrites it.
    out.reserve(44 + samples.size() * 3);
    putHeader(out, samples.size(), sampleRate, channels);
    // Written straight into the output: no second buffer of the data.
    out.resize(44 + samples.size() * 3);
    putSamples(out.data() + 44, samples);
    return out;
}

void stream24(std::span<const float> samples, std::int64_t sampleRate, std::int64_t channels,
              const std::function<void(std::span<const std::uint8_t>)>& sink, std::size_t blockSamples) {
    checkEncodable(samples.size(), sampleRate, channels);
    std::vector<std::uint8_t> block;
    putHeader(block, samples.size(), sampleRate, channels);
    sink(block);
    // A block size of 0 is raised to 1 so the loop advances.
    blockSamples = std::max<std::size_t>(blockSamples, 1);
    // Sized for one full block, or for the whole sound when it is shorter; with no samples it is
    // empty, and only the header reaches the sink.
    block.resize(std::min(blockSamples, samples.size()) * 3);
    for (std::size_t at = 0; at < samples.size(); at += blockSamples) {
        const auto piece = samples.subspan(at, std::min(blockSamples, samples.size() - at));
        putSamples(block.data(), piece);
        // The sink gets exactly 3 bytes a sample and must copy whatever it keeps, since the next
        // block rewrites these bytes.
        sink(std::span<const std::uint8_t>(block.data(), piece.size() * 3));
    }
}

void stream24(std::size_t sampleCount, const SamplePieces& pieces, std::int64_t sampleRate,
              std::int64_t channels, const std::function<void(std::span<const std::uint8_t>)>& sink,
              std::size_t blockSamples) {
    checkEncodable(sampleCount, sampleRate, channels);
    std::vector<std::uint8_t> block;
    putHeader(block, sampleCount, sampleRate, channels);
    sink(block);
    blockSamples = std::max<std::size_t>(blockSamples, 1);
    block.resize(std::min(blockSamples, sampleCount) * 3);
    std::size_t written = 0;
    pieces([&](std::span<const float> piece) {
        // written never exceeds sampleCount, so the subtraction cannot wrap; the throw comes from
        // inside the pieces callback, after the header and earlier blocks have reached the sink.
        if (piece.size() > sampleCount - written)
            throw std::logic_error("the pieces hold more samples than the header says");
        for (std::size_t at = 0; at < piece.size(); at += blockSamples) {
            const auto part = piece.subspan(at, std::min(blockSamples, piece.size() - at));
            putSamples(block.data(), part);
            sink(std::span<const std::uint8_t>(block.data(), part.size() * 3));
        }
        written += piece.size();
    });
    // Too few samples shows only after pieces returns.
    if (written != sampleCount) throw std::logic_error("the pieces hold fewer samples than the header says");
}

} // namespace oskel::WAVWriter
