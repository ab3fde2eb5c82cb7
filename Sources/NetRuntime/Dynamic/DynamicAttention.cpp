// The fused attention softmax(Q·Kᵀ)·V, a block of query rows at a time (on AMX-BF16 tiles in split bf16
// products). Q, K, V and the result may lie as the projections make and read them, each row holding every
// head side by side ([B, T, H, D]): the graph's transposes to and from one matrix per head then never run.

#include "Dynamic/DynamicNetworkInternal.hpp"
#include "Kernels/Simd.hpp"

namespace oskel::net::detail::dynamic {

namespace {

// Query rows up to which the products take the rows as they are rather than packed.
constexpr std::int64_t fewRows = 8;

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

// Batch b's rows of a value: they start at element at(b), `stride` apart. One matrix per batch has heads = 1
// and stride = width; heads side by side in each row have heads = H and stride = H · width.
struct Rows {
    std::int64_t heads = 1, stride = 0, width = 0, count = 0;
    std::int64_t at(std::int64_t b) const { return b / heads * count * stride + b % heads * width; }
};

// A value as attention reads it: the shape the graph gave it, and where its rows lie in `t`.
struct Value {
    const Tensor* t = nullptr;
    Shape shape;
    Rows rows;
};

Value asItIs(const Tensor& t) {
    const Shape& s = t.shape();
    const std::int64_t width = s.empty() ? 0 : s.back(), count = s.size() < 2 ? 0 : s[s.size() - 2];
    return {&t, s, {1, width, width, count}};
}

// x ([B, T, H, D]) read where it lies as the graph's Transpose of axes 1 and 2 then Reshape by `spec` would
// have given it, when that leaves T × D matrices, B · H of them.
bool readInPlace(const Node& n, const Tensor& x, const Tensor& spec, Value& v) {
    const Shape& s = x.shape();
    if (s.size() != 4) return false;
    const auto p = reshapedTo({s[0], s[2], s[1], s[3]}, intValues(n, spec, "a reshape"));
    if (!p || p->size() < 3 || (*p)[p->size() - 2] != s[1] || p->back() != s[3] ||
        count(*p, 0, p->size() - 2) != s[0] * s[2])
        return false;
    v = {&x, *p, {s[2], s[2] * s[3], s[3], s[1]}};
    return true;
}

// The graph's own steps: a Transpose of axes 1 and 2 then a Reshape, or the Reshape first.
Tensor moveHeads(const Node& n, const Tensor& x, const Tensor& spec, bool reshapeFirst) {
    Node transpose, reshape;
    transpose.name = reshape.name = n.name;
    transpose.opType = "Transpose";
    transpose.op = Op::transpose;
    transpose.ints = {0, 2, 1, 3};
    reshape.opType = "Reshape";
    reshape.op = Op::reshape;
    Tensor a, b;
    const std::array<const Tensor*, 1> t = {reshapeFirst ? &a : &x};
    const std::array<const Tensor*, 2> r = {reshapeFirst ? &x : &a, &spec};
    if (reshapeFirst) {
        runReshape(reshape, r, a);
        runTranspose(transpose, t, b);
    } else {
        runTranspose(transpose, t, a);
        runReshape(reshape, r, b);
    }
    return b;
}

// softmax(Q·Kᵀ)·V a block of query rows at a time, so the score matrix (heads × T × S) is never made whole:
// for a 30 s window it is 72 MB per layer, written and read three times over. Each row of the result goes
// into `range` when one is given.
void attend(const Value& q, const Value& k, const Value& v, const Value& o,
            detail::quant::ValueRange* range) {
    const std::size_t rank = q.shape.size();
    const std::int64_t t = q.shape[rank - 2], depth = q.shape[rank - 1], s = k.shape[rank - 2],
                       dv = v.shape[rank - 1];
    const std::int64_t batches = count(q.shape, 0, rank - 2);
    const std::int64_t lq = q.rows.stride, lk = k.rows.stride, lv = v.rows.stride, lo = o.rows.stride;
    // 96 query rows: whole 12-row tiles of the product kernel; the scores (96 × 1,500 floats for a 30 s
    // window) stay in L2. Keys (transposed) and values are laid out once per head in strips of 32 columns,
    // the width of the product kernel, so no block repacks them; the keys' last strip is padded with zeros
    // and the score columns it adds are left out.
    constexpr std::int64_t block = 96, strip = 32;
    const bool packed = t > fewRows;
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
    // A block of query rows that lie with the other heads between them is copied together first: rows 2 KB
    // apart fall into a few sets of the first-level cache, and the product reads the block once per strip.
    const bool gather = packed && lq != depth;
    Tensor queries(ElementType::float32, {gather ? block * depth : 0});
    const bool spread = packed && lo != dv;
    Tensor sumsBlock(ElementType::float32, {spread ? block * dv : 0});
    float* result = const_cast<float*>(o.t->data<float>());
    auto report = [&](const float* ob, std::int64_t r0, std::int64_t rows) {
        if (range)
            for (std::int64_t r = 0; r < rows; ++r)
                detail::quant::widenRange(ob + (r0 + r) * lo, dv, *range);
    };
    for (std::int64_t b = 0; b < batches; ++b) {
        // A layer's attention over a 30 s window is the longest operator: a stop is seen between its heads.
        if (activeStop && activeStop->stop_requested()) throw Stopped();
        const float* qb = q.t->data<float>() + q.rows.at(b);
        float* ob = result + o.rows.at(b);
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
            fewProduct(qb, lq, *k.t, k.rows.at(b), lk, true, scores.data<float>(), ls, t, s, depth);
            detail::quant::softmaxRows(scores.data<float>(), scores.data<float>(), t, s);
            fewProduct(scores.data<float>(), ls, *v.t, v.rows.at(b), lv, false, ob, lo, t, dv, s);
            report(ob, 0, t);
            continue;
        }
        const float* kb = k.t->data<float>() + k.rows.at(b);
        const float* vb = v.t->data<float>() + v.rows.at(b);
        {
            // Strip by strip, each key row scattered down its column; the columns past the last key or value
            // column are zeros.
            for (std::int64_t j0 = 0; j0 < s; j0 += strip) {
                float* dst = keysT.data<float>() + j0 * depth;
                const std::int64_t keys = std::min(strip, s - j0);
                for (std::int64_t jj = 0; jj < keys; ++jj) {
                    const float* row = kb + (j0 + jj) * lk;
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
                    std::copy_n(vb + j * lv + c0, width, dst + j * strip);
                    std::fill(dst + j * strip + width, dst + (j + 1) * strip, 0.0f);
                }
            }
        }
        for (std::int64_t r0 = 0; r0 < t; r0 += block) {
            const std::int64_t rows = std::min(block, t - r0);
            const float* qr = qb + r0 * lq;
            std::int64_t lr = lq;
            if (gather && rows > fewRows) {
                for (std::int64_t r = 0; r < rows; ++r)
                    std::copy_n(qr + r * lq, depth, queries.data<float>() + r * depth);
                qr = queries.data<float>();
                lr = depth;
            }
            if (rows <= fewRows)
                detail::quant::gemmFewRows(qr, lr, kb, lk, true, scores.data<float>(), ls, rows, s, depth);
            else
                for (std::int64_t j = 0; j < keyStrips; ++j)
                    detail::simd::gemm(qr, lr, keysT.data<float>() + j * depth * strip, strip,
                                       scores.data<float>() + j * strip, ls, rows, strip, depth);
            // Each row's weighted sum of values is divided by the row's sum (dv values) instead of each of
            // its s probabilities: one pass less over the scores.
            for (std::int64_t r = 0; r < rows; ++r)
                detail::quant::expRows(scores.data<float>() + r * ls, scores.data<float>() + r * ls, 1, s,
                                       &inverse[r]);
            // Result rows that lie with the other heads between them are summed in a block of their own
            // and go to their places as they are divided.
            float* sums = spread ? sumsBlock.data<float>() : ob + r0 * lo;
            const std::int64_t ld = spread ? dv : lo;
            if (rows <= fewRows) {
                detail::quant::gemmFewRows(scores.data<float>(), ls, vb, lv, false, sums, ld, rows, dv, s);
            } else {
                for (std::int64_t c = 0; c < valueStrips; ++c) {
                    const bool whole = std::min(strip, dv - c * strip) == strip;
                    detail::simd::gemm(scores.data<float>(), ls, values.data<float>() + c * s * strip, strip,
                                       whole ? sums + c * strip : tail.data<float>(), whole ? ld : strip,
                                       rows, strip, s);
                }
                if (const std::int64_t width = dv % strip)
                    for (std::int64_t r = 0; r < rows; ++r)
                        std::copy_n(tail.data<float>() + r * strip, width,
                                    sums + r * ld + dv / strip * strip);
            }
            for (std::int64_t r = 0; r < rows; ++r)
                detail::quant::binaryRow(detail::quant::Binary::mul, sums + r * ld, 1, &inverse[r], 0,
                                         ob + (r0 + r) * lo, dv);
            report(ob, r0, rows);
        }
    }
    if (range) range->complete = true;
}

} // namespace

// When the probabilities were computed anyway (a caller asked for them), they are used as they are.
void runAttention(const Node& n, Inputs in, Tensor& out) {
    detail::quant::ValueRange* range = takeRange();
    Node plain;
    plain.name = n.name;
    plain.opType = n.opType;
    plain.op = Op::matMul;
    // The inputs after Q, K, V and the probabilities: the shapes the graph gave the probabilities, then
    // those it gave the values whose heads lie side by side.
    std::size_t specsEnd = in.size();
    for (int h : n.heads)
        if (h >= 0) specsEnd = std::min(specsEnd, static_cast<std::size_t>(h));
    std::array<Tensor, 3> moved;
    std::array<Value, 3> qkv;
    for (std::size_t k = 0; k < 3; ++k) {
        const Tensor& x = need(n, in, k);
        qkv[k] = asItIs(x);
        if (n.heads[k] >= 0 &&
            !readInPlace(n, x, need(n, in, static_cast<std::size_t>(n.heads[k])), qkv[k])) {
            moved[k] = moveHeads(n, x, need(n, in, static_cast<std::size_t>(n.heads[k])), false);
            qkv[k] = asItIs(moved[k]);
        }
    }
    auto asTheGraphHasThem = [&] {
        for (std::size_t k = 0; k < 3; ++k)
            if (qkv[k].t != &moved[k] && n.heads[k] >= 0) {
                moved[k] = moveHeads(n, *qkv[k].t, need(n, in, static_cast<std::size_t>(n.heads[k])), false);
                qkv[k] = asItIs(moved[k]);
            }
    };
    // The result as the graph had it before its heads were put side by side, when they are.
    Tensor beforeMove;
    Tensor& target = n.heads[3] >= 0 ? beforeMove : out;
    auto finish = [&] {
        if (n.heads[3] >= 0)
            out = moveHeads(n, beforeMove, need(n, in, static_cast<std::size_t>(n.heads[3])), true);
    };
    if (in.size() > 3 && in[3] && in[3]->raw()) {
        asTheGraphHasThem();
        const std::array<const Tensor*, 2> pv = {in[3], qkv[2].t};
        runMatMul(plain, pv, target);
        return finish();
    }
    const Value& q = qkv[0];
    // Keys and values in half precision (a cache) are read as they are by a few query rows; more rows
    // widen them once and take the packed float path.
    const bool few = q.shape.size() >= 2 && q.shape[q.shape.size() - 2] <= fewRows;
    std::array<Tensor, 2> widened;
    for (std::size_t k = 1; k < 3; ++k)
        if (qkv[k].t->type() == ElementType::float16 && !few) {
            widened[k - 1] = qkv[k].t->toFloat32();
            qkv[k].t = &widened[k - 1];
        }
    const Value& k = qkv[1];
    const Value& v = qkv[2];
    auto readable = [](const Tensor& t) {
        return t.type() == ElementType::float32 || t.type() == ElementType::float16;
    };
    const std::size_t rank = q.shape.size();
    bool fits = rank >= 3 && k.shape.size() == rank && v.shape.size() == rank &&
                q.t->type() == ElementType::float32 && readable(*k.t) && readable(*v.t) &&
                (n.axis == -1 || n.axis == static_cast<std::int64_t>(rank) - 1);
    for (std::size_t d = 0; fits && d + 2 < rank; ++d)
        fits = q.shape[d] == k.shape[d] && q.shape[d] == v.shape[d];
    fits = fits && q.shape[rank - 1] == k.shape[rank - 1] && k.shape[rank - 2] == v.shape[rank - 2];
    // The probabilities as the second MatMul saw them must still be one [T, S] matrix per batch of V.
    if (fits) {
        Shape p(q.shape.begin(), q.shape.end() - 1);
        p.push_back(k.shape[rank - 2]);
        for (std::size_t r = 4; r < specsEnd; ++r) {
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
        fits = p.size() == rank && std::equal(p.begin(), p.end() - 2, v.shape.begin()) &&
               p[rank - 2] == q.shape[rank - 2] && p[rank - 1] == k.shape[rank - 2];
    }
    if (!fits) { // as the graph has it, step by step
        asTheGraphHasThem();
        Tensor scores, probabilities;
        plain.transB = true;
        const std::array<const Tensor*, 2> qk = {qkv[0].t, qkv[1].t};
        runMatMul(plain, qk, scores);
        Node soft = plain;
        soft.op = Op::softmax;
        soft.axis = n.axis;
        const std::array<const Tensor*, 1> sIn = {&scores};
        runSoftmax(soft, sIn, probabilities);
        plain.transB = false;
        const std::array<const Tensor*, 2> pv = {&probabilities, qkv[2].t};
        runMatMul(plain, pv, target);
        return finish();
    }
    const std::int64_t t = q.shape[rank - 2], dv = v.shape[rank - 1];
    Shape shape(v.shape.begin(), v.shape.end() - 2);
    shape.push_back(t);
    shape.push_back(dv);
    if (!few && detail::quant::splitProductsAvailable()) {
        asTheGraphHasThem();
        target = Tensor(ElementType::float32, shape);
        splitAttention(*qkv[0].t, *qkv[1].t, *qkv[2].t, target);
        return finish();
    }
    // The result's heads side by side, where the graph's Reshape leaves [B, H, T, dv] to move them.
    if (n.heads[3] >= 0) {
        const auto p =
            reshapedTo(shape, intValues(n, need(n, in, static_cast<std::size_t>(n.heads[3])), "a reshape"));
        if (p && p->size() == 4 && (*p)[2] == t && (*p)[3] == dv) {
            out = Tensor(ElementType::float32, {(*p)[0], t, (*p)[1], dv});
            attend(q, k, v, {&out, shape, {(*p)[1], (*p)[1] * dv, dv, t}}, range);
            return;
        }
    }
    target = Tensor(ElementType::float32, shape);
    attend(q, k, v, asItIs(target), range);
    finish();
}

} // namespace oskel::net::detail::dynamic
