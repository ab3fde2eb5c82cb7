#include "Engines/FftwTransform.hpp"
#include "Engines/MossFormerEngine.hpp"
#include "FftwPlanner.hpp"
#include "Values/EngineError.hpp"
#include "lib/DFState.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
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

// Two real signals through the complex transform at once: the real signals' spectra separate out of the
// complex one, and the inverse gives both back.
TEST(FftwTransform, ComplexTransformCarriesTwoRealSignals) {
    constexpr int n = 960;
    FftwTransform real(n);
    FftwComplexTransform complex(n);
    EXPECT_EQ(complex.length(), n);
    std::vector<float> a(n), b(n);
    for (int i = 0; i < n; ++i) {
        a[i] = static_cast<float>(std::sin(0.37 * i) + 0.25 * std::cos(0.011 * i * i));
        b[i] = static_cast<float>(std::cos(0.05 * i) - 0.5 * std::sin(0.002 * i * i));
        complex.time()[i] = {a[i], b[i]};
    }
    complex.forward();
    const auto z = complex.spectrum();
    for (const auto* signal : {&a, &b}) {
        std::copy(signal->begin(), signal->end(), real.time().begin());
        real.forward();
        for (int k = 0; k < real.bins(); ++k) {
            const auto mirror = std::conj(z[(n - k) % n]);
            const auto expected =
                signal == &a ? (z[k] + mirror) / 2.0f : (z[k] - mirror) / std::complex<float>(0, 2);
            ASSERT_LT(std::abs(expected - real.spectrum()[k]), 1e-3f) << k;
        }
    }
    complex.inverse();
    for (int i = 0; i < n; ++i) {
        ASSERT_NEAR(complex.time()[i].real() / n, a[i], 1e-5) << i;
        ASSERT_NEAR(complex.time()[i].imag() / n, b[i], 1e-5) << i;
    }
    for (int length : {0, -2}) // odd lengths are fine here
        EXPECT_THROW(FftwComplexTransform{length}, EngineError) << length;
}

// The noise-removal library's signal state and the engines plan under one lock: while it is held, a library
// state cannot be made.
TEST(FftwPlanner, TheLibraryPlansUnderTheEnginesLock) {
    std::atomic<bool> made = false;
    std::unique_lock held(fftwPlannerMutex());
    std::thread library([&] {
        df::DFState state(48000, 960, 480, 32, 2);
        made = true;
    });
    // Waits a while for a state made past the lock; none may come while it is held.
    for (int i = 0; i < 200 && !made; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(made);
    held.unlock();
    library.join();
    EXPECT_TRUE(made);
}

// The first engine and the first library state of a process, made together (each test runs in a process of
// its own under CTest; run under ThreadSanitizer too).
TEST(FftwPlanner, FirstEngineAndFirstLibraryStateTogether) {
    std::latch start(2);
    std::vector<float> cleaned;
    std::vector<std::complex<float>> spectrum(481);
    std::thread engine([&] {
        start.arrive_and_wait();
        MossFormerEngine pro(
            [](std::span<const float>) { return std::vector<float>(MossFormerEngine::maskValues, 1.0f); },
            false);
        FftwTransform transform(960);
        cleaned = pro.clean(std::vector<float>(9600, 0.25f));
    });
    std::thread library([&] {
        start.arrive_and_wait();
        df::DFState state(48000, 960, 480, 32, 2);
        const std::vector<float> hop(480, 0.5f);
        state.analysis(hop, spectrum);
        state.analysis(hop, spectrum);
    });
    engine.join();
    library.join();
    ASSERT_EQ(cleaned.size(), 9600u);
    EXPECT_NEAR(cleaned[4800], 0.25f, 1e-3f); // a mask of ones gives the sound back
    EXPECT_GT(std::abs(spectrum[0]), 0.1f);   // the constant hop's energy sits at 0 Hz
    EXPECT_LT(std::abs(spectrum[5]), 1e-3f * std::abs(spectrum[0]));
}
