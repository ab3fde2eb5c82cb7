#include "Engines/FftwTransform.hpp"
#include "Engines/RoomReducer.hpp"
#include "FftwPlanner.hpp"
#include "TestSupport.hpp"
#include "TestValues.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace oskel;

namespace {

using oskel::test::rate;

std::vector<float> roomNoise(std::size_t count, float amplitude, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0, amplitude);
    std::vector<float> x(count);
    for (float& v : x)
        v = normal(random);
    return x;
}

double energy(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    double sum = 0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// A room: the direct sound, then exponentially decaying noise reaching -60 dB after rt60 seconds.
std::vector<float> roomResponse(double rt60) {
    const auto length = static_cast<std::size_t>(rt60 * rate);
    auto tail = roomNoise(length, 1, 99);
    std::vector<float> h(length, 0.0f);
    h[0] = 1;
    const auto start = static_cast<std::size_t>(0.005 * rate);
    for (std::size_t i = start; i < length; ++i)
        h[i] =
            static_cast<float>(0.04 * tail[i] * std::exp(-6.907755 * static_cast<double>(i) / (rt60 * rate)));
    return h;
}

// Linear convolution through one large transform.
std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
    const std::size_t needed = x.size() + h.size() - 1;
    int n = 2;
    while (static_cast<std::size_t>(n) < needed)
        n *= 2;
    FftwTransform transform(n);
    auto time = transform.time();
    std::fill(time.begin(), time.end(), 0.0f);
    std::copy(h.begin(), h.end(), time.begin());
    transform.forward();
    const std::vector<std::complex<float>> response(transform.spectrum().begin(), transform.spectrum().end());
    std::fill(time.begin(), time.end(), 0.0f);
    std::copy(x.begin(), x.end(), time.begin());
    transform.forward();
    auto spectrum = transform.spectrum();
    for (std::size_t k = 0; k < spectrum.size(); ++k)
        spectrum[k] *= response[k] / static_cast<float>(n);
    transform.inverse();
    return {time.begin(), time.begin() + static_cast<std::ptrdiff_t>(x.size())};
}

} // namespace

TEST(RoomReducer, PassesSoundThroughAtAmountZeroOrWhenShort) {
    const auto long_ = roomNoise(rate, 0.1f);
    const auto short_ = roomNoise(RoomReducer::shortestInput - 1, 0.1f);
    EXPECT_EQ(RoomReducer::reduce(long_, 0), long_);
    EXPECT_EQ(RoomReducer::reduce(long_, -1), long_);
    EXPECT_EQ(RoomReducer::reduce(long_, NAN), long_);
    EXPECT_EQ(RoomReducer::reduce(short_, 1), short_);
    EXPECT_TRUE(RoomReducer::reduce({}, 1).empty());
}

TEST(RoomReducer, WindowReconstructsAndSilenceStaysSilent) {
    const auto& w = RoomReducer::detail::analysisWindow();
    ASSERT_EQ(w.size(), 960u);
    for (std::size_t n = 0; n < 480; ++n)
        ASSERT_NEAR(w[n] * w[n] + w[n + 480] * w[n + 480], 1.0, 1e-6) << n;

    const std::vector<float> silence(2 * rate, 0.0f);
    EXPECT_EQ(RoomReducer::reduce(silence, 1), silence);
}

TEST(RoomReducer, GivesBackWhatItDoesNotLower) {
    // So quiet that every bin is left as it is: analysis and synthesis alone, which give the sound back up
    // to single-precision rounding, for an even and an odd number of frames and on each path.
    const bool avx2 = RoomReducer::detail::haveAvx2Fma(), avx512 = RoomReducer::detail::haveAvx512();
    for (const int path : {0, 1, 2}) { // plain, AVX2, AVX-512 where the processor has them
        RoomReducer::detail::useAvx2(path >= 1 && avx2);
        RoomReducer::detail::useAvx512(path == 2 && avx512);
        for (const std::size_t length : {48'000u, 48'480u, 3'000u}) {
            const auto quiet = roomNoise(length, 1e-9f, 11);
            const auto out = RoomReducer::detail::window(quiet);
            ASSERT_EQ(out.size(), quiet.size());
            float peak = 0, error = 0;
            for (std::size_t i = 0; i < quiet.size(); ++i) {
                peak = std::max(peak, std::fabs(quiet[i]));
                error = std::max(error, std::fabs(out[i] - quiet[i]));
            }
            EXPECT_LT(error, 1e-6f * peak) << length << " path " << path;
        }
    }
    RoomReducer::detail::useAvx2(avx2);
    RoomReducer::detail::useAvx512(avx512);
}

TEST(RoomReducer, LeavesSoundWithoutReverberationCloseToItself) {
    // White noise cannot be predicted from earlier frames, so nearly every gain stays near 1.
    const auto noise = roomNoise(3 * rate, 0.1f);
    const auto out = RoomReducer::reduce(noise, 1);
    ASSERT_EQ(out.size(), noise.size());
    std::vector<float> difference(noise.size());
    for (std::size_t i = 0; i < noise.size(); ++i)
        difference[i] = out[i] - noise[i];
    const double errorDB = 10 * std::log10(energy(difference) / energy(noise));
    EXPECT_LT(errorDB, -15) << errorDB;
    // A corrupt sample stays where it is instead of spreading through its block.
    auto corrupt = noise;
    corrupt[rate] = NAN;
    const auto repaired = RoomReducer::reduce(corrupt, 1);
    EXPECT_TRUE(std::isnan(repaired[rate]));
    EXPECT_EQ(std::count_if(repaired.begin(), repaired.end(), [](float v) { return !std::isfinite(v); }), 1);
    // No gain ever falls below 0.4, so no stretch loses more than 8 dB.
    for (std::size_t from = 0; from + 4800 <= out.size(); from += 4800)
        ASSERT_GT(energy(out, from, from + 4800), 0.16 * energy(noise, from, from + 4800)) << from;
}

TEST(RoomReducer, WorksInBlocksWithContextAndCrossFades) {
    // 300,000 samples: the first block analyses 0...215,999, the second 168,000...299,999; the outputs
    // 192,000...215,999 fade from the first to the second.
    const auto x = roomNoise(300'000, 0.1f, 3);
    const auto out = RoomReducer::reduce(x, 1);
    const std::span<const float> all(x);
    const auto first = RoomReducer::detail::window(all.subspan(0, 216'000));
    const auto second = RoomReducer::detail::window(all.subspan(168'000));
    ASSERT_EQ(out.size(), x.size());
    // out = x + 1 * (f - x), rounded in float.
    for (std::size_t p = 0; p < 192'000; p += 997)
        ASSERT_NEAR(out[p], first[p], 1e-7) << p;
    for (std::size_t p = 216'000; p < 300'000; p += 997)
        ASSERT_NEAR(out[p], second[p - 168'000], 1e-7) << p;
    for (std::size_t p : {192'000u, 204'000u, 215'999u}) {
        const double h = 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(p - 192'000) / 24'000);
        EXPECT_NEAR(out[p], (1 - h) * first[p] + h * second[p - 168'000], 1e-6) << p;
    }

    // Half the amount: half way between the input and the processed sound.
    const auto half = RoomReducer::reduce(x, 0.5f);
    for (std::size_t p = 1000; p < 300'000; p += 9973)
        ASSERT_NEAR(half[p], x[p] + 0.5 * (out[p] - x[p]), 1e-6) << p;
}

TEST(RoomReducer, Cancels) {
    const auto x = roomNoise(60 * rate, 0.1f);
    std::stop_source before;
    before.request_stop();
    EXPECT_THROW(RoomReducer::reduce(x, 1, before.get_token()), Cancelled);
    EXPECT_THROW(RoomReducer::detail::window(std::span(x).subspan(0, rate), before.get_token()), Cancelled);

    // A stop that comes while the run is under way, however fast or slow the machine: the run is held at
    // its transform, made under the planner lock once past the first look at the token, until the stop has
    // come. (A machine too busy to get there in 20 ms sees the stop at that first look instead.)
    std::stop_source during;
    std::unique_lock planning(fftwPlannerMutex());
    auto run = std::async(std::launch::async, [&] { return RoomReducer::reduce(x, 1, during.get_token()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    during.request_stop();
    planning.unlock();
    EXPECT_THROW(run.get(), Cancelled);
}

// Late reverberation (10 ms stretches where the dry speech is silent and its last sound ended more than
// 50 ms earlier) and speech stretches, as energy after the reducer relative to before it, in dB.
struct Change {
    double lateDB, speechDB;
};

Change reverberationChange(const std::vector<float>& dry, const std::vector<float>& room) {
    const auto reverberant = convolve(dry, room);
    const auto reduced = RoomReducer::reduce(reverberant, 1);
    constexpr std::size_t step = 480;
    double peak = 0;
    for (std::size_t f = 0; f + step <= dry.size(); f += step)
        peak = std::max(peak, energy(dry, f, f + step));
    double lateIn = 0, lateOut = 0, speechIn = 0, speechOut = 0;
    std::ptrdiff_t lastSound = -1;
    for (std::size_t f = 0; f + step <= dry.size(); f += step) {
        if (energy(dry, f, f + step) > peak * 1e-5) {
            lastSound = static_cast<std::ptrdiff_t>(f + step);
            speechIn += energy(reverberant, f, f + step);
            speechOut += energy(reduced, f, f + step);
        } else if (lastSound >= 0 &&
                   static_cast<std::ptrdiff_t>(f) - lastSound > static_cast<std::ptrdiff_t>(0.05 * rate)) {
            lateIn += energy(reverberant, f, f + step);
            lateOut += energy(reduced, f, f + step);
        }
    }
    return {10 * std::log10(lateOut / lateIn), 10 * std::log10(speechOut / speechIn)};
}

TEST(RoomReducer, TurnsDownLateReverberationOfSpeech) {
    auto dry =
        test::synthesizeSpeech("Every room adds its own echo. The quick brown fox jumps over the lazy dog. "
                               "Then it rests, and speaks again after a short pause.");
    if (dry.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    dry.resize(dry.size() + rate / 2, 0.0f);

    // A room whose reflections recur every 30 ms, decaying by 60 dB in 0.6 s: the late sound is what the
    // prediction from three to seven frames back explains, so it falls close to the 8 dB limit.
    std::vector<float> recurring(static_cast<std::size_t>(0.6 * rate), 0.0f);
    const double decay = std::pow(10.0, -3 * 0.03 / 0.6);
    for (std::size_t k = 0; k * 1440 < recurring.size(); ++k)
        recurring[k * 1440] = static_cast<float>(std::pow(decay, static_cast<double>(k)));
    const auto echoes = reverberationChange(dry, recurring);
    // A diffuse tail (exponentially decaying noise, RT60 0.6 s, about 5 dB more reverberant than direct
    // sound) is much less predictable from 20 ms frames: a smaller drop, still more than that of the speech.
    const auto diffuse = reverberationChange(dry, roomResponse(0.6));
    RecordProperty("recurring_late_dB", std::to_string(echoes.lateDB));
    RecordProperty("recurring_speech_dB", std::to_string(echoes.speechDB));
    RecordProperty("diffuse_late_dB", std::to_string(diffuse.lateDB));
    RecordProperty("diffuse_speech_dB", std::to_string(diffuse.speechDB));
    std::printf("recurring room: late reverberation %.2f dB, speech %.2f dB\n"
                "diffuse room: late reverberation %.2f dB, speech %.2f dB\n",
                echoes.lateDB, echoes.speechDB, diffuse.lateDB, diffuse.speechDB);

    EXPECT_LT(echoes.lateDB, -6.0);
    EXPECT_LT(echoes.lateDB, echoes.speechDB - 3.0);
    EXPECT_LT(diffuse.lateDB, -0.8);
    EXPECT_LT(diffuse.lateDB, diffuse.speechDB - 0.3);
    for (const auto& change : {echoes, diffuse}) {
        EXPECT_GT(change.lateDB, -8.0 - 0.5); // no gain below 0.4
        EXPECT_GT(change.speechDB, -8.0 - 0.5);
    }
}

// The AVX-512 and AVX2 statistics (fused multiply-adds) and the plain ones give the same sound on a reverberant input that the reducer changes a lot.
TEST(RoomReducer, VectorAndPlainStatisticsAgree) {
    if (!RoomReducer::detail::haveAvx2Fma()) GTEST_SKIP() << "no AVX2/FMA on this machine";
    auto bursts = roomNoise(6 * rate, 0.1f, 5);
    for (std::size_t i = 0; i < bursts.size(); ++i)
        if ((i / 9'600) % 3 == 2) bursts[i] = 0; // pauses where the room's tail is heard alone
    const auto reverberant = convolve(bursts, roomResponse(0.6));

    RoomReducer::detail::useAvx2(false);
    const auto plain = RoomReducer::reduce(reverberant, 1);
    RoomReducer::detail::useAvx2(true);
    RoomReducer::detail::useAvx512(false);
    const auto avx2 = RoomReducer::reduce(reverberant, 1);
    RoomReducer::detail::useAvx512(true);
    const auto avx512 = RoomReducer::reduce(reverberant, 1);

    double change = 0;
    for (std::size_t i = 0; i < plain.size(); ++i)
        change = std::max(change, static_cast<double>(std::fabs(plain[i] - reverberant[i])));
    EXPECT_GT(change, 0.05);
    for (const auto* vector : {&avx2, &avx512}) {
        ASSERT_EQ(vector->size(), plain.size());
        double difference = 0;
        for (std::size_t i = 0; i < plain.size(); ++i)
            difference = std::max(difference, static_cast<double>(std::fabs((*vector)[i] - plain[i])));
        EXPECT_LT(difference, 1e-6);
    }
}
