#pragma once

// The plain steps of writing show notes: the transcript cut into timed parts that fit one request, and the
// tidied, de-duplicated lists the notes keep.

#include "Transcript/Transcript.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace oskel {

namespace NotesParts {

// One piece of the transcript sent in one request.
struct Part {
    IndexRange range; // the words it covers: first sentence's lower bound to last sentence's upper bound
    double start = 0; // its first sentence's start, in seconds
    std::string text; // its lines, "[m:ss] sentence", joined with "\n"

    bool operator==(const Part&) const = default;
};

// Whole sentences as timed lines, in order, each part at most `maximumCharacters` user-perceived characters
// long unless a single line is longer by itself. No sentences, no parts.
std::vector<Part> split(const Transcript& transcript, std::size_t maximumCharacters);

} // namespace NotesParts

namespace NotesTidy {

// Each item through the line clean-up (cap 200); empty ones dropped, and one whose lower-cased form equals
// a kept one's (the first wins); at most `limit` items.
std::vector<std::string> list(const std::vector<std::string>& items, std::size_t limit);

} // namespace NotesTidy

} // namespace oskel
