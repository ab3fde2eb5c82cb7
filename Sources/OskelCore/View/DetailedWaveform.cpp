/*
 * The zoomable waveform is built with one pass over each sound. Every bucket of `bucketSamples`
 * samples keeps its largest positive value and largest negative magnitude, all four arrays are
 * scaled so the loudest becomes 1, and a pyramid of block maxima is stacked on top. columns()
 * turns each screen column into a bucket range and has rangemaxima::cover split it into single
 * buckets and blocks, keeping each field's maximum. The pyramid is read only while every array
 * still has the length recorded by make().
 */
#include "View/DetailedWaveform.hpp"

#include "Values/Cancellation.hpp"
#include "View/RangeMaxima.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace oskel {

namespace {

// Extremes of one bucket, from 0, on the bit patterns: for floats >= 0 integer order is float order,
// and patterns at or above infinity's are infinite or NaN. Flipping the sign bit turns the most negative
// value into the largest pattern. Integer maxima let the loop vectorise.
void extremes(const float* x, std::size_t n, float& top, float& bottom) {
    constexpr std::int32_t infinity = 0x7f800000;
    std::int32_t hi = 0, lo = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t bits = std::bit_cast<std::int32_t>(x[i]);
        // Negative floats have negative int32 patterns, and positive infinity or NaN map to 0.
        // Because hi starts at 0, neither can raise it, so a bucket of only negatives gets top 0.
        const std::int32_t up = bits < infinity ? bits : 0;
        // For a negative float, flipping the sign bit gives its magnitude: -0.5f (0xBF000000)
        // becomes 0x3F000000, which is 0.5f. Positive floats turn negative and are passed over.
        const std::int32_t flipped = bits ^ std::numeric_limits<std::int32_t>::min();
        const std::int32_t down = flipped < infinity ? flipped : 0;
        hi = up > hi ? up : hi;
        lo = down > lo ? down : lo;
    }
    top = std::bit_cast<float>(hi);
    bottom = std::bit_cast<float>(lo);
}

// Samples scanned between two looks at the stop token: well under a millisecond.
constexpr std::size_t samplesPerStopCheck = std::size_t{1} << 18;

void bucketExtremes(std::span<const float> samples, std::size_t buckets, std::size_t width,
                    std::vector<float>& top, std::vector<float>& bottom, const std::stop_token& stop) {
    top.assign(buckets, 0.0f);
    bottom.assign(buckets, 0.0f);
    // With width 240, 262144 / 240 gives 1092 buckets between checks. A width above 2^18 gives 1,
    // so every bucket is checked.
    const std::size_t bucketsPerCheck = std::max<std::size_t>(1, samplesPerStopCheck / width);
    for (std::size_t k = 0; k < buckets; ++k) {
        // Bucket 0 is checked too, so a stop already requested throws before any scanning.
        if (k % bucketsPerCheck == 0) checkCancelled(stop);
        const std::size_t first = k * width;
        if (first >= samples.size()) break; // past the end of the shorter sound: 0 and 0
        // The last bucket may be partial, so it scans only the samples that remain.
        extremes(samples.data() + first, std::min(width, samples.size() - first), top[k], bottom[k]);
    }
}

// The maximum starts at 0, so an empty array gives 0.
float largest(const std::vector<float>& values) {
    float m = 0;
    for (float v : values)
        m = std::max(m, v);
    return m;
}

} // namespace

DetailedWaveform DetailedWaveform::make(std::span<const float> dry, std::span<const float> wet,
                                        int sampleRate, int bucketSamples, std::stop_token stop) {
    DetailedWaveform w;
    w.id = Uuid::random();
    w.sampleRate = sampleRate;
    w.bucketSamples = std::max(bucketSamples, 1);
    const auto width = static_cast<std::size_t>(w.bucketSamples);
    const std::size_t length = std::max(dry.size(), wet.size());
    // This rounds up. For example, 1000 samples with width 240 give 5 buckets, the last holding 40
    // samples.
    const std::size_t buckets = (length + width - 1) / width;
    bucketExtremes(dry, buckets, width, w.dryTop, w.dryBottom, stop);
    bucketExtremes(wet, buckets, width, w.wetTop, w.wetBottom, stop);
    const float peak = std::max(std::max(largest(w.dryTop), largest(w.dryBottom)),
                                std::max(largest(w.wetTop), largest(w.wetBottom)));
    // A peak of 0 (silence, empty input or only non-finite samples) leaves the zeros as they are
    // and avoids dividing by zero.
    if (peak > 0) {
        const float scale = 1.0f / peak;
        for (auto* values : {&w.dryTop, &w.dryBottom, &w.wetTop, &w.wetBottom})
            for (float& v : *values)
                v *= scale;
    }
    // Block maxima, level by level, each level from the one below.
    for (std::size_t size = rangemaxima::factor; size < buckets; size *= rangemaxima::factor) {
        // The loop stops once a block would span all buckets, so no level with a single block
        // covering everything is built.
        const std::size_t count = rangemaxima::blocks(buckets, size);
        std::vector<Column> level(count);
        for (std::size_t b = 0; b < count; ++b)
            for (std::size_t k = 0; k < rangemaxima::factor; ++k) {
                const std::size_t i = b * rangemaxima::factor + k;
                Column from;
                // The first level reads the bucket arrays, and each later level reads the previous
                // one. A partial last block stops at its source's end. Since every value is >= 0,
                // starting from Column's zeros leaves each maximum unchanged.
                if (w.summary_.empty()) {
                    if (i >= buckets) break;
                    from = {w.dryTop[i], w.dryBottom[i], w.wetTop[i], w.wetBottom[i]};
                } else {
                    if (i >= w.summary_.back().size()) break;
                    from = w.summary_.back()[i];
                }
                Column& c = level[b];
                c = {std::max(c.dryTop, from.dryTop), std::max(c.dryBottom, from.dryBottom),
                     std::max(c.wetTop, from.wetTop), std::max(c.wetBottom, from.wetBottom)};
            }
        w.summary_.push_back(std::move(level));
    }
    // This records the length the pyramid describes. columns() ignores summary_ once any array's
    // length differs from it.
    w.summaryBuckets_ = buckets;
    return w;
}

std::vector<DetailedWaveform::Column> DetailedWaveform::columns(double start, double span, int count) const {
    if (count <= 0) return {};
    std::vector<Column> out(static_cast<std::size_t>(count));
    // Using the shortest array keeps every index valid for all four arrays, even if they were
    // resized unequally.
    const std::size_t buckets = std::min({dryTop.size(), dryBottom.size(), wetTop.size(), wetBottom.size()});
    if (!(span > 0) || buckets == 0 || sampleRate <= 0 || bucketSamples <= 0) return out;
    if (!std::isfinite(start) || !std::isfinite(span)) return out;
    // This is buckets per second, for example 48000 / 240 = 200.
    const double rate = static_cast<double>(sampleRate) / static_cast<double>(bucketSamples);
    const auto total = static_cast<double>(buckets);
    const bool summarised = dryTop.size() == summaryBuckets_ && dryBottom.size() == summaryBuckets_ &&
                            wetTop.size() == summaryBuckets_ && wetBottom.size() == summaryBuckets_;
    const std::size_t levels = summarised ? summary_.size() : 0;
    for (int i = 0; i < count; ++i) {
        // With start 0, span 1 s, 100 columns and rate 200, column 3 gets a = 6 and e = 8, so it
        // covers buckets 6 and 7. A column narrower than one bucket still gets e = a + 1.
        const double a = std::floor(rate * (start + (span * i) / count));
        const double e = std::max(std::floor(rate * (start + (span * (i + 1)) / count)), a + 1);
        // Columns wholly before 0 or at or after the last bucket stay zero.
        if (!(e > 0) || !(a < total)) continue;
        // Both ends are now inside 0 ... buckets, so the conversions are exact.
        const auto first = static_cast<std::size_t>(std::max(a, 0.0));
        const auto end = static_cast<std::size_t>(std::min(e, total));
        Column c;
        // A level below 0 names a single bucket, and any other level names a block in
        // summary_[level]. When the pyramid is stale, levels is 0.
        rangemaxima::cover(first, end, levels, [&](std::ptrdiff_t level, std::size_t index) {
            if (level < 0) {
                c = {std::max(c.dryTop, dryTop[index]), std::max(c.dryBottom, dryBottom[index]),
                     std::max(c.wetTop, wetTop[index]), std::max(c.wetBottom, wetBottom[index])};
            } else {
                const Column& b = summary_[static_cast<std::size_t>(level)][index];
                c = {std::max(c.dryTop, b.dryTop), std::max(c.dryBottom, b.dryBottom),
                     std::max(c.wetTop, b.wetTop), std::max(c.wetBottom, b.wetBottom)};
            }
        });
        out[static_cast<std::size_t>(i)] = c;
    }
    return out;
}

} // namespace oskel
