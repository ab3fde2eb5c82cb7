#pragma once

// Stretches of a recording to remove (seconds on the uncut recording), and removing them from samples.

#include "Values/ClosedRange.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace oskel::CutList {

// Length of each join made by apply, in seconds.
inline constexpr double crossfade = 0.01;

// Drops empty, reversed and not-a-number ranges, sorts by start (stably) and joins overlapping or
// touching ranges. The result is ascending and disjoint.
std::vector<ClosedRange> merged(std::vector<ClosedRange> cuts);

// The complement of the cuts within 0...duration; every kept range has positive length.
std::vector<ClosedRange> kept(double duration, const std::vector<ClosedRange>& cuts);

// The samples with the cuts removed; each join fades the following piece in while the sound that
// originally followed the previous piece fades out, over `crossfade` seconds at equal power.
// A sample rate below 1 gives no time to cut by, so the samples come back unchanged.
std::vector<float> apply(std::span<const float> samples, int sampleRate,
                         const std::vector<ClosedRange>& cuts);

// The same samples as apply, handed to `piece` in order without a copy of the whole: the kept stretches as
// they lie in `samples`, each join as a short piece of its own. Empty pieces are never handed on.
void forEachPiece(std::span<const float> samples, int sampleRate, const std::vector<ClosedRange>& cuts,
                  const std::function<void(std::span<const float>)>& piece);

// How many samples apply returns for `count` samples.
std::size_t keptSampleCount(std::size_t count, int sampleRate, const std::vector<ClosedRange>& cuts);

} // namespace oskel::CutList
