#pragma once

#include "Sound/SpeechLevels.hpp"

#include <span>
#include <vector>

namespace oskel {

// Reduces a recording to the level of its speech and of the background between it.
namespace LevelAnalysis {

// Frames at or below this level count as digital silence.
inline constexpr double digitalSilenceDB = -100;

// Measures 20 ms frames; input shorter than one frame gives SpeechLevels::unknown().
// Frames holding a NaN sample are left out of the measurement.
SpeechLevels analyze(std::span<const float> samples, int sampleRate);

// analyze's result with the frames it counted as speech, so that the same frames can be measured again once
// the sound has been changed in place.
struct SpeechFrames {
    SpeechLevels levels;
    std::vector<bool> speech;   // one per whole frame from the start
    std::vector<float> frameDB; // each whole frame's level; NaN for a frame holding a NaN sample
    double power = 0;           // mean power of the speech frames, unclamped; 0 when there are none
};
SpeechFrames analyzeFrames(std::span<const float> samples, int sampleRate);

// Mean power of the chosen whole frames (cut as analyze cuts them); 0 when none is chosen.
double meanPower(std::span<const float> samples, int sampleRate, const std::vector<bool>& frames);

// The sum of the samples' squares in double precision (each square is exact), in eight interleaved partial
// sums: a single running sum would wait on every addition before the next.
double sumOfSquares(std::span<const float> samples);

} // namespace LevelAnalysis

} // namespace oskel
