#pragma once

// What the recogniser's pieces share: the bytes behind the byte-level token alphabet, the rules each
// decoding step's logits go through, and the levels that tell quiet frames.

#include "Speech/WhisperRecognizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::whisper::parts {

// The bytes a piece spelt in GPT-2's byte-level alphabet stands for.
std::string pieceBytes(std::string_view piece);

// log Σ exp of a row of logits (its maximum when that is not finite).
inline double logSumExp(std::span<const float> x) {
    const float top = *std::max_element(x.begin(), x.end());
    if (!std::isfinite(top)) return top;
    double s = 0;
    for (float v : x)
        s += std::exp(double(v) - top);
    return top + std::log(s);
}

// Applies the suppression and timestamp rules to one row of logits; returns the row's log-sum-exp after
// them (the rule needs it anyway, and the exponentials of a whole row are a step's largest work outside the
// network).
double applyRules(std::span<float> l, const std::vector<std::int64_t>& suppress,
                  const std::vector<std::int64_t>& generated);

// The mean power of each 20 ms frame of 16 kHz samples, the recording's loud level (its 99th-percentile
// frame) and background (the 10th-percentile frame of those not digitally silent), and the power under
// which a frame is quiet: quietBelowDb under the loud level or within 6 dB of the background. Without a
// frame that is not digitally silent, `silent` is set and the levels are 0.
struct FrameLevels {
    std::vector<double> energy;
    double loud = 0, background = 0, quiet = 0;
    bool silent = true;
};
inline constexpr std::size_t levelFrameSamples = 320;
FrameLevels frameLevels(std::span<const float> samples);

} // namespace oskel::whisper::parts
