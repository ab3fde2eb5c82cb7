#pragma once

// What the recogniser's pieces share: the bytes behind the byte-level token alphabet, and the rules each
// decoding step's logits go through.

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

} // namespace oskel::whisper::parts
