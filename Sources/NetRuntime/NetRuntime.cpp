/*
 * Turns a parsed ONNX model into a runnable network and runs it. A Builder visits the graph's
 * nodes in file order and records, for every named value, whether it is a constant, its shape and,
 * when streaming, which axis is time. It folds operations whose inputs are all constants at load
 * time, and it turns the remaining operations into kernels that read and write float buffers.
 * plan() then drops unneeded kernels, merges Relus into the kernels that produce their input,
 * packs every run-time value into one arena with buffer reuse, and lays out per-kernel state. A
 * streaming load builds the model more than once: a probe build finds the time axes, and a
 * one-frame build serves part-filled blocks. State binds kernel pointers once and repoints the
 * caller's buffers on each run.
 */
#include "NetRuntime.hpp"

#include "Kernels.hpp"
#include "OnnxModel.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

namespace oskel::net {

namespace detail {

// Run-time values carry only these two types. Every non-float constant, whatever its width, is
// held as 64-bit integers.
enum class DType { f32, i64 };

// One named value of the graph. A constant holds its data in f or i according to type. A run-time
// value instead has a buffer in the arena, found through its root.
struct Value {
    std::string name;
    DType type = DType::f32;
    Shape shape;
    bool isConst = false;
    std::vector<float> f;
    std::vector<std::int64_t> i;
    // A value with its own buffer has root equal to its own id. Reshapes and other aliases take
    // their source's root, so a chain of views shares one buffer. Constants keep -1.
    int root = -1; // dynamic values: the value whose buffer this one shares
    // Streaming analysis.
    int timeAxis = -1;
    bool aggregate = false;   // summarises all frames (a GRU's last state): not frame-local
    // Set by a Pad on the time axis. A convolution that reads such a value must span exactly
    // history + 1 frames along time.
    std::int64_t history = 0; // earlier frames carried in front of the current one
};

} // namespace detail

struct Network::Impl {
    Mode mode = Mode::streaming;
    std::vector<TensorInfo> inputs, outputs;
    std::vector<detail::Value> values;
    std::vector<std::unique_ptr<detail::Kernel>> kernels;
    std::vector<int> inputIds, outputIds;
    // Filled by plan(): a root's offset comes from the allocator, and every alias then copies its
    // root's offset.
    std::vector<std::size_t> offset;      // arena offset per dynamic value
    // Each kernel's slice starts on a multiple of 16 floats. The slices are in kernel order, which
    // loadModel compares against the one-frame network.
    std::vector<std::size_t> stateOffset; // per kernel
    // Kernels run one at a time, so a single scratch buffer as large as the largest kernel's need
    // serves all of them.
    std::size_t arenaFloats = 0, stateFloats = 0, scratchFloats = 0;
    double flops = 0;
    std::int64_t blockFrames = 1;
    // Streaming blocks: the same graph planned for one frame, whose per-stream state is laid out exactly as
    // this one's, so a part-filled block can run frame by frame on the same state.
    std::shared_ptr<const Network> single;
};

namespace {

using namespace detail;

// The probe build uses frames + 2 so that any axis whose size follows the frame count differs
// between the two builds. For example, with 8 frames an input declared [1,T,64] is [1,8,64] in the
// real build and [1,10,64] in the probe, so its timeAxis is 1.
constexpr std::int64_t probeFrames = 2;
constexpr std::int64_t maxBlockFrames = 4096;
// Far above any real network's tensor; keeps a corrupt shape from asking for gigabytes.
constexpr std::int64_t maxTensorElements = std::int64_t{1} << 26;
constexpr std::int64_t maxAttribute = std::int64_t{1} << 24; // strides, pads, sizes: keeps products in range

// For example, {2,3} gives "[2,3]".
std::string shapeText(const Shape& s) {
    std::string t = "[";
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (k) t += ',';
        t += std::to_string(s[k]);
    }
    return t + "]";
}

// Numpy-style broadcasting, aligned on the trailing axes. ok turns false when two sizes differ and
// neither is 1. For example, [3,1] with [4] treats the second as [1,4] and yields [3,4].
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
    // Both input and output are row-major. The input's size-1 axes and its missing leading axes
    // get stride 0, so they repeat.
    const std::int64_t n = product(out);
    std::vector<std::int64_t> idx(static_cast<std::size_t>(n));
    const std::size_t rank = out.size(), lead = rank - in.size();
    std::vector<std::int64_t> stride(rank, 0);
    std::int64_t step = 1;
    // k runs from rank-1 down to lead, one step per real axis of `in`.
    for (std::size_t k = rank; k-- > lead;) {
        stride[k] = in[k - lead] == 1 ? 0 : step;
        step *= in[k - lead];
    }
    // Each output index is decoded from its last axis outward. For in [3,1] and out [3,4] the
    // strides are [1,0], so element 5 has coordinates (1,1) and maps to source 1·1 + 1·0 = 1.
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

// For example, [2,3,4] gives [12,4,1].
std::vector<std::int64_t> rowMajorStrides(const Shape& s) {
    std::vector<std::int64_t> st(s.size(), 1);
    for (std::size_t k = s.size(); k-- > 1;)
        st[k - 1] = st[k] * s[k];
    return st;
}

// Builds one Network::Impl for a fixed frame count. A streaming build needs the probe build's
// shapes to find time axes. build() moves both the impl and the values out, so each Builder builds
// once.
class Builder {
public:
    Builder(const onnx::Model& model, std::int64_t frames, Mode mode,
            const std::map<std::string, Shape>* probe)
        : model_(model), frames_(frames), streaming_(mode == Mode::streaming), probe_(probe) {
        impl_ = std::make_unique<Network::Impl>();
        impl_->mode = mode;
        impl_->blockFrames = frames;
    }

    // Passed to the grouped-linear and GRU kernels as they are made.
    void setCompactWeights(bool compact) { compact_ = compact; }

    // Initializers are defined first and graph inputs second, skipping names already taken by an
    // initializer. Nodes come after that, in file order, and that order must be topological
    // because input() fails on any name not yet defined. Graph outputs are checked last.
    std::unique_ptr<Network::Impl> build() {
        const auto& g = model_.graph;
        for (const auto& t : g.initializers)
            defineConst(t.name, fromTensor(t));
        for (const auto& in : g.inputs) {
            if (ids_.count(in.name)) continue; // an initializer listed as input
            defineInput(in);
        }
        for (const auto& n : g.nodes) {
            // node_ gives error messages their node prefix and lets input() and the attribute
            // helpers read the current node.
            node_ = &n;
            visit(n);
        }
        node_ = nullptr;
        for (const auto& out : g.outputs) {
            const auto it = ids_.find(out.name);
            if (it == ids_.end()) throw Error("The model's output '" + out.name + "' is computed by no node");
            const Value& v = values_[static_cast<std::size_t>(it->second)];
            if (v.type != DType::f32)
                throw Error("The model's output '" + out.name + "' is not a float tensor");
            // Time-padded data is longer than the block along time, so it cannot be handed out as
            // a per-block output.
            if (v.history > 0)
                throw Error("The model's output '" + out.name +
                            "' is time-padded data, which cannot be run one frame at a time");
            impl_->outputIds.push_back(it->second);
            impl_->outputs.push_back({out.name, v.shape, v.timeAxis});
        }
        // Records the shapes of run-time values by name. The probe build is used only for this
        // map, which the streaming build reads in analyseTime.
        for (const auto& v : values_)
            if (!v.isConst) shapes_[v.name] = v.shape;
        plan();
        return std::move(impl_);
    }

    // Shapes of the run-time values, by name.
    const std::map<std::string, Shape>& shapes() const { return shapes_; }

private:
    // --- values ---

    [[noreturn]] void fail(const std::string& what) const {
        // Outside a node visit, for graph inputs and outputs, node_ is null and the message goes
        // out without a node prefix.
        if (node_) throw Error("Node '" + node_->name + "' (" + node_->opType + "): " + what);
        throw Error(what);
    }
    [[noreturn]] void cannotStream(const std::string& what) const {
        fail("cannot be run one frame at a time: " + what);
    }

    // The check divides before it multiplies, so the running product cannot overflow. Zero
    // dimensions are allowed. For example, [8192,8193] fails: after 8192 the limit 2^26 / 8193 =
    // 8191 is below 8192.
    void checkShape(const Shape& s) const {
        std::int64_t n = 1;
        for (auto d : s) {
            if (d < 0) fail("negative dimension in " + shapeText(s));
            if (d != 0 && n > maxTensorElements / d) fail("tensor " + shapeText(s) + " is too large");
            n *= d;
        }
    }

    // float32 and float64 both become f32 from the floats vector. Every other type is read from
    // the ints vector as i64.
    Value fromTensor(const onnx::TensorData& t) const {
        Value v;
        v.name = t.name;
        v.isConst = true;
        v.shape = t.dims;
        const bool isFloat = t.dataType == static_cast<int>(onnx::DataType::float32) ||
                             t.dataType == static_cast<int>(onnx::DataType::float64);
        v.type = isFloat ? DType::f32 : DType::i64;
        if (isFloat)
            v.f = t.floats;
        else
            v.i = t.ints;
        return v;
    }

    // The data length must equal the product of the shape, so later index maps and folds never
    // read past it.
    int defineConst(const std::string& name, Value v) {
        v.name = name;
        v.isConst = true;
        checkShape(v.shape);
        const std::size_t n = static_cast<std::size_t>(product(v.shape));
        if ((v.type == DType::f32 ? v.f.size() : v.i.size()) != n)
            fail("constant '" + name + "' has the wrong size");
        return add(std::move(v));
    }

    // A repeated name rebinds the name to the newer id in ids_. The older value stays in values_
    // under its own id.
    int add(Value v) {
        if (v.name.empty()) fail("a value without a name");
        const int id = static_cast<int>(values_.size());
        ids_[v.name] = id;
        values_.push_back(std::move(v));
        return id;
    }

    // Finds this value's shape in the probe build. Exactly one differing axis makes that axis
    // time, and no difference leaves the value frame-independent. A rank change or several
    // differing axes cannot stream. A name missing from the probe map leaves timeAxis at -1.
    void analyseTime(Value& v) const {
        if (!streaming_ || !probe_) return;
        const auto it = probe_->find(v.name);
        if (it == probe_->end()) return;
        const Shape& p = it->second;
        if (p.size() != v.shape.size())
            cannotStream("'" + v.name + "' changes rank with the number of frames");
        int axis = -1;
        for (std::size_t k = 0; k < p.size(); ++k)
            if (p[k] != v.shape[k]) {
                if (axis >= 0)
                    cannotStream("'" + v.name + "' depends on the number of frames along several axes");
                axis = static_cast<int>(k);
            }
        v.timeAxis = axis;
    }

    int defineDynamic(const std::string& name, const Shape& shape, int aliasOf = -1) {
        checkShape(shape);
        Value v;
        v.name = name;
        v.shape = shape;
        analyseTime(v);
        const int id = static_cast<int>(values_.size());
        // The root is taken from the source's own root, so an alias of an alias points straight at
        // the buffer's owner.
        v.root = aliasOf >= 0 ? values_[static_cast<std::size_t>(aliasOf)].root : id;
        return add(std::move(v));
    }

    // Only float inputs with a declared shape are accepted. Each dimension is either a fixed size
    // or a symbol with no size, and every symbol becomes the block's frame count. With two
    // symbolic axes, analyseTime then refuses streaming.
    void defineInput(const onnx::ValueInfo& in) {
        if (in.elemType != static_cast<int>(onnx::DataType::float32))
            throw Error("The model's input '" + in.name + "' is not a float tensor");
        if (!in.hasShape) throw Error("The model's input '" + in.name + "' has no declared shape");
        Shape s;
        for (const auto& d : in.dims) {
            if (d.value >= 0 && d.symbol.empty())
                s.push_back(d.value);
            else if (!d.symbol.empty() && d.value < 0)
                s.push_back(frames_);
            else
                throw Error("The model's input '" + in.name + "' has a dimension of unknown size");
        }
        const int id = defineDynamic(in.name, s);
        impl_->inputIds.push_back(id);
        impl_->inputs.push_back({in.name, s, val(id).timeAxis});
    }

    const Value& val(int id) const { return values_[static_cast<std::size_t>(id)]; }

    // The k-th input of the current node, -1 when absent.
    int input(std::size_t k) const {
        if (k >= node_->inputs.size() || node_->inputs[k].empty()) return -1;
        const auto it = ids_.find(node_->inputs[k]);
        if (it == ids_.end()) fail("uses '" + node_->inputs[k] + "', which no earlier node computes");
        return it->second;
    }
    int required(std::size_t k) const {
        const int id = input(k);
        if (id < 0) fail("misses input " + std::to_string(k + 1));
        return id;
    }
    // An absent output yields an empty name. emit gives such an output a generated name, and
    // folded results for it are discarded.
    const std::string& outputName(std::size_t k) const {
        static const std::string none;
        return k < node_->outputs.size() ? node_->outputs[k] : none;
    }
    std::int64_t toInt(float x) const {
        // The negated comparison also rejects NaN. 9e18 stays below the int64 limit of about
        // 9.22e18. The cast truncates toward zero.
        if (!(std::abs(x) < 9.0e18f)) fail("converts " + std::to_string(x) + " to an integer");
        return static_cast<std::int64_t>(x);
    }
    // Float constants are converted through toInt, so 2.7 becomes 2 and -2.7 becomes -2.
    std::vector<std::int64_t> constInts(int id, const char* what) const {
        const Value& v = val(id);
        if (!v.isConst) fail(std::string(what) + " must be a constant");
        if (v.type == DType::i64) return v.i;
        std::vector<std::int64_t> r;
        for (float x : v.f)
            r.push_back(toInt(x));
        return r;
    }
    const std::vector<float>& constFloats(int id, const char* what) const {
        const Value& v = val(id);
        if (!v.isConst || v.type != DType::f32) fail(std::string(what) + " must be a float constant");
        return v.f;
    }
    std::int64_t intAttr(const char* name, std::int64_t fallback) const {
        const auto* a = node_->attribute(name);
        return a ? a->i : fallback;
    }
    std::vector<std::int64_t> intsAttr(const char* name, std::vector<std::int64_t> fallback = {}) const {
        const auto* a = node_->attribute(name);
        return a ? a->ints : fallback;
    }
    std::string stringAttr(const char* name, std::string fallback) const {
        const auto* a = node_->attribute(name);
        return a ? a->s : fallback;
    }
    // Negative axes count from the end. For example, -1 with rank 3 gives 2, while 3 or -4 fail.
    std::size_t axis(std::int64_t a, std::size_t rank) const {
        const std::int64_t r = static_cast<std::int64_t>(rank);
        if (a < -r || a >= r)
            fail("axis " + std::to_string(a) + " is out of range for rank " + std::to_string(rank));
        return static_cast<std::size_t>(a < 0 ? a + r : a);
    }

    // --- emitting ---

    // Adds a kernel, or runs it right away when every input is a constant.
    void emit(std::unique_ptr<Kernel> k, std::vector<int> ins,
              const std::vector<std::pair<std::string, Shape>>& outs, int aliasOf = -1) {
        // An absent input (-1) counts as constant. When all inputs are constant and the kernel
        // keeps no state, the kernel runs once right here with fresh scratch, its named outputs
        // become constants, and the kernel is destroyed on return. A stateful kernel, such as a
        // GRU's, is kept even on constant input because its state evolves from run to run.
        bool allConst = true;
        for (int id : ins)
            if (id >= 0 && !val(id).isConst) allConst = false;
        k->node = node_->name;
        if (allConst && k->stateFloats == 0) {
            std::vector<const float*> in;
            for (int id : ins) {
                // Kernels only read float buffers, so an integer constant cannot be folded through
                // one.
                if (id >= 0 && val(id).type != DType::f32) fail("needs float inputs");
                in.push_back(id >= 0 ? val(id).f.data() : nullptr);
            }
            std::vector<std::vector<float>> results;
            std::vector<float*> out;
            for (const auto& o : outs) {
                checkShape(o.second);
                results.emplace_back(static_cast<std::size_t>(product(o.second)));
                out.push_back(results.back().data());
            }
            std::vector<float> scratch(k->scratchFloats);
            std::vector<float> state(k->stateFloats);
            k->run(in.data(), out.data(), state.data(), scratch.data());
            for (std::size_t j = 0; j < outs.size(); ++j) {
                if (outs[j].first.empty()) continue;
                Value v;
                v.shape = outs[j].second;
                v.f = std::move(results[j]);
                defineConst(outs[j].first, std::move(v));
            }
            return;
        }
        // Run-time kernels get float pointers too, so any i64 input, constant or not, is refused.
        for (int id : ins)
            if (id >= 0 && val(id).type != DType::f32) fail("needs float inputs at run time");
        k->inputs = std::move(ins);
        impl_->kernels.push_back(std::move(k));
        auto& kernel = *impl_->kernels.back();
        for (const auto& o : outs) {
            const std::string name =
                o.first.empty() ? node_->name + "/unused" + std::to_string(kernel.outputs.size()) : o.first;
            kernel.outputs.push_back(defineDynamic(name, o.second, aliasOf));
        }
    }

    void alias(int src, const Shape& shape) {
        // Changes the shape without moving data, and element counts must match. A constant is
        // copied under the new shape with its time axis cleared. A run-time value gets a new name
        // on the same root buffer.
        const Value& v = val(src);
        if (product(shape) != product(v.shape))
            fail("cannot reshape " + shapeText(v.shape) + " to " + shapeText(shape));
        if (v.isConst) {
            Value c = v;
            c.shape = shape;
            c.timeAxis = -1;
            defineConst(outputName(0), std::move(c));
            return;
        }
        defineDynamic(outputName(0), shape, src);
    }

    // Applies an index map to constants, or adds a gather kernel.
    void layout(IndexMap m, const std::vector<int>& ins, double pad, const std::string& name) {
        // Each entry in m.map is decoded as follows: a negative entry means the pad value;
        // otherwise e >> inputShift picks the input and e & mask picks the element within it. With
        // all inputs constant, the result is computed here. Otherwise a gather kernel does the
        // same at run time.
        bool allConst = true;
        for (int id : ins)
            allConst = allConst && val(id).isConst;
        // Every input must share the first input's element type, because the constant path copies
        // from one typed vector.
        const DType type = val(ins[0]).type;
        for (int id : ins)
            if (val(id).type != type) fail("mixes element types");
        if (allConst) {
            constexpr std::int64_t mask = (std::int64_t{1} << IndexMap::inputShift) - 1;
            Value v;
            v.type = type;
            v.shape = m.shape;
            for (auto e : m.map) {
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
        Shape shape = m.shape;
        emit(makeGatherKernel(std::move(m), static_cast<float>(pad)), ins, {{name, shape}});
    }

    // --- operators ---

    void visit(const onnx::Node& n) {
        // Only the default domain is accepted, given as empty or "ai.onnx". When streaming, two
        // checks run before dispatch. A value that summarises all frames, such as a GRU's last
        // state, may feed nothing. A time-padded value may feed only a Conv, where checkConvTime
        // consumes the padding.
        if (!n.domain.empty() && n.domain != "ai.onnx")
            fail("operator domain '" + n.domain + "' is not supported");
        if (n.outputs.empty()) fail("has no outputs");
        if (streaming_) {
            for (std::size_t k = 0; k < n.inputs.size(); ++k) {
                const int id = input(k);
                if (id < 0) continue;
                if (val(id).aggregate)
                    cannotStream("uses '" + val(id).name + "', which summarises all frames");
                if (val(id).history > 0 && n.opType != "Conv")
                    cannotStream("the time padding '" + val(id).name +
                                 "' feeds something other than a convolution");
            }
        }
        const std::string& op = n.opType;
        if (op == "Constant") return constant();
        // Identity and Dropout become aliases, so they cost no kernel and no copy.
        if (op == "Identity" || op == "Dropout") return alias(required(0), val(required(0)).shape);
        if (op == "Shape") return shapeOp();
        if (op == "Gather") return gather();
        if (op == "Unsqueeze") return unsqueeze();
        if (op == "Squeeze") return squeeze();
        if (op == "Reshape") return reshape();
        if (op == "Flatten") return flatten();
        if (op == "Concat") return concat();
        if (op == "Cast") return cast();
        if (op == "ConstantOfShape") return constantOfShape();
        if (op == "Slice") return slice();
        if (op == "Transpose") return transpose();
        if (op == "Pad") return pad();
        if (op == "Add") return binary(BinaryOp::add);
        if (op == "Sub") return binary(BinaryOp::sub);
        if (op == "Mul") return binary(BinaryOp::mul);
        if (op == "Div") return binary(BinaryOp::div);
        if (op == "Relu") return unary(UnaryOp::relu);
        if (op == "Sigmoid") return unary(UnaryOp::sigmoid);
        if (op == "Tanh") return unary(UnaryOp::tanh);
        if (op == "HardSwish") return unary(UnaryOp::hardSwish);
        if (op == "GlobalAveragePool") return globalAveragePool();
        if (op == "Gemm") return gemm();
        if (op == "Conv") return conv(false);
        if (op == "ConvTranspose") return conv(true);
        if (op == "Einsum") return einsum();
        if (op == "MatMul") return matmul();
        if (op == "GRU") return gru();
        fail("operator '" + op + "' is not supported");
    }

    void constant() {
        const auto& attrs = node_->attributes;
        // value_float gives a scalar: shape empty, product 1. The list forms give a
        // one-dimensional shape of their length.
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

    void shapeOp() {
        // The result is always a constant, because shapes are fixed at load time. Negative start
        // or end count from the back and are then clamped. For example, for [1,8,64] with start
        // -2, the result is [8,64].
        const Shape& s = val(required(0)).shape;
        const std::int64_t r = static_cast<std::int64_t>(s.size());
        std::int64_t start = intAttr("start", 0), end = intAttr("end", r);
        if (start < 0) start += r;
        if (end < 0) end += r;
        start = std::clamp<std::int64_t>(start, 0, r);
        end = std::clamp<std::int64_t>(end, start, r);
        Value v;
        v.type = DType::i64;
        v.i.assign(s.begin() + start, s.begin() + end);
        v.shape = {end - start};
        defineConst(outputName(0), std::move(v));
    }

    // Indices must be constant. The output shape is the data's axes before `axis`, then the index
    // shape, then the data's axes after `axis`. For example, data [3,4] with axis 1 and index -1:
    // d=4, k=3, inner 1, so the map is 3,7,11.
    void gather() {
        const int data = required(0);
        const Shape& ds = val(data).shape;
        if (ds.empty()) fail("cannot gather from a scalar");
        const std::size_t ax = axis(intAttr("axis", 0), ds.size());
        const auto indices = constInts(required(1), "the indices");
        const Shape& is = val(required(1)).shape;
        // Picking frames would change with the block's content, so gathering along time is
        // refused.
        if (streaming_ && static_cast<int>(ax) == val(data).timeAxis)
            cannotStream("gathers along the time axis");
        Shape out(ds.begin(), ds.begin() + static_cast<std::ptrdiff_t>(ax));
        out.insert(out.end(), is.begin(), is.end());
        out.insert(out.end(), ds.begin() + static_cast<std::ptrdiff_t>(ax) + 1, ds.end());
        const std::int64_t outer = product(ds, 0, ax), inner = product(ds, ax + 1), d = ds[ax];
        IndexMap m;
        m.shape = out;
        for (std::int64_t o = 0; o < outer; ++o)
            for (auto idx : indices) {
                if (idx < -d || idx >= d) fail("index " + std::to_string(idx) + " is out of range");
                const std::int64_t k = idx < 0 ? idx + d : idx;
                for (std::int64_t j = 0; j < inner; ++j)
                    m.map.push_back((o * d + k) * inner + j);
            }
        layout(std::move(m), {data}, 0, outputName(0));
    }

    std::vector<std::int64_t> axesOf(bool optional) const {
        // An attribute, as in older opsets, takes precedence over the second input. Squeeze may
        // have no axes at all.
        if (node_->attribute("axes")) return intsAttr("axes");
        if (input(1) >= 0) return constInts(input(1), "the axes");
        if (!optional) fail("has no axes");
        return {};
    }

    void unsqueeze() {
        const int data = required(0);
        const Shape& s = val(data).shape;
        auto axes = axesOf(false);
        // Axes are taken against the output rank. For example, [8,64] with axes {0,-1} gives rank
        // 4, marks 0 and 3, and yields [1,8,64,1].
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
        alias(data, out);
    }

    void squeeze() {
        const int data = required(0);
        const Shape& s = val(data).shape;
        auto axes = axesOf(true);
        std::vector<bool> drop(s.size(), false);
        // With no axes listed, every size-1 axis is dropped. A listed axis whose size is not 1
        // fails.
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

    void checkFrameLocalReshape(int data, const Shape& out) {
        // For a reshape to keep frames apart, the time axis must survive and the element counts
        // before and after it must match between the input and the output, compared on probe
        // shapes. For example, [1,8,64] to [1,8,4,16] passes, while [1,8,64] to [1,512] fails with
        // "mixes".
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

    // A 0 in the target copies the input's size at that position unless allowzero is set. A single
    // -1 is inferred from what remains. For example, [2,3,4] with target [0,-1] gives known 2 and
    // total 24, so the output is [2,12].
    void reshape() {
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
            if (d != 0 && known > maxTensorElements / d) fail("target shape is too large");
            known *= d;
            out.push_back(d);
        }
        const std::int64_t total = product(s);
        if (infer >= 0) {
            // known is 0 only when allowzero keeps a 0 dimension, and then -1 cannot be inferred.
            if (known == 0 || total % known != 0)
                fail("cannot reshape " + shapeText(s) + " to " + shapeText(target));
            out[static_cast<std::size_t>(infer)] = total / known;
        }
        checkFrameLocalReshape(data, out);
        alias(data, out);
    }

    // The result is always two-dimensional: the product before axis by the product from axis on.
    // For example, [2,3,4] with axis 1 gives [2,12], and with axis 0 gives [1,24].
    void flatten() {
        const int data = required(0);
        const Shape& s = val(data).shape;
        std::int64_t a = intAttr("axis", 1);
        if (a < 0) a += static_cast<std::int64_t>(s.size());
        if (a < 0 || a > static_cast<std::int64_t>(s.size())) fail("axis out of range");
        const Shape out{product(s, 0, static_cast<std::size_t>(a)), product(s, static_cast<std::size_t>(a))};
        checkFrameLocalReshape(data, out);
        alias(data, out);
    }

    void concat() {
        // Absent inputs are skipped. Every input must match the first in rank and in every axis
        // except the joined one.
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
            if (streaming_ && !val(id).isConst && static_cast<int>(ax) == val(id).timeAxis)
                cannotStream("joins along the time axis");
        }
        checkShape(out);
        const std::int64_t outer = product(out, 0, ax), inner = product(out, ax + 1);
        IndexMap m;
        m.shape = out;
        // Each outer row holds every input's block in turn. For example, [2,3] and [2,1] joined on
        // axis 1: row 0 takes input 0's elements 0 to 2, then input 1's element 0; row 1 takes
        // elements 3 to 5, then element 1.
        for (std::int64_t o = 0; o < outer; ++o)
            for (std::size_t j = 0; j < ins.size(); ++j) {
                const std::int64_t block = val(ins[j]).shape[ax] * inner;
                for (std::int64_t e = 0; e < block; ++e)
                    m.map.push_back(IndexMap::entry(static_cast<std::int64_t>(j), o * block + e));
            }
        layout(std::move(m), ins, 0, outputName(0));
    }

    // Run-time tensors stay float. A cast to float is an alias, a cast to half adds a rounding
    // kernel, and a cast to integers fails. Constants are converted here, and every integer width
    // is held as i64.
    void cast() {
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
        if (!v.isConst) {
            if (!toFloat) fail("casts a run-time tensor to integers");
            if (toHalf) return unary(UnaryOp::toHalf);
            return alias(data, v.shape);
        }
        Value c;
        c.shape = v.shape;
        c.type = toFloat ? DType::f32 : DType::i64;
        if (toFloat && v.type == DType::i64)
            for (auto x : v.i)
                c.f.push_back(static_cast<float>(x));
        else if (toFloat)
            c.f = v.f;
        else if (v.type == DType::f32)
            for (auto x : v.f) {
                if (!std::isfinite(x)) fail("casts a non-finite value to an integer");
                // A boolean target stores 1 for any non-zero value, 0 otherwise. Other integer
                // targets truncate through toInt.
                c.i.push_back(to == onnx::DataType::boolean ? (x != 0.0f) : toInt(x));
            }
        else
            for (auto x : v.i)
                c.i.push_back(to == onnx::DataType::boolean ? (x != 0) : x);
        if (toHalf)
            for (auto& x : c.f)
                x = roundToHalf(x);
        defineConst(outputName(0), std::move(c));
    }

    // The fill comes from the one-element value tensor and takes its type. Without that tensor the
    // fill is float 0.
    void constantOfShape() {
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

    void slice() {
        const int data = required(0);
        const Shape& s = val(data).shape;
        std::vector<std::int64_t> starts, ends, axes, steps;
        // Opsets 1 to 9 carry starts, ends and axes as attributes. An opset of 0 is read as the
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
        // Missing axes default to 0,1,2,… and missing steps default to 1, one per start.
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
            // Negative bounds count from the end. For example, d=5 with start -2 and a huge end at
            // step 1 gives b=3, e=5 and count 2.
            if (b < 0) b = b < -d ? 0 : b + d; // written so huge negatives cannot overflow
            if (e < 0) e = e < -d ? -1 : e + d;
            if (st > 0) {
                b = std::clamp<std::int64_t>(b, 0, d);
                e = std::clamp<std::int64_t>(e, 0, d);
            } else {
                b = std::clamp<std::int64_t>(b, 0, d - 1);
                e = std::clamp<std::int64_t>(e, -1, d - 1);
            }
            // This is a ceiling division of the span by the step. A backward span on the wrong
            // side makes it negative, and it is then clamped to 0.
            std::int64_t count = st > 0 ? (e - b + st - 1) / st : (b - e + (-st) - 1) / (-st);
            if (count < 0) count = 0;
            if (d == 0) count = 0;
            first[ax] = b;
            step[ax] = st;
            out[ax] = count;
            // Along time, only the identity slice is allowed: start 0, step 1, full length.
            if (streaming_ && !val(data).isConst && static_cast<int>(ax) == val(data).timeAxis &&
                !(b == 0 && st == 1 && count == d))
                cannotStream("slices along the time axis");
        }
        const auto inStride = rowMajorStrides(s);
        IndexMap m;
        m.shape = out;
        const std::int64_t n = product(out);
        m.map.reserve(static_cast<std::size_t>(n));
        // Each output element maps to Σ (first + index·step)·inputStride over its axes.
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

    IndexMap transposeMap(const Shape& s, const std::vector<std::int64_t>& perm,
                          bool shapeOnly = false) const {
        // The permutation must use each axis exactly once. With shapeOnly set, only the output
        // shape is built; a run-time input gets a transpose kernel and needs no element map.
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
        // For example, s [2,3] with perm {1,0} gives shape [3,2]. Element 1 sits at coordinates
        // (0,1) and reads 1·stride[0] = 3.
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

    void transpose() {
        const int data = required(0);
        const Shape& s = val(data).shape;
        std::vector<std::int64_t> perm = intsAttr("perm");
        // Without perm the axes are reversed.
        if (perm.empty())
            for (std::size_t k = s.size(); k-- > 0;)
                perm.push_back(static_cast<std::int64_t>(k));
        IndexMap m = transposeMap(s, perm, !val(data).isConst);
        if (val(data).isConst) return layout(std::move(m), {data}, 0, outputName(0));
        emit(makeTransposeKernel(s, perm), {data}, {{outputName(0), m.shape}});
    }

    IndexMap padMap(const Shape& s, const std::vector<std::int64_t>& begin,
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

    void pad() {
        const int data = required(0);
        const Shape& s = val(data).shape;
        std::vector<std::int64_t> pads;
        double value = 0;
        // Opsets 1 to 10 carry pads and the value as attributes; later opsets carry them as
        // inputs.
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
        std::vector<std::int64_t> begin(pads.begin(), pads.begin() + static_cast<std::ptrdiff_t>(s.size()));
        std::vector<std::int64_t> end(pads.begin() + static_cast<std::ptrdiff_t>(s.size()), pads.end());
        // Bounding each pad to maxTensorElements keeps s + begin + end far inside int64 range.
        for (auto p : pads)
            if (p > maxTensorElements || p < -maxTensorElements) fail("has an absurd pad");
        const Value& v = val(data);
        const int t = v.timeAxis;
        // When streaming, padding on the time axis may only prepend earlier frames. A history
        // kernel is added whose output is begin + frames_ frames long along time, and the output
        // is marked with that history. For example, [1,64,8] padded by 2 in front on axis 2 gives
        // [1,64,10] with history 2, which a Conv with a kernel of 3 along time then consumes.
        if (streaming_ && !v.isConst && t >= 0 &&
            (begin[static_cast<std::size_t>(t)] != 0 || end[static_cast<std::size_t>(t)] != 0)) {
            const auto ta = static_cast<std::size_t>(t);
            if (end[ta] != 0) cannotStream("pads the time axis after the current frame (look-ahead)");
            if (begin[ta] < 0) cannotStream("crops the time axis");
            if (v.shape[ta] != frames_) cannotStream("time axis of unexpected size");
            const std::int64_t frames = begin[ta];
            Shape hs = s;
            hs[ta] = frames + frames_;
            begin[ta] = 0;
            const bool more = std::any_of(begin.begin(), begin.end(), [](auto p) { return p != 0; }) ||
                              std::any_of(end.begin(), end.end(), [](auto p) { return p != 0; });
            // When other axes are padded too, the history value takes a "/history" name and a
            // layout pads the remaining axes. Both values carry the history.
            const std::string name = more ? outputName(0) + "/history" : outputName(0);
            emit(makeHistoryKernel(s, ta, frames, static_cast<float>(value)), {data}, {{name, hs}});
            const int hid = ids_.at(name);
            values_[static_cast<std::size_t>(hid)].history = frames;
            if (more) {
                layout(padMap(hs, begin, end), {hid}, value, outputName(0));
                auto& o = values_[static_cast<std::size_t>(ids_.at(outputName(0)))];
                o.history = frames;
            }
            return;
        }
        layout(padMap(s, begin, end), {data}, value, outputName(0));
    }

    void binary(BinaryOp op) {
        const int a = required(0), b = required(1);
        const Value &va = val(a), &vb = val(b);
        bool ok = false;
        const Shape out = broadcastShapes(va.shape, vb.shape, ok);
        if (!ok) fail("cannot broadcast " + shapeText(va.shape) + " with " + shapeText(vb.shape));
        checkShape(out);
        if (va.type != vb.type) fail("mixes element types");
        // Two constants are folded here, including i64 shape arithmetic with overflow checks.
        // Integer division truncates toward zero. Float division follows IEEE rules, so dividing
        // by zero gives infinities.
        if (va.isConst && vb.isConst) {
            const auto ia = broadcastIndex(va.shape, out), ib = broadcastIndex(vb.shape, out);
            Value v;
            v.type = va.type;
            v.shape = out;
            for (std::size_t e = 0; e < ia.size(); ++e) {
                const auto x = static_cast<std::size_t>(ia[e]), y = static_cast<std::size_t>(ib[e]);
                if (v.type == DType::f32) {
                    const float p = va.f[x], q = vb.f[y];
                    v.f.push_back(op == BinaryOp::add   ? p + q
                                  : op == BinaryOp::sub ? p - q
                                  : op == BinaryOp::mul ? p * q
                                                        : p / q);
                } else {
                    const std::int64_t p = va.i[x], q = vb.i[y];
                    std::int64_t r = 0;
                    bool overflow = false;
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
                        // INT64_MIN / -1 is the one quotient that does not fit.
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
        emit(makeBinaryKernel(op, va.shape, vb.shape, out), {a, b}, {{outputName(0), out}});
    }

    void unary(UnaryOp op) {
        // The kernel goes through emit, so it is folded whenever the input is constant.
        const int x = required(0);
        const Shape s = val(x).shape;
        emit(makeUnaryKernel(op, static_cast<std::size_t>(product(s))), {x}, {{outputName(0), s}});
    }

    void globalAveragePool() {
        const int x = required(0);
        const Shape xs = val(x).shape;
        if (xs.size() < 3) fail("needs an input with spatial axes, not " + shapeText(xs));
        // Time at axis 2 or beyond lies inside the averaged range, so every output would depend on
        // all frames.
        if (streaming_ && val(x).timeAxis >= 2) cannotStream("averages over all frames");
        Shape out(xs.begin(), xs.begin() + 2);
        out.resize(xs.size(), 1);
        // The kernel sees N·C rows, each averaged over the product of the spatial axes.
        emit(makeMeanKernel(xs[0] * xs[1], product(xs, 2)), {x}, {{outputName(0), out}});
    }

    void gemm() {
        // B and C must be constants, and their data pointers are handed to the kernel. Only A is a
        // kernel input at run time.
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
        p.m = p.transA ? as[1] : as[0];
        p.k = p.transA ? as[0] : as[1];
        p.n = p.transB ? bs[0] : bs[1];
        if ((p.transB ? bs[1] : bs[0]) != p.k)
            fail("cannot multiply " + shapeText(as) + " by " + shapeText(bs));
        p.b = constFloats(b, "B").data();
        if (c >= 0) {
            p.c = constFloats(c, "C").data();
            p.cShape = val(c).shape;
            const Shape& cs = p.cShape;
            // C broadcasts as a scalar, as [n] or [1], or as a matrix whose rows are 1 or m and
            // whose columns are 1 or n.
            const bool fits = cs.size() <= 2 && (cs.empty() || cs.back() == 1 || cs.back() == p.n) &&
                              (cs.size() < 2 || cs[0] == 1 || cs[0] == p.m);
            if (!fits) fail("C " + shapeText(cs) + " does not broadcast to the output");
        }
        // A's contracted axis is 1, or 0 when transA is set. Time there would sum across frames.
        if (streaming_ && val(a).timeAxis == (p.transA ? 0 : 1)) cannotStream("contracts the time axis");
        const Shape out{p.m, p.n};
        checkShape(out);
        emit(makeGemmKernel(p), {a}, {{outputName(0), out}});
    }

    void conv(bool transposed) {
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
        if (!kernelShape.empty() &&
            !std::equal(kernelShape.begin(), kernelShape.end(), ws.begin() + 2, ws.end()))
            fail("kernel_shape does not match the weight");
        p.padsBegin.assign(pads.begin(), pads.begin() + static_cast<std::ptrdiff_t>(spatial));
        p.padsEnd.assign(pads.begin() + static_cast<std::ptrdiff_t>(spatial), pads.end());
        // Strides and dilations are at least 1, pads and output padding are non-negative, and all
        // are capped at maxAttribute, so the size arithmetic below stays within int64.
        for (std::size_t k = 0; k < spatial; ++k)
            if (p.strides[k] < 1 || p.dilations[k] < 1 || ws[2 + k] < 1 || pads[k] < 0 ||
                pads[spatial + k] < 0 || p.outputPadding[k] < 0 || p.strides[k] > maxAttribute ||
                p.dilations[k] > maxAttribute || pads[k] > maxAttribute || pads[spatial + k] > maxAttribute ||
                p.outputPadding[k] > maxAttribute)
                fail("has invalid strides, dilations, pads or kernel");
        // The time checks run before the channel checks, so a streaming failure is reported first.
        if (streaming_) checkConvTime(x, p, ws, transposed);
        Shape out{xs[0], 0};
        if (!transposed) {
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
            // eff is the dilated kernel span. For example, kernel 3 at dilation 2 gives 5; an
            // input of 10 with no pads and stride 1 then gives (10−5)/1+1 = 6.
            const std::int64_t eff = p.dilations[k] * (ws[2 + k] - 1) + 1;
            std::int64_t o;
            if (!transposed) {
                o = (xs[2 + k] + pads[k] + pads[spatial + k] - eff);
                // A kernel wider than the padded input makes o negative; it is then set to 0 and
                // rejected below.
                o = o < 0 ? 0 : o / p.strides[k] + 1;
            } else {
                // For example, transposed with stride 2, input 4, kernel 3 and no pads: 2·3 + 0 +
                // 3 = 9.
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
        auto k = transposed ? makeConvTransposeKernel(p, weight.data(), bias)
                            : makeConvKernel(p, weight.data(), bias);
        emit(std::move(k), {x}, {{outputName(0), out}});
    }

    void checkConvTime(int x, const ConvParams& p, const Shape& ws, bool transposed) {
        // Time at axis 0 is treated as the batch, so frames stay apart. Time at axis 1 is channels
        // and cannot stream. On a spatial axis the convolution must use stride 1 and no padding of
        // its own, and its span must equal history + 1. Then frames_ + history input frames yield
        // exactly frames_ outputs; for example, history 2 with kernel 3 at dilation 1.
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

    void einsum() {
        std::string eq;
        for (char c : stringAttr("equation", ""))
            if (c != ' ') eq += c;
        // After removing spaces, only 14 characters of the form abcd,cde->abce pass, with distinct
        // letters and e not among the first four. Any letters fit: "ntkc,kcd->ntkd" is accepted as
        // well.
        const auto comma = eq.find(','), arrow = eq.find("->");
        bool ok = comma == 4 && arrow == 8 && eq.size() == 14;
        if (ok) {
            const std::string a = eq.substr(0, 4), w = eq.substr(5, 3), o = eq.substr(10, 4);
            std::unordered_set<char> letters(a.begin(), a.end());
            ok = letters.size() == 4 && w[0] == a[2] && w[1] == a[3] && !letters.count(w[2]) &&
                 o[0] == a[0] && o[1] == a[1] && o[2] == a[2] && o[3] == w[2];
        }
        if (!ok) fail("only the grouped-linear equation 'btgi,gih->btgh' is supported, not '" + eq + "'");
        const int x = required(0), w = required(1);
        const Shape xs = val(x).shape, ws = val(w).shape;
        const auto& weight = constFloats(w, "the weight");
        if (xs.size() != 4 || ws.size() != 3 || xs[2] != ws[0] || xs[3] != ws[1])
            fail("operand shapes " + shapeText(xs) + " and " + shapeText(ws) + " do not fit");
        if (streaming_ && val(x).timeAxis > 1) cannotStream("contracts the time axis");
        const Shape out{xs[0], xs[1], xs[2], ws[2]};
        checkShape(out);
        // The kernel sees batch·time rows, ws[0] groups, ws[1] inputs and ws[2] outputs per group.
        // The weight pointer comes from the constant.
        emit(makeGroupedLinearKernel(xs[0] * xs[1], ws[0], ws[1], ws[2], weight.data(), compact_), {x},
             {{outputName(0), out}});
    }

    void matmul() {
        const int a = required(0), b = required(1);
        const Shape as = val(a).shape, bs = val(b).shape;
        if (as.empty() || bs.empty()) fail("multiplies a scalar");
        // A 1-D A becomes a row and a 1-D B a column, and those added axes are left out of the
        // output. For example, [5] times [5,3] gives [3].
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
        // The contracted axes are A's last and B's second-to-last; for a 1-D B, its only axis.
        // Time on any of these would sum across frames.
        if (streaming_) {
            const int ta = val(a).timeAxis, tb = val(b).timeAxis;
            if (ta >= 0 && ta == static_cast<int>(as.size()) - 1) cannotStream("contracts the time axis");
            if (tb >= 0 && tb == static_cast<int>(bs.size()) - 2) cannotStream("contracts the time axis");
            if (tb >= 0 && bs.size() == 1) cannotStream("contracts the time axis");
        }
        emit(makeMatMulKernel(as, bs, out), {a, b}, {{outputName(0), out}});
    }

    void gru() {
        const int x = required(0), w = required(1), r = required(2), b = input(3), lens = input(4),
                  h0 = input(5);
        const Shape xs = val(x).shape;
        const auto hidden = intAttr("hidden_size", 0);
        if (hidden > maxAttribute) fail("hidden_size is absurd");
        // Only one forward layer in sequence-first layout with default activations is supported. W
        // must be [1,3H,I], R [1,3H,H] and B [1,6H].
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
        // A constant initial state is baked into the kernel. Only a run-time one becomes the
        // kernel's second input, and streaming refuses that.
        if (h0 >= 0) {
            if (val(h0).shape != hs) fail("initial_h does not fit");
            if (val(h0).isConst)
                p.initialH = val(h0).f.data();
            else
                p.dynamicInitialH = true;
        }
        p.streaming = streaming_;
        p.compact = compact_;
        if (streaming_) {
            if (val(x).timeAxis > 0) cannotStream("the time axis is not the GRU's sequence axis");
            if (p.dynamicInitialH) cannotStream("the initial state is computed at run time");
        }
        const Shape ys{xs[0], 1, xs[1], hidden};
        const std::string yName = outputName(0), hName = outputName(1);
        emit(makeGruKernel(p), {x, p.dynamicInitialH ? h0 : -1}, {{yName, ys}, {hName, hs}});
        // The last-state output summarises every frame, so visit() refuses to let anything read it
        // in streaming mode.
        if (streaming_ && !hName.empty() && ids_.count(hName) && !val(ids_.at(hName)).isConst)
            values_[static_cast<std::size_t>(ids_.at(hName))].aggregate = true;
    }

    // --- planning ---

    // A Relu whose input is read by nothing else (not even as a graph output) runs inside the kernel that
    // produced it, in that kernel's buffer; the Relu's output becomes another name for it.
    void fuseRelus() {
        // Readers are counted per root buffer. Graph inputs and outputs add 2, so their buffers
        // never count as read once. A Relu is merged only when its source has exactly one reader,
        // comes from a single-output kernel not already dropped, and that kernel accepts
        // fuseRelu(). Every value rooted at the Relu's output is then re-rooted to the source. For
        // example, Conv then Relu becomes one Conv writing its result with Relu applied.
        auto& impl = *impl_;
        auto& kernels = impl.kernels;
        const std::size_t nv = impl.values.size();
        auto rootOf = [&](int id) { return impl.values[static_cast<std::size_t>(id)].root; };
        std::vector<int> readers(nv, 0), producer(nv, -1);
        for (std::size_t k = 0; k < kernels.size(); ++k) {
            for (int i : kernels[k]->inputs)
                if (i >= 0 && !impl.values[static_cast<std::size_t>(i)].isConst)
                    ++readers[static_cast<std::size_t>(rootOf(i))];
            for (int o : kernels[k]->outputs)
                producer[static_cast<std::size_t>(o)] = static_cast<int>(k);
        }
        for (int id : impl.outputIds)
            if (!impl.values[static_cast<std::size_t>(id)].isConst)
                readers[static_cast<std::size_t>(rootOf(id))] += 2;
        for (int id : impl.inputIds)
            readers[static_cast<std::size_t>(rootOf(id))] += 2;
        std::vector<bool> drop(kernels.size(), false);
        for (std::size_t k = 0; k < kernels.size(); ++k) {
            Kernel& relu = *kernels[k];
            if (!relu.isRelu() || relu.inputs.size() != 1 || relu.inputs[0] < 0 || relu.outputs.size() != 1)
                continue;
            if (impl.values[static_cast<std::size_t>(relu.inputs[0])].isConst) continue;
            const int source = rootOf(relu.inputs[0]);
            const int from = producer[static_cast<std::size_t>(source)];
            if (readers[static_cast<std::size_t>(source)] != 1 || from < 0 ||
                drop[static_cast<std::size_t>(from)])
                continue;
            if (kernels[static_cast<std::size_t>(from)]->outputs.size() != 1 ||
                !kernels[static_cast<std::size_t>(from)]->fuseRelu())
                continue;
            const int result = relu.outputs[0];
            for (auto& v : impl.values)
                if (!v.isConst && v.root == result) v.root = source;
            drop[k] = true;
        }
        std::vector<std::unique_ptr<Kernel>> kept;
        for (std::size_t k = 0; k < kernels.size(); ++k)
            if (!drop[k]) kept.push_back(std::move(kernels[k]));
        kernels = std::move(kept);
    }

    void plan() {
        // The steps run in order: take over the values, drop dead kernels, merge Relus, find each
        // buffer's last reader, place buffers in the arena, lay out per-kernel state, and free
        // constant data nothing reads.
        auto& impl = *impl_;
        impl.values = std::move(values_);
        auto& kernels = impl.kernels;
        const std::size_t nv = impl.values.size();
        auto rootOf = [&](int id) { return impl.values[static_cast<std::size_t>(id)].root; };

        // Drop kernels nothing needs.
        std::vector<bool> needed(nv, false);
        for (int id : impl.outputIds)
            needed[static_cast<std::size_t>(id)] = true;
        // Aliases make their source needed.
        std::vector<bool> keep(kernels.size(), false);
        // Kernels are in node order, so a single backward pass suffices. A kernel is live when a
        // needed value's root is one of its outputs, which covers aliases of those outputs. Its
        // inputs and their roots then become needed.
        for (std::size_t k = kernels.size(); k-- > 0;) {
            bool live = false;
            for (int o : kernels[k]->outputs)
                for (std::size_t v = 0; v < nv && !live; ++v)
                    if (needed[v] && !impl.values[v].isConst && impl.values[v].root == o) live = true;
            if (!live) continue;
            keep[k] = true;
            for (int i : kernels[k]->inputs)
                if (i >= 0) {
                    needed[static_cast<std::size_t>(i)] = true;
                    if (rootOf(i) >= 0) needed[static_cast<std::size_t>(rootOf(i))] = true;
                }
        }
        std::vector<std::unique_ptr<Kernel>> live;
        for (std::size_t k = 0; k < kernels.size(); ++k)
            if (keep[k]) live.push_back(std::move(kernels[k]));
        kernels = std::move(live);
        fuseRelus();

        // Buffers: best-fit reuse once a value's last reader has run.
        std::vector<int> lastUse(nv, -1);
        // lastUse is the index of the last kernel reading a root. Graph inputs and outputs are
        // pinned to `end`, past every kernel, so their buffers are never handed to another value.
        const int end = static_cast<int>(kernels.size());
        for (int k = 0; k < end; ++k)
            for (int i : kernels[static_cast<std::size_t>(k)]->inputs)
                if (i >= 0 && !impl.values[static_cast<std::size_t>(i)].isConst)
                    lastUse[static_cast<std::size_t>(rootOf(i))] = k;
        for (int id : impl.outputIds)
            if (!impl.values[static_cast<std::size_t>(id)].isConst)
                lastUse[static_cast<std::size_t>(rootOf(id))] = end;
        for (int id : impl.inputIds)
            lastUse[static_cast<std::size_t>(rootOf(id))] = end;

        impl.offset.assign(nv, 0);
        struct Block {
            std::size_t offset, size;
        };
        std::vector<Block> freeBlocks;
        std::size_t top = 0;
        auto allocate = [&](int root) {
            const auto n =
                static_cast<std::size_t>(product(impl.values[static_cast<std::size_t>(root)].shape));
            // Sizes round up to 16 floats; for example, 100 floats take 112. The smallest free
            // block that fits is reused, and if none fits the arena grows at `top`.
            const std::size_t size = (n + 15) / 16 * 16;
            auto best = freeBlocks.end();
            for (auto it = freeBlocks.begin(); it != freeBlocks.end(); ++it)
                if (it->size >= size && (best == freeBlocks.end() || it->size < best->size)) best = it;
            if (best != freeBlocks.end()) {
                impl.offset[static_cast<std::size_t>(root)] = best->offset;
                freeBlocks.erase(best);
            } else {
                impl.offset[static_cast<std::size_t>(root)] = top;
                top += size;
            }
        };
        auto release = [&](int root) {
            const auto n =
                static_cast<std::size_t>(product(impl.values[static_cast<std::size_t>(root)].shape));
            freeBlocks.push_back({impl.offset[static_cast<std::size_t>(root)], (n + 15) / 16 * 16});
        };
        // Inputs are placed first and held until the end, because the caller's data is read from
        // them.
        for (int id : impl.inputIds)
            allocate(id);
        for (int k = 0; k < end; ++k) {
            auto& kernel = *kernels[static_cast<std::size_t>(k)];
            // Outputs get their buffers before this kernel's inputs are released, so a kernel
            // never writes into memory it is still reading.
            for (int o : kernel.outputs)
                allocate(o);
            std::unordered_set<int> done;
            for (int i : kernel.inputs)
                if (i >= 0 && !impl.values[static_cast<std::size_t>(i)].isConst) {
                    const int r = rootOf(i);
                    if (lastUse[static_cast<std::size_t>(r)] == k && done.insert(r).second) release(r);
                }
            // An output no later kernel reads, with lastUse of -1 or earlier, is freed right after
            // the kernel writes it.
            for (int o : kernel.outputs)
                if (lastUse[static_cast<std::size_t>(o)] < k && done.insert(o).second) release(o);
        }
        // Aliases share their root's offset, so a view needs no buffer of its own.
        for (std::size_t v = 0; v < nv; ++v)
            if (!impl.values[v].isConst)
                impl.offset[v] = impl.offset[static_cast<std::size_t>(impl.values[v].root)];
        impl.arenaFloats = top;

        impl.stateOffset.clear();
        // Each kernel's state slice is placed after the previous one's, rounded to 16 floats, in
        // kernel order.
        for (const auto& k : kernels) {
            impl.stateOffset.push_back(impl.stateFloats);
            impl.stateFloats += (k->stateFloats + 15) / 16 * 16;
            impl.scratchFloats = std::max(impl.scratchFloats, k->scratchFloats);
            impl.flops += k->flops;
        }

        // Constants only kernels copied for themselves are not needed any more.
        std::vector<bool> read(nv, false);
        for (const auto& k : kernels)
            for (int i : k->inputs)
                if (i >= 0) read[static_cast<std::size_t>(i)] = true;
        for (int id : impl.outputIds)
            read[static_cast<std::size_t>(id)] = true;
        for (std::size_t v = 0; v < nv; ++v)
            if (impl.values[v].isConst && !read[v]) {
                impl.values[v].f = {};
                impl.values[v].i = {};
            }
    }

    // Read throughout build(), so the model must outlive the Builder.
    const onnx::Model& model_;
    std::int64_t frames_;
    bool streaming_;
    const std::map<std::string, Shape>* probe_;
    std::unique_ptr<Network::Impl> impl_;
    std::vector<Value> values_;
    // Maps each name to its latest id, since add() rebinds repeated names.
    std::unordered_map<std::string, int> ids_;
    const onnx::Node* node_ = nullptr;
    std::map<std::string, Shape> shapes_;
    bool compact_ = false;
};

} // namespace

std::size_t TensorInfo::elementCount() const {
    std::size_t n = 1;
    for (auto d : shape)
        n *= static_cast<std::size_t>(d);
    return n;
}

Network::Network(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Network::~Network() = default;

namespace {
std::shared_ptr<const Network> loadModel(std::span<const std::byte> bytes, const LoadOptions& options) {
    const onnx::Model model = onnx::parseModel(bytes);
    // An opset of 0 is accepted and read as the newest forms in slice() and pad().
    if (model.opsetVersion > 0 && model.opsetVersion < 7)
        throw Error("Opset " + std::to_string(model.opsetVersion) + " is too old");
    if (options.mode == Mode::whole) {
        if (options.frames < 1) throw Error("Whole mode needs at least one frame");
        Builder b(model, options.frames, Mode::whole, nullptr);
        b.setCompactWeights(options.compactWeights);
        return std::make_shared<const Network>(b.build());
    }
    if (options.frames < 1 || options.frames > maxBlockFrames)
        throw Error("A streaming block holds 1 to " + std::to_string(maxBlockFrames) + " frames");
    // Build once with another number of frames to learn which axis of each value is time.
    Builder probe(model, options.frames + probeFrames, Mode::whole, nullptr);
    std::map<std::string, detail::Shape> shapes;
    try {
        probe.build();
        shapes = probe.shapes();
    } catch (const Error& e) {
        throw Error(std::string("The network cannot run on several frames, so it cannot be streamed: ") +
                    e.what());
    }
    Builder b(model, options.frames, Mode::streaming, &shapes);
    b.setCompactWeights(options.compactWeights);
    auto impl = b.build();
    // The recursive load has frames 1, so it stops after its own probe and streaming build. It is
    // attached only when state sizes and offsets match kernel by kernel, because the block State
    // hands its own state buffer to the one-frame State.
    if (options.frames > 1) {
        LoadOptions one = options;
        one.frames = 1;
        auto single = loadModel(bytes, one);
        const auto& si = single->impl();
        bool same = si.stateFloats == impl->stateFloats && si.kernels.size() == impl->kernels.size();
        for (std::size_t k = 0; same && k < si.kernels.size(); ++k)
            same = si.kernels[k]->stateFloats == impl->kernels[k]->stateFloats &&
                   si.stateOffset[k] == impl->stateOffset[k];
        if (same) impl->single = std::move(single);
    }
    return std::make_shared<const Network>(std::move(impl));
}
} // namespace

std::shared_ptr<const Network> Network::load(std::span<const std::byte> bytes, const LoadOptions& options) {
    // Allocation failures anywhere in loading become an Error with one message.
    try {
        return loadModel(bytes, options);
    } catch (const std::bad_alloc&) {
        throw Error("The network needs more memory than is available");
    } catch (const std::length_error&) {
        throw Error("The network needs more memory than is available");
    }
}

std::shared_ptr<const Network> Network::loadFile(const std::filesystem::path& file,
                                                 const LoadOptions& options) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("Cannot open the network file " + file.string());
    // Reads the whole file into memory, then loads it from bytes. A read failure is checked after
    // reading; a failed open is checked before.
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error("Cannot read the network file " + file.string());
    return load(std::as_bytes(std::span(data)), options);
}

const std::vector<TensorInfo>& Network::inputs() const {
    return impl_->inputs;
}
const std::vector<TensorInfo>& Network::outputs() const {
    return impl_->outputs;
}
Mode Network::mode() const {
    return impl_->mode;
}
std::int64_t Network::blockFrames() const {
    return impl_->blockFrames;
}

// A linear search that returns the first match.
std::optional<std::size_t> Network::inputIndex(std::string_view name) const {
    for (std::size_t i = 0; i < impl_->inputs.size(); ++i)
        if (impl_->inputs[i].name == name) return i;
    return std::nullopt;
}
std::optional<std::size_t> Network::outputIndex(std::string_view name) const {
    for (std::size_t i = 0; i < impl_->outputs.size(); ++i)
        if (impl_->outputs[i].name == name) return i;
    return std::nullopt;
}
std::size_t Network::stateBytes() const {
    return impl_->stateFloats * sizeof(float);
}
double Network::flopsPerRun() const {
    return impl_->flops;
}
std::size_t Network::kernelCount() const {
    return impl_->kernels.size();
}

struct State::Impl {
    std::vector<float> arena, state, scratch;
    std::vector<const float*> in; // per kernel input pointers, flattened
    std::vector<float*> out;
    std::vector<std::size_t> inStart, outStart;
    // The pointer for each value: a constant's own data, or its place in this State's arena.
    // Kernel pointers are taken from it.
    std::vector<const float*> valuePtr;
    // Kernels read the caller's input buffers and write the caller's output buffers in place of the arena:
    // (slot in `in`, graph input) and (slot in `in` or `out`, graph output) pairs, repointed every run.
    std::vector<std::pair<std::size_t, std::size_t>> inputSlots, outputReadSlots, outputWriteSlots;
    std::vector<bool> outputDirect;   // per graph output: written in place, nothing to copy
    std::vector<int> outputFromInput; // per graph output: the graph input it is (a view of), or -1
    float* stateData = nullptr;       // this State's own state, or the block State's it runs frames for
    // Part-filled blocks: the one-frame network on this state, its frame buffers, and per tensor the
    // (outer, inner) sizes around its time axis (outer 0: the tensor has none).
    std::unique_ptr<State> single;
    std::vector<std::vector<float>> frameIn, frameOut;
    std::vector<std::span<const float>> frameInSpans;
    std::vector<std::span<float>> frameOutSpans;
    std::vector<std::pair<std::int64_t, std::int64_t>> inSplit, outSplit;
};

namespace {
// For example, shape [2,8,64] with timeAxis 1 gives (2,64). A tensor without a time axis gives
// (0,0).
std::pair<std::int64_t, std::int64_t> splitAtTime(const TensorInfo& t) {
    if (t.timeAxis < 0) return {0, 0};
    const auto a = static_cast<std::size_t>(t.timeAxis);
    return {detail::product(t.shape, 0, a), detail::product(t.shape, a + 1)};
}
} // namespace

State::State(std::shared_ptr<const Network> network)
    : network_(std::move(network)), impl_(std::make_unique<Impl>()) {
    if (!network_) throw Error("A run state needs a network");
    const auto& n = network_->impl();
    auto& s = *impl_;
    s.arena.assign(n.arenaFloats, 0.0f);
    s.state.assign(n.stateFloats, 0.0f);
    s.scratch.assign(n.scratchFloats, 0.0f);
    s.stateData = s.state.data();
    // The one-frame State drops its own state and works on this State's buffer. Frame-by-frame
    // runs therefore continue the same recurrent state as block runs, which loadModel ensured by
    // matching the layouts.
    if (n.single) {
        s.single = std::make_unique<State>(n.single);
        s.single->impl_->stateData = s.stateData;
        s.single->impl_->state = {};
        for (const auto& t : n.single->inputs()) {
            s.frameIn.emplace_back(t.elementCount());
            s.inSplit.push_back(splitAtTime(t));
        }
        for (const auto& t : n.single->outputs()) {
            s.frameOut.emplace_back(t.elementCount());
            s.outSplit.push_back(splitAtTime(t));
        }
        // The spans are made after the buffers reach their final size, so they stay valid.
        s.frameInSpans.assign(s.frameIn.begin(), s.frameIn.end());
        s.frameOutSpans.assign(s.frameOut.begin(), s.frameOut.end());
    }
    s.valuePtr.resize(n.values.size());
    for (std::size_t v = 0; v < n.values.size(); ++v)
        s.valuePtr[v] = n.values[v].isConst ? n.values[v].f.data() : s.arena.data() + n.offset[v];
    // Which buffers belong to the caller: a graph input's, and a graph output's when no other graph output or
    // input shares it (those are still copied).
    auto rootOf = [&](int id) { return n.values[static_cast<std::size_t>(id)].root; };
    // claims counts the graph inputs and outputs that share a root. An output is written straight
    // into the caller's buffer only when it is the sole claim and fills its root buffer whole.
    std::vector<int> inputOfRoot(n.values.size(), -1), outputOfRoot(n.values.size(), -1);
    std::vector<int> claims(n.values.size(), 0);
    for (std::size_t i = 0; i < n.inputIds.size(); ++i) {
        inputOfRoot[static_cast<std::size_t>(rootOf(n.inputIds[i]))] = static_cast<int>(i);
        ++claims[static_cast<std::size_t>(rootOf(n.inputIds[i]))];
    }
    for (std::size_t o = 0; o < n.outputIds.size(); ++o)
        if (!n.values[static_cast<std::size_t>(n.outputIds[o])].isConst) {
            const auto r = static_cast<std::size_t>(rootOf(n.outputIds[o]));
            // Only a buffer the output fills whole, from its start.
            if (product(n.values[r].shape) ==
                product(n.values[static_cast<std::size_t>(n.outputIds[o])].shape))
                outputOfRoot[r] = static_cast<int>(o);
            ++claims[r];
        }
    s.outputDirect.assign(n.outputIds.size(), false);
    // An output that is (a view of) an input comes from the caller's input.
    for (int id : n.outputIds) {
        const auto& v = n.values[static_cast<std::size_t>(id)];
        s.outputFromInput.push_back(v.isConst ? -1 : inputOfRoot[static_cast<std::size_t>(v.root)]);
    }
    for (std::size_t r = 0; r < n.values.size(); ++r)
        if (outputOfRoot[r] >= 0 && claims[r] == 1)
            s.outputDirect[static_cast<std::size_t>(outputOfRoot[r])] = true;
    auto callerInput = [&](int id) {
        return id >= 0 && !n.values[static_cast<std::size_t>(id)].isConst
                   ? inputOfRoot[static_cast<std::size_t>(rootOf(id))]
                   : -1;
    };
    auto callerOutput = [&](int id) {
        if (id < 0 || n.values[static_cast<std::size_t>(id)].isConst) return -1;
        const int o = outputOfRoot[static_cast<std::size_t>(rootOf(id))];
        return o >= 0 && s.outputDirect[static_cast<std::size_t>(o)] ? o : -1;
    };
    // Every kernel's pointers are flattened once. The slots that must follow the caller's buffers
    // are recorded, so each run repoints only those. All other slots keep their arena or constant
    // addresses.
    for (const auto& k : n.kernels) {
        s.inStart.push_back(s.in.size());
        for (int i : k->inputs) {
            if (const int c = callerInput(i); c >= 0) s.inputSlots.push_back({s.in.size(), c});
            if (const int c = callerOutput(i); c >= 0) s.outputReadSlots.push_back({s.in.size(), c});
            s.in.push_back(i >= 0 ? s.valuePtr[static_cast<std::size_t>(i)] : nullptr);
        }
        s.outStart.push_back(s.out.size());
        for (int o : k->outputs) {
            if (const int c = callerOutput(o); c >= 0) s.outputWriteSlots.push_back({s.out.size(), c});
            s.out.push_back(const_cast<float*>(s.valuePtr[static_cast<std::size_t>(o)]));
        }
    }
    reset();
}

State::~State() = default;
State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;

// Each stateful kernel resets its own slice. With a one-frame State sharing the buffer, this also
// resets the state that State reads.
void State::reset() {
    const auto& n = network_->impl();
    for (std::size_t k = 0; k < n.kernels.size(); ++k)
        if (n.kernels[k]->stateFloats) n.kernels[k]->resetState(impl_->stateData + n.stateOffset[k]);
}

void State::run(std::span<const std::span<const float>> inputs, std::span<const std::span<float>> outputs) {
    run(inputs, outputs, network_->blockFrames());
}

void State::run(std::span<const std::span<const float>> inputs, std::span<const std::span<float>> outputs,
                std::int64_t frames) {
    const auto& n = network_->impl();
    auto& s = *impl_;
    // Whole mode needs exactly blockFrames. Streaming accepts 1 to blockFrames. In both modes the
    // caller's buffers are sized for a full block.
    if (frames != n.blockFrames && (n.mode != Mode::streaming || frames < 1 || frames > n.blockFrames))
        throw Error(n.mode == Mode::streaming
                        ? "A run takes 1 to " + std::to_string(n.blockFrames) + " frames, not " +
                              std::to_string(frames)
                        : "A whole-mode run takes all " + std::to_string(n.blockFrames) + " frames");
    if (inputs.size() != n.inputs.size())
        throw Error("The network takes " + std::to_string(n.inputs.size()) + " inputs, not " +
                    std::to_string(inputs.size()));
    if (outputs.size() != n.outputs.size())
        throw Error("The network gives " + std::to_string(n.outputs.size()) + " outputs, not " +
                    std::to_string(outputs.size()));
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i].size() != n.inputs[i].elementCount())
            throw Error("Input '" + n.inputs[i].name + "' needs " +
                        std::to_string(n.inputs[i].elementCount()) + " values, not " +
                        std::to_string(inputs[i].size()));
    for (std::size_t i = 0; i < outputs.size(); ++i)
        if (outputs[i].size() != n.outputs[i].elementCount())
            throw Error("Output '" + n.outputs[i].name + "' holds " +
                        std::to_string(n.outputs[i].elementCount()) + " values, not " +
                        std::to_string(outputs[i].size()));
    // A block less than half full costs less as that many one-frame runs.
    if (s.single && 2 * frames < n.blockFrames) {
        // Time-axis data is indexed as (outer·block + t)·inner. For example, with block 8, inner
        // 64 and outer 1, frame 3 starts at 192. A tensor without a time axis is passed whole on
        // each frame, and such an output keeps the last frame's value.
        const std::int64_t block = n.blockFrames;
        for (std::int64_t t = 0; t < frames; ++t) {
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                const auto [outer, inner] = s.inSplit[i];
                if (outer == 0) {
                    std::copy(inputs[i].begin(), inputs[i].end(), s.frameIn[i].begin());
                    continue;
                }
                for (std::int64_t o = 0; o < outer; ++o)
                    std::copy_n(inputs[i].begin() + (o * block + t) * inner, inner,
                                s.frameIn[i].begin() + o * inner);
            }
            s.single->run(s.frameInSpans, s.frameOutSpans);
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                const auto [outer, inner] = s.outSplit[i];
                if (outer == 0) {
                    std::copy(s.frameOut[i].begin(), s.frameOut[i].end(), outputs[i].begin());
                    continue;
                }
                for (std::int64_t o = 0; o < outer; ++o)
                    std::copy_n(s.frameOut[i].begin() + o * inner, inner,
                                outputs[i].begin() + (o * block + t) * inner);
            }
        }
        return;
    }
    // The caller's buffers can change from run to run, so these slots are rebound on every call.
    for (const auto& [slot, i] : s.inputSlots)
        s.in[slot] = inputs[i].data();
    for (const auto& [slot, o] : s.outputReadSlots)
        s.in[slot] = outputs[o].data();
    for (const auto& [slot, o] : s.outputWriteSlots)
        s.out[slot] = outputs[o].data();
    // Each kernel is told how many frames are filled, so a part-filled block at least half full
    // runs in one pass.
    for (std::size_t k = 0; k < n.kernels.size(); ++k)
        n.kernels[k]->runFrames(s.in.data() + s.inStart[k], s.out.data() + s.outStart[k],
                                s.stateData + n.stateOffset[k], s.scratch.data(), frames);
    // Outputs not written in place are copied at the end, either from the caller's input they view
    // or from their arena or constant data.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (s.outputDirect[i]) continue;
        const int from = s.outputFromInput[i];
        const float* src = from >= 0 ? inputs[static_cast<std::size_t>(from)].data()
                                     : s.valuePtr[static_cast<std::size_t>(n.outputIds[i])];
        std::copy(src, src + outputs[i].size(), outputs[i].begin());
    }
}

} // namespace oskel::net
