#include "PinkNoise.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "TestSupport.hpp"
#include "TestValues.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <cmath>
#include <ebur128.h>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace oskel;

namespace {

using oskel::test::rate;

std::vector<float> sineFor(double frequency, double amplitude, double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate + 0.3));
    return out;
}

// Pink noise (Paul Kellet's filter) scaled to the given RMS.
std::vector<float> pinkNoise(double rms, double seconds, unsigned seed) {
    return test::scaledToRms(test::kelletPink(static_cast<std::size_t>(seconds * rate), seed), rms);
}

// Brown noise: leaky integral of white noise, scaled to the given RMS.
std::vector<float> brownNoise(double rms, double seconds, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> white(0, 1);
    std::vector<double> y(static_cast<std::size_t>(seconds * rate));
    double s = 0;
    for (double& v : y)
        v = s = 0.998 * s + white(random);
    return test::scaledToRms(y, rms);
}

std::vector<float> silence(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * rate));
}

std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 10 ms fades at both ends, so a true-peak meter does not see the ringing of an abrupt start.
std::vector<float> faded(std::vector<float> x) {
    const std::size_t n = std::min<std::size_t>(480, x.size() / 2);
    for (std::size_t i = 0; i < n; ++i) {
        const auto g = static_cast<float>(static_cast<double>(i) / static_cast<double>(n));
        x[i] *= g;
        x[x.size() - 1 - i] *= g;
    }
    return x;
}

struct Reference {
    double loudness;
    double truePeakDB;
};

// libebur128's integrated loudness and 4x true peak.
Reference ebur128(const std::vector<float>& x) {
    ebur128_state* state = ebur128_init(1, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(state, x.data(), x.size());
    Reference r{};
    ebur128_loudness_global(state, &r.loudness);
    double peak = 0;
    ebur128_true_peak(state, 0, &peak);
    r.truePeakDB = 20 * std::log10(peak);
    ebur128_destroy(&state);
    return r;
}

// BS.1770 loudness of one block covering everything (the only block of input under 400 ms).
double oneBlockLoudness(const std::vector<float>& x) {
    struct Section {
        double b0, b1, b2, a1, a2, z1 = 0, z2 = 0;
        double operator()(double v) {
            const double y = b0 * v + z1;
            z1 = z2 + b1 * v - a1 * y;
            z2 = b2 * v - a2 * y;
            return y;
        }
    };
    Section shelf{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585};
    Section high{1, -2, 1, -1.99004745483398, 0.99007225036621};
    double sum = 0;
    for (float v : x) {
        const double y = high(shelf(v));
        sum += y * y;
    }
    return 10 * std::log10(sum / static_cast<double>(x.size())) - 0.691;
}

struct JudgedSignal {
    std::string name;
    std::vector<float> samples;
};

std::vector<JudgedSignal> judgedSignals() {
    std::vector<JudgedSignal> signals;
    for (double frequency : {100.0, 997.0, 5000.0, 12000.0})
        for (double amplitude : {1.0, 0.1, 0.003})
            signals.push_back({"sine " + std::to_string(frequency) + " Hz at " + std::to_string(amplitude),
                               sineFor(frequency, amplitude, 1.5)});
    signals.push_back({"pink noise", pinkNoise(0.05, 3, 1)});
    signals.push_back({"quiet pink noise", pinkNoise(0.001, 3, 2)});
    signals.push_back({"brown noise", brownNoise(0.1, 3, 3)});
    // The relative gate drops the quiet stretch; the absolute gate drops the near-silent one and the silence.
    signals.push_back({"loud and quiet stretches", join({pinkNoise(0.1, 3, 4), pinkNoise(0.005, 4, 5),
                                                         pinkNoise(0.00005, 3, 6), silence(10)})});
    signals.push_back({"noise after a long silence", join({silence(15), pinkNoise(0.03, 2, 7), silence(5)})});
    signals.push_back({"just over one block", sineFor(1000, 0.5, 0.41)});
    signals.push_back({"a length off the block grid", sineFor(440, 0.2, 2.4567)});
    const auto speech = test::synthesizeSpeech(
        "Loudness is measured over the voice. Pauses, like this one, are gated out. Then the voice returns.");
    if (!speech.empty()) {
        signals.push_back({"generated speech", speech});
        signals.push_back({"speech with pauses",
                           join({silence(2), speech, silence(3), speech, silence(6), speech, silence(1)})});
        std::vector<float> noisy = join({silence(2), speech, silence(4), speech});
        const auto hiss = pinkNoise(0.002, static_cast<double>(noisy.size()) / rate + 0.001, 8);
        for (std::size_t i = 0; i < noisy.size(); ++i)
            noisy[i] += hiss[i];
        signals.push_back({"speech with pauses over hiss", noisy});
    }
    return signals;
}

} // namespace

TEST(IntegratedLoudness, AgreesWithLibebur128) {
    for (const auto& signal : judgedSignals()) {
        SCOPED_TRACE(signal.name);
        const auto ours = IntegratedLoudness::measure(signal.samples);
        ASSERT_TRUE(ours.has_value());
        EXPECT_NEAR(*ours, ebur128(signal.samples).loudness, 0.05);
    }
}

TEST(IntegratedLoudness, KnownLevelsAndUnmeasurableInput) {
    EXPECT_NEAR(*IntegratedLoudness::measure(sineFor(1000, 1.0, 2)), -3.0, 0.05);
    EXPECT_NEAR(*IntegratedLoudness::measure(sineFor(1000, 0.1, 2)), -23.0, 0.05);
    EXPECT_FALSE(IntegratedLoudness::measure({}).has_value());
    EXPECT_FALSE(IntegratedLoudness::measure(silence(3)).has_value());
    // Everything under the absolute gate.
    EXPECT_FALSE(IntegratedLoudness::measure(sineFor(1000, 0.0001, 3)).has_value());
}

// Deliberately unlike BS.1770, which gives no value for less than one 400 ms block: such input is measured as
// one block covering all of it (libebur128 reports -inf there).
TEST(IntegratedLoudness, InputShorterThanOneBlockIsOneBlock) {
    for (double seconds : {1.0 / rate, 100.0 / rate, 0.1, 0.25, 19'199.0 / rate}) {
        SCOPED_TRACE(seconds);
        const auto x = sineFor(1000, 0.3, seconds);
        ASSERT_TRUE(IntegratedLoudness::measure(x).has_value());
        EXPECT_NEAR(*IntegratedLoudness::measure(x), oneBlockLoudness(x), 1e-9);
        EXPECT_TRUE(std::isinf(ebur128(x).loudness));
    }
}

// The AVX2 path runs the K-weighting eight samples at a time in block form; the plain path runs both stages
// sample by sample. Lengths off the eight-sample grid and long silences are among the signals.
TEST(IntegratedLoudness, BlockFormAndSampleBySampleWeightingAgree) {
    if (!IntegratedLoudness::detail::haveAvx2Fma()) GTEST_SKIP() << "no AVX2/FMA on this machine";
    for (const auto& signal : judgedSignals()) {
        SCOPED_TRACE(signal.name);
        const auto block = IntegratedLoudness::measure(signal.samples);
        IntegratedLoudness::detail::useAvx2(false);
        const auto plain = IntegratedLoudness::measure(signal.samples);
        IntegratedLoudness::detail::useAvx2(true);
        ASSERT_TRUE(block.has_value() && plain.has_value());
        EXPECT_NEAR(*block, *plain, 1e-9);
    }
}

TEST(IntegratedLoudness, SamplesThatAreNotFiniteMeasureAsSilence) {
    auto x = pinkNoise(0.05, 3, 9);
    auto zeroed = x;
    zeroed[1000] = zeroed[50'000] = 0;
    x[1000] = std::nanf("");
    x[50'000] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(IntegratedLoudness::measure(x), IntegratedLoudness::measure(zeroed));

    const auto out = IntegratedLoudness::normalize(x, -20);
    for (float y : out)
        ASSERT_TRUE(std::isfinite(y));
    EXPECT_EQ(out[1000], 0.0f);
}

// Each way through normalising stops at once on a stopped token; a token that is never stopped changes
// nothing. Sound with samples that are not finite comes out as the same sound with silence there.
TEST(IntegratedLoudness, AStopEndsNormalisingWhicheverWayItGoes) {
    const auto quiet = pinkNoise(0.01, 3, 4);
    auto damaged = quiet, zeroed = quiet;
    damaged[rate] = std::nanf("");
    damaged[2 * rate] = -std::numeric_limits<float>::infinity();
    zeroed[rate] = zeroed[2 * rate] = 0;
    const struct {
        const char* what;
        const std::vector<float>& input;
        double target;
        std::vector<float> expected;
    } rows[]{
        {"a gain alone", quiet, -30, IntegratedLoudness::normalize(quiet, -30)},
        {"through the limiter", quiet, -8, IntegratedLoudness::normalize(quiet, -8)},
        {"samples that are not finite", damaged, -8, IntegratedLoudness::normalize(zeroed, -8)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::stop_source stop;
        EXPECT_EQ(IntegratedLoudness::normalize(row.input, row.target, stop.get_token()), row.expected);
        stop.request_stop();
        EXPECT_THROW(IntegratedLoudness::normalize(row.input, row.target, stop.get_token()), Cancelled);
    }
}

TEST(IntegratedLoudness, NormalizeMeetsTargetUnderTheTruePeakCeiling) {
    int limited = 0;
    for (const auto& signal : judgedSignals()) {
        const auto input = faded(signal.samples);
        const auto loudness = IntegratedLoudness::measure(input);
        ASSERT_TRUE(loudness.has_value());
        const auto peaks = TruePeak::envelope(input);
        const double peak = *std::max_element(peaks.begin(), peaks.end());
        // The loudest this sound can be made: +18 dB at most, through the limiter.
        const auto loudest = [&] {
            return *IntegratedLoudness::measure(
                PeakLimiter::apply(input, peaks, std::pow(10, 18.0 / 20), IntegratedLoudness::ceiling));
        };
        for (double target : {-14.0, -23.0}) {
            if (target - *loudness < -24) continue;
            SCOPED_TRACE(signal.name + " to " + std::to_string(target));
            const auto out = IntegratedLoudness::normalize(input, target);
            ASSERT_EQ(out.size(), input.size());
            const Reference judged = ebur128(out);
            if (std::fabs(judged.loudness - target) > 0.1) {
                // Only acceptable when the target is out of reach; then the result is as loud as it goes.
                EXPECT_TRUE(target - *loudness > 18 || loudest() < target) << judged.loudness;
                EXPECT_LT(judged.loudness, target);
            }
            EXPECT_LE(judged.truePeakDB, -1.0 + 0.1);
            for (float y : out)
                ASSERT_LE(std::fabs(y), IntegratedLoudness::ceiling);
            limited += std::pow(10, (target - *loudness) / 20) * peak > IntegratedLoudness::ceiling;
        }
    }
    EXPECT_GT(limited, 5); // the limiter path is well exercised
}

TEST(IntegratedLoudness, NormalizeGainPaths) {
    // Quiet sound that stays under the ceiling: a pure gain, limited to +18 and -24 dB.
    struct Row {
        std::vector<float> input;
        double offsetDB, gainDB; // target relative to the measured loudness, and the gain expected
    };
    const auto quiet = sineFor(1000, 0.001, 1); // about -63 LUFS
    const auto loud = sineFor(1000, 0.5, 1);    // about -9 LUFS
    const Row rows[] = {{quiet, 10, 10}, {quiet, 30, 18}, {loud, -30, -24}, {loud, -3, -3}};
    for (const auto& row : rows) {
        const double target = *IntegratedLoudness::measure(row.input) + row.offsetDB;
        const auto out = IntegratedLoudness::normalize(row.input, target);
        const double gain = std::pow(10, row.gainDB / 20);
        ASSERT_EQ(out.size(), row.input.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], static_cast<float>(row.input[i] * gain), 1e-7f)
                << row.offsetDB << " at " << i;
    }

    // Unchanged: no target, a target that is not finite, empty input, silence.
    const auto noise = pinkNoise(0.05, 1, 10);
    EXPECT_EQ(IntegratedLoudness::normalize(noise, std::nullopt), noise);
    EXPECT_EQ(IntegratedLoudness::normalize(noise, std::nan("")), noise);
    EXPECT_EQ(IntegratedLoudness::normalize(noise, INFINITY), noise);
    EXPECT_TRUE(IntegratedLoudness::normalize({}, -16).empty());
    EXPECT_EQ(IntegratedLoudness::normalize(silence(1), -16), silence(1));
}

TEST(IntegratedLoudness, InterSamplePeaksEngageTheLimiter) {
    // A quarter-rate sine sampled at ±0.7071 only: its true peak is 1.0.
    std::vector<float> x(rate * 2);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = (i % 4 < 2 ? 1 : -1) * 0.70710678f;
    const auto envelope = TruePeak::envelope(x);
    EXPECT_GT(envelope[rate], 0.95f);
    EXPECT_NEAR(ebur128(faded(x)).truePeakDB, 0, 0.1);

    // A target 0.5 dB down needs no limiting by its samples, but the true peak would pass the ceiling: the
    // limiter holds it at -1 dBTP, as loud as this tone can be made.
    const auto input = faded(x);
    const double loudness = *IntegratedLoudness::measure(input);
    const auto out = IntegratedLoudness::normalize(input, loudness - 0.5);
    EXPECT_NEAR(std::fabs(out[rate]), 0.70710678 * IntegratedLoudness::ceiling, 1e-3);
    const Reference judged = ebur128(out);
    EXPECT_LE(judged.truePeakDB, -0.9);
    EXPECT_NEAR(judged.loudness, loudness - 1, 0.1);
}

TEST(TruePeak, InterpolatesBandLimitedSound) {
    const auto& c = TruePeak::coefficients();
    for (const auto& phase : c) {
        double sum = 0;
        for (double v : phase)
            sum += v;
        EXPECT_NEAR(sum, 1, 1e-12);
    }
    for (int l = 0; l < 12; ++l) {
        EXPECT_NEAR(c[0][l], c[2][11 - l], 1e-15); // 0.25 and 0.75 mirror each other
        EXPECT_NEAR(c[1][l], c[1][11 - l], 1e-15); // the half-way phase is symmetric
    }
    // A slow sine's envelope follows its magnitude between the samples.
    const double frequency = 1000;
    const auto x = sineFor(frequency, 0.8, 0.1);
    const auto envelope = TruePeak::envelope(x);
    ASSERT_EQ(envelope.size(), x.size());
    for (std::size_t i = 100; i + 100 < x.size(); ++i) {
        double truth = 0;
        for (double t : {-0.75, -0.5, -0.25, 0.0, 0.25, 0.5, 0.75})
            truth = std::max(
                truth, std::fabs(0.8 * std::sin(2 * std::numbers::pi * frequency * (i + t) / rate + 0.3)));
        ASSERT_NEAR(envelope[i], truth, 2e-3) << i;
        ASSERT_GE(envelope[i], std::fabs(x[i]));
    }
    EXPECT_TRUE(TruePeak::envelope({}).empty());
    const std::vector<float> withNaN{0.5f, std::nanf(""), 0.5f};
    for (float v : TruePeak::envelope(withNaN))
        EXPECT_FALSE(std::isnan(v));
}

// The limiter step by step as described: the lowest gain needed over the last 240 steps, a release toward 1
// held under it, and the 240-step average of that, applied 478 steps late.
std::vector<float> straightforwardLimiter(const std::vector<float>& x, const std::vector<float>& peaks,
                                          double gain, double ceiling) {
    const std::ptrdiff_t L = PeakLimiter::lookAhead, count = static_cast<std::ptrdiff_t>(x.size());
    std::vector<double> needed(static_cast<std::size_t>(count + 2 * L), 1.0), smoothed(needed.size(), 1.0);
    for (std::ptrdiff_t k = 0; k < count; ++k)
        if (gain * peaks[k] > ceiling) needed[k + L - 1] = ceiling / (gain * peaks[k]);
    std::vector<float> out(x.size());
    double s = 1;
    for (std::ptrdiff_t i = 0; i < count + 2 * L - 2; ++i) {
        double lowest = 1;
        for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(0, i - L + 1); j <= i; ++j)
            lowest = std::min(lowest, needed[j]);
        s = std::min(s + (1 - s) * PeakLimiter::release, lowest);
        smoothed[i] = s;
        if (const std::ptrdiff_t n = i - (2 * L - 2); n >= 0) {
            double sum = 0;
            for (std::ptrdiff_t j = i - L + 1; j <= i; ++j)
                sum += smoothed[j];
            out[n] = static_cast<float>(sum / L * gain * x[n]);
        }
    }
    return out;
}

TEST(PeakLimiter, MatchesAStraightforwardLimiter) {
    // Noise bursts driven 12 dB into the ceiling, with quiet stretches the gain recovers in.
    auto x = pinkNoise(0.1, 2, 11);
    for (std::size_t i = 0; i < x.size(); ++i)
        if ((i / 12'000) % 4 == 3) x[i] *= 0.05f;
    const auto peaks = TruePeak::envelope(x);
    const double gain = 4;
    const auto expected = straightforwardLimiter(x, peaks, gain, IntegratedLoudness::ceiling);
    std::vector<float> emitted(x.size(), NAN);
    PeakLimiter::run(x, peaks, gain, IntegratedLoudness::ceiling,
                     [&](std::ptrdiff_t n, float v) { emitted[static_cast<std::size_t>(n)] = v; });
    double lowestGain = 1;
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_NEAR(emitted[i], expected[i], 1e-6) << i;
        if (std::fabs(x[i]) > 1e-3) lowestGain = std::min(lowestGain, expected[i] / (gain * x[i]));
    }
    EXPECT_LT(lowestGain, 0.5); // the limiter worked hard
}

TEST(PeakLimiter, LimitsAheadOfThePeakWithoutDelay) {
    auto x = sineFor(200, 0.5, 1);
    x[24'000] = 2.0f;
    const auto peaks = TruePeak::envelope(x);
    const double ceiling = IntegratedLoudness::ceiling;

    // Nothing to limit: the input comes back as it was.
    const auto calm = sineFor(200, 0.5, 1);
    EXPECT_EQ(PeakLimiter::apply(calm, TruePeak::envelope(calm), 1, ceiling), calm);

    std::vector<float> emitted(x.size(), NAN);
    std::ptrdiff_t expected = 0;
    PeakLimiter::run(x, peaks, 1.0, ceiling, [&](std::ptrdiff_t n, float v) {
        ASSERT_EQ(n, expected++);
        emitted[static_cast<std::size_t>(n)] = v;
    });
    EXPECT_EQ(expected, static_cast<std::ptrdiff_t>(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_LE(std::fabs(emitted[i]), ceiling * (1 + 1e-6)) << i;
    // The gain starts falling at most 2 x 240 samples ahead of the peak, and the peak itself is at the
    // ceiling.
    for (std::size_t i = 0; i < 24'000 - 478; ++i)
        ASSERT_EQ(emitted[i], x[i]) << i;
    EXPECT_NEAR(emitted[24'000], ceiling, 0.02);
    EXPECT_EQ(PeakLimiter::apply(x, peaks, 1.0, ceiling), emitted);
    EXPECT_NEAR(PeakLimiter::release, 1 - std::exp(-1 / (0.08 * 48'000)), 1e-18);
}

// Every vector form of the limiter against the step-by-step one: heavy limiting, a long release after it
// (down to where the reduction is dropped), lengths under one stretch and off the eight-step grid. The forms
// round alike, so they agree with each other exactly.
TEST(PeakLimiter, EveryVectorPathMatchesTheStraightforwardLimiter) {
    auto bursts = pinkNoise(0.1, 1.5, 12);
    for (std::size_t i = 0; i < bursts.size(); ++i)
        if ((i / 9'000) % 3 == 2) bursts[i] *= 0.02f;
    const auto release = join({pinkNoise(0.2, 0.5, 13), pinkNoise(0.001, 4.5, 14)});
    const struct {
        std::string name;
        std::vector<float> x;
        double gain;
    } cases[] = {{"bursts", bursts, 6},
                 {"release", release, 3},
                 {"one sample", {0.9f}, 2},
                 {"under one stretch", sineFor(3000, 0.8, 701.0 / rate), 1.5},
                 {"off the grid", sineFor(150, 0.7, 12'347.0 / rate), 2}};
    const auto paths = PeakLimiter::detail::availablePaths();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto peaks = TruePeak::envelope(c.x);
        const auto expected = straightforwardLimiter(c.x, peaks, c.gain, IntegratedLoudness::ceiling);
        std::vector<float> first;
        for (const auto path : paths) {
            SCOPED_TRACE(static_cast<int>(path));
            PeakLimiter::detail::usePath(path);
            std::vector<float> emitted(c.x.size(), NAN);
            PeakLimiter::run(c.x, peaks, c.gain, IntegratedLoudness::ceiling,
                             [&](std::ptrdiff_t n, float v) { emitted[static_cast<std::size_t>(n)] = v; });
            for (std::size_t i = 0; i < c.x.size(); ++i)
                ASSERT_NEAR(emitted[i], expected[i], 1e-6) << i;
            if (first.empty()) first = emitted;
            EXPECT_EQ(emitted, first);
        }
        PeakLimiter::detail::usePath(paths.back());
    }
    EXPECT_GE(paths.size(), 1u);
}

// Normalising meters each candidate while limiting, piece by piece, with the peaks taken as their highest
// over the look-ahead: the same loudness, to the bit, as limiting everything and then measuring it, and the
// same clamped sound, on every vector path.
TEST(IntegratedLoudness, LimitedLoudnessWhileLimitingEqualsLimitingThenMeasuring) {
    for (double seconds : {0.2, 0.9, 1.6, 3.37}) { // 1.6 s is one metering piece
        SCOPED_TRACE(seconds);
        const auto x = pinkNoise(0.1, seconds, 15);
        const auto peaks = TruePeak::envelope(x);
        const double gain = 3;
        std::vector<float> unclamped(x.size());
        PeakLimiter::run(x, peaks, gain, IntegratedLoudness::ceiling,
                         [&](std::ptrdiff_t n, float v) { unclamped[static_cast<std::size_t>(n)] = v; });
        const auto expected = IntegratedLoudness::measure(unclamped);
        const auto clamped = PeakLimiter::apply(x, peaks, gain, IntegratedLoudness::ceiling);
        const auto paths = PeakLimiter::detail::availablePaths();
        for (const auto path : paths) {
            SCOPED_TRACE(static_cast<int>(path));
            PeakLimiter::detail::usePath(path);
            std::vector<float> out(x.size());
            const auto loudness = IntegratedLoudness::detail::limitedLoudness(x, peaks, gain, out);
            ASSERT_TRUE(loudness.has_value());
            EXPECT_EQ(loudness, expected);
            EXPECT_EQ(out, clamped);
        }
        PeakLimiter::detail::usePath(paths.back());
    }
}

// Where no gain up to +18 dB could take the envelope to the ceiling, normalising does not work it out: the
// result is the same, to the bit, across loud, soft and silent stretches and pure-gain, limited and
// out-of-reach targets.
TEST(IntegratedLoudness, NormalizeSkipsQuietEnvelopesWithoutChangingTheResult) {
    const auto x = join({pinkNoise(0.2, 2, 16), pinkNoise(0.003, 3, 17), silence(1), sineFor(700, 0.05, 2),
                         pinkNoise(0.0005, 2.5, 18), pinkNoise(0.1, 1.7, 19)});
    const auto quiet = join({pinkNoise(0.001, 3, 20), silence(0.5), pinkNoise(0.002, 2, 21)});
    for (const auto& [input, targets] : {std::pair{x, std::vector{-30.0, -16.0, -10.0, -3.0}},
                                         std::pair{quiet, std::vector{-40.0, -14.0}}}) {
        for (double target : targets) {
            SCOPED_TRACE(target);
            const auto skipping = IntegratedLoudness::normalize(input, target);
            IntegratedLoudness::detail::skipQuietEnvelopes(false);
            const auto exact = IntegratedLoudness::normalize(input, target);
            IntegratedLoudness::detail::skipQuietEnvelopes(true);
            EXPECT_EQ(skipping, exact);
        }
    }
}

// Sound shorter than the limiter's look-ahead (and than one envelope chunk), driven into the limiter.
TEST(IntegratedLoudness, NormalizeLimitsSoundShorterThanTheLookAhead) {
    for (std::size_t length : {1u, 7u, 239u, 300u}) {
        SCOPED_TRACE(length);
        const auto x = sineFor(3000, 0.9, static_cast<double>(length) / rate);
        const auto out = IntegratedLoudness::normalize(x, -5);
        ASSERT_EQ(out.size(), x.size());
        for (float y : out)
            ASSERT_LE(std::fabs(y), IntegratedLoudness::ceiling);
        std::vector<float> unclamped(x.size());
        const auto peaks = TruePeak::envelope(x);
        std::vector<float> fused(x.size());
        const auto loudness = IntegratedLoudness::detail::limitedLoudness(x, peaks, 4, fused);
        EXPECT_EQ(fused, PeakLimiter::apply(x, peaks, 4, IntegratedLoudness::ceiling));
        PeakLimiter::run(x, peaks, 4, IntegratedLoudness::ceiling,
                         [&](std::ptrdiff_t n, float v) { unclamped[static_cast<std::size_t>(n)] = v; });
        EXPECT_EQ(loudness, IntegratedLoudness::measure(unclamped));
    }
}
