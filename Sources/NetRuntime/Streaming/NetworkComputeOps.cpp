// The builder's arithmetic operators (Add, Sub, Mul, Div, the activations, GlobalAveragePool, Gemm, Conv,
// ConvTranspose, Einsum, MatMul, GRU): each checks its shapes and attributes, and what streaming allows,
// and prepares its kernel; integer arithmetic on constants is folded here.

#include "Streaming/NetRuntime.hpp"
#include "Streaming/NetworkBuilder.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace oskel::net::detail {

namespace {

// Aligns the shapes from the right and treats missing leading axes as size 1, so [3,1,5] with
// [4,5] gives [3,4,5]. A mismatch clears ok but still returns a shape, so callers must check ok.
Shape broadcastShapes(const Shape& a, const Shape& b, bool& ok) {
    const std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank, 1);
    ok = true;
    for (std::size_t k = 0; k < rank; ++k) {
        const std::int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
        const std::int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
        if (da != db && da != 1 && db != 1) ok = false;
        out[k] = da == 1 ? db : da;
    }
    return out;
}

// Source element of `in` for each element of `out` under broadcasting.
std::vector<std::int64_t> broadcastIndex(const Shape& in, const Shape& out) {
    // A size-1 or missing leading axis of `in` gets stride 0, so it repeats. Each flat output
    // index is decoded from the last axis back. For example, with in [3,1] and out [3,4], the
    // strides are [1,0]; for e=5, axis 1 adds (5%4)*0, then axis 0 adds (1%3)*1, so the source is
    // 1.
    const std::int64_t n = product(out);
    std::vector<std::int64_t> idx(static_cast<std::size_t>(n));
    const std::size_t rank = out.size(), lead = rank - in.size();
    std::vector<std::int64_t> stride(rank, 0);
    std::int64_t step = 1;
    for (std::size_t k = rank; k-- > lead;) {
        stride[k] = in[k - lead] == 1 ? 0 : step;
        step *= in[k - lead];
    }
    for (std::int64_t e = 0; e < n; ++e) {
        std::int64_t rest = e, src = 0;
        for (std::size_t k = rank; k-- > 0;) {
            src += (rest % out[k]) * stride[k];
            rest /= out[k];
        }
        idx[static_cast<std::size_t>(e)] = src;
    }
    return idx;
}

} // namespace

// Both operands must have the same element type, and their shapes must broadcast. Two constants
// are folded here, since emit only folds floats; integer folds therefore never reach a kernel.
void Builder::binary(BinaryOp op) {
    const int a = required(0), b = required(1);
    const Value &va = val(a), &vb = val(b);
    bool ok = false;
    const Shape out = broadcastShapes(va.shape, vb.shape, ok);
    if (!ok) fail("cannot broadcast " + shapeText(va.shape) + " with " + shapeText(vb.shape));
    checkShape(out);
    if (va.type != vb.type) fail("mixes element types");
    if (va.isConst && vb.isConst) {
        const auto ia = broadcastIndex(va.shape, out), ib = broadcastIndex(vb.shape, out);
        Value v;
        v.type = va.type;
        v.shape = out;
        for (std::size_t e = 0; e < ia.size(); ++e) {
            const auto x = static_cast<std::size_t>(ia[e]), y = static_cast<std::size_t>(ib[e]);
            if (v.type == DType::f32) {
                const float p = va.f[x], q = vb.f[y];
                // Float division by zero yields infinity or NaN rather than an error.
                v.f.push_back(op == BinaryOp::add   ? p + q
                              : op == BinaryOp::sub ? p - q
                              : op == BinaryOp::mul ? p * q
                                                    : p / q);
            } else {
                const std::int64_t p = va.i[x], q = vb.i[y];
                std::int64_t r = 0;
                bool overflow = false;
                // Integer results are checked: add, sub and mul use overflow builtins, and div
                // refuses a zero divisor and the single overflowing case, INT64_MIN / -1. Division
                // truncates toward zero.
                switch (op) {
                case BinaryOp::add:
                    overflow = __builtin_add_overflow(p, q, &r);
                    break;
                case BinaryOp::sub:
                    overflow = __builtin_sub_overflow(p, q, &r);
                    break;
                case BinaryOp::mul:
                    overflow = __builtin_mul_overflow(p, q, &r);
                    break;
                case BinaryOp::div:
                    if (q == 0) fail("divides by zero");
                    overflow = q == -1 && p == std::numeric_limits<std::int64_t>::min();
                    if (!overflow) r = p / q;
                    break;
                }
                if (overflow) fail("overflows 64-bit integers");
                v.i.push_back(r);
            }
        }
        defineConst(outputName(0), std::move(v));
        return;
    }
    // At least one operand is a run-time value here, so emit prepares a kernel reading both.
    emit(makeBinaryKernel(op, va.shape, vb.shape, out), {a, b}, {{outputName(0), out}});
}

void Builder::unary(UnaryOp op) {
    const int x = required(0);
    const Shape s = val(x).shape;
    // Element-wise, so the kernel needs only the element count, and the output keeps the input's
    // shape.
    emit(makeUnaryKernel(op, static_cast<std::size_t>(product(s))), {x}, {{outputName(0), s}});
}

// Each of the N·C rows is averaged over all spatial elements, and the output keeps rank with
// size-1 spatial axes: [1,64,10,4] gives [1,64,1,1], averaging 40 values per row. Streaming
// refuses time on a spatial axis, but time on batch or channel passes.
void Builder::globalAveragePool() {
    const int x = required(0);
    const Shape xs = val(x).shape;
    if (xs.size() < 3) fail("needs an input with spatial axes, not " + shapeText(xs));
    if (streaming_ && val(x).timeAxis >= 2) cannotStream("averages over all frames");
    Shape out(xs.begin(), xs.begin() + 2);
    out.resize(xs.size(), 1);
    emit(makeMeanKernel(xs[0] * xs[1], product(xs, 2)), {x}, {{outputName(0), out}});
}

void Builder::gemm() {
    const int a = required(0), b = required(1), c = input(2);
    const Shape as = val(a).shape, bs = val(b).shape;
    if (as.size() != 2 || bs.size() != 2)
        fail("multiplies " + shapeText(as) + " by " + shapeText(bs) + ", not matrices");
    GemmParams p;
    p.transA = intAttr("transA", 0) != 0;
    p.transB = intAttr("transB", 0) != 0;
    const auto* alpha = node_->attribute("alpha");
    const auto* beta = node_->attribute("beta");
    p.alpha = alpha ? alpha->f : 1.0f;
    p.beta = beta ? beta->f : 1.0f;
    // m, k and n follow the transpose flags: with transA, A [k,m] gives m = as[1]. The second
    // dimension that B contracts must equal k.
    p.m = p.transA ? as[1] : as[0];
    p.k = p.transA ? as[0] : as[1];
    p.n = p.transB ? bs[0] : bs[1];
    if ((p.transB ? bs[1] : bs[0]) != p.k) fail("cannot multiply " + shapeText(as) + " by " + shapeText(bs));
    // B and C must be constants; only A is a run-time input of the kernel.
    p.b = constFloats(b, "B").data();
    if (c >= 0) {
        p.c = constFloats(c, "C").data();
        p.cShape = val(c).shape;
        const Shape& cs = p.cShape;
        // C may be a scalar, [n] or [1], or a 2-D [m|1, n|1] shape.
        const bool fits = cs.size() <= 2 && (cs.empty() || cs.back() == 1 || cs.back() == p.n) &&
                          (cs.size() < 2 || cs[0] == 1 || cs[0] == p.m);
        if (!fits) fail("C " + shapeText(cs) + " does not broadcast to the output");
    }
    // A's contracted axis is 1 when untransposed and 0 when transposed; a time axis there would
    // sum over frames.
    if (streaming_ && val(a).timeAxis == (p.transA ? 0 : 1)) cannotStream("contracts the time axis");
    const Shape out{p.m, p.n};
    checkShape(out);
    emit(makeGemmKernel(p), {a}, {{outputName(0), out}});
}

void Builder::conv(bool transposed) {
    const int x = required(0), w = required(1), b = input(2);
    const Shape xs = val(x).shape;
    const auto& weight = constFloats(w, "the weight");
    const Shape ws = val(w).shape;
    if (xs.size() != 3 && xs.size() != 4) fail("only 1-D and 2-D convolutions are supported");
    if (ws.size() != xs.size()) fail("weight " + shapeText(ws) + " does not fit input " + shapeText(xs));
    const std::size_t spatial = xs.size() - 2;
    ConvParams p;
    p.input = xs;
    p.weight = ws;
    // Defaults: one group, strides and dilations of 1, zero pads and zero output padding; "VALID"
    // zeroes any given pads.
    p.group = intAttr("group", 1);
    if (p.group <= 0) fail("has a group count below 1");
    p.strides = intsAttr("strides", std::vector<std::int64_t>(spatial, 1));
    p.dilations = intsAttr("dilations", std::vector<std::int64_t>(spatial, 1));
    auto pads = intsAttr("pads", std::vector<std::int64_t>(2 * spatial, 0));
    p.outputPadding = intsAttr("output_padding", std::vector<std::int64_t>(spatial, 0));
    const auto kernelShape = intsAttr("kernel_shape");
    const std::string autoPad = stringAttr("auto_pad", "NOTSET");
    if (autoPad != "NOTSET" && autoPad != "VALID") fail("auto_pad " + autoPad + " is not supported");
    if (autoPad == "VALID") pads.assign(2 * spatial, 0);
    if (node_->attribute("output_shape")) fail("output_shape is not supported");
    if (p.strides.size() != spatial || p.dilations.size() != spatial || pads.size() != 2 * spatial ||
        p.outputPadding.size() != spatial)
        fail("attributes do not fit " + std::to_string(spatial) + " spatial axes");
    if (!kernelShape.empty() && !std::equal(kernelShape.begin(), kernelShape.end(), ws.begin() + 2, ws.end()))
        fail("kernel_shape does not match the weight");
    p.padsBegin.assign(pads.begin(), pads.begin() + static_cast<std::ptrdiff_t>(spatial));
    p.padsEnd.assign(pads.begin() + static_cast<std::ptrdiff_t>(spatial), pads.end());
    // Every per-axis attribute is bounded by maxAttribute, so the size arithmetic below stays well
    // inside int64.
    for (std::size_t k = 0; k < spatial; ++k)
        if (p.strides[k] < 1 || p.dilations[k] < 1 || ws[2 + k] < 1 || pads[k] < 0 || pads[spatial + k] < 0 ||
            p.outputPadding[k] < 0 || p.strides[k] > maxAttribute || p.dilations[k] > maxAttribute ||
            pads[k] > maxAttribute || pads[spatial + k] > maxAttribute || p.outputPadding[k] > maxAttribute)
            fail("has invalid strides, dilations, pads or kernel");
    // The time checks run before the channel and size checks, so a streaming refusal takes
    // precedence.
    if (streaming_) checkConvTime(x, p, ws, transposed);
    Shape out{xs[0], 0};
    if (!transposed) {
        // For Conv the weight is [out, in/group, …]; for ConvTranspose it is [in, out/group, …],
        // giving ws[1]·group output channels.
        if (xs[1] != ws[1] * p.group || ws[0] % p.group != 0)
            fail("weight " + shapeText(ws) + " does not fit input " + shapeText(xs) + " with " +
                 std::to_string(p.group) + " groups");
        out[1] = ws[0];
    } else {
        if (xs[1] != ws[0] || ws[0] % p.group != 0)
            fail("weight " + shapeText(ws) + " does not fit input " + shapeText(xs));
        out[1] = ws[1] * p.group;
    }
    for (std::size_t k = 0; k < spatial; ++k) {
        // Output size per spatial axis uses the dilated kernel span eff = d·(k−1)+1. For Conv,
        // with 10 inputs, pads 1+1, eff 3 and stride 2: (10+2−3)/2+1 = 5. For ConvTranspose, with
        // 5 inputs, stride 2, output padding 1, eff 3 and pads 1+1: 2·4+1+3−2 = 10.
        const std::int64_t eff = p.dilations[k] * (ws[2 + k] - 1) + 1;
        std::int64_t o;
        if (!transposed) {
            o = (xs[2 + k] + pads[k] + pads[spatial + k] - eff);
            // An input shorter than the kernel gives 0, which the check below refuses; an exact
            // fit gives 1.
            o = o < 0 ? 0 : o / p.strides[k] + 1;
        } else {
            o = p.strides[k] * (xs[2 + k] - 1) + p.outputPadding[k] + eff - pads[k] - pads[spatial + k];
        }
        if (o <= 0) fail("leaves no output for input " + shapeText(xs));
        out.push_back(o);
    }
    checkShape(out);
    p.output = out;
    const float* bias = nullptr;
    if (b >= 0) {
        const auto& bf = constFloats(b, "the bias");
        if (static_cast<std::int64_t>(bf.size()) != out[1]) fail("bias does not fit the output channels");
        bias = bf.data();
    }
    auto k =
        transposed ? makeConvTransposeKernel(p, weight.data(), bias) : makeConvKernel(p, weight.data(), bias);
    emit(std::move(k), {x}, {{outputName(0), out}});
}

void Builder::checkConvTime(int x, const ConvParams& p, const Shape& ws, bool transposed) {
    // Time on the batch axis needs nothing, and time on channels always mixes frames. On a spatial
    // axis the convolution must step one frame at a time, take its padding only from a preceding
    // Pad, and, if transposed, span a single frame. The Pad must supply exactly eff−1 earlier
    // frames: kernel 3 with dilation 2 (eff 5) needs history 4.
    const Value& v = val(x);
    if (v.timeAxis < 0) return;
    const std::size_t spatial = v.shape.size() - 2;
    if (v.timeAxis == 1) cannotStream("mixes frames through the channel axis");
    if (v.timeAxis == 0) return; // frames as batch entries stay apart
    const auto k = static_cast<std::size_t>(v.timeAxis - 2);
    const std::int64_t eff = p.dilations[k] * (ws[2 + k] - 1) + 1;
    if (p.strides[k] != 1) cannotStream("has a stride along time");
    if (p.padsBegin[k] != 0 || p.padsEnd[k] != 0)
        cannotStream("pads along time itself; the padding must come from a Pad in front of it");
    if (transposed && (eff != 1 || p.outputPadding[k] != 0))
        cannotStream("a transposed convolution spans frames");
    if (eff != v.history + 1)
        cannotStream("its time kernel spans " + std::to_string(eff) + " frames but " +
                     std::to_string(v.history) + " earlier frames are padded in front");
    (void)spatial;
}

void Builder::einsum() {
    std::string eq;
    // Spaces are stripped; the equation must then be exactly 4 letters, a comma, 3 letters, "->"
    // and 4 letters (length 14).
    for (char c : stringAttr("equation", ""))
        if (c != ' ') eq += c;
    const auto comma = eq.find(','), arrow = eq.find("->");
    bool ok = comma == 4 && arrow == 8 && eq.size() == 14;
    if (ok) {
        const std::string a = eq.substr(0, 4), w = eq.substr(5, 3), o = eq.substr(10, 4);
        std::unordered_set<char> letters(a.begin(), a.end());
        // Checks the letter pattern rather than the letters themselves, so a renaming such as
        // "abcd,cde->abce" is accepted. The four input letters are distinct, the weight starts
        // with the input's last two, its third letter is new, and the output is the input's first
        // three followed by it.
        ok = letters.size() == 4 && w[0] == a[2] && w[1] == a[3] && !letters.count(w[2]) && o[0] == a[0] &&
             o[1] == a[1] && o[2] == a[2] && o[3] == w[2];
    }
    if (!ok) fail("only the grouped-linear equation 'btgi,gih->btgh' is supported, not '" + eq + "'");
    const int x = required(0), w = required(1);
    const Shape xs = val(x).shape, ws = val(w).shape;
    const auto& weight = constFloats(w, "the weight");
    if (xs.size() != 4 || ws.size() != 3 || xs[2] != ws[0] || xs[3] != ws[1])
        fail("operand shapes " + shapeText(xs) + " and " + shapeText(ws) + " do not fit");
    // Time may sit only on the first two axes, which the kernel runs as independent rows
    // (xs[0]·xs[1] of them).
    if (streaming_ && val(x).timeAxis > 1) cannotStream("contracts the time axis");
    const Shape out{xs[0], xs[1], xs[2], ws[2]};
    checkShape(out);
    emit(makeGroupedLinearKernel(xs[0] * xs[1], ws[0], ws[1], ws[2], weight.data(), compact_), {x},
         {{outputName(0), out}});
}

void Builder::matmul() {
    const int a = required(0), b = required(1);
    const Shape as = val(a).shape, bs = val(b).shape;
    if (as.empty() || bs.empty()) fail("multiplies a scalar");
    // 1-D operands follow matmul rules: a becomes [1,k] and b becomes [k,1], and those added axes
    // are left out of the output. For example, [2,3,4] × [4] gives batch [2] and output [2,3].
    const Shape a2 = as.size() == 1 ? Shape{1, as[0]} : as;
    const Shape b2 = bs.size() == 1 ? Shape{bs[0], 1} : bs;
    if (a2.back() != b2[b2.size() - 2]) fail("cannot multiply " + shapeText(as) + " by " + shapeText(bs));
    bool ok = false;
    Shape batch = broadcastShapes(Shape(a2.begin(), a2.end() - 2), Shape(b2.begin(), b2.end() - 2), ok);
    if (!ok) fail("batch axes of " + shapeText(as) + " and " + shapeText(bs) + " do not broadcast");
    Shape out = batch;
    if (as.size() > 1) out.push_back(a2[a2.size() - 2]);
    if (bs.size() > 1) out.push_back(b2.back());
    checkShape(out);
    if (streaming_) {
        const int ta = val(a).timeAxis, tb = val(b).timeAxis;
        // Refused when time lies on a contracted axis: a's last axis, b's second-to-last axis, or
        // b's only axis.
        if (ta >= 0 && ta == static_cast<int>(as.size()) - 1) cannotStream("contracts the time axis");
        if (tb >= 0 && tb == static_cast<int>(bs.size()) - 2) cannotStream("contracts the time axis");
        if (tb >= 0 && bs.size() == 1) cannotStream("contracts the time axis");
    }
    emit(makeMatMulKernel(as, bs, out), {a, b}, {{outputName(0), out}});
}

void Builder::gru() {
    const int x = required(0), w = required(1), r = required(2), b = input(3), lens = input(4), h0 = input(5);
    const Shape xs = val(x).shape;
    const auto hidden = intAttr("hidden_size", 0);
    // Checked before 3·hidden is formed below; a zero or negative size, including the attribute's
    // absence, fails in the weight check.
    if (hidden > maxAttribute) fail("hidden_size is absurd");
    if (xs.size() != 3) fail("input must be [steps, batch, features]");
    if (intAttr("layout", 0) != 0) fail("batch-first layout is not supported");
    if (stringAttr("direction", "forward") != "forward") fail("only forward direction is supported");
    if (node_->attribute("clip")) fail("clip is not supported");
    if (const auto* a = node_->attribute("activations")) {
        (void)a;
        fail("custom activations are not supported");
    }
    if (lens >= 0) fail("sequence_lens is not supported");
    const auto& wf = constFloats(w, "W");
    const auto& rf = constFloats(r, "R");
    const Shape ws = val(w).shape, rs = val(r).shape;
    // Forward ONNX GRU layout: W [1,3h,input], R [1,3h,h] and an optional B [1,6h].
    if (hidden <= 0 || ws != Shape{1, 3 * hidden, xs[2]} || rs != Shape{1, 3 * hidden, hidden})
        fail("weights W " + shapeText(ws) + " / R " + shapeText(rs) + " do not fit hidden size " +
             std::to_string(hidden) + " and input " + shapeText(xs));
    GruParams p;
    p.steps = xs[0];
    p.batch = xs[1];
    p.inputSize = xs[2];
    p.hidden = hidden;
    p.linearBeforeReset = intAttr("linear_before_reset", 0) != 0;
    p.w = wf.data();
    p.r = rf.data();
    if (b >= 0) {
        const auto& bf = constFloats(b, "B");
        if (val(b).shape != Shape{1, 6 * hidden}) fail("B does not fit the hidden size");
        p.b = bf.data();
    }
    const Shape hs{1, xs[1], hidden};
    if (h0 >= 0) {
        if (val(h0).shape != hs) fail("initial_h does not fit");
        // A constant initial state is baked into the parameters; a run-time one becomes the
        // kernel's second input, which streaming refuses.
        if (val(h0).isConst)
            p.initialH = val(h0).f.data();
        else
            p.dynamicInitialH = true;
    }
    p.streaming = streaming_;
    p.compact = compact_;
    if (streaming_) {
        // Time must be the sequence axis (0), or absent.
        if (val(x).timeAxis > 0) cannotStream("the time axis is not the GRU's sequence axis");
        if (p.dynamicInitialH) cannotStream("the initial state is computed at run time");
    }
    const Shape ys{xs[0], 1, xs[1], hidden};
    const std::string yName = outputName(0), hName = outputName(1);
    // Outputs are Y [steps,1,batch,h] and the final state Y_h [1,batch,h].
    emit(makeGruKernel(p), {x, p.dynamicInitialH ? h0 : -1}, {{yName, ys}, {hName, hs}});
    // When streaming, a named run-time final state is marked aggregate, so visit() refuses any
    // node that reads it.
    if (streaming_ && !hName.empty() && ids_.count(hName) && !val(ids_.at(hName)).isConst)
        values_[static_cast<std::size_t>(ids_.at(hName))].aggregate = true;
}

} // namespace oskel::net::detail
