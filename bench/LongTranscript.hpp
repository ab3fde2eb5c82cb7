#pragma once

// A two-hour transcript for the benchmarks of transcripts landing in the model.

#include "Transcript/Transcript.hpp"

#include <string>
#include <vector>

namespace oskel::bench {

// A two-hour transcript: a word every 0.36 s, every tenth an "um", a long pause every 400 words; `variant`
// changes every 97th word, as a cleaned sound's transcript differs from the original's.
inline Transcript twoHourTranscript(int variant) {
    std::vector<TranscriptWord> words;
    double t = 0;
    for (int i = 0; i < 20'000; ++i) {
        std::string text = i % 10 == 5 ? "um" : "word" + std::to_string(i % 300);
        if (variant && i % 97 == 0) text = "other" + std::to_string(variant);
        if (i % 25 == 24) text += '.';
        words.emplace_back(text, t, t + 0.3, variant && i % 53 == 0 ? 0.2 : 0.9);
        t += i % 400 == 399 ? 2.5 : 0.36;
    }
    return Transcript(std::move(words), "en_US");
}

} // namespace oskel::bench
