#include "EngineError.hpp"
#include "FftwTransform.hpp"

#include <algorithm>
#include <cmath>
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
