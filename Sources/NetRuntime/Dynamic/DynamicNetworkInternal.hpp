#pragma once

// What the pieces of DynamicNetwork share: the loaded graph's nodes and operator kinds, each operator's entry
// point, and the shape and broadcast helpers the operators call in their loops. The helpers are inline here,
// so each piece compiles them into its own loops as the one file did. Only NetRuntime's sources include it.

#include "Dynamic/DynamicNetwork.hpp"
#include "Kernels/QuantKernels.hpp"
#include "Kernels/Transposes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace oskel::net {

using Shape = std::vector<std::int64_t>;

} // namespace oskel::net

namespace oskel::net::detail::dynamic {

// Far above any real network's tensor; keeps a corrupt shape from asking for gigabytes.
inline constexpr std::int64_t maxTensorElements = std::int64_t{1} << 27;

inline std::string shapeText(const Shape& s) {
    std::string t = "[";
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (k) t += ',';
        t += std::to_string(s[k]);
    }
    return t + "]";
}

inline std::int64_t checkedCount(const Shape& s) {
    std::int64_t n = 1;
    for (auto d : s) {
        if (d < 0) throw Error("Negative dimension in " + shapeText(s));
        if (d != 0 && n > maxTensorElements / d) throw Error("Tensor " + shapeText(s) + " is too large");
        n *= d;
    }
    return n;
}

// Calls f with a typed null pointer for the element type (booleans as uint8_t).
template <typename F> decltype(auto) dispatch(ElementType t, F&& f) {
    switch (t) {
    case ElementType::float32:
        return f(static_cast<float*>(nullptr));
    case ElementType::int64:
        return f(static_cast<std::int64_t*>(nullptr));
    case ElementType::int32:
        return f(static_cast<std::int32_t*>(nullptr));
    case ElementType::int8:
        return f(static_cast<std::int8_t*>(nullptr));
    case ElementType::float16:
        throw Error("Only attention and matrix products read float16 tensors");
    case ElementType::uint8:
    case ElementType::boolean:
        break;
    }
    return f(static_cast<std::uint8_t*>(nullptr));
}

// The stop token of the run on this thread, for the operators long enough to look at it themselves.
inline thread_local const std::stop_token* activeStop = nullptr;

// Where the operator now running reports the range of what it writes (a DynamicQuantizeLinear reads it
// instead of passing over the values once more), or the range it may use as a DynamicQuantizeLinear; null
// when there is none. An operator that reports or reads it takes it as it starts.
inline thread_local detail::quant::ValueRange* activeRange = nullptr;
inline detail::quant::ValueRange* takeRange() {
    return std::exchange(activeRange, nullptr);
}

enum class Op {
    add,
    sub,
    mul,
    div,
    pow,
    sqrt,
    erf,
    equal,
    less,
    where,
    cast,
    concat,
    constantOfShape,
    gather,
    range,
    reduceMean,
    reshape,
    shape,
    slice,
    softmax,
    squeeze,
    unsqueeze,
    transpose,
    expand,
    matMul,
    matMulInteger,
    convInteger,
    dynamicQuantizeLinear,
    dequantizeLinear,
    identity,
    branch,
    attention, // softmax(Q·Kᵀ)·V in one pass, made at load from MatMul → Softmax → MatMul
    chain      // element-wise operators run together, a block of rows at a time
};

struct Chain;

struct Node {
    Op op = Op::identity;
    std::string name, opType;
    std::vector<int> in, out; // value slots; -1 for an absent optional input
    // Attributes, read once.
    std::int64_t axis = 0;
    bool keepDims = true;
    bool hasAxes = false;
    std::vector<std::int64_t> ints; // perm, axes, pads
    std::vector<std::int64_t> strides;
    ElementType to = ElementType::float32;
    Tensor value; // ConstantOfShape's fill
    // If: the branch graphs (then, else), by index.
    int thenGraph = -1, elseGraph = -1;
    // Weights packed at load for an integer product whose matrix is a constant.
    std::shared_ptr<const detail::quant::PackedInt8> packed;
    Shape weightShape; // ConvInteger's, when packed
    // MatMul: B is given transposed (a Transpose of its last two axes ran into it), or is a constant the
    // graph dequantises from 8 bits, kept as bytes.
    bool transB = false;
    std::shared_ptr<const detail::quant::PackedDequant> dequantB;
    std::vector<int> release; // slots whose last reader this node is
    // A DynamicQuantizeLinear reads this node's value (maybe through reshapes): it reports its range. And
    // on a DynamicQuantizeLinear: the slot of the value whose range it may take, or -1.
    bool reportsRange = false;
    int rangeOf = -1;
    // Attention: for Q, K, V and the result, the input holding the shape the graph's Reshape gave the value
    // after (for the result: before) a Transpose of axes 1 and 2 that no longer runs, or -1. The value is
    // then read (written) as it lies before (after) that Transpose, [B, T, H, D]. Shape: heads[0] ≥ 0 when
    // it gives the shape of such a value from the input before the Transpose and the Reshape's shape.
    std::array<int, 4> heads = {-1, -1, -1, -1};
    std::shared_ptr<const Chain> chain;
};

// Element-wise nodes whose intermediate values only they read: the output of a product's rescaling, a GELU
// or a layer norm's tail. They run as one pass over blocks of rows that stay in cache, instead of one pass
// over the whole tensor per node. The nodes are kept as they were, to run one by one when a caller asks for
// an inner value or the shapes and types are not the ones the pass handles.
struct Chain {
    std::vector<Node> nodes;
    // The nodes are a layer norm over the last axis: ReduceMean, Sub, Pow, ReduceMean, Add, Sqrt, Div, Mul,
    // Add; it runs row by row, each row's deviations kept in cache between the passes.
    bool layerNorm = false;
    // Per node, per input: ≥ 0 the value of an earlier node of the chain, −1 − e the chain node's input e.
    std::vector<std::vector<int>> operands;
    // An 8-bit product whose result only the chain reads, rescaled (Cast to float, · a scalar, + a row of
    // biases, each read by the next alone): the nodes' indices, −1 when absent. The product then writes
    // the rescaled floats itself, and the chain streams the rest from them.
    int product = -1, cast = -1, scale = -1, bias = -1;
    // GELU as Div → Erf → Add → Mul by the Div's input → Mul, each inner value read by the next alone: the
    // five nodes' indices (−1 when absent), run as one step (their scalars are checked when it runs).
    std::array<int, 5> gelu = {-1, -1, -1, -1, -1};
};

struct Subgraph {
    std::vector<Node> nodes;
    std::vector<int> outputs;
};

} // namespace oskel::net::detail::dynamic

namespace oskel::net {

struct DynamicNetwork::Impl {
    std::vector<Port> inputs, outputs;
    std::vector<int> inputSlots, outputSlots;
    std::vector<detail::dynamic::Subgraph> graphs; // 0 is the main graph
    std::vector<Tensor> constants;                 // by slot; invalid for run-time values
    std::vector<bool> isConst;
    std::unordered_map<std::string, std::vector<int>> slotsByName;
    std::size_t slotCount = 0;
    std::size_t nodes = 0;
    std::vector<bool> readByNode; // by slot: some operator (in any graph) takes the value as an input
};

} // namespace oskel::net

namespace oskel::net::detail::dynamic {

[[noreturn]] inline void nodeFail(const Node& n, const std::string& what) {
    throw Error("Node '" + n.name + "' (" + n.opType + "): " + what);
}

// --- Broadcasting ---

inline Shape broadcast(const Node& n, const Shape& a, const Shape& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank, 1);
    for (std::size_t k = 0; k < rank; ++k) {
        const std::int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
        const std::int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            nodeFail(n, "cannot broadcast " + shapeText(a) + " with " + shapeText(b));
        out[k] = da == 1 ? db : da;
    }
    return out;
}

// Element strides of `in` seen through the broadcast shape `out` (0 along repeated axes).
inline std::vector<std::int64_t> broadcastStrides(const Shape& in, const Shape& out) {
    std::vector<std::int64_t> st(out.size(), 0);
    std::int64_t step = 1;
    const std::size_t lead = out.size() - in.size();
    for (std::size_t k = in.size(); k-- > 0;) {
        st[k + lead] = in[k] == 1 ? 0 : step;
        step *= in[k];
    }
    return st;
}

// Walks the output of a broadcast row by row (the last axis), calling row(offsets, inner, innerStrides).
template <std::size_t N, typename F>
void forEachRow(const Shape& out, const std::array<std::vector<std::int64_t>, N>& strides, F&& row) {
    const std::size_t rank = out.size();
    std::array<std::int64_t, N> inner{};
    const std::int64_t width = rank ? out[rank - 1] : 1;
    for (std::size_t j = 0; j < N; ++j)
        inner[j] = rank ? strides[j][rank - 1] : 0;
    std::int64_t rows = 1;
    for (std::size_t k = 0; k + 1 < rank; ++k)
        rows *= out[k];
    if (width == 0) return;
    std::vector<std::int64_t> counter(rank ? rank - 1 : 0, 0);
    std::array<std::int64_t, N> off{};
    for (std::int64_t r = 0; r < rows; ++r) {
        row(off, r * width, width, inner);
        for (std::size_t k = counter.size(); k-- > 0;) {
            ++counter[k];
            for (std::size_t j = 0; j < N; ++j)
                off[j] += strides[j][k];
            if (counter[k] < out[k]) break;
            for (std::size_t j = 0; j < N; ++j)
                off[j] -= strides[j][k] * out[k];
            counter[k] = 0;
        }
    }
}

inline std::vector<std::int64_t> intValues(const Node& n, const Tensor& t, const char* what) {
    std::vector<std::int64_t> v(static_cast<std::size_t>(t.size()));
    if (t.type() == ElementType::int64)
        std::copy_n(t.data<std::int64_t>(), t.size(), v.begin());
    else if (t.type() == ElementType::int32)
        std::copy_n(t.data<std::int32_t>(), t.size(), v.begin());
    else
        nodeFail(n, std::string(what) + " must be int64 or int32, not " + elementTypeName(t.type()));
    return v;
}

inline std::size_t axisOf(const Node& n, std::int64_t a, std::size_t rank) {
    const auto r = static_cast<std::int64_t>(rank);
    if (a < -r || a >= r)
        nodeFail(n, "axis " + std::to_string(a) + " is out of range for rank " + std::to_string(r));
    return static_cast<std::size_t>(a < 0 ? a + r : a);
}

inline void expectType(const Node& n, const Tensor& t, ElementType type, const char* what) {
    if (t.type() != type)
        nodeFail(n, std::string(what) + " must be " + elementTypeName(type) + ", not " +
                        elementTypeName(t.type()));
}

inline std::int32_t scalarZero(const Node& n, const Tensor* t) {
    if (!t) return 0;
    if (t->size() != 1) nodeFail(n, "zero points must hold one value (per-tensor quantisation)");
    switch (t->type()) {
    case ElementType::uint8:
        return t->data<std::uint8_t>()[0];
    case ElementType::int8:
        return t->data<std::int8_t>()[0];
    case ElementType::int32:
        return t->data<std::int32_t>()[0];
    default:
        nodeFail(n, std::string("a zero point of type ") + elementTypeName(t->type()));
    }
}

inline std::int64_t count(const Shape& s, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, s.size());
    if (from >= to) return 1;
    return std::accumulate(s.begin() + static_cast<std::ptrdiff_t>(from),
                           s.begin() + static_cast<std::ptrdiff_t>(to), std::int64_t{1}, std::multiplies<>());
}

// The shape ONNX Reshape gives `from` by `spec` (0 copies a dimension, −1 is inferred), if it gives one.
inline std::optional<Shape> reshapedTo(const Shape& from, const std::vector<std::int64_t>& spec) {
    Shape shape;
    std::int64_t known = 1, infer = -1;
    for (std::size_t k = 0; k < spec.size(); ++k) {
        const std::int64_t d = spec[k] == 0 && k < from.size() ? from[k] : spec[k];
        if (d == -1 && infer < 0) {
            infer = static_cast<std::int64_t>(k);
            shape.push_back(1);
            continue;
        }
        if (d < 0) return std::nullopt;
        shape.push_back(d);
        known *= d;
    }
    const std::int64_t total = count(from);
    if (infer >= 0) {
        if (known == 0 || total % known != 0) return std::nullopt;
        shape[static_cast<std::size_t>(infer)] = total / known;
    }
    if (count(shape) != total) return std::nullopt;
    return shape;
}

// --- Operators ---

using Inputs = std::span<const Tensor* const>;

inline const Tensor& need(const Node& n, Inputs in, std::size_t k) {
    if (k >= in.size() || !in[k]) nodeFail(n, "misses input " + std::to_string(k + 1));
    return *in[k];
}

// The operators, by file: element-wise arithmetic, normalisation and chains (DynamicArithmeticOps.cpp),
// shape and indexing (DynamicShapeOps.cpp), products, quantisation and attention (DynamicMatrixOps.cpp).
void runArithmetic(const Node& n, Inputs in, Tensor& out);
void runCompare(const Node& n, Inputs in, Tensor& out);
void runWhere(const Node& n, Inputs in, Tensor& out);
void runCast(const Node& n, Inputs in, Tensor& out);
void runUnary(const Node& n, Inputs in, Tensor& out);
void runReduceMean(const Node& n, Inputs in, Tensor& out);
void runSoftmax(const Node& n, Inputs in, Tensor& out);
// Runs a chain in one pass; false when its values are not all float rows the pass handles (the caller then
// runs its nodes one by one).
bool runChain(const Node& n, Inputs in, Tensor& out);

void runConcat(const Node& n, Inputs in, Tensor& out);
void runConstantOfShape(const Node& n, Inputs in, Tensor& out);
void runGather(const Node& n, Inputs in, Tensor& out);
void runRange(const Node& n, Inputs in, Tensor& out);
void runReshape(const Node& n, Inputs in, Tensor& out);
void runSlice(const Node& n, Inputs in, Tensor& out);
void runSqueeze(const Node& n, Inputs in, Tensor& out);
void runUnsqueeze(const Node& n, Inputs in, Tensor& out);
void runTranspose(const Node& n, Inputs in, Tensor& out);
void runExpand(const Node& n, Inputs in, Tensor& out);

void runMatMul(const Node& n, Inputs in, Tensor& out);
void runMatMulInteger(const Node& n, Inputs in, Tensor& out);
// The same rescaled, out = float(product) · scale (+ bias, a row): false, with nothing made, when the
// operands are not ones it takes (weights not packed, a scale that is not one float, a bias not one row).
bool runMatMulIntegerScaled(const Node& n, Inputs in, const Tensor& scale, const Tensor* bias, Tensor& out);
void runConvInteger(const Node& n, Inputs in, Tensor& out);
void runDequantize(const Node& n, Inputs in, Tensor& out);
void runDynamicQuantize(const Node& n, Inputs in, std::span<Tensor> out);
void runAttention(const Node& n, Inputs in, Tensor& out);
// An integer product's constant 8-bit matrix in the layout gemmU8 reads.
std::shared_ptr<const detail::quant::PackedInt8> packMatrix(const Node& n, const Tensor& b,
                                                            std::int32_t zero);
// A 1-D integer convolution's 8-bit weights [filters, channels, kernel] as gemmU8's B, row j·channels + c
// for tap j of channel c: the order of the input read time-major, so each output's column is one run.
std::shared_ptr<const detail::quant::PackedInt8> packConvWeights(const Node& n, const Tensor& w,
                                                                 std::int32_t zero);

// One operator, If excepted (DynamicNetwork.cpp).
void runNode(const Node& n, Inputs in, std::span<Tensor> out);

} // namespace oskel::net::detail::dynamic
