#pragma once

#include "Values/Uuid.hpp"

#include <span>
#include <stop_token>
#include <vector>

namespace oskel {

// The zoomable waveform: per-bucket extremes of the original (dry) and the cleaned (wet) sound on one
// shared scale, reduced on every redraw to one column per screen column of the visible window.
struct DetailedWaveform {
    // 5 ms at 48 kHz: 200 buckets per second.
    static constexpr int standardBucketSamples = 240;

    // One screen column.
    struct Column {
        float dryTop = 0;
        float dryBottom = 0;
        float wetTop = 0;
        float wetBottom = 0;
        bool operator==(const Column&) const = default;
    };

    Uuid id; // fresh for every waveform made, so a view can tell two apart cheaply
    int sampleRate = 0;
    int bucketSamples = 1;
    std::vector<float> dryTop;    // largest positive excursion per bucket, scaled, >= 0
    std::vector<float> dryBottom; // magnitude of the largest negative excursion, scaled, >= 0
    std::vector<float> wetTop;
    std::vector<float> wetBottom;

    // One pass over each array; infinite and NaN samples are passed over. The loudest excursion of
    // either sound becomes 1. `bucketSamples` below 1 counts as 1. Throws Cancelled once `stop` is
    // requested (checked every few milliseconds of work).
    static DetailedWaveform make(std::span<const float> dry, std::span<const float> wet, int sampleRate,
                                 int bucketSamples = standardBucketSamples, std::stop_token stop = {});

    std::size_t bucketCount() const { return dryTop.size(); }

    // `count` columns for the window start ... start + span seconds; each column takes the largest
    // value of every field over its buckets and covers at least one bucket. Columns outside the
    // recording, and all columns for an empty or non-finite window, are zero. Allocates only its result.
    std::vector<Column> columns(double start, double span, int count) const;

    bool operator==(const DetailedWaveform&) const = default;

private:
    // Made with the arrays by make() so that columns() over a long window reads block maxima instead of
    // every bucket; used only while the arrays keep the length it was made for.
    std::vector<std::vector<Column>> summary_;
    std::size_t summaryBuckets_ = 0;
};

} // namespace oskel
