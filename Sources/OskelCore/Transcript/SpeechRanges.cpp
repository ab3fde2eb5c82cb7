#include "Transcript/SpeechRanges.hpp"

#include <algorithm>
#include <cmath>

namespace oskel::QuietPauses {

std::vector<ClosedRange> speech(const Transcript& transcript) {
    std::vector<ClosedRange> ranges;
    ranges.reserve(transcript.words.size());
    for (const auto& word : transcript.words) {
        // Only stored data can hold broken times: a reversed word still marks speech, a non-finite one
        // nothing.
        if (!std::isfinite(word.start) || !std::isfinite(word.end)) continue;
        ranges.push_back({std::min(word.start, word.end), std::max(word.start, word.end)});
    }
    return joined(std::move(ranges));
}

} // namespace oskel::QuietPauses
