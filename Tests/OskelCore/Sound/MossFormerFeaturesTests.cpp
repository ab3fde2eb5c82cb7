/*
 * Tests the frame plan and the log-mel feature extractor. The plan tests check three things:
 * padded sample counts always hold the input in whole frames, chunk starts tile the frames, and
 * the crossfade weights add up to one at every frame. The feature tests compare the built tables
 * and one frame's bands against a slow direct DFT. They then check that the features for any frame
 * range match the same frames of the whole recording. Each frame holds 60 log-mel values, then 60
 * deltas, then 60 delta-deltas. One extractor instance is built on first use and shared by every
 * test.
 */
#include "Sound/MossFormerFeatures.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <numbers>
#include <numeric>

using namespace oskel;
namespace Plan = MossFormerPlan;

namespace {

// A function-local static is built on the first call. Every test gets it only through a const
// reference, so no test can change the tables another one reads.
const MossFormerFeatures& sharedFeatures() {
    static const MossFormerFeatures features;
    return features;
}

// Natural log of 2^-23. A band whose weighted energy is at or below 2^-23 reports exactly this
// value, so undithered silence equals it bit for bit.
const double floorLog = std::log(0x1p-23);

// A tone plus a slow sweep, scaled like the engine's input, so every band and every delta moves.
std::vector<float> scaledSignal(std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / Plan::sampleRate;
        // A 440 Hz tone, plus a chirp whose frequency term grows with t, plus a faint sinusoid
        // stepping 1.7 radians per sample. The sum is multiplied by Plan::scale.
        const double v = 0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                         0.2 * std::sin(2 * std::numbers::pi * (200 + 3000 * t) * t) +
                         0.01 * std::sin(i * 1.7);
        out[i] = static_cast<float>(v * Plan::scale);
    }
    return out;
}

} // namespace

// Short input is padded to a minimum of 512 frames (198144 samples). Past that, one frame is added
// per 384 extra samples, e.g. 200000 samples need 517 frames: 516·384 + 1920 = 200064.
TEST(MossFormerPlan, PaddedLengths) {
    struct Case {
        std::size_t n;
        Plan::Padded expected;
    };
    for (const Case& c : std::vector<Case>{{0, {198144, 512}},
                                           {1, {198144, 512}},
                                           {198144, {198144, 512}},
                                           {198145, {198528, 513}},
                                           {198528, {198528, 513}},
                                           {198529, {198912, 514}},
                                           {200000, {200064, 517}},
                                           {2880000, {2880000, 7496}}}) {
        EXPECT_EQ(Plan::padded(c.n), c.expected) << c.n;
        // Every sample lies inside some frame.
        const auto p = Plan::padded(c.n);
        EXPECT_GE(p.samples, c.n);
        // A frame count and a sample count agree only when the last frame ends exactly at the last
        // padded sample.
        EXPECT_EQ(p.samples, (p.frames - 1) * Plan::hop + Plan::window);
    }
}

// Chunks span 512 frames and start every 384 frames. The last chunk is pulled back to end on the
// final frame, e.g. 1000 frames give 0, 384 and 1000 − 512 = 488. With 896 frames the second chunk
// already reaches the end, but 897 needs a third chunk at 385.
TEST(MossFormerPlan, ChunkStarts) {
    EXPECT_EQ(Plan::chunkStarts(1), (std::vector<std::size_t>{0}));
    EXPECT_EQ(Plan::chunkStarts(512), (std::vector<std::size_t>{0}));
    EXPECT_EQ(Plan::chunkStarts(513), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(Plan::chunkStarts(517), (std::vector<std::size_t>{0, 5}));
    EXPECT_EQ(Plan::chunkStarts(896), (std::vector<std::size_t>{0, 384}));
    EXPECT_EQ(Plan::chunkStarts(897), (std::vector<std::size_t>{0, 384, 385}));
    EXPECT_EQ(Plan::chunkStarts(1000), (std::vector<std::size_t>{0, 384, 488}));
    // 7496 frames give 19 regular starts from 0 to 6912, plus a last start at 7496 − 512 = 6984.
    const auto minute = Plan::chunkStarts(7496);
    ASSERT_EQ(minute.size(), 20u);
    for (std::size_t k = 0; k < 19; ++k)
        EXPECT_EQ(minute[k], k * 384);
    EXPECT_EQ(minute.back(), 6984u);
}

// Frames 0..383 belong to chunk 0 alone. In the 128-frame overlap 384..511 the weights cross
// linearly, sampled at half-frame centres: frame 384 gives chunk 1 a weight of 0.5/128.
TEST(MossFormerPlan, WeightsFadeAcrossOverlapsAndAddUpToOne) {
    const std::vector<std::size_t> regular{0, 384, 768};
    for (std::size_t f = 0; f < 384; ++f) {
        EXPECT_FLOAT_EQ(Plan::weight(0, f, regular), 1.0f);
        EXPECT_EQ(Plan::weight(1, f, regular), 0.0f);
    }
    for (std::size_t f = 384; f < 512; ++f) {
        const double d = static_cast<double>(f - 384);
        EXPECT_NEAR(Plan::weight(0, f, regular), 1 - (d + 0.5) / 128, 1e-6) << f;
        EXPECT_NEAR(Plan::weight(1, f, regular), (d + 0.5) / 128, 1e-6) << f;
    }
    // Frame 512 lies past chunk 0's last frame (511), so its weight there is zero. A chunk index
    // beyond the list also gets zero.
    EXPECT_EQ(Plan::weight(0, 512, regular), 0.0f);
    EXPECT_EQ(Plan::weight(7, 0, regular), 0.0f); // no such chunk

    // A last chunk close behind its predecessor fades in over the whole shared stretch.
    const std::vector<std::size_t> late{0, 5};
    // With starts {0, 5} the two chunks share frames 5..511, which is 507 frames. The fade
    // therefore spans 507 steps instead of 128, and frame 511 leaves chunk 0 with 1 − 506.5/507.
    EXPECT_NEAR(Plan::weight(1, 5, late), 0.5 / 507, 1e-7);
    EXPECT_NEAR(Plan::weight(0, 511, late), 0.5 / 507, 1e-7);
    EXPECT_FLOAT_EQ(Plan::weight(1, 512, late), 1.0f);

    // Every frame of every layout is fully covered, including three chunks over one frame.
    for (std::size_t frames : {512u, 513u, 517u, 900u, 906u, 1000u, 1281u, 7496u}) {
        const auto starts = Plan::chunkStarts(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            double sum = 0;
            for (std::size_t c = 0; c < starts.size(); ++c) {
                const float w = Plan::weight(c, f, starts);
                EXPECT_GE(w, 0.0f);
                sum += w;
            }
            ASSERT_NEAR(sum, 1.0, 1e-6) << frames << " frames, frame " << f;
        }
    }
}

// The tables are 60 mel filters over the 1024 power bins, a 1920-point Hamming window, and a
// 65536-entry noise table. The first noise values are pinned so the dither cannot drift, and the
// table's mean and variance are near 0 and 1.
TEST(MossFormerFeatures, Tables) {
    const auto& features = sharedFeatures();
    ASSERT_EQ(features.banks.size(), 60u);
    const auto& first = features.banks[0];
    EXPECT_EQ(first.first, 1);
    ASSERT_EQ(first.weights.size(), 4u);
    const double expected[] = {0.0822, 0.6323, 0.8345, 0.3174};
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(first.weights[k], expected[k], 5e-5);
    EXPECT_EQ(features.banks[29].first, 136);
    EXPECT_EQ(features.banks[29].weights.size(), 20u);
    EXPECT_EQ(features.banks[59].first, 909);
    EXPECT_EQ(features.banks[59].weights.size(), 115u);
    for (const auto& bank : features.banks) {
        EXPECT_FALSE(bank.weights.empty());
        for (double w : bank.weights) {
            EXPECT_GT(w, 0.0);
            EXPECT_LE(w, 1.0);
        }
        // Each filter's bins must stay inside the 1024 bins the spectrum provides.
        EXPECT_LE(bank.first + static_cast<int>(bank.weights.size()), 1024);
    }

    ASSERT_EQ(features.hamming.size(), 1920u);
    // A Hamming window of 0.54 − 0.46·cos is 0.08 at both ends.
    EXPECT_NEAR(features.hamming[0], 0.08, 1e-15);
    EXPECT_NEAR(features.hamming[1919], 0.08, 1e-12);
    // With 1920 points the two middle samples, 959 and 960, mirror each other.
    EXPECT_NEAR(features.hamming[959], features.hamming[960], 1e-12); // symmetric

    ASSERT_EQ(features.noise.size(), 65536u);
    EXPECT_DOUBLE_EQ(features.noise[0], 1.2786336028299854);
    EXPECT_DOUBLE_EQ(features.noise[1], 0.2143405810464171);
    EXPECT_DOUBLE_EQ(features.noise[2], 0.19082411246493072);
    EXPECT_DOUBLE_EQ(features.noise[3], 0.1506216706166964);
    const double mean = std::accumulate(features.noise.begin(), features.noise.end(), 0.0) / 65536;
    double var = 0;
    for (double v : features.noise)
        var += (v - mean) * (v - mean);
    EXPECT_NEAR(mean, 0.0, 0.02);
    EXPECT_NEAR(var / 65536, 1.0, 0.02);
    // A freshly built extractor compares equal to the shared one, so the tables do not depend on
    // construction order or on earlier use.
    EXPECT_EQ(MossFormerFeatures(), features); // the same tables every time
}

// One frame's log-mel energies computed the slow way: a direct DFT of the prepared frame.
TEST(MossFormerFeatures, BandsMatchADirectTransform) {
    const auto& features = sharedFeatures();
    const auto signal = scaledSignal(20000);
    std::vector<std::complex<double>> twiddles(2048);
    for (std::size_t k = 0; k < 2048; ++k)
        twiddles[k] = std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k) / 2048);
    for (bool dither : {false, true}) {
        for (std::size_t frame : {std::size_t{0}, std::size_t{3}, std::size_t{47}}) {
            std::vector<double> x(1920);
            // Frame k starts at sample 384·k, and samples past the end of the signal read as zero.
            // Dither reads the noise table from an offset computed from the frame number, wrapping
            // at 65536.
            for (std::size_t t = 0; t < 1920; ++t) {
                const std::size_t i = frame * 384 + t;
                x[t] = i < signal.size() ? signal[i] : 0.0;
                if (dither) x[t] += features.noise[(frame * 2654435761ULL % 65536 + t) % 65536];
            }
            const double mean = std::accumulate(x.begin(), x.end(), 0.0) / 1920;
            std::vector<double> y(1920);
            for (std::size_t t = 0; t < 1920; ++t) {
                // After the mean is removed, pre-emphasis subtracts 0.97 of the previous sample.
                // The first sample is paired with itself, so y[0] is 0.03·(x[0] − mean) times the
                // window.
                const double previous = t == 0 ? x[0] - mean : x[t - 1] - mean;
                y[t] = ((x[t] - mean) - 0.97 * previous) *
                       (0.54 - 0.46 * std::cos(2 * std::numbers::pi * t / 1919.0));
            }
            // The power spectrum comes from a 2048-point DFT of the 1920 windowed samples, with
            // zeros beyond them, keeping bins 0..1023. The twiddle index bin·t is reduced mod
            // 2048.
            std::vector<double> power(1024);
            for (std::size_t bin = 0; bin < 1024; ++bin) {
                std::complex<double> sum = 0;
                for (std::size_t t = 0; t < 1920; ++t)
                    sum += y[t] * twiddles[bin * t % 2048];
                power[bin] = std::norm(sum);
            }
            const auto bands = features.bands(signal, frame, dither);
            for (std::size_t i = 0; i < 60; ++i) {
                const auto& bank = features.banks[i];
                double energy = 0;
                for (std::size_t k = 0; k < bank.weights.size(); ++k)
                    energy += bank.weights[k] * power[static_cast<std::size_t>(bank.first) + k];
                // The reference band is the natural log of the filter-weighted energy, floored at
                // 2^-23 before the log.
                EXPECT_NEAR(bands[i], std::log(std::max(energy, 0x1p-23)), 1e-6)
                    << "frame " << frame << " band " << i << " dither " << dither;
            }
        }
    }
}

TEST(MossFormerFeatures, ToneLandsInItsBand) {
    const auto& features = sharedFeatures();
    // 1 kHz sits in the filters whose centre is nearest mel(1000).
    std::vector<float> tone(1920);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(10000 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0));
    const auto bands = features.bands(tone, 0, false);
    const auto loudest =
        static_cast<std::size_t>(std::max_element(bands.begin(), bands.end()) - bands.begin());
    const double target = 1127 * std::log(1 + 1000 / 700.0);
    std::size_t nearest = 0;
    for (std::size_t i = 1; i < 60; ++i) {
        const double centre = 31.748578341466644 + (i + 1) * 65.31625145988403;
        const double best = 31.748578341466644 + (nearest + 1) * 65.31625145988403;
        if (std::abs(centre - target) < std::abs(best - target)) nearest = i;
    }
    EXPECT_EQ(loudest, nearest);
    // The gap is measured in natural-log units of energy, against the highest band.
    EXPECT_GT(bands[loudest] - bands[59], 10.0);
}

TEST(MossFormerFeatures, SilenceWithAndWithoutDither) {
    const auto& features = sharedFeatures();
    // padded(1) gives 198144 samples, exactly 512 frames. Each frame yields 180 values.
    const std::vector<float> silence(Plan::padded(1).samples, 0.0f);
    const auto plain = features.features(silence, 0, 512, 512, false);
    ASSERT_EQ(plain.size(), 512u * 180);
    for (std::size_t f = 0; f < 512; ++f)
        for (std::size_t e = 0; e < 180; ++e)
            ASSERT_EQ(plain[f * 180 + e], e < 60 ? static_cast<float>(floorLog) : 0.0f) << f << " " << e;

    // Dither comes from the fixed table, so repeated calls give identical output. It lifts every
    // band above the floor and makes the deltas nonzero.
    const auto dithered = features.features(silence, 0, 512, 512, true);
    EXPECT_EQ(dithered, features.features(silence, 0, 512, 512, true));
    for (std::size_t f = 0; f < 512; f += 37) {
        EXPECT_GT(dithered[f * 180], static_cast<float>(floorLog) + 1.0f);
        EXPECT_NE(dithered[f * 180 + 60], 0.0f);
    }
    // Neighbouring frames start at different places in the noise table.
    EXPECT_NE(features.bands(silence, 1, true), features.bands(silence, 2, true));
}

TEST(MossFormerFeatures, FramesPastTheLastSampleStillHaveFeatures) {
    const auto& features = sharedFeatures();
    // Frame 3 starts at sample 1152, already past the 1000 samples given. From frame 3 on only
    // zeros are read, unless dither adds noise.
    const auto signal = scaledSignal(1000); // only the first three frames see any sound
    EXPECT_EQ(features.bands(signal, 10, false)[5], floorLog);
    EXPECT_GT(features.bands(signal, 0, false)[5], floorLog + 1);
    EXPECT_GT(features.bands(signal, 10, true)[5], floorLog + 1);
    // A short span gives the same values as the zero-padded recording.
    std::vector<float> padded = signal;
    padded.resize(Plan::padded(signal.size()).samples, 0.0f);
    // A span shorter than the padded length is read as if zero-padded, so callers need not pad it
    // first.
    EXPECT_EQ(features.features(signal, 0, 512, 512, true), features.features(padded, 0, 512, 512, true));
}

// Deltas computed over the whole recording with its edge frames repeated; any range must agree.
TEST(MossFormerFeatures, RangesAgreeWithTheWholeRecording) {
    const auto& features = sharedFeatures();
    constexpr std::size_t total = 40;
    // The length is exactly what 40 frames need: 39 hops plus one window.
    const auto signal = scaledSignal((total - 1) * 384 + 1920);
    std::vector<MossFormerFeatures::Bands> logMel(total);
    for (std::size_t f = 0; f < total; ++f)
        logMel[f] = features.bands(signal, f, true);
    auto deltas = [](const std::vector<MossFormerFeatures::Bands>& in) {
        std::vector<MossFormerFeatures::Bands> out(in.size());
        const auto last = static_cast<long>(in.size()) - 1;
        // The deltas use the five-point slope (−2, −1, 0, +1, +2)/10, with frame indices clamped
        // to the recording. Frame 0 therefore uses itself for its two missing earlier neighbours.
        // Applying the same step to the deltas gives the delta-deltas.
        auto at = [&](long k) { return in[static_cast<std::size_t>(std::clamp(k, 0L, last))]; };
        for (long i = 0; i <= last; ++i)
            for (std::size_t e = 0; e < 60; ++e)
                out[static_cast<std::size_t>(i)][e] =
                    (-2 * at(i - 2)[e] - at(i - 1)[e] + at(i + 1)[e] + 2 * at(i + 2)[e]) / 10;
        return out;
    };
    const auto delta = deltas(logMel);
    const auto deltaDelta = deltas(delta);

    for (auto [a, b] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, total}, {0, 1}, {0, 3}, {1, 2}, {2, 9}, {10, 30}, {17, 18}, {35, 40}, {39, 40}}) {
        // The fourth argument is the recording's total frame count. It fixes where edge frames get
        // repeated, so a range that stops short of the end still sees its real neighbours beyond
        // b.
        const auto got = features.features(signal, a, b, total, true);
        ASSERT_EQ(got.size(), (b - a) * 180);
        for (std::size_t f = a; f < b; ++f)
            for (std::size_t e = 0; e < 60; ++e) {
                // Each returned row holds the log-mel values at 0..59, the deltas at 60..119 and
                // the delta-deltas at 120..179.
                const float* row = &got[(f - a) * 180];
                ASSERT_FLOAT_EQ(row[e], static_cast<float>(logMel[f][e])) << a << ".." << b << " frame " << f;
                ASSERT_NEAR(row[60 + e], delta[f][e], 1e-5) << a << ".." << b << " frame " << f;
                ASSERT_NEAR(row[120 + e], deltaDelta[f][e], 1e-5) << a << ".." << b << " frame " << f;
            }
    }
    EXPECT_TRUE(features.features(signal, 5, 5, total, true).empty());
}
