/*
 * Implements the runtime's compute kernels, each a Kernel subclass whose constructor does the
 * costly setup and whose run reads the tensors in in[] and writes those in out[]. Constructors do
 * the layout work: they merge axes, pack or reorder weights, broadcast biases and build tap
 * tables. They also set flops and say how many floats of scratch and per-instance state run needs.
 * Heavy arithmetic goes to simd helpers (pack, gemv, gemvBatch, gemm) and Eigen maps. GruKernel
 * and HistoryKernel carry state between calls through resetState and runFrames. ConvKernel and
 * GroupedLinearKernel can fold a following ReLU in through fuseRelu. Free factory functions at the
 * end return each kernel as a unique_ptr<Kernel>, next to the product and roundToHalf helpers.
 */
#include "Kernels/Kernels.hpp"

#include "Kernels/Simd.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>

namespace oskel::net::detail {

namespace {

// Used after a convolution or grouped linear once fuseRelu has been called; NaN fails the
// comparison and so becomes 0.
void reluInPlace(float* x, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
        x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

// Each output element comes from one entry of the map: a negative entry yields the pad value;
// otherwise the bits above IndexMap::inputShift pick the input tensor and the low bits the
// element, so e = (2 << inputShift) + 5 reads in[2][5].
class GatherKernel final : public Kernel {
public:
    // Only the index vector of the IndexMap is kept.
    GatherKernel(IndexMap m, float pad) : map_(std::move(m.map)), pad_(pad) {}
    void run(const float* const* in, float* const* out, float*, float*) const override {
        // All bits below inputShift set, isolating the element index.
        constexpr std::int64_t mask = (std::int64_t{1} << IndexMap::inputShift) - 1;
        float* o = out[0];
        // The output length is exactly the map length; no input shape is checked.
        const std::size_t n = map_.size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t e = map_[i];
            o[i] = e < 0 ? pad_ : in[e >> IndexMap::inputShift][e & mask];
        }
    }

private:
    std::vector<std::int64_t> map_;
    float pad_;
};

// The constructor lists the output axes in order with their input strides, drops size-1 axes and
// merges neighbours that are also contiguous in the input; run decodes each outer index into a
// source offset and copies one innermost run.
class TransposeKernel final : public Kernel {
public:
    TransposeKernel(const Shape& in, const std::vector<std::int64_t>& perm) {
        // Row-major input strides: shape [2,3,4] gives [12,4,1].
        std::vector<std::int64_t> inStride(in.size(), 1);
        for (std::size_t k = in.size(); k-- > 1;)
            inStride[k - 1] = inStride[k] * in[k];
        // Output axes in order, each with its input stride; neighbours that stay neighbours merge.
        for (std::size_t k = 0; k < perm.size(); ++k) {
            const auto p = static_cast<std::size_t>(perm[k]);
            // A size-1 axis adds no offset, and skipping it lets its neighbours merge.
            if (in[p] == 1) continue;
            // The previous axis merges when its stride equals this axis's stride times its size.
            // For input [2,3,4] with perm [0,1,2], 4·3 = 12 merges the first two axes into 6 with
            // stride 4, then 1·4 = 4 merges again into 24 with stride 1, so an identity becomes
            // one copy.
            if (!dims_.empty() && stride_.back() == inStride[p] * in[p]) {
                dims_.back() *= in[p];
                stride_.back() = inStride[p];
                continue;
            }
            dims_.push_back(in[p]);
            stride_.push_back(inStride[p]);
        }
        // Every axis had size 1: one element, copied by a run of length 1.
        if (dims_.empty()) {
            dims_ = {1};
            stride_ = {1};
        }
    }
    void run(const float* const* in, float* const* out, float*, float*) const override {
        const std::size_t rank = dims_.size();
        // The last merged axis is the run copied per outer step; its input step decides between a
        // plain copy and a strided read.
        const std::int64_t inner = dims_.back(), step = stride_.back();
        std::int64_t outer = 1;
        for (std::size_t k = 0; k + 1 < rank; ++k)
            outer *= dims_[k];
        float* o = out[0];
        for (std::int64_t i = 0; i < outer; ++i) {
            // Mixed-radix decode of i over dims_[0..rank-2], last axis fastest: with dims [2,3,5]
            // and i = 4, axis 1 takes 4 % 3 = 1 and axis 0 takes 1 % 2 = 1.
            std::int64_t rest = i, src = 0;
            for (std::size_t k = rank - 1; k-- > 0;) {
                src += (rest % dims_[k]) * stride_[k];
                rest /= dims_[k];
            }
            const float* s = in[0] + src;
            if (step == 1)
                std::copy(s, s + inner, o);
            else
                for (std::int64_t j = 0; j < inner; ++j)
                    o[j] = s[j * step];
            // The output is written densely in output order, so each outer step follows the
            // previous run.
            o += inner;
        }
    }

private:
    std::vector<std::int64_t> dims_, stride_;
};

// The three common stride pairs get loops without index multiplies; any other pair, including both
// 0, falls to the general strided loop.
template <typename F>
inline void applyBinary(F f, const float* a, const float* b, float* o, std::int64_t n, std::int64_t sa,
                        std::int64_t sb) {
    if (sa == 1 && sb == 1)
        for (std::int64_t i = 0; i < n; ++i)
            o[i] = f(a[i], b[i]);
    else if (sa == 1 && sb == 0)
        for (std::int64_t i = 0; i < n; ++i)
            o[i] = f(a[i], b[0]);
    else if (sa == 0 && sb == 1)
        for (std::int64_t i = 0; i < n; ++i)
            o[i] = f(a[0], b[i]);
    else
        for (std::int64_t i = 0; i < n; ++i)
            o[i] = f(a[i * sa], b[i * sb]);
}

// Elementwise add, sub, mul or div with numpy-style broadcasting. The constructor builds each
// operand's strides in the output's rank, 0 on broadcast axes, and merges axes; run walks the
// outer axes and hands each innermost run to applyBinary.
class BinaryKernel final : public Kernel {
public:
    BinaryKernel(BinaryOp op, const Shape& a, const Shape& b, const Shape& out) : op_(op) {
        // Broadcast strides in the output's rank, then merge axes that stay contiguous for both operands.
        const std::size_t rank = out.size();
        // Strides align to the right; axes s lacks stay 0, and size-1 axes get 0 so one value
        // repeats. For a = [3,1] and output [2,3,4] this yields [0,1,0].
        auto strides = [&](const Shape& s) {
            std::vector<std::int64_t> st(rank, 0);
            std::int64_t step = 1;
            for (std::size_t k = 0; k < s.size(); ++k) {
                const std::size_t axis = rank - 1 - k;
                const std::int64_t d = s[s.size() - 1 - k];
                st[axis] = d == 1 ? 0 : step;
                step *= d;
            }
            return st;
        };
        auto sa = strides(a), sb = strides(b);
        for (std::size_t k = 0; k < rank; ++k) {
            // Size-1 output axes add nothing to either offset.
            if (out[k] == 1) continue;
            if (!dims_.empty()) {
                const std::int64_t d = dims_.back();
                // Both operands must step consistently for the merge; two broadcast axes merge
                // since 0 == 0 · out[k].
                if (sa_.back() == sa[k] * out[k] && sb_.back() == sb[k] * out[k]) {
                    dims_.back() = d * out[k];
                    sa_.back() = sa[k];
                    sb_.back() = sb[k];
                    continue;
                }
            }
            dims_.push_back(out[k]);
            sa_.push_back(sa[k]);
            sb_.push_back(sb[k]);
        }
        // A scalar output keeps one axis so run's dims_.back() is valid.
        if (dims_.empty()) {
            dims_ = {1};
            sa_ = {0};
            sb_ = {0};
        }
        flops = static_cast<double>(product(out));
    }
    void run(const float* const* in, float* const* out, float*, float*) const override {
        // The operation is picked once per run, outside the element loops.
        switch (op_) {
        case BinaryOp::add:
            loop([](float x, float y) { return x + y; }, in, out[0]);
            break;
        case BinaryOp::sub:
            loop([](float x, float y) { return x - y; }, in, out[0]);
            break;
        case BinaryOp::mul:
            loop([](float x, float y) { return x * y; }, in, out[0]);
            break;
        case BinaryOp::div:
            loop([](float x, float y) { return x / y; }, in, out[0]);
            break;
        }
    }

private:
    // Same decode as TransposeKernel, kept separately for each operand; output runs are contiguous
    // at i · inner.
    template <typename F> void loop(F f, const float* const* in, float* o) const {
        const std::size_t rank = dims_.size();
        const std::int64_t inner = dims_.back();
        std::int64_t outer = 1;
        for (std::size_t k = 0; k + 1 < rank; ++k)
            outer *= dims_[k];
        for (std::int64_t i = 0; i < outer; ++i) {
            std::int64_t offA = 0, offB = 0, rest = i;
            for (std::size_t k = rank - 1; k-- > 0;) {
                const std::int64_t idx = rest % dims_[k];
                rest /= dims_[k];
                offA += idx * sa_[k];
                offB += idx * sb_[k];
            }
            applyBinary(f, in[0] + offA, in[1] + offB, o + i * inner, inner, sa_.back(), sb_.back());
        }
    }

    BinaryOp op_;
    std::vector<std::int64_t> dims_, sa_, sb_;
};

// Applies one elementwise operation over n_ floats; y may be the same buffer as x.
class UnaryKernel final : public Kernel {
public:
    UnaryKernel(UnaryOp op, std::size_t n) : op_(op), n_(n) { flops = static_cast<double>(n); }
    bool isRelu() const override { return op_ == UnaryOp::relu; }
    void run(const float* const* in, float* const* out, float*, float*) const override {
        const float* x = in[0];
        float* y = out[0];
        switch (op_) {
        case UnaryOp::relu:
            for (std::size_t i = 0; i < n_; ++i)
                y[i] = x[i] > 0.0f ? x[i] : 0.0f;
            break;
        case UnaryOp::sigmoid:
            simd::sigmoid(x, y, static_cast<std::int64_t>(n_));
            break;
        case UnaryOp::tanh:
            simd::tanh(x, y, static_cast<std::int64_t>(n_));
            break;
        case UnaryOp::copy:
            std::memcpy(y, x, n_ * sizeof(float));
            break;
        case UnaryOp::hardSwish: {
            // x · clamp(x / 6 + 1/2, 0, 1), through Eigen, which vectorises also when y is x.
            const auto n = static_cast<Eigen::Index>(n_);
            const Eigen::Map<const Eigen::ArrayXf> a(x, n);
            // Eigen evaluates the whole expression element by element, so each y[i] depends only
            // on x[i].
            Eigen::Map<Eigen::ArrayXf>(y, n) = a * (a * (1.0f / 6.0f) + 0.5f).max(0.0f).min(1.0f);
            break;
        }
        case UnaryOp::toHalf:
            for (std::size_t i = 0; i < n_; ++i)
                y[i] = roundToHalf(x[i]);
            break;
        }
    }

private:
    UnaryOp op_;
    std::size_t n_;
};

// Averages each row's contiguous block of inner_ floats into one output: rows 2, inner 3 turn
// [1,2,3,4,5,6] into [2,5].
class MeanKernel final : public Kernel {
public:
    MeanKernel(std::int64_t rows, std::int64_t inner) : rows_(rows), inner_(inner) {
        flops = static_cast<double>(rows * inner);
    }
    void run(const float* const* in, float* const* out, float*, float*) const override {
        const float scale = 1.0f / static_cast<float>(inner_);
        for (std::int64_t r = 0; r < rows_; ++r)
            out[0][r] = Eigen::Map<const Eigen::ArrayXf>(in[0] + r * inner_, inner_).sum() * scale;
    }

private:
    std::int64_t rows_, inner_;
};

// Computes Y = alpha · op(A) · B + beta · C with op(A) of shape [M,K], using weights packed once
// at construction and a bias already broadcast to [M,N].
class GemmKernel final : public Kernel {
public:
    explicit GemmKernel(const GemmParams& p) : m_(p.m), k_(p.k), transA_(p.transA) {
        // alpha · B as the [N, K] matrix of y = W x, one product per row of A.
        weight_ = simd::pack(p.b, p.n, p.k, p.transB ? p.k : p.n, !p.transB);
        // alpha is folded into the weights, so run never scales.
        for (float& v : weight_.data)
            v *= p.alpha;
        // beta · C broadcast to [M, N] once.
        bias_.assign(static_cast<std::size_t>(p.m * p.n), 0.0f);
        // C broadcasts on its last one or two axes. Shape [N] gives rows 1, cols N, so every row
        // gets c[j]; [M,1] gives cols 1, so row r gets c[r]; a scalar C gives c[0] everywhere.
        // Without C the bias stays zero.
        if (p.c) {
            const Shape& cs = p.cShape;
            const std::int64_t rows = cs.size() == 2 ? cs[0] : 1, cols = cs.empty() ? 1 : cs.back();
            for (std::int64_t r = 0; r < p.m; ++r)
                for (std::int64_t j = 0; j < p.n; ++j)
                    bias_[static_cast<std::size_t>(r * p.n + j)] =
                        p.beta * p.c[(rows == 1 ? 0 : r) * cols + (cols == 1 ? 0 : j)];
        }
        // Room for one gathered row of the transposed A.
        if (transA_) scratchFloats = static_cast<std::size_t>(k_);
        flops = 2.0 * static_cast<double>(p.m * p.k * p.n);
    }
    void run(const float* const* in, float* const* out, float*, float* scratch) const override {
        const std::int64_t n = weight_.rows;
        // Untransposed A is contiguous [M,K], so all M rows go through in one batch before the
        // bias is added.
        if (!transA_) {
            simd::gemvBatch(weight_, in[0], k_, out[0], n, m_);
            for (std::size_t i = 0; i < bias_.size(); ++i)
                out[0][i] += bias_[i];
            return;
        }
        // A is stored [K,M]; row r of op(A) is column r, element i at i · m + r, gathered into
        // scratch before its product.
        for (std::int64_t r = 0; r < m_; ++r) {
            const float* a = in[0] + r * k_;
            if (transA_) {
                for (std::int64_t i = 0; i < k_; ++i)
                    scratch[i] = in[0][i * m_ + r];
                a = scratch;
            }
            float* y = out[0] + r * n;
            simd::gemv(weight_, a, y);
            for (std::int64_t j = 0; j < n; ++j)
                y[j] += bias_[static_cast<std::size_t>(r * n + j)];
        }
    }

private:
    std::int64_t m_, k_;
    bool transA_;
    simd::PackedMatrix weight_;
    std::vector<float> bias_;
};

// Convolutions are computed on 2 spatial axes; 1-D ones get a leading axis of size 1.
struct Conv2D {
    // As filled by normalize: n batch, c input channels, h and w input size, m output channels, oh
    // and ow output size, kh and kw kernel size, then strides, dilations, leading pads and group
    // count.
    std::int64_t n, c, h, w, m, oh, ow, kh, kw, sh, sw, dh, dw, ph, pw, group;
};

// Maps a convolution with 1 or 2 spatial axes onto Conv2D. A 1-D one gets height, kernel height,
// stride and dilation 1 and no height pad, and its width comes from the last spatial axis. Input
// [1,4,100] with weight [8,4,3] gives h 1, w 100, kh 1, kw 3. Only the leading pads are read.
Conv2D normalize(const ConvParams& p, bool transpose) {
    const std::size_t spatial = p.input.size() - 2;
    // Absent strides or dilations default to 1 and absent pads to 0.
    auto at = [&](const std::vector<std::int64_t>& v, std::size_t k, std::int64_t fallback) {
        return k < v.size() ? v[k] : fallback;
    };
    Conv2D c{};
    c.n = p.input[0];
    c.c = p.input[1];
    c.m = p.output[1];
    c.group = p.group;
    const std::size_t off = spatial == 1 ? 1 : 0; // index into the 2-axis form
    c.h = off ? 1 : p.input[2];
    c.w = p.input[1 + spatial];
    c.oh = off ? 1 : p.output[2];
    c.ow = p.output[1 + spatial];
    c.kh = off ? 1 : p.weight[2];
    c.kw = p.weight[1 + spatial];
    c.sh = off ? 1 : at(p.strides, 0, 1);
    c.sw = at(p.strides, spatial - 1, 1);
    c.dh = off ? 1 : at(p.dilations, 0, 1);
    c.dw = at(p.dilations, spatial - 1, 1);
    c.ph = off ? 0 : at(p.padsBegin, 0, 0);
    c.pw = at(p.padsBegin, spatial - 1, 0);
    (void)transpose;
    return c;
}

// Picks one path per instance. Pointwise uses the input as the column matrix; depthwise convolves
// each channel over a zero-padded plane; taps sums one product per kernel row on shifted input;
// otherwise im2col and one gemm per group. A ReLU can follow.
class ConvKernel final : public Kernel {
public:
    ConvKernel(const ConvParams& p, const float* weight, const float* bias) : c_(normalize(p, false)) {
        // Weights are laid out [M, cg, kh, kw]; k_ is the reduction length of one output channel.
        const std::int64_t cg = c_.c / c_.group, mg = c_.m / c_.group;
        k_ = cg * c_.kh * c_.kw;
        weight_.assign(weight, weight + c_.m * k_);
        bias_ = bias ? std::vector<float>(bias, bias + c_.m) : std::vector<float>(c_.m, 0.0f);
        hasBias_ = bias != nullptr;
        // A 1x1 kernel with unit stride and no pad maps each input pixel to the same output pixel,
        // so the group's [cg, h·w] input already is the column matrix; dilation does not matter
        // then.
        unit_ = c_.kh == 1 && c_.kw == 1 && c_.sh == 1 && c_.sw == 1 && c_.ph == 0 && c_.pw == 0;
        pointwise_ = unit_;
        // A time kernel over exactly the frames present (a streamed causal convolution), one bin wide:
        // the input already is the column matrix.
        pointwise_ = pointwise_ || (c_.kw == 1 && c_.pw == 0 && c_.sw == 1 && c_.oh == 1 && c_.ph == 0 &&
                                    c_.dh == 1 && c_.kh == c_.h && c_.ow == c_.w);
        // Each group has one input and one output channel; the kernel height is capped because
        // per-row pointers go into fixed arrays of maxKernelRows.
        depthwise_ = cg == 1 && mg == 1 && c_.kh <= maxKernelRows;
        // A kernel along the first axis only (time, over a whole sequence): one product per tap on shifted
        // rows of the input, without an unfolded copy.
        taps_ = !pointwise_ && !depthwise_ && c_.kw == 1 && c_.pw == 0 && c_.sw == 1 && c_.ow == c_.w &&
                c_.sh == 1 && c_.ph == 0 && c_.oh == c_.h - c_.dh * (c_.kh - 1);
        if (taps_) {
            // With kw 1, weights go from [g][m][ch][i] to [g][i][m][ch], so each tap i of group g
            // is a contiguous mg × cg matrix.
            tapWeights_.resize(weight_.size());
            for (std::int64_t g = 0; g < c_.group; ++g)
                for (std::int64_t i = 0; i < c_.kh; ++i)
                    for (std::int64_t m = 0; m < mg; ++m)
                        for (std::int64_t ch = 0; ch < cg; ++ch)
                            tapWeights_[static_cast<std::size_t>(((g * c_.kh + i) * mg + m) * cg + ch)] =
                                weight_[static_cast<std::size_t>(((g * mg + m) * cg + ch) * c_.kh + i)];
        }
        // The general path unfolds one group into a k_ × oh·ow matrix.
        if (!pointwise_ && !depthwise_ && !taps_)
            scratchFloats = static_cast<std::size_t>(k_ * c_.oh * c_.ow);
        if (depthwise_ && !unit_) {
            // Zero columns on both sides, as far as the last output's last tap reaches.
            paddedWidth_ = std::max(c_.w + c_.pw, (c_.ow - 1) * c_.sw + (c_.kw - 1) * c_.dw + 1);
            scratchFloats = static_cast<std::size_t>(c_.h * paddedWidth_);
            // Specialised rows exist only for dilation 1, widths 3 or 5 and strides 1 or 2;
            // anything else keeps variant 0.
            if (c_.dw == 1 && (c_.kw == 3 || c_.kw == 5) && (c_.sw == 1 || c_.sw == 2))
                variant_ = (c_.kw == 3 ? 1 : 3) + (c_.sw == 2 ? 1 : 0);
        }
        flops = 2.0 * static_cast<double>(c_.n * c_.m * c_.oh * c_.ow * k_);
    }

    // Sets relu_ and reports that the ReLU was taken.
    bool fuseRelu() override { return relu_ = true; }

    void run(const float* const* in, float* const* out, float*, float* scratch) const override {
        compute(in, out, scratch);
        // The ReLU runs once over every output after the whole convolution.
        if (relu_) reluInPlace(out[0], c_.n * c_.m * c_.oh * c_.ow);
    }

private:
    // Works on one batch image at a time; depthwise handles all channels itself, other paths go
    // group by group.
    void compute(const float* const* in, float* const* out, float* scratch) const {
        const std::int64_t cg = c_.c / c_.group, mg = c_.m / c_.group;
        const std::int64_t hw = c_.h * c_.w, ohw = c_.oh * c_.ow;
        for (std::int64_t n = 0; n < c_.n; ++n) {
            const float* x = in[0] + n * c_.c * hw;
            float* y = out[0] + n * c_.m * ohw;
            if (depthwise_) {
                depthwise(x, y, scratch);
                continue;
            }
            for (std::int64_t g = 0; g < c_.group; ++g) {
                const float* col = x + g * cg * hw;
                const float* bias = hasBias_ ? bias_.data() + g * mg : nullptr;
                if (taps_) {
                    // With kw 1 and full-width rows, tap i reads the group's input shifted down i
                    // · dh rows, a plain offset of i · dh · w floats, as a cg-row matrix with row
                    // stride hw; only the first tap passes false for the flag i > 0.
                    for (std::int64_t i = 0; i < c_.kh; ++i)
                        simd::gemm(tapWeights_.data() + (g * c_.kh + i) * mg * cg, cg, col + i * c_.dh * c_.w,
                                   hw, y + g * mg * ohw, ohw, mg, ohw, cg, i > 0, bias);
                    continue;
                }
                if (!pointwise_) {
                    // scratch is reused for every group and image, sized for one group.
                    im2col(x + g * cg * hw, cg, scratch);
                    col = scratch;
                }
                // The group's mg × k_ weights times the k_ × oh·ow columns fill the group's mg
                // output planes.
                simd::gemm(weight_.data() + g * mg * k_, k_, col, ohw, y + g * mg * ohw, ohw, mg, ohw, k_,
                           false, bias);
            }
        }
    }

    // Unfolds the input so row (ch, i, j) at column (oy, ox) holds the input at row oy·sh − ph +
    // i·dh and column ox·sw − pw + j·dw, or 0 outside the input.
    void im2col(const float* x, std::int64_t channels, float* col) const {
        for (std::int64_t ch = 0; ch < channels; ++ch)
            for (std::int64_t i = 0; i < c_.kh; ++i)
                for (std::int64_t j = 0; j < c_.kw; ++j) {
                    float* row = col + ((ch * c_.kh + i) * c_.kw + j) * c_.oh * c_.ow;
                    for (std::int64_t oy = 0; oy < c_.oh; ++oy) {
                        const std::int64_t iy = oy * c_.sh - c_.ph + i * c_.dh;
                        float* r = row + oy * c_.ow;
                        // A source row outside the input gives a whole row of zeros.
                        if (iy < 0 || iy >= c_.h) {
                            std::fill(r, r + c_.ow, 0.0f);
                            continue;
                        }
                        const float* src = x + (ch * c_.h + iy) * c_.w;
                        if (c_.sw == 1) {
                            // Contiguous: copy the inside, zero the padded edges.
                            const std::int64_t shift = j * c_.dw - c_.pw;
                            // Output ox reads ix = ox + shift, so lo is the first ox with ix ≥ 0
                            // and hi one past the last with ix < w. With w 5, ow 5, pw 1 and j 0:
                            // shift −1, lo 1, hi 5, so r[0] = 0 and r[1..4] = src[0..3].
                            const std::int64_t lo = std::clamp<std::int64_t>(-shift, 0, c_.ow);
                            const std::int64_t hi = std::clamp<std::int64_t>(c_.w - shift, lo, c_.ow);
                            std::fill(r, r + lo, 0.0f);
                            std::copy(src + lo + shift, src + hi + shift, r + lo);
                            std::fill(r + hi, r + c_.ow, 0.0f);
                            continue;
                        }
                        // Other strides test each column separately.
                        for (std::int64_t ox = 0; ox < c_.ow; ++ox) {
                            const std::int64_t ix = ox * c_.sw - c_.pw + j * c_.dw;
                            r[ox] = ix >= 0 && ix < c_.w ? src[ix] : 0.0f;
                        }
                    }
                }
    }

    // One output row from its valid input rows (plane rows, see depthwise). With the kernel width KW and
    // stride SW known (SW 2: plane rows hold the even columns, then the odd ones), every block of outputs
    // reads contiguous input, and the blocks stay in registers across all taps.
    template <std::int64_t KW, std::int64_t SW>
    void depthwiseRow(const float* const* rows, const float* const* taps, std::int64_t valid, float bias,
                      float* row) const {
        // half is where the odd-column half of a split plane starts; a KW of 0 means the width is
        // read at run time.
        const std::int64_t half = (paddedWidth_ + 1) / 2, kw = KW ? KW : c_.kw;
        // Points at the plane entry output ox reads for tap j. With stride 2, padded column 2·ox +
        // j lies in phase j & 1 at index ox + j / 2, so the taps of a block read consecutive
        // floats; with template stride 0, stride and dilation are read at run time.
        auto column = [&](const float* r, std::int64_t ox, std::int64_t j) {
            if constexpr (SW == 1)
                return r + ox + j;
            else if constexpr (SW == 2)
                return r + (j & 1) * half + ox + j / 2;
            else
                return r + ox * c_.sw + j * c_.dw;
        };
        std::int64_t ox = 0;
        // Accumulates B outputs from the bias over every valid row and tap, then stores them; the
        // general variant gathers element by element.
        auto block = [&]<int B>() {
            using Block = Eigen::Array<float, B, 1>;
            Block acc = Block::Constant(bias);
            for (std::int64_t r = 0; r < valid; ++r)
                for (std::int64_t j = 0; j < kw; ++j) {
                    if constexpr (SW != 0)
                        acc += taps[r][j] * Eigen::Map<const Block>(column(rows[r], ox, j));
                    else
                        for (int t = 0; t < B; ++t)
                            acc[t] += taps[r][j] * *column(rows[r], ox + t, j);
                }
            Eigen::Map<Block>(row + ox) = acc;
            ox += B;
        };
        // Blocks of 8, at most one of 4, then singles: ow 15 runs 8, 4, 1, 1, 1.
        while (ox + 8 <= c_.ow)
            block.template operator()<8>();
        if (ox + 4 <= c_.ow) block.template operator()<4>();
        while (ox < c_.ow)
            block.template operator()<1>();
    }

    // One channel at a time, copied once into a plane with zero columns at both sides, so the inner loops
    // have no bounds tests (a 1x1 kernel: a per-channel scale and shift).
    void depthwise(const float* x, float* y, float* plane) const {
        // With a 1x1 depthwise kernel weight_[ch] is the channel's whole kernel.
        if (unit_) { // a per-channel scale and shift
            const std::int64_t hw = c_.h * c_.w;
            for (std::int64_t ch = 0; ch < c_.m; ++ch) {
                const float wv = weight_[static_cast<std::size_t>(ch)],
                            bv = bias_[static_cast<std::size_t>(ch)];
                simd::scaleShift(x + ch * hw, y + ch * hw, hw, wv, bv);
            }
            return;
        }
        const std::int64_t width = paddedWidth_, half = (width + 1) / 2;
        // Variants 2 and 4 are the stride-2 ones, which need the even/odd split plane.
        const bool split = variant_ == 2 || variant_ == 4;
        const float* rows[maxKernelRows];
        const float* taps[maxKernelRows];
        for (std::int64_t ch = 0; ch < c_.m; ++ch) {
            const float* w = weight_.data() + ch * k_;
            const float* src = x + ch * c_.h * c_.w;
            float* dst = y + ch * c_.oh * c_.ow;
            for (std::int64_t iy = 0; iy < c_.h; ++iy) {
                float* p = plane + iy * width;
                const float* in = src + iy * c_.w;
                // Unsplit row: pw zeros, the input, then zeros up to the plane width.
                if (!split) {
                    std::fill(p, p + c_.pw, 0.0f);
                    std::copy(in, in + c_.w, p + c_.pw);
                    std::fill(p + c_.pw + c_.w, p + width, 0.0f);
                    continue;
                }
                // Plane column px = 2q + phase holds input column px - pw.
                for (std::int64_t phase = 0; phase < 2; ++phase) {
                    float* d = p + phase * half;
                    // count is how many plane columns have this phase, first the input column of q
                    // = 0; lo and hi bound the q whose column first + 2q lies in [0, w). With pw
                    // 1, w 6, width 8: phase 0 gives lo 1, hi 4, so d = [0, in[1], in[3], in[5]];
                    // phase 1 gives lo 0, hi 3, so d = [in[0], in[2], in[4], 0].
                    const std::int64_t count = (width - phase + 1) / 2, first = phase - c_.pw;
                    const std::int64_t lo = std::min(count, first >= 0 ? 0 : (-first + 1) / 2);
                    const std::int64_t hi = std::max(lo, std::min(count, (c_.w - first + 1) / 2));
                    std::fill(d, d + lo, 0.0f);
                    for (std::int64_t q = lo; q < hi; ++q)
                        d[q] = in[first + 2 * q];
                    std::fill(d + hi, d + count, 0.0f);
                }
            }
            // A kernel along frequency only: every output row reads just its own input row.
            if (c_.kh == 1 && c_.sh == 1 && c_.ph == 0 && c_.oh == c_.h && variant_ != 0) {
                simd::depthwiseRows(plane, width, half, c_.h, w, c_.kw, c_.sw, bias_[ch], dst, c_.ow);
                continue;
            }
            // Kernel rows falling outside the input are left out instead of reading zero rows,
            // which is the vertical padding; valid never exceeds kh, and so never exceeds
            // maxKernelRows.
            for (std::int64_t oy = 0; oy < c_.oh; ++oy) {
                std::int64_t valid = 0;
                for (std::int64_t i = 0; i < c_.kh; ++i) {
                    const std::int64_t iy = oy * c_.sh - c_.ph + i * c_.dh;
                    if (iy < 0 || iy >= c_.h) continue;
                    rows[valid] = plane + iy * width;
                    taps[valid++] = w + i * c_.kw;
                }
                float* row = dst + oy * c_.ow;
                switch (variant_) {
                case 1:
                    depthwiseRow<3, 1>(rows, taps, valid, bias_[ch], row);
                    break;
                case 2:
                    depthwiseRow<3, 2>(rows, taps, valid, bias_[ch], row);
                    break;
                case 3:
                    depthwiseRow<5, 1>(rows, taps, valid, bias_[ch], row);
                    break;
                case 4:
                    depthwiseRow<5, 2>(rows, taps, valid, bias_[ch], row);
                    break;
                default:
                    depthwiseRow<0, 0>(rows, taps, valid, bias_[ch], row);
                    break;
                }
            }
        }
    }

    // Size of the per-row pointer arrays in depthwise; depthwise_ requires kh within it.
    static constexpr std::int64_t maxKernelRows = 16;

    Conv2D c_;
    std::int64_t k_ = 0;
    // weight_ is copied [M, k_]; tapWeights_ is filled only on the taps path.
    std::vector<float> weight_, bias_, tapWeights_;
    // Also covers the width of a split plane, whose two halves each take half = (width + 1) / 2
    // floats.
    std::int64_t paddedWidth_ = 0; // of a depthwise channel plane with its zero columns
    int variant_ = 0;              // depthwise: 1 3x3, 2 3x3 stride 2, 3 5x5, 4 5x5 stride 2, 0 any other
    bool taps_ = false;
    bool hasBias_ = false, unit_ = false, pointwise_ = false, depthwise_ = false, relu_ = false;
};

class ConvTransposeKernel final : public Kernel {
public:
    ConvTransposeKernel(const ConvParams& p, const float* weight, const float* bias)
        : c_(normalize(p, true)) {
        const std::int64_t mg = c_.m / c_.group;
        weight_.assign(weight, weight + c_.c * mg * c_.kh * c_.kw);
        bias_ = bias ? std::vector<float>(bias, bias + c_.m) : std::vector<float>(c_.m, 0.0f);
        // One multiply-add per input pixel, output channel of its group and tap.
        flops = 2.0 * static_cast<double>(c_.n * c_.c * c_.h * c_.w * mg * c_.kh * c_.kw);
        // One input channel per output channel and a kernel along frequency only: each output column gathers
        // from a few input columns, the same ones for every column of one phase (ox mod stride).
        rowwise_ = c_.group == c_.c && c_.group == c_.m && c_.kh == 1 && c_.sh == 1 && c_.ph == 0 &&
                   c_.oh == c_.h && c_.kw <= maxTaps && c_.sw <= maxTaps;
        if (rowwise_) {
            // Input columns padded with zeros so every tap reads inside the row.
            margin_ = (c_.kw * c_.dw + c_.pw) / c_.sw + 2;
            // Scratch holds the padded input row, then one phase's outputs.
            scratchFloats = static_cast<std::size_t>(c_.w + 2 * margin_ + c_.ow);
            for (std::int64_t phase = 0; phase < c_.sw; ++phase)
                for (std::int64_t j = 0; j < c_.kw; ++j) {
                    // ox = ix * sw + j * dw - pw, so ix = (ox + pw - j * dw) / sw when it divides.
                    const std::int64_t num = phase + c_.pw - j * c_.dw;
                    // C++ % keeps the sign of num, so the remainder is made non-negative; (num −
                    // mod) / sw then divides exactly, rounding down.
                    const std::int64_t mod = ((num % c_.sw) + c_.sw) % c_.sw;
                    if (mod != 0) continue;
                    taps_.push_back({phase, j, (num - mod) / c_.sw});
                }
        }
    }
    void run(const float* const* in, float* const* out, float*, float* scratch) const override {
        if (rowwise_) return runRowwise(in[0], out[0], scratch);
        const std::int64_t cg = c_.c / c_.group, mg = c_.m / c_.group;
        const std::int64_t hw = c_.h * c_.w, ohw = c_.oh * c_.ow;
        for (std::int64_t n = 0; n < c_.n; ++n) {
            float* y = out[0] + n * c_.m * ohw;
            for (std::int64_t m = 0; m < c_.m; ++m)
                std::fill(y + m * ohw, y + (m + 1) * ohw, bias_[m]);
            for (std::int64_t ch = 0; ch < c_.c; ++ch) {
                // The group of this input channel picks which output channels it feeds.
                const std::int64_t g = ch / cg;
                const float* x = in[0] + (n * c_.c + ch) * hw;
                for (std::int64_t m = 0; m < mg; ++m) {
                    const float* w = weight_.data() + (ch * mg + m) * c_.kh * c_.kw;
                    float* dst = y + (g * mg + m) * ohw;
                    for (std::int64_t iy = 0; iy < c_.h; ++iy)
                        for (std::int64_t i = 0; i < c_.kh; ++i) {
                            const std::int64_t oy = iy * c_.sh - c_.ph + i * c_.dh;
                            if (oy < 0 || oy >= c_.oh) continue;
                            const float* src = x + iy * c_.w;
                            float* row = dst + oy * c_.ow;
                            for (std::int64_t j = 0; j < c_.kw; ++j) {
                                // ox = ix * sw + shift must land in [0, ow).
                                const std::int64_t shift = j * c_.dw - c_.pw;
                                // lo is the first ix with ix·sw + shift ≥ 0 and hi one past the
                                // last with ix·sw + shift ≤ ow − 1, both clamped to [0, w]. Shift
                                // −1, sw 2, ow 8, w 4 gives lo 1, hi 4.
                                const std::int64_t lo = std::clamp<std::int64_t>(
                                    shift < 0 ? (-shift + c_.sw - 1) / c_.sw : 0, 0, c_.w);
                                const std::int64_t lim = c_.ow - 1 - shift;
                                const std::int64_t hi =
                                    std::clamp<std::int64_t>(lim < 0 ? 0 : lim / c_.sw + 1, lo, c_.w);
                                const float wv = w[i * c_.kw + j];
                                for (std::int64_t ix = lo; ix < hi; ++ix)
                                    row[ix * c_.sw + shift] += src[ix] * wv;
                            }
                        }
                }
            }
        }
    }

private:
    static constexpr std::int64_t maxTaps = 16;
    struct Tap {
        // phase picks the output columns q·sw + phase; output q of that phase reads padded input
        // column q + shift.
        std::int64_t phase, j, shift; // output phase, kernel column, input column of output q: q + shift
    };

    // Input channel ch feeds only output channel ch here. Each input row is copied once between
    // zero margins, then every phase's outputs are built from its taps and written to columns q·sw
    // + phase.
    void runRowwise(const float* x, float* y, float* scratch) const {
        float* padded = scratch;
        float* phaseOut = scratch + c_.w + 2 * margin_;
        // Only the middle is overwritten per row, so the margins are zeroed once per run.
        std::fill(padded, padded + margin_, 0.0f);
        std::fill(padded + margin_ + c_.w, padded + c_.w + 2 * margin_, 0.0f);
        for (std::int64_t n = 0; n < c_.n; ++n)
            for (std::int64_t ch = 0; ch < c_.c; ++ch) {
                const float* w = weight_.data() + ch * c_.kw;
                for (std::int64_t row = 0; row < c_.h; ++row) {
                    const float* src = x + ((n * c_.c + ch) * c_.h + row) * c_.w;
                    float* dst = y + ((n * c_.m + ch) * c_.oh + row) * c_.ow;
                    std::copy(src, src + c_.w, padded + margin_);
                    // The phase < ow test stops at phases that have no output column when ow < sw.
                    for (std::int64_t phase = 0; phase < c_.sw && phase < c_.ow; ++phase) {
                        // Output columns of this phase below ow: ow 7, sw 2 gives 4 for phase 0
                        // and 3 for phase 1.
                        const std::int64_t count = (c_.ow - phase + c_.sw - 1) / c_.sw;
                        std::fill(phaseOut, phaseOut + count, bias_[ch]);
                        for (const Tap& t : taps_) {
                            if (t.phase != phase) continue;
                            const float wv = w[t.j];
                            // The margin lets s[q] read left of column 0 or past the last column
                            // as zeros.
                            const float* s = padded + margin_ + t.shift;
                            for (std::int64_t q = 0; q < count; ++q)
                                phaseOut[q] += wv * s[q];
                        }
                        for (std::int64_t q = 0; q < count; ++q)
                            dst[q * c_.sw + phase] = phaseOut[q];
                    }
                }
            }
    }

    Conv2D c_;
    std::vector<float> weight_, bias_;
    bool rowwise_ = false;
    std::int64_t margin_ = 0;
    std::vector<Tap> taps_;
};

// Rows hold groups slices of in floats; slice g of every row goes through group g's own weights
// into slice g of out floats in the output row. A fused ReLU can follow.
class GroupedLinearKernel final : public Kernel {
public:
    GroupedLinearKernel(std::int64_t rows, std::int64_t groups, std::int64_t in, std::int64_t out,
                        const float* weight, bool compact)
        : rows_(rows), groups_(groups), in_(in), out_(out) {
        // Per group, every row through the group's packed weights.
        for (std::int64_t g = 0; g < groups; ++g)
            packed_.push_back(simd::pack(weight + g * in * out, out, in, out, true, compact));
        flops = 2.0 * static_cast<double>(rows * groups * in * out);
    }
    bool fuseRelu() override { return relu_ = true; }
    void run(const float* const* in, float* const* out, float*, float*) const override {
        // The row strides groups · in and groups · out step over the other groups' slices.
        for (std::int64_t g = 0; g < groups_; ++g)
            simd::gemvBatch(packed_[static_cast<std::size_t>(g)], in[0] + g * in_, groups_ * in_,
                            out[0] + g * out_, groups_ * out_, rows_);
        if (relu_) reluInPlace(out[0], rows_ * groups_ * out_);
    }

private:
    bool relu_ = false;
    std::int64_t rows_, groups_, in_, out_;
    std::vector<simd::PackedMatrix> packed_;
};

class MatMulKernel final : public Kernel {
public:
    // Batched matrix product with numpy broadcasting over leading axes. One A and one B offset is
    // precomputed per batch element, and batches that share one B are stacked into a single taller
    // product when possible.
    MatMulKernel(const Shape& a, const Shape& b, const Shape& out) {
        // Promote 1-D operands as numpy does.
        Shape a2 = a.size() == 1 ? Shape{1, a[0]} : a;
        Shape b2 = b.size() == 1 ? Shape{b[0], 1} : b;
        m_ = a2[a2.size() - 2];
        k_ = a2.back();
        n_ = b2.back();
        const std::size_t batchRank = std::max(a2.size(), b2.size()) - 2;
        Shape batch(batchRank, 1);
        // Strides over the batch axes, one matrix per step and 0 on broadcast axes, while widening
        // batch to the larger size. For A [2,1,M,K] and B [3,K,N]: A gives [M·K, 0], B gives [0,
        // K·N], and batch becomes [2,3].
        auto batchStrides = [&](const Shape& s, std::int64_t matSize) {
            std::vector<std::int64_t> st(batchRank, 0);
            std::int64_t step = matSize;
            for (std::size_t k = 0; k + 2 < s.size(); ++k) {
                const std::size_t axis = batchRank - 1 - k;
                const std::int64_t d = s[s.size() - 3 - k];
                st[axis] = d == 1 ? 0 : step;
                batch[axis] = std::max(batch[axis], d);
                step *= d;
            }
            return st;
        };
        const auto sa = batchStrides(a2, m_ * k_), sb = batchStrides(b2, k_ * n_);
        const std::int64_t count = product(batch);
        // Decodes each batch index, last axis fastest, into the two matrix offsets.
        for (std::int64_t i = 0; i < count; ++i) {
            std::int64_t rest = i, oa = 0, ob = 0;
            for (std::size_t k = batchRank; k-- > 0;) {
                const std::int64_t idx = rest % batch[k];
                rest /= batch[k];
                oa += idx * sa[k];
                ob += idx * sb[k];
            }
            offsets_.push_back({oa, ob});
        }
        // A batch of matrices times one shared matrix is one taller product.
        if (batchRank > 0 && std::all_of(sb.begin(), sb.end(), [](auto s) { return s == 0; }) &&
            a2.size() == out.size()) {
            bool contiguous = true;
            for (std::size_t i = 0; i < offsets_.size(); ++i)
                contiguous = contiguous && offsets_[i].first == static_cast<std::int64_t>(i) * m_ * k_;
            if (contiguous) {
                // One product of count · M rows fills the same contiguous output the per-batch
                // products would.
                m_ *= count;
                offsets_ = {{0, 0}};
            }
        }
        flops = 2.0 * static_cast<double>(offsets_.size() * m_ * k_ * n_);
    }
    void run(const float* const* in, float* const* out, float*, float*) const override {
        for (std::size_t i = 0; i < offsets_.size(); ++i) {
            // Output matrices follow each other in batch order, i · M · N apart.
            simd::gemm(in[0] + offsets_[i].first, k_, in[1] + offsets_[i].second, n_,
                       out[0] + static_cast<std::int64_t>(i) * m_ * n_, n_, m_, n_, k_);
        }
    }

private:
    std::int64_t m_ = 0, k_ = 0, n_ = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> offsets_;
};

class GruKernel final : public Kernel {
public:
    // GRU with gates in the order z, r, candidate over [steps, batch] inputs. The input side of
    // all steps goes through one batched product, then each step updates h with the recurrent
    // weights. When streaming, h lives in the state buffer across calls.
    explicit GruKernel(const GruParams& p) : p_(p) {
        const std::int64_t h3 = 3 * p.hidden;
        wPacked_ = simd::pack(p.w, h3, p.inputSize, p.inputSize, false, p.compact);
        if (p.linearBeforeReset) {
            rPacked_ = simd::pack(p.r, h3, p.hidden, p.hidden, false, p.compact);
        } else {
            // R is split: its first 2H rows give z and r, the last H rows the candidate, which
            // here multiply r ⊙ h.
            rzPacked_ = simd::pack(p.r, 2 * p.hidden, p.hidden, p.hidden, false, p.compact);
            rhPacked_ =
                simd::pack(p.r + 2 * p.hidden * p.hidden, p.hidden, p.hidden, p.hidden, false, p.compact);
        }
        wb_.assign(static_cast<std::size_t>(h3), 0.0f);
        rb_.assign(static_cast<std::size_t>(h3), 0.0f);
        // b holds the 3H input biases, then the 3H recurrent ones; without b both stay zero.
        if (p.b) {
            std::copy(p.b, p.b + h3, wb_.begin());
            std::copy(p.b + h3, p.b + 2 * h3, rb_.begin());
        }
        bzr_.resize(static_cast<std::size_t>(2 * p.hidden));
        // z and r add both biases before the sigmoid, so their sum is formed once.
        for (std::int64_t j = 0; j < 2 * p.hidden; ++j)
            bzr_[static_cast<std::size_t>(j)] = wb_[j] + rb_[j];
        if (p.initialH)
            initialH_.assign(p.initialH, p.initialH + p.batch * p.hidden);
        else
            initialH_.assign(static_cast<std::size_t>(p.batch * p.hidden), 0.0f);
        // run reads weights only through the packed members and vectors; p_ keeps sizes and flags.
        p_.w = p_.r = p_.b = p_.initialH = nullptr;
        if (p.streaming) stateFloats = static_cast<std::size_t>(p.batch * p.hidden);
        // Scratch layout: input projections for steps · batch · 3H, one step's gates 3H, r ⊙ h H,
        // then h for batch · H; sized by steps, so runFrames needs frames ≤ steps.
        scratchFloats = static_cast<std::size_t>(p.steps * p.batch * h3 + h3 + p.hidden + p.batch * p.hidden);
        flops = 2.0 * static_cast<double>(p.steps * p.batch * h3 * (p.inputSize + p.hidden));
    }
    // Restarts a stream from the initial hidden state.
    void resetState(float* state) const override { std::copy(initialH_.begin(), initialH_.end(), state); }

    void run(const float* const* in, float* const* out, float* state, float* scratch) const override {
        runFrames(in, out, state, scratch, p_.steps);
    }

    void runFrames(const float* const* in, float* const* out, float* state, float* scratch,
                   std::int64_t frames) const override {
        // A streaming call runs only the frames given; otherwise all steps.
        const std::int64_t H = p_.hidden, h3 = 3 * H, B = p_.batch, S = p_.streaming ? frames : p_.steps;
        float* xp = scratch;
        float* hp = xp + S * B * h3;
        float* rh = hp + h3;
        float* h = p_.streaming ? state : rh + H;
        if (!p_.streaming) {
            // A second input, when allowed and present, replaces the stored initial state.
            if (p_.dynamicInitialH && in[1])
                std::copy(in[1], in[1] + B * H, h);
            else
                std::copy(initialH_.begin(), initialH_.end(), h);
        }
        // The input side of every step at once: the weights are read once for the whole block.
        simd::gemvBatch(wPacked_, in[0], p_.inputSize, xp, h3, S * B);
        for (std::int64_t t = 0; t < S; ++t)
            for (std::int64_t b = 0; b < B; ++b) {
                float* hb = h + b * H;
                const float* x = xp + (t * B + b) * h3;
                // Gates z and r side by side, then the candidate, each through one vector pass.
                if (p_.linearBeforeReset) {
                    // One product with all of R; z and r then add their input side and combined
                    // biases before one sigmoid.
                    simd::gemv(rPacked_, hb, hp);
                    for (std::int64_t j = 0; j < 2 * H; ++j)
                        hp[j] += x[j] + bzr_[j];
                    simd::sigmoid(hp, hp, 2 * H);
                    // Candidate pre-activation: x + Wb + r ⊙ (R_h·h + Rb), the recurrent bias
                    // inside the reset product.
                    for (std::int64_t j = 0; j < H; ++j)
                        hp[2 * H + j] =
                            x[2 * H + j] + wb_[2 * H + j] + hp[H + j] * (hp[2 * H + j] + rb_[2 * H + j]);
                } else {
                    simd::gemv(rzPacked_, hb, hp);
                    for (std::int64_t j = 0; j < 2 * H; ++j)
                        hp[j] += x[j] + bzr_[j];
                    simd::sigmoid(hp, hp, 2 * H);
                    // Reset is applied to h before the candidate's product: R_h·(r ⊙ h), with both
                    // biases added after.
                    for (std::int64_t j = 0; j < H; ++j)
                        rh[j] = hp[H + j] * hb[j];
                    simd::gemv(rhPacked_, rh, hp + 2 * H);
                    for (std::int64_t j = 0; j < H; ++j)
                        hp[2 * H + j] += x[2 * H + j] + wb_[2 * H + j] + rb_[2 * H + j];
                }
                simd::tanh(hp + 2 * H, hp + 2 * H, H);
                for (std::int64_t j = 0; j < H; ++j)
                    hb[j] = (1.0f - hp[j]) * hp[2 * H + j] + hp[j] * hb[j];
                // Per-step outputs are optional and laid out [steps, batch, H].
                if (out[0]) std::copy(hb, hb + H, out[0] + (t * B + b) * H);
            }
        // Steps past the last counted frame are never read; zeros keep them tidy.
        if (out[0]) std::fill(out[0] + S * B * H, out[0] + p_.steps * B * H, 0.0f);
        // Final hidden state, when requested.
        if (out[1]) std::copy(h, h + B * H, out[1]);
    }

private:
    GruParams p_;
    simd::PackedMatrix wPacked_, rPacked_, rzPacked_, rhPacked_;
    std::vector<float> wb_, rb_, bzr_, initialH_;
};

// The past frames live in a ring (slot `position` is the oldest), so a run copies each frame out once and
// writes only the newest ones back.
class HistoryKernel final : public Kernel {
public:
    // For each slice before axis, emits the frames_ stored past frames, oldest first, followed by
    // the current block, and then keeps the newest frames_ frames; output per slice is (frames_ +
    // block_) · inner floats.
    HistoryKernel(const Shape& input, std::size_t axis, std::int64_t frames, float pad)
        : outer_(product(input, 0, axis)), inner_(product(input, axis + 1)), block_(input[axis]),
          frames_(frames), pad_(pad) {
        // One extra float at the end holds the ring position.
        stateFloats = static_cast<std::size_t>(outer_ * frames_ * inner_) + 1;
    }
    void resetState(float* state) const override {
        // A fresh stream's history is all pad.
        std::fill(state, state + stateFloats - 1, pad_);
        setPosition(state, 0);
    }
    void run(const float* const* in, float* const* out, float* state, float* scratch) const override {
        runFrames(in, out, state, scratch, block_);
    }
    void runFrames(const float* const* in, float* const* out, float* state, float*,
                   std::int64_t count) const override {
        // keep is one slice's ring in floats, block one slice's current frames.
        const std::int64_t keep = frames_ * inner_, block = block_ * inner_;
        std::int32_t position;
        std::memcpy(&position, state + stateFloats - 1, sizeof position);
        // Appending `count` frames one by one would leave only the last `kept` of them in the ring.
        const std::int64_t kept = std::min(count, frames_);
        for (std::int64_t o = 0; o < outer_; ++o) {
            float* dst = out[0] + o * (keep + block);
            float* ring = state + o * keep;
            const float* frames = in[0] + o * block;
            const std::int64_t older = (frames_ - position) * inner_; // slots position..frames-1
            // Slots position to the end, then 0 to position − 1, give the past frames in time
            // order.
            std::copy(ring + position * inner_, ring + keep, dst);
            std::copy(ring, ring + position * inner_, dst + older);
            std::copy(frames, frames + block, dst + keep);
            // With frames_ 3, position 1 and count 5: kept 3, t = 2, 3, 4 go to slots 0, 1, 2, and
            // the new position (1 + 5) % 3 = 0 points at t = 2, the oldest kept.
            for (std::int64_t t = count - kept; t < count; ++t) {
                const std::int64_t slot = (position + t) % frames_;
                std::copy(frames + t * inner_, frames + (t + 1) * inner_, ring + slot * inner_);
            }
        }
        // The slot after the newest frame written is the oldest one left.
        setPosition(state, static_cast<std::int32_t>((position + count) % frames_));
    }

private:
    // The ring position rides in the state's last float, bit for bit.
    void setPosition(float* state, std::int32_t position) const {
        // Copied as raw bytes, so the int survives exactly whatever float it forms.
        std::memcpy(state + stateFloats - 1, &position, sizeof position);
    }

    std::int64_t outer_, inner_, block_, frames_;
    float pad_;
};

} // namespace

// Multiplies s[from] up to s[min(to, size)]; an empty range gives 1.
std::int64_t product(const Shape& s, std::size_t from, std::size_t to) {
    const std::size_t stop = std::min(to, s.size());
    if (from >= stop) return 1;
    return std::accumulate(s.begin() + static_cast<std::ptrdiff_t>(from),
                           s.begin() + static_cast<std::ptrdiff_t>(stop), std::int64_t{1},
                           std::multiplies<>());
}

// Each factory below only constructs its kernel; all setup happens in the constructors.
std::unique_ptr<Kernel> makeGatherKernel(IndexMap map, float padValue) {
    return std::make_unique<GatherKernel>(std::move(map), padValue);
}
std::unique_ptr<Kernel> makeTransposeKernel(const Shape& input, const std::vector<std::int64_t>& perm) {
    return std::make_unique<TransposeKernel>(input, perm);
}
std::unique_ptr<Kernel> makeBinaryKernel(BinaryOp op, const Shape& a, const Shape& b, const Shape& out) {
    return std::make_unique<BinaryKernel>(op, a, b, out);
}
// frexp writes the magnitude as f · 2^e with f in [0.5, 1), and a half keeps 11 significant bits,
// so the step is 2^(e − 11): 1.0 gives e 1, step 2^−10. Values below 2^−14 give e ≤ −14, clamped
// to −13, so the step stays 2^−24. nearbyint uses the current rounding mode, ties to even by
// default. 65504 is the largest finite half, so larger results become signed infinity; NaN and
// infinity pass through and zero keeps its sign.
float roundToHalf(float x) {
    if (!std::isfinite(x)) return x;
    const float magnitude = std::fabs(x);
    // Below the smallest normal half the step is fixed at 2^-24; above it, 10 fraction bits.
    int exponent = 0;
    std::frexp(magnitude, &exponent);
    const float step = std::ldexp(1.0f, std::max(exponent, -13) - 11);
    const float rounded = std::nearbyint(magnitude / step) * step;
    if (rounded > 65504.0f) return std::copysign(INFINITY, x);
    return std::copysign(rounded, x);
}

std::unique_ptr<Kernel> makeUnaryKernel(UnaryOp op, std::size_t count) {
    return std::make_unique<UnaryKernel>(op, count);
}
std::unique_ptr<Kernel> makeMeanKernel(std::int64_t rows, std::int64_t inner) {
    return std::make_unique<MeanKernel>(rows, inner);
}
std::unique_ptr<Kernel> makeGemmKernel(const GemmParams& p) {
    return std::make_unique<GemmKernel>(p);
}
std::unique_ptr<Kernel> makeConvKernel(const ConvParams& p, const float* weight, const float* bias) {
    return std::make_unique<ConvKernel>(p, weight, bias);
}
std::unique_ptr<Kernel> makeConvTransposeKernel(const ConvParams& p, const float* weight, const float* bias) {
    return std::make_unique<ConvTransposeKernel>(p, weight, bias);
}
std::unique_ptr<Kernel> makeGroupedLinearKernel(std::int64_t rows, std::int64_t groups, std::int64_t in,
                                                std::int64_t out, const float* weight, bool compact) {
    return std::make_unique<GroupedLinearKernel>(rows, groups, in, out, weight, compact);
}
std::unique_ptr<Kernel> makeMatMulKernel(const Shape& a, const Shape& b, const Shape& out) {
    return std::make_unique<MatMulKernel>(a, b, out);
}
std::unique_ptr<Kernel> makeGruKernel(const GruParams& p) {
    return std::make_unique<GruKernel>(p);
}
std::unique_ptr<Kernel> makeHistoryKernel(const Shape& input, std::size_t axis, std::int64_t frames,
                                          float padValue) {
    return std::make_unique<HistoryKernel>(input, axis, frames, padValue);
}

} // namespace oskel::net::detail
