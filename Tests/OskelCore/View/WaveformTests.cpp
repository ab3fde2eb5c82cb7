/*
 * Tests the waveform summaries. WaveformPeaks reduces samples to one value per output bucket, and
 * blends two lines. WaveformProfile turns an original and a cleaned sound into two peak lines on
 * the original's scale. DetailedWaveform keeps per-bucket top and bottom excursions of both sounds
 * on one shared scale and reduces any time window to columns of maxima. Non-finite samples are
 * skipped throughout, and each maker throws Cancelled once its stop token is stopped.
 */
#include "Values/Cancellation.hpp"
#include "View/DetailedWaveform.hpp"
#include "View/WaveformPeaks.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>

using namespace oskel;

namespace {
constexpr float notANumberSample = std::numeric_limits<float>::quiet_NaN();
constexpr float infiniteSample = std::numeric_limits<float>::infinity();
using Column = DetailedWaveform::Column;
} // namespace

// peaks gives each bucket its largest magnitude. Non-finite samples are skipped, so the buckets
// [NaN, 0.4], [inf, −0.1] and [−inf, NaN] read 0.4, 0.1 and 0. Empty input still yields count
// zeros, and a count of zero or less yields nothing.
TEST(WaveformPeaks, BucketsCoverEveryOutputAndSkipNonFiniteSamples) {
    struct Row {
        std::vector<float> samples;
        int count;
        std::vector<float> peaks;
    };
    const Row rows[] = {
        {{0.2f, -0.9f, 0.5f, 0.1f}, 2, {0.9f, 0.5f}},
        {{0.2f, -0.9f}, 0, {}},
        {{0.2f, -0.9f}, -3, {}},
        {{}, 5, {0, 0, 0, 0, 0}},
        {{0.3f, -0.7f}, 4, {0.3f, 0.3f, 0.7f, 0.7f}}, // fewer inputs than outputs: inputs repeat
        // 10 into 4 covers 0-1, 2-4, 5-6, 7-9
        {{0.1f, -0.2f, 0.3f, -0.5f, 0.4f, 0.7f, -0.6f, 0.8f, -1.0f, 0.9f}, 4, {0.2f, 0.5f, 0.7f, 1.0f}},
        {{notANumberSample, 0.4f, infiniteSample, -0.1f, -infiniteSample, notANumberSample},
         3,
         {0.4f, 0.1f, 0}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(WaveformPeaks::peaks(row.samples, row.count), row.peaks);

    // Unlike peaks, downsample keeps the largest signed value and never goes below 0. {−0.2, −0.9}
    // reads 0, and the lone −1 reads 0.
    EXPECT_EQ(WaveformPeaks::downsample(std::vector<float>{-0.2f, -0.9f, 0.5f, 0.1f}, 2),
              (std::vector<float>{0, 0.5f}));
    EXPECT_EQ(WaveformPeaks::downsample(std::vector<float>{notANumberSample, -1, 0.25f}, 3),
              (std::vector<float>{0, 0, 0.25f}));
    EXPECT_TRUE(WaveformPeaks::downsample(std::vector<float>{1}, 0).empty());
}

TEST(WaveformPeaks, PeaksOfALongRecordingUseWideIntegerBounds) {
    // i * n overflows 32 bits here; every bucket must still see its own loud sample.
    const std::size_t n = 3'000'000;
    std::vector<float> samples(n, 0.01f);
    const int count = 1200;
    for (int i = 0; i < count; ++i)
        samples[static_cast<std::size_t>(i) * n / count] = -0.5f;
    const auto peaks = WaveformPeaks::peaks(samples, count);
    ASSERT_EQ(peaks.size(), 1200u);
    for (float p : peaks)
        ASSERT_EQ(p, 0.5f);
}

// Each output is a + (b − a) × amount over the shorter input's length. An amount of 2 therefore
// extrapolates from 0 towards 1, giving 2.
TEST(WaveformPeaks, BlendUsesTheShorterLineAndDoesNotClampTheAmount) {
    const std::vector<float> zeros(3, 0.0f), ones(5, 1.0f);
    EXPECT_EQ(WaveformPeaks::blend(zeros, ones, 0.25f), (std::vector<float>{0.25f, 0.25f, 0.25f}));
    EXPECT_EQ(WaveformPeaks::blend(zeros, ones, 0), zeros);
    EXPECT_EQ(WaveformPeaks::blend(ones, zeros, 1), zeros);
    EXPECT_EQ(WaveformPeaks::blend(zeros, ones, 2), (std::vector<float>{2, 2, 2}));
}

TEST(WaveformProfile, CleanedLineSharesTheOriginalsScale) {
    // Original peaks 0.5 and 0.25, cleaned 0.75 and 0.1: scale 2, cleaned 1.5 is capped.
    const std::vector<float> dry{0.5f, -0.25f}, wet{-0.75f, 0.1f};
    // A count of 0 gives the empty profile.
    EXPECT_EQ(WaveformProfile::make(dry, wet, 2), (WaveformProfile{{1, 0.5f}, {1, 0.2f}}));
    // A silent original keeps scale 1: the cleaned line shows its raw peaks, capped at 1.
    const std::vector<float> silent{0, 0}, loud{2.0f, 0.3f};
    EXPECT_EQ(WaveformProfile::make(silent, loud, 2), (WaveformProfile{{0, 0}, {1, 0.3f}}));
    EXPECT_EQ(WaveformProfile::make(dry, wet, 0), WaveformProfile{});
}

// The 500 wet samples set three 240-sample buckets, and the 480 dry samples are padded with
// silence. Top holds the largest positive value and bottom the size of the most negative one. Both
// sounds share the scale 1 / 0.5 = 2, so wet −0.2 becomes bottom 0.4 and wet 0.1 becomes top 0.2.
// The NaN and −inf dry samples are ignored.
TEST(DetailedWaveform, MakeSharesOneScaleAndPadsTheShorterSound) {
    std::vector<float> dry(480, 0.0f), wet(500, 0.0f);
    dry[3] = 0.5f;
    dry[250] = -0.25f;
    dry[251] = notANumberSample;
    dry[252] = -infiniteSample;
    wet[10] = -0.2f;
    wet[490] = 0.1f;
    const auto w = DetailedWaveform::make(dry, wet, 48000, 240);
    EXPECT_EQ(w.bucketCount(), 3u);
    EXPECT_EQ(w.sampleRate, 48000);
    EXPECT_EQ(w.bucketSamples, 240);
    // The loudest excursion, 0.5, becomes 1.
    EXPECT_EQ(w.dryTop, (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(w.dryBottom, (std::vector<float>{0, 0.5f, 0}));
    EXPECT_EQ(w.wetTop, (std::vector<float>{0, 0, 0.2f}));
    EXPECT_EQ(w.wetBottom, (std::vector<float>{0.4f, 0, 0}));

    // A bucket size of 0 is treated as 1, so each sample is its own bucket. An empty wet sound
    // still yields zeros for every bucket.
    const auto ones = DetailedWaveform::make(std::vector<float>{0.1f, -0.2f}, {}, 1000, 0);
    EXPECT_EQ(ones.bucketSamples, 1);
    EXPECT_EQ(ones.dryBottom, (std::vector<float>{0, 1}));
    EXPECT_EQ(ones.wetTop, (std::vector<float>{0, 0}));

    // Shorter than one bucket: one bucket, columns over any window that reaches it show it.
    std::vector<float> blip(100, 0.0f);
    blip[40] = -0.3f;
    // Column fields run dryTop, dryBottom, wetTop, wetBottom. Over 0–10 s, only the first of three
    // columns covers the 100-sample bucket.
    const auto tiny = DetailedWaveform::make(blip, {}, 48000);
    EXPECT_EQ(tiny.bucketCount(), 1u);
    EXPECT_EQ(tiny.dryBottom, std::vector<float>{1});
    EXPECT_EQ(tiny.columns(0, 10, 3), (std::vector<Column>{{0, 1, 0, 0}, {}, {}}));

    const auto empty = DetailedWaveform::make({}, {}, 48000);
    EXPECT_EQ(empty.bucketCount(), 0u);
    EXPECT_EQ(empty.bucketSamples, DetailedWaveform::standardBucketSamples);
    // Each make call gets a new id, even for identical input.
    EXPECT_NE(empty.id, DetailedWaveform::make({}, {}, 48000).id);
}

// Each field of a column is the largest value of that field over its buckets. Column 0 takes
// dryTop 99 / 200 from bucket 99, wetTop 0.9 from bucket 57 and wetBottom 1 from bucket 0.
TEST(DetailedWaveform, ColumnsTakeTheLargestOfTheirBucketsAndAreZeroOutsideTheRecording) {
    // 1 s at 200 buckets per second; bucket k has dryTop k / 200 and wetBottom 1 - k / 200.
    DetailedWaveform w;
    w.sampleRate = 48000;
    w.bucketSamples = 240;
    for (int k = 0; k < 200; ++k) {
        w.dryTop.push_back(k / 200.0f);
        w.dryBottom.push_back(0.5f);
        w.wetTop.push_back(k == 57 ? 0.9f : 0.0f);
        w.wetBottom.push_back(1 - k / 200.0f);
    }
    const auto two = w.columns(0, 1, 2); // 100 buckets per column
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], (Column{99 / 200.0f, 0.5f, 0.9f, 1}));
    EXPECT_EQ(two[1], (Column{199 / 200.0f, 0.5f, 0, 1 - 100 / 200.0f}));

    const Column first{0, 0.5f, 0, 1};
    const Column zero{};
    struct Row {
        double start, span;
        int count;
        std::vector<Column> columns;
    };
    const Row rows[] = {
        {0, 0.001, 10, std::vector<Column>(10, first)}, // a fifth of a bucket per column: bucket 0 in all
        {0, 0, 3, std::vector<Column>(3, zero)},
        {0, -1, 3, std::vector<Column>(3, zero)},
        {-5, 2, 4, std::vector<Column>(4, zero)},
        {1, 3, 4, std::vector<Column>(4, zero)},
        {-1.0 / 128, 1.0 / 64, 2, {zero, first}}, // half before the recording
        {std::nan(""), 1, 2, {zero, zero}},
        {0, std::numeric_limits<double>::infinity(), 2, {zero, zero}},
        {0, 1, 0, {}},
        {0, 1, -2, {}},
    };
    // Windows wholly outside the recording, a zero, negative or infinite span, and a NaN start
    // give all-zero columns. A count of zero or less gives none.
    for (const auto& row : rows)
        EXPECT_EQ(w.columns(row.start, row.span, row.count), row.columns) << row.start;

    EXPECT_EQ(DetailedWaveform{}.columns(0, 1, 2), std::vector<Column>(2, zero));
}

TEST(DetailedWaveform, LongWindowsGiveTheSameColumnsAsABucketByBucketScan) {
    // make() keeps block maxima for long windows; a hand-copied waveform has none and scans every bucket.
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> uniform(-1, 1);
    // The dry length is not a multiple of 240, which leaves a partial last bucket, and the sounds
    // differ in length. Multiplying two uniform draws gives many quiet samples and few loud ones.
    std::vector<float> dry(2'400'017), wet(2'300'000);
    for (auto& x : dry)
        x = uniform(generator) * uniform(generator);
    for (auto& x : wet)
        x = uniform(generator) * 0.5f;
    const auto made = DetailedWaveform::make(dry, wet, 48000);
    DetailedWaveform scanned;
    scanned.sampleRate = made.sampleRate;
    scanned.bucketSamples = made.bucketSamples;
    scanned.dryTop = made.dryTop;
    scanned.dryBottom = made.dryBottom;
    scanned.wetTop = made.wetTop;
    scanned.wetBottom = made.wetBottom;
    const double windows[][2] = {{0, 50.1}, {0.3, 7.7}, {-3, 20}, {12.345, 37.9}, {49, 5}, {1, 0.5}};
    for (const auto& window : windows)
        for (int count : {1, 7, 333, 2000})
            ASSERT_EQ(made.columns(window[0], window[1], count), scanned.columns(window[0], window[1], count))
                << window[0] << " " << window[1] << " " << count;
}

// Both makers stop when asked (an hour of sound must not hold up quitting), and a live token changes nothing.
TEST(WaveformMakers, StopWhenAskedAndOtherwiseGiveTheSameResult) {
    std::vector<float> dry(480000), wet(480000);
    for (std::size_t i = 0; i < dry.size(); ++i) {
        dry[i] = std::sin(static_cast<float>(i) * 0.01f);
        wet[i] = 0.5f * dry[i];
    }
    // A live token must give the same output as no token.
    std::stop_source live;
    EXPECT_EQ(DetailedWaveform::make(dry, wet, 48000, 256, live.get_token()).wetTop,
              DetailedWaveform::make(dry, wet, 48000, 256).wetTop);
    EXPECT_EQ(WaveformProfile::make(dry, wet, 1200, live.get_token()), WaveformProfile::make(dry, wet, 1200));

    std::stop_source stopped;
    stopped.request_stop();
    // With the token already stopped, all three makers throw Cancelled, including peaks with a
    // single bucket.
    EXPECT_THROW(DetailedWaveform::make(dry, wet, 48000, 256, stopped.get_token()), Cancelled);
    EXPECT_THROW(WaveformProfile::make(dry, wet, 1200, stopped.get_token()), Cancelled);
    EXPECT_THROW(WaveformPeaks::peaks(dry, 1, stopped.get_token()), Cancelled);
}
