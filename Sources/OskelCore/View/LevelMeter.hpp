#pragma once

#include <array>

namespace oskel {

// Ballistics of the output meter on a -60 ... 0 dB scale: the level jumps up at once and falls at a
// fixed rate; the peak-hold mark stays for a moment and then falls more slowly.
struct LevelMeter {
    static constexpr float floorDB = -60;
    static constexpr float releaseDBPerSecond = 24;
    static constexpr double holdSeconds = 1.2;
    static constexpr float holdFallDBPerSecond = 18;
    // Scale labels in dB, top to bottom.
    static constexpr std::array<int, 8> marks = {0, -6, -12, -18, -24, -36, -48, -60};

    float levelDB = floorDB;
    float holdDB = floorDB;
    double holdAge = 0; // seconds since the hold mark was last raised

    bool isSilent() const { return levelDB <= floorDB && holdDB <= floorDB; }

    // `peak` is the largest output magnitude since the last tick (linear), `elapsed` the seconds since
    // it; an elapsed time that is negative or not finite counts as 0.
    void update(float peak, double elapsed);
    void reset() { *this = LevelMeter{}; }

    // 20 log10(amplitude) limited to -60 ... 0; zero, negative and non-finite amplitudes give -60.
    static float decibels(float amplitude);
    // Bar height 0...1; the exponent below 1 widens the quiet end.
    static double height(float db);

    bool operator==(const LevelMeter&) const = default;
};

} // namespace oskel
