#pragma once

#include <memory>
#include <vector>

namespace oskel {

// A whole sound (mono, 48 kHz) shared between its holders and never changed after it is made: an hour is
// 691 MB, so every snapshot of a recording (player, render input, export) shares one buffer.
using Samples = std::shared_ptr<const std::vector<float>>;

// Moves a finished array into a shared buffer.
inline Samples makeSamples(std::vector<float> samples) {
    return std::make_shared<const std::vector<float>>(std::move(samples));
}

} // namespace oskel
