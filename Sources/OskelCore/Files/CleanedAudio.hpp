#pragma once

#include "Sound/SpeechLevels.hpp"
#include "Values/Samples.hpp"

namespace oskel {

// The original and the cleaned sound of one recording (mono, 48 kHz).
struct CleanedAudio {
    Samples dry;                 // the recording as read
    Samples wet;                 // engine output (or, in a shown result, the shaped sound); dry's length
    double audioStartOffset = 0; // seconds from a video's start to its first sound sample
    SpeechLevels levels = SpeechLevels::unknown(); // of wet

    static constexpr double sampleRate = 48000;

    double duration() const { return static_cast<double>(sampleSpan(dry).size()) / sampleRate; }

    // By the samples held, not by which buffers hold them.
    bool operator==(const CleanedAudio& other) const {
        return sameSamples(dry, other.dry) && sameSamples(wet, other.wet) &&
               audioStartOffset == other.audioStartOffset && levels == other.levels;
    }
};

} // namespace oskel
