/*
 * Removes cut stretches from a sample buffer. merged normalizes the cut ranges, kept takes their
 * complement over the recording's duration, and keptIndexRanges turns that complement into
 * sample-index ranges. forEachPiece walks those ranges, handing on at each join a short
 * equal-power crossfade and then the untouched rest of the kept stretch. apply and keptSampleCount
 * both go through keptIndexRanges, so the count apply reserves matches what it collects.
 */
#include "Transcript/CutList.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

namespace oskel::CutList {

namespace {

// A half-open range of sample indices, begin included and end excluded.
struct IndexRange {
    std::size_t begin;
    std::size_t end;
};

// Nearest sample index (halves away from zero), clamped to 0...count; safe for any double.
std::size_t sampleIndex(double seconds, double rate, std::size_t count) {
    double index = std::round(seconds * rate);
    // Negatives, zero and not-a-number all fail this test and give 0.
    if (!(index > 0)) return 0; // also not-a-number
    // Also catches infinity and anything too large for size_t.
    if (index >= static_cast<double>(count)) return count;
    return static_cast<std::size_t>(index);
}

std::vector<IndexRange> keptIndexRanges(std::size_t count, int sampleRate,
                                        const std::vector<ClosedRange>& cuts) {
    const double rate = sampleRate;
    std::vector<IndexRange> out;
    for (const auto& range : kept(static_cast<double>(count) / rate, cuts)) {
        std::size_t i0 = sampleIndex(range.lower, rate, count);
        // A kept range shorter than a sample can round to an empty index range and is dropped: at
        // 48000 Hz, 1.00001–1.00002 s both round to 48000.
        std::size_t i1 = std::max(sampleIndex(range.upper, rate, count), i0);
        if (i1 > i0) out.push_back({i0, i1});
    }
    return out;
}

} // namespace

std::vector<ClosedRange> merged(std::vector<ClosedRange> cuts) {
    // A not-a-number end makes the comparison false, so such ranges go too.
    std::erase_if(cuts, [](const ClosedRange& r) { return !(r.lower < r.upper); });
    std::stable_sort(cuts.begin(), cuts.end(),
                     [](const ClosedRange& a, const ClosedRange& b) { return a.lower < b.lower; });
    std::vector<ClosedRange> out;
    out.reserve(cuts.size());
    for (const auto& range : cuts) {
        // The <= joins touching ranges: [1, 2] and [2, 3] become [1, 3].
        if (!out.empty() && range.lower <= out.back().upper)
            out.back().upper = std::max(out.back().upper, range.upper);
        else
            out.push_back(range);
    }
    return out;
}

std::vector<ClosedRange> kept(double duration, const std::vector<ClosedRange>& cuts) {
    std::vector<ClosedRange> out;
    double a = 0;
    for (const auto& [lo, hi] : merged(cuts)) {
        // Cuts are sorted, so once one starts at or past the end, all later ones do too.
        if (lo >= duration) continue;
        if (a < lo) out.push_back({a, lo});
        double next = std::min(hi, duration);
        // A cut lying wholly before 0 leaves a unchanged. Example: duration 10, cuts [2, 3] and
        // [5, 12] keep [0, 2] and [3, 5].
        if (next >= a) a = next;
    }
    if (duration > a) out.push_back({a, duration});
    return out;
}

void forEachPiece(std::span<const float> samples, int sampleRate, const std::vector<ClosedRange>& cuts,
                  const std::function<void(std::span<const float>)>& piece) {
    if (sampleRate < 1) {
        if (!samples.empty()) piece(samples);
        return;
    }
    const std::size_t n = samples.size();
    const auto ranges = keptIndexRanges(n, sampleRate, cuts);
    // 0.01 s at 48000 Hz is 480 samples; never fewer than 1.
    const std::size_t fade = std::max<std::size_t>(1, static_cast<std::size_t>(crossfade * sampleRate));
    // Only the joins are made anew; everything between them is handed on where it lies.
    std::vector<float> join;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        const auto [i0, i1] = ranges[r];
        std::size_t length = 0;
        if (r > 0) {
            // p: the first sample that was cut away after the previous piece; it fades out under the join.
            const std::size_t p = ranges[r - 1].end;
            // The join is no longer than the new piece or the samples left after p, which keeps
            // both reads in range.
            length = std::min({i1 - i0, fade, n - p});
            join.resize(length);
            for (std::size_t k = 0; k < length; ++k) {
                // theta runs at half-sample steps from near 0 to near π/2, so sin² + cos² = 1 at
                // every sample; for length 4 it takes π/16, 3π/16, 5π/16 and 7π/16.
                const double theta =
                    (static_cast<double>(k) + 0.5) / static_cast<double>(length) * std::numbers::pi / 2;
                const float fadeIn = static_cast<float>(std::sin(theta));
                const float fadeOut = static_cast<float>(std::cos(theta));
                join[k] = samples[i0 + k] * fadeIn + samples[p + k] * fadeOut;
            }
            // The join buffer is reused for the next join, so `piece` must use the data before it
            // returns.
            if (length > 0) piece(join);
        }
        // The join stands in for the range's first `length` samples, so each range still yields i1
        // − i0 samples in all.
        if (i1 - i0 > length) piece(samples.subspan(i0 + length, i1 - i0 - length));
    }
}

std::vector<float> apply(std::span<const float> samples, int sampleRate,
                         const std::vector<ClosedRange>& cuts) {
    std::vector<float> out;
    out.reserve(keptSampleCount(samples.size(), sampleRate, cuts));
    forEachPiece(samples, sampleRate, cuts,
                 [&out](std::span<const float> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
    return out;
}

std::size_t keptSampleCount(std::size_t count, int sampleRate, const std::vector<ClosedRange>& cuts) {
    // Matches forEachPiece, which hands on all the samples unchanged when the rate is below 1.
    if (sampleRate < 1) return count;
    std::size_t total = 0;
    for (const auto& r : keptIndexRanges(count, sampleRate, cuts))
        total += r.end - r.begin;
    return total;
}

} // namespace oskel::CutList
