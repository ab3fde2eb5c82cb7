#include "TestValues.hpp"
#include "Transcript/CutList.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <span>
#include <utility>

using namespace oskel;

namespace {

using Cuts = std::vector<ClosedRange>;
using oskel::test::inf;
using oskel::test::notANumber;

// A ramp, so every sample tells where it came from.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(i) / static_cast<float>(n);
    return out;
}

} // namespace

TEST(CutList, MergedDropsEmptyAndReversedRangesAndJoinsTouchingOnes) {
    struct Row {
        Cuts in, out;
    };
    const Row rows[] = {
        {{{5, 6}, {2, 3}, {3, 4}, {7, 7}}, {{2, 4}, {5, 6}}},
        {{{5, 6}, {2, 3}, {2.5, 2.8}, {7, 7}}, {{2, 3}, {5, 6}}},
        {{{4, 1}, {notANumber, 2}, {1, notANumber}}, {}},
        {{{0, 10}, {1, 2}, {9, 12}}, {{0, 12}}},
        {{}, {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CutList::merged(row.in), row.out);
}

TEST(CutList, KeptIsTheComplementWithinTheRecording) {
    struct Row {
        double duration;
        Cuts cuts, kept;
    };
    const Row rows[] = {
        {10, {{2, 3}, {9, 12}}, {{0, 2}, {3, 9}}},
        {10, {}, {{0, 10}}},
        {10, {{0, 10}}, {}},
        {10, {{-5, 1}, {12, 14}}, {{1, 10}}},                        // outside the recording only trims
        {10, {{6, 7}, {1, 2}, {1.5, 3}}, {{0, 1}, {3, 6}, {7, 10}}}, // unsorted and overlapping
        {10, {{-inf, inf}}, {}},
        {0, {{1, 2}}, {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CutList::kept(row.duration, row.cuts), row.kept) << row.duration;
}

TEST(CutList, ApplyReturnsExactlyTheKeptSampleCount) {
    const auto samples = ramp(48000);
    struct Row {
        Cuts cuts;
        std::size_t kept;
    };
    const Row rows[] = {
        {{}, 48000},
        {{{0.5, 0.6}}, 43200},
        {{{0, 1}}, 0},                                  // everything
        {{{-1, 5}}, 0},                                 // more than everything
        {{{0.9, 0.6}}, 48000},                          // reversed: nothing
        {{{0.7, 0.8}, {0.1, 0.2}, {0.15, 0.3}}, 33600}, // unsorted, overlapping
        {{{-0.5, 0.1}, {0.95, 3}}, 40800},              // sticking out at both ends
        {{{0.00001, 0.00002}}, 47999},                  // within one sample: the rounding takes it
        {{{0.2, 0.2004}, {0.2006, 0.3}}, 43210},        // a kept piece shorter than a join
        {{{0.1, inf}}, 4800},
        {{{notANumber, 0.5}, {0.2, notANumber}}, 48000},
    };
    for (const auto& row : rows) {
        const auto out = CutList::apply(samples, 48000, row.cuts);
        EXPECT_EQ(CutList::keptSampleCount(samples.size(), 48000, row.cuts), row.kept) << row.kept;
        EXPECT_EQ(out.size(), row.kept);
    }
    EXPECT_EQ(CutList::keptSampleCount(44100, 44100, {{0.25, 0.5}}), 33075u);
}

TEST(CutList, ApplyWithoutCutsKeepsTheSamplesAndCuttingAllLeavesNothing) {
    const auto samples = ramp(4800);
    EXPECT_EQ(CutList::apply(samples, 48000, {}), samples);
    EXPECT_EQ(CutList::apply(samples, 48000, {{2, 3}}), samples); // after the end
    EXPECT_TRUE(CutList::apply(samples, 48000, {{0, 0.1}}).empty());
    EXPECT_TRUE(CutList::apply({}, 48000, {{0, 1}}).empty());
    EXPECT_EQ(CutList::apply(samples, 0, {{0, 0.05}}), samples); // no rate, nothing to cut by
}

// Written a piece at a time, the cut sound is apply's, sample for sample; the kept stretches are handed on
// where they lie (no copy of the whole), and no piece is empty.
TEST(CutList, PiecesMakeUpApplysSamples) {
    const std::size_t n = 48'000;
    const auto samples = ramp(n);
    const std::pair<const char*, Cuts> cases[] = {
        {"no cuts", {}},
        {"one cut", {{0.3, 0.4}}},
        {"from the start", {{0, 0.2}}},
        {"to the end", {{0.9, 2}}},
        {"overlapping and touching", {{0.1, 0.2}, {0.15, 0.3}, {0.3, 0.35}, {0.6, 0.61}}},
        {"a kept piece shorter than a join", {{0.1, 0.2}, {0.2 + 100.0 / 48000, 0.5}}},
        {"everything", {{0, 1}}},
    };
    for (const auto& [what, cuts] : cases) {
        SCOPED_TRACE(what);
        std::vector<float> joined;
        std::size_t viewed = 0;
        CutList::forEachPiece(samples, 48'000, cuts, [&](std::span<const float> piece) {
            EXPECT_FALSE(piece.empty());
            if (piece.data() >= samples.data() && piece.data() < samples.data() + n) viewed += piece.size();
            joined.insert(joined.end(), piece.begin(), piece.end());
        });
        const auto whole = CutList::apply(samples, 48'000, cuts);
        EXPECT_EQ(joined, whole);
        const std::size_t joins = CutList::kept(1.0, cuts).empty() ? 0 : CutList::kept(1.0, cuts).size() - 1;
        EXPECT_GE(viewed + joins * 480, whole.size()) << "only the joins are made anew";
    }
}

TEST(CutList, JoinsAreTenMillisecondEqualPowerCrossfades) {
    // Constant levels on each side of the cut show the gains directly.
    std::vector<float> samples(48000, 0.25f);
    std::fill(samples.begin() + 24000, samples.begin() + 28800, -0.5f); // the cut 0.5...0.6 s
    std::fill(samples.begin() + 28800, samples.end(), 1.0f);
    const auto out = CutList::apply(samples, 48000, {{0.5, 0.6}});
    ASSERT_EQ(out.size(), 43200u);

    for (std::size_t i = 0; i < 24000; ++i)
        ASSERT_EQ(out[i], 0.25f) << i; // first piece untouched
    const std::size_t fade = 480;
    for (std::size_t k = 0; k < fade; ++k) {
        // The kept piece (1.0) fades in over the sound that followed 0.5 s (-0.5) fading out.
        const double theta = (k + 0.5) / fade * std::numbers::pi / 2;
        const float in = static_cast<float>(std::sin(theta)), outGain = static_cast<float>(std::cos(theta));
        ASSERT_EQ(out[24000 + k], 1.0f * in + -0.5f * outGain) << k;
        ASSERT_NEAR(double(in) * in + double(outGain) * outGain, 1.0, 1e-6);
    }
    EXPECT_NEAR(out[24000], -0.5, 0.01);           // starts almost at the cut-away sound
    EXPECT_NEAR(out[24000 + fade - 1], 1.0, 0.01); // ends almost at the kept piece
    for (std::size_t i = 24000 + fade; i < out.size(); ++i)
        ASSERT_EQ(out[i], 1.0f) << i; // last piece not faded out
}

TEST(CutList, JoinIsAsLongAsTheRateAndTheKeptPieceAllow) {
    const auto gain = [](std::size_t k, std::size_t length) {
        const double theta = (k + 0.5) / length * std::numbers::pi / 2;
        return std::pair{static_cast<float>(std::sin(theta)), static_cast<float>(std::cos(theta))};
    };
    struct Row {
        int rate;
        std::size_t n;
        Cuts cuts;
        std::size_t join;
    };
    const Row rows[] = {
        {48000, 48000, {{0.1, 0.2}, {0.2 + 100.0 / 48000, 1}}, 100}, // a 100-sample piece: a 100-sample join
        {1000, 1000, {{0.1, 0.2}}, 10},                              // 10 ms at 1 kHz
        {50, 50, {{0.1, 0.2}}, 1},                                   // under one sample: one sample
    };
    for (const auto& row : rows) {
        const auto samples = ramp(row.n);
        const auto out = CutList::apply(samples, row.rate, row.cuts);
        ASSERT_EQ(out.size(), CutList::keptSampleCount(row.n, row.rate, row.cuts));
        // The second piece lands where the first cut began and comes from where that cut ended.
        const std::size_t m = static_cast<std::size_t>(std::lround(row.cuts[0].lower * row.rate));
        const std::size_t i0 = static_cast<std::size_t>(std::lround(row.cuts[0].upper * row.rate));
        for (std::size_t k = 0; k < row.join; ++k) {
            auto [in, fadeOut] = gain(k, row.join);
            EXPECT_EQ(out[m + k], samples[i0 + k] * in + samples[m + k] * fadeOut) << row.rate << " " << k;
        }
        if (m + row.join < out.size()) {
            EXPECT_EQ(out[m + row.join], samples[i0 + row.join]) << row.rate;
        }
    }
}
