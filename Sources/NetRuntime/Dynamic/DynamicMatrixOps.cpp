// Matrix products (float, by a dequantised 8-bit table, and 8-bit integer), the 1-D integer convolution and
// the quantisation steps around them.

#include "Dynamic/DynamicNetworkInternal.hpp"
#include "Kernels/Simd.hpp"

namespace oskel::net::detail::dynamic {

namespace {

// Checks that the tensor is float32 and holds exactly one element, failing the node otherwise, and
// returns that element; runDequantize reads its scale through it.
float scalarFloat(const Node& n, const Tensor& t, const char* what) {
    expectType(n, t, ElementType::float32, what);
    if (t.size() != 1) nodeFail(n, std::string(what) + " must hold one value (per-tensor quantisation)");
    return t.data<float>()[0];
}

} // namespace

// Takes one of two routes: a node carrying a dequantised 8-bit table multiplies A by it and never
// reads input 1; otherwise A is multiplied by input 1 batch by batch, with the batch axes
// broadcast.
void runMatMul(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    expectType(n, a, ElementType::float32, "A");
    if (n.dequantB) {
        const auto& q = *n.dequantB;
        // All of A's leading axes flatten into rows of the table product: A [2, 5, 64] with q.k =
        // 64 gives 10 rows and a [2, 5, q.n] result; the max keeps a zero k from dividing by zero.
        if (a.shape().empty() || a.shape().back() != q.k)
            nodeFail(n, "multiplies " + shapeText(a.shape()) + " by a [" + std::to_string(q.k) + "," +
                            std::to_string(q.n) + "] table");
        Shape shape = a.shape();
        shape.back() = q.n;
        out = Tensor(ElementType::float32, shape);
        detail::quant::gemmDequant(a.data<float>(), q.k, a.size() / std::max<std::int64_t>(q.k, 1), q,
                                   out.data<float>(), q.n);
        return;
    }
    constexpr std::int64_t fewRows = 8;
    // A half-precision B is read as it is by the few-row products, widened for the others.
    Tensor widened;
    const Tensor* given = &need(n, in, 1);
    // A half-precision B is kept only when A has at most eight rows, where gemmFewRows reads its
    // 16-bit words through ph; with more rows it is widened once here, so halfB below implies the
    // few-row case.
    if (given->type() == ElementType::float16 &&
        (a.shape().size() < 2 || a.shape()[a.shape().size() - 2] > fewRows)) {
        widened = given->toFloat32();
        given = &widened;
    }
    const Tensor& b = *given;
    const bool halfB = b.type() == ElementType::float16;
    if (!halfB) expectType(n, b, ElementType::float32, "B");
    if (a.shape().size() < 2 || b.shape().size() < 2) nodeFail(n, "multiplies vectors");
    const std::size_t ra = a.shape().size(), rb = b.shape().size();
    // With transB, b holds Bᵀ: n × k.
    const std::int64_t m = a.shape()[ra - 2], k = a.shape()[ra - 1];
    // With transB the last axis of b is k and the one before it is n.
    const std::int64_t k2 = b.shape()[rb - (n.transB ? 1 : 2)], nn = b.shape()[rb - (n.transB ? 2 : 1)];
    if (k != k2)
        nodeFail(n, "multiplies " + shapeText(a.shape()) + " by " + shapeText(b.shape()) +
                        (n.transB ? "ᵀ" : ""));
    const Shape batchA(a.shape().begin(), a.shape().end() - 2),
        batchB(b.shape().begin(), b.shape().end() - 2);
    // The batch axes broadcast against each other: A [4, 1, m, k] by B [3, k, n] gives batch [4,
    // 3], so 12 products and a [4, 3, m, n] result.
    Shape shape = broadcast(n, batchA, batchB);
    const std::int64_t batches = count(shape);
    shape.push_back(m);
    shape.push_back(nn);
    out = Tensor(ElementType::float32, shape);
    const Shape batch(shape.begin(), shape.end() - 2);
    // sa and sb give, for each result batch axis, the step in matrices that moving along it makes
    // in A and in B; oa and ob count matrices and are scaled by m·k and k·nn below.
    const auto sa = broadcastStrides(batchA, batch), sb = broadcastStrides(batchB, batch);
    const float* pa = a.data<float>();
    const float* pb = halfB ? nullptr : b.data<float>();
    const std::uint16_t* ph = halfB ? b.data<std::uint16_t>() : nullptr;
    float* pc = out.data<float>();
    std::vector<float> transposed;
    // The scratch for a transposed B exists only when transB meets more than eight rows;
    // gemmFewRows reads a transposed B directly.
    if (n.transB && m > fewRows) transposed.resize(static_cast<std::size_t>(k * nn));
    std::vector<std::int64_t> counter(batch.size(), 0);
    std::int64_t oa = 0, ob = 0;
    for (std::int64_t t = 0; t < batches; ++t) {
        const float* x = pa + oa * m * k;
        float* z = pc + t * m * nn;
        const float* y = halfB ? nullptr : pb + ob * k * nn;
        if (halfB) {
            detail::quant::gemmFewRows(x, k, ph + ob * k * nn, n.transB ? k : nn, n.transB, z, nn, m, nn, k);
        } else if (m <= fewRows) {
            detail::quant::gemmFewRows(x, k, y, n.transB ? k : nn, n.transB, z, nn, m, nn, k);
        } else if (n.transB) {
            // Bᵀ (nn × k) is turned into k × nn rows so simd::gemm reads B row by row; this is
            // repeated every batch because ob may point at a different B.
            for (std::int64_t j = 0; j < nn; ++j)
                for (std::int64_t r = 0; r < k; ++r)
                    transposed[static_cast<std::size_t>(r * nn + j)] = y[j * k + r];
            detail::simd::gemm(x, k, transposed.data(), nn, z, nn, m, nn, k);
        } else {
            detail::simd::gemm(x, k, y, nn, z, nn, m, nn, k);
        }
        // An odometer over the batch axes, last axis first: each step advances the counter and
        // both offsets, and when an axis wraps its whole span is taken back off the offsets and
        // the carry moves on. With batch [4, 3] the last counter runs 0, 1, 2, resets, and the
        // first advances.
        for (std::size_t d = counter.size(); d-- > 0;) {
            ++counter[d];
            oa += sa[d];
            ob += sb[d];
            if (counter[d] < batch[d]) break;
            oa -= sa[d] * batch[d];
            ob -= sb[d] * batch[d];
            counter[d] = 0;
        }
    }
}

// Only a 2-D int8 or uint8 matrix is accepted; its rows are k = shape[0] and its columns n =
// shape[1], laid out with a row stride of n, and zero is B's zero point.
std::shared_ptr<const detail::quant::PackedInt8> packMatrix(const Node& n, const Tensor& b,
                                                            std::int32_t zero) {
    if (b.shape().size() != 2) nodeFail(n, "needs a 2-D weight matrix, not " + shapeText(b.shape()));
    const bool isSigned = b.type() == ElementType::int8;
    if (!isSigned && b.type() != ElementType::uint8) nodeFail(n, "needs 8-bit weights");
    const auto* bytes = static_cast<const std::uint8_t*>(b.raw());
    return std::make_shared<const detail::quant::PackedInt8>(
        detail::quant::packInt8(bytes, isSigned, b.shape()[0], b.shape()[1], b.shape()[1], 1, zero));
}

// A must be uint8; its zero point comes from input 2 and B's from input 3 when present. Leading
// axes flatten into rows as in the table path, and the result is int32 with the last axis replaced
// by n.
void runMatMulInteger(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    expectType(n, a, ElementType::uint8, "A");
    const std::int32_t aZero = scalarZero(n, in.size() > 2 ? in[2] : nullptr);
    // Packed at load when the matrix is a constant (the node then no longer reads it).
    std::shared_ptr<const detail::quant::PackedInt8> packed = n.packed;
    // Without a matrix packed at load, input 1 is packed again on every run.
    if (!packed) packed = packMatrix(n, need(n, in, 1), scalarZero(n, in.size() > 3 ? in[3] : nullptr));
    const std::size_t ra = a.shape().size();
    if (ra < 1 || a.shape()[ra - 1] != packed->k)
        nodeFail(n, "multiplies " + shapeText(a.shape()) + " by " + shapeText({packed->k, packed->n}));
    Shape shape = a.shape();
    shape.back() = packed->n;
    out = Tensor(ElementType::int32, shape);
    const std::int64_t rows = a.size() / std::max<std::int64_t>(packed->k, 1);
    detail::quant::gemmU8(a.data<std::uint8_t>(), packed->k, rows, aZero, *packed, out.data<std::int32_t>(),
                          packed->n);
}

// Fuses the integer product with a scale and an optional bias into a float result. It returns
// false, leaving out untouched, whenever the matrix was not packed at load or the operands fall
// outside what it handles, so the caller can run the nodes one by one.
bool runMatMulIntegerScaled(const Node& n, Inputs in, const Tensor& scale, const Tensor* bias, Tensor& out) {
    const Tensor* a = in.empty() ? nullptr : in[0];
    if (!n.packed || !a || a->type() != ElementType::uint8 || a->shape().empty() ||
        a->shape().back() != n.packed->k)
        return false;
    Shape shape = a->shape();
    shape.back() = n.packed->n;
    // Operands that would widen the result by broadcasting are left to the nodes themselves.
    if (scale.type() != ElementType::float32 || scale.size() != 1 || scale.shape().size() > shape.size())
        return false;
    // A bias must be float32 with exactly n values along a last axis of length n.
    if (bias &&
        (bias->type() != ElementType::float32 || bias->size() != n.packed->n ||
         bias->shape().size() > shape.size() || bias->shape().empty() || bias->shape().back() != n.packed->n))
        return false;
    const std::int32_t aZero = scalarZero(n, in.size() > 2 ? in[2] : nullptr);
    out = Tensor(ElementType::float32, shape);
    const std::int64_t rows = a->size() / std::max<std::int64_t>(n.packed->k, 1);
    detail::quant::gemmU8Scaled(a->data<std::uint8_t>(), n.packed->k, rows, aZero, *n.packed,
                                scale.data<float>()[0], bias ? bias->data<float>() : nullptr,
                                out.data<float>(), n.packed->n);
    return true;
}

// Rearranges [filters, channels, kernel] weights into a (kernel·channels) × filters matrix whose
// row j·channels + c holds tap j of channel c. With 2 channels and 3 taps, tap 1 of channel 0
// lands in row 2, matching the order of bytes in a time-major input window.
std::shared_ptr<const detail::quant::PackedInt8> packConvWeights(const Node& n, const Tensor& w,
                                                                 std::int32_t zero) {
    if (w.shape().size() != 3) nodeFail(n, "supports 1-D convolutions only");
    if (w.type() != ElementType::int8 && w.type() != ElementType::uint8) nodeFail(n, "needs 8-bit weights");
    const std::int64_t filters = w.shape()[0], channels = w.shape()[1], kernel = w.shape()[2];
    const auto* bytes = static_cast<const std::uint8_t*>(w.raw());
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(kernel * channels * filters));
    for (std::int64_t f = 0; f < filters; ++f)
        for (std::int64_t c = 0; c < channels; ++c)
            for (std::int64_t j = 0; j < kernel; ++j)
                rows[static_cast<std::size_t>((j * channels + c) * filters + f)] =
                    bytes[(f * channels + c) * kernel + j];
    return std::make_shared<const detail::quant::PackedInt8>(detail::quant::packInt8(
        rows.data(), w.type() == ElementType::int8, kernel * channels, filters, filters, 1, zero));
}

void runConvInteger(const Node& n, Inputs in, Tensor& out) {
    const Tensor& x = need(n, in, 0);
    expectType(n, x, ElementType::uint8, "X");
    // Packed at load when the weights are a constant (the node then keeps only their shape).
    const Shape wShape = n.packed ? n.weightShape : need(n, in, 1).shape();
    if (x.shape().size() != 3 || wShape.size() != 3) nodeFail(n, "supports 1-D convolutions only");
    const std::int64_t batch = x.shape()[0], channels = x.shape()[1], length = x.shape()[2];
    const std::int64_t filters = wShape[0], kernel = wShape[2];
    if (wShape[1] != channels)
        nodeFail(n, "has " + shapeText(wShape) + " weights for " + shapeText(x.shape()));
    const std::int64_t padBegin = n.ints.size() >= 1 ? n.ints[0] : 0;
    const std::int64_t padEnd = n.ints.size() >= 2 ? n.ints[1] : 0;
    const std::int64_t stride = n.strides.empty() ? 1 : n.strides[0];
    if (stride < 1) nodeFail(n, "has a stride below 1");
    if (padBegin < 0 || padEnd < 0) nodeFail(n, "has negative padding");
    // With length 100, one step of padding on each side, kernel 3 and stride 2: (100 + 2 − 3) / 2
    // + 1 = 50 outputs.
    const std::int64_t outLength = (length + padBegin + padEnd - kernel) / stride + 1;
    if (outLength < 1) nodeFail(n, "leaves no output");
    const auto xZero = static_cast<std::uint8_t>(scalarZero(n, in.size() > 2 ? in[2] : nullptr));
    std::shared_ptr<const detail::quant::PackedInt8> packed = n.packed;
    if (!packed) packed = packConvWeights(n, need(n, in, 1), scalarZero(n, in.size() > 3 ? in[3] : nullptr));
    // A matrix packed at load must still agree with the input's channels and the weights' shape.
    if (packed->k != channels * kernel || packed->n != filters) nodeFail(n, "has weights of the wrong size");
    out = Tensor(ElementType::int32, {batch, filters, outLength});
    // The input time-major with the padding (the zero point, so it counts as 0) around it: the column under
    // output t is then the kernel·channels bytes from row t·stride on, read in place as row t of A.
    // As a tensor, so a run's buffer pool lends it (fresh pages cost more than the product here).
    const std::int64_t paddedLength = length + padBegin + padEnd;
    Tensor timeMajor(ElementType::uint8, {paddedLength, channels});
    auto* rows = timeMajor.data<std::uint8_t>();
    // The padding rows are filled once here, before the batch loop; each batch's transpose
    // overwrites only the rows between them.
    std::fill_n(rows, padBegin * channels, xZero);
    std::fill_n(rows + (padBegin + length) * channels, padEnd * channels, xZero);
    // The product a block of output steps at a time, each transposed into place while it is still in the
    // second-level cache, rather than a whole time-major copy of the output written and read back.
    constexpr std::int64_t block = 192;
    std::vector<std::int32_t> product(static_cast<std::size_t>(std::min(block, outLength) * filters));
    for (std::int64_t b = 0; b < batch; ++b) {
        // Batch b's [channels, length] bytes become time-major rows placed after the leading
        // padding.
        transposeLastTwo(x.data<std::uint8_t>() + b * channels * length, rows + padBegin * channels, 1,
                         channels, length);
        auto* y = reinterpret_cast<std::uint32_t*>(out.data<std::int32_t>() + b * filters * outLength);
        for (std::int64_t t0 = 0; t0 < outLength; t0 += block) {
            const std::int64_t steps = std::min(block, outLength - t0);
            // The rows of A overlap: they are stride·channels bytes apart and each reads
            // kernel·channels bytes, so no window is copied out. The last window, for output step
            // outLength − 1, ends within paddedLength·channels bytes.
            detail::quant::gemmU8(rows + t0 * stride * channels, stride * channels, steps, xZero, *packed,
                                  product.data(), filters);
            // Each block's steps × filters product is transposed into the [filters, outLength]
            // result starting at column t0; int32 values move as 32-bit words.
            transposeWords(reinterpret_cast<const std::uint32_t*>(product.data()), filters, y + t0, outLength,
                           steps, filters);
        }
    }
}

// Computes (x − zero) · scale for uint8, int8 or int32 input; any other element type fails the
// node.
void runDequantize(const Node& n, Inputs in, Tensor& out) {
    const Tensor& x = need(n, in, 0);
    const float scale = scalarFloat(n, need(n, in, 1), "the scale");
    const std::int32_t zero = scalarZero(n, in.size() > 2 ? in[2] : nullptr);
    out = Tensor(ElementType::float32, x.shape());
    float* y = out.data<float>();
    auto go = [&](const auto* p) {
        for (std::int64_t i = 0; i < x.size(); ++i)
            y[i] = static_cast<float>(static_cast<std::int32_t>(p[i]) - zero) * scale;
    };
    switch (x.type()) {
    case ElementType::uint8:
        return go(x.data<std::uint8_t>());
    case ElementType::int8:
        return go(x.data<std::int8_t>());
    case ElementType::int32:
        return go(x.data<std::int32_t>());
    default:
        nodeFail(n, std::string("dequantises ") + elementTypeName(x.type()));
    }
}

// Produces three outputs: the uint8 data, then a rank-0 float32 scale and a rank-0 uint8 zero
// point taken from what dynamicQuantize returns. The range taken for this node is passed to it.
void runDynamicQuantize(const Node& n, Inputs in, std::span<Tensor> out) {
    const Tensor& x = need(n, in, 0);
    expectType(n, x, ElementType::float32, "the input");
    out[0] = Tensor(ElementType::uint8, x.shape());
    const auto q =
        detail::quant::dynamicQuantize(x.data<float>(), x.size(), out[0].data<std::uint8_t>(), takeRange());
    out[1] = Tensor(ElementType::float32, {});
    out[1].data<float>()[0] = q.scale;
    out[2] = Tensor(ElementType::uint8, {});
    out[2].data<std::uint8_t>()[0] = q.zero;
}

} // namespace oskel::net::detail::dynamic
