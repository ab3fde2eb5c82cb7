/*
 * Tests FFT, an in-place complex transform of a power-of-two size, in four ways: its precomputed
 * tables, hand-checked size-eight spectra, a long-double evaluation of the DFT definition, and
 * FFTW, for sizes 2 to 4096. An FFT(n) is built once, and transform(re, im) then overwrites the
 * first n entries of both arrays with the spectrum, using the same negative-exponent sign as
 * FFTW_FORWARD. The last test fixes the edge cases: extra elements are left alone, short arrays
 * are refused, and sizes zero and one are handled.
 */
#include "Sound/FFT.hpp"

#include <cmath>
#include <complex>
#include <fftw3.h>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <stdexcept>

using namespace oskel;

namespace {

using Spectrum = std::vector<std::complex<long double>>;

// The definition, summed in long double with the angle reduced exactly (k * n mod N).
Spectrum naiveDFT(const std::vector<double>& re, const std::vector<double>& im) {
    const std::size_t n = re.size();
    Spectrum twiddles(n), out(n);
    for (std::size_t m = 0; m < n; ++m)
        twiddles[m] = std::polar(1.0L, -2.0L * std::numbers::pi_v<long double> * m / n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<long double> sum = 0;
        for (std::size_t j = 0; j < n; ++j)
            sum += std::complex<long double>(re[j], im[j]) * twiddles[(k * j) % n];
        out[k] = sum;
    }
    return out;
}

// ||ours - reference|| / ||reference||
double relativeError(const std::vector<double>& re, const std::vector<double>& im,
                     const Spectrum& reference) {
    long double error = 0, norm = 0;
    for (std::size_t k = 0; k < reference.size(); ++k) {
        error += std::norm(std::complex<long double>(re[k], im[k]) - reference[k]);
        norm += std::norm(reference[k]);
    }
    // Measuring the error against the reference's own energy lets one tolerance serve every size
    // and level.
    return static_cast<double>(std::sqrt(error / norm));
}

struct ComplexSignal {
    std::vector<double> re, im;
};

ComplexSignal randomSignal(std::size_t n, unsigned seed) {
    // Seeding with the size makes every run draw the same inputs, while each size still gets
    // different ones.
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> uniform(-1, 1);
    ComplexSignal s{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        s.re[i] = uniform(generator);
        s.im[i] = uniform(generator);
    }
    return s;
}

} // namespace

TEST(FFT, TablesHoldTwiddlesAndBitReversal) {
    const FFT eight(8);
    EXPECT_EQ(eight.size, 8);
    EXPECT_EQ(eight.levels, 3);
    // Entry i is i with its three bits reversed: for example, 1 = 001 becomes 100 = 4, and 3 = 011
    // becomes 110 = 6.
    EXPECT_EQ(eight.reversed, (std::vector<int>{0, 4, 2, 6, 1, 5, 3, 7}));
    // Only half a period is tabled: size / 2 = 4 cosines and sines at angles 2πk/8. EXPECT_EQ
    // requires them to equal the std::cos and std::sin values bit for bit.
    ASSERT_EQ(eight.cosines.size(), 4u);
    ASSERT_EQ(eight.sines.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(eight.cosines[static_cast<std::size_t>(k)], std::cos(2 * std::numbers::pi * k / 8));
        EXPECT_EQ(eight.sines[static_cast<std::size_t>(k)], std::sin(2 * std::numbers::pi * k / 8));
    }
    const FFT zero(0), one(1);
    EXPECT_TRUE(zero.cosines.empty() && zero.reversed.empty());
    EXPECT_EQ(zero.levels, 0);
    EXPECT_EQ(one.levels, 0);
    EXPECT_EQ(one.reversed, std::vector<int>{0});
    // Negative sizes and sizes that are not powers of two are refused at construction, while 0 and
    // 1 are accepted above.
    for (int bad : {-1, -8, 3, 6, 1000})
        EXPECT_THROW(FFT{bad}, std::invalid_argument) << bad;
}

TEST(FFT, WorkedExamplesOfSizeEight) {
    using C = std::complex<double>;
    auto transform = [](std::vector<double> re) {
        std::vector<double> im(re.size(), 0.0);
        FFT(8).transform(re, im);
        std::vector<C> out;
        for (std::size_t k = 0; k < re.size(); ++k)
            out.emplace_back(re[k], im[k]);
        return out;
    };
    std::vector<double> cosine(8), sine(8);
    for (int n = 0; n < 8; ++n) {
        cosine[static_cast<std::size_t>(n)] = std::cos(2 * std::numbers::pi * n / 8);
        sine[static_cast<std::size_t>(n)] = std::sin(2 * std::numbers::pi * n / 8);
    }
    struct Row {
        const char* name;
        std::vector<double> input;
        std::vector<C> expected;
    };
    const Row rows[] = {
        {"impulse", {1, 0, 0, 0, 0, 0, 0, 0}, std::vector<C>(8, 1)},
        {"constant", std::vector<double>(8, 1), {8, 0, 0, 0, 0, 0, 0, 0}},
        {"cosine", cosine, {0, 4, 0, 0, 0, 0, 0, 4}},
        {"sine", sine, {0, C(0, -4), 0, 0, 0, 0, 0, C(0, 4)}}, // negative-exponent convention
    };
    for (const auto& row : rows) {
        const auto out = transform(row.input);
        for (std::size_t k = 0; k < 8; ++k)
            EXPECT_LT(std::abs(out[k] - row.expected[k]), 1e-12) << row.name << k;
    }
}

TEST(FFT, MatchesTheDefinitionAndFFTWForEverySizeUpTo4096) {
    for (int n = 2; n <= 4096; n *= 2) {
        const auto count = static_cast<std::size_t>(n);
        const ComplexSignal input = randomSignal(count, static_cast<unsigned>(n));
        ComplexSignal ours = input;
        FFT(n).transform(ours.re, ours.im);
        EXPECT_LE(relativeError(ours.re, ours.im, naiveDFT(input.re, input.im)), 1e-9) << n;

        fftw_complex* buffer = fftw_alloc_complex(count);
        // The plan transforms the buffer in place, and it is made before the buffer is filled;
        // FFTW_ESTIMATE picks a plan without running trial transforms.
        const fftw_plan plan = fftw_plan_dft_1d(n, buffer, buffer, FFTW_FORWARD, FFTW_ESTIMATE);
        for (std::size_t i = 0; i < count; ++i) {
            buffer[i][0] = input.re[i];
            buffer[i][1] = input.im[i];
        }
        fftw_execute(plan);
        Spectrum theirs(count);
        for (std::size_t i = 0; i < count; ++i)
            theirs[i] = {buffer[i][0], buffer[i][1]};
        fftw_destroy_plan(plan);
        fftw_free(buffer);
        // Agreement with FFTW is held ten times Hotter... more tightly (1e-12) than agreement with
        // the long-double definition (1e-9).
        EXPECT_LE(relativeError(ours.re, ours.im, theirs), 1e-12) << n;
    }
}

TEST(FFT, TransformsOnlyTheFirstSizeElementsAndRefusesShortInput) {
    const FFT fft(4);
    std::vector<double> re{1, 1, 1, 1, 7}, im{0, 0, 0, 0, 9};
    fft.transform(re, im);
    // Four ones sum to 4 in bin 0 and cancel in the other bins. Element 4 of each array lies past
    // the size and keeps its 7 and 9.
    EXPECT_EQ(re, (std::vector<double>{4, 0, 0, 0, 7}));
    EXPECT_EQ(im[4], 9);
    std::vector<double> shortRe(3), shortIm(4);
    // The call is refused whichever of the two arrays is shorter than the size.
    EXPECT_THROW(fft.transform(shortRe, shortIm), std::invalid_argument);
    EXPECT_THROW(fft.transform(shortIm, shortRe), std::invalid_argument);
    std::vector<double> none;
    EXPECT_NO_THROW(FFT(0).transform(none, none));
    std::vector<double> single{3}, singleIm{-2};
    // A size-one transform is the identity, so 3 - 2i comes back unchanged.
    FFT(1).transform(single, singleIm);
    EXPECT_EQ(single[0], 3);
    EXPECT_EQ(singleIm[0], -2);
}
