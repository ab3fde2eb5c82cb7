#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

namespace oskel {

// A whole sound (mono, 48 kHz) shared between its holders and never changed after it is made: an hour is
// 691 MB, so every snapshot of a recording (player, render input, export) shares one buffer.
using Samples = std::shared_ptr<const std::vector<float>>;

// Moves a finished array into a shared buffer.
inline Samples makeSamples(std::vector<float> samples) {
    return std::make_shared<const std::vector<float>>(std::move(samples));
}

// The samples of a buffer; none for an empty handle.
inline std::span<const float> sampleSpan(const Samples& samples) {
    return samples ? std::span<const float>(*samples) : std::span<const float>();
}

// Whether two handles hold the same samples, in one buffer or in two (an empty handle holds none).
inline bool sameSamples(const Samples& a, const Samples& b) {
    if (a == b) return true;
    const auto x = sampleSpan(a), y = sampleSpan(b);
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

} // namespace oskel
