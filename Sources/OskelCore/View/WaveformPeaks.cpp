#include "View/WaveformPeaks.hpp"

#include "Values/Cancellation.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

namespace oskel {

namespace {

// Calls body(i, lo, hi) for every output bucket.
template <typename Body> void forEachBucket(std::size_t n, int count, Body body) {
    const auto c = static_cast<std::uint64_t>(count);
    for (std::uint64_t i = 0; i < c; ++i) {
        const std::uint64_t lo = i * n / c;
        const std::uint64_t hi = std::max(lo + 1, (i + 1) * n / c);
        body(static_cast<std::size_t>(i), static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
    }
}

// On the bit patterns of floats, integer order is float order for values >= 0, and every pattern at or
// above that of infinity is infinite or NaN; integer maxima let the loop vectorise without changing the
// result.
float largestMagnitude(const float* x, std::size_t n) {
    constexpr std::int32_t infinity = 0x7f800000;
    std::int32_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t magnitude = std::bit_cast<std::int32_t>(x[i]) & 0x7fffffff;
        const std::int32_t v = magnitude < infinity ? magnitude : 0;
        m = v > m ? v : m;
    }
    return std::bit_cast<float>(m);
}

} // namespace

std::vector<float> WaveformPeaks::peaks(std::span<const float> samples, int count, std::stop_token stop) {
    if (count <= 0) return {};
    std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
    if (samples.empty()) return out;
    forEachBucket(samples.size(), count, [&](std::size_t i, std::size_t lo, std::size_t hi) {
        // One bucket is at most the whole recording: a few tens of milliseconds at the longest.
        checkCancelled(stop);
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
    const std::size_t n = std::min(dry.size(), wet.size());
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = dry[i] + amount * (wet[i] - dry[i]);
    return out;
}

WaveformProfile WaveformProfile::make(std::span<const float> dry, std::span<const float> wet, int resolution,
                                      std::stop_token stop) {
    return scaled(WaveformPeaks::peaks(dry, resolution, stop), WaveformPeaks::peaks(wet, resolution, stop));
}

WaveformProfile WaveformProfile::scaled(std::vector<float> dryPeaks, std::vector<float> wetPeaks) {
    WaveformProfile profile{std::move(dryPeaks), std::move(wetPeaks)};
    float top = 0;
    for (float v : profile.dry)
        top = std::max(top, v);
    const float scale = top > 0 ? 1.0f / top : 1.0f;
    for (float& v : profile.dry)
        v = std::min(v * scale, 1.0f);
    for (float& v : profile.wet)
        v = std::min(v * scale, 1.0f);
    return profile;
}

} // namespace oskel
