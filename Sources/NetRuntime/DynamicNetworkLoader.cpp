// Loading: reads the ONNX graph (both branches of every If), folds the nodes whose inputs are all constants,
// packs 8-bit weights and turns transposes into products, then runs the rewrites of GraphRewrites.cpp
// (attention, layer norms, element-wise chains, work moved into the one branch that reads it) before
// planning when each value can be freed.

#include "GraphRewrites.hpp"
#include "OnnxConversion.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>
#include <type_traits>

namespace oskel::net {

using namespace detail::dynamic;

namespace {

class Loader {
public:
    Loader(DynamicNetwork::Impl& impl, std::shared_ptr<const void> owner)
        : impl_(impl), owner_(std::move(owner)) {}

    // Builds the network in a fixed order. Initializers become constant slots before inputs are
    // read, so an input that repeats an initializer's name is skipped. Graph 0 must exist before
    // buildGraph writes into it. fuse runs while pending_ and swapped_ still hold deferred tables.
    // isConst can only be filled once materialiseRead has made or dropped them.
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
        // Index 0 is the top graph. Each branch built later appends its own graph after it.
        impl_.graphs.emplace_back();
        buildGraph(g, top, 0);
        for (const auto& out : g.outputs) {
            const int slot = lookup(top, out.name);
            if (slot < 0) throw Error("The model's output '" + out.name + "' is computed by no node");
            DynamicNetwork::Port port;
            port.name = out.name;
            // An output whose element type is 0 is reported as float32.
            port.type = out.elemType ? fromOnnx(out.elemType, "The model's output '" + out.name + "'")
                                     : ElementType::float32;
            for (const auto& d : out.dims)
                port.shape.push_back(d.symbol.empty() && d.value >= 0 ? d.value : -1);
            impl_.outputs.push_back(port);
            impl_.outputSlots.push_back(slot);
        }
        // Here MatMuls that can read a pending table's bytes stop reading its slot.
        // materialiseRead, two steps on, then builds only the float tables that some reader still
        // needs.
        fuse();
        fuseAttention(impl_);
        materialiseRead();
        // Every define adds one entry to constants, so its size is the number of slots in every
        // graph.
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
        // Marks the slots that some node in any graph reads. Graph outputs and model outputs are
        // not counted here.
        impl_.readByNode.assign(impl_.slotCount, false);
        for (const auto& graph : impl_.graphs)
            for (const auto& n : graph.nodes)
                for (int slot : n.in)
                    if (slot >= 0) impl_.readByNode[static_cast<std::size_t>(slot)] = true;
    }

private:
    // One scope per graph being built. The parent chain lets a branch resolve names defined in the
    // graphs that enclose it.
    struct Scope {
        std::unordered_map<std::string, int> names;
        Scope* parent = nullptr;
        std::vector<int> captured; // outer slots read inside (for the If node's liveness)
    };

    // Every definition gets a fresh slot, even for a name seen before. scope.names keeps only the
    // newest slot, while slotsByName keeps all of them, so a name defined in both branches of an
    // If has two entries.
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
    // A deferred transpose or dequantised table counts as constant. Because of this, nodes that
    // read one can still be folded, or can still have their weights packed.
    bool isConstSlot(int slot) const {
        return slot >= 0 && (impl_.constants[static_cast<std::size_t>(slot)].raw() != nullptr ||
                             pending_.count(slot) || swapped_.count(slot));
    }
    // A constant's value, transposing or dequantising a pending table on first use.
    const Tensor& constantAt(int slot) {
        // A transposed slot holds the untransposed 2-D bytes. Only 8-bit tensors are stored there,
        // so one byte per element is transposed. A 3x5 table becomes 5x3.
        if (const auto it = swapped_.find(slot); it != swapped_.end()) {
            const Tensor& from = it->second;
            const std::int64_t rows = from.shape()[0], cols = from.shape()[1];
            Tensor t(from.type(), {cols, rows});
            transposeLastTwo(static_cast<const std::uint8_t*>(from.raw()),
                             static_cast<std::uint8_t*>(const_cast<void*>(t.raw())), 1, rows, cols);
            impl_.constants[static_cast<std::size_t>(slot)] = std::move(t);
            swapped_.erase(it);
        }
        // Each value becomes (byte - zero) * scale as float32: a uint8 200 with zero 128 and scale
        // 0.5 gives 36.0.
        if (const auto it = pending_.find(slot); it != pending_.end()) {
            const auto& [bytes, scale, zero, transposed] = it->second;
            const std::int64_t rows = bytes.shape()[0], cols = bytes.shape()[1];
            Tensor t(ElementType::float32, transposed ? Shape{cols, rows} : bytes.shape());
            auto convert = [&, scale = scale, zero = zero, transposed = transposed](const auto* p) {
                for (std::int64_t i = 0; i < bytes.size(); ++i) {
                    // Element i of the result is (i / rows, i % rows) of the transpose.
                    const std::int64_t from = transposed ? i % rows * cols + i / rows : i;
                    // For 2x3 bytes that are transposed, the result is 3x2. Result index 1 is (0,
                    // 1), which reads byte 1 % 2 * 3 + 1 / 2 = 3, the byte at (1, 0).
                    t.data<float>()[i] =
                        static_cast<float>(static_cast<std::int32_t>(p[from]) - zero) * scale;
                }
            };
            // fold only defers int8 and uint8 tables, so every other byte type is read here as
            // unsigned.
            if (bytes.type() == ElementType::int8)
                convert(bytes.data<std::int8_t>());
            else
                convert(bytes.data<std::uint8_t>());
            // The slot now holds an ordinary constant. Erasing the entry makes sure the conversion
            // happens only once.
            impl_.constants[static_cast<std::size_t>(slot)] = std::move(t);
            pending_.erase(it);
        }
        return impl_.constants[static_cast<std::size_t>(slot)];
    }
    // Pending tables some node still reads as floats are made now; the others never are.
    void materialiseRead() {
        // Gathers every slot that a node, a branch's result or the model's result reads, after
        // fuse has cut the MatMul reads it replaced.
        std::vector<int> read;
        for (const auto& g : impl_.graphs) {
            for (const auto& n : g.nodes)
                read.insert(read.end(), n.in.begin(), n.in.end());
            read.insert(read.end(), g.outputs.begin(), g.outputs.end());
        }
        read.insert(read.end(), impl_.outputSlots.begin(), impl_.outputSlots.end());
        for (int s : read)
            if (s >= 0 && (pending_.count(s) || swapped_.count(s))) constantAt(s);
        // Deferred tables that nothing reads are discarded here. Their slots keep the empty
        // default tensor, and isConstSlot no longer treats them as constant.
        pending_.clear();
        swapped_.clear();
    }
    // Searches the scope chain from the innermost scope outwards. Returns -1 when no scope defines
    // the name.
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

    // Turns an ONNX node into a Node: it resolves input names to slots and reads the attributes
    // its operator uses. Only the default domain is accepted.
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
                // An empty input name is an absent optional input. It keeps its position as -1.
                n.in.push_back(-1);
                continue;
            }
            const int slot = lookup(scope, on.inputs[k]);
            // Names resolve when the node is met, so a value must be defined by an earlier node,
            // an initializer, an input or an enclosing graph.
            if (slot < 0) nodeFail(n, "uses '" + on.inputs[k] + "', which no earlier node computes");
            n.in.push_back(slot);
        }
        auto attr = [&](const char* name) { return on.attribute(name); };
        switch (n.op) {
        case Op::concat:
        case Op::gather:
            // A missing axis defaults to 0 for Concat and Gather and to 1 for Softmax.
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
            // keepdims is true unless the attribute is present and zero.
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
            // A missing value attribute fills with a one-element float32 zero. A given value must
            // hold exactly one element.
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
            // Only group 1 and dilations of 1 are accepted.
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

    // Adds g's nodes, in file order, to impl_.graphs[index]. This is done by index rather than by
    // reference, because nested branches append to impl_.graphs while it runs.
    void buildGraph(const onnx::Graph& g, Scope& scope, int index) {
        for (const auto& on : g.nodes) {
            // Constant nodes become constant slots and add no Node, and they are not counted in
            // nodes.
            if (on.opType == "Constant" && (on.domain.empty() || on.domain == "ai.onnx")) {
                constantNode(on, scope);
                continue;
            }
            Node n = prepare(on, scope);
            // Counted before folding and fusing, so nodeCount includes nodes that are folded away
            // here.
            ++impl_.nodes;
            if (n.op == Op::branch) {
                // The If's outputs are defined only after both branches are built, so neither
                // branch can see them. An If is handled before the foldability test and is never
                // folded.
                branchNode(on, n, scope);
                n.out.clear();
                for (const auto& name : on.outputs)
                    n.out.push_back(define(scope, name));
                impl_.graphs[static_cast<std::size_t>(index)].nodes.push_back(std::move(n));
                continue;
            }
            // Absent optional inputs (-1) do not prevent folding.
            const bool foldable =
                std::all_of(n.in.begin(), n.in.end(), [&](int s) { return s < 0 || isConstSlot(s); });
            if (foldable) {
                fold(on, n, scope);
                continue;
            }
            // A MatMulInteger whose B is constant, and whose B zero point is absent or constant,
            // gets B packed. in[1] becomes -1, so the weight slot is no longer read, while the
            // zero-point slot stays.
            if (n.op == Op::matMulInteger && n.in.size() > 1 && isConstSlot(n.in[1]) &&
                (n.in.size() < 4 || n.in[3] < 0 || isConstSlot(n.in[3]))) {
                n.packed = packed(n, 1, n.in.size() > 3 ? n.in[3] : -1, false);
                n.in[1] = -1;
            }
            if (n.op == Op::convInteger && n.in.size() > 1 && isConstSlot(n.in[1]) &&
                (n.in.size() < 4 || n.in[3] < 0 || isConstSlot(n.in[3]))) {
                // weightShape is read before in[1] is cleared.
                n.packed = packed(n, 1, n.in.size() > 3 ? n.in[3] : -1, true);
                n.weightShape = impl_.constants[static_cast<std::size_t>(n.in[1])].shape();
                n.in[1] = -1;
            }
            // A Node always gets outputCount slots. Missing or empty names get a synthetic
            // "<node>/unused<k>" name, so later code can rely on that fixed count.
            for (std::size_t k = 0; k < outputCount(n.op); ++k)
                n.out.push_back(k < on.outputs.size() && !on.outputs[k].empty()
                                    ? define(scope, on.outputs[k])
                                    : define(scope, on.name + "/unused" + std::to_string(k)));
            impl_.graphs[static_cast<std::size_t>(index)].nodes.push_back(std::move(n));
        }
    }

    // Attributes are read in order, and the last recognised one wins. value_float and value_int
    // give scalars of shape {}.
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

    // Builds each branch as its own graph, with a scope whose parent is the If's scope. Their
    // indices are stored in thenGraph and elseGraph.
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
            // Taken before emplace_back. The else graph's index is not always then + 1, because
            // nested Ifs in the then branch append graphs first.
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
            // Only a 2-D 8-bit transpose whose perm is empty or {1, 0} is deferred. Other
            // transposes fall through to general folding.
            if ((x.type() == ElementType::uint8 || x.type() == ElementType::int8) && x.shape().size() == 2) {
                swapped_[define(scope, on.outputs[0])] = x;
                return;
            }
        }
        // A dequantised 8-bit matrix is left pending: a MatMul reading it reads the bytes instead, so the
        // float table is only made if something else needs it.
        if (n.op == Op::dequantizeLinear && n.in.size() >= 2 && n.in[0] >= 0 && n.in[1] >= 0 &&
            !on.outputs.empty() && !pending_.count(n.in[0])) {
            // A DequantizeLinear over a deferred transpose records transposed = true and keeps the
            // untransposed bytes: bytes of 4x8 describe an 8x4 table. An input that is already
            // pending is excluded.
            const auto swapped = swapped_.find(n.in[0]);
            const bool transposed = swapped != swapped_.end();
            // Copies, as defining the slot below may move the constants.
            const Tensor x =
                transposed ? swapped->second : impl_.constants[static_cast<std::size_t>(n.in[0])];
            const Tensor& scale = constantAt(n.in[1]);
            // The table is deferred only for 2-D 8-bit bytes with a one-element float32 scale.
            // Anything else is folded normally.
            if ((x.type() == ElementType::uint8 || x.type() == ElementType::int8) && x.shape().size() == 2 &&
                scale.type() == ElementType::float32 && scale.size() == 1) {
                // The zero point is optional. scalarZero turns it, or its absence, into one
                // integer.
                const Tensor* zero = n.in.size() > 2 && n.in[2] >= 0 ? &constantAt(n.in[2]) : nullptr;
                const Dequantised table{x, scale.data<float>()[0], scalarZero(n, zero), transposed};
                pending_[define(scope, on.outputs[0])] = table;
                return;
            }
        }
        // The cache key is the op type, then each attribute's name, integer, float and ints, each
        // followed by '|'. A tensor attribute is keyed by its address, so only that same attribute
        // object matches.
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
            // Inputs are matched by buffer address, shape and type. Two folds reading the same
            // buffer share a result, while equal contents held in separate buffers do not.
            const Tensor& t = constantAt(s);
            ins.push_back(&t);
            append(std::to_string(reinterpret_cast<std::uintptr_t>(t.raw())));
            append(shapeText(t.shape()));
            append(elementTypeName(t.type()));
        }
        std::vector<Tensor> outs(outputCount(n.op));
        if (const auto it = folded_.find(key); it != folded_.end()) {
            // On a hit, the node is not run again.
            outs = it->second;
        } else {
            runNode(n, ins, outs);
            // Views of constants (Reshape) share the buffer; fresh results keep their own.
            folded_[key] = outs;
        }
        // Results the ONNX node does not name, or names with an empty string, get no slot. folded_
        // keeps its own entries for later hits.
        for (std::size_t k = 0; k < outs.size() && k < on.outputs.size(); ++k)
            if (!on.outputs[k].empty()) defineConst(scope, on.outputs[k], std::move(outs[k]));
    }

    // Packs are cached by weight buffer address, zero point and the conv flag, so weights packed
    // again reuse the first pack. The weight and zero point are read straight from constants.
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

    // Graph rewrites that save work without changing results: a Transpose of B's last two axes runs inside
    // the MatMul that reads it, and a float MatMul by a dequantised 8-bit constant reads the bytes.
    void fuse() {
        // Reader counts span all graphs, so a transpose read anywhere else is not fused away.
        std::unordered_map<int, int> readers = readerCounts(impl_);
        for (auto& g : impl_.graphs) {
            const std::unordered_map<int, std::size_t> producer = producerIndex(g);
            std::vector<bool> dead(g.nodes.size(), false);
            for (auto& n : g.nodes) {
                // Only a two-input float MatMul with B present is considered.
                if (n.op != Op::matMul || n.in.size() != 2 || n.in[1] < 0) continue;
                const int b = n.in[1];
                if (isConstSlot(b)) {
                    const auto it = pending_.find(b);
                    // A constant B that is not a pending table is left as it is.
                    if (it == pending_.end()) continue;
                    const auto& [bytes, scale, zero, transposed] = it->second;
                    auto& packed = tables_[{bytes.raw(), scale, zero, transposed}];
                    // For transposed bytes stored as {64, 256}, k is 256 and cols is 64.
                    const std::int64_t k = bytes.shape()[transposed ? 1 : 0],
                                       cols = bytes.shape()[transposed ? 0 : 1];
                    if (!packed)
                        packed =
                            std::make_shared<const detail::quant::PackedDequant>(detail::quant::packDequant(
                                static_cast<const std::uint8_t*>(bytes.raw()),
                                bytes.type() == ElementType::int8, k, cols, scale, zero, transposed));
                    n.dequantB = packed;
                    // Dropping the read of B lets materialiseRead skip building its float table,
                    // unless something else reads it.
                    n.in.resize(1);
                    continue;
                }
                const auto p = producer.find(b);
                // The transpose must be produced in this graph and read only by this MatMul.
                if (p == producer.end() || readers[b] != 1) continue;
                const Node& t = g.nodes[p->second];
                const std::size_t rank = t.ints.size();
                // The perm must keep every leading axis and swap the last two. Rank 4 {0, 1, 3, 2}
                // qualifies, while {1, 0, 3, 2} does not. A transpose with an empty perm has rank
                // 0 and is skipped.
                bool swapsLastTwo = t.op == Op::transpose && rank >= 2 && t.in.size() == 1;
                for (std::size_t k = 0; swapsLastTwo && k + 2 < rank; ++k)
                    swapsLastTwo = t.ints[k] == static_cast<std::int64_t>(k);
                if (!swapsLastTwo || t.ints[rank - 2] != static_cast<std::int64_t>(rank - 1) ||
                    t.ints[rank - 1] != static_cast<std::int64_t>(rank - 2))
                    continue;
                n.in[1] = t.in[0];
                n.transB = true;
                // Dead nodes are removed only after the loop, so the producer indices stay valid
                // while it runs.
                dead[p->second] = true;
            }
            std::vector<Node> kept;
            for (std::size_t i = 0; i < g.nodes.size(); ++i)
                if (!dead[i]) kept.push_back(std::move(g.nodes[i]));
            g.nodes = std::move(kept);
        }
    }

    DynamicNetwork::Impl& impl_;
    std::shared_ptr<const void> owner_; // of the model's bytes when 8-bit weights are read where they lie
    // A float table equal to (bytes - zero) * scale that has not been built yet.
    struct Dequantised {
        Tensor bytes;
        float scale;
        std::int32_t zero;
        bool transposed; // bytes hold the table's transpose
    };
    std::unordered_map<int, Dequantised> pending_; // by slot
    std::unordered_map<int, Tensor> swapped_;      // by slot: the 2-D bytes whose transpose it holds
    // Dequantised tables packed for MatMuls, keyed like the table itself, so a table read by many
    // MatMuls is packed once.
    std::map<std::tuple<const void*, float, std::int32_t, bool>,
             std::shared_ptr<const detail::quant::PackedDequant>>
        tables_;
    // Folded results, by the key built in fold.
    std::map<std::string, std::vector<Tensor>> folded_;
    std::map<std::tuple<const void*, std::int32_t, bool>, std::shared_ptr<const detail::quant::PackedInt8>>
        packs_;
};

} // namespace

DynamicNetwork::DynamicNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DynamicNetwork::~DynamicNetwork() = default;

// With no owner, borrowBytes is false, so the parse is asked not to borrow from bytes.
std::shared_ptr<const DynamicNetwork> DynamicNetwork::load(std::span<const std::byte> bytes) {
    return load(bytes, nullptr);
}

std::shared_ptr<const DynamicNetwork> DynamicNetwork::load(std::span<const std::byte> bytes,
                                                           std::shared_ptr<const void> owner) {
    try {
        // Borrowing is requested only when an owner is given. The owner is handed to the Loader so
        // that tensors made from the model can hold it.
        const bool borrow = owner != nullptr;
        onnx::Model model =
            onnx::parseModel(bytes, {.compactBytes = true, .borrowBytes = borrow, .subgraphs = true});
        // An opset of 0 is accepted. Versions 1 to 6 are rejected.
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

// The whole file is read into a shared buffer, which is passed as the owner, so loading borrows
// from it.
std::shared_ptr<const DynamicNetwork> DynamicNetwork::loadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("Cannot open the network file " + file.string());
    auto data = std::make_shared<const std::vector<char>>((std::istreambuf_iterator<char>(in)),
                                                          std::istreambuf_iterator<char>());
    // bad() is checked after the read to catch a failed read that still produced some data.
    if (in.bad()) throw Error("Cannot read the network file " + file.string());
    return load(std::as_bytes(std::span(*data)), data);
}

const std::vector<DynamicNetwork::Port>& DynamicNetwork::inputs() const {
    return impl_->inputs;
}
const std::vector<DynamicNetwork::Port>& DynamicNetwork::outputs() const {
    return impl_->outputs;
}
// A linear search that returns the first input with that name.
std::optional<std::size_t> DynamicNetwork::inputIndex(std::string_view name) const {
    for (std::size_t i = 0; i < impl_->inputs.size(); ++i)
        if (impl_->inputs[i].name == name) return i;
    return std::nullopt;
}
// True for any name defined in any graph, including initializers, branch values and the synthetic
// "/unused" names.
bool DynamicNetwork::hasValue(std::string_view name) const {
    return impl_->slotsByName.count(std::string(name)) > 0;
}
// Each distinct buffer among constant slots is counted once. Each distinct packed weight set adds
// its data plus 4 bytes per column sum.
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
// Counts non-Constant ONNX nodes as they were met, before folding and rewrites.
std::size_t DynamicNetwork::nodeCount() const {
    return impl_->nodes;
}

} // namespace oskel::net
