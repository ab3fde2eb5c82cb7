// The constants met while loading: nodes whose inputs are all constants are evaluated once, 8-bit weights are
// packed for the integer products, and transposed or dequantised 8-bit tables are left pending, so a product
// reading them reads the bytes and the float table is only made if something else needs it.

#include "Loading/GraphLoader.hpp"

#include <cstdint>
#include <string_view>

namespace oskel::net::detail::dynamic {

// A constant's value, transposing or dequantising a pending table on first use.
const Tensor& GraphLoader::constantAt(int slot) {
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
                t.data<float>()[i] = static_cast<float>(static_cast<std::int32_t>(p[from]) - zero) * scale;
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
void GraphLoader::materialiseRead() {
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

// Evaluates a node whose inputs are all constants; equal work met again (the same weights in both
// branches) shares the first result, so a big folded table exists once.
void GraphLoader::fold(const onnx::Node& on, Node& n, Scope& scope) {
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
        const Tensor x = transposed ? swapped->second : impl_.constants[static_cast<std::size_t>(n.in[0])];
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

std::shared_ptr<const detail::quant::PackedInt8> GraphLoader::packed(const Node& n, int weightIndex,
                                                                     int zeroSlot, bool conv) {
    const Tensor& w = impl_.constants[static_cast<std::size_t>(n.in[static_cast<std::size_t>(weightIndex)])];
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
void GraphLoader::fuse() {
    std::unordered_map<int, int> readers = readerCounts(impl_);
    for (auto& g : impl_.graphs) {
        const std::unordered_map<int, std::size_t> producer = producerIndex(g);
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
                    packed = std::make_shared<const detail::quant::PackedDequant>(detail::quant::packDequant(
                        static_cast<const std::uint8_t*>(bytes.raw()), bytes.type() == ElementType::int8, k,
                        cols, scale, zero, transposed));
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

} // namespace oskel::net::detail::dynamic
