/*
 * Loads a model in the ONNX format into graphs of nodes whose values live in numbered slots shared
 * by every graph, then interprets those graphs on tensors. The Loader turns initializers and
 * Constant nodes into constant slots and evaluates nodes whose inputs are all constants. It packs
 * constant 8-bit weights and rewrites the graph with transpose, attention, layer-norm and
 * element-wise chain fusions, then plans when each value may be freed. Tensor is a typed, shaped
 * handle to a shared buffer; large buffers come from a per-run BufferPool held in a thread-local.
 * DynamicState::run checks the inputs, marks only the nodes the wanted values depend on, walks
 * graph 0 (recursing into the taken If branch) with a stop token and optional row choices, and
 * resets all per-run state on exit.
 */
#include "DynamicNetwork.hpp"

#include "OnnxModel.hpp"
#include "QuantKernels.hpp"
#include "Simd.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace oskel::net {

using Shape = std::vector<std::int64_t>;

namespace {

// Far above any real network's tensor; keeps a corrupt shape from asking for gigabytes.
constexpr std::int64_t maxTensorElements = std::int64_t{1} << 27;

// Formats a shape for error messages, for example {2,3} as "[2,3]"; an empty shape (a scalar)
// gives "[]".
std::string shapeText(const Shape& s) {
    std::string t = "[";
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (k) t += ',';
        t += std::to_string(s[k]);
    }
    return t + "]";
}

// Multiplies the dimensions and rejects a negative one or a product above 2^27 elements. Each step
// checks n against maxTensorElements / d before multiplying, so the product never overflows. For
// example [4096, 40000]: at d = 40000 the limit is 3355, and 4096 exceeds it, so it throws. A zero
// dimension makes the count 0 and skips the check for it; an empty shape counts 1.
std::int64_t checkedCount(const Shape& s) {
    std::int64_t n = 1;
    for (auto d : s) {
        if (d < 0) throw Error("Negative dimension in " + shapeText(s));
        if (d != 0 && n > maxTensorElements / d) throw Error("Tensor " + shapeText(s) + " is too large");
        n *= d;
    }
    return n;
}

// Maps a C++ element type to the ElementType that Tensor::data checks against. std::uint16_t
// stands for float16 because half values are carried as raw 16-bit words. There is no primary
// definition, so only the types specialised below can be read through data<T>.
template <typename T> constexpr ElementType typeOf();
template <> constexpr ElementType typeOf<float>() {
    return ElementType::float32;
}
template <> constexpr ElementType typeOf<std::int64_t>() {
    return ElementType::int64;
}
template <> constexpr ElementType typeOf<std::int32_t>() {
    return ElementType::int32;
}
template <> constexpr ElementType typeOf<std::uint8_t>() {
    return ElementType::uint8;
}
template <> constexpr ElementType typeOf<std::uint16_t>() {
    return ElementType::float16;
}
template <> constexpr ElementType typeOf<std::int8_t>() {
    return ElementType::int8;
}

// Maps an ONNX data type code to the runtime's types. float64 collapses to float32, so the runtime
// has a single float type. Codes not listed, float16 among them, throw with `what` naming the
// tensor or port; a model's half-precision values are therefore never loaded, and float16 only
// enters through run inputs and conversions.
ElementType fromOnnx(std::int32_t t, const std::string& what) {
    switch (static_cast<onnx::DataType>(t)) {
    case onnx::DataType::float32:
    case onnx::DataType::float64:
        return ElementType::float32;
    case onnx::DataType::int64:
        return ElementType::int64;
    case onnx::DataType::int32:
        return ElementType::int32;
    case onnx::DataType::uint8:
        return ElementType::uint8;
    case onnx::DataType::int8:
        return ElementType::int8;
    case onnx::DataType::boolean:
        return ElementType::boolean;
    default:
        throw Error(what + " has unsupported element type " + std::to_string(t));
    }
}

// Calls f with a typed null pointer for the element type (booleans as uint8_t).
template <typename F> decltype(auto) dispatch(ElementType t, F&& f) {
    // float16 has no C++ arithmetic type here, so any operator that dispatches on it fails with
    // this message rather than reading 16-bit words as numbers. uint8 and boolean leave the switch
    // and share the uint8_t call below, so callbacks see booleans as bytes holding 0 or 1.
    switch (t) {
    case ElementType::float32:
        return f(static_cast<float*>(nullptr));
    case ElementType::int64:
        return f(static_cast<std::int64_t*>(nullptr));
    case ElementType::int32:
        return f(static_cast<std::int32_t*>(nullptr));
    case ElementType::int8:
        return f(static_cast<std::int8_t*>(nullptr));
    case ElementType::float16:
        throw Error("Only attention and matrix products read float16 tensors");
    case ElementType::uint8:
    case ElementType::boolean:
        break;
    }
    return f(static_cast<std::uint8_t*>(nullptr));
}

} // namespace

// The name used in error messages; "?" is returned only for a value outside the enumeration.
const char* elementTypeName(ElementType type) {
    switch (type) {
    case ElementType::float32:
        return "float32";
    case ElementType::int64:
        return "int64";
    case ElementType::int32:
        return "int32";
    case ElementType::uint8:
        return "uint8";
    case ElementType::int8:
        return "int8";
    case ElementType::boolean:
        return "bool";
    case ElementType::float16:
        return "float16";
    }
    return "?";
}

// Bytes per element, used for raw copies in Concat, Gather and pickRows; the default of 1 covers
// uint8, int8 and boolean.
std::size_t elementSize(ElementType type) {
    switch (type) {
    case ElementType::float32:
    case ElementType::int32:
        return 4;
    case ElementType::int64:
        return 8;
    case ElementType::float16:
        return 2;
    default:
        return 1;
    }
}

// --- Tensor ---

namespace {

// Large buffers freed during a run are kept for the rest of it: a 30 s encoder window makes the same big
// tensors layer after layer, and fresh pages from the system cost more than the arithmetic that fills them.
struct BufferPool {
    // Requests under 1 MiB skip the pool and go to plain new, so small tensors never take the
    // lock.
    static constexpr std::size_t minBytes = std::size_t{1} << 20;
    // The most bytes of free buffers a pool keeps; a buffer released while the total would pass
    // 256 MiB is freed instead.
    static constexpr std::size_t maxHeld = std::size_t{256} << 20;
    std::mutex lock;
    // Free buffers keyed by their exact byte size; allocate looks up the exact size only, so a
    // buffer is reused only for a request of the same size.
    std::multimap<std::size_t, std::unique_ptr<std::byte[]>> free;
    std::size_t held = 0;
    bool closed = false; // the run is over: buffers coming back are freed
    // Drops every held buffer and marks the pool closed, so the deleters of buffers still alive
    // (outputs a caller keeps) free them instead of handing them back.
    void close() {
        const std::lock_guard guard(lock);
        free.clear();
        held = 0;
        closed = true;
    }
};

// The pool of the State running on this thread, if any.
thread_local std::shared_ptr<BufferPool> activePool;
// The stop token of the run on this thread, for the operators long enough to look at it themselves.
thread_local const std::stop_token* activeStop = nullptr;

// At 2 MiB and above, a fresh buffer is given the huge-page advice.
constexpr std::size_t hugeBytes = std::size_t{2} << 20;

// Memory from new std::byte[n] is not initialised, and a pooled buffer still holds what its last
// tensor wrote, so a new Tensor's contents are undefined until written. Without an active pool, or
// below minBytes, the shared_ptr owns a plain array.
std::shared_ptr<std::byte[]> allocate(std::size_t n) {
    if (!activePool || n < BufferPool::minBytes) return std::shared_ptr<std::byte[]>(new std::byte[n]);
    // A local copy of the pool pointer, captured by the deleter below, keeps the pool alive for as
    // long as any buffer it lent exists, even after the state has swapped in a new pool.
    std::shared_ptr<BufferPool> pool = activePool;
    std::unique_ptr<std::byte[]> buffer;
    {
        // Only the lookup and removal run under the lock; a miss allocates outside it.
        const std::lock_guard guard(pool->lock);
        if (const auto it = pool->free.find(n); it != pool->free.end()) {
            buffer = std::move(it->second);
            pool->free.erase(it);
            pool->held -= n;
        }
    }
    if (!buffer) {
        buffer.reset(new std::byte[n]);
        // The large activations of a 30 s window (3-12 MB) on huge pages: fewer faults and TLB misses.
        if (n >= hugeBytes) detail::quant::adviseHugePages(buffer.get(), n);
    }
    // The deleter takes the array back into a unique_ptr, so each early return below frees it;
    // otherwise the array is filed under its size and counted in `held`.
    return std::shared_ptr<std::byte[]>(buffer.release(), [pool, n](std::byte* p) {
        std::unique_ptr<std::byte[]> owned(p);
        const std::lock_guard guard(pool->lock);
        // Closed means the run that owned the pool has ended, so the buffer is not kept for a
        // later run.
        if (pool->closed || pool->held + n > BufferPool::maxHeld) return;
        pool->free.emplace(n, std::move(owned));
        pool->held += n;
    });
}

} // namespace

// Allocates at least one byte, so even a zero-element tensor has a non-null raw(). Code elsewhere
// treats a non-null raw() as "this slot holds a value" (isConst, run's result search).
// checkedCount runs in the initialiser list, before any allocation.
Tensor::Tensor(ElementType type, std::vector<std::int64_t> shape)
    : type_(type), shape_(std::move(shape)), size_(checkedCount(shape_)) {
    buffer_ = allocate(std::max<std::size_t>(bytes(), 1));
    data_ = buffer_.get();
}

// Builds a float32 tensor from values, which must match the shape's element count exactly; a
// mismatch throws after the buffer is made.
Tensor Tensor::floats(std::vector<std::int64_t> shape, std::span<const float> values) {
    Tensor t(ElementType::float32, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != t.size())
        throw Error("A tensor of shape " + shapeText(t.shape()) + " takes " + std::to_string(t.size()) +
                    " values, not " + std::to_string(values.size()));
    std::copy(values.begin(), values.end(), t.data<float>());
    return t;
}

// The int64 counterpart of floats, with the same count check.
Tensor Tensor::int64s(std::vector<std::int64_t> shape, std::span<const std::int64_t> values) {
    Tensor t(ElementType::int64, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != t.size())
        throw Error("A tensor of shape " + shapeText(t.shape()) + " takes " + std::to_string(t.size()) +
                    " values, not " + std::to_string(values.size()));
    std::copy(values.begin(), values.end(), t.data<std::int64_t>());
    return t;
}

// Booleans are stored one byte each as 1 or 0, the layout that data<std::uint8_t>() reads back.
Tensor Tensor::booleans(std::vector<std::int64_t> shape, std::span<const bool> values) {
    Tensor t(ElementType::boolean, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != t.size())
        throw Error("A tensor of shape " + shapeText(t.shape()) + " takes " + std::to_string(t.size()) +
                    " values, not " + std::to_string(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i)
        t.data<std::uint8_t>()[i] = values[i] ? 1 : 0;
    return t;
}

// Adopts memory owned elsewhere without copying: the aliasing shared_ptr constructor shares
// owner's reference count while pointing at data, so the owner lives as long as any tensor or view
// built on it.
Tensor Tensor::wrap(ElementType type, std::vector<std::int64_t> shape,
                    const std::shared_ptr<const void>& owner, const void* data) {
    Tensor t;
    t.type_ = type;
    t.shape_ = std::move(shape);
    t.size_ = checkedCount(t.shape_);
    t.buffer_ = std::shared_ptr<std::byte[]>(owner, static_cast<std::byte*>(const_cast<void*>(data)));
    t.data_ = t.buffer_.get();
    return t;
}

// A boolean tensor may be read as uint8 (its storage type), but a uint8 tensor is not accepted
// where boolean is wanted; every other mismatch throws.
void Tensor::check(ElementType wanted) const {
    const bool ok = wanted == type_ || (wanted == ElementType::uint8 && type_ == ElementType::boolean);
    if (!ok)
        throw Error(std::string("A ") + elementTypeName(type_) + " tensor read as " +
                    elementTypeName(wanted));
}

// Every typed access checks the element type first; the explicit instantiations below are the only
// T that link from other files.
template <typename T> const T* Tensor::data() const {
    check(typeOf<T>());
    return reinterpret_cast<const T*>(data_);
}
template <typename T> T* Tensor::data() {
    check(typeOf<T>());
    return reinterpret_cast<T*>(data_);
}
template const float* Tensor::data<float>() const;
template const std::int64_t* Tensor::data<std::int64_t>() const;
template const std::int32_t* Tensor::data<std::int32_t>() const;
template const std::uint8_t* Tensor::data<std::uint8_t>() const;
template const std::int8_t* Tensor::data<std::int8_t>() const;
template const std::uint16_t* Tensor::data<std::uint16_t>() const;
template float* Tensor::data<float>();
template std::int64_t* Tensor::data<std::int64_t>();
template std::int32_t* Tensor::data<std::int32_t>();
template std::uint8_t* Tensor::data<std::uint8_t>();
template std::int8_t* Tensor::data<std::int8_t>();
template std::uint16_t* Tensor::data<std::uint16_t>();

// Requires a float32 source, since data<float>() throws otherwise, and returns a new tensor of
// half-precision words.
Tensor Tensor::toFloat16() const {
    Tensor t(ElementType::float16, shape_);
    detail::quant::toHalf(data<float>(), t.data<std::uint16_t>(), size_);
    return t;
}

// The reverse of toFloat16; the source must be float16.
Tensor Tensor::toFloat32() const {
    Tensor t(ElementType::float32, shape_);
    detail::quant::fromHalf(data<std::uint16_t>(), t.data<float>(), size_);
    return t;
}

// Copies the handle, not the data: the result shares this tensor's buffer, so a write through
// either one shows in both. Reshape, Squeeze and Unsqueeze return such views.
Tensor Tensor::reshaped(std::vector<std::int64_t> shape) const {
    if (checkedCount(shape) != size_)
        throw Error("Cannot reshape " + shapeText(shape_) + " to " + shapeText(shape));
    Tensor t = *this;
    t.shape_ = std::move(shape);
    return t;
}

// --- The loaded graph ---

namespace {

// Operators the loader accepts, plus attention and chain, which only graph rewrites create.
enum class Op {
    add,
    sub,
    mul,
    div,
    pow,
    sqrt,
    erf,
    equal,
    less,
    where,
    cast,
    concat,
    constantOfShape,
    gather,
    range,
    reduceMean,
    reshape,
    shape,
    slice,
    softmax,
    squeeze,
    unsqueeze,
    transpose,
    expand,
    matMul,
    matMulInteger,
    convInteger,
    dynamicQuantizeLinear,
    dequantizeLinear,
    identity,
    branch,
    attention, // softmax(Q·Kᵀ)·V in one pass, made at load from MatMul → Softmax → MatMul
    chain      // element-wise operators run together, a block of rows at a time
};

// The names come from the ONNX default domain. Dropout maps to identity, so only its first output
// exists, and If becomes branch. The table is built once on first use.
const std::map<std::string, Op, std::less<>>& opNames() {
    static const std::map<std::string, Op, std::less<>> names = {
        {"Add", Op::add},
        {"Sub", Op::sub},
        {"Mul", Op::mul},
        {"Div", Op::div},
        {"Pow", Op::pow},
        {"Sqrt", Op::sqrt},
        {"Erf", Op::erf},
        {"Equal", Op::equal},
        {"Less", Op::less},
        {"Where", Op::where},
        {"Cast", Op::cast},
        {"Concat", Op::concat},
        {"ConstantOfShape", Op::constantOfShape},
        {"Gather", Op::gather},
        {"Range", Op::range},
        {"ReduceMean", Op::reduceMean},
        {"Reshape", Op::reshape},
        {"Shape", Op::shape},
        {"Slice", Op::slice},
        {"Softmax", Op::softmax},
        {"Squeeze", Op::squeeze},
        {"Unsqueeze", Op::unsqueeze},
        {"Transpose", Op::transpose},
        {"Expand", Op::expand},
        {"MatMul", Op::matMul},
        {"MatMulInteger", Op::matMulInteger},
        {"ConvInteger", Op::convInteger},
        {"DynamicQuantizeLinear", Op::dynamicQuantizeLinear},
        {"DequantizeLinear", Op::dequantizeLinear},
        {"Identity", Op::identity},
        {"Dropout", Op::identity},
        {"If", Op::branch},
    };
    return names;
}

// Declared ahead because Node holds a pointer to its chain and a Chain holds Nodes.
struct Chain;

// One operator with its attributes read once at load. Its inputs and outputs are slot numbers that
// index both Impl::constants and a run's values.
struct Node {
    Op op = Op::identity;
    std::string name, opType;
    // An output slot is defined once; the same slot can appear as an input of many nodes.
    std::vector<int> in, out; // value slots; -1 for an absent optional input
    // Attributes, read once.
    std::int64_t axis = 0;
    bool keepDims = true;
    bool hasAxes = false;
    // Transpose's perm, ReduceMean/Squeeze/Unsqueeze axes, or ConvInteger pads in begin, end
    // order.
    std::vector<std::int64_t> ints; // perm, axes, pads
    std::vector<std::int64_t> strides;
    ElementType to = ElementType::float32;
    Tensor value; // ConstantOfShape's fill
    // If: the branch graphs (then, else), by index.
    int thenGraph = -1, elseGraph = -1;
    // Weights packed at load for an integer product whose matrix is a constant.
    std::shared_ptr<const detail::quant::PackedInt8> packed;
    // runConvInteger reads the weight shape from here, because the weight input slot is cleared
    // once the weights are packed.
    Shape weightShape; // ConvInteger's, when packed
    // MatMul: B is given transposed (a Transpose of its last two axes ran into it), or is a constant the
    // graph dequantises from 8 bits, kept as bytes.
    bool transB = false;
    std::shared_ptr<const detail::quant::PackedDequant> dequantB;
    // Filled by planReleases: after this node runs, these slots are emptied unless the caller
    // asked to keep them.
    std::vector<int> release; // slots whose last reader this node is
    std::shared_ptr<const Chain> chain;
};

// Element-wise nodes whose intermediate values only they read: the output of a product's rescaling, a GELU
// or a layer norm's tail. They run as one pass over blocks of rows that stay in cache, instead of one pass
// over the whole tensor per node. The nodes are kept as they were, to run one by one when a caller asks for
// an inner value or the shapes and types are not the ones the pass handles.
struct Chain {
    // The original members in graph order; the last member's output is the chain node's output,
    // and the others' outputs are inner values.
    std::vector<Node> nodes;
    // The nodes are a layer norm over the last axis: ReduceMean, Sub, Pow, ReduceMean, Add, Sqrt, Div, Mul,
    // Add; it runs row by row, each row's deviations kept in cache between the passes.
    bool layerNorm = false;
    // Per node, per input: ≥ 0 the value of an earlier node of the chain, −1 − e the chain node's input e.
    std::vector<std::vector<int>> operands;
};

// A graph body: graph 0 is the model, and each If branch has its own entry. The outputs are the
// slots an If copies into its own output slots.
struct Subgraph {
    std::vector<Node> nodes;
    std::vector<int> outputs;
};

} // namespace

// All graphs share one slot space, so a slot number means the same value in the main graph and in
// every branch.
struct DynamicNetwork::Impl {
    std::vector<Port> inputs, outputs;
    std::vector<int> inputSlots, outputSlots;
    std::vector<Subgraph> graphs;  // 0 is the main graph
    std::vector<Tensor> constants; // by slot; invalid for run-time values
    std::vector<bool> isConst;
    std::unordered_map<std::string, std::vector<int>> slotsByName;
    std::size_t slotCount = 0;
    std::size_t nodes = 0;
    // Used by runGraph: a MatMul whose output no node reads may compute only the rows the caller
    // chose.
    std::vector<bool> readByNode; // by slot: some operator (in any graph) takes the value as an input
};

namespace {

// Prefixes every operator error with the node's name and operator type.
[[noreturn]] void nodeFail(const Node& n, const std::string& what) {
    throw Error("Node '" + n.name + "' (" + n.opType + "): " + what);
}

// --- Broadcasting ---

Shape broadcast(const Node& n, const Shape& a, const Shape& b) {
    // Aligns the shapes on the right and pads the shorter one with 1s; each pair of dimensions
    // must be equal or contain a 1. For example [3,1,5] with [4,5] gives [3,4,5].
    const std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank, 1);
    for (std::size_t k = 0; k < rank; ++k) {
        const std::int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
        const std::int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            nodeFail(n, "cannot broadcast " + shapeText(a) + " with " + shapeText(b));
        out[k] = da == 1 ? db : da;
    }
    return out;
}

// Element strides of `in` seen through the broadcast shape `out` (0 along repeated axes).
std::vector<std::int64_t> broadcastStrides(const Shape& in, const Shape& out) {
    // `in` must have no more axes than `out`; leading axes absent from `in` keep stride 0. For
    // example in [4,1] inside out [3,4,5] gives [0,1,0]: the axis of length 4 steps by one row of
    // `in`, and the others repeat.
    std::vector<std::int64_t> st(out.size(), 0);
    std::int64_t step = 1;
    const std::size_t lead = out.size() - in.size();
    for (std::size_t k = in.size(); k-- > 0;) {
        st[k + lead] = in[k] == 1 ? 0 : step;
        step *= in[k];
    }
    return st;
}

// Walks the output of a broadcast row by row (the last axis), calling row(offsets, inner, innerStrides).
template <std::size_t N, typename F>
void forEachRow(const Shape& out, const std::array<std::vector<std::int64_t>, N>& strides, F&& row) {
    // Treats the output as rows of its last axis. A rank-0 output is one row of width 1 with inner
    // stride 0. A zero-width last axis returns before any call, so empty outputs do no work.
    const std::size_t rank = out.size();
    std::array<std::int64_t, N> inner{};
    const std::int64_t width = rank ? out[rank - 1] : 1;
    for (std::size_t j = 0; j < N; ++j)
        inner[j] = rank ? strides[j][rank - 1] : 0;
    std::int64_t rows = 1;
    for (std::size_t k = 0; k + 1 < rank; ++k)
        rows *= out[k];
    if (width == 0) return;
    // An odometer over every axis but the last; the offsets are kept up to date by adding each
    // axis's stride and subtracting it times the length on wrap, so no index is multiplied out per
    // row.
    std::vector<std::int64_t> counter(rank ? rank - 1 : 0, 0);
    std::array<std::int64_t, N> off{};
    for (std::int64_t r = 0; r < rows; ++r) {
        row(off, r * width, width, inner);
        for (std::size_t k = counter.size(); k-- > 0;) {
            ++counter[k];
            for (std::size_t j = 0; j < N; ++j)
                off[j] += strides[j][k];
            if (counter[k] < out[k]) break;
            for (std::size_t j = 0; j < N; ++j)
                off[j] -= strides[j][k] * out[k];
            counter[k] = 0;
        }
    }
}

template <typename T, typename R, typename F>
void binaryTyped(const Tensor& a, const Tensor& b, Tensor& out, F f) {
    // Element-wise binary operation with broadcasting for any element type T and result type R.
    // The lambda picks one of four loops so the common contiguous cases run without multiplying
    // indices.
    const T* pa = a.data<T>();
    const T* pb = b.data<T>();
    R* po = out.data<R>();
    const std::array<std::vector<std::int64_t>, 2> st = {broadcastStrides(a.shape(), out.shape()),
                                                         broadcastStrides(b.shape(), out.shape())};
    forEachRow<2>(out.shape(), st,
                  [&](const auto& off, std::int64_t at, std::int64_t width, const auto& inner) {
                      const T* x = pa + off[0];
                      const T* y = pb + off[1];
                      R* z = po + at;
                      if (inner[0] == 1 && inner[1] == 1)
                          for (std::int64_t i = 0; i < width; ++i)
                              z[i] = f(x[i], y[i]);
                      else if (inner[0] == 1)
                          for (std::int64_t i = 0; i < width; ++i)
                              z[i] = f(x[i], y[i * inner[1]]);
                      else if (inner[1] == 1)
                          for (std::int64_t i = 0; i < width; ++i)
                              z[i] = f(x[i * inner[0]], y[i]);
                      else
                          for (std::int64_t i = 0; i < width; ++i)
                              z[i] = f(x[i * inner[0]], y[i * inner[1]]);
                  });
}

// Reads an integer tensor (shape, axes, indices) as int64 values, widening int32. Any other type
// fails naming `what`.
std::vector<std::int64_t> intValues(const Node& n, const Tensor& t, const char* what) {
    std::vector<std::int64_t> v(static_cast<std::size_t>(t.size()));
    if (t.type() == ElementType::int64)
        std::copy_n(t.data<std::int64_t>(), t.size(), v.begin());
    else if (t.type() == ElementType::int32)
        std::copy_n(t.data<std::int32_t>(), t.size(), v.begin());
    else
        nodeFail(n, std::string(what) + " must be int64 or int32, not " + elementTypeName(t.type()));
    return v;
}

// Accepts axes in [-rank, rank) and returns the non-negative form; for example -1 at rank 3 is 2.
std::size_t axisOf(const Node& n, std::int64_t a, std::size_t rank) {
    const auto r = static_cast<std::int64_t>(rank);
    if (a < -r || a >= r)
        nodeFail(n, "axis " + std::to_string(a) + " is out of range for rank " + std::to_string(r));
    return static_cast<std::size_t>(a < 0 ? a + r : a);
}

// Fails with a message such as "A must be float32, not uint8".
void expectType(const Node& n, const Tensor& t, ElementType type, const char* what) {
    if (t.type() != type)
        nodeFail(n, std::string(what) + " must be " + elementTypeName(type) + ", not " +
                        elementTypeName(t.type()));
}

// The scale of a DequantizeLinear must be one float32 value; a per-axis scale fails here.
float scalarFloat(const Node& n, const Tensor& t, const char* what) {
    expectType(n, t, ElementType::float32, what);
    if (t.size() != 1) nodeFail(n, std::string(what) + " must hold one value (per-tensor quantisation)");
    return t.data<float>()[0];
}

// An absent zero point means 0. The value is widened to int32 with its own sign, so uint8 255
// stays 255 and int8 -1 stays -1. nodeFail never returns, so the default case needs no return.
std::int32_t scalarZero(const Node& n, const Tensor* t) {
    if (!t) return 0;
    if (t->size() != 1) nodeFail(n, "zero points must hold one value (per-tensor quantisation)");
    switch (t->type()) {
    case ElementType::uint8:
        return t->data<std::uint8_t>()[0];
    case ElementType::int8:
        return t->data<std::int8_t>()[0];
    case ElementType::int32:
        return t->data<std::int32_t>()[0];
    default:
        nodeFail(n, std::string("a zero point of type ") + elementTypeName(t->type()));
    }
}

// Copies a strided block of elements: the workhorse of Transpose, Slice, Concat, Expand.
template <typename T>
void copyStrided(const T* src, const std::vector<std::int64_t>& srcStrides, T* dst, const Shape& shape) {
    // Copies `shape` row by row out of `src` walked with `srcStrides`; strides may be 0 (Expand)
    // or negative (Slice with a negative step). Contiguous rows use copy_n.
    const std::array<std::vector<std::int64_t>, 1> st = {srcStrides};
    forEachRow<1>(shape, st, [&](const auto& off, std::int64_t at, std::int64_t width, const auto& inner) {
        const T* s = src + off[0];
        T* d = dst + at;
        if (inner[0] == 1)
            std::copy_n(s, width, d);
        else
            for (std::int64_t i = 0; i < width; ++i)
                d[i] = s[i * inner[0]];
    });
}

// Row-major element strides; for example [2,3,4] gives [12,4,1]. A rank-0 shape gives an empty
// vector.
std::vector<std::int64_t> stridesOf(const Shape& s) {
    std::vector<std::int64_t> st(s.size(), 1);
    for (std::size_t k = s.size(); k-- > 1;)
        st[k - 1] = st[k] * s[k];
    return st;
}

// Product of the dimensions in [from, to); an empty range gives 1, so a rank-2 matrix has one
// batch.
std::int64_t count(const Shape& s, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, s.size());
    if (from >= to) return 1;
    return std::accumulate(s.begin() + static_cast<std::ptrdiff_t>(from),
                           s.begin() + static_cast<std::ptrdiff_t>(to), std::int64_t{1}, std::multiplies<>());
}

// --- Operators ---

using Inputs = std::span<const Tensor* const>;

// Inputs are counted from 1 in the message; an absent optional input (null) fails the same way as
// a missing one.
const Tensor& need(const Node& n, Inputs in, std::size_t k) {
    if (k >= in.size() || !in[k]) nodeFail(n, "misses input " + std::to_string(k + 1));
    return *in[k];
}

// Add, Sub, Mul, Div and Pow on equal element types, broadcast as above; float32 (other than Pow)
// goes to the vector kernel, and the integer types wrap on overflow.
void runArithmetic(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const Tensor& b = need(n, in, 1);
    if (a.type() != b.type())
        nodeFail(n, std::string("mixes ") + elementTypeName(a.type()) + " and " + elementTypeName(b.type()));
    out = Tensor(a.type(), broadcast(n, a.shape(), b.shape()));
    // Pow is excluded here because binaryRow has no power operation; it is handled in the next
    // float block.
    if (a.type() == ElementType::float32 && n.op != Op::pow) {
        // Rows of the broadcast whose inner strides are 0 or 1 (every case a transformer makes) go to the
        // vector kernel.
        const auto op = n.op == Op::add   ? detail::quant::Binary::add
                        : n.op == Op::sub ? detail::quant::Binary::sub
                        : n.op == Op::mul ? detail::quant::Binary::mul
                                          : detail::quant::Binary::div;
        const float* pa = a.data<float>();
        const float* pb = b.data<float>();
        float* po = out.data<float>();
        const std::array<std::vector<std::int64_t>, 2> st = {broadcastStrides(a.shape(), out.shape()),
                                                             broadcastStrides(b.shape(), out.shape())};
        forEachRow<2>(out.shape(), st,
                      [&](const auto& off, std::int64_t at, std::int64_t width, const auto& inner) {
                          // A stride of 0 broadcasts one value along the row and 1 reads it in
                          // order; other strides (an axis repeated in the middle) fall to the
                          // scalar loop below.
                          if (inner[0] <= 1 && inner[1] <= 1) {
                              detail::quant::binaryRow(op, pa + off[0], inner[0], pb + off[1], inner[1],
                                                       po + at, width);
                              return;
                          }
                          for (std::int64_t i = 0; i < width; ++i) {
                              const float x = pa[off[0] + i * inner[0]], y = pb[off[1] + i * inner[1]];
                              po[at + i] = n.op == Op::add   ? x + y
                                           : n.op == Op::sub ? x - y
                                           : n.op == Op::mul ? x * y
                                                             : x / y;
                          }
                      });
        return;
    }
    // Reached only by Pow on float32; the switch cases exist for completeness.
    if (a.type() == ElementType::float32) {
        switch (n.op) {
        case Op::add:
            return binaryTyped<float, float>(a, b, out, [](float x, float y) { return x + y; });
        case Op::sub:
            return binaryTyped<float, float>(a, b, out, [](float x, float y) { return x - y; });
        case Op::mul:
            return binaryTyped<float, float>(a, b, out, [](float x, float y) { return x * y; });
        case Op::div:
            return binaryTyped<float, float>(a, b, out, [](float x, float y) { return x / y; });
        default:
            break;
        }
        // Pow: squares (layer norm variances) exactly as x·x.
        if (b.size() == 1 && b.data<float>()[0] == 2.0f)
            return binaryTyped<float, float>(a, b, out, [](float x, float) { return x * x; });
        return binaryTyped<float, float>(a, b, out, [](float x, float y) { return std::pow(x, y); });
    }
    // dispatch instantiates the lambda for every element type, so the float case needs a body even
    // though float32 never gets here.
    auto integer = [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        if constexpr (std::is_same_v<T, float>) {
            return;
        } else {
            switch (n.op) {
            case Op::add:
                // Results are cast back to T, so uint8 and int8 sums wrap; for example uint8 200 +
                // 100 gives 44.
                return binaryTyped<T, T>(a, b, out, [](T x, T y) { return static_cast<T>(x + y); });
            case Op::sub:
                return binaryTyped<T, T>(a, b, out, [](T x, T y) { return static_cast<T>(x - y); });
            case Op::mul:
                return binaryTyped<T, T>(a, b, out, [](T x, T y) { return static_cast<T>(x * y); });
            case Op::div:
                return binaryTyped<T, T>(a, b, out, [&](T x, T y) {
                    if (y == 0) nodeFail(n, "divides an integer by zero");
                    return static_cast<T>(x / y);
                });
            default:
                nodeFail(n, "raises integers to a power");
            }
        }
    };
    // A float16 input throws inside dispatch.
    dispatch(a.type(), integer);
}

// Equal and Less with broadcasting; the result is a boolean tensor of 0/1 bytes, and both inputs
// must share a type.
void runCompare(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const Tensor& b = need(n, in, 1);
    if (a.type() != b.type())
        nodeFail(n,
                 std::string("compares ") + elementTypeName(a.type()) + " with " + elementTypeName(b.type()));
    out = Tensor(ElementType::boolean, broadcast(n, a.shape(), b.shape()));
    dispatch(a.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        if (n.op == Op::equal)
            binaryTyped<T, std::uint8_t>(a, b, out, [](T x, T y) { return std::uint8_t{x == y}; });
        else
            binaryTyped<T, std::uint8_t>(a, b, out, [](T x, T y) { return std::uint8_t{x < y}; });
    });
}

// Picks x or y per element by the boolean condition, with all three broadcast to one shape; the
// shape is broadcast in two steps, c with x and then with y.
void runWhere(const Node& n, Inputs in, Tensor& out) {
    const Tensor& c = need(n, in, 0);
    const Tensor& x = need(n, in, 1);
    const Tensor& y = need(n, in, 2);
    expectType(n, c, ElementType::boolean, "the condition");
    if (x.type() != y.type()) nodeFail(n, "chooses between two element types");
    out = Tensor(x.type(), broadcast(n, broadcast(n, c.shape(), x.shape()), y.shape()));
    const std::array<std::vector<std::int64_t>, 3> st = {broadcastStrides(c.shape(), out.shape()),
                                                         broadcastStrides(x.shape(), out.shape()),
                                                         broadcastStrides(y.shape(), out.shape())};
    dispatch(x.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const std::uint8_t* pc = c.data<std::uint8_t>();
        const T* px = x.data<T>();
        const T* py = y.data<T>();
        T* po = out.data<T>();
        forEachRow<3>(out.shape(), st,
                      [&](const auto& off, std::int64_t at, std::int64_t width, const auto& inner) {
                          for (std::int64_t i = 0; i < width; ++i)
                              po[at + i] = pc[off[0] + i * inner[0]] ? px[off[1] + i * inner[1]]
                                                                     : py[off[2] + i * inner[2]];
                      });
    });
}

// When the target type equals the source, the output shares the input's buffer rather than copying
// it.
void runCast(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    if (a.type() == n.to) {
        out = a;
        return;
    }
    out = Tensor(n.to, a.shape());
    // The int32 product of an integer MatMul cast to float takes the vector conversion.
    if (a.type() == ElementType::int32 && n.to == ElementType::float32)
        return detail::quant::int32ToFloat(a.data<std::int32_t>(), out.data<float>(), a.size());
    dispatch(a.type(), [&](auto* from) {
        using S = std::remove_pointer_t<decltype(from)>;
        dispatch(n.to, [&](auto* to) {
            using D = std::remove_pointer_t<decltype(to)>;
            const S* s = a.data<S>();
            D* d = out.data<D>();
            // Any nonzero source value becomes 1 in a boolean target, including NaN for a float
            // source.
            const bool toBool = n.to == ElementType::boolean;
            for (std::int64_t i = 0; i < a.size(); ++i) {
                if (toBool)
                    d[i] = static_cast<D>(s[i] != S{0});
                else if constexpr (std::is_same_v<S, float> && !std::is_same_v<D, float>) {
                    // The negated comparison also catches NaN, which fails every comparison.
                    // Values with a magnitude of 9e18 or more, which would overflow int64, fail
                    // instead of converting.
                    if (!(std::abs(s[i]) < 9.0e18f))
                        nodeFail(n, "casts " + std::to_string(s[i]) + " to an integer");
                    // Truncates toward zero through int64, then narrows; for example 300.7 to
                    // uint8 becomes 300 and wraps to 44.
                    d[i] = static_cast<D>(static_cast<std::int64_t>(s[i])); // narrower types wrap
                } else
                    d[i] = static_cast<D>(s[i]);
            }
        });
    });
}

// Joins tensors along one axis. The axis is resolved against the first input's rank, and every
// input must share type, rank and all other dimensions.
void runConcat(const Node& n, Inputs in, Tensor& out) {
    if (in.empty()) nodeFail(n, "has no inputs");
    const Tensor& first = need(n, in, 0);
    const std::size_t ax = axisOf(n, n.axis, first.shape().size());
    Shape shape = first.shape();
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
    // Viewed as [outer, axis·inner], each input contributes one contiguous chunk per outer index.
    // For example [2,3] and [2,5] on axis 1: outer 2, inner 1, output [2,8]; the second input's
    // chunk of 5 goes at o·8 + 3.
    const std::int64_t outer = count(shape, 0, ax), inner = count(shape, ax + 1);
    const std::size_t size = elementSize(first.type());
    auto* dst = static_cast<std::byte*>(const_cast<void*>(out.raw()));
    std::int64_t done = 0;
    for (std::size_t k = 0; k < in.size(); ++k) {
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

// Picks slices along one axis; the output shape is the data's axes before it, then the index
// tensor's shape, then the data's axes after it. For example data [10,4], axis 0, indices [[1,-1]]
// gives [1,2,4], with -1 read as row 9.
void runGather(const Node& n, Inputs in, Tensor& out) {
    const Tensor& data = need(n, in, 0);
    const Tensor& idxT = need(n, in, 1);
    const std::size_t ax = axisOf(n, n.axis, data.shape().size());
    const std::vector<std::int64_t> idx = intValues(n, idxT, "indices");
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
            std::int64_t i = idx[static_cast<std::size_t>(j)];
            if (i < -dim || i >= dim)
                nodeFail(n, "index " + std::to_string(i) + " is out of range 0…" + std::to_string(dim - 1));
            if (i < 0) i += dim;
            // Each picked slice is `inner` contiguous elements, so it is copied with one memcpy;
            // an index outside [-dim, dim) fails instead.
            std::memcpy(dst + ((o * nIdx + j) * inner) * size, src + ((o * dim + i) * inner) * size,
                        static_cast<std::size_t>(inner * size));
        }
}

// Float ranges count ceil((limit − start) / delta) in double; integer ranges use a ceiling
// division. For example start 10, limit 0, delta -3: (0 − 10 − 3 + 1) / −3 = 4 values, namely 10,
// 7, 4, 1. A count that would be negative becomes 0.
void runRange(const Node& n, Inputs in, Tensor& out) {
    const Tensor& s = need(n, in, 0);
    const Tensor& l = need(n, in, 1);
    const Tensor& d = need(n, in, 2);
    if (s.size() != 1 || l.size() != 1 || d.size() != 1) nodeFail(n, "takes scalars");
    if (s.type() == ElementType::float32) {
        const float start = s.data<float>()[0], limit = l.data<float>()[0], delta = d.data<float>()[0];
        if (delta == 0) nodeFail(n, "has a step of 0");
        const auto c = static_cast<std::int64_t>(std::max(0.0, std::ceil((double(limit) - start) / delta)));
        out = Tensor(ElementType::float32, {c});
        for (std::int64_t i = 0; i < c; ++i)
            out.data<float>()[i] = start + static_cast<float>(i) * delta;
        return;
    }
    const auto start = intValues(n, s, "start")[0], limit = intValues(n, l, "limit")[0],
               delta = intValues(n, d, "delta")[0];
    if (delta == 0) nodeFail(n, "has a step of 0");
    const std::int64_t c = std::max<std::int64_t>(0, (limit - start + delta + (delta > 0 ? -1 : 1)) / delta);
    out = Tensor(s.type(), {c});
    for (std::int64_t i = 0; i < c; ++i) {
        if (s.type() == ElementType::int64)
            out.data<std::int64_t>()[i] = start + i * delta;
        else
            out.data<std::int32_t>()[i] = static_cast<std::int32_t>(start + i * delta);
    }
}

// Mean over the axes attribute, or over all axes when there is none. `kept` always has the input's
// rank with 1 on reduced axes; it serves for the stride calculation even when keepdims drops those
// axes from the result.
void runReduceMean(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    expectType(n, a, ElementType::float32, "the input");
    const std::size_t rank = a.shape().size();
    std::vector<bool> reduce(rank, !n.hasAxes);
    for (auto x : n.ints)
        reduce[axisOf(n, x, rank)] = true;
    Shape shape, kept;
    for (std::size_t k = 0; k < rank; ++k) {
        if (!reduce[k])
            shape.push_back(a.shape()[k]), kept.push_back(a.shape()[k]);
        else if (n.keepDims)
            shape.push_back(1), kept.push_back(1);
        else
            kept.push_back(1);
    }
    out = Tensor(ElementType::float32, shape);
    const float* x = a.data<float>();
    float* y = out.data<float>();
    // The common case: the trailing axes only.
    std::size_t first = rank;
    // Finds where the trailing run of reduced axes starts. With axes {2} of rank 3, first is 2 and
    // nothing before it is reduced, so each output is the mean of one contiguous row. With axes
    // {0}, first stays 3 and the general path runs.
    while (first > 0 && reduce[first - 1])
        --first;
    bool trailing = true;
    for (std::size_t k = 0; k < first; ++k)
        trailing = trailing && !reduce[k];
    if (trailing) {
        const std::int64_t inner = count(a.shape(), first), outer = count(a.shape(), 0, first);
        if (inner == 0)
            std::fill(y, y + outer, std::numeric_limits<float>::quiet_NaN()); // 0 / 0
        else
            detail::quant::rowMeans(x, y, outer, inner);
        return;
    }
    // The general path sums every input element into its output through strides that are 0 on the
    // reduced axes, then divides.
    std::fill(y, y + out.size(), 0.0f);
    const auto st = broadcastStrides(kept, a.shape());
    const std::array<std::vector<std::int64_t>, 1> strides = {st};
    forEachRow<1>(a.shape(), strides,
                  [&](const auto& off, std::int64_t at, std::int64_t width, const auto& inner) {
                      for (std::int64_t i = 0; i < width; ++i)
                          y[off[0] + i * inner[0]] += x[at + i];
                  });
    // The number of inputs per output, the same for every output; for [2,3,4] reduced over axis 1
    // it is 24 / 8 = 3.
    const float c = static_cast<float>(a.size() / std::max<std::int64_t>(out.size(), 1));
    for (std::int64_t i = 0; i < out.size(); ++i)
        y[i] /= c;
}

// ONNX Reshape: 0 copies the input's dimension at that position, and a single -1 is inferred from
// the element count. For example input [2,3,4] with [0,-1] gives [2,12]. The result is a view
// sharing the input's buffer.
void runReshape(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const auto want = intValues(n, need(n, in, 1), "the shape");
    Shape shape;
    int infer = -1;
    std::int64_t known = 1;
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
    // Inference needs a nonzero product of the known dimensions that divides the element count;
    // the final count check covers the cases without -1.
    if (infer >= 0) {
        if (known == 0 || a.size() % known != 0)
            nodeFail(n, "cannot reshape " + shapeText(a.shape()) + " to " + shapeText(want));
        shape[static_cast<std::size_t>(infer)] = a.size() / known;
    }
    if (count(shape) != a.size())
        nodeFail(n, "cannot reshape " + shapeText(a.shape()) + " to " + shapeText(shape));
    out = a.reshaped(shape);
}

// ONNX Slice. Negative starts and ends count from the end; they are clamped to [0, dim] for
// positive steps and to [-1, dim-1] for negative ones. Axes not listed keep their full length.
void runSlice(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const auto starts = intValues(n, need(n, in, 1), "starts");
    const auto ends = intValues(n, need(n, in, 2), "ends");
    const std::size_t rank = a.shape().size();
    std::vector<std::int64_t> axes, steps;
    if (in.size() > 3 && in[3])
        axes = intValues(n, *in[3], "axes");
    else
        for (std::size_t k = 0; k < starts.size(); ++k)
            axes.push_back(static_cast<std::int64_t>(k));
    if (in.size() > 4 && in[4]) steps = intValues(n, *in[4], "steps");
    steps.resize(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size())
        nodeFail(n, "has starts, ends and axes of different lengths");
    Shape shape = a.shape();
    std::vector<std::int64_t> begin(rank, 0), step(rank, 1);
    for (std::size_t j = 0; j < starts.size(); ++j) {
        const std::size_t ax = axisOf(n, axes[j], rank);
        const std::int64_t dim = a.shape()[ax], st = steps[j];
        if (st == 0) nodeFail(n, "has a step of 0");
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
        // Ceiling of the span over the step, never negative. For example dim 10, start -1, end
        // -100, step -1: b is 9, e clamps to -1, and the length is (9 + 1 + 1 − 1) / 1 = 10, the
        // whole axis reversed.
        const std::int64_t len = st > 0 ? std::max<std::int64_t>(0, (e - b + st - 1) / st)
                                        : std::max<std::int64_t>(0, (b - e - st - 1) / -st);
        begin[ax] = b;
        step[ax] = st;
        shape[ax] = len;
    }
    out = Tensor(a.type(), shape);
    // An empty slice returns before the offset is formed, since its begin may sit at the axis end.
    if (out.size() == 0) return;
    // The slice is a strided view of the input: the stride per axis is the element stride times
    // the step, and the start is the sum of begin·stride, so one copyStrided does the whole copy.
    const auto base = stridesOf(a.shape());
    std::vector<std::int64_t> st(rank);
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < rank; ++k) {
        st[k] = base[k] * step[k];
        offset += begin[k] * base[k];
    }
    dispatch(a.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        copyStrided(a.data<T>() + offset, st, out.data<T>(), shape);
    });
}

// With axes, each listed axis must have length 1; without them, every axis of length 1 is dropped.
// The result is a view of the input.
void runSqueeze(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const std::size_t rank = a.shape().size();
    std::vector<bool> drop(rank, false);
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

// Axes refer to the output's rank; for example [3,4] with axes [0,-1] has rank 4, -1 becomes 3,
// and the shape is [1,3,4,1]. A repeated axis fails.
void runUnsqueeze(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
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

// Without perm the axes are reversed. Output axis k walks input axis perm[k] at that axis's input
// stride, so one strided copy makes the permuted layout.
void runTranspose(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const std::size_t rank = a.shape().size();
    std::vector<std::int64_t> perm = n.ints;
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
        st[k] = base[p];
    }
    out = Tensor(a.type(), shape);
    dispatch(a.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        copyStrided(a.data<T>(), st, out.data<T>(), shape);
    });
}

// Broadcasts the input to the requested shape in both directions, so a request smaller than the
// input keeps the input's dimension; for example [2,3] with [3] stays [2,3].
void runExpand(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    const auto want = intValues(n, need(n, in, 1), "the shape");
    const Shape shape = broadcast(n, a.shape(), want);
    out = Tensor(a.type(), shape);
    const auto st = broadcastStrides(a.shape(), shape);
    dispatch(a.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        copyStrided(a.data<T>(), st, out.data<T>(), shape);
    });
}

// The fill value and its type come from the node's value attribute, which prepare sets to float 0
// when absent; a negative dimension fails.
void runConstantOfShape(const Node& n, Inputs in, Tensor& out) {
    const auto shape = intValues(n, need(n, in, 0), "the shape");
    for (auto d : shape)
        if (d < 0) nodeFail(n, "has a negative dimension");
    out = Tensor(n.value.type(), shape);
    dispatch(out.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        std::fill_n(out.data<T>(), out.size(), n.value.data<T>()[0]);
    });
}

void runSoftmax(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    expectType(n, a, ElementType::float32, "the input");
    // Opset 11: the input seen as a matrix, the axes from `axis` on forming each row.
    const std::size_t ax = axisOf(n, n.axis, a.shape().size());
    // `cols` is the product of the axes from `axis` on; an input with a zero-length axis there has
    // no rows and is left as it is.
    const std::int64_t cols = count(a.shape(), ax);
    out = Tensor(ElementType::float32, a.shape());
    if (cols > 0) detail::quant::softmaxRows(a.data<float>(), out.data<float>(), a.size() / cols, cols);
}

// Sqrt per element, or erf through the vector kernel; both take float32 only. Negative inputs to
// Sqrt give NaN as std::sqrt does.
void runUnary(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    expectType(n, a, ElementType::float32, "the input");
    out = Tensor(ElementType::float32, a.shape());
    const float* x = a.data<float>();
    float* y = out.data<float>();
    if (n.op == Op::erf)
        detail::quant::erf(x, y, a.size());
    else
        for (std::int64_t i = 0; i < a.size(); ++i)
            y[i] = std::sqrt(x[i]);
}

// Float MatMul with batch broadcasting, where B may be float32, float16, transposed (transB) or a
// packed dequantised table. A and B both need at least two axes.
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
        // A table has no batch axes: every leading axis of A flattens into rows. max(k, 1) keeps a
        // zero-length k from dividing by zero.
        detail::quant::gemmDequant(a.data<float>(), q.k, a.size() / std::max<std::int64_t>(q.k, 1), q,
                                   out.data<float>(), q.n);
        return;
    }
    constexpr std::int64_t fewRows = 8;
    // A half-precision B is read as it is by the few-row products, widened for the others.
    Tensor widened;
    const Tensor* given = &need(n, in, 1);
    // A float16 B is widened once when A has more than 8 rows (or fewer than two axes), so the
    // blocked float kernel can read it; few-row products read the half words directly.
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
    // With transB, B's last axis is k and the one before it is n.
    const std::int64_t k2 = b.shape()[rb - (n.transB ? 1 : 2)], nn = b.shape()[rb - (n.transB ? 2 : 1)];
    if (k != k2)
        nodeFail(n, "multiplies " + shapeText(a.shape()) + " by " + shapeText(b.shape()) +
                        (n.transB ? "ᵀ" : ""));
    // Only the axes before the last two broadcast; for example A [2,1,m,k] by B [3,k,n] gives
    // output batches [2,3].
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
    // The scratch buffer for transposing B is made once and reused for every batch.
    if (n.transB && m > fewRows) transposed.resize(static_cast<std::size_t>(k * nn));
    // An odometer over the output batch axes. oa and ob count whole matrices of A and B through
    // the broadcast strides. For example A batches [2,1] and B batches [1,3] give sa = [1,0] and
    // sb = [0,1], so output batch t reads A matrix t / 3 and B matrix t % 3.
    std::vector<std::int64_t> counter(batch.size(), 0);
    std::int64_t oa = 0, ob = 0;
    for (std::int64_t t = 0; t < batches; ++t) {
        const float* x = pa + oa * m * k;
        float* z = pc + t * m * nn;
        const float* y = halfB ? nullptr : pb + ob * k * nn;
        // A float16 B reaches here only when A has at most 8 rows, since larger ones were widened
        // above.
        if (halfB) {
            detail::quant::gemmFewRows(x, k, ph + ob * k * nn, n.transB ? k : nn, n.transB, z, nn, m, nn, k);
        } else if (m <= fewRows) {
            detail::quant::gemmFewRows(x, k, y, n.transB ? k : nn, n.transB, z, nn, m, nn, k);
        } else if (n.transB) {
            // The blocked kernel takes B as k × n, so Bᵀ (n × k) is transposed into scratch first,
            // for each batch.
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

// Packs a 2-D 8-bit weight matrix of k rows and n columns read row-major. int8 is packed as
// signed; uint8 as unsigned; any other type fails.
std::shared_ptr<const detail::quant::PackedInt8> packMatrix(const Node& n, const Tensor& b,
                                                            std::int32_t zero) {
    if (b.shape().size() != 2) nodeFail(n, "needs a 2-D weight matrix, not " + shapeText(b.shape()));
    const bool isSigned = b.type() == ElementType::int8;
    if (!isSigned && b.type() != ElementType::uint8) nodeFail(n, "needs 8-bit weights");
    const auto* bytes = static_cast<const std::uint8_t*>(b.raw());
    return std::make_shared<const detail::quant::PackedInt8>(
        detail::quant::packInt8(bytes, isSigned, b.shape()[0], b.shape()[1], b.shape()[1], 1, zero));
}

// uint8 A times packed 8-bit B giving int32. All of A's leading axes flatten into rows, so B has
// no batch axes.
void runMatMulInteger(const Node& n, Inputs in, Tensor& out) {
    const Tensor& a = need(n, in, 0);
    expectType(n, a, ElementType::uint8, "A");
    const std::int32_t aZero = scalarZero(n, in.size() > 2 ? in[2] : nullptr);
    // Packed at load when the matrix is a constant (the node then no longer reads it).
    std::shared_ptr<const detail::quant::PackedInt8> packed = n.packed;
    // When the weights were constant, the loader packed them with their zero point and cleared
    // input 2; otherwise they are packed here on every call, with the zero point from input 4.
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

// 1-D integer convolution as a product: each output step's input window is gathered into a row,
// multiplied by the packed weights, and the time-major result is written into [batch, filters,
// outLength].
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
    // Pads come as [begin, end]; missing entries are 0, and one stride applies to the single
    // spatial axis.
    const std::int64_t padBegin = n.ints.size() >= 1 ? n.ints[0] : 0;
    const std::int64_t padEnd = n.ints.size() >= 2 ? n.ints[1] : 0;
    const std::int64_t stride = n.strides.empty() ? 1 : n.strides[0];
    if (stride < 1) nodeFail(n, "has a stride below 1");
    // For example length 3000, pads 1 and 1, kernel 3, stride 2: (3000 + 2 − 3) / 2 + 1 = 1500
    // steps.
    const std::int64_t outLength = (length + padBegin + padEnd - kernel) / stride + 1;
    if (outLength < 1) nodeFail(n, "leaves no output");
    // The input zero point fills the padding, so (x − zero) is 0 there; an absent zero point is 0.
    const auto xZero = static_cast<std::uint8_t>(scalarZero(n, in.size() > 2 ? in[2] : nullptr));
    std::shared_ptr<const detail::quant::PackedInt8> packed = n.packed;
    if (!packed) {
        const Tensor& w = need(n, in, 1);
        if (w.type() != ElementType::int8 && w.type() != ElementType::uint8)
            nodeFail(n, "needs 8-bit weights");
        // As B (k × n): B[c·kernel + j][f] = w[f][c][j].
        packed = std::make_shared<const detail::quant::PackedInt8>(detail::quant::packInt8(
            static_cast<const std::uint8_t*>(w.raw()), w.type() == ElementType::int8, channels * kernel,
            filters, 1, channels * kernel, scalarZero(n, in.size() > 3 ? in[3] : nullptr)));
    }
    if (packed->k != channels * kernel || packed->n != filters) nodeFail(n, "has weights of the wrong size");
    out = Tensor(ElementType::int32, {batch, filters, outLength});
    // Columns of the input under each output position; padding takes the zero point, so it counts as 0.
    const std::int64_t depth = channels * kernel;
    std::vector<std::uint8_t> cols(static_cast<std::size_t>(outLength * depth));
    std::vector<std::int32_t> product(static_cast<std::size_t>(outLength * filters));
    for (std::int64_t b = 0; b < batch; ++b) {
        const std::uint8_t* src = x.data<std::uint8_t>() + b * channels * length;
        for (std::int64_t t = 0; t < outLength; ++t)
            for (std::int64_t c = 0; c < channels; ++c)
                for (std::int64_t j = 0; j < kernel; ++j) {
                    const std::int64_t p = t * stride + j - padBegin;
                    cols[static_cast<std::size_t>(t * depth + c * kernel + j)] =
                        p >= 0 && p < length ? src[c * length + p] : xZero;
                }
        // One product per batch gives outLength × filters in time-major order; the loop below
        // transposes it into the filter-major output.
        detail::quant::gemmU8(cols.data(), depth, outLength, xZero, *packed, product.data(), filters);
        std::int32_t* dst = out.data<std::int32_t>() + b * filters * outLength;
        for (std::int64_t t = 0; t < outLength; ++t)
            for (std::int64_t f = 0; f < filters; ++f)
                dst[f * outLength + t] = product[static_cast<std::size_t>(t * filters + f)];
    }
}

// Computes (x − zero) · scale in float for uint8, int8 or int32 input. For example uint8 200 with
// zero 128 and scale 0.05 gives 3.6. Per-axis scales or zero points fail.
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

// Writes three outputs: the uint8 values, then scalar scale and zero point. The span must hold
// three tensors, which outputCount grants this operator.
void runDynamicQuantize(const Node& n, Inputs in, std::span<Tensor> out) {
    const Tensor& x = need(n, in, 0);
    expectType(n, x, ElementType::float32, "the input");
    out[0] = Tensor(ElementType::uint8, x.shape());
    const auto q = detail::quant::dynamicQuantize(x.data<float>(), x.size(), out[0].data<std::uint8_t>());
    out[1] = Tensor(ElementType::float32, {});
    out[1].data<float>()[0] = q.scale;
    out[2] = Tensor(ElementType::uint8, {});
    out[2].data<std::uint8_t>()[0] = q.zero;
}

// Attention on AMX-BF16 tiles, 32 query rows at a time: both products split into bf16 parts (see
// gemmSplit), about 2⁻¹⁶ of each product, far below the 8-bit rounding of the layers around it.
void splitAttention(const Tensor& q, const Tensor& k, const Tensor& v, Tensor& out) {
    namespace quant = detail::quant;
    // Fused attention on split-precision tiles. It packs each head's keys and values once, turns
    // each 32-row block of queries into high and low parts, and computes scores, exponentials and
    // the weighted sum, then scales each row by its reciprocal sum.
    const std::size_t rank = q.shape().size();
    const std::int64_t t = q.shape()[rank - 2], depth = q.shape()[rank - 1], s = k.shape()[rank - 2],
                       dv = v.shape()[rank - 1];
    const std::int64_t batches = count(q.shape(), 0, rank - 2);
    // 32 query rows per block; the buffers below hold one block.
    constexpr std::int64_t rows = 32;
    quant::PackedSplit keys, values;
    std::vector<std::uint16_t> qHi, qLo, pHi, pLo;
    std::vector<float> scores, panel, inverse(rows);
    for (std::int64_t b = 0; b < batches; ++b) {
        if (activeStop && activeStop->stop_requested()) throw Stopped();
        const float* qb = q.data<float>() + b * t * depth;
        float* ob = out.data<float>() + b * t * dv;
        // Keys are packed transposed so the first product gives Q·Kᵀ; values are packed by rows
        // for the second product. Both are packed once per head and shared by all of its query
        // blocks.
        quant::packSplit(k.data<float>() + b * s * depth, depth, true, depth, s, keys);
        quant::packSplitRows(v.data<float>() + b * s * dv, dv, s, dv, values);
        // Padded sizes decided by the packing: kp is the padded depth, ls the padded key count
        // (the score row stride), sp the padded inner size of the second product, and wp the
        // padded value width.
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
            // Each query row is split into high and low bf16 parts, padded from depth to kp.
            for (std::int64_t r = 0; r < count; ++r)
                quant::splitBf16(qb + (r0 + r) * depth, depth, kp, qHi.data() + r * kp, qLo.data() + r * kp);
            if (count < rows) { // the last block: rows past the end are zeros in both products
                std::fill(qHi.begin() + count * kp, qHi.end(), std::uint16_t(0));
                std::fill(qLo.begin() + count * kp, qLo.end(), std::uint16_t(0));
                std::fill(pHi.begin() + count * sp, pHi.end(), std::uint16_t(0));
                std::fill(pLo.begin() + count * sp, pLo.end(), std::uint16_t(0));
            }
            // Scores for the whole block of 32 rows, ls columns each; only the first s columns of
            // the first `count` rows are read afterwards.
            quant::gemmSplit(qHi.data(), qLo.data(), kp, keys, scores.data(), ls);
            // Each row is split while it is still in the first-level cache; the weighted sums are divided by
            // the row's sum instead of each probability.
            for (std::int64_t r = 0; r < count; ++r) {
                float* row = scores.data() + r * ls;
                // expRows turns the row into exponentials in place and stores its scale in
                // inverse[r]; the final multiply applies it to the dv outputs instead of to each
                // of the s probabilities.
                quant::expRows(row, row, 1, s, &inverse[static_cast<std::size_t>(r)]);
                quant::splitBf16(row, s, sp, pHi.data() + r * sp, pLo.data() + r * sp);
            }
            // The weighted sums of values, wp columns per row.
            quant::gemmSplit(pHi.data(), pLo.data(), sp, values, panel.data(), wp);
            // Each output row gets dv of the panel's wp columns, times the row's inverse; the
            // padding columns are dropped.
            for (std::int64_t r = 0; r < count; ++r)
                quant::binaryRow(quant::Binary::mul, panel.data() + r * wp, 1,
                                 &inverse[static_cast<std::size_t>(r)], 0, ob + (r0 + r) * dv, dv);
        }
    }
}

// softmax(Q·Kᵀ)·V a block of query rows at a time, so the score matrix (heads × T × S) is never made whole:
// for a 30 s window it is 72 MB per layer, written and read three times over. When the probabilities were
// computed anyway (a caller asked for them), they are used as they are.
void runAttention(const Node& n, Inputs in, Tensor& out) {
    // A bare MatMul node carrying this node's name for error messages, used for the unfused paths.
    Node plain;
    plain.name = n.name;
    plain.opType = n.opType;
    plain.op = Op::matMul;
    // The inputs are laid out as Q, K, V, the probabilities, then any reshape shape tensors. A
    // probability tensor holding data means its nodes ran because a caller wanted them, so P·V is
    // done directly; the empty tensor of a slot never computed has a null raw().
    if (in.size() > 3 && in[3] && in[3]->raw()) {
        const std::array<const Tensor*, 2> pv = {in[3], in[2]};
        return runMatMul(plain, pv, out);
    }
    const Tensor& q = need(n, in, 0);
    // Keys and values in half precision (a cache) are read as they are by a few query rows; more rows
    // widen them once and take the packed float path.
    constexpr std::int64_t fewRows = 8;
    // "Few" is judged on Q's second-to-last axis, the number of query rows.
    const bool few = q.shape().size() >= 2 && q.shape()[q.shape().size() - 2] <= fewRows;
    std::array<Tensor, 2> widened;
    // The widened copy is kept in `widened`, which lives to the end of the function, so the
    // returned reference stays valid; index 1 is K and 2 is V.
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
    // The fused path needs rank 3 or more, equal batch axes on Q, K and V, a float32 Q, float K
    // and V, and a softmax over the last axis; anything else runs the three steps as the graph had
    // them.
    bool fits = rank >= 3 && k.shape().size() == rank && v.shape().size() == rank &&
                q.type() == ElementType::float32 && readable(k) && readable(v) &&
                (n.axis == -1 || n.axis == static_cast<std::int64_t>(rank) - 1);
    for (std::size_t d = 0; fits && d + 2 < rank; ++d)
        fits = q.shape()[d] == k.shape()[d] && q.shape()[d] == v.shape()[d];
    fits = fits && q.shape()[rank - 1] == k.shape()[rank - 1] && k.shape()[rank - 2] == v.shape()[rank - 2];
    // The probabilities as the second MatMul saw them must still be one [T, S] matrix per batch of V.
    if (fits) {
        // Rebuilds the probabilities' shape as the second MatMul saw it, starting from [batch…, T,
        // S] and replaying each reshape: 0 copies a dimension and -1 is inferred. For example
        // [6,100,120] with spec [0,-1,120]: the known product is 720, the inferred dimension is
        // 72000 / 720 = 100, and the shape stays [6,100,120], which fits.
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
    // Scores with B transposed, softmax on the node's own axis, then the product with V, each a
    // full tensor.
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
    // T query rows, `depth` per row, S keys and dv value columns per head; every head is one batch
    // of Q, K and V.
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
    // More than 8 query rows take the packed path; up to 8 are handled per head in one pass by the
    // few-row products.
    const bool packed = t > fewRows;
    if (packed && detail::quant::splitProductsAvailable()) return splitAttention(q, k, v, out);
    // Ceiling divisions; for example s = 1500 gives 47 strips of 32, padded to 1504 key columns.
    const std::int64_t keyStrips = (s + strip - 1) / strip, valueStrips = (dv + strip - 1) / strip;
    const std::int64_t ls = packed ? keyStrips * strip : s; // the scores' row stride
    // Zero-initialised vectors, as the padding of the packed keys and values relies on.
    std::vector<float> keysT(packed ? static_cast<std::size_t>(keyStrips * depth * strip) : 0);
    std::vector<float> values(packed ? static_cast<std::size_t>(valueStrips * s * strip) : 0);
    std::vector<float> scores(static_cast<std::size_t>(std::min(block, t) * ls));
    // The tail receives the last partial value strip when dv is not a multiple of 32; otherwise it
    // stays empty.
    std::vector<float> tail(packed && dv % strip ? static_cast<std::size_t>(block * strip) : 0);
    std::vector<float> inverse(static_cast<std::size_t>(block));
    for (std::int64_t b = 0; b < batches; ++b) {
        // A layer's attention over a 30 s window is the longest operator: a stop is seen between its heads.
        if (activeStop && activeStop->stop_requested()) throw Stopped();
        const float* qb = q.data<float>() + b * t * depth;
        float* ob = out.data<float>() + b * t * dv;
        // The few-row path keeps the scores at row stride s and normalises them in place with
        // softmaxRows before the second product.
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
            fewProduct(qb, depth, k, b * s * depth, depth, true, scores.data(), ls, t, s, depth);
            detail::quant::softmaxRows(scores.data(), scores.data(), t, s);
            fewProduct(scores.data(), ls, v, b * s * dv, dv, false, ob, dv, t, dv, s);
            continue;
        }
        // With more than 8 query rows, K and V were widened, so both are read as float32 here.
        const float* kb = k.data<float>() + b * s * depth;
        const float* vb = v.data<float>() + b * s * dv;
        {
            // Strip by strip, each key row scattered down its column. The padding past the last key or
            // value column is never written: it keeps the zeros the arrays were made with.
            for (std::int64_t j0 = 0; j0 < s; j0 += strip) {
                // Strip j starts at j·32·depth; inside it, row r holds component r of up to 32
                // keys, so each strip is a depth × 32 block of Kᵀ.
                float* dst = keysT.data() + j0 * depth;
                const std::int64_t keys = std::min(strip, s - j0);
                for (std::int64_t jj = 0; jj < keys; ++jj) {
                    const float* row = kb + (j0 + jj) * depth;
                    for (std::int64_t r = 0; r < depth; ++r)
                        dst[r * strip + jj] = row[r];
                }
            }
            for (std::int64_t c0 = 0, c = 0; c0 < dv; c0 += strip, ++c) {
                // Value strip c holds columns c·32 onward of every value row, 32 floats per row.
                float* dst = values.data() + c * s * strip;
                const std::int64_t width = std::min(strip, dv - c0);
                for (std::int64_t j = 0; j < s; ++j)
                    std::copy_n(vb + j * dv + c0, width, dst + j * strip);
            }
        }
        // Query blocks of 96 rows; t = 100, for example, makes a block of 96 and then one of 4.
        for (std::int64_t r0 = 0; r0 < t; r0 += block) {
            const std::int64_t rows = std::min(block, t - r0);
            // Only a last block can have 8 rows or fewer (t is above 8 here); it reads K directly,
            // with the transposed flag set.
            if (rows <= fewRows)
                detail::quant::gemmFewRows(qb + r0 * depth, depth, kb, depth, true, scores.data(), ls, rows,
                                           s, depth);
            else
                for (std::int64_t j = 0; j < keyStrips; ++j)
                    detail::simd::gemm(qb + r0 * depth, depth, keysT.data() + j * depth * strip, strip,
                                       scores.data() + j * strip, ls, rows, strip, depth);
            // Each row's weighted sum of values is divided by the row's sum (dv values) instead of each of
            // its s probabilities: one pass less over the scores.
            for (std::int64_t r = 0; r < rows; ++r)
                detail::quant::expRows(scores.data() + r * ls, scores.data() + r * ls, 1, s, &inverse[r]);
            if (rows <= fewRows) {
                detail::quant::gemmFewRows(scores.data(), ls, vb, dv, false, ob + r0 * dv, dv, rows, dv, s);
            } else {
                // A strip of full width is written straight into the output at stride dv. A
                // partial last strip goes to the tail and its first dv % 32 columns are copied
                // after. For example dv = 80: strips 0 and 1 go straight to columns 0–63, and
                // strip 2's 16 columns reach 64–79 through the tail.
                for (std::int64_t c = 0; c < valueStrips; ++c) {
                    const bool whole = std::min(strip, dv - c * strip) == strip;
                    detail::simd::gemm(scores.data(), ls, values.data() + c * s * strip, strip,
                                       whole ? ob + r0 * dv + c * strip : tail.data(), whole ? dv : strip,
                                       rows, strip, s);
                }
                if (const std::int64_t width = dv % strip)
                    for (std::int64_t r = 0; r < rows; ++r)
                        std::copy_n(tail.data() + r * strip, width, ob + (r0 + r) * dv + dv / strip * strip);
            }
            // The division by each row's sum, done once on the dv outputs.
            for (std::int64_t r = 0; r < rows; ++r)
                detail::quant::binaryRow(detail::quant::Binary::mul, ob + (r0 + r) * dv, 1, &inverse[r], 0,
                                         ob + (r0 + r) * dv, dv);
        }
    }
}

// Declared ahead because runChain runs a chain's small leading nodes through it.
void runNode(const Node& n, Inputs in, std::span<Tensor> out);

// The same broadcast rule as broadcast(), but it returns false instead of failing, so a chain that
// cannot broadcast falls back to running its nodes one by one. `out` must not alias `a` or `b`.
bool sameShapeBroadcast(const Shape& a, const Shape& b, Shape& out) {
    const std::size_t rank = std::max(a.size(), b.size());
    out.assign(rank, 1);
    for (std::size_t k = 0; k < rank; ++k) {
        const std::int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
        const std::int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
        if (da != db && da != 1 && db != 1) return false;
        out[k] = da == 1 ? db : da;
    }
    return true;
}

// Runs a chain in one pass; false when its values are not all float rows the pass handles (the caller then
// runs its nodes one by one). Nodes whose result is smaller than the chain's (a product of two scales, a
// layer norm's per-row deviation) run first, as they are.
bool runLayerNorm(const Node& n, Inputs in, Tensor& out) {
    const Chain& c = *n.chain;
    auto input = [&](std::size_t node, std::size_t k) -> const Tensor* {
        const int o = c.operands[node][k];
        return o < 0 ? in[static_cast<std::size_t>(-1 - o)] : nullptr;
    };
    const Tensor* x = input(0, 0);
    const Tensor* eps = input(4, 1);
    const Tensor* gamma = input(7, 1);
    const Tensor* beta = input(8, 1);
    if (!x || !eps || !gamma || !beta) return false;
    const Shape& shape = x->shape();
    if (shape.empty() || x->type() != ElementType::float32 || eps->type() != ElementType::float32 ||
        gamma->type() != ElementType::float32 || beta->type() != ElementType::float32 || eps->size() != 1)
        return false;
    const std::int64_t width = shape.back();
    // The chain's first ReduceMean must average over the last axis; fuseLayerNorms guaranteed it
    // has exactly one axis.
    if (width < 1 || axisOf(c.nodes[0], c.nodes[0].ints[0], shape.size()) != shape.size() - 1) return false;
    // γ and β: one value per column, and no axes that would broadcast x to a larger shape.
    for (const Tensor* t : {gamma, beta})
        if (t->size() != width || t->shape().size() > shape.size()) return false;
    out = Tensor(ElementType::float32, shape);
    // Rows flatten every leading axis; for example [4,1500,384] gives 6000 rows of 384.
    const std::int64_t rows = x->size() / width;
    const float epsilon = eps->data<float>()[0];
    // Per-row scratch reused across rows: the deviations from the mean and their squares.
    std::vector<float> deviation(static_cast<std::size_t>(width)), squares(deviation.size());
    const float* src = x->data<float>();
    float* dst = out.data<float>();
    using detail::quant::Binary;
    // The same steps as the nodes: float arithmetic per element, the row means by rowMeans.
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = src + r * width;
        float mean = 0, variance = 0;
        detail::quant::rowMeans(row, &mean, 1, width);
        detail::quant::binaryRow(Binary::sub, row, 1, &mean, 0, deviation.data(), width);
        detail::quant::binaryRow(Binary::mul, deviation.data(), 1, deviation.data(), 1, squares.data(),
                                 width);
        detail::quant::rowMeans(squares.data(), &variance, 1, width);
        const float spread = std::sqrt(variance + epsilon);
        float* o = dst + r * width;
        detail::quant::binaryRow(Binary::div, deviation.data(), 1, &spread, 0, o, width);
        detail::quant::binaryRow(Binary::mul, o, 1, gamma->data<float>(), 1, o, width);
        detail::quant::binaryRow(Binary::add, o, 1, beta->data<float>(), 1, o, width);
    }
    return true;
}

// Runs an element-wise chain over blocks of rows. Members with a smaller result than the chain's
// are computed first as whole tensors; the rest stream block by block through scratch rows, and
// the last member writes the output. It returns false when any shape, type or operand layout is
// outside what the pass handles.
bool runChain(const Node& n, Inputs in, Tensor& out) {
    const Chain& c = *n.chain;
    if (c.layerNorm) return runLayerNorm(n, in, out);
    const std::size_t count = c.nodes.size();
    std::vector<Shape> shapes(count);
    std::vector<Tensor> early(count); // results of the nodes that run first
    std::vector<bool> streamed(count, false);
    auto shapeOf = [&](int o) -> const Shape& {
        return o >= 0 ? shapes[static_cast<std::size_t>(o)] : in[static_cast<std::size_t>(-1 - o)]->shape();
    };
    // Each member's shape is its operands' broadcast; an absent input or an operand pair that does
    // not broadcast declines the chain.
    for (std::size_t i = 0; i < count; ++i) {
        const auto& ops = c.operands[i];
        if (ops.empty()) return false;
        for (int o : ops)
            if (o < 0 && !in[static_cast<std::size_t>(-1 - o)]) return false;
        shapes[i] = shapeOf(ops[0]);
        for (std::size_t k = 1; k < ops.size(); ++k)
            if (!sameShapeBroadcast(Shape(shapes[i]), shapeOf(ops[k]), shapes[i])) return false;
    }
    const Shape& full = shapes.back();
    // Rows narrower than 16 elements decline: per-row dispatch would cost more than the separate
    // passes.
    if (full.empty() || full.back() < 16) return false;
    const std::int64_t width = full.back(), rows = checkedCount(full) / width;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& ops = c.operands[i];
        // A member streams when its shape is the full shape or it reads a streamed member; the
        // latter must then also be full-sized, since streamed values exist only as full rows.
        streamed[i] = shapes[i] == full;
        for (int o : ops)
            if (o >= 0 && streamed[static_cast<std::size_t>(o)]) streamed[i] = true;
        if (streamed[i] && shapes[i] != full) return false;
        if (streamed[i]) continue;
        std::vector<const Tensor*> args;
        for (int o : ops)
            args.push_back(o >= 0 ? &early[static_cast<std::size_t>(o)]
                                  : in[static_cast<std::size_t>(-1 - o)]);
        // A non-streamed member (a product of two scales, say) runs now on whole tensors, and its
        // result is read below like a chain input.
        runNode(c.nodes[i], args, std::span(&early[i], 1));
    }
    if (!streamed.back()) return false;
    // How a streamed node reads each operand, row g: base + g·rowStep, element stride `inner`.
    struct Operand {
        // A streamed operand (reg set) has no base and reads its own scratch row; the others read
        // from base with the steps set below.
        const void* base = nullptr;
        std::int64_t rowStep = 0, inner = 0;
        int reg = -1; // an earlier streamed node's block
        ElementType type = ElementType::float32;
    };
    std::vector<std::vector<Operand>> how(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!streamed[i]) continue;
        for (int o : c.operands[i]) {
            Operand a;
            if (o >= 0 && streamed[static_cast<std::size_t>(o)]) {
                a.reg = o;
                a.inner = 1;
            } else {
                const Tensor& t =
                    o >= 0 ? early[static_cast<std::size_t>(o)] : *in[static_cast<std::size_t>(-1 - o)];
                const Shape& sh = t.shape();
                a.type = t.type();
                a.base = t.raw();
                const std::int64_t size = t.size();
                // Leading 1s align the operand with the full shape. For full [4,1500,384]: a
                // scalar reads one value everywhere; a [384] bias reads one shared row (inner 1,
                // rowStep 0); a [4,1500,1] per-row value reads element g for row g (rowStep 1,
                // inner 0). Any other layout declines.
                Shape padded(full.size() - std::min(full.size(), sh.size()), 1);
                padded.insert(padded.end(), sh.begin(), sh.end());
                if (padded.size() != full.size()) return false;
                if (size == 1) {
                } else if (padded == full) {
                    a.rowStep = width, a.inner = 1;
                } else if (size == width && padded.back() == width) {
                    a.inner = 1;
                } else if (padded.back() == 1 && size == rows &&
                           std::equal(padded.begin(), padded.end() - 1, full.begin())) {
                    a.rowStep = 1;
                } else {
                    return false;
                }
            }
            how[i].push_back(a);
        }
        const Node& node = c.nodes[i];
        // Only a Cast from a contiguous int32 operand may read a non-float operand; every other
        // operand must be float32.
        const bool castFromInt =
            node.op == Op::cast && how[i][0].type == ElementType::int32 && how[i][0].inner == 1;
        for (const auto& a : how[i])
            if (a.type != ElementType::float32 && !castFromInt) return false;
        // Pow is computed as x·x, so it is taken only when its exponent is a scalar constant equal
        // to 2.
        if (node.op == Op::pow &&
            (how[i].size() != 2 || how[i][1].reg >= 0 || how[i][1].inner != 0 || how[i][1].rowStep != 0 ||
             static_cast<const float*>(how[i][1].base)[0] != 2.0f))
            return false;
        // Erf, Sqrt and Cast are computed without a stride, so their operand must be a contiguous
        // row.
        if ((node.op == Op::erf || node.op == Op::sqrt || node.op == Op::cast) && how[i][0].inner != 1)
            return false;
    }
    out = Tensor(ElementType::float32, full);
    // Rows per block, sized so one member's block is about 2048 floats; for example width 384
    // gives 5 rows (1920 floats), and a width of 2048 or more gives 1.
    const std::int64_t block = std::max<std::int64_t>(1, 2048 / width);
    // One block of rows per member, member i at offset i·block·width; the last member's slot is
    // unused because it writes straight to the output.
    std::vector<float> scratch(static_cast<std::size_t>(count * block * width));
    float* result = out.data<float>();
    for (std::int64_t g0 = 0; g0 < rows; g0 += block) {
        const std::int64_t inBlock = std::min(block, rows - g0);
        // Within a block, members run in graph order, so each member's operands' rows are ready
        // before it reads them.
        for (std::size_t i = 0; i < count; ++i) {
            if (!streamed[i]) continue;
            const Node& node = c.nodes[i];
            for (std::int64_t r = 0; r < inBlock; ++r) {
                const std::int64_t g = g0 + r;
                float* dst = i + 1 == count
                                 ? result + g * width
                                 : scratch.data() + (static_cast<std::int64_t>(i) * block + r) * width;
                // A scratch row for a streamed operand; otherwise base + g·rowStep elements, sized
                // as float or int32 by the operand's type.
                auto at = [&](std::size_t k) -> const void* {
                    const Operand& a = how[i][k];
                    if (a.reg >= 0)
                        return scratch.data() + (static_cast<std::int64_t>(a.reg) * block + r) * width;
                    const std::size_t bytes =
                        a.type == ElementType::float32 ? sizeof(float) : sizeof(std::int32_t);
                    return static_cast<const std::byte*>(a.base) +
                           static_cast<std::size_t>(g * a.rowStep) * bytes;
                };
                const auto* x = static_cast<const float*>(at(0));
                switch (node.op) {
                case Op::add:
                case Op::sub:
                case Op::mul:
                case Op::div: {
                    const auto op = node.op == Op::add   ? detail::quant::Binary::add
                                    : node.op == Op::sub ? detail::quant::Binary::sub
                                    : node.op == Op::mul ? detail::quant::Binary::mul
                                                         : detail::quant::Binary::div;
                    detail::quant::binaryRow(op, x, how[i][0].inner, static_cast<const float*>(at(1)),
                                             how[i][1].inner, dst, width);
                    break;
                }
                // x times itself with the same stride; the exponent operand is not read.
                case Op::pow: // squares only, as x·x
                    detail::quant::binaryRow(detail::quant::Binary::mul, x, how[i][0].inner, x,
                                             how[i][0].inner, dst, width);
                    break;
                case Op::erf:
                    detail::quant::erf(x, dst, width);
                    break;
                case Op::sqrt:
                    for (std::int64_t j = 0; j < width; ++j)
                        dst[j] = std::sqrt(x[j]);
                    break;
                case Op::cast:
                    // int32 source rows convert to float; a float source (a Cast to float32 of a
                    // float) is copied.
                    if (how[i][0].type == ElementType::int32)
                        detail::quant::int32ToFloat(static_cast<const std::int32_t*>(at(0)), dst, width);
                    else
                        std::copy(x, x + width, dst);
                    break;
                default:
                    nodeFail(node, "cannot run in a chain");
                }
            }
        }
    }
    return true;
}

// One operator, If excepted.
void runNode(const Node& n, Inputs in, std::span<Tensor> out) {
    // Dispatch for every operator but If and chain, which runGraph handles itself. out must hold
    // outputCount(n.op) tensors.
    switch (n.op) {
    case Op::add:
    case Op::sub:
    case Op::mul:
    case Op::div:
    case Op::pow:
        return runArithmetic(n, in, out[0]);
    case Op::sqrt:
    case Op::erf:
        return runUnary(n, in, out[0]);
    case Op::equal:
    case Op::less:
        return runCompare(n, in, out[0]);
    case Op::where:
        return runWhere(n, in, out[0]);
    case Op::cast:
        return runCast(n, in, out[0]);
    case Op::concat:
        return runConcat(n, in, out[0]);
    case Op::constantOfShape:
        return runConstantOfShape(n, in, out[0]);
    case Op::gather:
        return runGather(n, in, out[0]);
    case Op::range:
        return runRange(n, in, out[0]);
    case Op::reduceMean:
        return runReduceMean(n, in, out[0]);
    case Op::reshape:
        return runReshape(n, in, out[0]);
    case Op::shape: {
        // Shape: an int64 vector of the input's dimensions, with no start or end attributes.
        const Tensor& a = need(n, in, 0);
        out[0] = Tensor(ElementType::int64, {static_cast<std::int64_t>(a.shape().size())});
        std::copy(a.shape().begin(), a.shape().end(), out[0].data<std::int64_t>());
        return;
    }
    case Op::slice:
        return runSlice(n, in, out[0]);
    case Op::softmax:
        return runSoftmax(n, in, out[0]);
    case Op::squeeze:
        return runSqueeze(n, in, out[0]);
    case Op::unsqueeze:
        return runUnsqueeze(n, in, out[0]);
    case Op::transpose:
        return runTranspose(n, in, out[0]);
    case Op::expand:
        return runExpand(n, in, out[0]);
    case Op::matMul:
        return runMatMul(n, in, out[0]);
    case Op::matMulInteger:
        return runMatMulInteger(n, in, out[0]);
    case Op::convInteger:
        return runConvInteger(n, in, out[0]);
    case Op::dequantizeLinear:
        return runDequantize(n, in, out[0]);
    case Op::dynamicQuantizeLinear:
        return runDynamicQuantize(n, in, out);
    case Op::identity:
        // Identity (and Dropout) passes the input's handle, sharing its buffer.
        out[0] = need(n, in, 0);
        return;
    case Op::attention:
        return runAttention(n, in, out[0]);
    case Op::branch:
    case Op::chain:
        break;
    }
    nodeFail(n, "cannot run here");
}

// DynamicQuantizeLinear has three outputs and every other operator one; the loader defines exactly
// this many output slots per node.
std::size_t outputCount(Op op) {
    return op == Op::dynamicQuantizeLinear ? 3 : 1;
}

// Takes the parsed data over without copying where the layout already fits.
Tensor fromTensorData(onnx::TensorData& t) {
    // Moves a parsed tensor's vector into a shared holder and wraps it when it already holds
    // exactly the shape's element count; otherwise it copies into a fresh tensor. float64 data is
    // never adopted, since the type check needs the float32 code, and int32 values arrive as int64
    // and are narrowed.
    const ElementType type = fromOnnx(t.dataType, "Tensor '" + t.name + "'");
    auto adopt = [&](auto& vec) {
        using V = std::remove_reference_t<decltype(vec)>;
        // Empty vectors are never adopted, so a zero-element constant goes through the copy path
        // and gets the non-null one-byte buffer that marks it as a value.
        if (static_cast<std::int64_t>(vec.size()) != checkedCount(t.dims) || vec.empty()) return Tensor();
        auto holder = std::make_shared<V>(std::move(vec));
        return Tensor::wrap(type, t.dims, holder, holder->data());
    };
    Tensor adopted;
    if (type == ElementType::float32 && t.dataType == static_cast<std::int32_t>(onnx::DataType::float32))
        adopted = adopt(t.floats);
    else if (type == ElementType::int64)
        adopted = adopt(t.ints);
    else if (type == ElementType::uint8 || type == ElementType::int8 || type == ElementType::boolean)
        adopted = adopt(t.bytes);
    if (adopted.raw()) return adopted;
    Tensor v(type, t.dims);
    switch (type) {
    case ElementType::float32:
        std::copy(t.floats.begin(), t.floats.end(), v.data<float>());
        break;
    case ElementType::int64:
        std::copy(t.ints.begin(), t.ints.end(), v.data<std::int64_t>());
        break;
    case ElementType::int32:
        std::transform(t.ints.begin(), t.ints.end(), v.data<std::int32_t>(),
                       [](std::int64_t x) { return static_cast<std::int32_t>(x); });
        break;
    default:
        // Raw 8-bit data must hold exactly one byte per element; any other count fails as damaged.
        if (static_cast<std::int64_t>(t.bytes.size()) != v.size())
            throw Error("Tensor '" + t.name + "' is damaged");
        std::memcpy(const_cast<void*>(v.raw()), t.bytes.data(), t.bytes.size());
    }
    return v;
}

// --- Loading ---

class Loader {
public:
    // Fills the network's Impl in place; one Loader is used for one model.
    explicit Loader(DynamicNetwork::Impl& impl) : impl_(impl) {}

    // Initializers become constant slots first, so an input with the same name is skipped as one
    // of them. Inputs must declare shapes; a symbolic or negative dimension becomes -1 (any).
    // Graph 0 is added before the nodes are built, so branch graphs get indices from 1. An output
    // with no declared element type is reported as float32.
    void load(onnx::Model& model) {
        Scope top;
        onnx::Graph& g = model.graph;
        for (auto& t : g.initializers)
            defineConst(top, t.name, fromTensorData(t));
        for (const auto& in : g.inputs) {
            if (top.names.count(in.name)) continue; // an initializer listed as an input
            DynamicNetwork::Port port;
            port.name = in.name;
            port.type = fromOnnx(in.elemType, "The model's input '" + in.name + "'");
            if (!in.hasShape) throw Error("The model's input '" + in.name + "' has no declared shape");
            for (const auto& d : in.dims)
                port.shape.push_back(d.symbol.empty() && d.value >= 0 ? d.value : -1);
            impl_.inputs.push_back(port);
            impl_.inputSlots.push_back(define(top, in.name));
        }
        impl_.graphs.emplace_back();
        buildGraph(g, top, 0);
        for (const auto& out : g.outputs) {
            const int slot = lookup(top, out.name);
            if (slot < 0) throw Error("The model's output '" + out.name + "' is computed by no node");
            DynamicNetwork::Port port;
            port.name = out.name;
            port.type = out.elemType ? fromOnnx(out.elemType, "The model's output '" + out.name + "'")
                                     : ElementType::float32;
            for (const auto& d : out.dims)
                port.shape.push_back(d.symbol.empty() && d.value >= 0 ? d.value : -1);
            impl_.outputs.push_back(port);
            impl_.outputSlots.push_back(slot);
        }
        // The order of the passes matters. fuse needs pending_ to recognise dequantised tables and
        // sets the transB that fuseAttention looks for. materialiseRead then makes the tables
        // still read as floats. The slot count and isConst are fixed before the nodes move between
        // graphs, and planReleases runs after the last rewrite because releases are tied to node
        // positions.
        fuse();
        fuseAttention();
        materialiseRead();
        // Every define added one entry to constants, so their count is the slot count.
        impl_.slotCount = impl_.constants.size();
        impl_.isConst.resize(impl_.slotCount);
        for (std::size_t s = 0; s < impl_.slotCount; ++s)
            impl_.isConst[s] = impl_.constants[s].valid() && impl_.constants[s].raw() != nullptr;
        sinkIntoBranches();
        fuseLayerNorms();
        fuseChains();
        planReleases();
        dropUnread();
        // Only node inputs count here, not graph outputs; runGraph uses this to see which MatMul
        // results no node reads.
        impl_.readByNode.assign(impl_.slotCount, false);
        for (const auto& graph : impl_.graphs)
            for (const auto& n : graph.nodes)
                for (int slot : n.in)
                    if (slot >= 0) impl_.readByNode[static_cast<std::size_t>(slot)] = true;
    }

private:
    // Names visible in one graph body; parent links a branch to the enclosing graph's names for
    // lookup.
    struct Scope {
        std::unordered_map<std::string, int> names;
        Scope* parent = nullptr;
        std::vector<int> captured; // outer slots read inside (for the If node's liveness)
    };

    // Every definition takes a new slot, even for a name seen before; an inner definition shadows
    // an outer one, and slotsByName keeps all slots of a name for run() to search.
    int define(Scope& scope, const std::string& name) {
        if (name.empty()) throw Error("A value without a name");
        const int slot = static_cast<int>(impl_.constants.size());
        impl_.constants.emplace_back();
        scope.names[name] = slot;
        impl_.slotsByName[name].push_back(slot);
        return slot;
    }
    int defineConst(Scope& scope, const std::string& name, Tensor t) {
        const int slot = define(scope, name);
        impl_.constants[static_cast<std::size_t>(slot)] = std::move(t);
        return slot;
    }
    // A dequantised table still pending counts as constant though its slot holds no tensor yet.
    bool isConstSlot(int slot) const {
        return slot >= 0 &&
               (impl_.constants[static_cast<std::size_t>(slot)].raw() != nullptr || pending_.count(slot));
    }
    // A constant's value, dequantising a pending table on first use.
    const Tensor& constantAt(int slot) {
        if (const auto it = pending_.find(slot); it != pending_.end()) {
            const auto& [bytes, scale, zero] = it->second;
            Tensor t(ElementType::float32, bytes.shape());
            auto convert = [&, scale = scale, zero = zero](const auto* p) {
                for (std::int64_t i = 0; i < bytes.size(); ++i)
                    t.data<float>()[i] = static_cast<float>(static_cast<std::int32_t>(p[i]) - zero) * scale;
            };
            if (bytes.type() == ElementType::int8)
                convert(bytes.data<std::int8_t>());
            else
                convert(bytes.data<std::uint8_t>());
            impl_.constants[static_cast<std::size_t>(slot)] = std::move(t);
            pending_.erase(it);
        }
        return impl_.constants[static_cast<std::size_t>(slot)];
    }
    // Pending tables some node still reads as floats are made now; the others never are.
    void materialiseRead() {
        std::vector<int> read;
        for (const auto& g : impl_.graphs) {
            for (const auto& n : g.nodes)
                read.insert(read.end(), n.in.begin(), n.in.end());
            read.insert(read.end(), g.outputs.begin(), g.outputs.end());
        }
        read.insert(read.end(), impl_.outputSlots.begin(), impl_.outputSlots.end());
        for (int s : read)
            if (s >= 0 && pending_.count(s)) constantAt(s);
        pending_.clear();
    }
    // Searches outward through the scopes. A name found in an outer scope is recorded as captured
    // in every scope between, so each enclosing If lists the slot as an input. Returns -1 when no
    // scope defines the name.
    int lookup(Scope& scope, const std::string& name) {
        for (Scope* s = &scope; s; s = s->parent) {
            const auto it = s->names.find(name);
            if (it == s->names.end()) continue;
            // Record the capture in every scope between the use and the definition.
            for (Scope* c = &scope; c != s; c = c->parent)
                c->captured.push_back(it->second);
            return it->second;
        }
        return -1;
    }

    // Turns one parsed node into a Node: the domain must be empty or ai.onnx, the operator must be
    // in opNames, and each named input must already be defined. Empty input names become -1.
    Node prepare(const onnx::Node& on, Scope& scope) {
        Node n;
        n.name = on.name;
        n.opType = on.opType;
        if (!on.domain.empty() && on.domain != "ai.onnx")
            throw Error("Node '" + on.name + "': operator " + on.domain + "." + on.opType +
                        " is not supported");
        const auto it = opNames().find(on.opType);
        if (it == opNames().end())
            throw Error("Node '" + on.name + "': operator " + on.opType + " is not supported");
        n.op = it->second;
        for (std::size_t k = 0; k < on.inputs.size(); ++k) {
            if (on.inputs[k].empty()) {
                n.in.push_back(-1);
                continue;
            }
            const int slot = lookup(scope, on.inputs[k]);
            if (slot < 0) nodeFail(n, "uses '" + on.inputs[k] + "', which no earlier node computes");
            n.in.push_back(slot);
        }
        auto attr = [&](const char* name) { return on.attribute(name); };
        switch (n.op) {
        case Op::concat:
        case Op::gather:
            n.axis = attr("axis") ? attr("axis")->i : 0;
            break;
        case Op::softmax:
            // Softmax's axis defaults to 1, as in the opsets before 13.
            n.axis = attr("axis") ? attr("axis")->i : 1;
            break;
        case Op::reduceMean:
        case Op::squeeze:
        case Op::unsqueeze:
            if (const auto* a = attr("axes")) {
                n.ints = a->ints;
                n.hasAxes = true;
            }
            if (n.op == Op::unsqueeze && !n.hasAxes) nodeFail(n, "has no axes");
            // keepdims defaults to true; it is read for Squeeze and Unsqueeze too, where it has no
            // effect.
            n.keepDims = !attr("keepdims") || attr("keepdims")->i != 0;
            break;
        case Op::transpose:
            if (const auto* a = attr("perm")) n.ints = a->ints;
            break;
        case Op::cast:
            if (!attr("to")) nodeFail(n, "has no target type");
            n.to = fromOnnx(static_cast<std::int32_t>(attr("to")->i), "Node '" + on.name + "'");
            break;
        case Op::constantOfShape:
            if (const auto* a = attr("value"); a && !a->tensors.empty()) {
                // const_cast because fromTensorData may move the attribute's data out rather than
                // copy it.
                n.value = fromTensorData(const_cast<onnx::TensorData&>(a->tensors[0]));
                if (n.value.size() != 1) nodeFail(n, "fills with more than one value");
            } else {
                n.value = Tensor(ElementType::float32, {1});
                n.value.data<float>()[0] = 0;
            }
            break;
        case Op::convInteger:
            if (const auto* a = attr("pads")) n.ints = a->ints;
            if (const auto* a = attr("strides")) n.strides = a->ints;
            // Only one group and no dilation are accepted, since runConvInteger handles neither.
            if (const auto* a = attr("group"); a && a->i != 1) nodeFail(n, "supports one group only");
            if (const auto* a = attr("dilations"))
                for (auto d : a->ints)
                    if (d != 1) nodeFail(n, "supports no dilation");
            break;
        default:
            break;
        }
        return n;
    }

    // Builds one graph body in order. Constant nodes become slots with no node. An If builds its
    // branches first. A node whose inputs are all constants is evaluated now. An integer product
    // with constant weights has them packed. Every other node gets its output slots and joins
    // graph `index`.
    void buildGraph(const onnx::Graph& g, Scope& scope, int index) {
        for (const auto& on : g.nodes) {
            if (on.opType == "Constant" && (on.domain.empty() || on.domain == "ai.onnx")) {
                constantNode(on, scope);
                continue;
            }
            Node n = prepare(on, scope);
            // Counted before folding, so nodeCount includes folded and If nodes but not Constant
            // ones.
            ++impl_.nodes;
            if (n.op == Op::branch) {
                branchNode(on, n, scope);
                // The If's output slots are defined only after its branches are built, so the
                // branches cannot see them.
                n.out.clear();
                for (const auto& name : on.outputs)
                    n.out.push_back(define(scope, name));
                impl_.graphs[static_cast<std::size_t>(index)].nodes.push_back(std::move(n));
                continue;
            }
            // A node with no inputs at all also counts as foldable, since all_of over an empty
            // range is true.
            const bool foldable =
                std::all_of(n.in.begin(), n.in.end(), [&](int s) { return s < 0 || isConstSlot(s); });
            if (foldable) {
                fold(on, n, scope);
                continue;
            }
            // Packing needs the weights and their zero point to be constants; clearing input 2
            // stops the node from reading the byte matrix, so dropUnread can release it once
            // nothing else reads it.
            if (n.op == Op::matMulInteger && n.in.size() > 1 && isConstSlot(n.in[1]) &&
                (n.in.size() < 4 || n.in[3] < 0 || isConstSlot(n.in[3]))) {
                n.packed = packed(n, 1, n.in.size() > 3 ? n.in[3] : -1, false);
                n.in[1] = -1;
            }
            if (n.op == Op::convInteger && n.in.size() > 1 && isConstSlot(n.in[1]) &&
                (n.in.size() < 4 || n.in[3] < 0 || isConstSlot(n.in[3]))) {
                n.packed = packed(n, 1, n.in.size() > 3 ? n.in[3] : -1, true);
                // Saved before the weight slot is cleared, for runConvInteger's shape checks.
                n.weightShape = impl_.constants[static_cast<std::size_t>(n.in[1])].shape();
                n.in[1] = -1;
            }
            // Only outputCount outputs are defined; for example Dropout's optional mask never gets
            // a slot, so a node naming it fails at lookup. Unnamed outputs get a name made from
            // the node's name.
            for (std::size_t k = 0; k < outputCount(n.op); ++k)
                n.out.push_back(k < on.outputs.size() && !on.outputs[k].empty()
                                    ? define(scope, on.outputs[k])
                                    : define(scope, on.name + "/unused" + std::to_string(k)));
            impl_.graphs[static_cast<std::size_t>(index)].nodes.push_back(std::move(n));
        }
    }

    // The last readable value attribute wins; a Constant with none of the forms read here fails.
    void constantNode(const onnx::Node& on, Scope& scope) {
        if (on.outputs.empty()) throw Error("Node '" + on.name + "' (Constant) has no output");
        Tensor t;
        for (const auto& a : on.attributes) {
            if (a.name == "value" && !a.tensors.empty()) {
                t = fromTensorData(const_cast<onnx::TensorData&>(a.tensors[0]));
            } else if (a.name == "value_float") {
                t = Tensor(ElementType::float32, {});
                t.data<float>()[0] = a.f;
            } else if (a.name == "value_int") {
                t = Tensor(ElementType::int64, {});
                t.data<std::int64_t>()[0] = a.i;
            } else if (a.name == "value_ints") {
                t = Tensor::int64s({static_cast<std::int64_t>(a.ints.size())}, a.ints);
            } else if (a.name == "value_floats") {
                t = Tensor::floats({static_cast<std::int64_t>(a.floats.size())}, a.floats);
            }
        }
        if (!t.valid() || !t.raw()) throw Error("Node '" + on.name + "' (Constant) has no value it can read");
        defineConst(scope, on.outputs[0], std::move(t));
    }

    // Each branch gets its own graph index and a Scope whose parent is the enclosing one. Branch
    // initializers become constants there, and every branch must have as many outputs as the If.
    void branchNode(const onnx::Node& on, Node& n, Scope& scope) {
        if (n.in.size() != 1) nodeFail(n, "needs one condition");
        const onnx::Attribute* thenA = on.attribute("then_branch");
        const onnx::Attribute* elseA = on.attribute("else_branch");
        if (!thenA || !thenA->graph || !elseA || !elseA->graph) nodeFail(n, "misses a branch");
        for (const auto* g : {thenA->graph.get(), elseA->graph.get()}) {
            if (g->outputs.size() != on.outputs.size())
                nodeFail(n, "has a branch with " + std::to_string(g->outputs.size()) + " outputs for " +
                                std::to_string(on.outputs.size()));
            Scope inner;
            inner.parent = &scope;
            const int index = static_cast<int>(impl_.graphs.size());
            impl_.graphs.emplace_back();
            // The model is this loader's own: its branch data moves into the network too.
            for (auto& t : const_cast<onnx::Graph*>(g)->initializers)
                defineConst(inner, t.name, fromTensorData(t));
            buildGraph(*g, inner, index);
            std::vector<int> outs;
            for (const auto& o : g->outputs) {
                const int slot = lookup(inner, o.name);
                if (slot < 0) nodeFail(n, "has a branch output '" + o.name + "' that no node computes");
                outs.push_back(slot);
            }
            impl_.graphs[static_cast<std::size_t>(index)].outputs = std::move(outs);
            (g == thenA->graph.get() ? n.thenGraph : n.elseGraph) = index;
            // The branch's reads of outer values are reads by this node.
            for (int s : inner.captured)
                if (std::find(n.in.begin(), n.in.end(), s) == n.in.end()) n.in.push_back(s);
        }
    }

    // Evaluates a node whose inputs are all constants; equal work met again (the same weights in both
    // branches) shares the first result, so a big folded table exists once.
    void fold(const onnx::Node& on, Node& n, Scope& scope) {
        // A dequantised 8-bit matrix is left pending: a MatMul reading it reads the bytes instead, so the
        // float table is only made if something else needs it.
        if (n.op == Op::dequantizeLinear && n.in.size() >= 2 && n.in[0] >= 0 && n.in[1] >= 0 &&
            !on.outputs.empty() && !pending_.count(n.in[0])) {
            const Tensor& x = impl_.constants[static_cast<std::size_t>(n.in[0])];
            const Tensor& scale = constantAt(n.in[1]);
            if ((x.type() == ElementType::uint8 || x.type() == ElementType::int8) && x.shape().size() == 2 &&
                scale.type() == ElementType::float32 && scale.size() == 1) {
                const Tensor* zero = n.in.size() > 2 && n.in[2] >= 0 ? &constantAt(n.in[2]) : nullptr;
                const int slot = define(scope, on.outputs[0]);
                pending_[slot] = {x, scale.data<float>()[0], scalarZero(n, zero)};
                return;
            }
        }
        // The cache key holds the operator, every attribute, and for each input its buffer
        // address, shape and type. The shape is needed because Reshape views share one address.
        // Tensor attributes enter only by the attribute's address, so two of them never match.
        std::string key = on.opType;
        auto append = [&](std::string_view part) { key.append(part).push_back('|'); };
        for (const auto& a : on.attributes) {
            append(a.name);
            append(std::to_string(a.i));
            append(std::to_string(a.f));
            for (auto x : a.ints)
                append(std::to_string(x));
            if (!a.tensors.empty()) append(std::to_string(reinterpret_cast<std::uintptr_t>(&a)));
        }
        std::vector<const Tensor*> ins;
        for (int s : n.in) {
            if (s < 0) {
                ins.push_back(nullptr);
                append("-");
                continue;
            }
            const Tensor& t = constantAt(s);
            ins.push_back(&t);
            append(std::to_string(reinterpret_cast<std::uintptr_t>(t.raw())));
            append(shapeText(t.shape()));
            append(elementTypeName(t.type()));
        }
        std::vector<Tensor> outs(outputCount(n.op));
        // A cached result is shared as tensor handles, not copied, so both definitions point to
        // one buffer.
        if (const auto it = folded_.find(key); it != folded_.end()) {
            outs = it->second;
        } else {
            runNode(n, ins, outs);
            // Views of constants (Reshape) share the buffer; fresh results keep their own.
            folded_[key] = outs;
        }
        for (std::size_t k = 0; k < outs.size() && k < on.outputs.size(); ++k)
            if (!on.outputs[k].empty()) defineConst(scope, on.outputs[k], std::move(outs[k]));
    }

    // Packs the constant weights of an integer product once for each (weights address, zero point,
    // conv) triple, so the same weights read by several nodes, in both branches for example, share
    // one packed copy.
    std::shared_ptr<const detail::quant::PackedInt8> packed(const Node& n, int weightIndex, int zeroSlot,
                                                            bool conv) {
        const Tensor& w =
            impl_.constants[static_cast<std::size_t>(n.in[static_cast<std::size_t>(weightIndex)])];
        const Tensor* z = zeroSlot >= 0 ? &impl_.constants[static_cast<std::size_t>(zeroSlot)] : nullptr;
        const std::int32_t zero = scalarZero(n, z);
        const auto key = std::make_tuple(w.raw(), zero, conv);
        if (const auto it = packs_.find(key); it != packs_.end()) return it->second;
        std::shared_ptr<const detail::quant::PackedInt8> p;
        if (!conv) {
            p = packMatrix(n, w, zero);
        } else {
            // Convolution weights are [filters, channels, kernel] and are packed as a
            // (channels·kernel) × filters matrix read straight from their filter-major bytes.
            if (w.shape().size() != 3) nodeFail(n, "supports 1-D convolutions only");
            const std::int64_t depth = w.shape()[1] * w.shape()[2];
            if (w.type() != ElementType::int8 && w.type() != ElementType::uint8)
                nodeFail(n, "needs 8-bit weights");
            p = std::make_shared<const detail::quant::PackedInt8>(
                detail::quant::packInt8(static_cast<const std::uint8_t*>(w.raw()),
                                        w.type() == ElementType::int8, depth, w.shape()[0], 1, depth, zero));
        }
        packs_[key] = p;
        return p;
    }

    // Each graph frees a value it defines once its last reader in that graph has run.
    void planReleases() {
        for (auto& g : impl_.graphs) {
            std::unordered_map<int, std::size_t> last;
            for (std::size_t i = 0; i < g.nodes.size(); ++i) {
                for (int s : g.nodes[i].out)
                    last.emplace(s, i);
                for (int s : g.nodes[i].in)
                    if (s >= 0) last[s] = i;
            }
            for (int s : g.outputs)
                last.erase(s);
            for (const auto& [slot, i] : last)
                if (!isConstSlot(slot)) g.nodes[i].release.push_back(slot);
        }
        // Outer values are freed by the graph that defines them (captures count as reads of the If).
        for (auto& g : impl_.graphs) {
            // Second pass: a graph may release only the slots its own nodes define (plus the model
            // inputs, for graph 0); captured outer values are left to the graph that defines them.
            std::vector<bool> mine(impl_.constants.size(), false);
            for (const auto& n : g.nodes)
                for (int s : n.out)
                    mine[static_cast<std::size_t>(s)] = true;
            for (std::size_t s : std::vector<std::size_t>(impl_.inputSlots.begin(), impl_.inputSlots.end()))
                if (&g == &impl_.graphs[0]) mine[s] = true;
            for (auto& n : g.nodes)
                std::erase_if(n.release, [&](int s) { return !mine[static_cast<std::size_t>(s)]; });
        }
    }

    // Constants no node reads (a weight table only used to fold another) are let go.
    void dropUnread() {
        // Marks every slot read by a node, by a graph's outputs or by the model's outputs;
        // constants not marked lose their tensor and their constant flag.
        std::vector<bool> read(impl_.constants.size(), false);
        for (const auto& g : impl_.graphs) {
            for (const auto& n : g.nodes)
                for (int s : n.in)
                    if (s >= 0) read[static_cast<std::size_t>(s)] = true;
            for (int s : g.outputs)
                read[static_cast<std::size_t>(s)] = true;
        }
        for (int s : impl_.outputSlots)
            read[static_cast<std::size_t>(s)] = true;
        // A dropped slot keeps its name; asking for it is answered as "not computed".
        for (std::size_t s = 0; s < impl_.constants.size(); ++s)
            if (!read[s] && impl_.isConst[s]) {
                impl_.constants[s] = Tensor();
                impl_.isConst[s] = false;
            }
    }

    // Graph rewrites that save work without changing results: a Transpose of B's last two axes runs inside
    // the MatMul that reads it, and a float MatMul by a dequantised 8-bit constant reads the bytes.
    void fuse() {
        // Counts readers across all graphs and outputs, so a transpose is folded away only when
        // its result has no other reader anywhere.
        std::unordered_map<int, int> readers;
        for (const auto& g : impl_.graphs) {
            for (const auto& n : g.nodes)
                for (int s : n.in)
                    if (s >= 0) ++readers[s];
            for (int s : g.outputs)
                ++readers[s];
        }
        for (int s : impl_.outputSlots)
            ++readers[s];
        for (auto& g : impl_.graphs) {
            std::unordered_map<int, std::size_t> producer;
            for (std::size_t i = 0; i < g.nodes.size(); ++i)
                for (int s : g.nodes[i].out)
                    producer[s] = i;
            std::vector<bool> dead(g.nodes.size(), false);
            for (auto& n : g.nodes) {
                if (n.op != Op::matMul || n.in.size() != 2 || n.in[1] < 0) continue;
                const int b = n.in[1];
                // A constant B is left alone unless it is a pending dequantised table. Such a B is
                // packed once per (bytes, scale, zero) triple, and the MatMul keeps only its A
                // input.
                if (isConstSlot(b)) {
                    const auto it = pending_.find(b);
                    if (it == pending_.end()) continue;
                    const auto& [bytes, scale, zero] = it->second;
                    auto& packed = tables_[{bytes.raw(), scale, zero}];
                    if (!packed)
                        packed = std::make_shared<const detail::quant::PackedDequant>(
                            detail::quant::packDequant(static_cast<const std::uint8_t*>(bytes.raw()),
                                                       bytes.type() == ElementType::int8, bytes.shape()[0],
                                                       bytes.shape()[1], scale, zero));
                    n.dequantB = packed;
                    n.in.resize(1);
                    continue;
                }
                const auto p = producer.find(b);
                if (p == producer.end() || readers[b] != 1) continue;
                const Node& t = g.nodes[p->second];
                const std::size_t rank = t.ints.size();
                // The transpose must keep every axis but the last two and swap those; a Transpose
                // without perm has no ints and is not fused. For example [0,2,1] fuses and [1,0,2]
                // does not.
                bool swapsLastTwo = t.op == Op::transpose && rank >= 2 && t.in.size() == 1;
                for (std::size_t k = 0; swapsLastTwo && k + 2 < rank; ++k)
                    swapsLastTwo = t.ints[k] == static_cast<std::int64_t>(k);
                if (!swapsLastTwo || t.ints[rank - 2] != static_cast<std::int64_t>(rank - 1) ||
                    t.ints[rank - 1] != static_cast<std::int64_t>(rank - 2))
                    continue;
                // The MatMul reads the transpose's input and the transpose node is removed; its
                // output slot then has no producer.
                n.in[1] = t.in[0];
                n.transB = true;
                dead[p->second] = true;
            }
            std::vector<Node> kept;
            for (std::size_t i = 0; i < g.nodes.size(); ++i)
                if (!dead[i]) kept.push_back(std::move(g.nodes[i]));
            g.nodes = std::move(kept);
        }
    }

    // MatMul(Q, Kᵀ) → Softmax over the last axis → MatMul(·, V) becomes one attention node reading Q, K, V
    // (and the probabilities, used only if a caller asked for them; the first two nodes then run only then).
    void fuseAttention() {
        // Reader counts over node inputs only, used to check that the scores feed the softmax
        // alone.
        std::unordered_map<int, int> readers;
        for (const auto& g : impl_.graphs)
            for (const auto& n : g.nodes)
                for (int s : n.in)
                    if (s >= 0) ++readers[s];
        for (auto& g : impl_.graphs) {
            std::unordered_map<int, std::size_t> producer;
            for (std::size_t i = 0; i < g.nodes.size(); ++i)
                for (int s : g.nodes[i].out)
                    producer[s] = i;
            for (auto& n : g.nodes) {
                // The second MatMul must have a computed A and a plain float B; its A is the
                // probabilities, possibly through reshapes.
                if (n.op != Op::matMul || n.transB || n.dequantB || n.in.size() != 2 || n.in[0] < 0) continue;
                // Back from the probabilities through reshapes (views that expose them); their shapes are
                // small integer work the attention node reads to check its layout.
                std::vector<int> specs;
                auto ps = producer.find(n.in[0]);
                while (ps != producer.end() && g.nodes[ps->second].op == Op::reshape &&
                       g.nodes[ps->second].in.size() == 2) {
                    // Reshape shape inputs are collected by inserting at the front, so they end in
                    // the order the reshapes ran.
                    specs.insert(specs.begin(), g.nodes[ps->second].in[1]);
                    ps = producer.find(g.nodes[ps->second].in[0]);
                }
                if (ps == producer.end() || g.nodes[ps->second].op != Op::softmax) continue;
                const Node& soft = g.nodes[ps->second];
                const auto pm = producer.find(soft.in.empty() ? -1 : soft.in[0]);
                if (pm == producer.end() || readers[soft.in[0]] != 1) continue;
                const Node& scores = g.nodes[pm->second];
                if (scores.op != Op::matMul || !scores.transB || scores.in.size() != 2) continue;
                // The second MatMul is rewritten in place as the attention node, so its output
                // slot is unchanged. The scores MatMul and the softmax stay in the graph, and
                // markNeeded runs them only when their values are wanted.
                n.op = Op::attention;
                n.axis = soft.axis;
                n.in = {scores.in[0], scores.in[1], n.in[1], n.in[0]};
                n.in.insert(n.in.end(), specs.begin(), specs.end());
            }
        }
    }
    // Work before an If whose results only one branch reads moves into that branch, so the other branch's
    // calls skip it (the decoder quantises the encoder output on every call, but only its first call reads
    // it).
    void sinkIntoBranches() {
        // Repeats until nothing moves, restarting the scan after each move because indices shift.
        // Nodes nearest the If move first and each later one goes in front of them, so the branch
        // keeps their graph order. The If drops the moved node's outputs from its inputs and gains
        // the node's inputs.
        for (std::size_t gi = 0; gi < impl_.graphs.size(); ++gi) {
            bool moved = true;
            while (moved) {
                moved = false;
                auto& g = impl_.graphs[gi];
                for (std::size_t i = 0; i < g.nodes.size() && !moved; ++i) {
                    if (g.nodes[i].op != Op::branch) continue;
                    // Earlier If nodes are not moved; only plain nodes before this If are
                    // candidates.
                    for (std::size_t j = i; j-- > 0 && !moved;) {
                        if (g.nodes[j].op == Op::branch) continue;
                        const int target = soleBranchReading(g, i, g.nodes[j]);
                        if (target < 0) continue;
                        Node x = std::move(g.nodes[j]);
                        Node& branch = g.nodes[i];
                        std::erase_if(branch.in, [&](int s) {
                            return std::find(x.out.begin(), x.out.end(), s) != x.out.end();
                        });
                        for (int s : x.in)
                            if (s >= 0 && std::find(branch.in.begin(), branch.in.end(), s) == branch.in.end())
                                branch.in.push_back(s);
                        auto& inner = impl_.graphs[static_cast<std::size_t>(target)].nodes;
                        inner.insert(inner.begin(), std::move(x));
                        g.nodes.erase(g.nodes.begin() + static_cast<std::ptrdiff_t>(j));
                        moved = true;
                    }
                }
            }
        }
    }

    // x − mean(x) → squared → mean → + ε → √ → deviation ÷ it → · γ → + β, each inner value read by the next
    // steps alone, becomes one layer-norm chain node (the nodes kept, to run one by one when a caller asks
    // for an inner value).
    // The fused node's inputs and each member's operands: an earlier member's value where one produced
    // it, else the fused node's input (added once).
    static void wireChain(const Subgraph& g, const std::vector<std::size_t>& members, Node& fused,
                          Chain& chain) {
        // Maps each member's output slot to its position. An operand made by an earlier member is
        // that position; any other slot is added once to the fused node's inputs and coded −1 −
        // index. For example Mul(a,b) then Add(t,c) gives operands [[-1,-2],[0,-3]] and inputs
        // [a,b,c].
        std::unordered_map<int, int> produced; // slot → member
        for (std::size_t m = 0; m < members.size(); ++m) {
            const Node& n = g.nodes[members[m]];
            std::vector<int> ops;
            for (int slot : n.in) {
                if (const auto p = produced.find(slot); p != produced.end()) {
                    ops.push_back(p->second);
                    continue;
                }
                auto e = std::find(fused.in.begin(), fused.in.end(), slot);
                if (e == fused.in.end()) e = fused.in.insert(fused.in.end(), slot);
                ops.push_back(-1 - static_cast<int>(e - fused.in.begin()));
            }
            produced[n.out[0]] = static_cast<int>(m);
            chain.operands.push_back(std::move(ops));
        }
    }

    // Each group of member nodes (in graph order) becomes one chain node in its last member's place; the
    // members are kept inside it.
    static void replaceWithChains(Subgraph& g, const std::vector<std::vector<std::size_t>>& groups,
                                  bool layerNorm) {
        // The fused node takes the last member's place, name and outputs; every input it takes
        // from outside is made before that place, so graph order stays valid. The other members
        // are removed from the graph and kept inside the chain.
        if (groups.empty()) return;
        std::vector<bool> dead(g.nodes.size(), false);
        for (const auto& members : groups) {
            auto chain = std::make_shared<Chain>();
            chain->layerNorm = layerNorm;
            Node fused;
            fused.op = Op::chain;
            if (layerNorm) {
                fused.opType = "LayerNorm";
            } else {
                fused.opType = "Chain(";
                for (std::size_t m = 0; m < members.size(); ++m)
                    fused.opType += (m ? "+" : "") + g.nodes[members[m]].opType;
                fused.opType += ")";
            }
            wireChain(g, members, fused, *chain);
            fused.name = g.nodes[members.back()].name;
            fused.out = g.nodes[members.back()].out;
            for (std::size_t m : members) {
                chain->nodes.push_back(std::move(g.nodes[m]));
                dead[m] = true;
            }
            fused.chain = std::move(chain);
            dead[members.back()] = false;
            g.nodes[members.back()] = std::move(fused);
        }
        std::vector<Node> kept;
        for (std::size_t i = 0; i < g.nodes.size(); ++i)
            if (!dead[i]) kept.push_back(std::move(g.nodes[i]));
        g.nodes = std::move(kept);
    }

    // The +1000 weight makes a value that is a graph or model output fail every "one reader" test,
    // so it is never hidden inside a chain.
    void fuseLayerNorms() {
        std::unordered_map<int, int> readers;
        for (const auto& g : impl_.graphs) {
            for (const auto& n : g.nodes)
                for (int s : n.in)
                    if (s >= 0) ++readers[s];
            for (int s : g.outputs)
                readers[s] += 1000;
        }
        for (int s : impl_.outputSlots)
            readers[s] += 1000;
        auto constant = [&](int slot) { return slot >= 0 && isConstSlot(slot); };
        for (auto& g : impl_.graphs) {
            // The node after `from` that reads `slot`, when it is of type `op` with `arity` inputs.
            auto next = [&](std::size_t from, int slot, Op op, std::size_t arity) -> std::size_t {
                for (std::size_t k = from + 1; k < g.nodes.size(); ++k) {
                    const Node& n = g.nodes[k];
                    if (std::find(n.in.begin(), n.in.end(), slot) == n.in.end()) continue;
                    return n.op == op && n.in.size() == arity && n.out.size() == 1 ? k : g.nodes.size();
                }
                return g.nodes.size();
            };
            const std::size_t none = g.nodes.size();
            std::vector<std::vector<std::size_t>> found;
            std::vector<bool> taken(g.nodes.size(), false);
            for (std::size_t i = 0; i < g.nodes.size(); ++i) {
                const Node& mean = g.nodes[i];
                auto lastAxisMean = [](const Node& n) {
                    return n.op == Op::reduceMean && n.in.size() == 1 && n.out.size() == 1 && n.keepDims &&
                           n.hasAxes && n.ints.size() == 1;
                };
                // The first mean must have its single reader, the Sub, and keepdims, so its result
                // broadcasts back over the row.
                if (taken[i] || !lastAxisMean(mean) || mean.in[0] < 0 || readers[mean.out[0]] != 1) continue;
                const int x = mean.in[0];
                const std::size_t sub = next(i, mean.out[0], Op::sub, 2);
                if (sub == none || g.nodes[sub].in != std::vector<int>{x, mean.out[0]}) continue;
                const int d = g.nodes[sub].out[0];
                // The deviation is read exactly twice: by the Pow and by the Div.
                if (readers[d] != 2) continue;
                const std::size_t pow = next(sub, d, Op::pow, 2);
                if (pow == none || g.nodes[pow].in[0] != d || !constant(g.nodes[pow].in[1])) continue;
                const Tensor& two = impl_.constants[static_cast<std::size_t>(g.nodes[pow].in[1])];
                if (two.type() != ElementType::float32 || two.size() != 1 || two.data<float>()[0] != 2.0f)
                    continue;
                const int squares = g.nodes[pow].out[0];
                std::size_t variance = none;
                // The first reader of the squares must be a mean over the same axes; any other
                // reader sets a sentinel above `none`, which fails the check below.
                for (std::size_t k = pow + 1; k < g.nodes.size() && variance == none; ++k)
                    if (std::find(g.nodes[k].in.begin(), g.nodes[k].in.end(), squares) != g.nodes[k].in.end())
                        variance =
                            lastAxisMean(g.nodes[k]) && g.nodes[k].ints == mean.ints ? k : g.nodes.size() + 1;
                if (variance >= none || readers[squares] != 1 || readers[g.nodes[variance].out[0]] != 1)
                    continue;
                const std::size_t eps = next(variance, g.nodes[variance].out[0], Op::add, 2);
                if (eps == none || g.nodes[eps].in[0] != g.nodes[variance].out[0] ||
                    readers[g.nodes[eps].out[0]] != 1)
                    continue;
                const std::size_t root = next(eps, g.nodes[eps].out[0], Op::sqrt, 1);
                if (root == none || readers[g.nodes[root].out[0]] != 1) continue;
                const std::size_t div = next(root, g.nodes[root].out[0], Op::div, 2);
                if (div == none || g.nodes[div].in != std::vector<int>{d, g.nodes[root].out[0]} ||
                    readers[g.nodes[div].out[0]] != 1)
                    continue;
                const std::size_t scale = next(div, g.nodes[div].out[0], Op::mul, 2);
                if (scale == none || g.nodes[scale].in[0] != g.nodes[div].out[0] ||
                    readers[g.nodes[scale].out[0]] != 1)
                    continue;
                const std::size_t shift = next(scale, g.nodes[scale].out[0], Op::add, 2);
                if (shift == none || g.nodes[shift].in[0] != g.nodes[scale].out[0]) continue;
                // Members are recorded in increasing node order, the order runLayerNorm indexes
                // them by.
                found.push_back({i, sub, pow, variance, eps, root, div, scale, shift});
                for (std::size_t m : found.back())
                    taken[m] = true;
            }
            replaceWithChains(g, found, true);
        }
    }

    // Runs of element-wise nodes whose inner values only the run reads become one chain node, placed where
    // its last node was (its other inputs are all made before that).
    void fuseChains() {
        // Element-wise nodes a chain can hold: binary arithmetic with both inputs present, Erf,
        // Sqrt, and a Cast to float32.
        auto elementwise = [](const Node& n) {
            switch (n.op) {
            case Op::add:
            case Op::sub:
            case Op::mul:
            case Op::div:
            case Op::pow:
                return n.in.size() == 2 && n.out.size() == 1 && n.in[0] >= 0 && n.in[1] >= 0;
            case Op::erf:
            case Op::sqrt:
                return n.in.size() == 1 && n.out.size() == 1 && n.in[0] >= 0;
            case Op::cast:
                return n.in.size() == 1 && n.out.size() == 1 && n.in[0] >= 0 && n.to == ElementType::float32;
            default:
                return false;
            }
        };
        std::unordered_map<int, int> readers;
        for (const auto& g : impl_.graphs) {
            for (const auto& n : g.nodes)
                for (int s : n.in)
                    if (s >= 0) ++readers[s];
            for (int s : g.outputs)
                readers[s] += 1000; // a graph's result is never inner
        }
        for (int s : impl_.outputSlots)
            readers[s] += 1000;
        for (auto& g : impl_.graphs) {
            std::vector<bool> taken(g.nodes.size(), false);
            std::vector<std::vector<std::size_t>> chains;
            for (std::size_t i = 0; i < g.nodes.size(); ++i) {
                if (taken[i] || !elementwise(g.nodes[i])) continue;
                // Starts a run at each free element-wise node and follows the first later reader
                // of the last member while that reader is a free element-wise node.
                std::vector<std::size_t> members = {i};
                // Follow the last member's first reader while it is element-wise.
                while (true) {
                    const int o = g.nodes[members.back()].out[0];
                    std::size_t next = g.nodes.size();
                    for (std::size_t k = members.back() + 1; k < g.nodes.size() && next == g.nodes.size();
                         ++k)
                        if (std::find(g.nodes[k].in.begin(), g.nodes[k].in.end(), o) != g.nodes[k].in.end())
                            next = k;
                    if (next == g.nodes.size() || taken[next] || !elementwise(g.nodes[next])) break;
                    members.push_back(next);
                }
                // Drop members from the end until every inner value is read by members alone.
                auto closed = [&] {
                    for (std::size_t m = 0; m + 1 < members.size(); ++m) {
                        const int o = g.nodes[members[m]].out[0];
                        int inside = 0;
                        for (std::size_t r : members)
                            inside +=
                                static_cast<int>(std::count(g.nodes[r].in.begin(), g.nodes[r].in.end(), o));
                        if (inside != readers[o]) return false;
                    }
                    return true;
                };
                while (members.size() >= 2 && !closed())
                    members.pop_back();
                // A chain needs at least two members.
                if (members.size() < 2) continue;
                for (std::size_t m : members)
                    taken[m] = true;
                chains.push_back(std::move(members));
            }
            // Nodes that only feed a chain join it too (an int32 product's Cast, when the chain began at the
            // product of the two scales, which comes first); members stay in graph order.
            for (auto& members : chains) {
                for (bool grew = true; grew;) {
                    grew = false;
                    // Scans back from the chain's last member for a free element-wise node whose
                    // every reader is a member; such a node joins in sorted position, and the scan
                    // restarts until nothing joins.
                    for (std::size_t i = members.back(); i-- > 0 && !grew;) {
                        if (taken[i] || !elementwise(g.nodes[i])) continue;
                        const int o = g.nodes[i].out[0];
                        int inside = 0;
                        for (std::size_t r : members)
                            inside +=
                                static_cast<int>(std::count(g.nodes[r].in.begin(), g.nodes[r].in.end(), o));
                        if (inside == 0 || inside != readers[o]) continue;
                        members.insert(std::upper_bound(members.begin(), members.end(), i), i);
                        taken[i] = true;
                        grew = true;
                    }
                }
            }
            replaceWithChains(g, chains, false);
        }
    }

    // The branch of g.nodes[i] (an If) that alone reads x's results, or -1.
    int soleBranchReading(const Subgraph& g, std::size_t i, const Node& x) const {
        auto reads = [&](const Node& n) {
            for (int s : n.in)
                if (std::find(x.out.begin(), x.out.end(), s) != x.out.end()) return true;
            return false;
        };
        for (std::size_t k = 0; k < g.nodes.size(); ++k)
            if (k != i && reads(g.nodes[k])) return -1;
        for (int s : x.out)
            if (std::find(g.outputs.begin(), g.outputs.end(), s) != g.outputs.end() ||
                std::find(impl_.outputSlots.begin(), impl_.outputSlots.end(), s) != impl_.outputSlots.end())
                return -1;
        const Node& branch = g.nodes[i];
        auto graphReads = [&](int index) {
            const auto& sub = impl_.graphs[static_cast<std::size_t>(index)];
            for (const auto& n : sub.nodes)
                if (reads(n)) return true;
            for (int s : sub.outputs)
                if (std::find(x.out.begin(), x.out.end(), s) != x.out.end()) return true;
            return false;
        };
        const bool inThen = graphReads(branch.thenGraph), inElse = graphReads(branch.elseGraph);
        if (inThen == inElse) return -1;
        return inThen ? branch.thenGraph : branch.elseGraph;
    }

    DynamicNetwork::Impl& impl_;
    // A constant 8-bit matrix whose dequantised float table has not been made; scale and zero
    // apply to every element.
    struct Dequantised {
        Tensor bytes;
        float scale;
        std::int32_t zero;
    };
    std::unordered_map<int, Dequantised> pending_; // by slot
    // Packed dequantised tables keyed by bytes address, scale and zero, shared by every MatMul
    // that reads the same table.
    std::map<std::tuple<const void*, float, std::int32_t>,
             std::shared_ptr<const detail::quant::PackedDequant>>
        tables_;
    // Folded results by the key built in fold; holding them also keeps the buffers alive for the
    // rest of loading.
    std::map<std::string, std::vector<Tensor>> folded_;
    std::map<std::tuple<const void*, std::int32_t, bool>, std::shared_ptr<const detail::quant::PackedInt8>>
        packs_;
};

} // namespace

DynamicNetwork::DynamicNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DynamicNetwork::~DynamicNetwork() = default;

// Parses with subgraphs so If branches load. An opset of 0 is accepted and anything below 7
// rejected. Allocation failures while loading become an Error with a readable message.
std::shared_ptr<const DynamicNetwork> DynamicNetwork::load(std::span<const std::byte> bytes) {
    try {
        onnx::Model model = onnx::parseModel(bytes, {.compactBytes = true, .subgraphs = true});
        if (model.opsetVersion > 0 && model.opsetVersion < 7)
            throw Error("Opset " + std::to_string(model.opsetVersion) + " is too old");
        auto impl = std::make_unique<Impl>();
        Loader(*impl).load(model);
        return std::make_shared<const DynamicNetwork>(std::move(impl));
    } catch (const std::bad_alloc&) {
        throw Error("The network needs more memory than is available");
    } catch (const std::length_error&) {
        throw Error("The network needs more memory than is available");
    }
}

// Reads the whole file into memory before parsing; a failure while reading is reported separately
// from one while opening.
std::shared_ptr<const DynamicNetwork> DynamicNetwork::loadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("Cannot open the network file " + file.string());
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error("Cannot read the network file " + file.string());
    return load(std::as_bytes(std::span(data)));
}

const std::vector<DynamicNetwork::Port>& DynamicNetwork::inputs() const {
    return impl_->inputs;
}
const std::vector<DynamicNetwork::Port>& DynamicNetwork::outputs() const {
    return impl_->outputs;
}
// A linear search by name; returns no value when no input has that name.
std::optional<std::size_t> DynamicNetwork::inputIndex(std::string_view name) const {
    for (std::size_t i = 0; i < impl_->inputs.size(); ++i)
        if (impl_->inputs[i].name == name) return i;
    return std::nullopt;
}
// True for any name ever defined, including values later dropped as unread and the names made up
// for unnamed outputs.
bool DynamicNetwork::hasValue(std::string_view name) const {
    return impl_->slotsByName.count(std::string(name)) > 0;
}
// Buffers shared between slots (views, folded results) are counted once by address, as are packed
// integer weights shared between nodes; a packed matrix counts its bytes plus four per column sum.
std::size_t DynamicNetwork::constantBytes() const {
    std::size_t total = 0;
    std::vector<const void*> seen;
    for (std::size_t s = 0; s < impl_->constants.size(); ++s)
        if (impl_->isConst[s] &&
            std::find(seen.begin(), seen.end(), impl_->constants[s].raw()) == seen.end()) {
            seen.push_back(impl_->constants[s].raw());
            total += impl_->constants[s].bytes();
        }
    for (const auto& g : impl_->graphs)
        for (const auto& n : g.nodes)
            if (n.packed && std::find(seen.begin(), seen.end(), n.packed.get()) == seen.end()) {
                seen.push_back(n.packed.get());
                total += n.packed->data.size() + n.packed->columnSums.size() * 4;
            }
    return total;
}
// The number of operator nodes prepared at load, so it does not change with fusion.
std::size_t DynamicNetwork::nodeCount() const {
    return impl_->nodes;
}

// Per-slot run state, sized to the network's slot count; everything but the pool and counter is
// reset after each run.
struct DynamicState::Impl {
    // Replaced with a fresh pool after every run, so a run never reuses buffers from an earlier
    // one.
    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
    std::vector<Tensor> values;
    std::vector<bool> keep;
    std::vector<bool> needed; // this run: values the wanted ones depend on
    // This run: the rows wanted of a value (null for all of them), and whether its product made only those.
    std::vector<const std::vector<std::int64_t>*> rows;
    std::vector<bool> rowsMade;
    std::vector<const Tensor*> ins;
    std::stop_token stop;
    // Atomic so another thread may read progress while a run is going on.
    std::atomic<std::size_t> operatorsRun{0};
};

// Every per-slot vector is sized once to the network's slot count.
DynamicState::DynamicState(std::shared_ptr<const DynamicNetwork> network)
    : network_(std::move(network)), impl_(std::make_unique<Impl>()) {
    if (!network_) throw Error("A run state needs a network");
    impl_->values.resize(network_->impl().slotCount);
    impl_->keep.resize(network_->impl().slotCount);
    impl_->needed.resize(network_->impl().slotCount);
    impl_->rows.resize(network_->impl().slotCount);
    impl_->rowsMade.resize(network_->impl().slotCount);
}
DynamicState::~DynamicState() = default;
DynamicState::DynamicState(DynamicState&&) noexcept = default;
DynamicState& DynamicState::operator=(DynamicState&&) noexcept = default;

namespace {

// OSKEL_NET_PROFILE=1 prints the time spent per operator type and input shape when the program ends.
struct Profile {
    // The environment is read once, when this static object is made; the report is printed from
    // its destructor at program exit.
    bool on = std::getenv("OSKEL_NET_PROFILE") != nullptr;
    std::mutex lock;
    std::map<std::string, std::pair<double, long>> totals;
    ~Profile() {
        if (!on) return;
        std::vector<std::pair<double, std::string>> rows;
        for (const auto& [k, v] : totals)
            rows.push_back({v.first, k + " ×" + std::to_string(v.second)});
        // Sorted by total time, longest first; at most 40 lines are printed, times in
        // milliseconds.
        std::sort(rows.rbegin(), rows.rend());
        for (std::size_t i = 0; i < rows.size() && i < 40; ++i)
            std::fprintf(stderr, "%9.3f ms  %s\n", rows[i].first * 1e3, rows[i].second.c_str());
    }
};
// Shared by all states; updates take its lock.
Profile profile;

// Whether a node makes a value in `wanted` (for a chain, any of its nodes' values).
bool makesAny(const Node& n, const std::vector<bool>& wanted) {
    const auto in = [&](int o) { return static_cast<bool>(wanted[static_cast<std::size_t>(o)]); };
    if (std::any_of(n.out.begin(), n.out.end(), in)) return true;
    if (n.chain)
        for (const Node& x : n.chain->nodes)
            if (std::any_of(x.out.begin(), x.out.end(), in)) return true;
    return false;
}

// Marks what the needed values of a graph depend on, back to front (both branches of an If).
void markNeeded(const DynamicNetwork::Impl& net, int index, std::vector<bool>& needed) {
    const auto& graph = net.graphs[static_cast<std::size_t>(index)];
    for (auto it = graph.nodes.rbegin(); it != graph.nodes.rend(); ++it) {
        const Node& n = *it;
        if (!makesAny(n, needed)) continue;
        if (n.op == Op::branch) {
            needed[static_cast<std::size_t>(n.in[0])] = true;
            for (int b : {n.thenGraph, n.elseGraph}) {
                const auto& outs = net.graphs[static_cast<std::size_t>(b)].outputs;
                for (std::size_t k = 0; k < n.out.size() && k < outs.size(); ++k)
                    if (needed[static_cast<std::size_t>(n.out[k])])
                        needed[static_cast<std::size_t>(outs[k])] = true;
                markNeeded(net, b, needed);
            }
            continue;
        }
        // The attention node's fourth input, the probabilities, is not marked, so the scores
        // MatMul and softmax run only when something else wants their values.
        for (std::size_t k = 0; k < n.in.size(); ++k)
            if (n.in[k] >= 0 && !(n.op == Op::attention && k == 3))
                needed[static_cast<std::size_t>(n.in[k])] = true;
    }
}

// The listed positions of the second-to-last axis of t, in that order.
Tensor pickRows(const Tensor& t, const std::vector<std::int64_t>& rows, const std::string& name) {
    const std::size_t rank = t.shape().size();
    if (rank < 2) throw Error("'" + name + "' has no rows to choose from");
    const std::int64_t have = t.shape()[rank - 2];
    for (std::int64_t r : rows)
        if (r < 0 || r >= have)
            throw Error("Row " + std::to_string(r) + " of '" + name + "' is not among its " +
                        std::to_string(have));
    Shape shape = t.shape();
    shape[rank - 2] = static_cast<std::int64_t>(rows.size());
    Tensor out(t.type(), shape);
    const std::size_t row = static_cast<std::size_t>(t.shape()[rank - 1]) * elementSize(t.type());
    const std::int64_t batches = count(shape, 0, rank - 2);
    const auto* src = static_cast<const std::byte*>(t.raw());
    auto* dst = static_cast<std::byte*>(const_cast<void*>(out.raw()));
    for (std::int64_t b = 0; b < batches; ++b)
        for (std::size_t i = 0; i < rows.size(); ++i)
            std::memcpy(dst + (static_cast<std::size_t>(b) * rows.size() + i) * row,
                        src + static_cast<std::size_t>(b * have + rows[i]) * row, row);
    return out;
}

// Hands the rows wanted of an If's outputs on to the values its branches return for them.
void passRowsIntoBranches(const DynamicNetwork::Impl& net, int index, DynamicState::Impl& s) {
    for (const Node& n : net.graphs[static_cast<std::size_t>(index)].nodes) {
        if (n.op != Op::branch) continue;
        for (int branch : {n.thenGraph, n.elseGraph}) {
            const auto& outs = net.graphs[static_cast<std::size_t>(branch)].outputs;
            for (std::size_t k = 0; k < n.out.size() && k < outs.size(); ++k)
                if (const auto* rows = s.rows[static_cast<std::size_t>(n.out[k])]; rows && outs[k] >= 0)
                    s.rows[static_cast<std::size_t>(outs[k])] = rows;
            passRowsIntoBranches(net, branch, s);
        }
    }
}

// Runs the needed nodes of one graph in order, recursing into the taken branch of each If and
// emptying slots as their releases come due, unless the caller keeps them.
void runGraph(const DynamicNetwork::Impl& net, int index, DynamicState::Impl& s) {
    const auto& graph = net.graphs[static_cast<std::size_t>(index)];
    auto get = [&](int slot) -> const Tensor* {
        if (slot < 0) return nullptr;
        const auto k = static_cast<std::size_t>(slot);
        // Constants are read from the network; every other slot is read from this run's values.
        return net.isConst[k] ? &net.constants[k] : &s.values[k];
    };
    auto runOne = [&](const Node& n) {
        // The stop token is checked before every operator; attention also checks it between heads.
        if (s.stop.stop_requested()) throw Stopped();
        s.ins.clear();
        for (int slot : n.in)
            s.ins.push_back(get(slot));
        std::array<Tensor, 3> out;
        // A product whose result only the caller reads, and only some rows of it: only those rows of A.
        Tensor pickedA;
        const auto product = n.op == Op::matMul ? static_cast<std::size_t>(n.out[0]) : 0;
        // A MatMul's output rows are A's rows, so when only the caller reads the product and chose
        // rows, only those rows of A are multiplied; rowsMade tells run() the result needs no
        // further picking.
        if (n.op == Op::matMul && s.rows[product] && !net.readByNode[product] && s.ins[0]) {
            pickedA = pickRows(*s.ins[0], *s.rows[product], n.name);
            s.ins[0] = &pickedA;
            s.rowsMade[product] = true;
        }
        const auto start =
            profile.on ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        bool done = true;
        // The one pass runs only when no inner member value is kept for the caller and runChain
        // accepts the shapes; otherwise `done` stays false and the members run one by one below.
        if (n.op == Op::chain)
            done = std::none_of(n.chain->nodes.begin(), n.chain->nodes.end() - 1,
                                [&](const Node& x) { return s.keep[static_cast<std::size_t>(x.out[0])]; }) &&
                   runChain(n, s.ins, out[0]);
        else
            runNode(n, s.ins, std::span(out.data(), n.out.size()));
        if (profile.on && done) {
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::string key = n.opType;
            for (const Tensor* t : s.ins)
                if (t) key.append(" ").append(shapeText(t->shape()));
            const std::lock_guard guard(profile.lock);
            auto& total = profile.totals[key];
            total.first += took;
            ++total.second;
        }
        if (done) {
            for (std::size_t k = 0; k < n.out.size(); ++k)
                s.values[static_cast<std::size_t>(n.out[k])] = std::move(out[k]);
            return;
        }
        // A chain whose inner values are wanted, or which the one pass cannot take: its nodes one by one.
        for (const Node& x : n.chain->nodes) {
            s.ins.clear();
            for (int slot : x.in)
                s.ins.push_back(get(slot));
            runNode(x, s.ins, std::span(out.data(), 1));
            s.values[static_cast<std::size_t>(x.out[0])] = std::move(out[0]);
        }
        // Inner member values are emptied after the fallback unless kept; the last member's value
        // is the chain's output.
        for (std::size_t k = 0; k + 1 < n.chain->nodes.size(); ++k) {
            const auto slot = static_cast<std::size_t>(n.chain->nodes[k].out[0]);
            if (!s.keep[slot]) s.values[slot] = Tensor();
        }
    };
    for (const Node& n : graph.nodes) {
        // A node that is not needed still does its releases, since values it would have been the
        // last reader of may have been made by needed nodes.
        if (!makesAny(n, s.needed)) {
            for (int slot : n.release)
                if (!s.keep[static_cast<std::size_t>(slot)])
                    s.values[static_cast<std::size_t>(slot)] = Tensor();
            continue;
        }
        if (n.op == Op::branch) {
            const Tensor& c = *get(n.in[0]);
            // The condition must be a single boolean; the branch's output tensors are shared into
            // the If's slots, with whether rows were already picked.
            if (c.type() != ElementType::boolean || c.size() != 1) nodeFail(n, "needs one boolean condition");
            const int branch = c.data<std::uint8_t>()[0] ? n.thenGraph : n.elseGraph;
            runGraph(net, branch, s);
            const auto& outs = net.graphs[static_cast<std::size_t>(branch)].outputs;
            for (std::size_t k = 0; k < n.out.size(); ++k) {
                s.values[static_cast<std::size_t>(n.out[k])] = *get(outs[k]);
                s.rowsMade[static_cast<std::size_t>(n.out[k])] =
                    s.rowsMade[static_cast<std::size_t>(outs[k])];
                // The branch's own output slot is emptied unless it is a constant or kept, so its
                // buffer is held only through the If's slot.
                if (!net.isConst[static_cast<std::size_t>(outs[k])] &&
                    !s.keep[static_cast<std::size_t>(outs[k])])
                    s.values[static_cast<std::size_t>(outs[k])] = Tensor();
            }
        } else {
            runOne(n);
            s.operatorsRun.fetch_add(1, std::memory_order_relaxed);
        }
        for (int slot : n.release)
            if (!s.keep[static_cast<std::size_t>(slot)]) s.values[static_cast<std::size_t>(slot)] = Tensor();
    }
}

} // namespace

// The number of operators, counting chains and attention nodes as one each and not If nodes, that
// the latest run has executed so far.
std::size_t DynamicState::operatorsRun() const {
    return impl_->operatorsRun.load(std::memory_order_relaxed);
}

// The same run with no rows chosen.
std::vector<Tensor> DynamicState::run(std::span<const Tensor> inputs, std::span<const std::string> wanted,
                                      std::stop_token stop) {
    return run(inputs, wanted, {}, std::move(stop));
}

// Checks the inputs, resolves the wanted names, installs the pool and stop token, marks the needed
// nodes, runs graph 0 and collects the results. The per-run state is reset on every exit, a thrown
// error included.
std::vector<Tensor> DynamicState::run(std::span<const Tensor> inputs, std::span<const std::string> wanted,
                                      const RowChoice& rows, std::stop_token stop) {
    const auto& net = network_->impl();
    auto& s = *impl_;
    s.operatorsRun.store(0, std::memory_order_relaxed);
    if (inputs.size() != net.inputs.size())
        throw Error("The network takes " + std::to_string(net.inputs.size()) + " inputs, not " +
                    std::to_string(inputs.size()));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& port = net.inputs[i];
        const Tensor& t = inputs[i];
        // A float16 tensor is accepted for a float32 port; only attention and matrix products can
        // read it.
        const bool half = t.type() == ElementType::float16 && port.type == ElementType::float32;
        if ((t.type() != port.type && !half) || !t.valid())
            throw Error("Input '" + port.name + "' must be a " + elementTypeName(port.type) +
                        " tensor, not " + elementTypeName(t.type()));
        bool ok = t.shape().size() == port.shape.size();
        for (std::size_t d = 0; ok && d < port.shape.size(); ++d)
            ok = port.shape[d] < 0 || port.shape[d] == t.shape()[d];
        if (!ok)
            throw Error("Input '" + port.name + "' has shape " + shapeText(t.shape()) +
                        ", the network takes " + shapeText(port.shape) + " (-1: any)");
    }
    std::vector<const std::vector<int>*> slots;
    for (const auto& name : wanted) {
        const auto it = net.slotsByName.find(name);
        if (it == net.slotsByName.end()) throw Error("The network has no value named '" + name + "'");
        slots.push_back(&it->second);
        // Every slot carrying the name is kept, since the name may be defined in several graphs
        // and only one of them may run.
        for (int slot : it->second)
            s.keep[static_cast<std::size_t>(slot)] = true;
    }
    // Restores the thread-locals this run replaced and clears all per-slot state. Its destructor
    // runs on every exit, so a failed or stopped run leaves the state reusable.
    struct Cleanup {
        Impl& s;
        std::shared_ptr<BufferPool> previous;
        const std::stop_token* previousStop;
        ~Cleanup() {
            activeStop = previousStop;
            s.stop = {};
            std::fill(s.values.begin(), s.values.end(), Tensor());
            std::fill(s.keep.begin(), s.keep.end(), false);
            std::fill(s.needed.begin(), s.needed.end(), false);
            std::fill(s.rows.begin(), s.rows.end(), nullptr);
            std::fill(s.rowsMade.begin(), s.rowsMade.end(), false);
            activePool = std::move(previous);
            // Buffers are reused within a run (layer after layer), not held between runs, nor by the
            // outputs a caller keeps.
            s.pool->close();
            s.pool = std::make_shared<BufferPool>();
        }
    } cleanup{s, std::exchange(activePool, s.pool), activeStop};
    s.stop = std::move(stop);
    activeStop = &s.stop;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        s.values[static_cast<std::size_t>(net.inputSlots[i])] = inputs[i];
    // Rows may be chosen only for wanted names; such names were already found in slotsByName
    // above, so the lookup here succeeds.
    for (const auto& [name, list] : rows) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end())
            throw Error("Rows are chosen of '" + name + "', which is not asked for");
        for (int slot : net.slotsByName.find(name)->second)
            s.rows[static_cast<std::size_t>(slot)] = &list;
    }
    passRowsIntoBranches(net, 0, s);
    // Only what the wanted values depend on runs.
    for (std::size_t slot = 0; slot < s.keep.size(); ++slot)
        if (s.keep[slot]) s.needed[slot] = true;
    markNeeded(net, 0, s.needed);
    // Out-of-memory during the run becomes an Error; Stopped and other errors pass through
    // unchanged.
    try {
        runGraph(net, 0, s);
    } catch (const std::bad_alloc&) {
        throw Error("The network needs more memory than is available");
    }
    std::vector<Tensor> result;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        const Tensor* found = nullptr;
        std::size_t foundSlot = 0;
        // Of the slots carrying the name, the last one holding a value wins; a name with no value
        // in any slot fails below.
        for (int slot : *slots[w]) {
            const auto k = static_cast<std::size_t>(slot);
            const Tensor& t = net.isConst[k] ? net.constants[k] : s.values[k];
            if (t.raw()) {
                found = &t;
                foundSlot = k;
            }
        }
        if (!found) throw Error("The run computed no value named '" + wanted[w] + "'");
        const auto* chosen = s.rows[foundSlot];
        // Rows are picked here unless the producing MatMul already computed only them.
        result.push_back(chosen && !s.rowsMade[foundSlot] ? pickRows(*found, *chosen, wanted[w]) : *found);
    }
    return result;
}

} // namespace oskel::net
