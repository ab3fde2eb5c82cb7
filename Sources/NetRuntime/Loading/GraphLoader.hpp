#pragma once

// Reads a parsed ONNX graph into a DynamicNetwork: its values and nodes (GraphLoader.cpp), and the constants
// met on the way, folded, packed or left pending until something reads them (ConstantFolding.cpp), before
// the rewrites of GraphRewrites.cpp. Only the loading room includes it.

#include "Loading/GraphRewrites.hpp"
#include "Loading/OnnxConversion.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace oskel::net::detail::dynamic {

class GraphLoader {
public:
    GraphLoader(DynamicNetwork::Impl& impl, std::shared_ptr<const void> owner)
        : impl_(impl), owner_(std::move(owner)) {}

    // Fills the network's Impl from the model, whose branch data it moves in.
    void load(onnx::Model& model);

private:
    struct Scope {
        std::unordered_map<std::string, int> names;
        Scope* parent = nullptr;
        std::vector<int> captured; // outer slots read inside (for the If node's liveness)
    };

    // Reading the graph.
    int define(Scope& scope, const std::string& name);
    int defineConst(Scope& scope, const std::string& name, Tensor t);
    int lookup(Scope& scope, const std::string& name);
    Node prepare(const onnx::Node& on, Scope& scope);
    void buildGraph(const onnx::Graph& g, Scope& scope, int index);
    void constantNode(const onnx::Node& on, Scope& scope);
    void branchNode(const onnx::Node& on, Node& n, Scope& scope);

    // The constants.
    bool isConstSlot(int slot) const {
        return slot >= 0 && (impl_.constants[static_cast<std::size_t>(slot)].raw() != nullptr ||
                             pending_.count(slot) || swapped_.count(slot));
    }
    const Tensor& constantAt(int slot);
    void materialiseRead();
    void fold(const onnx::Node& on, Node& n, Scope& scope);
    std::shared_ptr<const quant::PackedInt8> packed(const Node& n, int weightIndex, int zeroSlot, bool conv);
    void fuse();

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
    std::map<std::tuple<const void*, float, std::int32_t, bool>, std::shared_ptr<const quant::PackedDequant>>
        tables_;
    std::map<std::string, std::vector<Tensor>> folded_;
    std::map<std::tuple<const void*, std::int32_t, bool>, std::shared_ptr<const quant::PackedInt8>> packs_;
};

} // namespace oskel::net::detail::dynamic
