#pragma once

// Reading the sound of an audio file or a video through FFmpeg, as mono 48 kHz samples.

#include "Values/Cancellation.hpp"
#include "Values/Samples.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace oskel {

// What a file was when it was read: the cached result of its sound is stored under this, not under whatever
// lies at the path later.
struct SourceStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0; // modification time, nanoseconds since 1970
    std::int64_t changedNs = 0;  // status-change time, nanoseconds since 1970
    bool operator==(const SourceStamp&) const = default;
};

// A recording as the whole sound side works with it.
struct LoadedRecording {
    Samples samples;        // mono, 48 kHz, never empty, every sample finite
    double startOffset = 0; // a video's first sound sample, in seconds on its timeline; 0 for audio files
    std::size_t skippedPackets = 0;  // damaged packets the decoder refused; the sound goes on after each
    std::size_t replacedSamples = 0; // non-finite samples (NaN, infinities, overflowing sums) read as 0
    std::optional<SourceStamp> source =
        std::nullopt; // the file as it was opened; none for sound made in memory

    // By the samples held, not by which buffer holds them.
    bool operator==(const LoadedRecording& other) const {
        return sameSamples(samples, other.samples) && startOffset == other.startOffset &&
               skippedPackets == other.skippedPackets && replacedSamples == other.replacedSamples;
    }
};

// Reads audio files and the first sound track of videos through FFmpeg (opened as openMediaInput does): the
// channels are averaged to mono at the file's own rate, then resampled to 48 kHz float.
namespace AudioFileLoader {

inline constexpr int sampleRate = 48000;

// Rates real recordings use; a header stating another is damaged (a 1 Hz claim would make seconds of bytes
// into days of 48 kHz samples).
inline constexpr int lowestRate = 1000;
inline constexpr int highestRate = 768000;

// The most 48 kHz samples a caller can take, and how it refuses more (it throws). Checked against the length
// the file states before anything is decoded, and against what is decoded as it grows, so a file that states
// no length, or a wrong one, is refused as soon as it passes the limit.
struct LengthLimit {
    std::int64_t samples = std::numeric_limits<std::int64_t>::max();
    std::function<void()> refuse;
};

// Videos (by extension) also report where their sound starts; anything else is read as audio with offset 0.
// Throws EngineError::unreadableFile (cannot open, not a regular file, a sample rate outside lowestRate …
// highestRate, or nothing decodes although packets came or the header promised sound), emptyRecording (a file
// that holds no sound and promises none), noAudioTrack (a video without sound), or Cancelled (checked before
// every packet). A damaged packet the decoder refuses is skipped and counted, and decoding goes on, as the
// ffmpeg command line does; the input ends only at the end of the file (as FFmpeg's demuxer reads it: a WAV's
// data chunk ends it), on a read failure, or, for MP4 and QuickTime, where the container says the sound ends
// within its last packet (their edit lists trim the codec's end padding, as the priming is trimmed at the
// start). A header stating less than the file holds is read to the end, never cut to what it states; a file
// longer than `limit` is refused as it grows. Priming and padding the demuxer marks on packets (MP3's encoder
// tag, the start of an MP4 edit list) the decoder trims itself. What `limit.refuse` throws passes through.
LoadedRecording load(const std::filesystem::path& url, std::stop_token stop = {},
                     const LengthLimit& limit = {});

// Appends `frames` frames of `channels.size()` planar channels, averaged: the sum in channel order, from 0,
// times the float reciprocal of the channel count. Returns how many non-finite values were read as 0 (a frame
// whose sum overflows counts once and becomes 0).
std::size_t appendAveraged(std::span<const float* const> channels, std::size_t frames,
                           std::vector<float>& out);

} // namespace AudioFileLoader
} // namespace oskel
