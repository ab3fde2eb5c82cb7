#pragma once

// Reading the sound of an audio file or a video through FFmpeg, as mono 48 kHz samples.

#include "Values/Cancellation.hpp"
#include "Values/Samples.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <stop_token>
#include <vector>

namespace oskel {

// A recording as the whole sound side works with it.
struct LoadedRecording {
    Samples samples;        // mono, 48 kHz, never empty, every sample finite
    double startOffset = 0; // a video's first sound sample, in seconds on its timeline; 0 for audio files
    std::size_t skippedPackets = 0;  // damaged packets the decoder refused; the sound goes on after each
    std::size_t replacedSamples = 0; // non-finite samples (NaN, infinities, overflowing sums) read as 0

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

// Videos (by extension) also report where their sound starts; anything else is read as audio with offset 0.
// Throws EngineError::unreadableFile (cannot open, not a regular file, or nothing decodes although packets
// came or the header promised sound), emptyRecording (a file that holds no sound and promises none),
// noAudioTrack (a video without sound), or Cancelled (checked before every packet). A damaged packet the
// decoder refuses is skipped and counted, and decoding goes on, as the ffmpeg command line does; the input
// ends only at the end of the file, on a read failure, or where the container says the sound ends: exactly
// there for MP4 and QuickTime (their edit lists trim the codec's end padding, as the priming is trimmed at
// the start), a tenth of the length plus a second beyond it for other containers that state a length, so a
// stream longer than its header says cannot run on without end. Priming and padding the demuxer marks on
// packets (MP3's encoder tag, the start of an MP4 edit list) the decoder trims itself.
LoadedRecording load(const std::filesystem::path& url, std::stop_token stop = {});

// Appends `frames` frames of `channels.size()` planar channels, averaged: the sum in channel order, from 0,
// times the float reciprocal of the channel count. Returns how many non-finite values were read as 0 (a frame
// whose sum overflows counts once and becomes 0).
std::size_t appendAveraged(std::span<const float* const> channels, std::size_t frames,
                           std::vector<float>& out);

} // namespace AudioFileLoader
} // namespace oskel
