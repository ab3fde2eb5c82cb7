/*
 * Tests the conversion to 16 kHz. Each output is centred on every third input sample and filtered
 * by 63 symmetric taps, a windowed sinc normalised to sum to one. The output length is the input
 * length divided by three, rounded up. The tests pin the taps, how edge outputs lose part of their
 * window, the exact float summation order, block conversion matching the whole conversion, and the
 * gain in passband and stopband.
 */
#include "Sound/Resample.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numeric>
#include <random>

using namespace oskel;

TEST(Resample, CoefficientsAreANormalisedBlackmanSinc) {
    const auto h = Resample::coefficients();
    EXPECT_NEAR(h[31], 0.29168, 5e-6);
    EXPECT_LT(std::abs(h[0]), 1e-7);
    EXPECT_LT(std::abs(h[62]), 1e-7);
    for (std::size_t i = 0; i < 63; ++i)
        EXPECT_FLOAT_EQ(h[i], h[62 - i]) << i;
    EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-6);

    // Independently: 2·fc is the unnormalised centre; the window is 1 there.
    double sum = 0;
    for (int i = 0; i < 63; ++i) {
        const int d = i - 31;
        // The ideal lowpass is sin(w·d)/(π·d), taking its limit value at d = 0, multiplied by a
        // Blackman window 0.42 − 0.5·cos + 0.08·cos over 62 steps. Dividing by the sum of all taps
        // gives the normalised taps, and h[40] is the tap at d = 9.
        const double ideal = d == 0 ? 0.29166666666666669 : std::sin(0.9162978572970231 * d) / (M_PI * d);
        sum += ideal * (0.42 - 0.5 * std::cos(2 * M_PI * i / 62) + 0.08 * std::cos(4 * M_PI * i / 62));
    }
    EXPECT_FLOAT_EQ(h[31], static_cast<float>(0.29166666666666669 / sum));
    EXPECT_FLOAT_EQ(
        h[40], static_cast<float>(
                   std::sin(0.9162978572970231 * 9) / (M_PI * 9) *
                   (0.42 - 0.5 * std::cos(2 * M_PI * 40 / 62) + 0.08 * std::cos(4 * M_PI * 40 / 62)) / sum));
}

TEST(Resample, OutputLengthIsInputOverThreeRoundedUp) {
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 1}, {2, 1},
                                                         {3, 1}, {4, 2}, {48000, 16000}};
    // Four inputs give outputs centred on inputs 0 and 3, so the output has length 2.
    for (auto [n, expected] : cases) {
        EXPECT_EQ(Resample::toSixteenKilohertz(std::vector<float>(n, 0.5f)).size(), expected) << n;
        EXPECT_EQ(Resample::outputLength(n), expected);
    }
}

TEST(Resample, ConstantInputKeepsItsLevelExceptWhereTheWindowIsCut) {
    const auto h = Resample::coefficients();
    const auto out = Resample::toSixteenKilohertz(std::vector<float>(3000, 1.0f));
    ASSERT_EQ(out.size(), 1000u);
    // Output 0 is centred on input 0 and has no inputs to its left. It keeps only the centre tap
    // and the right half, which by symmetry and unit sum is 0.5 + 0.5·h[31].
    EXPECT_NEAR(out[0], 0.6458, 1e-4);
    EXPECT_NEAR(out[0], 0.5 + 0.5 * h[31], 1e-6);
    EXPECT_NEAR(out[1], 1.0876, 1e-4);
    // Outputs 11 to 988 have all 63 taps inside the 3000 inputs, so a constant passes through
    // unchanged.
    for (std::size_t j = 11; j < 989; ++j)
        EXPECT_NEAR(out[j], 1.0f, 1e-6) << j;
    // The last output (centre 2997) sees only inputs up to 2999: its window is cut too.
    EXPECT_GT(std::abs(out[999] - 1.0f), 0.01f);
}

// Output j sums in[k]·h[k − 3j + 31] in float, for increasing k, skipping k outside the input.
// EXPECT_EQ demands bitwise equality, so reordering the sum or widening it to double would fail.
TEST(Resample, SumsInFloatInIncreasingInputOrder) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1, 1);
    std::vector<float> in(200);
    for (auto& x : in)
        x = noise(random);
    const auto h = Resample::coefficients();
    const auto out = Resample::toSixteenKilohertz(in);

    float first = 0;
    for (int k = 0; k <= 31; ++k)
        first += in[k] * h[k + 31];
    EXPECT_EQ(out[0], first);
    float middle = 0; // output 20 is centred on input 60
    for (int k = 29; k <= 91; ++k)
        middle += in[k] * h[k - 60 + 31];
    EXPECT_EQ(out[20], middle);
    float last = 0; // output 66 is centred on input 198, the second-last
    for (int k = 167; k <= 199; ++k)
        last += in[k] * h[k - 198 + 31];
    EXPECT_EQ(out[66], last);
}

TEST(Resample, BlocksMatchTheWholeConversion) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-1, 1);
    std::vector<float> in(10'001);
    for (auto& x : in)
        x = noise(random);
    const auto whole = Resample::toSixteenKilohertz(in);
    std::vector<float> pieces(whole.size());
    for (std::size_t at = 0; at < pieces.size(); at += 1000) {
        const std::size_t n = std::min<std::size_t>(1000, pieces.size() - at);
        // The block form writes outputs at..at+n−1 into the given span, reading neighbours from
        // the whole input. 10001 inputs give 3334 outputs, so the last block holds 334 of them.
        Resample::toSixteenKilohertz(in, at, std::span(pieces).subspan(at, n));
    }
    EXPECT_EQ(pieces, whole);
}

TEST(Resample, PassesSpeechBandAndStopsAboveEightKilohertz) {
    auto gainAt = [](double hz) {
        std::vector<float> in(48000);
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<float>(std::sin(2 * M_PI * hz * i / 48000));
        const auto out = Resample::toSixteenKilohertz(in);
        double peak = 0;
        // The 100 outputs at each end are skipped because their window is cut.
        for (std::size_t j = 100; j < out.size() - 100; ++j)
            peak = std::max(peak, double(std::abs(out[j])));
        return 20 * std::log10(peak);
    };
    EXPECT_NEAR(gainAt(1000), 0.0, 0.05);
    EXPECT_NEAR(gainAt(4000), 0.0, 0.1);
    EXPECT_LT(gainAt(10000), -60.0);
}
