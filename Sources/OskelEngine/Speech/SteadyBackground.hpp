#pragma once

#include <span>
#include <string>
#include <vector>

namespace oskel {

// The steady sounds under a recording — mains hum and broadband noise (hiss, rumble, a fan) — measured in
// its quietest moments, where speech and passing sounds leave them bare. The sound classifier hears them
// poorly: it was trained on sounds that stand out, and under speech it hears only the speech.
namespace SteadyBackground {

// Stretches of this length are judged one by one (the last takes up a shorter remainder).
inline constexpr double blockSeconds = 10.0;
// The least level, in dB below full scale (mean square), of a hum's lines or of broadband noise.
inline constexpr double leastLevel = -50.0;

struct Finding {
    std::string
        label; // a classifier label: "mains_hum", "white_noise", "pink_noise", "noise", "mechanical_fan"
    double start = 0;      // seconds
    double end = 0;        // seconds
    double confidence = 0; // 0.5 (just heard) … 1

    bool operator==(const Finding&) const = default;
};

// What one stretch's quiet moments hold, for inspection.
struct Measure {
    double humLevel = -200;   // dB of the hum lines (50 or 60 Hz and harmonics), -200 when there are none
    double humBase = 0;       // 50 or 60, 0 when there is no hum
    double noiseLevel = -200; // dB of the broadband noise between 88 Hz and 11 kHz
    double slope = 0;         // its spectral slope in dB per octave (white 0, pink -3, brown -6)
    double lowSlope = 0;      // the slope up to 1 kHz (a fan's noise: gentle there, steep above)
    double flatness = 0;      // mean spectral flatness within octave bands (noise near 1, tones near 0)
};

// samples: mono 48 kHz. Findings in time order, at most two per stretch (a hum and a noise).
std::vector<Finding> find(std::span<const float> samples);

// The measure of samples[first, last) at 48 kHz.
Measure measure(std::span<const float> samples);

} // namespace SteadyBackground
} // namespace oskel
