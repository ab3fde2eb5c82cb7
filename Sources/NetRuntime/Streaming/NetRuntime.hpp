#pragma once

// A small inference runtime for the ONNX networks Vantor runs on the CPU.
//
// A Network is loaded once and shared read-only between threads; each stream of frames
// keeps its own State. In streaming mode every run() consumes the next frame, or the next block of
// frames, and the State carries what the network needs from earlier frames (convolution history, GRU
// hidden states); a block gives the same results as its frames one by one, reading each weight once.
// In whole mode run() evaluates the full length bound at load time.
// run() allocates nothing: every buffer is planned when the State is made.
//
// Loading binds every symbolic input dimension to the frame count (1 when streaming), folds all shape
// arithmetic, and prepares each operator once. Streaming keeps, per State, the frames a causal time Pad
// feeds into a time-kernel Conv and every GRU's hidden state; a graph that mixes frames any other way
// (padding after the frame, a Conv padding time itself, slicing or joining along time, reading a GRU's
// final state) is refused with an Error rather than run wrongly. Operators: Add, Sub, Mul, Div, Relu,
// Sigmoid, Tanh, Conv, ConvTranspose (1-D/2-D), Einsum "btgi,gih->btgh", MatMul, GRU (forward), Cast,
// Concat, Constant, ConstantOfShape, Gather, Identity, Dropout, Flatten, Pad (constant), Reshape, Shape,
// Slice, Squeeze, Transpose, Unsqueeze. A Network may be shared between threads; a State belongs to one.
// Graphs with integer tensors, If branches or shapes that change from call to call (a transformer decoder)
// run on DynamicNetwork instead (Dynamic/DynamicNetwork.hpp).

#include "Onnx/Error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::net {

struct TensorInfo {
    std::string name;
    std::vector<std::int64_t> shape; // with the time dimension bound (the block's frames when streaming)
    int timeAxis = -1;               // the axis that counts frames; -1 when the tensor has none
    std::size_t elementCount() const;
};

enum class Mode { streaming, whole };

struct LoadOptions {
    Mode mode = Mode::streaming;
    // Length bound to the symbolic time dimension: the whole length in whole mode; in streaming mode the
    // most frames one run() takes (a block). Blocks share each weight read among their frames.
    std::int64_t frames = 1;
    // Keeps the large weight matrices (GRU and grouped linear) in half precision: half the memory each frame
    // streams, at a small cost in accuracy (about 3 significant digits per weight). Sums stay float32.
    bool compactWeights = false;
};

class Network {
public:
    // Throws Error for bytes that are not a model, unsupported operators, or time mixing
    // that cannot be streamed.
    static std::shared_ptr<const Network> load(std::span<const std::byte> model,
                                               const LoadOptions& options = {});
    static std::shared_ptr<const Network> loadFile(const std::filesystem::path& file,
                                                   const LoadOptions& options = {});

    const std::vector<TensorInfo>& inputs() const;
    const std::vector<TensorInfo>& outputs() const;
    std::optional<std::size_t> inputIndex(std::string_view name) const;
    std::optional<std::size_t> outputIndex(std::string_view name) const;
    Mode mode() const;
    // Frames per full run: the bound length (whole mode) or the block (streaming).
    std::int64_t blockFrames() const;

    // Introspection: per-stream state size, arithmetic per run (multiply-adds count 2), prepared operators.
    std::size_t stateBytes() const;
    double flopsPerRun() const;
    std::size_t kernelCount() const;

    struct Impl;
    explicit Network(std::unique_ptr<Impl> impl);
    ~Network();
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

class State {
public:
    explicit State(std::shared_ptr<const Network> network);
    ~State();
    State(State&&) noexcept;
    State& operator=(State&&) noexcept;

    const Network& network() const { return *network_; }
    // Forgets every earlier frame, as if freshly made.
    void reset();

    // inputs[i] holds network().inputs()[i].elementCount() floats, in the graph's input order;
    // outputs[i] receives network().outputs()[i].elementCount() floats. Throws Error on size mismatch.
    // The network reads and writes these buffers directly: they must not overlap one another.
    void run(std::span<const std::span<const float>> inputs, std::span<const std::span<float>> outputs);
    // Streaming: runs the first `frames` (1 … blockFrames()) frames of each tensor's time axis, as that many
    // one-frame runs would; buffers keep their full-block sizes and later frames of the outputs are
    // unspecified.
    void run(std::span<const std::span<const float>> inputs, std::span<const std::span<float>> outputs,
             std::int64_t frames);

    struct Impl;

private:
    std::shared_ptr<const Network> network_;
    std::unique_ptr<Impl> impl_;
};

inline void run(State& state, std::span<const std::span<const float>> inputs,
                std::span<const std::span<float>> outputs) {
    state.run(inputs, outputs);
}

} // namespace oskel::net
