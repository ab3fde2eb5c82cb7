// Transpose against the index arithmetic it stands for, on shapes that end inside a tile and past one, for
// values computed at run time and for byte weights folded at load.
#include "Dynamic/DynamicNetwork.hpp"
#include "OnnxWriter.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <numeric>
#include <string>

namespace oskel::net {
namespace {

using test::OnnxWriter;
using Shape = std::vector<std::int64_t>;

// Where each output element comes from: output index i along axis k is input index i along axis perm[k].
template <typename T>
std::vector<T> reference(const std::vector<T>& in, const Shape& shape, const Shape& perm) {
    const std::size_t rank = shape.size();
    Shape out(rank), inStrides(rank, 1);
    for (std::size_t k = rank; k-- > 1;)
        inStrides[k - 1] = inStrides[k] * shape[k];
    for (std::size_t k = 0; k < rank; ++k)
        out[k] = shape[std::size_t(perm[k])];
    std::vector<T> result;
    Shape at(rank, 0);
    for (std::size_t n = 0; n < in.size(); ++n) {
        std::int64_t from = 0;
        for (std::size_t k = 0; k < rank; ++k)
            from += at[k] * inStrides[std::size_t(perm[k])];
        result.push_back(in[std::size_t(from)]);
        for (std::size_t k = rank; k-- > 0;) {
            if (++at[k] < out[k]) break;
            at[k] = 0;
        }
    }
    return result;
}

TEST(Transpose, EachElementGoesWhereThePermutationSays) {
    struct Case {
        Shape shape, perm; // an empty perm reverses the axes
    };
    const Case cases[] = {
        {{1, 1}, {1, 0}},
        {{3, 5}, {}},
        {{67, 45}, {1, 0}},
        {{1, 40}, {1, 0}},
        {{33, 1}, {1, 0}},
        {{2, 3, 33, 70}, {0, 1, 3, 2}},
        {{4, 65, 31}, {0, 2, 1}},
        {{2, 3, 5, 7}, {0, 2, 1, 3}},
        {{2, 3, 5}, {}},
        {{3, 4, 5}, {1, 0, 2}},
        // Whole 16 × 16 byte tiles, and whole ones beside partial ones.
        {{2, 32, 48}, {0, 2, 1}},
        {{16, 16}, {1, 0}},
        {{48, 17}, {1, 0}},
        // Several cache tiles of whole blocks, with rows and columns left over past the last block.
        {{130, 75}, {1, 0}},
        {{3, 67, 129}, {0, 2, 1}},
        {{2, 64, 128}, {0, 2, 1}},
        {{5, 3}, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.shape) + " by " + ::testing::PrintToString(c.perm));
        Shape perm = c.perm;
        if (perm.empty())
            for (std::size_t k = c.shape.size(); k-- > 0;)
                perm.push_back(std::int64_t(k));
        const auto size = std::size_t(
            std::accumulate(c.shape.begin(), c.shape.end(), std::int64_t(1), std::multiplies<>()));
        std::vector<float> floats(size);
        std::iota(floats.begin(), floats.end(), 0.0f);
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = std::uint8_t(i * 7 + i / 251);

        OnnxWriter w;
        w.input("x", c.shape);
        w.initializerRaw("weights", c.shape, OnnxWriter::uint8, bytes.data(), bytes.size());
        const std::vector<OnnxWriter::Attr> attrs =
            c.perm.empty() ? std::vector<OnnxWriter::Attr>{} : std::vector{OnnxWriter::ints("perm", c.perm)};
        w.node("Transpose", {"x"}, {"xt"}, attrs);
        w.node("Transpose", {"weights"}, {"wt"}, attrs);
        w.output("xt");
        w.output("wt");
        DynamicState state(DynamicNetwork::load(w.bytes(11)));
        const std::vector<Tensor> in = {Tensor::floats(c.shape, floats)};
        const auto out = state.run(in, std::vector<std::string>{"xt", "wt"});
        Shape shape;
        for (auto p : perm)
            shape.push_back(c.shape[std::size_t(p)]);
        ASSERT_EQ(out[0].shape(), shape);
        ASSERT_EQ(out[1].shape(), shape);
        const float* xt = out[0].template data<float>();
        const auto* wt = out[1].template data<std::uint8_t>();
        EXPECT_EQ(std::vector<float>(xt, xt + size), reference(floats, c.shape, perm));
        EXPECT_EQ(std::vector<std::uint8_t>(wt, wt + size), reference(bytes, c.shape, perm));
    }
}

// A byte table used transposed by a dequantised product is read in place at load; the transposed bytes and
// the float table are still there, and right, when the graph reads them too.
TEST(Transpose, ByteTableReadThroughItsTransposeByAProduct) {
    struct Case {
        bool isSigned, permGiven;
        std::string alsoOut; // a value read besides the product, or none
    };
    const Case cases[] = {{false, true, ""},   {true, true, ""},         {false, false, ""},
                          {false, true, "tt"}, {true, false, "weights"}, {true, true, "tt"}};
    constexpr std::int64_t rows = 37, cols = 21; // the table [rows, cols], used as [cols, rows]
    std::vector<std::uint8_t> table(std::size_t(rows * cols));
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = std::uint8_t(i * 29 + i / 7);
    std::vector<float> h(2 * cols);
    for (std::size_t i = 0; i < h.size(); ++i)
        h[i] = float(int(i % 11) - 5) / 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.isSigned ? "int8" : "uint8") + (c.permGiven ? " perm " : " ") + c.alsoOut);
        const std::uint8_t zero = c.isSigned ? std::uint8_t(-3) : 131;
        const float scale = 0.25f;
        OnnxWriter w;
        w.input("h", {1, 2, cols});
        w.initializerRaw("table", {rows, cols}, c.isSigned ? OnnxWriter::int8 : OnnxWriter::uint8,
                         table.data(), table.size());
        w.initializer("scale", {}, {scale});
        w.initializerRaw("zero", {}, c.isSigned ? OnnxWriter::int8 : OnnxWriter::uint8, &zero, 1);
        w.node("Transpose", {"table"}, {"tt"},
               c.permGiven ? std::vector{OnnxWriter::ints("perm", {1, 0})} : std::vector<OnnxWriter::Attr>{});
        w.node("DequantizeLinear", {"tt", "scale", "zero"}, {"weights"});
        w.node("MatMul", {"h", "weights"}, {"logits"});
        w.output("logits");
        std::vector<std::string> wanted = {"logits"};
        if (!c.alsoOut.empty()) {
            w.output(c.alsoOut);
            wanted.push_back(c.alsoOut);
        }
        DynamicState state(DynamicNetwork::load(w.bytes(13)));
        const auto out = state.run(std::vector<Tensor>{Tensor::floats({1, 2, cols}, h)}, wanted);
        auto value = [&](std::int64_t r, std::int64_t col) { // the table's element as its dequantised float
            const std::uint8_t byte = table[std::size_t(r * cols + col)];
            const int v =
                c.isSigned ? int(std::int8_t(byte)) - int(std::int8_t(zero)) : int(byte) - int(zero);
            return float(v) * scale;
        };
        ASSERT_EQ(out[0].shape(), (Shape{1, 2, rows}));
        for (std::int64_t t = 0; t < 2; ++t)
            for (std::int64_t r = 0; r < rows; ++r) {
                double want = 0;
                for (std::int64_t col = 0; col < cols; ++col)
                    want += double(h[std::size_t(t * cols + col)]) * value(r, col);
                EXPECT_NEAR(out[0].data<float>()[t * rows + r], want, 1e-4) << "row " << t << " column " << r;
            }
        if (c.alsoOut.empty()) continue;
        ASSERT_EQ(out[1].shape(), (Shape{cols, rows}));
        for (std::int64_t col = 0; col < cols; ++col)
            for (std::int64_t r = 0; r < rows; ++r) {
                const auto at = std::size_t(col * rows + r);
                if (c.alsoOut == "tt")
                    ASSERT_EQ(static_cast<const std::uint8_t*>(out[1].raw())[at],
                              table[std::size_t(r * cols + col)]);
                else
                    ASSERT_EQ(out[1].data<float>()[at], value(r, col));
            }
    }
}

} // namespace
} // namespace oskel::net
