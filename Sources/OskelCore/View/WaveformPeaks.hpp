#pragma once

#include <span>
#include <stop_token>
#include <vector>

namespace oskel {

// The overview strip's lines: a fixed number of bucket peaks over a whole recording.
// Output i of n inputs into `count` outputs covers inputs floor(i*n/count) up to (not including)
// max(that + 1, floor((i+1)*n/count)), so with fewer inputs than outputs the inputs repeat.
namespace WaveformPeaks {

// Largest magnitude per bucket, from 0; samples that are NaN or infinite are passed over.
// `count` <= 0 gives nothing; no samples give `count` zeros. Throws Cancelled once `stop` is requested.
std::vector<float> peaks(std::span<const float> samples, int count, std::stop_token stop = {});

// Largest signed value per bucket, from 0 (a bucket of only negative values gives 0); NaN is passed over.
std::vector<float> downsample(std::span<const float> values, int count);

// dry + amount * (wet - dry) over the shorter of the two lines; the amount is not clamped.
std::vector<float> blend(std::span<const float> dry, std::span<const float> wet, float amount);

} // namespace WaveformPeaks

// The original's and the cleaned sound's peak lines on the original's scale, 0...1.
struct WaveformProfile {
    std::vector<float> dry;
    std::vector<float> wet;

    // The original's loudest peak reaches 1; the cleaned line shares that scale and is capped at 1.
    // Throws Cancelled once `stop` is requested.
    static WaveformProfile make(std::span<const float> dry, std::span<const float> wet, int resolution,
                                std::stop_token stop = {});
    // The same from both sounds' WaveformPeaks::peaks, for a caller that keeps the original's.
    static WaveformProfile scaled(std::vector<float> dryPeaks, std::vector<float> wetPeaks);

    bool operator==(const WaveformProfile&) const = default;
};

} // namespace oskel
