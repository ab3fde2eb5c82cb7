#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>

namespace oskel {

// One window of the sound classifier: its time span in seconds of the recording and the labels it is at
// least 20 % sure of (label identifier → confidence 0…1). The map may be empty.
struct SoundWindow {
    double start = 0;
    double end = 0;
    std::map<std::string, double> labels;
    // For labels whose sound fills only part of the window: the seconds (start, end) it takes up. The
    // classifier hears more than the window, so its labels alone do not say where in it a sound lies.
    std::map<std::string, std::pair<double, double>> extents{};

    bool operator==(const SoundWindow&) const = default;
};

// The classifier's fixed windowing: 0.975 s windows every 0.4875 s, starting at the recording's start.
// At 48 kHz a window is 46,800 samples and the hop 23,400; at 32 kHz 31,200 and 15,600.
namespace SoundWindowGrid {

inline constexpr double windowSeconds = 0.975;
inline constexpr double hopSeconds = 0.4875;
inline constexpr double minimumConfidence = 0.2;

// Windows needed so that every sample of a recording of `frames` samples at `sampleRate` lies in one:
// none for an empty recording, one for anything up to a window long, then one more per started hop.
// The last window runs past the end of the sound, which counts as silence there.
std::size_t count(std::size_t frames, std::size_t sampleRate);

} // namespace SoundWindowGrid

} // namespace oskel
