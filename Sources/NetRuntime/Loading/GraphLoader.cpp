// Reading the graph: its inputs, outputs and nodes (both branches of every If), each value in the scope of
// the graph that defines it; then the load-time fusions, the rewrites and the plan of when values are freed.

#include "Loading/GraphLoader.hpp"

#include <algorithm>

namespace oskel::net::detail::dynamic {

// Initializers are defined first, so inputs that repeat them are skipped and nodes see them as
// constants. Next come the inputs, graph 0 and the outputs. isConst is filled only after
// materialiseRead. Every pass from sinkIntoBranches on reads isConst, so those passes must stay
// after it.
void GraphLoader::load(onnx::Model& model) {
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
        // An input's slot holds an empty Tensor, so it never counts as a constant.
        impl_.inputSlots.push_back(define(top, in.name));
    }
    // Graph 0 is the top graph. It must exist before buildGraph indexes impl_.graphs[0]. Branch
    // graphs are appended later and get indices from 1.
    impl_.graphs.emplace_back();
    buildGraph(g, top, 0);
    for (const auto& out : g.outputs) {
        // Looked up in the top scope only. An output that is an initializer or an input resolves
        // as well as a node's output does.
        const int slot = lookup(top, out.name);
        if (slot < 0) throw Error("The model's output '" + out.name + "' is computed by no node");
        DynamicNetwork::Port port;
        port.name = out.name;
        // An unset element type (0) defaults to float32.
        port.type = out.elemType ? fromOnnx(out.elemType, "The model's output '" + out.name + "'")
                                 : ElementType::float32;
        for (const auto& d : out.dims)
            port.shape.push_back(d.symbol.empty() && d.value >= 0 ? d.value : -1);
        impl_.outputs.push_back(port);
        impl_.outputSlots.push_back(slot);
    }
    fuse();
    fuseAttention(impl_);
    materialiseRead();
    impl_.slotCount = impl_.constants.size();
    impl_.isConst.resize(impl_.slotCount);
    for (std::size_t s = 0; s < impl_.slotCount; ++s)
        impl_.isConst[s] = impl_.constants[s].valid() && impl_.constants[s].raw() != nullptr;
    sinkIntoBranches(impl_);
    fuseLayerNorms(impl_);
    fuseChains(impl_);
    readHeadsInPlace(impl_);
    markRangeReports(impl_);
    planReleases(impl_);
    dropUnread(impl_);
    // Marks slots read by any node in any graph. Graph outputs are not counted here, unlike in
    // dropUnread.
    impl_.readByNode.assign(impl_.slotCount, false);
    for (const auto& graph : impl_.graphs)
        for (const auto& n : graph.nodes)
            for (int slot : n.in)
                if (slot >= 0) impl_.readByNode[static_cast<std::size_t>(slot)] = true;
}

// Each call makes a new slot, even for a name already defined. The scope then maps the name to the
// newest slot, while slotsByName keeps all of them in order.
int GraphLoader::define(Scope& scope, const std::string& name) {
    if (name.empty()) throw Error("A value without a name");
    // A slot is an index into constants, and one entry is appended per slot, so constants.size()
    // stays the slot count.
    const int slot = static_cast<int>(impl_.constants.size());
    impl_.constants.emplace_back();
    scope.names[name] = slot;
    impl_.slotsByName[name].push_back(slot);
    return slot;
}

int GraphLoader::defineConst(Scope& scope, const std::string& name, Tensor t) {
    const int slot = define(scope, name);
    impl_.constants[static_cast<std::size_t>(slot)] = std::move(t);
    return slot;
}

// Walks from the innermost scope outward and returns -1 if no scope has the name. A value defined
// two If levels up and used inside both is pushed onto both inner scopes' captured. Repeated uses
// push it again; branchNode removes the duplicates.
int GraphLoader::lookup(Scope& scope, const std::string& name) {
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

// Rejects operators outside the "" and "ai.onnx" domains and unknown operator types. An empty
// input name becomes -1, meaning an omitted optional input.
Node GraphLoader::prepare(const onnx::Node& on, Scope& scope) {
    Node n;
    n.name = on.name;
    n.opType = on.opType;
    if (!on.domain.empty() && on.domain != "ai.onnx")
        throw Error("Node '" + on.name + "': operator " + on.domain + "." + on.opType + " is not supported");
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
        // Only names already defined in this scope or an enclosing one are found, so a node must
        // come after the nodes it reads.
        if (slot < 0) nodeFail(n, "uses '" + on.inputs[k] + "', which no earlier node computes");
        n.in.push_back(slot);
    }
    auto attr = [&](const char* name) { return on.attribute(name); };
    switch (n.op) {
    case Op::concat:
    case Op::gather:
        // An absent axis defaults to 0 for Concat and Gather, and to 1 for Softmax.
        n.axis = attr("axis") ? attr("axis")->i : 0;
        break;
    case Op::softmax:
        n.axis = attr("axis") ? attr("axis")->i : 1;
        break;
    case Op::reduceMean:
    case Op::squeeze:
    case Op::unsqueeze:
        // Axes come from the attribute only, and hasAxes records that it was present. Unsqueeze
        // requires axes. keepdims defaults to true when absent.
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
        // The fill value must have exactly one element. With no value attribute, the fill is a
        // float32 zero of shape {1}.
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
        // Pads go into ints and strides into strides. A group other than 1, or any dilation other
        // than 1, is rejected.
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

void GraphLoader::buildGraph(const onnx::Graph& g, Scope& scope, int index) {
    for (const auto& on : g.nodes) {
        // Constant nodes become constant slots directly: no Node is added and nodeCount does not
        // count them.
        if (on.opType == "Constant" && (on.domain.empty() || on.domain == "ai.onnx")) {
            constantNode(on, scope);
            continue;
        }
        Node n = prepare(on, scope);
        ++impl_.nodes;
        if (n.op == Op::branch) {
            branchNode(on, n, scope);
            // The If's outputs are defined only after both branches are built, so neither branch
            // can see them.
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
        // Packs the weights when B and any B zero point are constant. Setting in[1] to -1 stops
        // this node reading the weight slot, so dropUnread can let it go if nothing else reads it.
        if (n.op == Op::matMulInteger && n.in.size() > 1 && isConstSlot(n.in[1]) &&
            (n.in.size() < 4 || n.in[3] < 0 || isConstSlot(n.in[3]))) {
            n.packed = packed(n, 1, n.in.size() > 3 ? n.in[3] : -1, false);
            n.in[1] = -1;
        }
        if (n.op == Op::convInteger && n.in.size() > 1 && isConstSlot(n.in[1]) &&
            (n.in.size() < 4 || n.in[3] < 0 || isConstSlot(n.in[3]))) {
            n.packed = packed(n, 1, n.in.size() > 3 ? n.in[3] : -1, true);
            // The weight shape is saved because in[1] no longer leads to the weight tensor.
            n.weightShape = impl_.constants[static_cast<std::size_t>(n.in[1])].shape();
            n.in[1] = -1;
        }
        // Always defines outputCount(n.op) outputs; output names beyond that are ignored. A
        // missing or empty name gets a generated one: node "q"'s output 1 becomes "q/unused1".
        for (std::size_t k = 0; k < outputCount(n.op); ++k)
            n.out.push_back(k < on.outputs.size() && !on.outputs[k].empty()
                                ? define(scope, on.outputs[k])
                                : define(scope, on.name + "/unused" + std::to_string(k)));
        impl_.graphs[static_cast<std::size_t>(index)].nodes.push_back(std::move(n));
    }
}

void GraphLoader::constantNode(const onnx::Node& on, Scope& scope) {
    if (on.outputs.empty()) throw Error("Node '" + on.name + "' (Constant) has no output");
    Tensor t;
    // When several attributes match, the last one wins. value_float and value_int become 0-d
    // scalars. Attributes that set no value, such as strings, leave t empty, and that case fails
    // below.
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

void GraphLoader::branchNode(const onnx::Node& on, Node& n, Scope& scope) {
    if (n.in.size() != 1) nodeFail(n, "needs one condition");
    const onnx::Attribute* thenA = on.attribute("then_branch");
    const onnx::Attribute* elseA = on.attribute("else_branch");
    if (!thenA || !thenA->graph || !elseA || !elseA->graph) nodeFail(n, "misses a branch");
    // Each branch gets a scope whose parent is the If's scope, holding the branch's own
    // initializers. Its graph index is taken before buildGraph, so nested Ifs get later indices.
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

} // namespace oskel::net::detail::dynamic
