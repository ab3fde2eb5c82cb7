#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace oskel {

// 32-bit float samples to the complete bytes of a 24-bit integer PCM RIFF/WAVE file: a 44-byte header with
// one `fmt ` and one `data` chunk, then the samples. Writes no files itself.
namespace WAVWriter {

inline constexpr int bitsPerSample = 24;

// Limits of the 32-bit size fields: RIFF size (data + 36), block align (16 bits) and byte rate.
inline constexpr std::uint64_t maxDataBytes = 0xFFFF'FFFFull - 36;     // 4,294,967,259
inline constexpr std::uint64_t maxSamples = maxDataBytes / 3;          // 1,431,655,753
inline constexpr std::int64_t maxChannels = 0xFFFF / 3;                // 21,845
inline constexpr std::int64_t maxSamplesPerSecond = 0xFFFF'FFFFll / 3; // rate × channels: 1,431,655,765

// The refusal of a sound longer than maxSamples (EngineError::couldNotExport).
inline constexpr const char* tooLongText =
    "The sound is too long for a WAV file, which can hold at most 4 GB of samples.";

// Whether a file of this many samples, rate and channels fits the header without wrapped sizes. Zero channels
// or a zero rate give a file no reader accepts, so they do not fit either.
bool canEncode(std::uint64_t sampleCount, std::int64_t sampleRate, std::int64_t channels);

// Samples are written in the order given (interleaved frames when channels > 1); each is clamped to −1…1,
// scaled by 8,388,607 and rounded half away from zero; NaN becomes 0. Throws EngineError::couldNotExport when
// !canEncode(...), before allocating anything.
std::vector<std::uint8_t> encode24(std::span<const float> samples, std::int64_t sampleRate,
                                   std::int64_t channels);

// The same bytes as encode24, handed to `sink` in order a piece at a time (the 44-byte header, then blocks of
// at most `blockSamples` samples), so a long sound is written without an encoded copy of it. Throws as
// encode24 does, before calling `sink`; whatever `sink` throws ends the stream.
inline constexpr std::size_t streamBlockSamples = 1 << 18;
void stream24(std::span<const float> samples, std::int64_t sampleRate, std::int64_t channels,
              const std::function<void(std::span<const std::uint8_t>)>& sink,
              std::size_t blockSamples = streamBlockSamples);

// The same bytes for a sound of `sampleCount` samples that `pieces` hands over in order, a piece at a time,
// to the function it is given; the pieces are encoded as they come, in blocks of at most `blockSamples`.
// Throws std::logic_error when the pieces do not add up to `sampleCount` (then the stream is incomplete).
using SamplePieces = std::function<void(const std::function<void(std::span<const float>)>&)>;
void stream24(std::size_t sampleCount, const SamplePieces& pieces, std::int64_t sampleRate,
              std::int64_t channels, const std::function<void(std::span<const std::uint8_t>)>& sink,
              std::size_t blockSamples = streamBlockSamples);

// The 24-bit value one sample becomes (−8,388,607…8,388,607).
std::int32_t sampleValue(float x);

} // namespace WAVWriter
} // namespace oskel
