#pragma once

// Where a transcript's words say there is speech, as the quiet-pauses pass takes it.

#include "Sound/QuietPauses.hpp"
#include "Transcript/Transcript.hpp"

#include <vector>

namespace oskel::QuietPauses {

// The joined ranges of the transcript's words.
std::vector<ClosedRange> speech(const Transcript& transcript);

} // namespace oskel::QuietPauses
