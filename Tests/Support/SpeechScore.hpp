#pragma once

// Long read speech for the recogniser's tests and benchmarks, and how a transcript of it is judged against
// the reference text: the words recovered, the word error, the longest stretch of speech left without a
// word, sentences that were never said, and the words' order and times. Header only: the benchmarks use it
// too.

#include "PinkNoise.hpp"
#include "Transcript/Transcript.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace oskel::test::speech {

// Pink noise (Paul Kellet's filter over white noise), its power 1.
inline std::vector<float> pinkNoise(std::size_t n, unsigned seed) {
    const auto pink = kelletPink(n, seed);
    std::vector<float> noise(n);
    double power = 0;
    for (std::size_t i = 0; i < n; ++i) {
        noise[i] = float(pink[i]);
        power += pink[i] * pink[i];
    }
    const auto scale = float(1 / std::sqrt(power / double(std::max<std::size_t>(n, 1))));
    for (auto& y : noise)
        y *= scale;
    return noise;
}

// Read clips repeated in order, each followed by a pause, until the sound lasts `seconds`; the reference is
// their words in the same order, and `pauses` where the sound holds none.
struct Material {
    std::vector<float> samples;
    std::vector<std::string> reference;
    std::vector<std::pair<double, double>> pauses;
    double rate = 48000;
    double seconds() const { return double(samples.size()) / rate; }
};

inline Material repeatedClips(const std::vector<std::vector<float>>& clips,
                              const std::vector<std::vector<std::string>>& words, double seconds,
                              double rate = 48000, double pause = 0.7) {
    Material m;
    m.rate = rate;
    for (std::size_t k = 0; !clips.empty() && m.seconds() < seconds; ++k) {
        const auto& clip = clips[k % clips.size()];
        m.samples.insert(m.samples.end(), clip.begin(), clip.end());
        m.reference.insert(m.reference.end(), words[k % clips.size()].begin(), words[k % clips.size()].end());
        const double from = m.seconds();
        m.samples.insert(m.samples.end(), std::size_t(pause * rate), 0.0f);
        m.pauses.emplace_back(from, m.seconds());
    }
    return m;
}

// Adds pink noise `snrDb` below the power of the sound's non-silent samples.
inline void addPinkNoise(std::vector<float>& samples, double snrDb, unsigned seed = 1) {
    double power = 0;
    std::size_t heard = 0;
    for (float x : samples)
        if (x != 0) power += double(x) * x, ++heard;
    if (heard == 0) return;
    const auto gain = float(std::sqrt(power / double(heard) / std::pow(10.0, snrDb / 10)));
    const auto noise = pinkNoise(samples.size(), seed);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] += gain * noise[i];
}

// A transcript's words as the references write them: lower case without punctuation, hyphens parting
// words ("ill disposed"), "Mr." read as "mister"; with the index of the transcript word each came from.
inline std::vector<std::pair<std::string, std::size_t>> plainWords(const std::vector<TranscriptWord>& words) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string s;
        for (unsigned char c : words[i].text + "-") {
            if (std::isalnum(c) || c == '\'' || c >= 0x80) s += static_cast<char>(std::tolower(c));
            if (c != '-' && c != ' ') continue;
            if (s == "mr") s = "mister";
            if (s == "mrs") s = "missus";
            if (!s.empty()) out.emplace_back(s, i);
            s.clear();
        }
    }
    return out;
}

struct Score {
    // Recovered: reference words with a heard word in their place (lost speech is what misses); right: those
    // heard as written.
    std::size_t referenceWords = 0, heardWords = 0, recovered = 0, right = 0, errors = 0;
    double longestSilentSpeech = 0;     // seconds of speech in the longest stretch without a word
    std::vector<std::string> invented;  // sentences of more than two words that match no reference words
    std::vector<std::string> misplaced; // words out of time order or outside the sound
    double recoveredShare() const { return referenceWords ? double(recovered) / double(referenceWords) : 0; }
    double wordErrorRate() const { return referenceWords ? double(errors) / double(referenceWords) : 0; }
    std::string summary() const {
        char text[256];
        std::snprintf(
            text, sizeof text,
            "%zu words heard, %zu of %zu recovered (%.1f %%, %zu right), WER %.1f %%, longest stretch "
            "of speech without a word %.1f s, %zu invented sentences, %zu misplaced words",
            heardWords, recovered, referenceWords, 100 * recoveredShare(), right, 100 * wordErrorRate(),
            longestSilentSpeech, invented.size(), misplaced.size());
        return text;
    }
};

// Judges words (times in seconds from the sound's start) against the reference of a sound `seconds` long
// whose `pauses` hold no speech.
inline Score score(const std::vector<TranscriptWord>& words, const std::vector<std::string>& reference,
                   double seconds, const std::vector<std::pair<double, double>>& pauses = {}) {
    Score s;
    const auto heard = plainWords(words);
    s.referenceWords = reference.size();
    s.heardWords = heard.size();
    // Word alignment by edit distance.
    const std::size_t n = heard.size(), m = reference.size();
    std::vector<std::size_t> cost((n + 1) * (m + 1));
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return cost[i * (m + 1) + j]; };
    for (std::size_t i = 0; i <= n; ++i)
        at(i, 0) = i;
    for (std::size_t j = 0; j <= m; ++j)
        at(0, j) = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1,
                                 at(i - 1, j - 1) + (heard[i - 1].first == reference[j - 1] ? 0 : 1)});
    s.errors = at(n, m);
    std::vector<bool> matched(n, false);
    for (std::size_t i = n, j = m; i > 0 || j > 0;) {
        if (i > 0 && j > 0 && heard[i - 1].first == reference[j - 1] && at(i, j) == at(i - 1, j - 1)) {
            matched[--i] = true, --j, ++s.right, ++s.recovered;
        } else if (i > 0 && j > 0 && at(i, j) == at(i - 1, j - 1) + 1) {
            --i, --j, ++s.recovered;
        } else if (i > 0 && at(i, j) == at(i - 1, j) + 1) {
            --i;
        } else {
            --j;
        }
    }
    // Sentences end at a word ending in ".", "?" or "!"; one counts as invented when more than half of its
    // words match nothing in the reference.
    std::size_t first = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
        const char last = words[w].text.empty() ? ' ' : words[w].text.back();
        if (last != '.' && last != '?' && last != '!' && w + 1 < words.size()) continue;
        std::size_t count = 0, found = 0;
        std::string text;
        for (std::size_t k = 0; k < n; ++k)
            if (heard[k].second >= first && heard[k].second <= w) ++count, found += matched[k];
        for (std::size_t k = first; k <= w; ++k)
            text += words[k].text + (k < w ? " " : "");
        if (count > 2 && 2 * found < count) s.invented.push_back(text);
        first = w + 1;
    }
    // Speech without a word: each stretch between words (and before the first and after the last) less the
    // pauses inside it.
    auto speechIn = [&](double from, double to) {
        double speech = std::max(0.0, to - from);
        for (const auto& [a, b] : pauses)
            speech -= std::max(0.0, std::min(b, to) - std::max(a, from));
        return speech;
    };
    double previous = 0;
    for (const auto& w : words) {
        s.longestSilentSpeech = std::max(s.longestSilentSpeech, speechIn(previous, w.start));
        if (w.start < previous - 1e-9 || w.end < w.start || w.start < 0 || w.end > seconds + 1e-6)
            s.misplaced.push_back(w.text + " at " + std::to_string(w.start));
        previous = std::max(previous, w.end);
    }
    s.longestSilentSpeech = std::max(s.longestSilentSpeech, speechIn(previous, seconds));
    return s;
}

} // namespace oskel::test::speech
