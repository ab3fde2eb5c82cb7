#pragma once

#include "Values/ClosedRange.hpp"

#include <span>
#include <vector>

namespace oskel {

// Lowers the background in the gaps between sentences. It knows speech only as ranges (a transcript's
// words give them in Transcript/SpeechRanges.hpp). Speech ranges are closed ranges of seconds; the
// lists returned here are sorted by start and do not overlap.
namespace QuietPauses {

inline constexpr double maxReductionDB = 15;  // a pause at amount 1
inline constexpr double hold = 0.15;          // speech ranges are widened by this on each side
inline constexpr double ramp = 0.08;          // raised-cosine fall from full level to the pause level
inline constexpr double shortestPause = 0.35; // closer ranges are joined

// The joined ranges of loud 20 ms frames (12 dB over the background), keeping those of 0.1 s or more.
std::vector<ClosedRange> speech(std::span<const float> samples, int sampleRate);
// Lowers everything outside the (widened) speech ranges in place; the ranges may come in any order and
// overlap. An empty list means the speech is not known: it is found in the samples, as speech(samples)
// finds it. An amount that is not above 0 changes nothing.
void apply(std::span<float> samples, int sampleRate, std::span<const ClosedRange> speech, double amount);
// Sorted by start, with ranges less than shortestPause apart merged.
std::vector<ClosedRange> joined(std::vector<ClosedRange> ranges);

} // namespace QuietPauses

} // namespace oskel
