/*
 * Checks Spectrogram::make, which cuts samples into back-to-back FFT frames, maps each frame's
 * Hann-windowed power onto logarithmically spaced frequency rows and stores one byte per cell.
 * Levels are stored frame after frame, with rows consecutive inside each frame. Bytes are scaled
 * so that the loudest cell reads 255 and cells rangeDB below it read near 0, while silent cells
 * stay 0. The tests also cover the row-to-bin layout, the conversions between row and frequency,
 * cancellation through a stop token, and columns(), which reduces a time window to a fixed number
 * of columns by taking maxima. The test rate is 48000, so one bin of a 1024-point transform is
 * 46.875 Hz wide.
 */
#include "Sound/FFT.hpp"
#include "TestValues.hpp"
#include "Values/Cancellation.hpp"
#include "View/Spectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <random>

using namespace oskel;

namespace {

using oskel::test::rate;

// The sound view's layout.
std::optional<Spectrogram> viewSpectrogram(const std::vector<float>& samples, double rangeDB = 80) {
    // Uses a 1024-point transform and 96 rows spanning 60 to 16000 Hz, with an 80 dB range unless
    // a row asks for another.
    return Spectrogram::make(samples, rate, 1024, 96, 60, 16000, rangeDB);
}

// The phase counts from the burst's own first sample, so each burst starts at zero phase. Adding
// instead of assigning lets bursts overlap.
void addSine(std::vector<float>& samples, std::size_t from, std::size_t count, double hz, double amplitude) {
    for (std::size_t i = 0; i < count; ++i)
        samples[from + i] += static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
}

// Levels hold all rows of frame 0, then all rows of frame 1, and so on, so a cell sits at frame ×
// rows + row.
std::uint8_t cell(const Spectrogram& s, std::size_t frame, int row) {
    return s.levels[frame * static_cast<std::size_t>(s.rows) + static_cast<std::size_t>(row)];
}

} // namespace

// Each row spoils one argument and leaves the rest at the view layout. The sample span is cut to
// each row's count, so the last two rows test short input. Non-finite bounds and ranges are
// rejected, as are sizes such as 1000 and 4.
TEST(Spectrogram, BadParametersGiveNothing) {
    const std::vector<float> second(rate, 0.1f);
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        std::size_t samples;
        int sampleRate, fftSize, rows;
        double minHz, maxHz, rangeDB;
    };
    const Row rows[] = {
        {"fft 1000", rate, rate, 1000, 96, 60, 16000, 80},
        {"fft 4", rate, rate, 4, 96, 60, 16000, 80},
        {"fft 0", rate, rate, 0, 96, 60, 16000, 80},
        {"fft -1024", rate, rate, -1024, 96, 60, 16000, 80},
        {"min = max", rate, rate, 1024, 96, 500, 500, 80},
        {"min > max", rate, rate, 1024, 96, 500, 100, 80},
        {"min 0", rate, rate, 1024, 96, 0, 16000, 80},
        {"min NaN", rate, rate, 1024, 96, nan, 16000, 80},
        {"max infinite", rate, rate, 1024, 96, 60, inf, 80},
        {"rows 0", rate, rate, 1024, 0, 60, 16000, 80},
        {"rate 0", rate, 0, 1024, 96, 60, 16000, 80},
        {"range 0", rate, rate, 1024, 96, 60, 16000, 0},
        {"range NaN", rate, rate, 1024, 96, 60, 16000, nan},
        {"range infinite", rate, rate, 1024, 96, 60, 16000, inf},
        {"shorter than a frame", 1023, rate, 1024, 96, 60, 16000, 80},
        {"no samples", 0, rate, 1024, 96, 60, 16000, 80},
    };
    for (const auto& r : rows)
        EXPECT_FALSE(Spectrogram::make(std::span(second).first(r.samples), r.sampleRate, r.fftSize, r.rows,
                                       r.minHz, r.maxHz, r.rangeDB))
            << r.name;
}

// Each row gets a half-open range of transform bins. The lowest rows are narrower than one bin, so
// they repeat bins 1 and 2, and 51 rows hold a single bin. The top row covers bins 323 to 341,
// which is about 15.1 to 16.0 kHz. No range reaches bin 0 or past bin 511.
TEST(Spectrogram, SoundViewBandLayout) {
    const auto bins = Spectrogram::rowBins(rate, 1024, 96, 60, 16000);
    ASSERT_EQ(bins.size(), 96u);
    const std::size_t firstBins[] = {1, 1, 1, 2, 2};
    for (std::size_t r = 0; r < 5; ++r)
        EXPECT_EQ(bins[r], (Spectrogram::Bins{firstBins[r], firstBins[r] + 1})) << r;
    EXPECT_EQ(std::count_if(bins.begin(), bins.end(), [](auto b) { return b.end - b.first == 1; }), 51);
    EXPECT_EQ(bins.back(), (Spectrogram::Bins{323, 342}));
    for (const auto& b : bins)
        EXPECT_TRUE(b.first >= 1 && b.end <= 512 && b.first < b.end);
    // A band above half the sample rate has no bins; its row stays empty.
    const auto high = Spectrogram::rowBins(rate, 1024, 4, 1000, 400000);
    EXPECT_EQ(high.back(), Spectrogram::Bins{});
}

// Frames do not overlap, since frameSeconds is 1024 / 48000. The 476 leftover samples are dropped.
TEST(Spectrogram, LevelsOfSinesSilenceAndRangeScaling) {
    // Range 127.5 dB makes the scaling the identity once the loudest cell is 255.
    std::vector<float> samples(4 * 1024 + 476, 0.0f);
    addSine(samples, 0, 1024, 1031.25, 1.0);     // exactly bin 22: 0 dB
    addSine(samples, 1024, 1024, 1000, 1.0);     // between two bins
    addSine(samples, 2048, 1024, 1031.25, 0.01); // 40 dB down
    // frame 3 stays silent; the last 476 samples do not make a frame
    const auto s = viewSpectrogram(samples, 127.5);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->frameCount(), 4u);
    EXPECT_DOUBLE_EQ(s->frameSeconds, 1024.0 / 48000);
    const int row22 = s->row(1031.25), row1k = s->row(1000);
    // A full-scale sine at an exact bin is 0 dB and reads 2 × 127.5 = 255. The same sine 40 dB
    // down reads 2 × (127.5 − 40) = 175. The 1000 Hz sine between bins reads 254.
    EXPECT_EQ(cell(*s, 0, row22), 255);
    EXPECT_EQ(cell(*s, 1, row1k), 254);
    EXPECT_EQ(cell(*s, 2, row22), 175);
    for (int r = 0; r < 96; ++r)
        EXPECT_EQ(cell(*s, 3, r), 0) << r;

    // With the view's 80 dB range a cell 40 dB below the loudest reads round(127.5) = 128.
    const auto view = viewSpectrogram(samples);
    ASSERT_TRUE(view);
    EXPECT_EQ(cell(*view, 0, row22), 255);
    EXPECT_EQ(cell(*view, 2, row22), 128);
    // Even with the 80 dB rescaling, every byte of the silent frame stays 0.
    EXPECT_EQ(*std::max_element(view->levels.begin() + 3 * 96, view->levels.end()), 0);

    // 1500 zero samples make a single frame of 96 zero bytes.
    const auto silence = viewSpectrogram(std::vector<float>(1500, 0.0f));
    ASSERT_TRUE(silence);
    EXPECT_EQ(silence->levels, std::vector<std::uint8_t>(96, 0));
}

// Nine noise frames with fixed-seed gains, including silent, very quiet and loud frames, exercise
// the pairing. The expected bytes are built independently, one frame at a time.
TEST(Spectrogram, EveryFrameMatchesItsOwnTransform) {
    // Frames go through the transform in pairs; each must read as if transformed alone, also next to
    // silence, next to a much louder frame, and as the odd last frame.
    const int fftSize = 256, rows = 40;
    const std::size_t frames = 9, n = fftSize;
    std::mt19937 generator(7);
    std::normal_distribution<float> noise(0, 1);
    std::vector<float> samples(frames * n);
    const float gains[frames] = {0.3f, 0, 1, 1e-4f, 0, 0, 0.05f, 1, 0.2f};
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t i = 0; i < n; ++i)
            samples[f * n + i] = gains[f] * noise(generator);
    // Ten cycles per frame put the sine on bin 10. Amplitude 1.5 is about 3.5 dB above the
    // full-scale reference, so the loudest byte clamps to 255.
    for (std::size_t i = 0; i < n; ++i) // a full-scale sine at bin 10 makes the loudest cell 255
        samples[2 * n + i] += static_cast<float>(1.5 * std::sin(2 * std::numbers::pi * 10 * i / n));
    // A NaN and a negative infinity in frame 7 must count as zero samples. They must not spoil
    // frame 7 or the frame transformed with it.
    samples[7 * n + 5] = std::numeric_limits<float>::quiet_NaN();
    samples[7 * n + 9] = -std::numeric_limits<float>::infinity();

    const auto s = Spectrogram::make(samples, rate, fftSize, rows, 100, 20000, 127.5);
    ASSERT_TRUE(s);
    const auto bins = Spectrogram::rowBins(rate, fftSize, rows, 100, 20000);
    const FFT fft(fftSize);
    std::vector<std::uint8_t> expected(frames * rows, 0);
    for (std::size_t f = 0; f < frames; ++f) {
        std::vector<double> re(n), im(n, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            const float x = samples[f * n + k];
            // This is a periodic Hann window, with non-finite samples read as 0.
            re[k] = std::isfinite(x) ? (0.5 - 0.5 * std::cos(2 * std::numbers::pi * k / fftSize)) * x : 0.0;
        }
        fft.transform(re, im);
        for (std::size_t r = 0; r < rows; ++r) {
            double p = 0;
            for (std::size_t k = bins[r].first; k < bins[r].end; ++k)
                p = std::max(p, re[k] * re[k] + im[k] * im[k]);
            // Zero power stays byte 0. Otherwise the power is taken in dB against (n / 4)², which
            // is a full-scale sine's peak power for a 256-point Hann frame. The dB value is then
            // offset by 127.5, doubled and clamped to 1 through 255.
            if (p > 0)
                expected[f * rows + r] = static_cast<std::uint8_t>(
                    std::clamp(std::round(2 * (10 * std::log10(p / (64.0 * 64.0)) + 127.5)), 1.0, 255.0));
        }
    }
    const std::uint8_t loudest = *std::max_element(expected.begin(), expected.end());
    ASSERT_EQ(loudest, 255); // so range 127.5 leaves the bytes as they are
    EXPECT_EQ(s->levels, expected);
}

// A stop already requested makes make() throw Cancelled instead of returning. A token that is
// never stopped still gives a result.
TEST(Spectrogram, StopsWhenCancelled) {
    const std::vector<float> samples(300 * 1024, 0.1f);
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(Spectrogram::make(samples, rate, 1024, 96, 60, 16000, 80, source.get_token()), Cancelled);
    std::stop_source running;
    EXPECT_TRUE(Spectrogram::make(samples, rate, 1024, 96, 60, 16000, 80, running.get_token()));
}

// The hand-built spectrogram has 2 rows and three frames of 0.5 s each. Each column lists its rows
// in turn, holding the largest value of each row over the frames the column covers. For example,
// one column over all 1.5 s gives max(1, 5, 3) = 5 and max(9, 2, 7) = 9. Columns before 0, past
// the last frame, or over a zero or NaN window read 0. A spectrogram with no rows gives no bytes.
TEST(Spectrogram, ColumnsAreColumnMajorMaximaOverTheirFrames) {
    Spectrogram s;
    s.rows = 2;
    s.minHz = 60;
    s.maxHz = 16000;
    s.frameSeconds = 0.5;
    s.levels = {1, 9, 5, 2, 3, 7}; // frames (1, 9), (5, 2), (3, 7)
    using Bytes = std::vector<std::uint8_t>;
    struct Row {
        double start, span;
        int count;
        Bytes bytes;
    };
    const Row rows[] = {
        {0, 1.5, 1, {5, 9}},
        {0, 1.5, 3, {1, 9, 5, 2, 3, 7}},
        {0, 1, 4, {1, 9, 1, 9, 5, 2, 5, 2}}, // zoomed in: neighbouring columns repeat a frame
        {-1, 2, 2, {0, 0, 5, 9}},
        {1.5, 1, 2, {0, 0, 0, 0}}, // past the last frame
        {0, 0, 2, {0, 0, 0, 0}},
        {std::nan(""), 1, 1, {0, 0}},
        {0, 1, 0, {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(s.columns(row.start, row.span, row.count), row.bytes) << row.start;
    EXPECT_TRUE(Spectrogram{}.columns(0, 1, 3).empty());
}

// Row frequencies are geometric centres on a log scale from minHz to maxHz, so row 0 is 60 ×
// (16000 / 60)^(0.5 / 96) ≈ 61.8 Hz. row() inverts this and clamps to 0 through 95, and it sends
// NaN, negative and low values to 0 and infinity to 95. 1000 Hz falls 48.35 rows up, so it gets
// row 48.
TEST(Spectrogram, RowsAndFrequenciesOfTheViewLayout) {
    Spectrogram s;
    s.rows = 96;
    s.minHz = 60;
    s.maxHz = 16000;
    EXPECT_NEAR(s.frequency(0), 61.8, 0.05);
    EXPECT_NEAR(s.frequency(95), 16000 * std::pow(60.0 / 16000, 0.5 / 96), 1e-9);
    struct Row {
        double hz;
        int row;
    };
    const Row rows[] = {
        {60, 0},   {10, 0},   {std::nan(""), 0}, {-5, 0},    {16000, 95},
        {1e9, 95}, {61.8, 0}, {64.0, 1},         {1000, 48}, {std::numeric_limits<double>::infinity(), 95}};
    for (const auto& row : rows)
        EXPECT_EQ(s.row(row.hz), row.row) << row.hz;
    for (int r = 0; r < 96; ++r)
        EXPECT_EQ(s.row(s.frequency(r)), r);
    EXPECT_EQ(Spectrogram{}.row(100), 0);
}

// A slow sine envelope varies the noise level over the 1001 frames, so column maxima differ from
// window to window. The windows include a negative start and ends past the recording, and the
// counts run from a single column to far more columns than frames.
TEST(Spectrogram, LongWindowsGiveTheSameColumnsAsAFrameByFrameScan) {
    // make() keeps block maxima for long windows; a hand-copied spectrogram has none and scans every frame.
    std::mt19937 generator(5);
    std::normal_distribution<float> noise(0, 0.1f);
    std::vector<float> samples(1001 * 256);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = noise(generator) * static_cast<float>(1 + std::sin(i * 0.0007));
    const auto made = Spectrogram::make(samples, rate, 256, 24, 100, 20000, 60);
    ASSERT_TRUE(made);
    Spectrogram scanned;
    scanned.rows = made->rows;
    scanned.minHz = made->minHz;
    scanned.maxHz = made->maxHz;
    scanned.frameSeconds = made->frameSeconds;
    scanned.levels = made->levels;
    const double windows[][2] = {{0, 5.34}, {0.3, 2.1}, {-1, 4}, {1.234, 3.9}, {5, 1}};
    for (const auto& window : windows)
        for (int count : {1, 5, 99, 2000})
            ASSERT_EQ(made->columns(window[0], window[1], count),
                      scanned.columns(window[0], window[1], count))
                << window[0] << " " << window[1] << " " << count;
}
