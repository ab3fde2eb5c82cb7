/*
 * Tests the FFTW-backed transforms: the real transform FftwTransform maps `time()` to N/2 + 1
 * `spectrum()` bins with forward(), and inverse() maps the spectrum back to time. The complex
 * transform FftwComplexTransform does the same with N complex bins. Neither inverse divides by N,
 * so the tests divide by it themselves. The tests also cover which lengths construction rejects
 * with EngineError, and planning on several threads at once.
 */
#include "EngineError.hpp"
#include "FftwTransform.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace oskel;

TEST(FftwTransform, RoundTripAndBins) {
    FftwTransform transform(960);
    // 960 / 2 + 1 bins.
    EXPECT_EQ(transform.bins(), 481);
    auto time = transform.time();
    for (int n = 0; n < 960; ++n)
        time[n] = static_cast<float>(std::cos(2 * M_PI * 10 * n / 960.0));
    const std::vector<float> original(time.begin(), time.end());
    transform.forward();
    // A unit cosine at bin 10 puts N/2 = 480 into that bin's real part and nothing into its
    // neighbours.
    EXPECT_NEAR(transform.spectrum()[10].real(), 480, 1e-3);
    EXPECT_NEAR(std::abs(transform.spectrum()[11]), 0, 1e-3);
    transform.inverse();
    for (int n = 0; n < 960; ++n)
        ASSERT_NEAR(time[n] / 960, original[n], 1e-5) << n;
}

TEST(FftwTransform, RejectsLengthsItCannotPlanAndPlansFromManyThreads) {
    // Zero, one, the odd length 7 and a negative length are all refused for the real transform.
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
                // Even lengths from 256 up to 366, varied per thread and per pass.
                FftwTransform transform(256 + 2 * (i % 8) + 32 * t);
                auto time = transform.time();
                std::fill(time.begin(), time.end(), 0.0f);
                time[0] = 1;
                transform.forward();
                // A unit impulse at frame 0 has a flat spectrum of 1 in every bin.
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
        // a goes into the real part and b into the imaginary part, so Z = A + iB.
        complex.time()[i] = {a[i], b[i]};
    }
    complex.forward();
    const auto z = complex.spectrum();
    for (const auto* signal : {&a, &b}) {
        std::copy(signal->begin(), signal->end(), real.time().begin());
        real.forward();
        for (int k = 0; k < real.bins(); ++k) {
            // For real a and b, conj(Z[N-k]) = A[k] - iB[k], so the sum isolates A and the
            // difference divided by 2i isolates B; (n - k) % n maps bin 0 to itself.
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
    // Unlike the real transform, the complex one accepts odd lengths; only zero and negative
    // lengths throw.
    for (int length : {0, -2}) // odd lengths are fine here
        EXPECT_THROW(FftwComplexTransform{length}, EngineError) << length;
}
