// Word times: dynamic time warping over the alignment heads' cross-attention, word confidences, and word
// edges moved onto the sound.

#include "Speech/WhisperParts.hpp"
#include "Speech/WhisperRecognizer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace oskel::whisper {

// A running median of `width` (odd) values written back into `row`, with the ends mirrored: at i =
// 0 and width 7 the window reads in[3], in[2], in[1], in[0], in[1], in[2], in[3]. Rows no longer
// than half the width are left as they are, since the mirror would step outside them.
void medianFilter(std::span<double> row, std::size_t width) {
    const auto n = static_cast<std::ptrdiff_t>(row.size());
    const auto half = static_cast<std::ptrdiff_t>(width / 2);
    if (n <= half) return;
    // A copy is needed because each window must read unfiltered values that earlier steps have
    // already overwritten in `row`.
    const std::vector<double> in(row.begin(), row.end());
    std::vector<double> window(width);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        for (std::ptrdiff_t k = -half; k <= half; ++k) {
            std::ptrdiff_t j = i + k;
            if (j < 0) j = -j;
            if (j >= n) j = 2 * (n - 1) - j;
            window[static_cast<std::size_t>(k + half)] = in[static_cast<std::size_t>(j)];
        }
        std::nth_element(window.begin(), window.begin() + half, window.end());
        row[static_cast<std::size_t>(i)] = window[static_cast<std::size_t>(half)];
    }
}

// Warps rows against frames along a path from the first cell to the last, stepping one frame, one
// row or both at a time, built to collect the highest total of `matrix`. For each row it returns
// the first frame at which the path reaches it.
std::vector<int> dtwJumps(const std::vector<double>& matrix, std::size_t rows, std::size_t frames) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::size_t w = frames + 1;
    std::vector<double> cost((rows + 1) * w, inf);
    std::vector<std::uint8_t> trace((rows + 1) * w, 2);
    cost[0] = 0;
    for (std::size_t j = 1; j <= frames; ++j)
        for (std::size_t i = 1; i <= rows; ++i) {
            const double c0 = cost[(i - 1) * w + j - 1], c1 = cost[(i - 1) * w + j], c2 = cost[i * w + j - 1];
            double c;
            std::uint8_t t;
            if (c0 < c1 && c0 < c2)
                c = c0, t = 0;
            else if (c1 < c0 && c1 < c2)
                c = c1, t = 1;
            else
                c = c2, t = 2;
            // Adding the negated score makes the cheapest path the one with the most attention;
            // trace 0 marks a diagonal step, 1 a row step and 2 a frame step.
            cost[i * w + j] = -matrix[(i - 1) * frames + j - 1] + c;
            trace[i * w + j] = t;
        }
    std::vector<std::pair<std::size_t, std::size_t>> path;
    std::size_t i = rows, j = frames;
    while (i > 0 || j > 0) {
        path.emplace_back(i - (i > 0), j - (j > 0));
        // On the top edge only frame steps remain, and on the first frame only row steps.
        const std::uint8_t t = i == 0 ? 2 : j == 0 ? 1 : trace[i * w + j];
        if (t == 0)
            --i, --j;
        else if (t == 1)
            --i;
        else
            --j;
    }
    std::reverse(path.begin(), path.end());
    std::vector<int> jumps(rows, -1);
    // Each row's first frame on the forward path, where its token starts.
    for (const auto& [r, f] : path)
        if (r < rows && jumps[r] < 0) jumps[r] = static_cast<int>(f);
    for (std::size_t r = 1; r < rows; ++r)
        if (jumps[r] < 0) jumps[r] = jumps[r - 1];
    return jumps;
}

double wordConfidence(double meanTokenProbability) {
    // Measured on the LibriVox clips, clean and with white noise at 16, 10 and 6 dB SNR (255 right and 21
    // wrong words): of the words whose geometric-mean token probability p is under 0.4, about a fifth were
    // right; 0.4 to 0.7, three quarters; from 0.7, nearly all. Correct words fall from 0.99 to 0.6 in mild
    // noise. The logistic below (midpoint 0.4, slope 8, stretched so 0 and 1 stay 0 and 1) follows those
    // shares, so the word check's 0.6 ("sure") and 0.3 drop mean what they say: p 0.2 → 0.14, 0.4 → 0.48,
    // 0.6 → 0.83, 0.8 → 0.96.
    auto logistic = [](double x) { return 1 / (1 + std::exp(-8 * (x - 0.4))); };
    // Rescaled so probabilities 0 and 1 map to exactly 0 and 1; the bare logistic gives about
    // 0.039 and 0.992.
    const double low = logistic(0), high = logistic(1);
    return std::clamp((logistic(meanTokenProbability) - low) / (high - low), 0.0, 1.0);
}

std::vector<TranscriptWord> Recognizer::timeWords(const Decoded& decoded, std::span<const std::size_t> text,
                                                  std::size_t samples, double offsetSeconds) const {
    const auto& vocabulary = model_->vocabulary;
    if (text.empty()) return {};
    // The attention rows that chose each text token, and the one after the last: the rows the words are
    // aligned with.
    const std::size_t heads = vocabulary.alignmentHeads.size();
    // The attention is laid out as decoder call × head × frame, so its size over heads × frames
    // counts the calls.
    const std::size_t calls = decoded.attention.size() / (heads * decoded.frames);
    std::vector<std::size_t> rowOf(text.begin(), text.end());
    // One row beyond the last text token, capped at the last call, gives the last word an end.
    rowOf.push_back(std::min(text.back() + 1, calls - 1));
    const std::size_t rows = rowOf.size();
    // Only frames that hold this window's audio: samples / hopLength halved, at least 1 and at
    // most the frames decoded.
    const std::size_t frames = std::clamp<std::size_t>(samples / hopLength / 2, 1, decoded.frames);
    std::vector<double> matrix(rows * frames, 0.0), column(rows);
    std::vector<double> one(rows * frames);
    for (std::size_t h = 0; h < heads; ++h) {
        for (std::size_t f = 0; f < frames; ++f) {
            double mean = 0, var = 0;
            for (std::size_t r = 0; r < rows; ++r)
                mean += column[r] = decoded.attention[(rowOf[r] * heads + h) * decoded.frames + f];
            mean /= double(rows);
            for (std::size_t r = 0; r < rows; ++r)
                var += (column[r] - mean) * (column[r] - mean);
            // Each frame's column is standardised over the rows. A column with no spread gets sd
            // 1, so it becomes all zeros instead of dividing by zero.
            double sd = std::sqrt(var / double(rows));
            if (sd == 0) sd = 1;
            for (std::size_t r = 0; r < rows; ++r)
                one[r * frames + f] = (column[r] - mean) / sd;
        }
        for (std::size_t r = 0; r < rows; ++r) {
            // Smoothed along time per head, then averaged over heads into `matrix`.
            medianFilter(std::span(one).subspan(r * frames, frames), 7);
            for (std::size_t f = 0; f < frames; ++f)
                matrix[r * frames + f] += one[r * frames + f] / double(vocabulary.alignmentHeads.size());
        }
    }
    const auto jumps = dtwJumps(matrix, rows, frames);
    const double windowEnd = offsetSeconds + double(samples) / sampleRate;

    std::vector<std::int64_t> tokens;
    for (auto i : text)
        tokens.push_back(decoded.tokens[i]);
    std::vector<TranscriptWord> words;
    double previousEnd = offsetSeconds;
    std::size_t first = 0;
    // A token opens a word when its text starts with a space followed by a letter, digit or UTF-8
    // byte, so " ," or a bare " " joins the word before it.
    auto startsWord = [&](std::size_t i) {
        const std::string& s = vocabulary.texts[static_cast<std::size_t>(tokens[i])];
        if (s.empty() || s[0] != ' ') return false;
        return std::any_of(s.begin() + 1, s.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80); });
    };
    // The loop runs to text.size() so the last word is flushed there.
    for (std::size_t i = 1; i <= text.size(); ++i) {
        if (i < text.size() && !startsWord(i)) continue;
        std::string word = detokenize(vocabulary, std::span(tokens).subspan(first, i - first));
        const auto trimmed = word.find_first_not_of(' ');
        // A word that is only spaces gives no entry, but `first` still moves past its tokens.
        if (trimmed != std::string::npos) {
            double logProb = 0;
            for (std::size_t k = first; k < i; ++k)
                logProb += decoded.tokenLogProbs[text[k]];
            // The geometric mean of the token probabilities: log probabilities -0.1 and -0.5
            // average -0.3, giving p ≈ 0.74.
            const double confidence = wordConfidence(std::exp(logProb / double(i - first)));
            double start = offsetSeconds + jumps[first] * secondsPerFrame;
            // A word ends where the next word's first token is aligned or, for the last word, at
            // the extra row.
            double end = offsetSeconds + jumps[i < rows ? i : rows - 1] * secondsPerFrame;
            // Clamping keeps words in order, never overlapping, and inside the window.
            start = std::clamp(start, previousEnd, windowEnd);
            end = std::clamp(end, start, windowEnd);
            words.emplace_back(word.substr(trimmed), start, end, confidence);
            previousEnd = end;
        }
        first = i;
    }
    return words;
}

// Mean square per levelFrameSamples frame, with frames at or under 1e-10 kept out of the
// statistics; if none remain, only the energies are filled in. `loud` is the 99th percentile and
// `background` the 10th: for 50 frames, sorted[49] and sorted[5].
parts::FrameLevels parts::frameLevels(std::span<const float> samples) {
    constexpr std::size_t frame = levelFrameSamples;
    const std::size_t count = samples.size() / frame;
    FrameLevels levels;
    levels.energy.resize(count);
    for (std::size_t f = 0; f < count; ++f) {
        double s = 0;
        for (std::size_t i = f * frame; i < (f + 1) * frame; ++i)
            s += double(samples[i]) * samples[i];
        levels.energy[f] = s / frame;
    }
    std::vector<double> sorted;
    for (double e : levels.energy)
        if (e > 1e-10) sorted.push_back(e);
    if (sorted.empty()) return levels;
    std::sort(sorted.begin(), sorted.end());
    levels.silent = false;
    levels.loud = sorted[sorted.size() * 99 / 100];
    levels.background = sorted[sorted.size() / 10];
    // Sound counts as audible from the larger of two levels: quietBelowDb under the loud level, or
    // 6 dB (a factor of 10^0.6 ≈ 3.98) over the background.
    levels.quiet =
        std::max(levels.loud * std::pow(10.0, -quietBelowDb / 10), levels.background * std::pow(10.0, 0.6));
    return levels;
}

// Pulls each word's start and end inward onto its first and last audible 20 ms frames, taking word
// times as seconds from the start of `samples`. A start only moves onto an audible frame, and an
// end never moves later than it was.
void snapToSound(std::vector<TranscriptWord>& words, std::span<const float> samples) {
    const std::size_t count = samples.size() / parts::levelFrameSamples; // 20 ms, the alignment's resolution
    if (count == 0 || words.empty()) return;
    const auto levels = parts::frameLevels(samples);
    if (levels.silent) return;
    const auto& energy = levels.energy;
    const double quiet = levels.quiet;
    for (auto& w : words) {
        // A word starting at or past the last frame leaves `first` at or beyond `to` and is
        // skipped.
        const auto from = static_cast<std::size_t>(std::llround(w.start / secondsPerFrame));
        const auto to = std::min(count, static_cast<std::size_t>(std::llround(w.end / secondsPerFrame)));
        std::size_t first = from, last = to;
        // Sound is two audible frames in a row: a lone click is not a word's edge.
        auto audible = [&](std::size_t f) {
            return energy[f] >= quiet &&
                   ((f + 1 < count && energy[f + 1] >= quiet) || (f > 0 && energy[f - 1] >= quiet));
        };
        while (first < to && !audible(first))
            ++first;
        while (last > first && !audible(last - 1))
            --last;
        if (first >= last) continue; // nothing audible: leave the alignment's times
        w.start = double(first) * secondsPerFrame;
        w.end = std::max(w.start, std::min(w.end, double(last) * secondsPerFrame));
    }
}

} // namespace oskel::whisper
