/*
 * Builds a zoomable overview of a dry and a wet sound. make cuts both into buckets of
 * bucketSamples samples and records, for each bucket, the largest positive sample and the largest
 * magnitude below zero. It then scales all four series by their common peak, so the loudest bucket
 * reads 1. columns folds the buckets inside each of count equal time slices into one Column by
 * taking maxima, so any zoom level reads only the stored buckets.
 */
#include "DetailedWaveform.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace oskel {

namespace {

// Extremes of one bucket, from 0. Out-of-range values (NaN, infinities) fail `<= FLT_MAX`.
void extremes(const float* x, std::size_t n, float& top, float& bottom) {
    // Four independent running extremes keep the lanes free of a shared dependency. Starting at 0
    // means a bucket with no negative samples gets bottom 0.
    float hi[4] = {0, 0, 0, 0}, lo[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t k = 0; k < 4; ++k) {
            const float v = x[i + k];
            if (v > hi[k] && v <= FLT_MAX) hi[k] = v;
            if (-v > lo[k] && -v <= FLT_MAX) lo[k] = -v;
        }
    // The 0 to 3 samples left over after the groups of four are folded into lane 0.
    for (; i < n; ++i) {
        const float v = x[i];
        if (v > hi[0] && v <= FLT_MAX) hi[0] = v;
        if (-v > lo[0] && -v <= FLT_MAX) lo[0] = -v;
    }
    top = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
    bottom = std::max(std::max(lo[0], lo[1]), std::max(lo[2], lo[3]));
}

void bucketExtremes(std::span<const float> samples, std::size_t buckets, std::size_t width,
                    std::vector<float>& top, std::vector<float>& bottom) {
    top.assign(buckets, 0.0f);
    bottom.assign(buckets, 0.0f);
    for (std::size_t k = 0; k < buckets; ++k) {
        const std::size_t first = k * width;
        if (first >= samples.size()) break; // past the end of the shorter sound: 0 and 0
        // The last bucket may be partial: 10 samples with width 4 fill buckets covering samples
        // 0–3, 4–7 and 8–9.
        extremes(samples.data() + first, std::min(width, samples.size() - first), top[k], bottom[k]);
    }
}

float largest(const std::vector<float>& values) {
    float m = 0;
    for (float v : values)
        m = std::max(m, v);
    return m;
}

} // namespace

DetailedWaveform DetailedWaveform::make(std::span<const float> dry, std::span<const float> wet,
                                        int sampleRate, int bucketSamples) {
    DetailedWaveform w;
    w.id = Uuid::random();
    w.sampleRate = sampleRate;
    // bucketSamples is clamped to at least 1 so that the bucket count never divides by zero.
    w.bucketSamples = std::max(bucketSamples, 1);
    const auto width = static_cast<std::size_t>(w.bucketSamples);
    const std::size_t length = std::max(dry.size(), wet.size());
    // The count rounds up (length 10, width 4 gives 3) and is taken from the longer sound, so dry
    // and wet buckets line up and the shorter sound is padded with zeros.
    const std::size_t buckets = (length + width - 1) / width;
    bucketExtremes(dry, buckets, width, w.dryTop, w.dryBottom);
    bucketExtremes(wet, buckets, width, w.wetTop, w.wetBottom);
    const float peak = std::max(std::max(largest(w.dryTop), largest(w.dryBottom)),
                                std::max(largest(w.wetTop), largest(w.wetBottom)));
    // An empty or silent input leaves the peak at 0, so nothing is scaled and every value stays 0.
    if (peak > 0) {
        const float scale = 1.0f / peak;
        for (auto* values : {&w.dryTop, &w.dryBottom, &w.wetTop, &w.wetBottom})
            for (float& v : *values)
                v *= scale;
    }
    return w;
}

namespace {

// Returns the maximum over the range from first up to but not including end, starting from 0; this
// is enough because every stored value is at least 0.
float rangeMax(const std::vector<float>& values, std::size_t first, std::size_t end) {
    float m[4] = {0, 0, 0, 0};
    std::size_t i = first;
    for (; i + 4 <= end; i += 4)
        for (std::size_t k = 0; k < 4; ++k)
            m[k] = std::max(m[k], values[i + k]);
    for (; i < end; ++i)
        m[0] = std::max(m[0], values[i]);
    return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

} // namespace

std::vector<DetailedWaveform::Column> DetailedWaveform::columns(double start, double span, int count) const {
    if (count <= 0) return {};
    std::vector<Column> out(static_cast<std::size_t>(count));
    // Taking the shortest of the four series keeps every read in range even if they differ in
    // length.
    const std::size_t buckets = std::min({dryTop.size(), dryBottom.size(), wetTop.size(), wetBottom.size()});
    // Degenerate arguments give count all-zero Columns rather than an empty result. The negated
    // test also rejects a NaN span.
    if (!(span > 0) || buckets == 0 || sampleRate <= 0 || bucketSamples <= 0) return out;
    if (!std::isfinite(start) || !std::isfinite(span)) return out;
    // This is buckets per second; for example, 48000 / 256 = 187.5.
    const double rate = static_cast<double>(sampleRate) / static_cast<double>(bucketSamples);
    const auto total = static_cast<double>(buckets);
    for (int i = 0; i < count; ++i) {
        const double a = std::floor(rate * (start + (span * i) / count));
        // The end is forced to at least one past the start, so each column covers at least one
        // bucket when zoomed in past one bucket per column. At 187.5 buckets per second, with
        // start 0, span 1 and count 1000, column 0 gets a = 0 and an end of floor(0.1875) = 0,
        // which is raised to 1.
        const double e = std::max(std::floor(rate * (start + (span * (i + 1)) / count)), a + 1);
        // Columns lying wholly before the first bucket or past the last one keep their zero
        // Column.
        if (!(e > 0) || !(a < total)) continue;
        // Both ends are now inside 0 ... buckets, so the conversions are exact.
        const auto first = static_cast<std::size_t>(std::max(a, 0.0));
        const auto end = static_cast<std::size_t>(std::min(e, total));
        out[static_cast<std::size_t>(i)] = {rangeMax(dryTop, first, end), rangeMax(dryBottom, first, end),
                                            rangeMax(wetTop, first, end), rangeMax(wetBottom, first, end)};
    }
    return out;
}

} // namespace oskel
