#pragma once

// Prepared operators of a network: each holds its weights in the layout it computes with and
// reads and writes buffers planned before the first run.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oskel::net::detail {

using Shape = std::vector<std::int64_t>;

std::int64_t product(const Shape& s, std::size_t from = 0, std::size_t to = SIZE_MAX);

class Kernel {
public:
    virtual ~Kernel() = default;
    // in[i] / out[i] point at this kernel's inputs and outputs (in is nullptr for an absent optional input).
    virtual void run(const float* const* in, float* const* out, float* state, float* scratch) const = 0;
    // A streaming block of which only the first `frames` frames count: kernels that carry state keep it as of
    // the last of them; frame-local kernels compute every frame (the later ones are never read).
    virtual void runFrames(const float* const* in, float* const* out, float* state, float* scratch,
                           std::int64_t frames) const {
        (void)frames;
        run(in, out, state, scratch);
    }
    // Puts the per-stream state (stateFloats floats) to its starting value.
    virtual void resetState(float* /*state*/) const {}
    // A Relu that only rereads this kernel's output can run inside it: fuseRelu() says whether it now does.
    virtual bool isRelu() const { return false; }
    virtual bool fuseRelu() { return false; }

    std::string node;        // the graph node it came from, for messages
    std::vector<int> inputs; // value ids, -1 for an absent optional input
    std::vector<int> outputs;
    std::size_t stateFloats = 0;
    std::size_t scratchFloats = 0;
    double flops = 0; // multiply-adds count as 2
};

// out = in[map] over several inputs: transposes, slices, gathers, concatenations, pads.
// A map entry holds (input << 40 | element), or -1 for the pad value.
struct IndexMap {
    Shape shape;
    std::vector<std::int64_t> map;
    static constexpr int inputShift = 40;
    static std::int64_t entry(std::int64_t input, std::int64_t element) {
        return (input << inputShift) | element;
    }
};
std::unique_ptr<Kernel> makeGatherKernel(IndexMap map, float padValue);

// out = in with its axes permuted (perm as ONNX Transpose).
std::unique_ptr<Kernel> makeTransposeKernel(const Shape& input, const std::vector<std::int64_t>& perm);

enum class BinaryOp { add, sub, mul, div };
std::unique_ptr<Kernel> makeBinaryKernel(BinaryOp op, const Shape& a, const Shape& b, const Shape& out);

// toHalf rounds to the nearest 16-bit float (ties to even) and keeps it as a float.
enum class UnaryOp { relu, sigmoid, tanh, copy, toHalf, hardSwish };
std::unique_ptr<Kernel> makeUnaryKernel(UnaryOp op, std::size_t count);
float roundToHalf(float x);

// out[r] = mean of in[r * inner … (r + 1) * inner) for each of `rows` rows (GlobalAveragePool).
std::unique_ptr<Kernel> makeMeanKernel(std::int64_t rows, std::int64_t inner);

// out[M, N] = alpha · A[M, K] · B[K, N] + beta · C, A at run time (given as [K, M] when transA), B and C
// constants (B given as [N, K] when transB; C of a shape that broadcasts to [M, N], or absent).
struct GemmParams {
    std::int64_t m = 0, k = 0, n = 0;
    bool transA = false, transB = false;
    float alpha = 1, beta = 1;
    const float* b = nullptr;
    const float* c = nullptr;
    Shape cShape;
};
std::unique_ptr<Kernel> makeGemmKernel(const GemmParams& p);

struct ConvParams {
    Shape input;  // [N, C, spatial...] (1 or 2 spatial axes)
    Shape weight; // Conv: [M, C/g, k...]; ConvTranspose: [C, M/g, k...]
    Shape output;
    std::int64_t group = 1;
    std::vector<std::int64_t> strides, dilations, padsBegin, padsEnd, outputPadding;
};
std::unique_ptr<Kernel> makeConvKernel(const ConvParams& p, const float* weight, const float* bias);
std::unique_ptr<Kernel> makeConvTransposeKernel(const ConvParams& p, const float* weight, const float* bias);

// btgi,gih->btgh with a constant weight [G, I, H]; compact keeps it in half precision.
std::unique_ptr<Kernel> makeGroupedLinearKernel(std::int64_t rows, std::int64_t groups, std::int64_t in,
                                                std::int64_t out, const float* weight, bool compact = false);

// Batched matrix product with numpy broadcasting; constant operands are given as non-null data.
std::unique_ptr<Kernel> makeMatMulKernel(const Shape& a, const Shape& b, const Shape& out);

struct GruParams {
    std::int64_t steps = 0, batch = 0, inputSize = 0, hidden = 0;
    bool linearBeforeReset = false;
    bool streaming = false;   // carry the hidden state from run to run
    const float* w = nullptr; // [3H, I]
    const float* r = nullptr; // [3H, H]
    const float* b = nullptr; // [6H] or nullptr
    const float* initialH =
        nullptr; // [B, H] constant, or nullptr (zeros, or a run-time input when streaming is off)
    bool dynamicInitialH = false; // initial_h comes from a run-time input
    bool wantY = true, wantYh = true;
    bool compact = false; // keep the one-frame weights in half precision
};
std::unique_ptr<Kernel> makeGruKernel(const GruParams& p);

// Streaming replacement of a time padding in front of a convolution: the last `frames` frames along
// `axis` kept from earlier runs, followed by this run's block of frames.
std::unique_ptr<Kernel> makeHistoryKernel(const Shape& input, std::size_t axis, std::int64_t frames,
                                          float padValue);

} // namespace oskel::net::detail
