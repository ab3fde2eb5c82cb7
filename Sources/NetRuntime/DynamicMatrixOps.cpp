// Matrix products (float, by a dequantised 8-bit table, and 8-bit integer), the 1-D integer convolution, the
// quantisation steps around them, and the fused attention.

#include "DynamicNetworkInternal.hpp"
#include "Simd.hpp"

namespace oskel::net::detail::dynamic {

namespace {

float scalarFloat(const Node& n, const Tensor& t, const char* what) {
    expectType(n, t, ElementType::float32, what);
    if (t.size() != 1) nodeFail(n, std::string(what) + " must hold one value (per-tensor quantisation)");
    return t.data<float>()[0];
}

// Attention on AMX-BF16 tiles, 32 query rows at a time: both products split into bf16 parts (see
// gemmSplit), about 2⁻¹⁶ of each product, far below the 8-bit rounding of the layers around it.
void splitAttention(const Tensor& q, const Tensor& k, const Tensor& v, Tensor& out) {
    namespace quant = detail::quant;
    const std::size_t rank = q.shape().size();
    const std::int64_t t = q.shape()[rank - 2], depth = q.shape()[rank - 1], s = k.shape()[rank - 2],
                       dv = v.shape()[rank - 1];
    const std::int64_t batches = count(q.shape(), 0, rank - 2);
    constexpr std::int64_t rows = 32;
    quant::PackedSplit keys, values;
    std::vector<std::uint16_t> qHi, qLo, pHi, pLo;
    std::vector<float> scores, panel, inverse(rows);
    for (std::int64_t b = 0; b < batches; ++b) {
        if (activeStop && activeStop->stop_requested()) throw Stopped();
        const float* qb = q.data<float>() + b * t * depth;
        float* ob = out.data<float>() + b * t * dv;
        quant::packSplit(k.data<float>() + b * s * depth, depth, true, depth, s, keys);
        quant::packSplitRows(v.data<float>() + b * s * dv, dv, s, dv, values);
        const std::int64_t kp = keys.kPadded, ls = keys.nPadded, sp = values.kPadded, wp = values.nPadded;
        if (b == 0) { // every head has the same sizes; each block overwrites or zeroes all its rows
            qHi.assign(static_cast<std::size_t>(rows * kp), 0);
            qLo.assign(qHi.size(), 0);
            pHi.assign(static_cast<std::size_t>(rows * sp), 0);
            pLo.assign(pHi.size(), 0);
            scores.resize(static_cast<std::size_t>(rows * ls));
            panel.resize(static_cast<std::size_t>(rows * wp));
        }
        for (std::int64_t r0 = 0; r0 < t; r0 += rows) {
            const std::int64_t count = std::min(rows, t - r0);
            for (std::int64_t r = 0; r < count; ++r)
                quant::splitBf16(qb + (r0 + r) * depth, depth, kp, qHi.data() + r * kp, qLo.data() + r * kp);
            if (count < rows) { // the last block: rows past the end are zeros in both products
                std::fill(qHi.begin() + count * kp, qHi.end(), std::uint16_t(0));
                std::fill(qLo.begin() + count * kp, qLo.end(), std::uint16_t(0));
                std::fill(pHi.begin() + count * sp, pHi.end(), std::uint16_t(0));
                std::fill(pLo.begin() + count * sp, pLo.end(), std::uint16_t(0));
            }
            quant::gemmSplit(qHi.data(), qLo.data(), kp, keys, scores.data(), ls);
            // Each row is split while it is still in the first-level cache; the weighted sums are divided by
            // the row's sum instead of each probability.
            for (std::int64_t r = 0; r < count; ++r) {
                float* row = scores.data() + r * ls;
                quant::expRows(row, row, 1, s, &inverse[static_cast<std::size_t>(r)]);
                quant::splitBf16(row, s, sp, pHi.data() + r * sp, pLo.data() + r * sp);
            }
            quant::gemmSplit(pHi.data(), pLo.data(), sp, values, panel.data(), wp);
            for (std::int64_t r = 0; r < count; ++r)
                quant::binaryRow(quant::Binary::mul, panel.data() + r * wp, 1,
                                 &inverse[static_cast<std::size_t>(r)], 0, ob + (r0 + r) * dv, dv);
        }
    }
}

} // namespace

void runMatMul(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    expectType(n, a, ElementType::float32, "A");
    if (n.dequantB) {
        const auto& q = *n.dequantB;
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
    const std::int64_t k2 = b.shape()[rb - (n.transB ? 1 : 2)], nn = b.shape()[rb - (n.transB ? 2 : 1)];
    if (k != k2)
        nodeFail(n, "multiplies " + shapeText(a.shape()) + " by " + shapeText(b.shape()) +
                        (n.transB ? "ᵀ" : ""));
    const Shape batchA(a.shape().begin(), a.shape().end() - 2),
        batchB(b.shape().begin(), b.shape().end() - 2);
    Shape shape = broadcast(n, batchA, batchB);
    const std::int64_t batches = count(shape);
    shape.push_back(m);
    shape.push_back(nn);
    out = Tensor(ElementType::float32, shape);
    const Shape batch(shape.begin(), shape.end() - 2);
    const auto sa = broadcastStrides(batchA, batch), sb = broadcastStrides(batchB, batch);
    const float* pa = a.data<float>();
    const float* pb = halfB ? nullptr : b.data<float>();
    const std::uint16_t* ph = halfB ? b.data<std::uint16_t>() : nullptr;
    float* pc = out.data<float>();
    std::vector<float> transposed;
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
            for (std::int64_t j = 0; j < nn; ++j)
                for (std::int64_t r = 0; r < k; ++r)
                    transposed[static_cast<std::size_t>(r * nn + j)] = y[j * k + r];
            detail::simd::gemm(x, k, transposed.data(), nn, z, nn, m, nn, k);
        } else {
            detail::simd::gemm(x, k, y, nn, z, nn, m, nn, k);
        }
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

std::shared_ptr<const detail::quant::PackedInt8> packMatrix(const Node& n, const Tensor& b,
                                                            std::int32_t zero) {
    if (b.shape().size() != 2) nodeFail(n, "needs a 2-D weight matrix, not " + shapeText(b.shape()));
    const bool isSigned = b.type() == ElementType::int8;
    if (!isSigned && b.type() != ElementType::uint8) nodeFail(n, "needs 8-bit weights");
    const auto* bytes = static_cast<const std::uint8_t*>(b.raw());
    return std::make_shared<const detail::quant::PackedInt8>(
        detail::quant::packInt8(bytes, isSigned, b.shape()[0], b.shape()[1], b.shape()[1], 1, zero));
}

void runMatMulInteger(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    expectType(n, a, ElementType::uint8, "A");
    const std::int32_t aZero = scalarZero(n, in.size() > 2 ? in[2] : nullptr);
    // Packed at load when the matrix is a constant (the node then no longer reads it).
    std::shared_ptr<const detail::quant::PackedInt8> packed = n.packed;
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
    const std::int64_t outLength = (length + padBegin + padEnd - kernel) / stride + 1;
    if (outLength < 1) nodeFail(n, "leaves no output");
    const auto xZero = static_cast<std::uint8_t>(scalarZero(n, in.size() > 2 ? in[2] : nullptr));
    std::shared_ptr<const detail::quant::PackedInt8> packed = n.packed;
    if (!packed) packed = packConvWeights(n, need(n, in, 1), scalarZero(n, in.size() > 3 ? in[3] : nullptr));
    if (packed->k != channels * kernel || packed->n != filters) nodeFail(n, "has weights of the wrong size");
    out = Tensor(ElementType::int32, {batch, filters, outLength});
    // The input time-major with the padding (the zero point, so it counts as 0) around it: the column under
    // output t is then the kernel·channels bytes from row t·stride on, read in place as row t of A.
    // As a tensor, so a run's buffer pool lends it (fresh pages cost more than the product here).
    const std::int64_t paddedLength = length + padBegin + padEnd;
    Tensor timeMajor(ElementType::uint8, {paddedLength, channels});
    auto* rows = timeMajor.data<std::uint8_t>();
    std::fill_n(rows, padBegin * channels, xZero);
    std::fill_n(rows + (padBegin + length) * channels, padEnd * channels, xZero);
    // The product a block of output steps at a time, each transposed into place while it is still in the
    // second-level cache, rather than a whole time-major copy of the output written and read back.
    constexpr std::int64_t block = 192;
    std::vector<std::int32_t> product(static_cast<std::size_t>(std::min(block, outLength) * filters));
    for (std::int64_t b = 0; b < batch; ++b) {
        transposeLastTwo(x.data<std::uint8_t>() + b * channels * length, rows + padBegin * channels, 1,
                         channels, length);
        auto* y = reinterpret_cast<std::uint32_t*>(out.data<std::int32_t>() + b * filters * outLength);
        for (std::int64_t t0 = 0; t0 < outLength; t0 += block) {
            const std::int64_t steps = std::min(block, outLength - t0);
            detail::quant::gemmU8(rows + t0 * stride * channels, stride * channels, steps, xZero, *packed,
                                  product.data(), filters);
            transposeWords(reinterpret_cast<const std::uint32_t*>(product.data()), filters, y + t0, outLength,
                           steps, filters);
        }
    }
}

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

// softmax(Q·Kᵀ)·V a block of query rows at a time, so the score matrix (heads × T × S) is never made whole:
// for a 30 s window it is 72 MB per layer, written and read three times over. When the probabilities were
// computed anyway (a caller asked for them), they are used as they are.
void runAttention(const Node& n, Inputs in, Tensor& out) {
    Node plain;
    plain.name = n.name;
    plain.opType = n.opType;
    plain.op = Op::matMul;
    if (in.size() > 3 && in[3] && in[3]->raw()) {
        const std::array<const Tensor*, 2> pv = {in[3], in[2]};
        return runMatMul(plain, pv, out);
    }
    const Tensor& q = need(n, in, 0);
    // Keys and values in half precision (a cache) are read as they are by a few query rows; more rows
    // widen them once and take the packed float path.
    constexpr std::int64_t fewRows = 8;
    const bool few = q.shape().size() >= 2 && q.shape()[q.shape().size() - 2] <= fewRows;
    std::array<Tensor, 2> widened;
    auto floatOrHalf = [&](std::size_t index) -> const Tensor& {
        const Tensor& t = need(n, in, index);
        if (t.type() != ElementType::float16 || few) return t;
        return widened[index - 1] = t.toFloat32();
    };
    const Tensor& k = floatOrHalf(1);
    const Tensor& v = floatOrHalf(2);
    auto readable = [](const Tensor& t) {
        return t.type() == ElementType::float32 || t.type() == ElementType::float16;
    };
    const std::size_t rank = q.shape().size();
    bool fits = rank >= 3 && k.shape().size() == rank && v.shape().size() == rank &&
                q.type() == ElementType::float32 && readable(k) && readable(v) &&
                (n.axis == -1 || n.axis == static_cast<std::int64_t>(rank) - 1);
    for (std::size_t d = 0; fits && d + 2 < rank; ++d)
        fits = q.shape()[d] == k.shape()[d] && q.shape()[d] == v.shape()[d];
    fits = fits && q.shape()[rank - 1] == k.shape()[rank - 1] && k.shape()[rank - 2] == v.shape()[rank - 2];
    // The probabilities as the second MatMul saw them must still be one [T, S] matrix per batch of V.
    if (fits) {
        Shape p(q.shape().begin(), q.shape().end() - 1);
        p.push_back(k.shape()[rank - 2]);
        for (std::size_t r = 4; r < in.size(); ++r) {
            const auto spec = intValues(n, need(n, in, r), "a reshape");
            Shape next;
            std::int64_t known = 1, infer = -1;
            for (std::size_t d = 0; d < spec.size(); ++d) {
                const std::int64_t dim = spec[d] == 0 && d < p.size() ? p[d] : spec[d];
                if (dim == -1) infer = static_cast<std::int64_t>(d);
                next.push_back(dim == -1 ? 1 : dim);
                known *= dim == -1 ? 1 : dim;
            }
            if (infer >= 0 && known > 0) next[static_cast<std::size_t>(infer)] = count(p) / known;
            p = next;
        }
        fits = p.size() == rank && std::equal(p.begin(), p.end() - 2, v.shape().begin()) &&
               p[rank - 2] == q.shape()[rank - 2] && p[rank - 1] == k.shape()[rank - 2];
    }
    if (!fits) { // as the graph has it, step by step
        Tensor scores, probabilities;
        plain.transB = true;
        const std::array<const Tensor*, 2> qk = {&q, &k};
        runMatMul(plain, qk, scores);
        Node soft = plain;
        soft.op = Op::softmax;
        soft.axis = n.axis;
        const std::array<const Tensor*, 1> sIn = {&scores};
        runSoftmax(soft, sIn, probabilities);
        plain.transB = false;
        const std::array<const Tensor*, 2> pv = {&probabilities, &v};
        return runMatMul(plain, pv, out);
    }
    const std::int64_t t = q.shape()[rank - 2], depth = q.shape()[rank - 1], s = k.shape()[rank - 2],
                       dv = v.shape()[rank - 1];
    const std::int64_t batches = count(q.shape(), 0, rank - 2);
    Shape shape(v.shape().begin(), v.shape().end() - 2);
    shape.push_back(t);
    shape.push_back(dv);
    out = Tensor(ElementType::float32, shape);
    // 96 query rows: whole 12-row tiles of the product kernel; the scores (96 × 1,500 floats for a 30 s
    // window) stay in L2. Keys (transposed) and values are laid out once per head in strips of 32 columns,
    // the width of the product kernel, so no block repacks them; the keys' last strip is padded with zeros
    // and the score columns it adds are left out.
    constexpr std::int64_t block = 96, strip = 32;
    const bool packed = t > fewRows;
    if (packed && detail::quant::splitProductsAvailable()) return splitAttention(q, k, v, out);
    const std::int64_t keyStrips = (s + strip - 1) / strip, valueStrips = (dv + strip - 1) / strip;
    const std::int64_t ls = packed ? keyStrips * strip : s; // the scores' row stride
    // Tensors, so that a run's buffer pool lends them: fresh pages for every layer cost more than the
    // copies. A lent buffer holds what it held: the padding is zeroed below, so no stale value (a
    // not-a-number, a subnormal) passes through the products, though the columns it gives are never read.
    Tensor keysT(ElementType::float32, {packed ? keyStrips * depth * strip : 0});
    Tensor values(ElementType::float32, {packed ? valueStrips * s * strip : 0});
    Tensor scores(ElementType::float32, {std::min(block, t) * ls});
    Tensor tail(ElementType::float32, {packed && dv % strip ? block * strip : 0});
    std::vector<float> inverse(static_cast<std::size_t>(block));
    for (std::int64_t b = 0; b < batches; ++b) {
        // A layer's attention over a 30 s window is the longest operator: a stop is seen between its heads.
        if (activeStop && activeStop->stop_requested()) throw Stopped();
        const float* qb = q.data<float>() + b * t * depth;
        float* ob = out.data<float>() + b * t * dv;
        if (!packed) {
            // Scores, softmax and the weighted sum of values for the few query rows at once.
            const auto fewProduct = [](const float* x, std::int64_t lda, const Tensor& m, std::int64_t at,
                                       std::int64_t ldb, bool transposed, float* c, std::int64_t ldc,
                                       std::int64_t rows, std::int64_t cols, std::int64_t inner) {
                if (m.type() == ElementType::float16)
                    detail::quant::gemmFewRows(x, lda, m.data<std::uint16_t>() + at, ldb, transposed, c, ldc,
                                               rows, cols, inner);
                else
                    detail::quant::gemmFewRows(x, lda, m.data<float>() + at, ldb, transposed, c, ldc, rows,
                                               cols, inner);
            };
            fewProduct(qb, depth, k, b * s * depth, depth, true, scores.data<float>(), ls, t, s, depth);
            detail::quant::softmaxRows(scores.data<float>(), scores.data<float>(), t, s);
            fewProduct(scores.data<float>(), ls, v, b * s * dv, dv, false, ob, dv, t, dv, s);
            continue;
        }
        const float* kb = k.data<float>() + b * s * depth;
        const float* vb = v.data<float>() + b * s * dv;
        {
            // Strip by strip, each key row scattered down its column; the columns past the last key or value
            // column are zeros.
            for (std::int64_t j0 = 0; j0 < s; j0 += strip) {
                float* dst = keysT.data<float>() + j0 * depth;
                const std::int64_t keys = std::min(strip, s - j0);
                for (std::int64_t jj = 0; jj < keys; ++jj) {
                    const float* row = kb + (j0 + jj) * depth;
                    for (std::int64_t r = 0; r < depth; ++r)
                        dst[r * strip + jj] = row[r];
                }
                for (std::int64_t r = 0; keys < strip && r < depth; ++r)
                    std::fill(dst + r * strip + keys, dst + (r + 1) * strip, 0.0f);
            }
            for (std::int64_t c0 = 0, c = 0; c0 < dv; c0 += strip, ++c) {
                float* dst = values.data<float>() + c * s * strip;
                const std::int64_t width = std::min(strip, dv - c0);
                for (std::int64_t j = 0; j < s; ++j) {
                    std::copy_n(vb + j * dv + c0, width, dst + j * strip);
                    std::fill(dst + j * strip + width, dst + (j + 1) * strip, 0.0f);
                }
            }
        }
        for (std::int64_t r0 = 0; r0 < t; r0 += block) {
            const std::int64_t rows = std::min(block, t - r0);
            if (rows <= fewRows)
                detail::quant::gemmFewRows(qb + r0 * depth, depth, kb, depth, true, scores.data<float>(), ls,
                                           rows, s, depth);
            else
                for (std::int64_t j = 0; j < keyStrips; ++j)
                    detail::simd::gemm(qb + r0 * depth, depth, keysT.data<float>() + j * depth * strip, strip,
                                       scores.data<float>() + j * strip, ls, rows, strip, depth);
            // Each row's weighted sum of values is divided by the row's sum (dv values) instead of each of
            // its s probabilities: one pass less over the scores.
            for (std::int64_t r = 0; r < rows; ++r)
                detail::quant::expRows(scores.data<float>() + r * ls, scores.data<float>() + r * ls, 1, s,
                                       &inverse[r]);
            if (rows <= fewRows) {
                detail::quant::gemmFewRows(scores.data<float>(), ls, vb, dv, false, ob + r0 * dv, dv, rows,
                                           dv, s);
            } else {
                for (std::int64_t c = 0; c < valueStrips; ++c) {
                    const bool whole = std::min(strip, dv - c * strip) == strip;
                    detail::simd::gemm(scores.data<float>(), ls, values.data<float>() + c * s * strip, strip,
                                       whole ? ob + r0 * dv + c * strip : tail.data<float>(),
                                       whole ? dv : strip, rows, strip, s);
                }
                if (const std::int64_t width = dv % strip)
                    for (std::int64_t r = 0; r < rows; ++r)
                        std::copy_n(tail.data<float>() + r * strip, width,
                                    ob + (r0 + r) * dv + dv / strip * strip);
            }
            for (std::int64_t r = 0; r < rows; ++r)
                detail::quant::binaryRow(detail::quant::Binary::mul, ob + (r0 + r) * dv, 1, &inverse[r], 0,
                                         ob + (r0 + r) * dv, dv);
        }
    }
}

} // namespace oskel::net::detail::dynamic
