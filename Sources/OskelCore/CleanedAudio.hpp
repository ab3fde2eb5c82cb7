#pragma once

#include "SpeechLevels.hpp"

#include <vector>

namespace oskel {

// The original and the cleaned sound of one recording (mono, 48 kHz).
struct CleanedAudio {
    std::vector<float> dry;        // the recording as read
    std::vector<float> wet;        // engine output (or, in a shown result, the shaped sound); dry's length
    double audioStartOffset = 0;   // seconds from a video's start to its first sound sample
    SpeechLevels levels = SpeechLevels::unknown(); // of wet

    static constexpr double sampleRate = 48000;

    double duration() const { return static_cast<double>(dry.size()) / sampleRate; }

    bool operator==(const CleanedAudio&) const = default;
};

} // namespace oskel
