#include "EngineError.hpp"
#include "FftwTransform.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace oskel;

TEST(FftwTransform, RoundTripAndBins) {
    FftwTransform transform(960);
    EXPECT_EQ(transform.bins(), 481);
    auto time = transform.time();
    for (int n = 0; n < 960; ++n)
        time[n] = static_cast<float>(std::cos(2 * M_PI * 10 * n / 960.0));
    const std::vector<float> original(time.begin(), time.end());
    transform.forward();
    EXPECT_NEAR(transform.spectrum()[10].real(), 480, 1e-3);
    EXPECT_NEAR(std::abs(transform.spectrum()[11]), 0, 1e-3);
    transform.inverse();
    for (int n = 0; n < 960; ++n)
        ASSERT_NEAR(time[n] / 960, original[n], 1e-5) << n;
}

TEST(FftwTransform, RejectsLengthsItCannotPlanAndPlansFromManyThreads) {
    for (int length : {0, 1, 7, -4}) {
        try {
            FftwTransform transform(length);
            ADD_FAILURE() << length;
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Case::couldNotStart);
        }
    }
    // Plans are made and dropped on several threads at once; run under TSan to see the lock at work.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                FftwTransform transform(256 + 2 * (i % 8) + 32 * t);
                auto time = transform.time();
                std::fill(time.begin(), time.end(), 0.0f);
                time[0] = 1;
                transform.forward();
                ASSERT_NEAR(transform.spectrum()[1].real(), 1, 1e-6);
            }
        });
}

// Arrays of the caller's: aligned ones run the plan in place of its own buffers, others are copied through
// them; either way the result is the one the own buffers give, and the forward input is kept.
TEST(FftwTransform, TransformsBetweenTheCallersArrays) {
    FftwTransform transform(960);
    auto time = transform.time();
    for (int n = 0; n < 960; ++n)
        time[n] = static_cast<float>(std::sin(0.37 * n) + 0.25 * std::cos(0.011 * n * n));
    const std::vector<float> signal(time.begin(), time.end());
    transform.forward();
    const std::vector<std::complex<float>> spectrum(transform.spectrum().begin(), transform.spectrum().end());
    transform.inverse();
    const std::vector<float> back(time.begin(), time.end());

    std::vector<float> store(2 * 960 + 2 * 482 + 64);
    float* base =
        store.data() + (64 - reinterpret_cast<std::uintptr_t>(store.data()) % 64) % 64 / sizeof(float);
    for (int shift : {0, 1, 2}) { // 64-byte aligned, then off by one and two floats
        float* in = base + shift;
        auto* out = reinterpret_cast<std::complex<float>*>(base + 960 + 16 + 2 * shift);
        std::copy(signal.begin(), signal.end(), in);
        transform.forward(in, out);
        EXPECT_TRUE(std::equal(signal.begin(), signal.end(), in)) << shift;
        ASSERT_TRUE(std::equal(spectrum.begin(), spectrum.end(), out)) << shift;
        std::fill_n(in, 960, 0.0f);
        transform.inverse(out, in);
        ASSERT_TRUE(std::equal(back.begin(), back.end(), in)) << shift;
    }
}
