/*
 * Passes every sample through boundedSample, either into a second buffer or in place, so none is
 * non-finite or beyond ±8.
 */
#include "Sound/SampleBound.hpp"

namespace oskel {

void copyBounded(std::span<const float> from, std::span<float> to) {
    const float* in = from.data();
    float* out = to.data();
    // The count comes from `from`, so `to` must be at least as long; any extra elements stay as
    // they were.
    for (std::size_t i = 0; i < from.size(); ++i)
        out[i] = boundedSample(in[i]);
}

void bound(std::span<float> samples) {
    float* x = samples.data();
    for (std::size_t i = 0; i < samples.size(); ++i)
        x[i] = boundedSample(x[i]);
}

} // namespace oskel
