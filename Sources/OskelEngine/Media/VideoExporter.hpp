#pragma once

// Movies with the cleaned sound in place of the source's sound, optional caption tracks, and a picture
// shortened by approved cuts.

#include "Transcript/Captions.hpp"
#include "Values/Cancellation.hpp"
#include "Values/ClosedRange.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <stop_token>
#include <vector>

namespace oskel::VideoExporter {

inline constexpr int sampleRate = 48000;
inline constexpr long soundBitRate = 128000;

// Writes `to`: the source's first picture track as stored (never re-encoded unless there are cuts), then the
// cleaned sound as 48 kHz mono AAC starting `audioStartOffset` seconds in, then one 3GPP timed-text track per
// caption track with cues. ".mov" (any letter case) gives a QuickTime movie, anything else MPEG-4.
// `cleaned` is mono 48 kHz starting at the source's first sound sample, with the cuts already removed;
// cues lie on its timeline; cuts are seconds on the uncut sound's timeline.
// The movie is written unseen beside `to` and put in its place only once complete (keeping the mode of a file
// it replaces), so a failed or stopped export leaves any earlier file there as it was and no temporary file.
// Progress goes 0...1 on the calling thread; `stop` is checked for every packet and every sound frame.
// Throws EngineError (wouldOverwriteOriginal, noVideoTrack also for a picture track without one readable
// packet, unreadableFile, couldNotExport with its sentence:
// also for a sound offset that is not finite or lies past the picture's end, and for a picture that cannot be
// read to its end), SaveError when the file system refuses a write (a directory as `to` before any work),
// or Cancelled.
void exportVideo(const std::filesystem::path& videoURL, std::span<const float> cleaned,
                 double audioStartOffset, const std::filesystem::path& to,
                 const std::vector<CaptionTrack>& captions = {}, const std::vector<ClosedRange>& cuts = {},
                 const Progress& progress = {}, std::stop_token stop = {});

// A temporary QuickTime movie ("vantor-trimmed-<UUID>.mov" in the temporary folder) holding only the picture
// of the lead-in before the sound and of every range the merged cuts keep, one after the other, re-encoded
// as 8-bit 4:2:0 (H.264 High, or HEVC Main for an HEVC source) at the source's frame rate, with the source's
// rotation. The caller removes it; a failed or stopped run removes it itself.
std::filesystem::path trimmedPicture(const std::filesystem::path& videoURL, double audioStartOffset,
                                     const std::vector<ClosedRange>& cuts, const Progress& progress = {},
                                     std::stop_token stop = {});

// The picture ranges trimmedPicture keeps for a picture of `duration` seconds: the lead-in, then the kept
// ranges of the sound shifted by the offset, each cut at the duration; empty ranges are left out.
std::vector<ClosedRange> keptPictureRanges(double duration, double audioStartOffset,
                                           const std::vector<ClosedRange>& cuts);

// How many zero samples put the sound at its offset: the offset in samples, halves away from zero.
std::size_t leadingSilence(double audioStartOffset);

// Whether two paths name the same file, as the file system says: the same device and inode for existing
// files (links resolved, hard links caught), otherwise the same resolved path. Letter case counts.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace oskel::VideoExporter
