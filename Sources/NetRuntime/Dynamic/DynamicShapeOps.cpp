// Shape and indexing operators: Concat, ConstantOfShape, Gather, Range, Reshape, Slice, Squeeze, Unsqueeze,
// Transpose and Expand.

#include "Dynamic/DynamicNetworkInternal.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace oskel::net::detail::dynamic {

namespace {

// Copies a strided block of elements: the workhorse of Transpose, Slice, Concat, Expand.
template <typename T>
void copyStrided(const T* src, const std::vector<std::int64_t>& srcStrides, T* dst, const Shape& shape) {
    // forEachRow walks the destination shape one last-axis row at a time, giving the row's source
    // offset through srcStrides and its destination offset r·width, since dst is laid out densely
    // in shape's row-major order.
    const std::array<std::vector<std::int64_t>, 1> st = {srcStrides};
    forEachRow<1>(shape, st, [&](const auto& off, std::int64_t at, std::int64_t width, const auto& inner) {
        const T* s = src + off[0];
        T* d = dst + at;
        // A unit inner stride means the source row is contiguous and is copied as one run;
        // otherwise (transposed, reversed, stepped or broadcast with stride 0) it is read element
        // by element.
        if (inner[0] == 1)
            std::copy_n(s, width, d);
        else
            for (std::int64_t i = 0; i < width; ++i)
                d[i] = s[i * inner[0]];
    });
}

// Row-major element strides of a dense tensor, last axis 1: [2,3,4] gives [12,4,1]; an empty shape
// gives no strides.
std::vector<std::int64_t> stridesOf(const Shape& s) {
    std::vector<std::int64_t> st(s.size(), 1);
    for (std::size_t k = s.size(); k-- > 1;)
        st[k - 1] = st[k] * s[k];
    return st;
}

} // namespace

void runConcat(const Node& n, Inputs in, Tensor& out) {
    if (in.empty()) nodeFail(n, "has no inputs");
    const Tensor& first = need(n, in, 0);
    // The axis is checked against the first input's rank; the loop below then holds every input to
    // that rank.
    const std::size_t ax = axisOf(n, n.axis, first.shape().size());
    Shape shape = first.shape();
    // The output's concat dimension starts at 0 and the loop adds each input's, the first
    // included.
    shape[ax] = 0;
    for (std::size_t k = 0; k < in.size(); ++k) {
        const Tensor& t = need(n, in, k);
        if (t.type() != first.type()) nodeFail(n, "joins tensors of different element types");
        if (t.shape().size() != shape.size()) nodeFail(n, "joins tensors of different rank");
        for (std::size_t d = 0; d < shape.size(); ++d)
            if (d != ax && t.shape()[d] != first.shape()[d])
                nodeFail(n, "joins " + shapeText(first.shape()) + " and " + shapeText(t.shape()));
        shape[ax] += t.shape()[ax];
    }
    out = Tensor(first.type(), shape);
    // Each input is, per outer index, one contiguous chunk of its dim·inner elements, placed in
    // the output row of shape[ax]·inner elements after the chunks of the inputs before it. Joining
    // [2,3] and [2,1] on axis 1: outer 2, inner 1, output rows of 4, the first input's chunks at 0
    // and 4, the second's at 3 and 7.
    const std::int64_t outer = count(shape, 0, ax), inner = count(shape, ax + 1);
    const std::size_t size = elementSize(first.type());
    auto* dst = static_cast<std::byte*>(const_cast<void*>(out.raw()));
    std::int64_t done = 0;
    for (std::size_t k = 0; k < in.size(); ++k) {
        // Dereferenced without a check, as the first loop already passed each input through need.
        const Tensor& t = *in[k];
        const std::int64_t chunk = t.shape()[ax] * inner;
        const auto* src = static_cast<const std::byte*>(t.raw());
        for (std::int64_t o = 0; o < outer; ++o)
            std::memcpy(dst + (o * shape[ax] * inner + done) * static_cast<std::int64_t>(size),
                        src + o * chunk * static_cast<std::int64_t>(size),
                        static_cast<std::size_t>(chunk) * size);
        done += chunk;
    }
}

void runGather(const Node& n, Inputs in, Tensor& out) {
    const Tensor& data = need(n, in, 0);
    const Tensor& idxT = need(n, in, 1);
    const std::size_t ax = axisOf(n, n.axis, data.shape().size());
    const std::vector<std::int64_t> idx = intValues(n, idxT, "indices");
    // Output shape: data's axes before ax, then the indices' whole shape, then data's axes after
    // ax; data [5,4] with indices [2,3] on axis 0 gives [2,3,4], and a scalar index (shape [])
    // drops the axis.
    Shape shape(data.shape().begin(), data.shape().begin() + static_cast<std::ptrdiff_t>(ax));
    shape.insert(shape.end(), idxT.shape().begin(), idxT.shape().end());
    shape.insert(shape.end(), data.shape().begin() + static_cast<std::ptrdiff_t>(ax) + 1, data.shape().end());
    out = Tensor(data.type(), shape);
    const std::int64_t outer = count(data.shape(), 0, ax), inner = count(data.shape(), ax + 1);
    const std::int64_t dim = data.shape()[ax];
    const std::int64_t size = static_cast<std::int64_t>(elementSize(data.type()));
    const auto* src = static_cast<const std::byte*>(data.raw());
    auto* dst = static_cast<std::byte*>(const_cast<void*>(out.raw()));
    const auto nIdx = static_cast<std::int64_t>(idx.size());
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t j = 0; j < nIdx; ++j) {
            // Indices are checked as they are used, once per outer index; negative ones count from
            // the end, so −1 with dim 5 reads row 4. Each pick copies inner contiguous elements.
            std::int64_t i = idx[static_cast<std::size_t>(j)];
            if (i < -dim || i >= dim)
                nodeFail(n, "index " + std::to_string(i) + " is out of range 0…" + std::to_string(dim - 1));
            if (i < 0) i += dim;
            std::memcpy(dst + ((o * nIdx + j) * inner) * size, src + ((o * dim + i) * inner) * size,
                        static_cast<std::size_t>(inner * size));
        }
}

void runRange(const Node& n, Inputs in, Tensor& out) {
    const Tensor& s = need(n, in, 0);
    const Tensor& l = need(n, in, 1);
    const Tensor& d = need(n, in, 2);
    // All three operands must hold one value each; for a float start, limit and delta are read as
    // floats too.
    if (s.size() != 1 || l.size() != 1 || d.size() != 1) nodeFail(n, "takes scalars");
    if (s.type() == ElementType::float32) {
        const float start = s.data<float>()[0], limit = l.data<float>()[0], delta = d.data<float>()[0];
        if (delta == 0) nodeFail(n, "has a step of 0");
        // The count is ceil((limit − start) / delta) in double, 0 when the range runs the wrong
        // way: 0, 1, 0.3 gives 4 values, 0, 0.3, 0.6, 0.9. Each value is start + i·delta rather
        // than a running sum.
        const auto c = static_cast<std::int64_t>(std::max(0.0, std::ceil((double(limit) - start) / delta)));
        out = Tensor(ElementType::float32, {c});
        for (std::int64_t i = 0; i < c; ++i)
            out.data<float>()[i] = start + static_cast<float>(i) * delta;
        return;
    }
    // Integer ranges take int64 or int32 operands (intValues fails otherwise), and the output has
    // the start's type.
    const auto start = intValues(n, s, "start")[0], limit = intValues(n, l, "limit")[0],
               delta = intValues(n, d, "delta")[0];
    if (delta == 0) nodeFail(n, "has a step of 0");
    // Ceiling division by adding delta − 1 (or delta + 1 when negative) before truncating: 0, 10,
    // 3 gives 12 / 3 = 4 values, 0, 3, 6, 9; 10, 0, −3 gives −12 / −3 = 4 values, 10, 7, 4, 1.
    const std::int64_t c = std::max<std::int64_t>(0, (limit - start + delta + (delta > 0 ? -1 : 1)) / delta);
    out = Tensor(s.type(), {c});
    for (std::int64_t i = 0; i < c; ++i) {
        if (s.type() == ElementType::int64)
            out.data<std::int64_t>()[i] = start + i * delta;
        else
            out.data<std::int32_t>()[i] = static_cast<std::int32_t>(start + i * delta);
    }
}

void runReshape(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const auto want = intValues(n, need(n, in, 1), "the shape");
    Shape shape;
    int infer = -1;
    std::int64_t known = 1;
    // Spec entries as in ONNX Reshape: 0 copies the input's dimension at that index, −1 marks the
    // one dimension to infer and holds a 1 until the rest are known. Unlike reshapedTo, which
    // keeps such a 0 as a zero dimension, a 0 beyond the input's rank is an error here.
    for (std::size_t k = 0; k < want.size(); ++k) {
        std::int64_t d = want[k];
        if (d == 0) {
            if (k >= a.shape().size()) nodeFail(n, "copies a dimension the input does not have");
            d = a.shape()[k];
        }
        if (d == -1) {
            if (infer >= 0) nodeFail(n, "infers two dimensions");
            infer = static_cast<int>(k);
            shape.push_back(1);
            continue;
        }
        if (d < 0) nodeFail(n, "has a negative dimension");
        shape.push_back(d);
        known *= d;
    }
    // The inferred dimension is what the element count leaves: input [2,3,4] with spec [0,−1]
    // copies 2, and 24 / 2 gives [2,12]. A known product of 0 cannot infer anything.
    if (infer >= 0) {
        if (known == 0 || a.size() % known != 0)
            nodeFail(n, "cannot reshape " + shapeText(a.shape()) + " to " + shapeText(want));
        shape[static_cast<std::size_t>(infer)] = a.size() / known;
    }
    // Without a −1 this count check is the only thing holding the spec to the input's size.
    if (count(shape) != a.size())
        nodeFail(n, "cannot reshape " + shapeText(a.shape()) + " to " + shapeText(shape));
    // The elements keep their order; only the shape changes.
    out = a.reshaped(shape);
}

void runSlice(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const auto starts = intValues(n, need(n, in, 1), "starts");
    const auto ends = intValues(n, need(n, in, 2), "ends");
    const std::size_t rank = a.shape().size();
    std::vector<std::int64_t> axes, steps;
    // Without an axes input the starts apply to axes 0, 1, … in order.
    if (in.size() > 3 && in[3])
        axes = intValues(n, *in[3], "axes");
    else
        for (std::size_t k = 0; k < starts.size(); ++k)
            axes.push_back(static_cast<std::int64_t>(k));
    if (in.size() > 4 && in[4]) steps = intValues(n, *in[4], "steps");
    // Steps default to 1; resize pads (or trims) them to the starts' length.
    steps.resize(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size())
        nodeFail(n, "has starts, ends and axes of different lengths");
    Shape shape = a.shape();
    std::vector<std::int64_t> begin(rank, 0), step(rank, 1);
    for (std::size_t j = 0; j < starts.size(); ++j) {
        const std::size_t ax = axisOf(n, axes[j], rank);
        const std::int64_t dim = a.shape()[ax], st = steps[j];
        if (st == 0) nodeFail(n, "has a step of 0");
        // Negative bounds count from the end of the axis, then clamp: to [0, dim] for a forward
        // step, and to [−1, dim − 1] for a backward one, where −1 stands for before element 0, so
        // an end far below −dim runs through element 0.
        auto clampIndex = [&](std::int64_t v, std::int64_t lo, std::int64_t hi) {
            if (v < 0) v += dim;
            return std::clamp(v, lo, hi);
        };
        std::int64_t b, e;
        if (st > 0) {
            b = clampIndex(starts[j], 0, dim);
            e = clampIndex(ends[j], 0, dim);
        } else {
            b = clampIndex(starts[j], -1, dim - 1);
            e = clampIndex(ends[j], -1, dim - 1);
        }
        // Element counts are ceiling divisions: dim 10, start 1, end 8, step 3 gives (7 + 2) / 3 =
        // 3, elements 1, 4, 7; start −1 (so 9), a very negative end (so −1), step −2 gives (10 +
        // 1) / 2 = 5, elements 9, 7, 5, 3, 1.
        const std::int64_t len = st > 0 ? std::max<std::int64_t>(0, (e - b + st - 1) / st)
                                        : std::max<std::int64_t>(0, (b - e - st - 1) / -st);
        begin[ax] = b;
        step[ax] = st;
        shape[ax] = len;
    }
    out = Tensor(a.type(), shape);
    // Nothing to copy; a begin may sit at dim here, past the axis's last element.
    if (out.size() == 0) return;
    const auto base = stridesOf(a.shape());
    std::vector<std::int64_t> st(rank);
    std::int64_t offset = 0;
    // Each axis's stride is the dense stride times its step (negative when walking backwards), and
    // the source pointer starts at the first selected element.
    for (std::size_t k = 0; k < rank; ++k) {
        st[k] = base[k] * step[k];
        offset += begin[k] * base[k];
    }
    dispatch(a.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        copyStrided(a.data<T>() + offset, st, out.data<T>(), shape);
    });
}

void runSqueeze(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const std::size_t rank = a.shape().size();
    std::vector<bool> drop(rank, false);
    // Given axes must each have size 1 (one named twice is dropped once); without axes every
    // size-1 axis goes, so [1,3,1] becomes [3].
    if (n.hasAxes) {
        for (auto x : n.ints) {
            const std::size_t ax = axisOf(n, x, rank);
            if (a.shape()[ax] != 1)
                nodeFail(n, "squeezes axis " + std::to_string(x) + " of " + shapeText(a.shape()));
            drop[ax] = true;
        }
    } else {
        for (std::size_t k = 0; k < rank; ++k)
            drop[k] = a.shape()[k] == 1;
    }
    Shape shape;
    for (std::size_t k = 0; k < rank; ++k)
        if (!drop[k]) shape.push_back(a.shape()[k]);
    out = a.reshaped(shape);
}

void runUnsqueeze(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    // Axes are counted in the output's rank, negative ones from its end: input [3,4] with axes
    // [0,−1] gives rank 4, new axes 0 and 3, and shape [1,3,4,1]. An axis named twice, in either
    // form, fails.
    const std::size_t rank = a.shape().size() + n.ints.size();
    std::vector<bool> added(rank, false);
    for (auto x : n.ints) {
        const std::size_t ax = axisOf(n, x, rank);
        if (added[ax]) nodeFail(n, "repeats an axis");
        added[ax] = true;
    }
    Shape shape;
    std::size_t from = 0;
    for (std::size_t k = 0; k < rank; ++k)
        shape.push_back(added[k] ? 1 : a.shape()[from++]);
    out = a.reshaped(shape);
}

void runTranspose(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const std::size_t rank = a.shape().size();
    std::vector<std::int64_t> perm = n.ints;
    // An empty permutation reverses the axes.
    if (perm.empty())
        for (std::size_t k = rank; k-- > 0;)
            perm.push_back(static_cast<std::int64_t>(k));
    if (perm.size() != rank) nodeFail(n, "has a permutation of the wrong length");
    std::vector<bool> seen(rank, false);
    Shape shape(rank);
    std::vector<std::int64_t> st(rank);
    const auto base = stridesOf(a.shape());
    for (std::size_t k = 0; k < rank; ++k) {
        const std::size_t p = axisOf(n, perm[k], rank);
        if (seen[p]) nodeFail(n, "repeats an axis in its permutation");
        seen[p] = true;
        shape[k] = a.shape()[p];
        // The output's axis k reads the source along axis p, with p's dense stride, so a strided
        // walk of the output shape gathers the transpose.
        st[k] = base[p];
    }
    out = Tensor(a.type(), shape);
    // The fast path needs the leading axes in place and the last two swapped: for k below rank − 2
    // perm[k] must be k, and the formula gives rank − 1 at k = rank − 2 and rank − 2 at k = rank −
    // 1, as in [0,2,1] for rank 3 or [1,0] for rank 2.
    bool lastTwoSwapped = rank >= 2;
    for (std::size_t k = 0; k < rank && lastTwoSwapped; ++k)
        lastTwoSwapped = axisOf(n, perm[k], rank) == (k + 2 < rank ? k : 2 * rank - 3 - k);
    dispatch(a.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        // transposeLastTwo gets the batch count and then the output's last and second-to-last
        // dimensions, which are the input's second-to-last and last.
        if (lastTwoSwapped)
            transposeLastTwo(a.data<T>(), out.data<T>(), count(shape, 0, rank - 2), shape[rank - 1],
                             shape[rank - 2]);
        else
            copyStrided(a.data<T>(), st, out.data<T>(), shape);
    });
}

void runExpand(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const auto want = intValues(n, need(n, in, 1), "the shape");
    // The shape broadcasts both ways, so a 1 in the wanted shape keeps the input's dimension:
    // input [3,1] expanded to [2,1,4] gives [2,3,4].
    const Shape shape = broadcast(n, a.shape(), want);
    out = Tensor(a.type(), shape);
    // Repeated axes get stride 0, so the copy reads the same source elements again.
    const auto st = broadcastStrides(a.shape(), shape);
    dispatch(a.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        copyStrided(a.data<T>(), st, out.data<T>(), shape);
    });
}

void runConstantOfShape(const Node& n, Inputs in, Tensor& out) {
    const auto shape = intValues(n, need(n, in, 0), "the shape");
    // A zero dimension is allowed and gives an empty tensor; an empty shape gives one element.
    for (auto d : shape)
        if (d < 0) nodeFail(n, "has a negative dimension");
    // The fill's element type becomes the output's, and its first element fills every place.
    out = Tensor(n.value.type(), shape);
    dispatch(out.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        std::fill_n(out.data<T>(), out.size(), n.value.data<T>()[0]);
    });
}

} // namespace oskel::net::detail::dynamic
