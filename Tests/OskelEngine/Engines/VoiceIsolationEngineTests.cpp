/*
 * Tests voice isolation at two levels: the renderAligned helper driven by a DelayLine, and the
 * full VoiceIsolationEngine. renderAligned pads the input by the given delay and renders it in
 * slices of up to 4096 frames. It drops the leading delay frames, reports progress after each
 * slice and checks for cancellation before each slice. The engine tests check that output keeps
 * the input length, lines up with the input, lowers noise, reads non-finite input as zero and
 * gives the same result on concurrent calls. Speech-based checks skip themselves when
 * synthesizeSpeech returns nothing.
 */
#include "Engines/VoiceIsolationEngine.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <iostream>
#include <limits>
#include <thread>

using namespace oskel;
using voice_isolation::renderAligned;

namespace {

constexpr std::size_t isolationRate = VoiceIsolationEngine::sampleRate;
// Engine's fixed delay in frames; the expected progress fractions below divide by n plus this.
constexpr std::size_t latency = VoiceIsolationEngine::latencyFrames;

// Uniform white noise in [-0.03, 0.03), the same on every run (xorshift64).
std::vector<float> seededNoise(std::size_t count, std::uint64_t state = 0x2545F4914F6CDD1DULL) {
    // Shifts 13, 7, 17 give the xorshift64 step; the top 24 bits of the state, divided by 2^24,
    // land in [0, 1), and v + v - 1 maps that to [-1, 1) before scaling by 0.03.
    std::vector<float> out(count);
    for (float& sample : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        float v = static_cast<float>(state >> 40) / 16777216.0f;
        sample = (v + v - 1.0f) * 0.03f;
    }
    return out;
}

// Root mean square over the half-open range [from, to); callers must pass to > from.
double rmsBetween(std::span<const float> v, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(v[i]) * v[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

double reductionDB(std::span<const float> in, std::span<const float> out, std::size_t from, std::size_t to) {
    // Input RMS over output RMS in dB, so an output at a tenth of the input's level gives 20 dB;
    // the 1e-9 floor keeps a silent output from dividing by zero.
    return 20 * std::log10(rmsBetween(in, from, to) / std::max(rmsBetween(out, from, to), 1e-9));
}

// The lag (signal behind reference, in samples) with the highest cross-correlation, within ±maxLag.
long bestLag(std::span<const float> reference, std::span<const float> signal, long maxLag) {
    long best = 0;
    double bestValue = -std::numeric_limits<double>::infinity();
    const long n = static_cast<long>(std::min(reference.size(), signal.size()));
    // A positive lag means signal trails reference; the strict > below keeps the most negative lag
    // on ties.
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0;
        // Only the overlap where both i and i + lag index inside the shorter length is summed.
        for (long i = std::max(0L, -lag); i < n && i + lag < n; ++i)
            sum += static_cast<double>(reference[i]) * signal[i + lag];
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

std::vector<float> preEmphasised(std::span<const float> v) {
    std::vector<float> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        out[i] = v[i] - (i > 0 ? 0.95f * v[i - 1] : 0.0f);
    return out;
}

// Scale-invariant signal-to-distortion ratio of `estimate` against `clean`, in dB.
double siSdr(std::span<const float> clean, std::span<const float> estimate) {
    double dot = 0, energy = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        dot += static_cast<double>(clean[i]) * estimate[i];
        energy += static_cast<double>(clean[i]) * clean[i];
    }
    // alpha projects estimate onto clean, so scaling estimate by any nonzero factor leaves the
    // ratio unchanged; clean must not be all zeros.
    double alpha = dot / energy, target = 0, residual = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        double t = alpha * clean[i];
        target += t * t;
        residual += (estimate[i] - t) * (estimate[i] - t);
    }
    return 10 * std::log10(target / residual);
}

// A stand-in for the suppressor: a pure delay of `delay` frames over the padded input, recording the
// size of every slice it is asked for.
struct DelayLine {
    std::span<const float> input;
    std::size_t delay;
    // Counts frames across calls, so consecutive slices continue where the last one stopped.
    std::size_t position = 0;
    std::vector<std::size_t> slices;

    void operator()(std::span<float> out) {
        slices.push_back(out.size());
        for (float& sample : out) {
            std::size_t source = position++;
            // Frames before `delay` and past the end of the input come out as zero.
            sample = source >= delay && source - delay < input.size() ? input[source - delay] : 0.0f;
        }
    }
};

std::vector<float> isolationRamp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(i % 1000) / 1000.0f;
    return v;
}

} // namespace

TEST(VoiceIsolationSlices, PadsRendersInSlicesAndDropsTheDelay) {
    struct Case {
        std::size_t n;
        std::size_t delay;
        std::vector<std::size_t> slices;
    };
    // Expected slices are (n + delay) cut into 4096s: 10000 + 480 = 10480 gives 4096, 4096, 2288,
    // and 1 + 334 gives one slice of 335.
    const Case cases[] = {
        {10000, 0, {4096, 4096, 1808}}, {10000, 480, {4096, 4096, 2288}}, {4096, 0, {4096}}, {1, 334, {335}},
        {8192, 1, {4096, 4096, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "n=" << c.n << " delay=" << c.delay);
        auto input = isolationRamp(c.n);
        // Passed through std::ref below, so the slices recorded during rendering are the ones this
        // test reads back.
        DelayLine line{input, c.delay, 0, {}};
        std::vector<double> progress;
        auto out =
            renderAligned(input, c.delay, std::ref(line), [&](double f) { progress.push_back(f); }, {});
        EXPECT_EQ(out, input); // a pure delay comes back exactly aligned
        EXPECT_EQ(line.slices, c.slices);
        ASSERT_EQ(progress.size(), c.slices.size());
        std::size_t rendered = 0;
        for (std::size_t i = 0; i < progress.size(); ++i) {
            rendered += c.slices[i];
            // After each slice, progress is frames rendered over n + delay, counting the padding.
            EXPECT_DOUBLE_EQ(progress[i], static_cast<double>(rendered) / static_cast<double>(c.n + c.delay));
        }
        EXPECT_EQ(progress.back(), 1.0);
    }
    // The worked example's values.
    auto input = isolationRamp(10000);
    DelayLine line{input, 0, 0, {}};
    std::vector<double> progress;
    renderAligned(input, 0, std::ref(line), [&](double f) { progress.push_back(f); }, {});
    // With no delay, the fractions are 4096/10000 and 8192/10000, then exactly 1.
    EXPECT_EQ(progress, (std::vector<double>{0.4096, 0.8192, 1.0}));
}

TEST(VoiceIsolationSlices, NonFiniteRenderedSoundFails) {
    auto input = isolationRamp(9000);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        // The first, a middle and the last frame kept.
        for (std::size_t at : {std::size_t{100}, std::size_t{5000}, std::size_t{9000 + 99}}) {
            SCOPED_TRACE(::testing::Message() << bad << " at " << at);
            DelayLine line{input, 100, 0, {}};
            // Tracks the padded frame offset of each slice so `at` can be hit whichever slice
            // holds it.
            std::size_t position = 0;
            auto render = [&](std::span<float> out) {
                line(out);
                if (at >= position && at < position + out.size()) out[at - position] = bad;
                position += out.size();
            };
            try {
                renderAligned(input, 100, render, {}, {});
                FAIL() << "no error";
            } catch (const EngineError& e) {
                EXPECT_EQ(e.kind(), EngineError::Case::couldNotStart);
            }
        }
    }
    // Inside the dropped delay it is never part of the result.
    DelayLine line{input, 100, 0, {}};
    auto render = [&](std::span<float> out) {
        // Only the first slice's frame 0 is poisoned; it lies inside the 100 dropped frames.
        bool first = line.slices.empty();
        line(out);
        if (first) out[0] = std::numeric_limits<float>::quiet_NaN();
    };
    EXPECT_EQ(renderAligned(input, 100, render, {}, {}), input);
}

TEST(VoiceIsolationSlices, CancelsBeforeEachSlice) {
    auto input = isolationRamp(20000);
    std::stop_source stop;
    // Stop is requested before the call, so not even the first slice may be rendered.
    stop.request_stop();
    DelayLine untouched{input, 0, 0, {}};
    EXPECT_THROW(renderAligned(input, 0, std::ref(untouched), {}, stop.get_token()), Cancelled);
    EXPECT_TRUE(untouched.slices.empty());

    std::stop_source later;
    DelayLine line{input, 0, 0, {}};
    auto cancelAfterTwo = [&](double f) {
        // Progress after slice one is 4096/20000 = 0.2048 and after slice two 0.4096, so the stop
        // lands after the second slice and the third is never rendered.
        if (f > 0.4) later.request_stop();
    };
    EXPECT_THROW(renderAligned(input, 0, std::ref(line), cancelAfterTwo, later.get_token()), Cancelled);
    EXPECT_EQ(line.slices.size(), 2u);
}

TEST(VoiceIsolationEngine, IsAvailableAndEmptyInputTouchesNothing) {
    EXPECT_TRUE(VoiceIsolationEngine::isAvailable());
    bool called = false;
    // Empty input gives empty output without a single progress report.
    EXPECT_TRUE(VoiceIsolationEngine().clean({}, [&](double) { called = true; }).empty());
    EXPECT_FALSE(called);
}

TEST(VoiceIsolationEngine, KeepsTheInputLengthAndReportsEachSlice) {
    auto noise = seededNoise(3 * isolationRate);
    for (std::size_t n : {std::size_t{1}, latency, std::size_t{480}, std::size_t{4096}, std::size_t{10000},
                          3 * isolationRate}) {
        SCOPED_TRACE(n);
        std::vector<double> progress;
        auto out =
            VoiceIsolationEngine().clean(std::span(noise).first(n), [&](double f) { progress.push_back(f); });
        ASSERT_EQ(out.size(), n);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0);
        // One report per slice: ceil((n + latency) / sliceFrames), so n = 1 gives one report and n
        // = 10000 gives three.
        EXPECT_EQ(progress.size(),
                  (n + latency + VoiceIsolationEngine::sliceFrames - 1) / VoiceIsolationEngine::sliceFrames);
        if (n == 10000) {
            EXPECT_EQ(progress, (std::vector<double>{4096.0 / 10334, 8192.0 / 10334, 1.0}));
        }
    }
}

TEST(VoiceIsolationEngine, LatencyConstantMatchesTheSuppressorsMeasuredDelay) {
    // On white noise: the delay at which the raw output best matches the input.
    auto noise = seededNoise(2 * isolationRate);
    std::vector<float> raw(noise.size());
    // Renders the raw suppressor over the whole input, without the padding and trimming the engine
    // adds.
    voice_isolation::Suppressor(noise).render(raw);
    // Compares the window starting half a `sampleRate` in, skipping where the suppressor has not
    // settled.
    auto settled = std::span<const float>(noise).subspan(isolationRate / 2, isolationRate / 2);
    auto rawSettled = std::span<const float>(raw).subspan(isolationRate / 2, isolationRate / 2);
    EXPECT_EQ(bestLag(settled, rawSettled, 1000), static_cast<long>(latency));

    // On a click in silence: where its peak comes out.
    std::vector<float> click(isolationRate, 0.0f);
    click[isolationRate / 2] = 0.5f;
    std::vector<float> rawClick(click.size());
    voice_isolation::Suppressor(click).render(rawClick);
    auto peak = std::max_element(rawClick.begin(), rawClick.end(),
                                 [](float a, float b) { return std::abs(a) < std::abs(b); });
    // The raw output's loudest sample sits exactly `latency` frames after the click.
    EXPECT_EQ(peak - rawClick.begin(), static_cast<long>(isolationRate / 2 + latency));
}

TEST(VoiceIsolationEngine, LinesUpWithTheInput) {
    std::vector<float> click(isolationRate, 0.0f);
    click[isolationRate / 2] = 0.5f;
    auto cleanedClick = VoiceIsolationEngine().clean(click);
    auto peak = std::max_element(cleanedClick.begin(), cleanedClick.end(),
                                 [](float a, float b) { return std::abs(a) < std::abs(b); });
    // After the engine removes its delay, the peak falls on the click's own frame, and it must
    // stay above 0.01 so it was not suppressed away.
    EXPECT_EQ(peak - cleanedClick.begin(), static_cast<long>(isolationRate / 2));
    EXPECT_GT(std::abs(*peak), 0.01f);

    auto speech = test::synthesizeSpeech("The quick brown fox jumps over the lazy dog.");
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    auto noisy = speech;
    auto noise = seededNoise(noisy.size(), 12345);
    for (std::size_t i = 0; i < noisy.size(); ++i)
        noisy[i] += noise[i] * 0.3f;
    auto cleaned = VoiceIsolationEngine().clean(noisy);
    // Below about 1 kHz the suppressor's phase lags a few samples more than its delay, which smears the
    // plain correlation of voiced speech by a sample; pre-emphasis weighs the bands as a click does.
    EXPECT_EQ(bestLag(preEmphasised(noisy), preEmphasised(cleaned), 400), 0);
    // Aligned both with the noisy input and the clean speech, within a search of ±400 frames.
    EXPECT_EQ(bestLag(preEmphasised(speech), preEmphasised(cleaned), 400), 0);
}

TEST(VoiceIsolationEngine, LowersNoise) {
    // The generated white noise, measured as the self-test does.
    auto noise = seededNoise(2 * isolationRate);
    auto cleaned = VoiceIsolationEngine().clean(noise);
    double whiteReduction = reductionDB(noise, cleaned, 24000, 91200);
    EXPECT_GT(whiteReduction, 15.0);

    // Speech between a second of noise before and after it, about 5 dB above the noise.
    auto speech = test::synthesizeSpeech("The quick brown fox jumps over the lazy dog.");
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    std::vector<float> clean(isolationRate, 0.0f);
    clean.insert(clean.end(), speech.begin(), speech.end());
    // Speech with `sampleRate` frames of silence before and after it.
    clean.resize(clean.size() + isolationRate, 0.0f);
    auto background = seededNoise(clean.size(), 777);
    std::vector<float> noisy(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i)
        noisy[i] = clean[i] + 3.0f * background[i];
    auto out = VoiceIsolationEngine().clean(noisy);

    // The trailing silence minus its first fifth, so the measured noise-only stretch excludes the
    // speech's decay.
    const std::size_t tailFrom = clean.size() - isolationRate + isolationRate / 5, tailTo = clean.size();
    double tailReduction = reductionDB(noisy, out, tailFrom, tailTo);
    double speechLevelChange =
        20 * std::log10(rmsBetween(out, isolationRate, isolationRate + speech.size()) /
                        rmsBetween(clean, isolationRate, isolationRate + speech.size()));
    double sdrBefore = siSdr(clean, noisy), sdrAfter = siSdr(clean, out);
    std::cout << "[ figures ] white noise " << whiteReduction << " dB; speech+noise: noise-only tail "
              << tailReduction << " dB, speech level " << speechLevelChange << " dB, SI-SDR " << sdrBefore
              << " -> " << sdrAfter << " dB\n";
    EXPECT_GT(tailReduction, 15.0);
    EXPECT_GT(speechLevelChange, -3.0);
    // SI-SDR against the clean signal must rise by more than 3 dB.
    EXPECT_GT(sdrAfter, sdrBefore + 3.0);
}

TEST(VoiceIsolationEngine, NonFiniteInputIsReadAsSilence) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        for (std::size_t at : {std::size_t{0}, std::size_t{12345}, std::size_t{19999}}) {
            auto input = seededNoise(20000);
            auto silent = input;
            input[at] = bad;
            silent[at] = 0.0f;
            // Replacing the bad sample with 0 must give an identical output, at the first, a
            // middle and the last frame.
            EXPECT_EQ(VoiceIsolationEngine().clean(input), VoiceIsolationEngine().clean(silent))
                << bad << " at " << at;
        }
    }
}

TEST(VoiceIsolationEngine, CancelsBetweenSlicesAndRunsCallsIndependently) {
    auto noise = seededNoise(isolationRate);
    std::stop_source stop;
    int slices = 0;
    auto cancelAtFirst = [&](double) {
        ++slices;
        // The stop is requested after the first slice's report, so exactly one slice runs before
        // Cancelled is thrown.
        stop.request_stop();
    };
    EXPECT_THROW(VoiceIsolationEngine().clean(noise, cancelAtFirst, stop.get_token()), Cancelled);
    EXPECT_EQ(slices, 1);

    // No state is shared: calls on several threads give the same result as one alone.
    auto alone = VoiceIsolationEngine().clean(noise);
    std::vector<std::vector<float>> results(3);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&] { result = VoiceIsolationEngine().clean(noise); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_EQ(result, alone);
}
