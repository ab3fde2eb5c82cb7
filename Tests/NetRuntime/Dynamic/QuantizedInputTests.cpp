// DynamicQuantizeLinear taking its range from the step that wrote its input (a layer norm, a GELU): the
// range gathered piece by piece on every path, and the graph's fused run against its nodes run one by one,
// bit for bit, with the extreme value where a piece's leftover holds it, all zeros and not-a-numbers.

#include "Dynamic/DynamicNetwork.hpp"
#include "Kernels/QuantKernels.hpp"
#include "NetTestSupport.hpp"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace oskel::net {
namespace {

using test::OnnxWriter;
using Shape = std::vector<std::int64_t>;
using detail::quant::Path;

// Each fill but random plants one value where a gathered range could lose it: the largest last, so
// it sits in the final piece's leftover; the smallest first; a not-a-number in the middle; or
// minus infinity last.
enum class Fill { random, lastIsLargest, firstIsSmallest, zeros, notANumber, infinite };

// Builds n values in [-2, 3), or signed zeros for Fill::zeros, then plants the fill's one special
// value at its fixed place.
std::vector<float> filled(Fill fill, std::size_t n, std::mt19937& rng) {
    std::vector<float> v(n);
    for (auto& x : v)
        x = fill == Fill::zeros ? (rng() % 2 ? 0.0f : -0.0f)
                                : std::uniform_real_distribution<float>(-2, 3)(rng);
    // The planted values index front, back and middle, so an empty vector must return before
    // reaching them.
    if (n == 0) return v;
    if (fill == Fill::lastIsLargest) v.back() = 40.0f;
    if (fill == Fill::firstIsSmallest) v.front() = -40.0f;
    if (fill == Fill::notANumber) v[n / 2] = std::numeric_limits<float>::quiet_NaN();
    if (fill == Fill::infinite) v[n - 1] = -std::numeric_limits<float>::infinity();
    return v;
}

TEST(QuantizedInput, RangeGatheredInPiecesQuantizesAsThePassOverTheValues) {
    std::mt19937 rng(5);
    for (const Path p : test::kernelPaths()) {
        detail::quant::usePath(p);
        // Lengths just below, at and above sixteen, plus long ones; with piece sizes they give
        // short last pieces, for example n 100 in pieces of 64 is 64 then 36.
        for (const std::size_t n : {1, 15, 16, 17, 100, 1031})
            for (const std::size_t piece : {1, 7, 16, 64, 2048})
                for (const Fill fill : {Fill::random, Fill::lastIsLargest, Fill::firstIsSmallest, Fill::zeros,
                                        Fill::notANumber, Fill::infinite}) {
                    const auto x = filled(fill, n, rng);
                    detail::quant::ValueRange range;
                    // The last piece takes only what is left: n 17 with piece 16 widens by 16
                    // values, then by 1.
                    for (std::size_t at = 0; at < n; at += piece)
                        detail::quant::widenRange(x.data() + at,
                                                  static_cast<std::int64_t>(std::min(piece, n - at)), range);
                    // Set only after every piece has been widened in, so the range stands for all
                    // n values.
                    range.complete = true;
                    const std::string what = "path " + std::to_string(static_cast<int>(p)) + " n " +
                                             std::to_string(n) + " piece " + std::to_string(piece) +
                                             " fill " + std::to_string(static_cast<int>(fill));
                    // The flag must be raised exactly when some piece held a not-a-number,
                    // whichever piece that was.
                    EXPECT_EQ(range.nan, fill == Fill::notANumber) << what;
                    // With a not-a-number present the bounds are left unchecked; only the flag and
                    // the quantised output are compared.
                    if (fill != Fill::notANumber) {
                        // The expected bounds start at zero, so the gathered range must always
                        // include zero: a lone value 2.5 must give lo 0 and hi 2.5.
                        float lo = 0, hi = 0;
                        for (float v : x)
                            lo = std::min(lo, v), hi = std::max(hi, v);
                        EXPECT_EQ(range.lo, lo) << what;
                        EXPECT_EQ(range.hi, hi) << what;
                    }
                    // The two buffers start with different bytes, so any byte that either call
                    // leaves unwritten makes them differ.
                    std::vector<std::uint8_t> want(n, 7), got(n, 9);
                    // Without a range the quantiser makes its own pass over the values; the second
                    // call uses the range gathered in pieces instead.
                    const auto q =
                        detail::quant::dynamicQuantize(x.data(), static_cast<std::int64_t>(n), want.data());
                    const auto r = detail::quant::dynamicQuantize(x.data(), static_cast<std::int64_t>(n),
                                                                  got.data(), &range);
                    EXPECT_EQ(got, want) << what;
                    // Comparing bits rather than floats also catches a differing not-a-number or a
                    // sign of zero in the scale.
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.scale), std::bit_cast<std::uint32_t>(q.scale))
                        << what;
                    EXPECT_EQ(r.zero, q.zero) << what;
                }
    }
    // Puts back the fastest path so later tests do not run on whichever path was tried last.
    detail::quant::usePath(detail::quant::fastestPath());
}

// A layer norm and a GELU, each read by a DynamicQuantizeLinear (the layer norm's through a Reshape).
OnnxWriter quantisedSteps() {
    OnnxWriter w;
    w.input("x", {1, -1, -1});
    w.input("h", {1, -1, -1});
    w.input("gamma", {-1});
    w.input("beta", {-1});
    // The Reshape's target shape, fed as {t, c} at run time, which drops the leading dimension of
    // one.
    w.input("flat", {2}, OnnxWriter::int64);
    test::writeLayerNorm(w, "norm");
    w.node("Reshape", {"norm", "flat"}, {"rows"});
    w.node("DynamicQuantizeLinear", {"rows"}, {"nq", "ns", "nz"});
    // The GELU is written out as h times (1 + erf(h / root2)) times one half.
    w.initializer("root2", {}, {1.41421354f});
    w.initializer("one", {}, {1.0f});
    w.initializer("half", {}, {0.5f});
    w.node("Div", {"h", "root2"}, {"hd"});
    w.node("Erf", {"hd"}, {"e"});
    w.node("Add", {"e", "one"}, {"e1"});
    w.node("Mul", {"h", "e1"}, {"m"});
    w.node("Mul", {"m", "half"}, {"gelu"});
    w.node("DynamicQuantizeLinear", {"gelu"}, {"gq", "gs", "gz"});
    // The output order fixes the indices the test reads: 0 to 2 for the layer norm's bytes, scale
    // and zero point, 3 to 5 for the GELU's.
    for (const char* name : {"nq", "ns", "nz", "gq", "gs", "gz"})
        w.output(name);
    return w;
}

TEST(QuantizedInput, FusedStepsQuantizeAsTheirNodesOneByOne) {
    // Asking for an inner value of each step runs its nodes one by one, and the quantiser then passes over
    // the values itself: both runs give the same bytes, scales and zero points.
    const auto net = DynamicNetwork::load(quantisedSteps().bytes(11));
    const std::vector<std::string> outputs = {"nq", "ns", "nz", "gq", "gs", "gz"};
    // The inner names go after the six outputs, so indices 0 to 5 mean the same in both runs.
    auto inner = outputs;
    inner.insert(inner.end(), {"d", "e"});
    std::mt19937 rng(29);
    // Rows of one and several vectors, with leftovers, several blocks of rows, and too narrow for the pass.
    for (const auto& [t, c] :
         std::vector<std::pair<int, int>>{{1, 40}, {37, 64}, {9, 520}, {3, 2050}, {5, 3}})
        for (const Fill fill :
             {Fill::random, Fill::lastIsLargest, Fill::firstIsSmallest, Fill::zeros, Fill::notANumber}) {
            // For example 37 rows of 64 give 2368 values for each of x and h.
            const auto n = static_cast<std::size_t>(t * c);
            // x feeds the layer norm and h the GELU, both with the same fill.
            auto x = filled(fill, n, rng), h = filled(fill, n, rng);
            std::vector<float> gamma(static_cast<std::size_t>(c)), beta(gamma.size());
            for (auto& v : gamma)
                v = std::uniform_real_distribution<float>(0.5f, 1.5f)(rng);
            for (auto& v : beta)
                v = fill == Fill::zeros ? 0.0f : std::uniform_real_distribution<float>(-0.1f, 0.1f)(rng);
            if (fill == Fill::firstIsSmallest) beta.front() = -50.0f; // the layer norm's least value first
            // Puts the layer norm's largest value in the last column, the leftover of each row.
            if (fill == Fill::lastIsLargest) beta.back() = 50.0f;
            const std::vector<Tensor> in = {Tensor::floats({1, t, c}, x), Tensor::floats({1, t, c}, h),
                                            Tensor::floats({c}, gamma), Tensor::floats({c}, beta),
                                            Tensor::int64s({2}, std::vector<std::int64_t>{t, c})};
            for (const Path p : test::kernelPaths()) {
                detail::quant::usePath(p);
                // A fresh state for each path, used for both runs, so the two differ only in which
                // outputs are asked for.
                DynamicState state(net);
                const auto fused = state.run(in, outputs);
                const auto oneByOne = state.run(in, inner);
                const std::string what = std::to_string(t) + "x" + std::to_string(c) + " fill " +
                                         std::to_string(static_cast<int>(fill)) + " path " +
                                         std::to_string(static_cast<int>(p));
                // k selects the layer norm's quantiser (0) or the GELU's (3), with its scale at k
                // + 1 and zero point at k + 2.
                for (std::size_t k : {0, 3}) {
                    const auto* a = fused[k].data<std::uint8_t>();
                    const auto* b = oneByOne[k].data<std::uint8_t>();
                    // Shapes must match before std::equal reads as many bytes from the one-by-one
                    // run as the fused run has.
                    ASSERT_EQ(fused[k].shape(), oneByOne[k].shape()) << what;
                    EXPECT_TRUE(std::equal(a, a + fused[k].size(), b)) << what << " output " << k;
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(fused[k + 1].data<float>()[0]),
                              std::bit_cast<std::uint32_t>(oneByOne[k + 1].data<float>()[0]))
                        << what << " output " << k;
                    EXPECT_EQ(fused[k + 2].data<std::uint8_t>()[0], oneByOne[k + 2].data<std::uint8_t>()[0])
                        << what << " output " << k;
                }
            }
        }
    // Restores the fastest path, as the first test does.
    detail::quant::usePath(detail::quant::fastestPath());
}

} // namespace
} // namespace oskel::net
