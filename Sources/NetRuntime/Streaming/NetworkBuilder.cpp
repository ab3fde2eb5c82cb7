// The builder's values and the kernels it emits: graph inputs and constants, the time axis each run-time
// value has when streaming, constant folding, and the dispatch of each node to its operator.

#include "Streaming/NetworkBuilder.hpp"

#include "Streaming/NetRuntime.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace oskel::net::detail {

// Renders a shape for error messages: {1,64,10} becomes "[1,64,10]", and an empty (scalar) shape
// becomes "[]".
std::string shapeText(const Shape& s) {
    std::string t = "[";
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (k) t += ',';
        t += std::to_string(s[k]);
    }
    return t + "]";
}

// Initializers are defined before the inputs, so a graph input that is also an initializer stays a
// constant. Nodes are then visited in their listed order, which must put each producer before its
// users, because input() fails on a name not yet defined. plan() runs only after every kernel
// exists and the outputs are recorded. impl_ is moved out at the end.
std::unique_ptr<Network::Impl> Builder::build() {
    const auto& g = model_.graph;
    for (const auto& t : g.initializers)
        defineConst(t.name, fromTensor(t));
    for (const auto& in : g.inputs) {
        if (ids_.count(in.name)) continue; // an initializer listed as input
        defineInput(in);
    }
    for (const auto& n : g.nodes) {
        // input(), outputName(), the attribute readers and fail() all read the current node
        // through node_.
        node_ = &n;
        visit(n);
    }
    // Cleared so that errors raised while checking outputs carry no node prefix.
    node_ = nullptr;
    for (const auto& out : g.outputs) {
        const auto it = ids_.find(out.name);
        if (it == ids_.end()) throw Error("The model's output '" + out.name + "' is computed by no node");
        const Value& v = values_[static_cast<std::size_t>(it->second)];
        if (v.type != DType::f32) throw Error("The model's output '" + out.name + "' is not a float tensor");
        // history counts earlier frames padded in front of the current ones. visit() lets only a
        // Conv consume such a value, and it may not be an output either.
        if (v.history > 0)
            throw Error("The model's output '" + out.name +
                        "' is time-padded data, which cannot be run one frame at a time");
        impl_->outputIds.push_back(it->second);
        impl_->outputs.push_back({out.name, v.shape, v.timeAxis});
    }
    // Constants get no entry; only run-time values are listed.
    for (const auto& v : values_)
        if (!v.isConst) shapes_[v.name] = v.shape;
    plan();
    return std::move(impl_);
}

// --- values ---

Value Builder::fromTensor(const onnx::TensorData& t) const {
    // float64 initializers are typed f32 and take t.floats. Every other element type is treated as
    // 64-bit integers taken from t.ints.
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

// The time axis is found by comparing the value's shape with the probe's shape under the same
// name: the single axis whose size differs counts frames. For example, [1,64,4] against [1,64,5]
// gives axis 2, and equal shapes give -1. A name missing from the probe, or a run that is not
// streaming, leaves timeAxis untouched. A rank change or several differing axes refuse streaming.
void Builder::analyseTime(Value& v) const {
    if (!streaming_ || !probe_) return;
    const auto it = probe_->find(v.name);
    if (it == probe_->end()) return;
    const Shape& p = it->second;
    if (p.size() != v.shape.size()) cannotStream("'" + v.name + "' changes rank with the number of frames");
    int axis = -1;
    for (std::size_t k = 0; k < p.size(); ++k)
        if (p[k] != v.shape[k]) {
            if (axis >= 0)
                cannotStream("'" + v.name + "' depends on the number of frames along several axes");
            axis = static_cast<int>(k);
        }
    v.timeAxis = axis;
}

int Builder::defineDynamic(const std::string& name, const Shape& shape, int aliasOf) {
    checkShape(shape);
    Value v;
    v.name = name;
    v.shape = shape;
    analyseTime(v);
    const int id = static_cast<int>(values_.size());
    // A fresh value is its own root, while an alias takes its source's root, so every value in a
    // chain of aliases shares the first computed value's id.
    v.root = aliasOf >= 0 ? values_[static_cast<std::size_t>(aliasOf)].root : id;
    return add(std::move(v));
}

void Builder::defineInput(const onnx::ValueInfo& in) {
    if (in.elemType != static_cast<int>(onnx::DataType::float32))
        throw Error("The model's input '" + in.name + "' is not a float tensor");
    if (!in.hasShape) throw Error("The model's input '" + in.name + "' has no declared shape");
    Shape s;
    for (const auto& d : in.dims) {
        // A fixed size with no symbol is kept, and a symbolic dimension with no size is bound to
        // the frame count; with frames 4, [1,257,"T"] loads as [1,257,4]. A symbol that also has a
        // size, or a negative size without a symbol, is refused.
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

// --- emitting ---

void Builder::emit(std::unique_ptr<Kernel> k, std::vector<int> ins,
                   const std::vector<std::pair<std::string, Shape>>& outs, int aliasOf) {
    // A node whose present inputs are all constants, and whose kernel keeps no per-stream state,
    // is evaluated right here on temporary buffers, and its named outputs become constants. Absent
    // inputs (-1) are passed as null. This path needs float inputs, so integer arithmetic must be
    // folded by the operator itself before it reaches emit.
    bool allConst = true;
    for (int id : ins)
        if (id >= 0 && !val(id).isConst) allConst = false;
    k->node = node_->name;
    if (allConst && k->stateFloats == 0) {
        std::vector<const float*> in;
        for (int id : ins) {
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
            // Unnamed outputs of a folded node are dropped.
            if (outs[j].first.empty()) continue;
            Value v;
            v.shape = outs[j].second;
            v.f = std::move(results[j]);
            defineConst(outs[j].first, std::move(v));
        }
        return;
    }
    for (int id : ins)
        if (id >= 0 && val(id).type != DType::f32) fail("needs float inputs at run time");
    k->inputs = std::move(ins);
    impl_->kernels.push_back(std::move(k));
    auto& kernel = *impl_->kernels.back();
    for (const auto& o : outs) {
        // An unused output still gets a unique name, "<node>/unused<k>", because add() refuses
        // empty names; this keeps one value per output position of the kernel.
        const std::string name =
            o.first.empty() ? node_->name + "/unused" + std::to_string(kernel.outputs.size()) : o.first;
        kernel.outputs.push_back(defineDynamic(name, o.second, aliasOf));
    }
}

// Reshapes src without a kernel, provided the element counts agree. A constant is copied with the
// new shape and no time axis; a run-time value becomes an alias that shares src's root.
void Builder::alias(int src, const Shape& shape) {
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

// --- operators ---

void Builder::visit(const onnx::Node& n) {
    if (!n.domain.empty() && n.domain != "ai.onnx")
        fail("operator domain '" + n.domain + "' is not supported");
    if (n.outputs.empty()) fail("has no outputs");
    // Streaming refuses any input marked as summarising all frames (a GRU's final state; see
    // gru()). It also refuses any time-padded input unless the node is a Conv, whose checkConvTime
    // then matches the padding against its kernel.
    if (streaming_) {
        for (std::size_t k = 0; k < n.inputs.size(); ++k) {
            const int id = input(k);
            if (id < 0) continue;
            if (val(id).aggregate) cannotStream("uses '" + val(id).name + "', which summarises all frames");
            if (val(id).history > 0 && n.opType != "Conv")
                cannotStream("the time padding '" + val(id).name +
                             "' feeds something other than a convolution");
        }
    }
    const std::string& op = n.opType;
    if (op == "Constant") return constant();
    // Only output 0 is defined, so a node reading Dropout's mask output fails as using a value
    // that no earlier node computes.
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

} // namespace oskel::net::detail
