#pragma once

// Recordings whose header states a shorter length than the sound they hold: the length fields of a file
// ffmpeg wrote, rewritten in its bytes.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace oskel::test {

inline void putBigEndian(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i, value >>= 8)
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<char>(value & 0xff);
}

inline void putLittleEndian(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i, value >>= 8)
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<char>(value & 0xff);
}

inline std::uint64_t bigEndianAt(const std::string& bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return value;
}

inline std::size_t findOrThrow(const std::string& bytes, std::string_view what, std::size_t from = 0) {
    const std::size_t at = bytes.find(what, from);
    if (at == std::string::npos) throw std::runtime_error("no " + std::string(what) + " in the file");
    return at;
}

enum class StatedField {
    flacTotalSamples, // STREAMINFO's 36-bit total samples (at `rate`)
    wavDataSize,      // the data chunk's size and the RIFF size (16-bit, `channels` channels, at `rate`)
    wavRiffSize,      // the RIFF size alone; the data chunk still states all of it
    mp3XingFrames,    // the Xing or Info tag's frame count (1152 samples a frame, at `rate`)
    mp4Durations,     // mvhd, tkhd and mdhd durations (version 0); the edit list is left as it was
};

// `bytes` with the field rewritten to state `seconds`.
inline std::string statingSeconds(std::string bytes, StatedField field, double seconds, int rate,
                                  int channels = 1) {
    const auto frames = static_cast<std::uint64_t>(seconds * rate);
    switch (field) {
    case StatedField::flacTotalSamples: {
        constexpr std::size_t packed = 4 + 4 + 10; // "fLaC", the block header, then STREAMINFO's fields
        const std::uint64_t low36 = (std::uint64_t{1} << 36) - 1;
        putBigEndian(bytes, packed, (bigEndianAt(bytes, packed, 8) & ~low36) | frames, 8);
        break;
    }
    case StatedField::wavDataSize: {
        const std::size_t data = findOrThrow(bytes, "data");
        const auto size = static_cast<std::uint32_t>(frames * 2 * static_cast<std::uint64_t>(channels));
        putLittleEndian(bytes, data + 4, size);
        putLittleEndian(bytes, 4, static_cast<std::uint32_t>(data + 8 + size - 8));
        break;
    }
    case StatedField::wavRiffSize:
        putLittleEndian(bytes, 4,
                        static_cast<std::uint32_t>(frames * 2 * static_cast<std::uint64_t>(channels)));
        break;
    case StatedField::mp3XingFrames: {
        std::size_t tag = bytes.find("Xing");
        if (tag == std::string::npos) tag = findOrThrow(bytes, "Info");
        if ((bigEndianAt(bytes, tag + 4, 4) & 1) == 0) throw std::runtime_error("no frame count");
        putBigEndian(bytes, tag + 8, frames / 1152, 4);
        break;
    }
    case StatedField::mp4Durations: {
        const std::size_t movie = findOrThrow(bytes, "mvhd");
        for (std::string_view box : {"mvhd", "tkhd", "mdhd"})
            for (std::size_t at = 0; (at = bytes.find(box, at)) != std::string::npos; at += 4)
                if (bytes.at(at + 4) != 0) throw std::runtime_error("a 64-bit duration");
        const std::uint64_t movieScale = bigEndianAt(bytes, movie + 16, 4);
        putBigEndian(bytes, movie + 20, static_cast<std::uint64_t>(seconds * static_cast<double>(movieScale)),
                     4);
        for (std::size_t at = 0; (at = bytes.find("tkhd", at)) != std::string::npos; at += 4)
            putBigEndian(bytes, at + 24,
                         static_cast<std::uint64_t>(seconds * static_cast<double>(movieScale)), 4);
        for (std::size_t at = 0; (at = bytes.find("mdhd", at)) != std::string::npos; at += 4) {
            const std::uint64_t scale = bigEndianAt(bytes, at + 16, 4);
            putBigEndian(bytes, at + 20, static_cast<std::uint64_t>(seconds * static_cast<double>(scale)), 4);
        }
        break;
    }
    }
    return bytes;
}

} // namespace oskel::test
