#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

namespace oskel {

// The temporary 16 kHz copy of a recording that speech recognition and sound labelling read:
// "vantor-speech-" + UUID + ".wav" in the temporary folder, 32-bit float mono PCM at 16,000 Hz.
namespace SpeechAudioFile {

inline constexpr int sampleRate = 16000;
inline constexpr std::size_t framesPerBuffer = 160'000; // 10 s
// The most frames the file's 32-bit sizes hold: 18 hr 38 min.
inline constexpr std::uint64_t maxFrames = (0xFFFF'FFFFull - 50) / 4;

class Reader;

// Resamples 48 kHz samples and writes them, one buffer at a time, to a new temporary file that appears
// complete or not at all. The caller removes the file. File-system failures are thrown as
// std::filesystem::filesystem_error; a sound too long for the file format as EngineError::couldNotStart.
std::filesystem::path write(std::span<const float> samples);

// The same copy without a name in the temporary folder (an unnamed file; where the file system has none, a
// named one removed as soon as it is open), read back through the returned reader: nothing of it is left
// behind however the process ends, killed included.
Reader writeUnnamed(std::span<const float> samples);

// Removes the copies (and half-written ones) of ours in `folder` that were last written over an hour ago:
// left by runs that were killed. Only regular files of this user. write() does it once per folder and
// process.
void sweepStale(const std::filesystem::path& folder);

// The file's name for a given UUID text.
std::string fileName(const std::string& uuid);

// Reads such a file back in blocks.
class Reader {
public:
    // Throws std::filesystem::filesystem_error when the file can't be opened, EngineError::couldNotStart
    // when it is not 32-bit float mono 16 kHz WAV.
    explicit Reader(const std::filesystem::path& path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&&) = delete;

    std::uint64_t frameCount() const { return frames_; }
    // Fills the front of `into`; returns how many frames were read (0 at the end).
    std::size_t read(std::span<float> into);

private:
    friend Reader writeUnnamed(std::span<const float> samples);
    // Takes over `fd`, positioned at the start of the file; `shown` names it in errors.
    Reader(int fd, const std::filesystem::path& shown);
    void readHeader();

    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    std::uint64_t frames_ = 0;
    std::uint64_t remaining_ = 0;
};

} // namespace SpeechAudioFile
} // namespace oskel
