/*
 * Turns sample arrays into a fixed number of buckets for drawing. peaks keeps each bucket's
 * largest finite magnitude, downsample keeps each bucket's largest value, and
 * WaveformProfile::make scales dry and wet peaks by the dry maximum so both share one scale capped
 * at 1. forEachBucket decides which samples each bucket covers. blend cross-fades two sequences
 * linearly.
 */
#include "WaveformPeaks.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace oskel {

namespace {

// Calls body(i, lo, hi) for every output bucket.
template <typename Body> void forEachBucket(std::size_t n, int count, Body body) {
    const auto c = static_cast<std::uint64_t>(count);
    for (std::uint64_t i = 0; i < c; ++i) {
        // Bucket bounds use 64-bit products. Each bucket gets at least one item, so when count
        // exceeds n, neighbours share an item: n=3, count=5 gives [0,1), [0,1), [1,2), [1,2),
        // [2,3).
        const std::uint64_t lo = i * n / c;
        const std::uint64_t hi = std::max(lo + 1, (i + 1) * n / c);
        body(static_cast<std::size_t>(i), static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
    }
}

float largestMagnitude(const float* x, std::size_t n) {
    // Four running maxima keep the loop from waiting on one compare chain.
    float m[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t k = 0; k < 4; ++k) {
            const float a = std::fabs(x[i + k]);
            // With m at 0, a bucket that holds only NaN or infinity yields 0.
            if (a > m[k] && a <= FLT_MAX) m[k] = a; // NaN and infinity fail one of the two tests
        }
    for (; i < n; ++i) {
        const float a = std::fabs(x[i]);
        // The tail of fewer than four samples folds into m[0]. The final max covers it like the
        // other lanes.
        if (a > m[0] && a <= FLT_MAX) m[0] = a;
    }
    return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

} // namespace

std::vector<float> WaveformPeaks::peaks(std::span<const float> samples, int count) {
    if (count <= 0) return {};
    std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
    if (samples.empty()) return out;
    forEachBucket(samples.size(), count, [&](std::size_t i, std::size_t lo, std::size_t hi) {
        out[i] = largestMagnitude(samples.data() + lo, hi - lo);
    });
    return out;
}

std::vector<float> WaveformPeaks::downsample(std::span<const float> values, int count) {
    if (count <= 0) return {};
    std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
    if (values.empty()) return out;
    forEachBucket(values.size(), count, [&](std::size_t i, std::size_t lo, std::size_t hi) {
        float m = 0;
        for (std::size_t k = lo; k < hi; ++k)
            if (values[k] > m) m = values[k];
        out[i] = m;
    });
    return out;
}

std::vector<float> WaveformPeaks::blend(std::span<const float> dry, std::span<const float> wet,
                                        float amount) {
    // The result is as long as the shorter input. An amount of 0 gives dry and 1 gives wet.
    const std::size_t n = std::min(dry.size(), wet.size());
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = dry[i] + amount * (wet[i] - dry[i]);
    return out;
}

WaveformProfile WaveformProfile::make(std::span<const float> dry, std::span<const float> wet,
                                      int resolution) {
    WaveformProfile profile{WaveformPeaks::peaks(dry, resolution), WaveformPeaks::peaks(wet, resolution)};
    float top = 0;
    for (float v : profile.dry)
        top = std::max(top, v);
    // When every dry peak is 0 the scale stays 1. Wet peaks above the dry maximum are clipped to 1
    // below.
    const float scale = top > 0 ? 1.0f / top : 1.0f;
    for (float& v : profile.dry)
        v = std::min(v * scale, 1.0f);
    for (float& v : profile.wet)
        v = std::min(v * scale, 1.0f);
    return profile;
}

} // namespace oskel
