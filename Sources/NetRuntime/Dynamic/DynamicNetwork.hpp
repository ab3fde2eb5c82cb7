#pragma once

// Runs ONNX graphs whose tensors are not all float and whose shapes change from call to call, such as a
// transformer decoder fed a growing token sequence with a cache of earlier steps.
//
// Unlike Network, nothing is bound at load time except the graph itself: every run() takes typed tensors of
// any shape the graph accepts and works out each operator's shapes as it goes. Loading reads the graph once
// (both branches of every If), evaluates every node whose inputs are all constants, and packs the 8-bit
// weight matrices for the integer products; 8-bit weights stay 8-bit in memory, and a float MatMul by a
// dequantised 8-bit constant (a token table) reads the bytes rather than a float copy. Work before an If
// that only one branch reads moves into that branch, MatMul → Softmax → MatMul attention runs a block
// of query rows at a time, and runs of element-wise nodes whose inner values only they read (a product's
// rescaling and GELU, a layer norm's tail) take a block of rows through all their steps at once. Attention
// between the transposes that split rows of all heads into one matrix per head and join them back reads and
// writes the rows where they lie, and a DynamicQuantizeLinear takes the range of its input from the layer
// norm, GELU or attention that wrote it instead of passing over the values once more.
//
// A run computes only what the values it is asked for depend on, and may return any named value of the
// graph, not only its outputs (an attention map inside a layer, say); values nobody asked for are freed as
// soon as their last reader has run. Asking for a value inside a fused run of element-wise nodes makes those
// nodes run one by one for that call (the same results, one pass over the tensor per node).
//
// The kernels pick plain, AVX2/FMA, AVX-512 VNNI or AMX code for the CPU at run time; integer sums are exact
// on every path. Where the CPU has AMX-BF16 tiles, attention over many query rows multiplies floats split
// into two bf16 parts: each product within about 2⁻¹⁶, against 2⁻²⁴ on the float paths.
//
// A DynamicNetwork is shared read-only between threads; each thread runs its own DynamicState.

#include "Onnx/Error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::net {

// A run given up because its stop token was triggered.
class Stopped : public Error {
public:
    Stopped() : Error("The network run was stopped") {}
};

// float16 (IEEE half precision, held as its bits) is a storage type for large float inputs that are read many
// times, such as an attention cache: a run takes it where the graph declares float32, attention and matrix
// products read it as it is, and any other operator reached by it fails with an Error.
enum class ElementType : std::uint8_t { float32, int64, int32, uint8, int8, boolean, float16 };

const char* elementTypeName(ElementType type);
std::size_t elementSize(ElementType type);

// A typed tensor that shares its buffer on copy (reshaped views share it too). Booleans are bytes 0 and 1.
class Tensor {
public:
    Tensor() = default;
    // Uninitialised elements.
    Tensor(ElementType type, std::vector<std::int64_t> shape);

    static Tensor floats(std::vector<std::int64_t> shape, std::span<const float> values);
    static Tensor int64s(std::vector<std::int64_t> shape, std::span<const std::int64_t> values);
    static Tensor booleans(std::vector<std::int64_t> shape, std::span<const bool> values);

    ElementType type() const { return type_; }
    const std::vector<std::int64_t>& shape() const { return shape_; }
    std::int64_t size() const { return size_; }
    std::size_t bytes() const { return static_cast<std::size_t>(size_) * elementSize(type_); }
    bool valid() const { return buffer_ != nullptr || size_ == 0; }

    // The elements as T; throws Error when T does not match the element type (uint8_t reads booleans too).
    template <typename T> const T* data() const;
    template <typename T> T* data();
    std::span<const float> floatSpan() const { return {data<float>(), static_cast<std::size_t>(size_)}; }

    // A tensor over memory that `owner` keeps alive (no copy).
    static Tensor wrap(ElementType type, std::vector<std::int64_t> shape,
                       const std::shared_ptr<const void>& owner, const void* data);

    // A float32 tensor in half precision (rounded to nearest, halves to even) and a float16 one widened back;
    // throws Error for other types.
    Tensor toFloat16() const;
    Tensor toFloat32() const;

    // The same elements under another shape of the same size.
    Tensor reshaped(std::vector<std::int64_t> shape) const;
    const void* raw() const { return data_; }

private:
    void check(ElementType wanted) const;

    ElementType type_ = ElementType::float32;
    std::vector<std::int64_t> shape_;
    std::int64_t size_ = 0;
    std::shared_ptr<std::byte[]> buffer_;
    std::byte* data_ = nullptr;
};

class DynamicNetwork {
public:
    // Throws Error for bytes that are not a model, unsupported operators or inconsistent graphs.
    static std::shared_ptr<const DynamicNetwork> load(std::span<const std::byte> model);
    // As above, but 8-bit weights are read where they lie in `model` rather than copied: the network keeps
    // `owner` (whatever holds those bytes, a mapped file say) alive for as long as it reads them. The bytes
    // must not change meanwhile; they are only ever read.
    static std::shared_ptr<const DynamicNetwork> load(std::span<const std::byte> model,
                                                      std::shared_ptr<const void> owner);
    static std::shared_ptr<const DynamicNetwork> loadFile(const std::filesystem::path& file);

    struct Port {
        std::string name;
        ElementType type = ElementType::float32;
        std::vector<std::int64_t> shape; // -1 for a dimension that may change from run to run
    };
    const std::vector<Port>& inputs() const;
    const std::vector<Port>& outputs() const;
    std::optional<std::size_t> inputIndex(std::string_view name) const;
    // Whether some node (in any branch) computes a value of this name, or it is an input.
    bool hasValue(std::string_view name) const;
    // The value of a constant of the graph (a weight, or a value folded at load), shared; none for a name
    // that is not a constant.
    std::optional<Tensor> constant(std::string_view name) const;
    // Bytes held by the weights and every value folded at load.
    std::size_t constantBytes() const;
    std::size_t nodeCount() const;

    struct Impl;
    explicit DynamicNetwork(std::unique_ptr<Impl> impl);
    ~DynamicNetwork();
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

class DynamicState {
public:
    explicit DynamicState(std::shared_ptr<const DynamicNetwork> network);
    ~DynamicState();
    DynamicState(DynamicState&&) noexcept;
    DynamicState& operator=(DynamicState&&) noexcept;

    const DynamicNetwork& network() const { return *network_; }

    // inputs in the graph's input order; returns the values named in `wanted`, in that order (graph outputs
    // or any value a node computes; inside an If, the value of the branch taken). Throws Error on a wrong
    // input type or shape, on a value that no node of this run computed, or on a failing operator. `stop` is
    // checked before every operator, and between the heads of an attention: once it is triggered, the run
    // throws Stopped at the next check, and the state is ready for the next run.
    std::vector<Tensor> run(std::span<const Tensor> inputs, std::span<const std::string> wanted,
                            std::stop_token stop = {});

    // As run() above, but of the wanted values named in `rows` only the listed positions of the
    // second-to-last axis (their rows) come back, in the order listed; a matrix product making such a value,
    // when no operator reads it, computes only those rows (a decoder's logits of the positions the caller
    // reads). Throws Error for a row outside the value, or a name not among `wanted`.
    using RowChoice = std::map<std::string, std::vector<std::int64_t>, std::less<>>;
    std::vector<Tensor> run(std::span<const Tensor> inputs, std::span<const std::string> wanted,
                            const RowChoice& rows, std::stop_token stop = {});

    // From now on, this state's runs read `value` wherever the graph reads its constant `name`: a table of
    // positions cut to a shorter input, say. Operators check its shape as they run. Throws Error for a name
    // that is not a constant of the graph.
    void replaceConstant(std::string_view name, Tensor value);

    // Operators the current or last run has finished (any thread may read it while the run goes on); one
    // given up by a stop is not counted.
    std::size_t operatorsRun() const;

    struct Impl;

private:
    std::shared_ptr<const DynamicNetwork> network_;
    std::unique_ptr<Impl> impl_;
};

} // namespace oskel::net
