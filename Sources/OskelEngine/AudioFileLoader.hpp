#pragma once

#include "Cancellation.hpp"
#include "Samples.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <stop_token>
#include <vector>

namespace oskel {

// A recording as the whole sound side works with it.
struct LoadedRecording {
    Samples samples;        // mono, 48 kHz, never empty
    double startOffset = 0; // a video's first sound sample, in seconds on its timeline; 0 for audio files

    // By the samples held, not by which buffer holds them.
    bool operator==(const LoadedRecording& other) const {
        return sameSamples(samples, other.samples) && startOffset == other.startOffset;
    }
};

// Reads audio files and the first sound track of videos through FFmpeg, resampled to 48 kHz float with the
// file's own channel count and then averaged to mono.
namespace AudioFileLoader {

inline constexpr int sampleRate = 48000;

// Videos (by extension) also report where their sound starts; anything else is read as audio with offset 0.
// Throws EngineError::unreadableFile (cannot open or decode), emptyRecording (nothing decoded),
// noAudioTrack (a video without sound), or Cancelled (checked before every decoded packet).
// A decode or read error partway through ends the recording with what was gathered.
LoadedRecording load(const std::filesystem::path& url, std::stop_token stop = {});

// Appends `frames` frames of `channels.size()` planar channels, averaged: the sum in channel order, from 0,
// times the float reciprocal of the channel count.
void appendAveraged(std::span<const float* const> channels, std::size_t frames, std::vector<float>& out);

} // namespace AudioFileLoader
} // namespace oskel
