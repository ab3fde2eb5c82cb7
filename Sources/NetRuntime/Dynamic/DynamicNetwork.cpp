/*
 * Holds the typed tensors a run passes between operators, sends each node to its kernel, and
 * carries out DynamicState's runs. A run checks the inputs, flags the wanted slots as kept, hands
 * any row choices down into If branches, then marks needed values from back to front. It then
 * walks the graph from front to back, running only needed nodes and freeing each value after its
 * last reader unless it is kept. Every per-run vector in DynamicState::Impl is indexed by slot and
 * reset by Cleanup when the run ends. While a run is active, the globals activePool, activeStop
 * and activeRange point kernels at this state's pool, stop token and range entry.
 */
#include "Dynamic/DynamicNetwork.hpp"

#include "Dynamic/DynamicNetworkInternal.hpp"
#include "Kernels/RunBuffers.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace oskel::net {

using namespace detail::dynamic;

namespace {

// Maps the C++ element type asked of data<T>() to the ElementType that check() compares against;
// these six specialisations are the only T that compile.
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
// Half values are held as their bits, so a float16 tensor is read through std::uint16_t.
template <> constexpr ElementType typeOf<std::uint16_t>() {
    return ElementType::float16;
}
template <> constexpr ElementType typeOf<std::int8_t>() {
    return ElementType::int8;
}

} // namespace

// Used in error messages; "?" only for a value outside the enum.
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

// boolean, uint8 and int8 all fall to the default of one byte, which matches booleans being stored
// as bytes 0 and 1.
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

Tensor::Tensor(ElementType type, std::vector<std::int64_t> shape)
    : type_(type), shape_(std::move(shape)), size_(checkedCount(shape_)) {
    // At least one byte is allocated, so a tensor of shape {0} still gets a non-null buffer and
    // data pointer.
    buffer_ = detail::runBuffer(std::max<std::size_t>(bytes(), 1));
    data_ = buffer_.get();
}

// The tensor is built before the count check, so its shape decides the size. For example, shape
// {2,3} takes exactly 6 values, and 5 or 7 throw Error.
Tensor Tensor::floats(std::vector<std::int64_t> shape, std::span<const float> values) {
    Tensor t(ElementType::float32, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != t.size())
        throw Error("A tensor of shape " + shapeText(t.shape()) + " takes " + std::to_string(t.size()) +
                    " values, not " + std::to_string(values.size()));
    std::copy(values.begin(), values.end(), t.data<float>());
    return t;
}

Tensor Tensor::int64s(std::vector<std::int64_t> shape, std::span<const std::int64_t> values) {
    Tensor t(ElementType::int64, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != t.size())
        throw Error("A tensor of shape " + shapeText(t.shape()) + " takes " + std::to_string(t.size()) +
                    " values, not " + std::to_string(values.size()));
    std::copy(values.begin(), values.end(), t.data<std::int64_t>());
    return t;
}

// Each bool becomes a byte 1 or 0, written through data<std::uint8_t>(), which check() allows on a
// boolean tensor.
Tensor Tensor::booleans(std::vector<std::int64_t> shape, std::span<const bool> values) {
    Tensor t(ElementType::boolean, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != t.size())
        throw Error("A tensor of shape " + shapeText(t.shape()) + " takes " + std::to_string(t.size()) +
                    " values, not " + std::to_string(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i)
        t.data<std::uint8_t>()[i] = values[i] ? 1 : 0;
    return t;
}

// The shared_ptr aliasing constructor shares ownership with `owner` but points at `data`, so the
// tensor keeps `owner` alive without copying. size_ comes from the shape alone.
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

void Tensor::check(ElementType wanted) const {
    // A boolean tensor may be read as uint8, but a uint8 tensor may not be read as boolean.
    const bool ok = wanted == type_ || (wanted == ElementType::uint8 && type_ == ElementType::boolean);
    if (!ok)
        throw Error(std::string("A ") + elementTypeName(type_) + " tensor read as " +
                    elementTypeName(wanted));
}

template <typename T> const T* Tensor::data() const {
    check(typeOf<T>());
    return reinterpret_cast<const T*>(data_);
}
template <typename T> T* Tensor::data() {
    check(typeOf<T>());
    return reinterpret_cast<T*>(data_);
}
// Explicit instantiations, so other files can call data<T>() for exactly these six types.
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

// data<float>() throws for a source that is not float32. The result is a new float16 tensor of the
// same shape.
Tensor Tensor::toFloat16() const {
    Tensor t(ElementType::float16, shape_);
    detail::quant::toHalf(data<float>(), t.data<std::uint16_t>(), size_);
    return t;
}

// The reverse of toFloat16: data<std::uint16_t>() requires a float16 source.
Tensor Tensor::toFloat32() const {
    Tensor t(ElementType::float32, shape_);
    detail::quant::fromHalf(data<std::uint16_t>(), t.data<float>(), size_);
    return t;
}

// The copy shares the buffer and only shape_ changes. For example, {2,6} can become {3,4}, but
// {5,2} throws.
Tensor Tensor::reshaped(std::vector<std::int64_t> shape) const {
    if (checkedCount(shape) != size_)
        throw Error("Cannot reshape " + shapeText(shape_) + " to " + shapeText(shape));
    Tensor t = *this;
    t.shape_ = std::move(shape);
    return t;
}

namespace detail::dynamic {

// One operator, If excepted.
void runNode(const Node& n, Inputs in, std::span<Tensor> out) {
    // Single-output operators write out[0]. DynamicQuantizeLinear gets the whole span because it
    // fills several outputs.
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
        const Tensor& a = need(n, in, 0);
        Shape shape = a.shape();
        // For rank 4, dims 1 and 2 swap, so {1,8,5,64} becomes {1,5,8,64} before reshapedTo
        // applies in[1]. Any other rank, or a failed reshape, fails the node.
        if (n.heads[0] >= 0) { // of a after a Transpose of axes 1 and 2 and a Reshape by in[1]
            std::optional<Shape> moved;
            if (shape.size() == 4)
                moved = reshapedTo({shape[0], shape[2], shape[1], shape[3]},
                                   intValues(n, need(n, in, 1), "the shape"));
            if (!moved) nodeFail(n, "reads a value that cannot be reshaped as the graph asks");
            shape = *moved;
        }
        // The result is a 1-D int64 tensor with one entry per dimension.
        out[0] = Tensor(ElementType::int64, {static_cast<std::int64_t>(shape.size())});
        std::copy(shape.begin(), shape.end(), out[0].data<std::int64_t>());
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
        // The copy shares the input's buffer.
        out[0] = need(n, in, 0);
        return;
    case Op::attention:
        return runAttention(n, in, out[0]);
    // runGraph runs If and chain nodes itself, so reaching them here ends in nodeFail.
    case Op::branch:
    case Op::chain:
        break;
    }
    nodeFail(n, "cannot run here");
}

} // namespace detail::dynamic

// Per-state run data. Every vector is sized to the network's slot count by the constructor. run()
// fills values, keep, needed, rows, rowsMade and ranges, and Cleanup clears them, but replaced
// persists across runs.
struct DynamicState::Impl {
    // Closing the pool on destruction lets the buffers it holds go with the state.
    ~Impl() { pool->close(); }
    std::shared_ptr<detail::BufferPool> pool = std::make_shared<detail::BufferPool>();
    std::vector<Tensor> values;
    // Slots of the values named in `wanted`. A kept value is never released during the run.
    std::vector<bool> keep;
    std::vector<bool> needed; // this run: values the wanted ones depend on
    // This run: the rows wanted of a value (null for all of them), and whether its product made only those.
    std::vector<const std::vector<std::int64_t>*> rows;
    std::vector<bool> rowsMade;
    std::vector<detail::quant::ValueRange> ranges; // this run: of the values whose writer reports them
    std::vector<const Tensor*> ins;
    std::vector<Tensor> replaced; // by slot: another value for a constant, for every run (invalid: none)
    std::stop_token stop;
    // Atomic so another thread can read progress while the run goes on.
    std::atomic<std::size_t> operatorsRun{0};
};

// Throws for a null network before any vector is sized.
DynamicState::DynamicState(std::shared_ptr<const DynamicNetwork> network)
    : network_(std::move(network)), impl_(std::make_unique<Impl>()) {
    if (!network_) throw Error("A run state needs a network");
    impl_->values.resize(network_->impl().slotCount);
    impl_->keep.resize(network_->impl().slotCount);
    impl_->needed.resize(network_->impl().slotCount);
    impl_->rows.resize(network_->impl().slotCount);
    impl_->rowsMade.resize(network_->impl().slotCount);
    impl_->ranges.resize(network_->impl().slotCount);
    impl_->replaced.resize(network_->impl().slotCount);
}

// One name may map to several slots, and every slot of that name holding a constant gets the
// value. The Tensor copy shares the caller's buffer. Throws if no slot of the name is a constant,
// including when the name exists only as a computed value.
void DynamicState::replaceConstant(std::string_view name, Tensor value) {
    const auto& net = network_->impl();
    const auto it = net.slotsByName.find(std::string(name));
    bool found = false;
    if (it != net.slotsByName.end())
        for (int slot : it->second)
            if (net.isConst[static_cast<std::size_t>(slot)]) {
                impl_->replaced[static_cast<std::size_t>(slot)] = value;
                found = true;
            }
    if (!found) throw Error("The network has no constant named '" + std::string(name) + "'");
}
// Defaulted here, where Impl is a complete type.
DynamicState::~DynamicState() = default;
DynamicState::DynamicState(DynamicState&&) noexcept = default;
DynamicState& DynamicState::operator=(DynamicState&&) noexcept = default;

namespace {

// OSKEL_NET_PROFILE=1 prints the time spent per operator type and input shape when the program ends.
struct Profile {
    // A single static object: its destructor prints at program exit, and only when the environment
    // variable is set.
    bool on = std::getenv("OSKEL_NET_PROFILE") != nullptr;
    std::mutex lock;
    std::map<std::string, std::pair<double, long>> totals;
    ~Profile() {
        if (!on) return;
        std::vector<std::pair<double, std::string>> rows;
        for (const auto& [k, v] : totals)
            rows.push_back({v.first, k + " ×" + std::to_string(v.second)});
        // Sorting through reverse iterators gives descending total time, and at most the 40
        // largest are printed.
        std::sort(rows.rbegin(), rows.rend());
        for (std::size_t i = 0; i < rows.size() && i < 40; ++i)
            std::fprintf(stderr, "%9.3f ms  %s\n", rows[i].first * 1e3, rows[i].second.c_str());
    }
};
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
        // Output k of the If stands for output k of each branch. Both branches are marked and
        // recursed into because the condition is only known at run time.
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
        // Input 3 of an attention node does not make its producer needed.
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
    // out is freshly allocated and not shared, and raw() only exposes a const pointer.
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

void runGraph(const DynamicNetwork::Impl& net, int index, DynamicState::Impl& s) {
    const auto& graph = net.graphs[static_cast<std::size_t>(index)];
    // A negative slot means an absent optional input. A constant reads the state's replacement
    // when it has a buffer, and otherwise the network's own value.
    auto get = [&](int slot) -> const Tensor* {
        if (slot < 0) return nullptr;
        const auto k = static_cast<std::size_t>(slot);
        if (!net.isConst[k]) return &s.values[k];
        return s.replaced[k].raw() ? &s.replaced[k] : &net.constants[k];
    };
    auto runOne = [&](const Node& n) {
        if (s.stop.stop_requested()) throw Stopped();
        s.ins.clear();
        for (int slot : n.in)
            s.ins.push_back(get(slot));
        std::array<Tensor, 3> out;
        // A product whose result only the caller reads, and only some rows of it: only those rows of A.
        Tensor pickedA;
        // product is only meaningful for matMul. The condition below checks the op before indexing
        // with it.
        const auto product = n.op == Op::matMul ? static_cast<std::size_t>(n.out[0]) : 0;
        // Only when rows are chosen, no node reads the product, and A exists. For example, A of
        // {1,100,768} with rows {99} becomes {1,1,768}. rowsMade stops run() from picking the rows
        // a second time.
        if (n.op == Op::matMul && s.rows[product] && !net.readByNode[product] && s.ins[0]) {
            pickedA = pickRows(*s.ins[0], *s.rows[product], n.name);
            s.ins[0] = &pickedA;
            s.rowsMade[product] = true;
        }
        const auto start =
            profile.on ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        bool done = true;
        detail::quant::ValueRange* range = nullptr;
        // A node that reports its range has its own entry reset and filled by the kernel. A node
        // with rangeOf reads the entry its writer filled earlier. activeRange hands the entry to
        // kernels without an argument.
        if (n.reportsRange) {
            range = &s.ranges[static_cast<std::size_t>(n.out[0])];
            *range = {};
        } else if (n.rangeOf >= 0) {
            range = &s.ranges[static_cast<std::size_t>(n.rangeOf)];
        }
        activeRange = range;
        // none_of skips the last inner node, whose value is the chain's own output. When any
        // earlier inner value is kept, runChain is never called. done is false either then or when
        // runChain declines, and the nodes run one by one below.
        if (n.op == Op::chain)
            done = std::none_of(n.chain->nodes.begin(), n.chain->nodes.end() - 1,
                                [&](const Node& x) { return s.keep[static_cast<std::size_t>(x.out[0])]; }) &&
                   runChain(n, s.ins, out[0]);
        else
            runNode(n, s.ins, std::span(out.data(), n.out.size()));
        activeRange = nullptr;
        // Only one-pass runs are timed. The node-by-node fallback is not profiled.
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
            // Each inner node makes exactly one output, read through get() from the slots the
            // previous inner nodes just filled.
            runNode(x, s.ins, std::span(out.data(), 1));
            s.values[static_cast<std::size_t>(x.out[0])] = std::move(out[0]);
        }
        // Inner values other than the last node's are freed unless wanted. The last one is the
        // chain's result.
        for (std::size_t k = 0; k + 1 < n.chain->nodes.size(); ++k) {
            const auto slot = static_cast<std::size_t>(n.chain->nodes[k].out[0]);
            if (!s.keep[slot]) s.values[slot] = Tensor();
        }
    };
    // Unneeded nodes are skipped, but their release lists still apply, so a value whose last
    // reader was skipped is freed.
    for (const Node& n : graph.nodes) {
        if (!makesAny(n, s.needed)) {
            for (int slot : n.release)
                if (!s.keep[static_cast<std::size_t>(slot)])
                    s.values[static_cast<std::size_t>(slot)] = Tensor();
            continue;
        }
        if (n.op == Op::branch) {
            // The condition must be a one-element boolean tensor.
            const Tensor& c = *get(n.in[0]);
            if (c.type() != ElementType::boolean || c.size() != 1) nodeFail(n, "needs one boolean condition");
            const int branch = c.data<std::uint8_t>()[0] ? n.thenGraph : n.elseGraph;
            runGraph(net, branch, s);
            const auto& outs = net.graphs[static_cast<std::size_t>(branch)].outputs;
            for (std::size_t k = 0; k < n.out.size(); ++k) {
                // The If's output slot shares the branch value's buffer. The branch slot is then
                // emptied unless it is a constant or kept, so only one slot holds the value.
                s.values[static_cast<std::size_t>(n.out[k])] = *get(outs[k]);
                s.rowsMade[static_cast<std::size_t>(n.out[k])] =
                    s.rowsMade[static_cast<std::size_t>(outs[k])];
                if (!net.isConst[static_cast<std::size_t>(outs[k])] &&
                    !s.keep[static_cast<std::size_t>(outs[k])])
                    s.values[static_cast<std::size_t>(outs[k])] = Tensor();
            }
        } else {
            runOne(n);
            // Counts each runOne once, so a chain counts as one operator and an If's own node is
            // not counted. A relaxed order is enough for a progress counter.
            s.operatorsRun.fetch_add(1, std::memory_order_relaxed);
        }
        // A value is freed right after its last reader, unless it is kept.
        for (int slot : n.release)
            if (!s.keep[static_cast<std::size_t>(slot)]) s.values[static_cast<std::size_t>(slot)] = Tensor();
    }
}

} // namespace

std::size_t DynamicState::operatorsRun() const {
    return impl_->operatorsRun.load(std::memory_order_relaxed);
}

std::vector<Tensor> DynamicState::run(std::span<const Tensor> inputs, std::span<const std::string> wanted,
                                      std::stop_token stop) {
    return run(inputs, wanted, {}, std::move(stop));
}

// The steps run in order: reset the counter, check the inputs, flag the kept slots, install
// Cleanup, then load the inputs and row choices. After that come the needed marks, the graph walk
// and collecting the results.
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
        // A float16 input is accepted where the port declares float32, and an input without a
        // buffer is rejected.
        const bool half = t.type() == ElementType::float16 && port.type == ElementType::float32;
        if ((t.type() != port.type && !half) || !t.valid())
            throw Error("Input '" + port.name + "' must be a " + elementTypeName(port.type) +
                        " tensor, not " + elementTypeName(t.type()));
        // Ranks must match, and a negative port dimension matches any size. For example, port
        // {1,-1} accepts {1,7} but not {2,7} or {1,7,1}.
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
        for (int slot : it->second)
            s.keep[static_cast<std::size_t>(slot)] = true;
    }
    // Its destructor runs on every exit, including Error, Stopped and bad_alloc. It restores the
    // previous pool and stop pointer and clears every per-run vector except replaced.
    struct Cleanup {
        Impl& s;
        std::shared_ptr<detail::BufferPool> previous;
        const std::stop_token* previousStop;
        ~Cleanup() {
            activeStop = previousStop;
            activeRange = nullptr;
            s.stop = {};
            std::fill(s.ranges.begin(), s.ranges.end(), detail::quant::ValueRange{});
            std::fill(s.values.begin(), s.values.end(), Tensor());
            std::fill(s.keep.begin(), s.keep.end(), false);
            std::fill(s.needed.begin(), s.needed.end(), false);
            std::fill(s.rows.begin(), s.rows.end(), nullptr);
            std::fill(s.rowsMade.begin(), s.rowsMade.end(), false);
            // Buffers are reused within a run (layer after layer) and by the state's next run, which makes
            // the same tensors again: a window's fresh pages cost more than its products. What the pool
            // holds stays under its bound and goes with the state.
            detail::activePool = std::move(previous);
        }
    } cleanup{s, std::exchange(detail::activePool, s.pool), activeStop};
    s.stop = std::move(stop);
    // Points kernels at the state's own copy of the token, so attention can check it between
    // heads.
    activeStop = &s.stop;
    // Input slots share the caller's buffers.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        s.values[static_cast<std::size_t>(net.inputSlots[i])] = inputs[i];
    for (const auto& [name, list] : rows) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end())
            throw Error("Rows are chosen of '" + name + "', which is not asked for");
        // Every name in `wanted` was already found in slotsByName, so this lookup cannot miss. The
        // pointer into the caller's list lives only for this run, and Cleanup nulls it.
        for (int slot : net.slotsByName.find(name)->second)
            s.rows[static_cast<std::size_t>(slot)] = &list;
    }
    passRowsIntoBranches(net, 0, s);
    // Only what the wanted values depend on runs.
    for (std::size_t slot = 0; slot < s.keep.size(); ++slot)
        if (s.keep[slot]) s.needed[slot] = true;
    markNeeded(net, 0, s.needed);
    try {
        runGraph(net, 0, s);
    } catch (const std::bad_alloc&) {
        throw Error("The network needs more memory than is available");
    }
    std::vector<Tensor> result;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        const Tensor* found = nullptr;
        std::size_t foundSlot = 0;
        // Among a name's slots, the last one holding a buffer wins. A constant counts even if no
        // node ran, and only the taken branch's slot of a kept name is filled.
        for (int slot : *slots[w]) {
            const auto k = static_cast<std::size_t>(slot);
            const Tensor& t = !net.isConst[k]       ? s.values[k]
                              : s.replaced[k].raw() ? s.replaced[k]
                                                    : net.constants[k];
            if (t.raw()) {
                found = &t;
                foundSlot = k;
            }
        }
        if (!found) throw Error("The run computed no value named '" + wanted[w] + "'");
        const auto* chosen = s.rows[foundSlot];
        // Rows are picked here unless the matrix product already made only those rows.
        result.push_back(chosen && !s.rowsMade[foundSlot] ? pickRows(*found, *chosen, wanted[w]) : *found);
    }
    return result;
}

} // namespace oskel::net
