// The builder's operators that only move, select or relabel elements (Constant, Shape, Gather, Unsqueeze,
// Squeeze, Reshape, Flatten, Concat, Cast, ConstantOfShape, Slice, Transpose, Pad): folded when their inputs
// are constants, else gather kernels or views, and refused when they would mix frames of a stream.

#include "Streaming/NetRuntime.hpp"
#include "Streaming/NetworkBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace oskel::net::detail {

namespace {

// Stride of each axis is the product of all later dimensions, so {2,3,4} gives {12,4,1}; the last
// stride is always 1 and an empty shape gives an empty vector.
std::vector<std::int64_t> rowMajorStrides(const Shape& s) {
    std::vector<std::int64_t> st(s.size(), 1);
    // Runs k from the last index down to 1, building each stride from the one after it; a rank-0
    // or rank-1 shape skips the loop.
    for (std::size_t k = s.size(); k-- > 1;)
        st[k - 1] = st[k] * s[k];
    return st;
}

} // namespace

// Each map entry names the source element of one output element: the bits above
// IndexMap::inputShift select the input, the low bits the offset in it, and a negative entry means
// the pad value. With only constant inputs the map is applied now and the result stored as a new
// constant; otherwise a gather kernel applies it at run time.
void Builder::layout(IndexMap m, const std::vector<int>& ins, double pad, const std::string& name) {
    bool allConst = true;
    for (int id : ins)
        allConst = allConst && val(id).isConst;
    // The element type comes from the first input, and every other input must match it; callers
    // always pass at least one input.
    const DType type = val(ins[0]).type;
    for (int id : ins)
        if (val(id).type != type) fail("mixes element types");
    if (allConst) {
        // The mask keeps the offset bits. Single-input callers push plain offsets, which decode as
        // input 0 as long as they stay below 1 << inputShift.
        constexpr std::int64_t mask = (std::int64_t{1} << IndexMap::inputShift) - 1;
        Value v;
        v.type = type;
        v.shape = m.shape;
        for (auto e : m.map) {
            // A negative entry reads nothing from the input; it only picks input 0 so that src is
            // bound.
            const Value& src = val(ins[static_cast<std::size_t>(e < 0 ? 0 : e >> IndexMap::inputShift)]);
            const auto k = static_cast<std::size_t>(e & mask);
            if (type == DType::f32)
                v.f.push_back(e < 0 ? static_cast<float>(pad) : src.f[k]);
            else
                v.i.push_back(e < 0 ? static_cast<std::int64_t>(pad) : src.i[k]);
        }
        defineConst(name, std::move(v));
        return;
    }
    // The shape is copied before m is moved into the kernel.
    Shape shape = m.shape;
    emit(makeGatherKernel(std::move(m), static_cast<float>(pad)), ins, {{name, shape}});
}

// Exactly one attribute is accepted. The scalar forms value_float and value_int leave the shape
// empty, which makes a rank-0 value, while the list forms get a one-axis shape of their length.
void Builder::constant() {
    const auto& attrs = node_->attributes;
    if (attrs.size() != 1) fail("needs exactly one attribute");
    const auto& a = attrs[0];
    Value v;
    if (a.name == "value") {
        if (a.tensors.size() != 1) fail("has no tensor");
        v = fromTensor(a.tensors[0]);
    } else if (a.name == "value_float") {
        v.f = {a.f};
    } else if (a.name == "value_floats") {
        v.f = a.floats;
        v.shape = {static_cast<std::int64_t>(a.floats.size())};
    } else if (a.name == "value_int") {
        v.type = DType::i64;
        v.i = {a.i};
    } else if (a.name == "value_ints") {
        v.type = DType::i64;
        v.i = a.ints;
        v.shape = {static_cast<std::int64_t>(a.ints.size())};
    } else {
        fail("attribute '" + a.name + "' is not supported");
    }
    defineConst(outputName(0), std::move(v));
}

// Shapes are known at build time, so even a run-time tensor's shape becomes an i64 constant. For
// example, shape {1,10,64} with start -2 and no end gives start 1 and end 3, and the result is
// {10,64}.
void Builder::shapeOp() {
    const Shape& s = val(required(0)).shape;
    const std::int64_t r = static_cast<std::int64_t>(s.size());
    std::int64_t start = intAttr("start", 0), end = intAttr("end", r);
    if (start < 0) start += r;
    if (end < 0) end += r;
    start = std::clamp<std::int64_t>(start, 0, r);
    // End is clamped to at least start, so a reversed range such as start 2 and end 1 gives an
    // empty result rather than a negative length.
    end = std::clamp<std::int64_t>(end, start, r);
    Value v;
    v.type = DType::i64;
    v.i.assign(s.begin() + start, s.begin() + end);
    v.shape = {end - start};
    defineConst(outputName(0), std::move(v));
}

// The indices must be constant, so the whole selection is fixed in an index map. For example, data
// {4,3}, axis 0 and indices {2,0} give shape {2,3}, and the map lists elements 6,7,8 followed by
// 0,1,2.
void Builder::gather() {
    const int data = required(0);
    const Shape& ds = val(data).shape;
    if (ds.empty()) fail("cannot gather from a scalar");
    const std::size_t ax = axis(intAttr("axis", 0), ds.size());
    const auto indices = constInts(required(1), "the indices");
    const Shape& is = val(required(1)).shape;
    // Picking entries along the time axis would take some frames and leave out others, so frames
    // would no longer pass through independently.
    if (streaming_ && static_cast<int>(ax) == val(data).timeAxis) cannotStream("gathers along the time axis");
    Shape out(ds.begin(), ds.begin() + static_cast<std::ptrdiff_t>(ax));
    out.insert(out.end(), is.begin(), is.end());
    out.insert(out.end(), ds.begin() + static_cast<std::ptrdiff_t>(ax) + 1, ds.end());
    const std::int64_t outer = product(ds, 0, ax), inner = product(ds, ax + 1), d = ds[ax];
    IndexMap m;
    m.shape = out;
    for (std::int64_t o = 0; o < outer; ++o)
        for (auto idx : indices) {
            // Negative indices count back from the end of the axis, so -1 selects d-1; anything
            // outside [-d, d) is refused.
            if (idx < -d || idx >= d) fail("index " + std::to_string(idx) + " is out of range");
            const std::int64_t k = idx < 0 ? idx + d : idx;
            for (std::int64_t j = 0; j < inner; ++j)
                m.map.push_back((o * d + k) * inner + j);
        }
    layout(std::move(m), {data}, 0, outputName(0));
}

// An axes attribute takes precedence over input 1, and a given input must be constant. Only when
// optional is set may both be absent, and then the result is empty.
std::vector<std::int64_t> Builder::axesOf(bool optional) const {
    if (node_->attribute("axes")) return intsAttr("axes");
    if (input(1) >= 0) return constInts(input(1), "the axes");
    if (!optional) fail("has no axes");
    return {};
}

// Axes are normalised against the output rank. For example, {3,4} with axes {0,-1} has rank 4,
// marks positions 0 and 3, and gives {1,3,4,1}. Axes that normalise to the same position, such as
// 0 and -4, are refused.
void Builder::unsqueeze() {
    const int data = required(0);
    const Shape& s = val(data).shape;
    auto axes = axesOf(false);
    const std::size_t rank = s.size() + axes.size();
    std::vector<bool> added(rank, false);
    for (auto a : axes) {
        const std::size_t k = axis(a, rank);
        if (added[k]) fail("repeats an axis");
        added[k] = true;
    }
    Shape out;
    std::size_t j = 0;
    for (std::size_t k = 0; k < rank; ++k)
        out.push_back(added[k] ? 1 : s[j++]);
    // No element moves or changes, so the result shares the input's data and only its shape
    // changes.
    alias(data, out);
}

// With no axes, every size-1 axis is dropped. A listed axis must have size 1, and a repeated axis
// only sets the same flag again.
void Builder::squeeze() {
    const int data = required(0);
    const Shape& s = val(data).shape;
    auto axes = axesOf(true);
    std::vector<bool> drop(s.size(), false);
    if (axes.empty())
        for (std::size_t k = 0; k < s.size(); ++k)
            drop[k] = s[k] == 1;
    for (auto a : axes) {
        const std::size_t k = axis(a, s.size());
        if (s[k] != 1) fail("squeezes axis " + std::to_string(a) + " of size " + std::to_string(s[k]));
        drop[k] = true;
    }
    Shape out;
    for (std::size_t k = 0; k < s.size(); ++k)
        if (!drop[k]) out.push_back(s[k]);
    alias(data, out);
}

// This check applies only to streaming run-time tensors that have a time axis and a probe entry
// for this output. It derives the output's time axis with analyseTime and then compares probe
// shapes. For example, {1,T,64} to {1,T,8,8} keeps 1 element before and 64 after the time axis on
// both sides, so it passes. Flattening T into 64 fails.
void Builder::checkFrameLocalReshape(int data, const Shape& out) {
    if (!streaming_ || val(data).isConst) return;
    const Value& v = val(data);
    if (v.timeAxis < 0) return;
    const auto it = probe_->find(outputName(0));
    if (it == probe_->end()) return;
    // The same rows before and after the time axis on both sides keeps frames apart.
    const auto& pin = probe_->at(v.name);
    const Shape& pout = it->second;
    Value tmp;
    tmp.name = outputName(0);
    tmp.shape = out;
    analyseTime(tmp);
    if (tmp.timeAxis < 0) cannotStream("merges the time axis away");
    const auto ti = static_cast<std::size_t>(v.timeAxis), to = static_cast<std::size_t>(tmp.timeAxis);
    if (product(pin, 0, ti) != product(pout, 0, to) || product(pin, ti + 1) != product(pout, to + 1))
        cannotStream("mixes the time axis with other axes");
}

// Zeros copy the input dimension unless allowzero is set, and one -1 is inferred. For example,
// {2,3,4} with target {0,-1} first gives {2,1} with known 2, and the inferred axis becomes 24/2,
// so the result is {2,12}.
void Builder::reshape() {
    const int data = required(0);
    const Shape& s = val(data).shape;
    const auto target = constInts(required(1), "the shape");
    const bool allowZero = intAttr("allowzero", 0) != 0;
    Shape out;
    int infer = -1;
    std::int64_t known = 1;
    for (std::size_t k = 0; k < target.size(); ++k) {
        std::int64_t d = target[k];
        if (d == 0 && !allowZero) {
            if (k >= s.size()) fail("copies a dimension the input lacks");
            d = s[k];
        }
        if (d == -1) {
            if (infer >= 0) fail("infers more than one dimension");
            infer = static_cast<int>(k);
            out.push_back(1);
            continue;
        }
        if (d < 0) fail("has a negative dimension");
        // Checking before the multiply keeps known at or below maxTensorElements, so the product
        // cannot overflow.
        if (d != 0 && known > maxTensorElements / d) fail("target shape is too large");
        known *= d;
        out.push_back(d);
    }
    const std::int64_t total = product(s);
    if (infer >= 0) {
        // When a 0 dimension sits beside a -1, any size would fit, so that case fails along with
        // totals that do not divide evenly.
        if (known == 0 || total % known != 0)
            fail("cannot reshape " + shapeText(s) + " to " + shapeText(target));
        out[static_cast<std::size_t>(infer)] = total / known;
    }
    checkFrameLocalReshape(data, out);
    alias(data, out);
}

// Flatten yields a 2-D view: the product of the axes before axis by the product of the rest, so
// {2,3,4} with axis 1 gives {2,12}. An axis equal to the rank is allowed.
void Builder::flatten() {
    const int data = required(0);
    const Shape& s = val(data).shape;
    std::int64_t a = intAttr("axis", 1);
    if (a < 0) a += static_cast<std::int64_t>(s.size());
    if (a < 0 || a > static_cast<std::int64_t>(s.size())) fail("axis out of range");
    const Shape out{product(s, 0, static_cast<std::size_t>(a)), product(s, static_cast<std::size_t>(a))};
    checkFrameLocalReshape(data, out);
    alias(data, out);
}

// Missing optional inputs are skipped. The axis is normalised against the first input's rank, and
// every other axis must match it.
void Builder::concat() {
    std::vector<int> ins;
    for (std::size_t k = 0; k < node_->inputs.size(); ++k)
        if (input(k) >= 0) ins.push_back(input(k));
    if (ins.empty()) fail("has no inputs");
    const Shape& first = val(ins[0]).shape;
    const std::size_t ax = axis(intAttr("axis", 0), first.size());
    Shape out = first;
    out[ax] = 0;
    for (int id : ins) {
        const Shape& s = val(id).shape;
        if (s.size() != first.size()) fail("joins tensors of different rank");
        for (std::size_t k = 0; k < s.size(); ++k)
            if (k != ax && s[k] != first[k]) fail("joins " + shapeText(first) + " and " + shapeText(s));
        out[ax] += s[ax];
        // Constant inputs are not checked because they carry no frames. Joining run-time tensors
        // along the time axis would make the frame count depend on more than one stream.
        if (streaming_ && !val(id).isConst && static_cast<int>(ax) == val(id).timeAxis)
            cannotStream("joins along the time axis");
    }
    // The summed axis can grow past the size limit, so the result shape is checked before any map
    // is built.
    checkShape(out);
    const std::int64_t outer = product(out, 0, ax), inner = product(out, ax + 1);
    IndexMap m;
    m.shape = out;
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::size_t j = 0; j < ins.size(); ++j) {
            // For each outer row, each input contributes its whole block in input order. For
            // example, {2,1} and {2,2} on axis 1 give entries (0,0),(1,0),(1,1) then
            // (0,1),(1,2),(1,3).
            const std::int64_t block = val(ins[j]).shape[ax] * inner;
            for (std::int64_t e = 0; e < block; ++e)
                m.map.push_back(IndexMap::entry(static_cast<std::int64_t>(j), o * block + e));
        }
    layout(std::move(m), ins, 0, outputName(0));
}

void Builder::cast() {
    const int data = required(0);
    const auto to = static_cast<onnx::DataType>(intAttr("to", 0));
    // A half-precision result is rounded to half precision and carried as float.
    const bool toHalf = to == onnx::DataType::float16;
    const bool toFloat = to == onnx::DataType::float32 || to == onnx::DataType::float64 || toHalf;
    const bool toInteger = to == onnx::DataType::int64 || to == onnx::DataType::int32 ||
                           to == onnx::DataType::int8 || to == onnx::DataType::uint8 ||
                           to == onnx::DataType::boolean;
    if (!toFloat && !toInteger) fail("casts to unsupported type " + std::to_string(static_cast<int>(to)));
    const Value& v = val(data);
    // A run-time tensor may only become a float type. Float16 rounds each element through a unary
    // kernel, and the other float targets just relabel the data with alias.
    if (!v.isConst) {
        if (!toFloat) fail("casts a run-time tensor to integers");
        if (toHalf) return unary(UnaryOp::toHalf);
        return alias(data, v.shape);
    }
    Value c;
    c.shape = v.shape;
    // Every integer target, including int8, uint8 and boolean, is held as i64. Boolean becomes 0
    // or 1, and the other integer targets pass through toInt or keep their values.
    c.type = toFloat ? DType::f32 : DType::i64;
    if (toFloat && v.type == DType::i64)
        for (auto x : v.i)
            c.f.push_back(static_cast<float>(x));
    else if (toFloat)
        c.f = v.f;
    else if (v.type == DType::f32)
        for (auto x : v.f) {
            if (!std::isfinite(x)) fail("casts a non-finite value to an integer");
            c.i.push_back(to == onnx::DataType::boolean ? (x != 0.0f) : toInt(x));
        }
    else
        for (auto x : v.i)
            c.i.push_back(to == onnx::DataType::boolean ? (x != 0) : x);
    // Half rounding runs after conversion, so integer constants cast to float16 are rounded as
    // well.
    if (toHalf)
        for (auto& x : c.f)
            x = roundToHalf(x);
    defineConst(outputName(0), std::move(c));
}

// The shape must be constant. Without a value attribute the result is f32 zeros; otherwise the
// single fill element sets both the element type and the value.
void Builder::constantOfShape() {
    const auto dims = constInts(required(0), "the shape");
    Value v;
    v.shape = dims;
    checkShape(v.shape);
    const auto n = static_cast<std::size_t>(product(dims));
    const auto* a = node_->attribute("value");
    if (a && a->tensors.size() == 1) {
        const Value fill = fromTensor(a->tensors[0]);
        if (product(fill.shape) != 1) fail("the fill value must hold one element");
        v.type = fill.type;
        if (fill.type == DType::f32)
            v.f.assign(n, fill.f[0]);
        else
            v.i.assign(n, fill.i[0]);
    } else {
        v.f.assign(n, 0.0f);
    }
    defineConst(outputName(0), std::move(v));
}

void Builder::slice() {
    const int data = required(0);
    const Shape& s = val(data).shape;
    std::vector<std::int64_t> starts, ends, axes, steps;
    // Opsets below 10 give the ranges as attributes and have no steps. An opset of 0 takes the
    // input form.
    if (model_.opsetVersion > 0 && model_.opsetVersion < 10) {
        starts = intsAttr("starts");
        ends = intsAttr("ends");
        axes = intsAttr("axes");
    } else {
        starts = constInts(required(1), "the starts");
        ends = constInts(required(2), "the ends");
        if (input(3) >= 0) axes = constInts(input(3), "the axes");
        if (input(4) >= 0) steps = constInts(input(4), "the steps");
    }
    // Missing axes default to 0..n-1 and missing steps to 1, matching starts in length.
    if (axes.empty())
        for (std::size_t k = 0; k < starts.size(); ++k)
            axes.push_back(static_cast<std::int64_t>(k));
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
        fail("starts, ends, axes and steps differ in length");
    std::vector<std::int64_t> first(s.size(), 0), step(s.size(), 1);
    Shape out = s;
    std::vector<bool> seen(s.size(), false);
    for (std::size_t j = 0; j < starts.size(); ++j) {
        const std::size_t ax = axis(axes[j], s.size());
        if (seen[ax]) fail("repeats an axis");
        seen[ax] = true;
        const std::int64_t d = s[ax];
        if (steps[j] == 0) fail("has a step of 0");
        // Beyond the axis length a step only ever yields one element; bounding it keeps the arithmetic
        // safe.
        const std::int64_t st = std::clamp<std::int64_t>(steps[j], -(d + 1), d + 1);
        std::int64_t b = starts[j], e = ends[j];
        // Negative bounds count from the end of the axis. An end below -d becomes -1 so that a
        // negative step can still reach index 0.
        if (b < 0) b = b < -d ? 0 : b + d; // written so huge negatives cannot overflow
        if (e < 0) e = e < -d ? -1 : e + d;
        // A forward step clamps both bounds into [0,d]. A backward step clamps the start into
        // [0,d-1] and the end into [-1,d-1], because its end is exclusive from above.
        if (st > 0) {
            b = std::clamp<std::int64_t>(b, 0, d);
            e = std::clamp<std::int64_t>(e, 0, d);
        } else {
            b = std::clamp<std::int64_t>(b, 0, d - 1);
            e = std::clamp<std::int64_t>(e, -1, d - 1);
        }
        // This is a ceiling division of the span by the step. With d 10, start 8, end 1 and step
        // -3, count is (8-1+2)/3 = 3, giving 8, 5 and 2. With start 1, end 8 and step 3, count is
        // 3, giving 1, 4 and 7.
        std::int64_t count = st > 0 ? (e - b + st - 1) / st : (b - e + (-st) - 1) / (-st);
        if (count < 0) count = 0;
        if (d == 0) count = 0;
        first[ax] = b;
        step[ax] = st;
        out[ax] = count;
        // Along the time axis, only an identity slice (start 0, step 1, every frame) keeps frames
        // intact.
        if (streaming_ && !val(data).isConst && static_cast<int>(ax) == val(data).timeAxis &&
            !(b == 0 && st == 1 && count == d))
            cannotStream("slices along the time axis");
    }
    const auto inStride = rowMajorStrides(s);
    IndexMap m;
    m.shape = out;
    const std::int64_t n = product(out);
    m.map.reserve(static_cast<std::size_t>(n));
    // Each output index is split into coordinates from the last axis inwards. Each coordinate maps
    // to first + i*step on its input axis and is weighted by that axis's input stride.
    for (std::int64_t e = 0; e < n; ++e) {
        std::int64_t rest = e, src = 0;
        for (std::size_t k = out.size(); k-- > 0;) {
            src += (first[k] + (rest % out[k]) * step[k]) * inStride[k];
            rest /= out[k];
        }
        m.map.push_back(src);
    }
    layout(std::move(m), {data}, 0, outputName(0));
}

// The permutation must list each input axis exactly once, and output axis k walks input axis
// perm[k]. For example, {2,3} with perm {1,0} gives {3,2}, and output element 1 reads input
// element 3. With shapeOnly set, only the shape is computed.
IndexMap Builder::transposeMap(const Shape& s, const std::vector<std::int64_t>& perm, bool shapeOnly) const {
    if (perm.size() != s.size()) fail("has a permutation of the wrong length");
    std::vector<bool> used(s.size(), false);
    for (auto p : perm) {
        if (p < 0 || p >= static_cast<std::int64_t>(s.size()) || used[static_cast<std::size_t>(p)])
            fail("has an invalid permutation");
        used[static_cast<std::size_t>(p)] = true;
    }
    IndexMap m;
    for (auto p : perm)
        m.shape.push_back(s[static_cast<std::size_t>(p)]);
    if (shapeOnly) return m;
    const auto inStride = rowMajorStrides(s);
    const std::int64_t n = product(s);
    m.map.reserve(static_cast<std::size_t>(n));
    for (std::int64_t e = 0; e < n; ++e) {
        std::int64_t rest = e, src = 0;
        for (std::size_t k = perm.size(); k-- > 0;) {
            src += (rest % m.shape[k]) * inStride[static_cast<std::size_t>(perm[k])];
            rest /= m.shape[k];
        }
        m.map.push_back(src);
    }
    return m;
}

void Builder::transpose() {
    const int data = required(0);
    const Shape& s = val(data).shape;
    std::vector<std::int64_t> perm = intsAttr("perm");
    // Without perm, the axes are reversed.
    if (perm.empty())
        for (std::size_t k = s.size(); k-- > 0;)
            perm.push_back(static_cast<std::int64_t>(k));
    // Only a constant input needs the element map. A run-time input gets a transpose kernel and
    // uses just the output shape.
    IndexMap m = transposeMap(s, perm, !val(data).isConst);
    if (val(data).isConst) return layout(std::move(m), {data}, 0, outputName(0));
    emit(makeTransposeKernel(s, perm), {data}, {{outputName(0), m.shape}});
}

// Begin and end may be negative, which crops. For example, {3} with begin 2 and end 1 gives length
// 6 and the map -1,-1,0,1,2,-1; out-of-range positions become -1, which layout fills with the pad
// value.
IndexMap Builder::padMap(const Shape& s, const std::vector<std::int64_t>& begin,
                         const std::vector<std::int64_t>& end) const {
    IndexMap m;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const std::int64_t d = s[k] + begin[k] + end[k];
        if (d < 0) fail("crops more than the tensor holds");
        m.shape.push_back(d);
    }
    checkShape(m.shape);
    const auto inStride = rowMajorStrides(s);
    const std::int64_t n = product(m.shape);
    m.map.reserve(static_cast<std::size_t>(n));
    for (std::int64_t e = 0; e < n; ++e) {
        std::int64_t rest = e, src = 0;
        bool inside = true;
        for (std::size_t k = s.size(); k-- > 0;) {
            const std::int64_t i = rest % m.shape[k] - begin[k];
            rest /= m.shape[k];
            if (i < 0 || i >= s[k]) inside = false;
            src += i * inStride[k];
        }
        m.map.push_back(inside ? src : -1);
    }
    return m;
}

void Builder::pad() {
    const int data = required(0);
    const Shape& s = val(data).shape;
    std::vector<std::int64_t> pads;
    double value = 0;
    // Opsets below 10 give pads and value as attributes. Later opsets take pads from input 1 and
    // an optional constant scalar from input 2.
    if (model_.opsetVersion > 0 && model_.opsetVersion < 11) {
        pads = intsAttr("pads");
        if (const auto* a = node_->attribute("value")) value = a->f;
    } else {
        pads = constInts(required(1), "the pads");
        if (input(2) >= 0) {
            const Value& c = val(input(2));
            if (!c.isConst || product(c.shape) != 1) fail("the pad value must be a constant scalar");
            value = c.type == DType::f32 ? c.f[0] : static_cast<double>(c.i[0]);
        }
    }
    if (stringAttr("mode", "constant") != "constant") fail("only constant padding is supported");
    if (pads.size() != 2 * s.size())
        fail("has " + std::to_string(pads.size()) + " pads for rank " + std::to_string(s.size()));
    // Pads list every axis's begin first and then every axis's end.
    std::vector<std::int64_t> begin(pads.begin(), pads.begin() + static_cast<std::ptrdiff_t>(s.size()));
    std::vector<std::int64_t> end(pads.begin() + static_cast<std::ptrdiff_t>(s.size()), pads.end());
    // Each pad is bounded by ±maxTensorElements so the sums in padMap stay small.
    for (auto p : pads)
        if (p > maxTensorElements || p < -maxTensorElements) fail("has an absurd pad");
    const Value& v = val(data);
    const int t = v.timeAxis;
    // Padding a stream's time axis in front means reaching back to earlier frames. A history
    // kernel does this by keeping `frames` past frames ahead of the current ones, and it refuses
    // look-ahead and cropping.
    if (streaming_ && !v.isConst && t >= 0 &&
        (begin[static_cast<std::size_t>(t)] != 0 || end[static_cast<std::size_t>(t)] != 0)) {
        const auto ta = static_cast<std::size_t>(t);
        if (end[ta] != 0) cannotStream("pads the time axis after the current frame (look-ahead)");
        if (begin[ta] < 0) cannotStream("crops the time axis");
        if (v.shape[ta] != frames_) cannotStream("time axis of unexpected size");
        const std::int64_t frames = begin[ta];
        Shape hs = s;
        // The time axis grows by the history length. For example, a one-frame block with a begin
        // pad of 2 yields 3 frames.
        hs[ta] = frames + frames_;
        begin[ta] = 0;
        const bool more = std::any_of(begin.begin(), begin.end(), [](auto p) { return p != 0; }) ||
                          std::any_of(end.begin(), end.end(), [](auto p) { return p != 0; });
        // When other axes are padded too, the history kernel's output gets an intermediate name
        // and a second layout step pads the rest; otherwise it takes the node's own name.
        const std::string name = more ? outputName(0) + "/history" : outputName(0);
        emit(makeHistoryKernel(s, ta, frames, static_cast<float>(value)), {data}, {{name, hs}});
        const int hid = ids_.at(name);
        values_[static_cast<std::size_t>(hid)].history = frames;
        if (more) {
            layout(padMap(hs, begin, end), {hid}, value, outputName(0));
            auto& o = values_[static_cast<std::size_t>(ids_.at(outputName(0)))];
            // The padded result still starts with the same carried frames, so it records the same
            // history count.
            o.history = frames;
        }
        return;
    }
    layout(padMap(s, begin, end), {data}, value, outputName(0));
}

} // namespace oskel::net::detail
