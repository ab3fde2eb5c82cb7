#pragma once

#include "Sound/SpeechLevels.hpp"

#include <span>

namespace oskel {

// Reduces a recording to the level of its speech and of the background between it.
namespace LevelAnalysis {

// Frames at or below this level count as digital silence.
inline constexpr double digitalSilenceDB = -100;

// Measures 20 ms frames; input shorter than one frame gives SpeechLevels::unknown().
// Frames holding a NaN sample are left out of the measurement.
SpeechLevels analyze(std::span<const float> samples, int sampleRate);

// The sum of the samples' squares in double precision (each square is exact), in eight interleaved partial
// sums: a single running sum would wait on every addition before the next.
double sumOfSquares(std::span<const float> samples);

} // namespace LevelAnalysis

} // namespace oskel
