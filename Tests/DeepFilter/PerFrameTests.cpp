/*
 * Checks DfNetwork's per-hop processing against ScriptedNets, so every lsnr, ERB gain and
 * deep-filter tap is chosen by the test. Signals go through in 480-sample hops, and outputs are
 * compared with the input delayed by the model's latency, while the encoder and decoder run counts
 * show which stages each lsnr selects. Further cases cover the attenuation limit, the counter that
 * zeroes runs of silent hops, and the layout of the features handed to the encoder, which is
 * checked against an independent DFState fed the same frames.
 */
#include "DeepFilterTestSupport.hpp"

#include <gtest/gtest.h>

using namespace oskel;

namespace {

// 480 + 2 × 480 = 1440 samples at the configured 48 kHz.
constexpr std::size_t latency = 1440; // overlap (480) + conv lookahead (2 hops)

// With a 960-point FFT at 48 kHz each bin is 50 Hz wide, so a sine at hz lands in bin hz / 50:
// 1000 Hz is bin 20 and 12000 Hz is bin 240.
std::vector<float> sine(std::size_t count, double hz, float amplitude = 0.3f, double phase = 0.0) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = amplitude *
                 static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000.0 + phase));
    return out;
}

// Largest difference between output[t] and expected[t - delay] once the start-up has passed.
float worstDelayedError(const std::vector<float>& output, const std::vector<float>& expected,
                        std::size_t delay, float scale = 1.0f) {
    float worst = 0.0f;
    // Comparison starts two hops (960 samples) after the delay so that start-up output is
    // excluded.
    for (std::size_t t = delay + 960; t < expected.size(); ++t)
        worst = std::max(worst, std::fabs(output[t] - scale * expected[t - delay]));
    return worst;
}

} // namespace

TEST(PerFrame, CleanFramesPassUnchangedWithTheModelDelay) {
    auto script = std::make_shared<test::NetScript>();
    script->lsnr = 40.0f; // above both maximums: no decoder runs
    auto network = test::scriptedNetwork(script);
    const auto input = test::whiteNoise(480 * 30, 0.2f);
    std::vector<float> lsnrs;
    const auto output = test::runFrames(*network, input, &lsnrs);
    EXPECT_LT(worstDelayedError(output, input, latency), 1e-5f);
    EXPECT_EQ(script->encoderRuns, 30);
    EXPECT_EQ(script->erbRuns, 0);
    EXPECT_EQ(script->dfRuns, 0);
    EXPECT_EQ(lsnrs.back(), 40.0f);
}

TEST(PerFrame, UnitGainsAndTheCentreTapReproduceTheInput) {
    auto script = std::make_shared<test::NetScript>();
    // A real 1 on tap 2, the middle of the five taps, leaves each of the 96 low bins as it is.
    script->identityTaps();
    auto network = test::scriptedNetwork(script);
    const auto input = test::whiteNoise(480 * 30, 0.2f);
    const auto output = test::runFrames(*network, input);
    EXPECT_LT(worstDelayedError(output, input, latency), 1e-5f);
    EXPECT_EQ(script->erbRuns, 30);
    EXPECT_EQ(script->dfRuns, 30);
}

TEST(PerFrame, DeepFilterTapsRunOldestFirstWithRealPartFirst) {
    const auto input = sine(480 * 40, 1000.0); // bin 20, inside the deep-filtered range
    {
        auto script = std::make_shared<test::NetScript>();
        // Taking the oldest of five frames adds two hops, 960 samples, on top of the usual
        // latency.
        script->identityTaps(96, 5, 0); // the oldest frame: two hops before the target
        auto network = test::scriptedNetwork(script);
        EXPECT_LT(worstDelayedError(test::runFrames(*network, input), input, latency + 960), 1e-4f);
    }
    {
        auto script = std::make_shared<test::NetScript>();
        script->identityTaps();
        // Swapping real and imaginary parts of the centre tap turns it into 0 + 1i, which
        // multiplies each bin by i and so advances a sine's phase by a quarter period.
        for (std::size_t k = 0; k < 96; ++k)
            std::swap(script->coefs[(k * 5 + 2) * 2], script->coefs[(k * 5 + 2) * 2 + 1]);
        auto network = test::scriptedNetwork(script); // coefficient i: a quarter period ahead
        const auto ahead = sine(480 * 40, 1000.0, 0.3f, M_PI / 2);
        EXPECT_LT(worstDelayedError(test::runFrames(*network, input), ahead, latency), 1e-4f);
    }
}

TEST(PerFrame, ErbGainsScaleTheirBandsAboveTheDeepFilterRange) {
    auto script = std::make_shared<test::NetScript>();
    script->identityTaps();
    // Halving every ERB band while the taps pass the low bins through shows up only above bin 96,
    // where the output is the input scaled by 0.5.
    std::fill(script->gains.begin(), script->gains.end(), 0.5f);
    auto network = test::scriptedNetwork(script);
    const auto high = sine(480 * 30, 12000.0); // bin 240, above the 96 deep-filtered bins
    EXPECT_LT(worstDelayedError(test::runFrames(*network, high), high, latency, 0.5f), 1e-5f);
}

TEST(PerFrame, NoiseFramesAreSilencedUnlessAnAttenuationLimitMixesThemBack) {
    const auto input = test::whiteNoise(480 * 30, 0.2f);
    auto script = std::make_shared<test::NetScript>();
    script->lsnr = -20.0f; // below the minimum: zero mask, decoders skipped
    auto silenced = test::runFrames(*test::scriptedNetwork(script), input);
    // The zero mask makes the output exactly silent, not merely quiet.
    EXPECT_EQ(test::power(silenced), 0.0);
    EXPECT_EQ(script->erbRuns + script->dfRuns, 0);

    df::DfNetworkOptions limited;
    limited.attenuationLimitDb = 12.0f;
    const auto mixed = test::runFrames(*test::scriptedNetwork(script, limited), input);
    // A 12 dB limit mixes back 10^(-12/20) ≈ 0.251 of the delayed input.
    EXPECT_LT(worstDelayedError(mixed, input, latency, std::pow(10.0f, -12.0f / 20.0f)), 1e-5f);
}

TEST(PerFrame, AttenuationLimitOfZeroPassesTheInputWithoutDelay) {
    auto script = std::make_shared<test::NetScript>();
    df::DfNetworkOptions options;
    options.attenuationLimitDb = 0.0f;
    auto network = test::scriptedNetwork(script, options);
    const auto input = test::whiteNoise(480 * 10, 0.2f);
    std::vector<float> lsnrs;
    // With a limit of 0 dB the output equals the input sample for sample, with no delay, each hop
    // reports 35 and the encoder never runs.
    EXPECT_EQ(test::runFrames(*network, input, &lsnrs), input);
    EXPECT_EQ(lsnrs, std::vector<float>(10, 35.0f));
    EXPECT_EQ(script->encoderRuns, 0);
}

TEST(PerFrame, SilentHopCounter) {
    const std::vector<float> silence(480, 0.0f), loud = test::whiteNoise(480, 0.2f);
    std::vector<float> out(480);
    const auto firstZeroedHop = [&](df::DfNetwork& network, int limit) {
        for (int hop = 1; hop <= limit; ++hop) {
            // Prefilling with 1.0 makes a zeroed hop distinguishable from one that was never
            // written.
            std::fill(out.begin(), out.end(), 1.0f);
            // A zeroed hop reports -15 as its lsnr.
            if (network.process(silence, out) == -15.0f) {
                EXPECT_EQ(test::power(out), 0.0);
                return hop;
            }
        }
        return 0;
    };

    // No gains (lsnr above the maximum): each silent hop counts twice; the fourth is zeroed.
    auto script = std::make_shared<test::NetScript>();
    script->lsnr = 40.0f;
    auto network = test::scriptedNetwork(script);
    // Zero means the limit passed without any hop being zeroed.
    EXPECT_EQ(firstZeroedHop(*network, 10), 4);
    // Frozen while zeroed: no network runs until a hop with energy arrives and resets the counter.
    const int runs = script->encoderRuns;
    firstZeroedHop(*network, 5);
    EXPECT_EQ(script->encoderRuns, runs);
    network->process(loud, out);
    EXPECT_EQ(script->encoderRuns, runs + 1);
    // The loud hop resets the counter, then raises it by one because the scripted lsnr still
    // produces no gains.
    EXPECT_EQ(network->silentHops(), 1u); // reset, then raised once for the hop without gains
    // Starting from 1 rather than 0, the third silent hop is now zeroed instead of the fourth.
    EXPECT_EQ(firstZeroedHop(*network, 10), 3);

    // Gains (including the zero mask below the minimum) reset it: silence is never zeroed.
    for (float lsnr : {0.0f, -20.0f}) {
        auto gained = std::make_shared<test::NetScript>();
        gained->lsnr = lsnr;
        auto net = test::scriptedNetwork(gained);
        // Zero means no hop in 20 was zeroed.
        EXPECT_EQ(firstZeroedHop(*net, 20), 0) << lsnr;
    }

    // With the reduction switched off no network runs: the sixth silent hop is the first zeroed.
    df::DfNetworkOptions off;
    off.attenuationLimitDb = 0.0f;
    EXPECT_EQ(firstZeroedHop(*test::scriptedNetwork(script, off), 10), 6);
}

TEST(PerFrame, EncoderGetsNormalisedFeaturesInPlanarLayout) {
    auto script = std::make_shared<test::NetScript>();
    auto network = test::scriptedNetwork(script);
    // Built with the same sizes as the configuration, this DFState sees the same frames as the
    // network, so its normalisation states stay in step with the network's.
    df::DFState reference(48000, 960, 480, 32, 2);
    reference.initNormStates(96);
    const auto input = test::whiteNoise(480 * 3, 0.2f);
    std::vector<float> out(480), erb(32);
    std::vector<df::Complex> spectrum(481);
    for (std::size_t hop = 0; hop < 3; ++hop) {
        const auto frame = std::span(input).subspan(hop * 480, 480);
        network->process(frame, out);
        reference.analysis(frame, spectrum);
        reference.featErb(spectrum, 0.99f, erb);
        std::vector<df::Complex> low(spectrum.begin(), spectrum.begin() + 96);
        reference.normSpec(low, 0.99f);
        // 96 complex bins give 192 floats: all real parts first, then all imaginary parts.
        ASSERT_EQ(script->lastFeatSpec.size(), 192u);
        for (std::size_t k = 0; k < 96; ++k) {
            EXPECT_FLOAT_EQ(script->lastFeatSpec[k], low[k].real());
            EXPECT_FLOAT_EQ(script->lastFeatSpec[96 + k], low[k].imag());
        }
        // ERB features must match exactly, not only to float tolerance.
        EXPECT_EQ(script->lastFeatErb, erb);
    }
}
