/*
 * Checks the signal front end of the denoiser at 48 kHz. It covers how the ERB bands split the
 * spectrum, and refusal when there are more bands than bins. It also covers the analysis window
 * and its scale, analysis followed by synthesis frame by frame, and the running normalisation
 * states that featErb and normSpec read and update. Each test builds its own df::DFState, so no
 * running state carries from one test to another; the last test checks postFilter on fixed
 * spectra.
 */
#include "DeepFilterTestSupport.hpp"
#include "lib/DFState.hpp"

#include <gtest/gtest.h>
#include <numeric>

using namespace oskel;
using df::Complex;

TEST(ErbBands, WidthsOfTheShippedLayout) {
    // The 19 upper bands are the same for both minimum widths; only the 13 lowest change, and they
    // hold 26 bins in both layouts, so each layout sums to 455 + 26 = 481 bins.
    const std::vector<std::size_t> tail = {5,  5,  7,  7,  8,  10, 12, 13, 15, 18,
                                           20, 24, 28, 31, 37, 42, 50, 56, 67};
    std::vector<std::size_t> atLeastTwo(13, 2);
    atLeastTwo.insert(atLeastTwo.end(), tail.begin(), tail.end());
    EXPECT_EQ(df::erbWidths(48000, 960, 32, 2), atLeastTwo);

    std::vector<std::size_t> atLeastOne = {1, 1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 4, 4};
    atLeastOne.insert(atLeastOne.end(), tail.begin(), tail.end());
    EXPECT_EQ(df::erbWidths(48000, 960, 32, 1), atLeastOne);

    // Whatever the band count, the widths cover each bin of a 960-point transform exactly once:
    // 960 / 2 + 1 = 481.
    for (std::size_t bands : {8, 24, 32, 48}) {
        const auto widths = df::erbWidths(48000, 960, bands, 2);
        EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), std::size_t{0}), 481u) << bands << " bands";
    }
}

// A 64-point transform has 33 bins, too few for 32 bands of at least 2 bins each; the constructor
// applies the same check.
TEST(ErbBands, MoreBandsThanTheSpectrumHoldsAreRefused) {
    EXPECT_THROW(df::erbWidths(48000, 64, 32, 2), df::DfError);
    EXPECT_THROW(df::DFState(48000, 64, 32, 32, 2), df::DfError);
}

TEST(SignalState, WindowIsPowerComplementaryAndAnalysisIsScaled) {
    df::DFState state(48000, 960, 480, 32, 2);
    const auto& w = state.window();
    // Each sample's square plus the square of the one half a transform later must be 1, which is
    // what lets half-overlapped frames add back to the input.
    ASSERT_EQ(w.size(), 960u);
    for (std::size_t n = 0; n < 480; ++n)
        EXPECT_NEAR(w[n] * w[n] + w[n + 480] * w[n + 480], 1.0f, 1e-6f);
    // The first sample follows sin(π/2 · sin²(π(n + 0.5)/960)) at n = 0.
    EXPECT_NEAR(w[0], std::sin(M_PI / 2 * std::pow(std::sin(0.5 * M_PI / 2 / 480), 2)), 1e-7);
    // Analysis is scaled by 1 / fft_size, here 1/960.
    EXPECT_FLOAT_EQ(state.windowNorm(), 1.0f / 960.0f);
}

TEST(SignalState, HopSizeAboveHalfTheTransformIsRefused) {
    try {
        // 481 · 2 = 962 exceeds 960, so construction throws, and the message names the condition
        // that failed.
        df::DFState state(48000, 960, 481, 32, 2);
        FAIL() << "accepted hop 481 with fft 960";
    } catch (const df::DfError& error) {
        EXPECT_STREQ(error.what(), "assertion failed: hop_size * 2 <= fft_size");
    }
}

TEST(SignalState, AnalysisThenSynthesisGivesTheInputBackOneOverlapLate) {
    for (auto [fft, hop] : {std::pair<std::size_t, std::size_t>{960, 480}, {512, 128}}) {
        df::DFState state(48000, fft, hop, 16, 1);
        const auto input = test::whiteNoise(hop * 40, 0.5f);
        std::vector<float> output(input.size());
        std::vector<Complex> spectrum(state.bins());
        for (std::size_t start = 0; start < input.size(); start += hop) {
            state.analysis(std::span(input).subspan(start, hop), spectrum);
            state.synthesis(spectrum, std::span(output).subspan(start, hop));
        }
        // Synthesis lags by one overlap: 960 − 480 = 480 samples, or 512 − 128 = 384.
        const std::size_t delay = fft - hop;
        float worst = 0.0f;
        // Comparison starts at sample fft, past the frames that were still filling up from the
        // zero start.
        for (std::size_t t = fft; t < input.size(); ++t)
            worst = std::max(worst, std::fabs(output[t] - input[t - delay]));
        // Exact only where the window pair is power complementary (hop = fft / 2).
        if (hop * 2 == fft)
            EXPECT_LT(worst, 1e-5f) << fft << "/" << hop;
        else
            EXPECT_GT(worst, 0.0f);
    }
}

TEST(SignalState, SilenceGivesFloorFeaturesAndNormStatesStartAsRamps) {
    df::DFState state(48000, 960, 480, 32, 2);
    // initNormStates(96) lays the ERB state as a ramp from -60 to -90 dB across the bands, and the
    // spectral state from 0.001 to 0.0001 across the first 96 bins.
    state.initNormStates(96);
    EXPECT_FLOAT_EQ(state.erbNormState().front(), -60.0f);
    EXPECT_FLOAT_EQ(state.erbNormState().back(), -90.0f);
    EXPECT_FLOAT_EQ(state.specNormState().front(), 0.001f);
    EXPECT_NEAR(state.specNormState().back(), 0.0001f, 1e-9f);

    std::vector<float> silence(480, 0.0f), erb(32);
    // Filled with (1, 1) so that the zeros checked below show analysis writes every bin.
    std::vector<Complex> spectrum(481, Complex(1, 1));
    state.analysis(silence, spectrum);
    for (auto bin : spectrum)
        EXPECT_EQ(bin, Complex(0, 0));
    // Zero power floors at 10 · log10(1e-10) = -100 dB; the state moves as value · (1 − α) + state
    // · α, and the feature divides the difference by 40.
    state.featErb(spectrum, 0.99f, erb);
    // -100 dB against a running mean that moved 1 % of the way from -60 dB.
    EXPECT_NEAR(erb[0], (-100.0f - (-100.0f * 0.01f - 60.0f * 0.99f)) / 40.0f, 1e-5f);
    EXPECT_FLOAT_EQ(state.erbNormState()[0], -100.0f * 0.01f - 60.0f * 0.99f);
    // normSpec takes the first 96 bins, the count the spectral state was set up with; zero bins
    // stay zero.
    std::vector<Complex> low(spectrum.begin(), spectrum.begin() + 96);
    state.normSpec(low, 0.99f);
    for (auto bin : low)
        EXPECT_EQ(bin, Complex(0, 0));
}

TEST(SignalState, FeaturesFollowBandPowerAndMagnitude) {
    df::DFState state(48000, 960, 480, 32, 2);
    state.initNormStates(96);
    std::vector<Complex> spectrum(481, Complex(0, 0));
    spectrum[0] = Complex(3, 4); // band 0 holds bins 0 and 1: mean power 12.5
    std::vector<float> erb(32);
    state.featErb(spectrum, 0.0f, erb); // alpha 0: the state becomes the value itself
    EXPECT_NEAR(state.erbNormState()[0], 10.0f * std::log10(12.5f + 1e-10f), 1e-4f);
    // With α 0 the band is compared with itself: (dB − dB) / 40 = 0.
    EXPECT_FLOAT_EQ(erb[0], 0.0f);

    std::vector<Complex> low(spectrum.begin(), spectrum.begin() + 96);
    state.normSpec(low, 0.0f); // |x| = 5, divided by sqrt(5)
    EXPECT_NEAR(low[0].real(), 3.0f / std::sqrt(5.0f), 1e-6f);
    EXPECT_NEAR(low[0].imag(), 4.0f / std::sqrt(5.0f), 1e-6f);
}

TEST(PostFilter, LeavesTheLastPartialGroupAndIsNeutralWithoutBeta) {
    std::vector<Complex> noisy(481, Complex(1.0f, 0.0f));
    std::vector<Complex> enhanced(481, Complex(0.5f, 0.0f));
    auto same = enhanced;
    // A beta of 0 leaves the enhanced spectrum as it was.
    df::postFilter(noisy, same, 0.0f);
    for (std::size_t k = 0; k < 481; ++k)
        EXPECT_NEAR(same[k].real(), 0.5f, 1e-6f);

    df::postFilter(noisy, enhanced, 0.02f);
    // Gain g = |enhanced| / |noisy| = 0.5; the filtered gain is (1 + β)g / (1 + β(g/gs)²) with gs
    // = g · sin(πg/2), and it replaces g.
    const float g = 0.5f, gs = g * std::sin(static_cast<float>(M_PI) / 2 * g);
    const float expected = 0.5f * (1.02f * g / (1.0f + 0.02f * (g / gs) * (g / gs))) / g;
    EXPECT_NEAR(enhanced[0].real(), expected, 1e-6f);
    EXPECT_NEAR(enhanced[479].real(), expected, 1e-6f);
    // Bin 480, the last, keeps its 0.5, while bins 0 and 479 take the new gain.
    EXPECT_EQ(enhanced[480], Complex(0.5f, 0.0f));
}
