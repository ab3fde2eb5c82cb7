// Loading: reads the ONNX graph (both branches of every If), folds the nodes whose inputs are all constants,
// packs 8-bit weights, and rewrites the graph (transposes into products, attention, layer norms, element-wise
// chains, work moved into the one branch that reads it) before planning when each value can be freed.

#include "DynamicNetworkInternal.hpp"
#include "OnnxModel.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>
#include <type_traits>

namespace oskel::net {

using namespace detail::dynamic;

namespace {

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

const std::map<std::string, Op, std::less<>>& opNames() {
    // Never destroyed: a recogniser still loading on a worker at exit must not read a freed table.
    static const auto* names = new std::map<std::string, Op, std::less<>>{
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
    return *names;
}

std::size_t outputCount(Op op) {
    return op == Op::dynamicQuantizeLinear ? 3 : 1;
}

// Takes the parsed data over without copying where the layout already fits; borrowed bytes stay where they
// lie, kept alive by `owner`.
Tensor fromTensorData(onnx::TensorData& t, const std::shared_ptr<const void>& owner) {
    const ElementType type = fromOnnx(t.dataType, "Tensor '" + t.name + "'");
    if (!t.borrowed.empty()) {
        if (!owner || static_cast<std::int64_t>(t.borrowed.size()) != checkedCount(t.dims))
            throw Error("Tensor '" + t.name + "' is damaged");
        return Tensor::wrap(type, t.dims, owner, t.borrowed.data());
    }
    auto adopt = [&](auto& vec) {
        using V = std::remove_reference_t<decltype(vec)>;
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
        if (static_cast<std::int64_t>(t.bytes.size()) != v.size())
            throw Error("Tensor '" + t.name + "' is damaged");
        std::memcpy(const_cast<void*>(v.raw()), t.bytes.data(), t.bytes.size());
    }
    return v;
}

// --- Loading ---

class Loader {
public:
    Loader(DynamicNetwork::Impl& impl, std::shared_ptr<const void> owner)
        : impl_(impl), owner_(std::move(owner)) {}

    void load(onnx::Model& model) {
        Scope top;
        onnx::Graph& g = model.graph;
        for (auto& t : g.initializers)
            defineConst(top, t.name, fromTensorData(t, owner_));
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
        fuse();
        fuseAttention();
        materialiseRead();
        impl_.slotCount = impl_.constants.size();
        impl_.isConst.resize(impl_.slotCount);
        for (std::size_t s = 0; s < impl_.slotCount; ++s)
            impl_.isConst[s] = impl_.constants[s].valid() && impl_.constants[s].raw() != nullptr;
        sinkIntoBranches();
        fuseLayerNorms();
        fuseChains();
        planReleases();
        dropUnread();
        impl_.readByNode.assign(impl_.slotCount, false);
        for (const auto& graph : impl_.graphs)
            for (const auto& n : graph.nodes)
                for (int slot : n.in)
                    if (slot >= 0) impl_.readByNode[static_cast<std::size_t>(slot)] = true;
    }

private:
    struct Scope {
        std::unordered_map<std::string, int> names;
        Scope* parent = nullptr;
        std::vector<int> captured; // outer slots read inside (for the If node's liveness)
    };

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
    bool isConstSlot(int slot) const {
        return slot >= 0 && (impl_.constants[static_cast<std::size_t>(slot)].raw() != nullptr ||
                             pending_.count(slot) || swapped_.count(slot));
    }
    // A constant's value, transposing or dequantising a pending table on first use.
    const Tensor& constantAt(int slot) {
        if (const auto it = swapped_.find(slot); it != swapped_.end()) {
            const Tensor& from = it->second;
            const std::int64_t rows = from.shape()[0], cols = from.shape()[1];
            Tensor t(from.type(), {cols, rows});
            transposeLastTwo(static_cast<const std::uint8_t*>(from.raw()),
                             static_cast<std::uint8_t*>(const_cast<void*>(t.raw())), 1, rows, cols);
            impl_.constants[static_cast<std::size_t>(slot)] = std::move(t);
            swapped_.erase(it);
        }
        if (const auto it = pending_.find(slot); it != pending_.end()) {
            const auto& [bytes, scale, zero, transposed] = it->second;
            const std::int64_t rows = bytes.shape()[0], cols = bytes.shape()[1];
            Tensor t(ElementType::float32, transposed ? Shape{cols, rows} : bytes.shape());
            auto convert = [&, scale = scale, zero = zero, transposed = transposed](const auto* p) {
                for (std::int64_t i = 0; i < bytes.size(); ++i) {
                    // Element i of the result is (i / rows, i % rows) of the transpose.
                    const std::int64_t from = transposed ? i % rows * cols + i / rows : i;
                    t.data<float>()[i] =
                        static_cast<float>(static_cast<std::int32_t>(p[from]) - zero) * scale;
                }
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
            if (s >= 0 && (pending_.count(s) || swapped_.count(s))) constantAt(s);
        pending_.clear();
        swapped_.clear();
    }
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
                n.value = fromTensorData(const_cast<onnx::TensorData&>(a->tensors[0]), owner_);
                if (n.value.size() != 1) nodeFail(n, "fills with more than one value");
            } else {
                n.value = Tensor(ElementType::float32, {1});
                n.value.data<float>()[0] = 0;
            }
            break;
        case Op::convInteger:
            if (const auto* a = attr("pads")) n.ints = a->ints;
            if (const auto* a = attr("strides")) n.strides = a->ints;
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

    void buildGraph(const onnx::Graph& g, Scope& scope, int index) {
        for (const auto& on : g.nodes) {
            if (on.opType == "Constant" && (on.domain.empty() || on.domain == "ai.onnx")) {
                constantNode(on, scope);
                continue;
            }
            Node n = prepare(on, scope);
            ++impl_.nodes;
            if (n.op == Op::branch) {
                branchNode(on, n, scope);
                n.out.clear();
                for (const auto& name : on.outputs)
                    n.out.push_back(define(scope, name));
                impl_.graphs[static_cast<std::size_t>(index)].nodes.push_back(std::move(n));
                continue;
            }
            const bool foldable =
                std::all_of(n.in.begin(), n.in.end(), [&](int s) { return s < 0 || isConstSlot(s); });
            if (foldable) {
                fold(on, n, scope);
                continue;
            }
            if (n.op == Op::matMulInteger && n.in.size() > 1 && isConstSlot(n.in[1]) &&
                (n.in.size() < 4 || n.in[3] < 0 || isConstSlot(n.in[3]))) {
                n.packed = packed(n, 1, n.in.size() > 3 ? n.in[3] : -1, false);
                n.in[1] = -1;
            }
            if (n.op == Op::convInteger && n.in.size() > 1 && isConstSlot(n.in[1]) &&
                (n.in.size() < 4 || n.in[3] < 0 || isConstSlot(n.in[3]))) {
                n.packed = packed(n, 1, n.in.size() > 3 ? n.in[3] : -1, true);
                n.weightShape = impl_.constants[static_cast<std::size_t>(n.in[1])].shape();
                n.in[1] = -1;
            }
            for (std::size_t k = 0; k < outputCount(n.op); ++k)
                n.out.push_back(k < on.outputs.size() && !on.outputs[k].empty()
                                    ? define(scope, on.outputs[k])
                                    : define(scope, on.name + "/unused" + std::to_string(k)));
            impl_.graphs[static_cast<std::size_t>(index)].nodes.push_back(std::move(n));
        }
    }

    void constantNode(const onnx::Node& on, Scope& scope) {
        if (on.outputs.empty()) throw Error("Node '" + on.name + "' (Constant) has no output");
        Tensor t;
        for (const auto& a : on.attributes) {
            if (a.name == "value" && !a.tensors.empty()) {
                t = fromTensorData(const_cast<onnx::TensorData&>(a.tensors[0]), owner_);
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
                defineConst(inner, t.name, fromTensorData(t, owner_));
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
        // A transposed 8-bit matrix is left pending too: a dequantised table reads it in place, so the
        // transposed bytes are only made if something else needs them.
        if (n.op == Op::transpose && n.in.size() == 1 && n.in[0] >= 0 && !on.outputs.empty() &&
            (n.ints.empty() || n.ints == std::vector<std::int64_t>{1, 0})) {
            const Tensor x = constantAt(n.in[0]); // a copy: defining a slot may move the constants
            if ((x.type() == ElementType::uint8 || x.type() == ElementType::int8) && x.shape().size() == 2) {
                swapped_[define(scope, on.outputs[0])] = x;
                return;
            }
        }
        // A dequantised 8-bit matrix is left pending: a MatMul reading it reads the bytes instead, so the
        // float table is only made if something else needs it.
        if (n.op == Op::dequantizeLinear && n.in.size() >= 2 && n.in[0] >= 0 && n.in[1] >= 0 &&
            !on.outputs.empty() && !pending_.count(n.in[0])) {
            const auto swapped = swapped_.find(n.in[0]);
            const bool transposed = swapped != swapped_.end();
            // Copies, as defining the slot below may move the constants.
            const Tensor x =
                transposed ? swapped->second : impl_.constants[static_cast<std::size_t>(n.in[0])];
            const Tensor& scale = constantAt(n.in[1]);
            if ((x.type() == ElementType::uint8 || x.type() == ElementType::int8) && x.shape().size() == 2 &&
                scale.type() == ElementType::float32 && scale.size() == 1) {
                const Tensor* zero = n.in.size() > 2 && n.in[2] >= 0 ? &constantAt(n.in[2]) : nullptr;
                const Dequantised table{x, scale.data<float>()[0], scalarZero(n, zero), transposed};
                pending_[define(scope, on.outputs[0])] = table;
                return;
            }
        }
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
            p = packConvWeights(n, w, zero);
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
                if (isConstSlot(b)) {
                    const auto it = pending_.find(b);
                    if (it == pending_.end()) continue;
                    const auto& [bytes, scale, zero, transposed] = it->second;
                    auto& packed = tables_[{bytes.raw(), scale, zero, transposed}];
                    const std::int64_t k = bytes.shape()[transposed ? 1 : 0],
                                       cols = bytes.shape()[transposed ? 0 : 1];
                    if (!packed)
                        packed =
                            std::make_shared<const detail::quant::PackedDequant>(detail::quant::packDequant(
                                static_cast<const std::uint8_t*>(bytes.raw()),
                                bytes.type() == ElementType::int8, k, cols, scale, zero, transposed));
                    n.dequantB = packed;
                    n.in.resize(1);
                    continue;
                }
                const auto p = producer.find(b);
                if (p == producer.end() || readers[b] != 1) continue;
                const Node& t = g.nodes[p->second];
                const std::size_t rank = t.ints.size();
                bool swapsLastTwo = t.op == Op::transpose && rank >= 2 && t.in.size() == 1;
                for (std::size_t k = 0; swapsLastTwo && k + 2 < rank; ++k)
                    swapsLastTwo = t.ints[k] == static_cast<std::int64_t>(k);
                if (!swapsLastTwo || t.ints[rank - 2] != static_cast<std::int64_t>(rank - 1) ||
                    t.ints[rank - 1] != static_cast<std::int64_t>(rank - 2))
                    continue;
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
                if (n.op != Op::matMul || n.transB || n.dequantB || n.in.size() != 2 || n.in[0] < 0) continue;
                // Back from the probabilities through reshapes (views that expose them); their shapes are
                // small integer work the attention node reads to check its layout.
                std::vector<int> specs;
                auto ps = producer.find(n.in[0]);
                while (ps != producer.end() && g.nodes[ps->second].op == Op::reshape &&
                       g.nodes[ps->second].in.size() == 2) {
                    specs.insert(specs.begin(), g.nodes[ps->second].in[1]);
                    ps = producer.find(g.nodes[ps->second].in[0]);
                }
                if (ps == producer.end() || g.nodes[ps->second].op != Op::softmax) continue;
                const Node& soft = g.nodes[ps->second];
                const auto pm = producer.find(soft.in.empty() ? -1 : soft.in[0]);
                if (pm == producer.end() || readers[soft.in[0]] != 1) continue;
                const Node& scores = g.nodes[pm->second];
                if (scores.op != Op::matMul || !scores.transB || scores.in.size() != 2) continue;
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
        for (std::size_t gi = 0; gi < impl_.graphs.size(); ++gi) {
            bool moved = true;
            while (moved) {
                moved = false;
                auto& g = impl_.graphs[gi];
                for (std::size_t i = 0; i < g.nodes.size() && !moved; ++i) {
                    if (g.nodes[i].op != Op::branch) continue;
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
            if (!layerNorm) {
                markRescaledProduct(*chain);
                markGelu(*chain);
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
                if (taken[i] || !lastAxisMean(mean) || mean.in[0] < 0 || readers[mean.out[0]] != 1) continue;
                const int x = mean.in[0];
                const std::size_t sub = next(i, mean.out[0], Op::sub, 2);
                if (sub == none || g.nodes[sub].in != std::vector<int>{x, mean.out[0]}) continue;
                const int d = g.nodes[sub].out[0];
                if (readers[d] != 2) continue;
                const std::size_t pow = next(sub, d, Op::pow, 2);
                if (pow == none || g.nodes[pow].in[0] != d || !constant(g.nodes[pow].in[1])) continue;
                const Tensor& two = impl_.constants[static_cast<std::size_t>(g.nodes[pow].in[1])];
                if (two.type() != ElementType::float32 || two.size() != 1 || two.data<float>()[0] != 2.0f)
                    continue;
                const int squares = g.nodes[pow].out[0];
                std::size_t variance = none;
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
            // An 8-bit product with its weights packed, read by the chain's Cast alone, joins the chain.
            for (auto& members : chains) {
                for (std::size_t m = 0; m < members.size(); ++m) {
                    const Node& cast = g.nodes[members[m]];
                    if (cast.op != Op::cast) continue;
                    std::size_t p = members[m];
                    while (p-- > 0)
                        if (g.nodes[p].out.size() == 1 && g.nodes[p].out[0] == cast.in[0]) break;
                    if (p >= members[m]) continue;
                    const Node& product = g.nodes[p];
                    if (product.op != Op::matMulInteger || !product.packed || readers[cast.in[0]] != 1 ||
                        taken[p])
                        continue;
                    members.insert(std::upper_bound(members.begin(), members.end(), p), p);
                    taken[p] = true;
                    break;
                }
            }
            replaceWithChains(g, chains, false);
        }
    }

    // Finds Div → Erf → Add → Mul by the Div's dividend → Mul in a chain, each value read by the next alone.
    static void markGelu(Chain& c) {
        auto soleReader = [&](std::size_t member, Op op) -> int {
            int found = -1, count = 0;
            for (std::size_t k = 0; k < c.nodes.size(); ++k)
                for (int o : c.operands[k])
                    if (o == static_cast<int>(member)) {
                        found = static_cast<int>(k);
                        ++count;
                    }
            return count == 1 && c.nodes[static_cast<std::size_t>(found)].op == op ? found : -1;
        };
        for (std::size_t d = 0; d < c.nodes.size(); ++d) {
            if (c.nodes[d].op != Op::div || c.operands[d].size() != 2) continue;
            const int e = soleReader(d, Op::erf);
            const int a = e < 0 ? -1 : soleReader(static_cast<std::size_t>(e), Op::add);
            const int m = a < 0 ? -1 : soleReader(static_cast<std::size_t>(a), Op::mul);
            const int s = m < 0 ? -1 : soleReader(static_cast<std::size_t>(m), Op::mul);
            if (s < 0) continue;
            const auto& mul = c.operands[static_cast<std::size_t>(m)];
            const int x = c.operands[d][0];
            if ((mul[0] == a ? mul[1] : mul[0]) != x || x == static_cast<int>(d)) continue;
            c.gelu = {static_cast<int>(d), e, a, m, s};
            return;
        }
    }

    // Finds Product → Cast → Mul by a scalar → (Add of a bias) in a chain, each value read by the next
    // alone (the operands' sizes are checked when it runs).
    static void markRescaledProduct(Chain& c) {
        auto readersOf = [&](std::size_t member) {
            std::vector<std::size_t> found;
            for (std::size_t k = 0; k < c.nodes.size(); ++k)
                for (int o : c.operands[k])
                    if (o == static_cast<int>(member)) found.push_back(k);
            return found;
        };
        for (std::size_t p = 0; p < c.nodes.size(); ++p) {
            if (c.nodes[p].op != Op::matMulInteger) continue;
            const auto casts = readersOf(p);
            if (casts.size() != 1 || c.nodes[casts[0]].op != Op::cast) return;
            const auto muls = readersOf(casts[0]);
            if (muls.size() != 1 || c.nodes[muls[0]].op != Op::mul) return;
            c.product = static_cast<int>(p);
            c.cast = static_cast<int>(casts[0]);
            c.scale = static_cast<int>(muls[0]);
            const auto adds = readersOf(muls[0]);
            if (adds.size() == 1 && c.nodes[adds[0]].op == Op::add &&
                c.operands[adds[0]][0] != c.operands[adds[0]][1])
                c.bias = static_cast<int>(adds[0]);
            return;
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
    std::shared_ptr<const void> owner_; // of the model's bytes when 8-bit weights are read where they lie
    struct Dequantised {
        Tensor bytes;
        float scale;
        std::int32_t zero;
        bool transposed; // bytes hold the table's transpose
    };
    std::unordered_map<int, Dequantised> pending_; // by slot
    std::unordered_map<int, Tensor> swapped_;      // by slot: the 2-D bytes whose transpose it holds
    std::map<std::tuple<const void*, float, std::int32_t, bool>,
             std::shared_ptr<const detail::quant::PackedDequant>>
        tables_;
    std::map<std::string, std::vector<Tensor>> folded_;
    std::map<std::tuple<const void*, std::int32_t, bool>, std::shared_ptr<const detail::quant::PackedInt8>>
        packs_;
};

} // namespace

DynamicNetwork::DynamicNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DynamicNetwork::~DynamicNetwork() = default;

std::shared_ptr<const DynamicNetwork> DynamicNetwork::load(std::span<const std::byte> bytes) {
    return load(bytes, nullptr);
}

std::shared_ptr<const DynamicNetwork> DynamicNetwork::load(std::span<const std::byte> bytes,
                                                           std::shared_ptr<const void> owner) {
    try {
        const bool borrow = owner != nullptr;
        onnx::Model model =
            onnx::parseModel(bytes, {.compactBytes = true, .borrowBytes = borrow, .subgraphs = true});
        if (model.opsetVersion > 0 && model.opsetVersion < 7)
            throw Error("Opset " + std::to_string(model.opsetVersion) + " is too old");
        auto impl = std::make_unique<Impl>();
        Loader(*impl, std::move(owner)).load(model);
        return std::make_shared<const DynamicNetwork>(std::move(impl));
    } catch (const std::bad_alloc&) {
        throw Error("The network needs more memory than is available");
    } catch (const std::length_error&) {
        throw Error("The network needs more memory than is available");
    }
}

std::shared_ptr<const DynamicNetwork> DynamicNetwork::loadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("Cannot open the network file " + file.string());
    auto data = std::make_shared<const std::vector<char>>((std::istreambuf_iterator<char>(in)),
                                                          std::istreambuf_iterator<char>());
    if (in.bad()) throw Error("Cannot read the network file " + file.string());
    return load(std::as_bytes(std::span(*data)), data);
}

const std::vector<DynamicNetwork::Port>& DynamicNetwork::inputs() const {
    return impl_->inputs;
}
const std::vector<DynamicNetwork::Port>& DynamicNetwork::outputs() const {
    return impl_->outputs;
}
std::optional<std::size_t> DynamicNetwork::inputIndex(std::string_view name) const {
    for (std::size_t i = 0; i < impl_->inputs.size(); ++i)
        if (impl_->inputs[i].name == name) return i;
    return std::nullopt;
}
bool DynamicNetwork::hasValue(std::string_view name) const {
    return impl_->slotsByName.count(std::string(name)) > 0;
}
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
std::size_t DynamicNetwork::nodeCount() const {
    return impl_->nodes;
}

} // namespace oskel::net
