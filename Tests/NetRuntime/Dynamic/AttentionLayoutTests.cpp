// Attention between the transposes that split rows of all heads into one matrix per head and join them
// back: the fused run reads and writes the rows where they lie, and gives what the same attention gives fed
// the split matrices, bit for bit, on every path; a shape that does not allow it makes the matrices instead.

#include "Dynamic/DynamicNetwork.hpp"
#include "Kernels/QuantKernels.hpp"
#include "NetTestSupport.hpp"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace oskel::net {
namespace {

using test::OnnxWriter;
using test::values;
using Shape = std::vector<std::int64_t>;

constexpr std::int64_t heads = 3;

// softmax(Q·Kᵀ)·V as an exporter writes it for heads side by side in [1, T, H·D] rows, or (split) fed the
// matrices [1, H, T, D] already split. Both reshape them by `spec` (rank `rank`) before the products, and
// the result by [1, H, −1, D], then join the heads and quantise the rows.
OnnxWriter attentionGraph(bool split, std::size_t rank, std::int64_t depth) {
    OnnxWriter w;
    const std::int64_t width = heads * depth;
    w.input("spec", {static_cast<std::int64_t>(rank)}, OnnxWriter::int64);
    w.initializerInts("rows", {4}, {0, -1, heads, depth});
    w.initializerInts("back", {4}, {1, heads, -1, depth});
    w.initializerInts("joined", {3}, {1, -1, width});
    for (const std::string v : {"q", "k", "v"}) {
        if (split) {
            w.input(v, {1, heads, -1, depth});
            w.node("Reshape", {v, "spec"}, {v + "h"});
        } else {
            w.input(v, {1, -1, width});
            w.node("Reshape", {v, "rows"}, {v + "4"});
            w.node("Transpose", {v + "4"}, {v + "t"}, {OnnxWriter::ints("perm", {0, 2, 1, 3})});
            w.node("Reshape", {v + "t", "spec"}, {v + "h"});
        }
    }
    std::vector<std::int64_t> perm;
    for (std::size_t d = 0; d < rank; ++d)
        perm.push_back(static_cast<std::int64_t>(d));
    std::swap(perm[rank - 1], perm[rank - 2]);
    w.node("Shape", {"kh"}, {"kshape"});
    w.node("Transpose", {"kh"}, {"kT"}, {OnnxWriter::ints("perm", perm)});
    w.node("MatMul", {"qh", "kT"}, {"scores"});
    w.node("Softmax", {"scores"}, {"p"}, {OnnxWriter::i("axis", -1)});
    w.node("MatMul", {"p", "vh"}, {"o"});
    w.node("Reshape", {"o", "back"}, {"o4"});
    w.node("Transpose", {"o4"}, {"ot"}, {OnnxWriter::ints("perm", {0, 2, 1, 3})});
    w.node("Reshape", {"ot", "joined"}, {"out"});
    w.node("DynamicQuantizeLinear", {"out"}, {"oq", "os", "oz"});
    for (const char* name : {"out", "oq", "os", "oz", "kshape"})
        w.output(name);
    return w;
}

// [1, T, H·D] rows as [1, H, T, D] matrices.
Tensor splitHeads(const std::vector<float>& x, std::int64_t t, std::int64_t depth) {
    std::vector<float> y(x.size());
    for (std::int64_t r = 0; r < t; ++r)
        for (std::int64_t h = 0; h < heads; ++h)
            for (std::int64_t d = 0; d < depth; ++d)
                y[static_cast<std::size_t>((h * t + r) * depth + d)] =
                    x[static_cast<std::size_t>((r * heads + h) * depth + d)];
    return Tensor::floats({1, heads, t, depth}, y);
}

TEST(AttentionLayout, HeadsReadWhereTheyLieGiveTheSplitMatricesResultBitForBit) {
    std::mt19937 rng(61);
    struct Case {
        std::int64_t t, s, depth;
        Shape spec;
        std::size_t operators; // of the run; fewer when no transpose runs
    };
    // Few query rows (products without packing), many with a leftover block of few rows, a last column
    // strip that is not whole; one matrix per head as rank 3 and as rank 4; and a shape that splits each
    // head's rows in two, which the heads side by side cannot give (the transposes then run inside).
    const std::vector<Case> cases = {
        {1, 1, 8, {heads, -1, 8}, 7},      {5, 7, 33, {heads, -1, 33}, 7},
        {97, 97, 64, {heads, -1, 64}, 7},  {130, 45, 40, {1, heads, -1, 40}, 7},
        {20, 300, 16, {heads, -1, 16}, 7}, {24, 16, 16, {heads, 2, -1, 16}, 7},
    };
    for (const auto& c : cases) {
        const std::size_t rank = c.spec.size();
        const auto net = DynamicNetwork::load(attentionGraph(false, rank, c.depth).bytes(13));
        const auto reference = DynamicNetwork::load(attentionGraph(true, rank, c.depth).bytes(13));
        const std::int64_t width = heads * c.depth;
        std::vector<std::vector<float>> qkv;
        for (const std::int64_t rows : {c.t, c.s, c.s}) {
            qkv.emplace_back(static_cast<std::size_t>(rows * width));
            for (auto& x : qkv.back())
                x = std::uniform_real_distribution<float>(-2, 2)(rng);
        }
        const Tensor spec = Tensor::int64s({static_cast<std::int64_t>(rank)}, c.spec);
        const std::vector<Tensor> in = {spec, Tensor::floats({1, c.t, width}, qkv[0]),
                                        Tensor::floats({1, c.s, width}, qkv[1]),
                                        Tensor::floats({1, c.s, width}, qkv[2])};
        const std::vector<Tensor> splitIn = {spec, splitHeads(qkv[0], c.t, c.depth),
                                             splitHeads(qkv[1], c.s, c.depth),
                                             splitHeads(qkv[2], c.s, c.depth)};
        const std::vector<std::string> wanted = {"out", "oq", "os", "oz", "kshape"};
        for (const auto p : test::kernelPaths()) {
            detail::quant::usePath(p);
            DynamicState state(net), referenceState(reference);
            const auto got = state.run(in, wanted);
            const auto want = referenceState.run(splitIn, wanted);
            const std::string what = std::to_string(c.t) + "x" + std::to_string(c.s) + "x" +
                                     std::to_string(c.depth) + " rank " + std::to_string(rank) + " path " +
                                     std::to_string(static_cast<int>(p));
            ASSERT_EQ(got[0].shape(), (Shape{1, c.t, width})) << what;
            EXPECT_EQ(values<float>(got[0]), values<float>(want[0])) << what;
            // The quantiser took its range from the attention: the same as its own pass over the rows.
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(got[0].size()));
            const auto q = detail::quant::dynamicQuantize(got[0].data<float>(), got[0].size(), bytes.data());
            EXPECT_EQ(values<std::uint8_t>(got[1]), bytes) << what;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[2].data<float>()[0]),
                      std::bit_cast<std::uint32_t>(q.scale))
                << what;
            EXPECT_EQ(got[3].data<std::uint8_t>()[0], q.zero) << what;
            EXPECT_EQ(values<std::int64_t>(got[4]), values<std::int64_t>(want[4])) << what;
            // Three views of the rows as [1, T, H, D], the attention, the joined rows' view, Shape and
            // the quantiser: the transposes are gone.
            EXPECT_EQ(state.operatorsRun(), c.operators) << what;
        }
        // Against softmax(Q·Kᵀ)·V per head, in double.
        if (rank != 3) continue;
        DynamicState state(net);
        const auto out = state.run(in, std::vector<std::string>{"out"});
        for (std::int64_t h = 0; h < heads; ++h)
            for (std::int64_t i = 0; i < c.t; ++i) {
                std::vector<double> w(static_cast<std::size_t>(c.s));
                double top = -1e300, sum = 0;
                auto at = [&](int m, std::int64_t r, std::int64_t d) {
                    return double(qkv[static_cast<std::size_t>(m)]
                                     [static_cast<std::size_t>((r * heads + h) * c.depth + d)]);
                };
                for (std::int64_t j = 0; j < c.s; ++j) {
                    double dot = 0;
                    for (std::int64_t d = 0; d < c.depth; ++d)
                        dot += at(0, i, d) * at(1, j, d);
                    w[static_cast<std::size_t>(j)] = dot;
                    top = std::max(top, dot);
                }
                for (auto& x : w)
                    sum += x = std::exp(x - top);
                for (std::int64_t d = 0; d < c.depth; ++d) {
                    double want = 0;
                    for (std::int64_t j = 0; j < c.s; ++j)
                        want += w[static_cast<std::size_t>(j)] / sum * at(2, j, d);
                    ASSERT_NEAR(out[0].data<float>()[(i * heads + h) * c.depth + d], want, 1e-4)
                        << i << "," << h << "," << d;
                }
            }
    }
    detail::quant::usePath(detail::quant::fastestPath());
}

} // namespace
} // namespace oskel::net
