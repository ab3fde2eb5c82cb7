#pragma once

#include "Sound/FFT.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace oskel {

// Framing of the Pro mask network: 40 ms frames every 8 ms, run in overlapping chunks of 512 frames.
namespace MossFormerPlan {

inline constexpr int sampleRate = 48000;
inline constexpr std::size_t window = 1920;
inline constexpr std::size_t hop = 384;
inline constexpr std::size_t chunkFrames = 512;
inline constexpr std::size_t strideFrames = 384;
inline constexpr std::size_t bins = window / 2 + 1;
inline constexpr std::size_t featureCount = 180;
// Between the sound's -1...1 range and the range the model was trained on.
inline constexpr float scale = 32768.0f;

struct Padded {
    std::size_t samples = 0;
    std::size_t frames = 0;
    bool operator==(const Padded&) const = default;
};

// At least one whole chunk, and enough frames to cover every sample.
Padded padded(std::size_t sampleCount);

// First frame of every chunk, ascending; the last chunk ends exactly at the last frame.
std::vector<std::size_t> chunkStarts(std::size_t frames);

// The share of chunk `chunk`'s mask in frame `frame` (0 when the chunk does not cover it). The shares of all
// chunks covering a frame add up to 1: linear fades across each overlap.
float weight(std::size_t chunk, std::size_t frame, std::span<const std::size_t> starts);

} // namespace MossFormerPlan

// The Pro network's input: per frame 60 log-mel energies, their deltas and their delta-deltas. Samples are
// already multiplied by MossFormerPlan::scale; frame f covers samples f * 384 ... f * 384 + 1919, and
// samples past the end count as 0. Every operation is pure (the dither comes from a fixed table).
struct MossFormerFeatures {
    static constexpr std::size_t bankCount = 60;

    struct Bank {
        int first = 0; // FFT bin of weights[0]
        std::vector<double> weights;
        bool operator==(const Bank&) const = default;
    };

    std::vector<Bank> banks;
    std::vector<double> hamming; // symmetric, 1920 points
    int fftSize = 2048;
    FFT fft;
    std::vector<double> noise; // 65,536 standard-normal dither values

    using Bands = std::array<double, bankCount>;

    MossFormerFeatures();

    // The log-mel energies of one frame.
    Bands bands(std::span<const float> samples, std::size_t frame, bool dither) const;

    // Features of frames [begin, end) of a recording of totalFrames frames: 180 values per frame (log-mel,
    // deltas, delta-deltas), frame by frame. Up to four neighbouring frames on each side are computed as
    // context, so a range gives the same values as the whole recording would.
    std::vector<float> features(std::span<const float> samples, std::size_t begin, std::size_t end,
                                std::size_t totalFrames, bool dither) const;

    // The same into `out` (at least 180 * (end - begin) values), reusing its storage.
    void features(std::span<const float> samples, std::size_t begin, std::size_t end, std::size_t totalFrames,
                  bool dither, std::span<float> out) const;

    bool operator==(const MossFormerFeatures&) const = default;

private:
    // Half the size of `fft`: a real frame is transformed as a complex one of half the length.
    FFT half_;
    struct Workspace;
    void bandsInto(std::span<const float> samples, std::size_t frame, bool dither, Workspace& work,
                   double* out) const;
};

} // namespace oskel
