// Element-wise operators (arithmetic with broadcasting, comparisons, Where, Cast, Sqrt, Erf), the
// normalisations (ReduceMean, Softmax), and the fused chains of element-wise nodes and layer norms.

#include "Dynamic/DynamicNetworkInternal.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

namespace oskel::net::detail::dynamic {

namespace {

// Applies f to every element of the broadcast of a and b and writes type R into out, which the
// caller has already sized to the broadcast shape. forEachRow supplies one row at a time: each
// operand's starting offset, the output offset `at`, the row width and each operand's element
// stride along the row. An operand broadcast along the row has stride 0 and repeats one value. The
// four loops pick the case where an operand steps by exactly one, so that operand's index needs no
// multiply.
template <typename T, typename R, typename F>
void binaryTyped(const Tensor& a, const Tensor& b, Tensor& out, F f) {
    const T* pa = a.data<T>();
    const T* pb = b.data<T>();
    R* po = out.data<R>();
    const std::array<std::vector<std::int64_t>, 2> st = {broadcastStrides(a.shape(), out.shape()),
                                                         broadcastStrides(b.shape(), out.shape())};
    forEachRow<2>(out.shape(), st,
                  [&](const auto& off, std::int64_t at, std::int64_t width, const auto& inner) {
                      const T* x = pa + off[0];
                      const T* y = pb + off[1];
                      R* z = po + at;
                      if (inner[0] == 1 && inner[1] == 1)
                          for (std::int64_t i = 0; i < width; ++i)
                              z[i] = f(x[i], y[i]);
                      else if (inner[0] == 1)
                          for (std::int64_t i = 0; i < width; ++i)
                              z[i] = f(x[i], y[i * inner[1]]);
                      else if (inner[1] == 1)
                          for (std::int64_t i = 0; i < width; ++i)
                              z[i] = f(x[i * inner[0]], y[i]);
                      else
                          for (std::int64_t i = 0; i < width; ++i)
                              z[i] = f(x[i * inner[0]], y[i * inner[1]]);
                  });
}

// Numpy-style broadcast of a and b: trailing dimensions line up, and the shorter shape is padded
// with leading 1s. It fails when a pair differs and neither side is 1. Example: a {4,1,8}, b
// {3,1}; b is padded to {1,3,1}, so out is {4,3,8}. out is reset before a and b are read, so out
// must not be the same object as a or b.
bool sameShapeBroadcast(const Shape& a, const Shape& b, Shape& out) {
    const std::size_t rank = std::max(a.size(), b.size());
    out.assign(rank, 1);
    for (std::size_t k = 0; k < rank; ++k) {
        // Indices below rank - a.size() are a's padded leading axes and read as 1.
        const std::int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
        const std::int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
        if (da != db && da != 1 && db != 1) return false;
        // Two 1s give 1; otherwise the side that is not 1 wins. A 0 paired with a 1 therefore
        // gives 0.
        out[k] = da == 1 ? db : da;
    }
    return true;
}

// Runs a chain in one pass; false when its values are not all float rows the pass handles (the caller then
// runs its nodes one by one). Nodes whose result is smaller than the chain's (a product of two scales, a
// layer norm's per-row deviation) run first, as they are.
bool runLayerNorm(const Node& n, Inputs in, Tensor& out, detail::quant::ValueRange* range) {
    // Operand codes: a negative o is chain input -1 - o (-1 is in[0], -3 is in[2]), and a
    // non-negative o is the result of that earlier node.
    const Chain& c = *n.chain;
    // Returns the chain input behind operand k of the given node, or null when that operand is
    // another node's result. x, ε, γ and β are read from fixed node positions 0, 4, 7 and 8, so
    // the layer-norm chain's node order must match them.
    auto input = [&](std::size_t node, std::size_t k) -> const Tensor* {
        const int o = c.operands[node][k];
        return o < 0 ? in[static_cast<std::size_t>(-1 - o)] : nullptr;
    };
    const Tensor* x = input(0, 0);
    const Tensor* eps = input(4, 1);
    const Tensor* gamma = input(7, 1);
    const Tensor* beta = input(8, 1);
    // If any of the four comes from a node rather than straight from an input, the fused pass
    // declines.
    if (!x || !eps || !gamma || !beta) return false;
    const Shape& shape = x->shape();
    if (shape.empty() || x->type() != ElementType::float32 || eps->type() != ElementType::float32 ||
        gamma->type() != ElementType::float32 || beta->type() != ElementType::float32 || eps->size() != 1)
        return false;
    const std::int64_t width = shape.back();
    // Node 0's first integer attribute, normalised by axisOf, must name the last axis, because the
    // pass works on one row at a time.
    if (width < 1 || axisOf(c.nodes[0], c.nodes[0].ints[0], shape.size()) != shape.size() - 1) return false;
    // γ and β: one value per column, and no axes that would broadcast x to a larger shape.
    for (const Tensor* t : {gamma, beta})
        if (t->size() != width || t->shape().size() > shape.size()) return false;
    out = Tensor(ElementType::float32, shape);
    // Example: shape {2,10,64} gives width 64 and rows 20.
    const std::int64_t rows = x->size() / width;
    const float epsilon = eps->data<float>()[0];
    // Per-row scratch that every row reuses: deviation holds x − mean, and squares holds
    // deviation².
    std::vector<float> deviation(static_cast<std::size_t>(width)), squares(deviation.size());
    const float* src = x->data<float>();
    float* dst = out.data<float>();
    using detail::quant::Binary;
    // The same steps as the nodes: float arithmetic per element, the row means by rowMeans.
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = src + r * width;
        float mean = 0, variance = 0;
        // An outer count of 1 with inner width gives the single mean of this row.
        detail::quant::rowMeans(row, &mean, 1, width);
        detail::quant::binaryRow(Binary::sub, row, 1, &mean, 0, deviation.data(), width);
        detail::quant::binaryRow(Binary::mul, deviation.data(), 1, deviation.data(), 1, squares.data(),
                                 width);
        detail::quant::rowMeans(squares.data(), &variance, 1, width);
        // ε is added to the variance before the square root, as in the node sequence.
        const float spread = std::sqrt(variance + epsilon);
        float* o = dst + r * width;
        // A stride of 0 on &spread divides every element by the same value. γ and β are then
        // applied in place on the output row.
        detail::quant::binaryRow(Binary::div, deviation.data(), 1, &spread, 0, o, width);
        detail::quant::binaryRow(Binary::mul, o, 1, gamma->data<float>(), 1, o, width);
        detail::quant::binaryRow(Binary::add, o, 1, beta->data<float>(), 1, o, width);
        // Each row's outputs widen the caller's range as they are produced.
        if (range) detail::quant::widenRange(o, width, *range);
    }
    // Set only after every row has been covered.
    if (range) range->complete = true;
    return true;
}

} // namespace

// Add, Sub, Mul, Div and Pow with broadcasting; both inputs must share one element type. Float ops
// other than Pow go row by row to the vector kernel. Float Pow goes through binaryTyped. Integer
// types are resolved by dispatch, which fails on Pow and on division by zero.
void runArithmetic(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const Tensor& b = need(n, in, 1);
    if (a.type() != b.type())
        nodeFail(n, std::string("mixes ") + elementTypeName(a.type()) + " and " + elementTypeName(b.type()));
    out = Tensor(a.type(), broadcast(n, a.shape(), b.shape()));
    if (a.type() == ElementType::float32 && n.op != Op::pow) {
        // Rows of the broadcast whose inner strides are 0 or 1 (every case a transformer makes) go to the
        // vector kernel.
        const auto op = n.op == Op::add   ? detail::quant::Binary::add
                        : n.op == Op::sub ? detail::quant::Binary::sub
                        : n.op == Op::mul ? detail::quant::Binary::mul
                                          : detail::quant::Binary::div;
        const float* pa = a.data<float>();
        const float* pb = b.data<float>();
        float* po = out.data<float>();
        const std::array<std::vector<std::int64_t>, 2> st = {broadcastStrides(a.shape(), out.shape()),
                                                             broadcastStrides(b.shape(), out.shape())};
        forEachRow<2>(out.shape(), st,
                      [&](const auto& off, std::int64_t at, std::int64_t width, const auto& inner) {
                          // binaryRow takes element strides 0 or 1. Any larger stride falls back
                          // to the scalar loop below, which does the same arithmetic.
                          if (inner[0] <= 1 && inner[1] <= 1) {
                              detail::quant::binaryRow(op, pa + off[0], inner[0], pb + off[1], inner[1],
                                                       po + at, width);
                              return;
                          }
                          for (std::int64_t i = 0; i < width; ++i) {
                              const float x = pa[off[0] + i * inner[0]], y = pb[off[1] + i * inner[1]];
                              po[at + i] = n.op == Op::add   ? x + y
                                           : n.op == Op::sub ? x - y
                                           : n.op == Op::mul ? x * y
                                                             : x / y;
                          }
                      });
        return;
    }
    // Only Pow reaches this point for float inputs, because the block above returns for every
    // other float op.
    if (a.type() == ElementType::float32) {
        switch (n.op) {
        case Op::add:
            return binaryTyped<float, float>(a, b, out, [](float x, float y) { return x + y; });
        case Op::sub:
            return binaryTyped<float, float>(a, b, out, [](float x, float y) { return x - y; });
        case Op::mul:
            return binaryTyped<float, float>(a, b, out, [](float x, float y) { return x * y; });
        case Op::div:
            return binaryTyped<float, float>(a, b, out, [](float x, float y) { return x / y; });
        default:
            break;
        }
        // Pow: squares (layer norm variances) exactly as x·x.
        if (b.size() == 1 && b.data<float>()[0] == 2.0f)
            return binaryTyped<float, float>(a, b, out, [](float x, float) { return x * x; });
        // Any other exponent, or an exponent tensor with more than one element, goes through
        // std::pow for each element.
        return binaryTyped<float, float>(a, b, out, [](float x, float y) { return std::pow(x, y); });
    }
    // dispatch calls this with a null pointer typed as the element type. The float branch is
    // compiled out, since floats have returned above. Every result is converted back to T.
    auto integer = [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        if constexpr (std::is_same_v<T, float>) {
            return;
        } else {
            switch (n.op) {
            case Op::add:
                return binaryTyped<T, T>(a, b, out, [](T x, T y) { return static_cast<T>(x + y); });
            case Op::sub:
                return binaryTyped<T, T>(a, b, out, [](T x, T y) { return static_cast<T>(x - y); });
            case Op::mul:
                return binaryTyped<T, T>(a, b, out, [](T x, T y) { return static_cast<T>(x * y); });
            case Op::div:
                return binaryTyped<T, T>(a, b, out, [&](T x, T y) {
                    // A zero divisor fails the node instead of being evaluated.
                    if (y == 0) nodeFail(n, "divides an integer by zero");
                    return static_cast<T>(x / y);
                });
            default:
                nodeFail(n, "raises integers to a power");
            }
        }
    };
    // Picks T from a's element type and runs the integer lambda for it.
    dispatch(a.type(), integer);
}

// Equal, or Less for any other op, over the broadcast of two tensors of one type. Each result is
// stored as one byte holding 0 or 1.
void runCompare(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const Tensor& b = need(n, in, 1);
    if (a.type() != b.type())
        nodeFail(n,
                 std::string("compares ") + elementTypeName(a.type()) + " with " + elementTypeName(b.type()));
    out = Tensor(ElementType::boolean, broadcast(n, a.shape(), b.shape()));
    dispatch(a.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        if (n.op == Op::equal)
            binaryTyped<T, std::uint8_t>(a, b, out, [](T x, T y) { return std::uint8_t{x == y}; });
        else
            binaryTyped<T, std::uint8_t>(a, b, out, [](T x, T y) { return std::uint8_t{x < y}; });
    });
}

// The output shape is the broadcast of all three shapes, taken in pairs. The condition is read as
// bytes, and a nonzero byte selects x's element over y's.
void runWhere(const Node& n, Inputs in, Tensor& out) {
    const Tensor& c = need(n, in, 0);
    const Tensor& x = need(n, in, 1);
    const Tensor& y = need(n, in, 2);
    expectType(n, c, ElementType::boolean, "the condition");
    if (x.type() != y.type()) nodeFail(n, "chooses between two element types");
    out = Tensor(x.type(), broadcast(n, broadcast(n, c.shape(), x.shape()), y.shape()));
    const std::array<std::vector<std::int64_t>, 3> st = {broadcastStrides(c.shape(), out.shape()),
                                                         broadcastStrides(x.shape(), out.shape()),
                                                         broadcastStrides(y.shape(), out.shape())};
    dispatch(x.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const std::uint8_t* pc = c.data<std::uint8_t>();
        const T* px = x.data<T>();
        const T* py = y.data<T>();
        T* po = out.data<T>();
        forEachRow<3>(out.shape(), st,
                      [&](const auto& off, std::int64_t at, std::int64_t width, const auto& inner) {
                          for (std::int64_t i = 0; i < width; ++i)
                              po[at + i] = pc[off[0] + i * inner[0]] ? px[off[1] + i * inner[1]]
                                                                     : py[off[2] + i * inner[2]];
                      });
    });
}

// Casting to the input's own type hands back the input tensor as it is. int32 to float uses the
// vector kernel. Every other pair runs through nested dispatch over the source and destination
// types.
void runCast(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    if (a.type() == n.to) {
        out = a;
        return;
    }
    out = Tensor(n.to, a.shape());
    if (a.type() == ElementType::int32 && n.to == ElementType::float32)
        return detail::quant::int32ToFloat(a.data<std::int32_t>(), out.data<float>(), a.size());
    dispatch(a.type(), [&](auto* from) {
        using S = std::remove_pointer_t<decltype(from)>;
        dispatch(n.to, [&](auto* to) {
            using D = std::remove_pointer_t<decltype(to)>;
            const S* s = a.data<S>();
            D* d = out.data<D>();
            const bool toBool = n.to == ElementType::boolean;
            for (std::int64_t i = 0; i < a.size(); ++i) {
                // Any nonzero source value becomes 1 in a boolean result.
                if (toBool)
                    d[i] = static_cast<D>(s[i] != S{0});
                else if constexpr (std::is_same_v<S, float> && !std::is_same_v<D, float>) {
                    // Magnitudes of 9e18 or more, and NaN (whose comparison is false), fail the
                    // node. The bound stays under the int64 maximum, so the conversion below is
                    // defined. Truncation is toward zero: 3.7 gives 3, and -2.5 gives -2.
                    if (!(std::abs(s[i]) < 9.0e18f))
                        nodeFail(n, "casts " + std::to_string(s[i]) + " to an integer");
                    d[i] = static_cast<D>(static_cast<std::int64_t>(s[i])); // narrower types wrap
                } else
                    d[i] = static_cast<D>(s[i]);
            }
        });
    });
}

// With no axes attribute every axis is reduced; otherwise the listed axes are, each normalised by
// axisOf. `shape` is the output shape. `kept` has the input's rank, with 1 on each reduced axis,
// and maps input positions onto output cells. Example: input {2,3,4}, axes {1}, keepDims false:
// shape {2,4}, kept {2,1,4}.
void runReduceMean(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    expectType(n, a, ElementType::float32, "the input");
    const std::size_t rank = a.shape().size();
    std::vector<bool> reduce(rank, !n.hasAxes);
    for (auto x : n.ints)
        reduce[axisOf(n, x, rank)] = true;
    Shape shape, kept;
    for (std::size_t k = 0; k < rank; ++k) {
        if (!reduce[k])
            shape.push_back(a.shape()[k]), kept.push_back(a.shape()[k]);
        else if (n.keepDims)
            shape.push_back(1), kept.push_back(1);
        else
            kept.push_back(1);
    }
    out = Tensor(ElementType::float32, shape);
    const float* x = a.data<float>();
    float* y = out.data<float>();
    // The common case: the trailing axes only.
    std::size_t first = rank;
    while (first > 0 && reduce[first - 1])
        --first;
    bool trailing = true;
    for (std::size_t k = 0; k < first; ++k)
        trailing = trailing && !reduce[k];
    if (trailing) {
        const std::int64_t inner = count(a.shape(), first), outer = count(a.shape(), 0, first);
        // An empty reduced extent makes every mean 0/0, which is NaN.
        if (inner == 0)
            std::fill(y, y + outer, std::numeric_limits<float>::quiet_NaN()); // 0 / 0
        else
            detail::quant::rowMeans(x, y, outer, inner);
        return;
    }
    // General case: each input element is added into its output cell through kept's strides over
    // the input shape. Each cell is then divided by its element count.
    std::fill(y, y + out.size(), 0.0f);
    const auto st = broadcastStrides(kept, a.shape());
    const std::array<std::vector<std::int64_t>, 1> strides = {st};
    forEachRow<1>(a.shape(), strides,
                  [&](const auto& off, std::int64_t at, std::int64_t width, const auto& inner) {
                      for (std::int64_t i = 0; i < width; ++i)
                          y[off[0] + i * inner[0]] += x[at + i];
                  });
    // Elements per output cell: {2,3,4} over axis 1 gives 24 / 8 = 3. The max guards an empty
    // output. An empty input with a non-empty output gives c = 0, so the cells become 0/0.
    const float c = static_cast<float>(a.size() / std::max<std::int64_t>(out.size(), 1));
    for (std::int64_t i = 0; i < out.size(); ++i)
        y[i] /= c;
}

// Every row is normalised independently.
void runSoftmax(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    expectType(n, a, ElementType::float32, "the input");
    // Opset 11: the input seen as a matrix, the axes from `axis` on forming each row.
    const std::size_t ax = axisOf(n, n.axis, a.shape().size());
    // Product of the dimensions from ax onward; a zero means the tensor is empty, and there is
    // nothing to compute.
    const std::int64_t cols = count(a.shape(), ax);
    out = Tensor(ElementType::float32, a.shape());
    if (cols > 0) detail::quant::softmaxRows(a.data<float>(), out.data<float>(), a.size() / cols, cols);
}

// Erf uses the vector kernel, and any other op is computed as an element-wise square root.
void runUnary(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    expectType(n, a, ElementType::float32, "the input");
    out = Tensor(ElementType::float32, a.shape());
    const float* x = a.data<float>();
    float* y = out.data<float>();
    if (n.op == Op::erf)
        detail::quant::erf(x, y, a.size());
    else
        for (std::int64_t i = 0; i < a.size(); ++i)
            y[i] = std::sqrt(x[i]);
}

// Layer-norm chains go to runLayerNorm. Any other chain takes three passes. The first computes
// every node's shape. The second runs nodes smaller than the final shape ahead of time, and runs
// the rescaled integer product. The third streams the full-shape nodes in blocks of rows through
// scratch, and the last node writes into out. Returning false leaves the caller to run the nodes
// one by one.
bool runChain(const Node& n, Inputs in, Tensor& out) {
    const Chain& c = *n.chain;
    // When non-null, the range is widened over every value the chain outputs and then marked
    // complete.
    detail::quant::ValueRange* range = takeRange();
    if (c.layerNorm) return runLayerNorm(n, in, out, range);
    const std::size_t count = c.nodes.size();
    std::vector<Shape> shapes(count);
    std::vector<Tensor> early(count); // results of the nodes that run first
    std::vector<bool> streamed(count, false);
    // Uses the same operand codes as runLayerNorm: negative for chain inputs, non-negative for
    // earlier nodes.
    auto shapeOf = [&](int o) -> const Shape& {
        return o >= 0 ? shapes[static_cast<std::size_t>(o)] : in[static_cast<std::size_t>(-1 - o)]->shape();
    };
    // The rescaled product's nodes: the product writes the last one's value, the others make none.
    auto rescaling = [&](std::size_t i) {
        const int k = static_cast<int>(i);
        return c.product >= 0 && (k == c.product || k == c.cast || k == c.scale || k == c.bias);
    };
    // The slot that holds the product's result: the bias node if there is one, otherwise the scale
    // node, and -1 when the chain has no product.
    const int rescaled = c.product < 0 ? -1 : c.bias >= 0 ? c.bias : c.scale;
    auto operand = [&](int o) -> const Tensor* {
        return o >= 0 ? &early[static_cast<std::size_t>(o)] : in[static_cast<std::size_t>(-1 - o)];
    };
    for (std::size_t i = 0; i < count; ++i) {
        const auto& ops = c.operands[i];
        if (ops.empty()) return false;
        // Every member of the rescaled product takes the product's first operand's shape, with the
        // last dimension set to the product node's packed->n.
        if (rescaling(i)) {
            const Tensor* a = operand(c.operands[static_cast<std::size_t>(c.product)][0]);
            if (!a || a->shape().empty()) return false;
            shapes[i] = a->shape();
            shapes[i].back() = c.nodes[static_cast<std::size_t>(c.product)].packed->n;
            continue;
        }
        // An absent input makes the chain decline.
        for (int o : ops)
            if (o < 0 && !in[static_cast<std::size_t>(-1 - o)]) return false;
        shapes[i] = shapeOf(ops[0]);
        for (std::size_t k = 1; k < ops.size(); ++k)
            if (!sameShapeBroadcast(Shape(shapes[i]), shapeOf(ops[k]), shapes[i])) return false;
    }
    // Rows narrower than 16 elements are declined.
    const Shape& full = shapes.back();
    if (full.empty() || full.back() < 16) return false;
    const std::int64_t width = full.back(), rows = checkedCount(full) / width;
    // The second pass visits nodes in index order, so an early node's operands from earlier nodes
    // must already sit in `early`.
    for (std::size_t i = 0; i < count; ++i) {
        const auto& ops = c.operands[i];
        if (rescaling(i)) {
            // Only the slot named by `rescaled` runs the product; the other members produce
            // nothing.
            if (static_cast<int>(i) != rescaled) continue;
            // For a two-operand member, returns the operand that is not `input`. The scale is the
            // scale node's operand other than the cast, and the bias is the bias node's operand
            // other than the scale.
            auto other = [&](int member, int input) {
                const auto& o = c.operands[static_cast<std::size_t>(member)];
                return operand(o[0] == input ? o[1] : o[0]);
            };
            const Tensor* scale = other(c.scale, c.cast);
            const Tensor* bias = c.bias >= 0 ? other(c.bias, c.scale) : nullptr;
            const Node& product = c.nodes[static_cast<std::size_t>(c.product)];
            std::vector<const Tensor*> args;
            for (int o : c.operands[static_cast<std::size_t>(c.product)])
                args.push_back(operand(o));
            if (!scale || (c.bias >= 0 && !bias) ||
                !runMatMulIntegerScaled(product, args, *scale, bias, early[i]) ||
                early[i].shape() != shapes[i])
                return false;
            continue;
        }
        // A node streams if it has the full shape or reads a streamed node. A smaller node that
        // reads a streamed node declines, because that operand only ever exists one block of rows
        // at a time.
        streamed[i] = shapes[i] == full;
        for (int o : ops)
            if (o >= 0 && streamed[static_cast<std::size_t>(o)]) streamed[i] = true;
        if (streamed[i] && shapes[i] != full) return false;
        if (streamed[i]) continue;
        std::vector<const Tensor*> args;
        for (int o : ops)
            args.push_back(o >= 0 ? &early[static_cast<std::size_t>(o)]
                                  : in[static_cast<std::size_t>(-1 - o)]);
        // Runs a node that does not stream, with one output slot in `early`.
        runNode(c.nodes[i], args, std::span(&early[i], 1));
    }
    // When the chain ends in the rescaled product, that product's result is the whole output.
    if (static_cast<int>(count) - 1 == rescaled) {
        out = std::move(early.back());
        return true;
    }
    // The final node must stream, since the third pass is what writes out.
    if (!streamed.back()) return false;
    // How a streamed node reads each operand, row g: base + g·rowStep, element stride `inner`.
    struct Operand {
        const void* base = nullptr;
        std::int64_t rowStep = 0, inner = 0;
        int reg = -1; // an earlier streamed node's block
        ElementType type = ElementType::float32;
    };
    std::vector<std::vector<Operand>> how(count);
    // Read plans for each streamed node's operands. A full-shape operand gets rowStep width and
    // inner 1. A single value gets both as 0. A row vector equal to the width gets rowStep 0 and
    // inner 1. One value per row gets rowStep 1 and inner 0. Example with full {8,64}: {8,64},
    // {1}, {64} and {8,1} respectively. Any other layout declines.
    for (std::size_t i = 0; i < count; ++i) {
        if (!streamed[i]) continue;
        for (int o : c.operands[i]) {
            Operand a;
            if (o >= 0 && streamed[static_cast<std::size_t>(o)]) {
                a.reg = o;
                a.inner = 1;
            } else {
                const Tensor& t =
                    o >= 0 ? early[static_cast<std::size_t>(o)] : *in[static_cast<std::size_t>(-1 - o)];
                const Shape& sh = t.shape();
                a.type = t.type();
                a.base = t.raw();
                const std::int64_t size = t.size();
                // Leading 1s line the operand up with full. An operand of higher rank fails the
                // size check below.
                Shape padded(full.size() - std::min(full.size(), sh.size()), 1);
                padded.insert(padded.end(), sh.begin(), sh.end());
                if (padded.size() != full.size()) return false;
                // The zero rowStep and inner already make every element read the same single
                // value.
                if (size == 1) {
                } else if (padded == full) {
                    a.rowStep = width, a.inner = 1;
                } else if (size == width && padded.back() == width) {
                    a.inner = 1;
                } else if (padded.back() == 1 && size == rows &&
                           std::equal(padded.begin(), padded.end() - 1, full.begin())) {
                    a.rowStep = 1;
                } else {
                    return false;
                }
            }
            how[i].push_back(a);
        }
        const Node& node = c.nodes[i];
        // The only non-float operand accepted is a contiguous int32 input to a Cast.
        const bool castFromInt =
            node.op == Op::cast && how[i][0].type == ElementType::int32 && how[i][0].inner == 1;
        for (const auto& a : how[i])
            if (a.type != ElementType::float32 && !castFromInt) return false;
        // Pow streams only as a square: its second operand must be one constant 2.0 from outside
        // the streamed nodes.
        if (node.op == Op::pow &&
            (how[i].size() != 2 || how[i][1].reg >= 0 || how[i][1].inner != 0 || how[i][1].rowStep != 0 ||
             static_cast<const float*>(how[i][1].base)[0] != 2.0f))
            return false;
        // Erf, Sqrt and Cast read their input contiguously, one full row at a time.
        if ((node.op == Op::erf || node.op == Op::sqrt || node.op == Op::cast) && how[i][0].inner != 1)
            return false;
    }
    // GELU's nodes run as one step when its three other operands are single floats (the Add's and the
    // second Mul's may be on either side).
    const auto& gelu = c.gelu;
    // Order: the Div's constant, then gelu[2]'s constant, then gelu[4]'s.
    float geluScalars[3] = {};
    bool asGelu = gelu[0] >= 0 && streamed[static_cast<std::size_t>(gelu[0])];
    // Finds the operand of `member` that is not `other`, and requires it to be one float from
    // outside the streamed nodes.
    auto scalarOf = [&](int member, int other, float& value) {
        const auto& ops = how[static_cast<std::size_t>(member)];
        const auto& o = c.operands[static_cast<std::size_t>(member)];
        if (ops.size() != 2 || (o[0] != other && o[1] != other)) return false;
        const Operand& a = o[0] == other ? ops[1] : ops[0];
        if (a.reg >= 0 || a.inner != 0 || a.rowStep != 0 || a.type != ElementType::float32) return false;
        value = *static_cast<const float*>(a.base);
        return true;
    };
    if (asGelu) {
        const auto& div = how[static_cast<std::size_t>(gelu[0])];
        // Also requires the Div's two operands to differ, so the fused step never divides x by
        // itself.
        asGelu = div.size() == 2 && div[0].inner == 1 && div[1].reg < 0 && div[1].inner == 0 &&
                 div[1].rowStep == 0 && div[1].type == ElementType::float32 &&
                 c.operands[static_cast<std::size_t>(gelu[0])][1] !=
                     c.operands[static_cast<std::size_t>(gelu[0])][0] &&
                 scalarOf(gelu[2], gelu[1], geluScalars[1]) && scalarOf(gelu[4], gelu[3], geluScalars[2]);
        if (asGelu) geluScalars[0] = *static_cast<const float*>(div[1].base);
        // The fused step also needs all four remaining members to stream.
        for (int k = 1; k < 5 && asGelu; ++k)
            asGelu = streamed[static_cast<std::size_t>(gelu[static_cast<std::size_t>(k)])];
    }
    // When the fused step runs, members gelu[1] to gelu[4] are skipped, because the fused step
    // produces gelu[4]'s value.
    auto geluMember = [&](std::size_t i) {
        return asGelu && std::find(gelu.begin() + 1, gelu.end(), static_cast<int>(i)) != gelu.end();
    };
    out = Tensor(ElementType::float32, full);
    // Rows per block keep one node's block near 2048 floats: width 64 gives 32 rows, and width
    // 3000 gives 1 row. Scratch holds one block for each node, indexed by node.
    const std::int64_t block = std::max<std::int64_t>(1, 2048 / width);
    std::vector<float> scratch(static_cast<std::size_t>(count * block * width));
    float* result = out.data<float>();
    // Each block runs every streamed node in index order. A node reading a streamed operand relies
    // on that operand's lower index, so its scratch rows are written earlier in the same block.
    for (std::int64_t g0 = 0; g0 < rows; g0 += block) {
        const std::int64_t inBlock = std::min(block, rows - g0);
        for (std::size_t i = 0; i < count; ++i) {
            if (!streamed[i] || geluMember(i)) continue;
            const Node& node = c.nodes[i];
            const bool asOne = asGelu && static_cast<int>(i) == gelu[0];
            // The GELU step writes where its last node's value goes.
            const std::size_t target = asOne ? static_cast<std::size_t>(gelu[4]) : i;
            for (std::int64_t r = 0; r < inBlock; ++r) {
                const std::int64_t g = g0 + r;
                // The last node writes straight into out; every other node writes into its own
                // scratch rows.
                float* dst = target + 1 == count
                                 ? result + g * width
                                 : scratch.data() + (static_cast<std::int64_t>(target) * block + r) * width;
                // Operand k's address for row g. A streamed operand gives its scratch row.
                // Anything else gives base + g·rowStep elements, at the byte size of int32 or
                // float.
                auto at = [&](std::size_t k) -> const void* {
                    const Operand& a = how[i][k];
                    if (a.reg >= 0)
                        return scratch.data() + (static_cast<std::int64_t>(a.reg) * block + r) * width;
                    const std::size_t bytes =
                        a.type == ElementType::float32 ? sizeof(float) : sizeof(std::int32_t);
                    return static_cast<const std::byte*>(a.base) +
                           static_cast<std::size_t>(g * a.rowStep) * bytes;
                };
                const auto* x = static_cast<const float*>(at(0));
                if (asOne) {
                    detail::quant::gelu(x, geluScalars[0], geluScalars[1], geluScalars[2], dst, width);
                    continue;
                }
                switch (node.op) {
                case Op::add:
                case Op::sub:
                case Op::mul:
                case Op::div: {
                    const auto op = node.op == Op::add   ? detail::quant::Binary::add
                                    : node.op == Op::sub ? detail::quant::Binary::sub
                                    : node.op == Op::mul ? detail::quant::Binary::mul
                                                         : detail::quant::Binary::div;
                    detail::quant::binaryRow(op, x, how[i][0].inner, static_cast<const float*>(at(1)),
                                             how[i][1].inner, dst, width);
                    break;
                }
                // The earlier check leaves only an exponent of 2, so x·x is used.
                case Op::pow: // squares only, as x·x
                    detail::quant::binaryRow(detail::quant::Binary::mul, x, how[i][0].inner, x,
                                             how[i][0].inner, dst, width);
                    break;
                case Op::erf:
                    detail::quant::erf(x, dst, width);
                    break;
                case Op::sqrt:
                    for (std::int64_t j = 0; j < width; ++j)
                        dst[j] = std::sqrt(x[j]);
                    break;
                // An int32 source is converted; a float source is copied unchanged.
                case Op::cast:
                    if (how[i][0].type == ElementType::int32)
                        detail::quant::int32ToFloat(static_cast<const std::int32_t*>(at(0)), dst, width);
                    else
                        std::copy(x, x + width, dst);
                    break;
                default:
                    nodeFail(node, "cannot run in a chain");
                }
            }
        }
        // The block's results while they are in cache.
        if (range) detail::quant::widenRange(result + g0 * width, inBlock * width, *range);
    }
    // Set only after every block has been covered.
    if (range) range->complete = true;
    return true;
}

} // namespace oskel::net::detail::dynamic
