#pragma once

// Telling whether a file or a stream holds sound the loader can read, without reading all of it: for a file
// that is only handed on (`vantor open`), and for standard input while it is copied, so a stream that holds
// no sound, or more than a run can take, is refused early instead of filling the disk.

#include "Media/AudioFileLoader.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace oskel::SoundCheck {

// Whether the loader can begin on `file`: it opens as openMediaInput does, holds a sound stream at a rate the
// loader takes, and its first sound decodes. Throws what the loader would (EngineError::unreadableFile with
// its reason, noAudioTrack for a video by name, emptyRecording); reads a few packets, not the whole file.
void check(const std::filesystem::path& file);

// The head of a stream whose sound must decode before the copy goes on.
inline constexpr std::int64_t headBytes = std::int64_t{4} << 20;
// Bytes the demuxer may take past the head without the sound's time moving on (skipped garbage, or what
// follows the end its container states).
inline constexpr std::int64_t strayBytes = std::int64_t{16} << 20;
// How often the room on the copy's disk is asked about.
inline constexpr std::int64_t roomStep = std::int64_t{8} << 20;

struct CopyBounds {
    // Sound past `length.samples` (at 48 kHz) is refused with `length.refuse`, as the loader refuses it.
    AudioFileLoader::LengthLimit length;
    // Called with the bytes copied so far every roomStep bytes; throws to stop the copy (a disk running low).
    std::function<void(std::int64_t copied)> room;
    // The name a failed write is told by.
    std::filesystem::path shown;
};

// Copies `input` (a pipe: read as it comes, polled so a stop never waits on a silent writer) to `output` to
// its end, passing it through FFmpeg's demuxer on the way, with `name`'s extension weighed as a file's would
// be. Refuses (EngineError::unreadableFile) a stream in which no container of a recording is found or whose
// first headBytes hold no sound that decodes, and one whose sound stalls for strayBytes; refuses sound longer
// than the bounds' length as it arrives. An MP4 or QuickTime stream whose index comes last cannot be followed
// as it arrives: it is copied whole, bounded by `room` alone, and checked afterwards. Throws SaveError for
// the copy (told by `bounds.shown`), Cancelled on a stop, and what `room` or `length.refuse` throw.
void copy(int input, int output, const std::string& name, std::stop_token stop, const CopyBounds& bounds);

} // namespace oskel::SoundCheck
