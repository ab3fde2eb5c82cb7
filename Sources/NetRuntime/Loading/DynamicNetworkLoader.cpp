// The DynamicNetwork's load from bytes or a file (GraphLoader does the reading) and what a loaded one tells.

#include "Loading/GraphLoader.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace oskel::net {

using namespace detail::dynamic;

// Takes ownership of an already filled Impl; the load functions below build that Impl and hand it
// over here.
DynamicNetwork::DynamicNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DynamicNetwork::~DynamicNetwork() = default;

// Loads with no owner, so the model is parsed with borrowBytes off: nothing would keep the span's
// memory alive once this call returns.
std::shared_ptr<const DynamicNetwork> DynamicNetwork::load(std::span<const std::byte> bytes) {
    return load(bytes, nullptr);
}

std::shared_ptr<const DynamicNetwork> DynamicNetwork::load(std::span<const std::byte> bytes,
                                                           std::shared_ptr<const void> owner) {
    try {
        // Bytes are borrowed only when an owner is given; the owner goes on to GraphLoader, which
        // passes it to each tensor it reads.
        const bool borrow = owner != nullptr;
        onnx::Model model =
            onnx::parseModel(bytes, {.compactBytes = true, .borrowBytes = borrow, .subgraphs = true});
        // An opset of 0 (none declared) is accepted. Opsets 1 through 6 are rejected, so 6 gives
        // "Opset 6 is too old".
        if (model.opsetVersion > 0 && model.opsetVersion < 7)
            throw Error("Opset " + std::to_string(model.opsetVersion) + " is too old");
        auto impl = std::make_unique<Impl>();
        GraphLoader(*impl, std::move(owner)).load(model);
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
    // Reads the whole file into a shared buffer. That buffer then serves as the owner, so tensors
    // read in place from its bytes stay valid while anything holds it.
    auto data = std::make_shared<const std::vector<char>>((std::istreambuf_iterator<char>(in)),
                                                          std::istreambuf_iterator<char>());
    // Only bad() is checked: reading to the end sets eof and fail, which is the normal way this
    // read stops.
    if (in.bad()) throw Error("Cannot read the network file " + file.string());
    return load(std::as_bytes(std::span(*data)), data);
}

const std::vector<DynamicNetwork::Port>& DynamicNetwork::inputs() const {
    return impl_->inputs;
}
const std::vector<DynamicNetwork::Port>& DynamicNetwork::outputs() const {
    return impl_->outputs;
}
// Linear search in declaration order; the first input with that name wins. Returns nullopt when no
// input has it.
std::optional<std::size_t> DynamicNetwork::inputIndex(std::string_view name) const {
    for (std::size_t i = 0; i < impl_->inputs.size(); ++i)
        if (impl_->inputs[i].name == name) return i;
    return std::nullopt;
}
bool DynamicNetwork::hasValue(std::string_view name) const {
    // Every defined name counts here: initializers, inputs, node outputs and generated "/unused"
    // names. A constant cleared by dropUnread keeps its name and still counts.
    return impl_->slotsByName.count(std::string(name)) > 0;
}
// A name can map to several slots, one per scope that defines it. The first slot, in definition
// order, that still holds a constant is returned. Otherwise the result is nullopt.
std::optional<Tensor> DynamicNetwork::constant(std::string_view name) const {
    const auto it = impl_->slotsByName.find(std::string(name));
    if (it == impl_->slotsByName.end()) return std::nullopt;
    for (int slot : it->second)
        if (impl_->isConst[static_cast<std::size_t>(slot)])
            return impl_->constants[static_cast<std::size_t>(slot)];
    return std::nullopt;
}
// Adds up constant tensors and packed weight tables, counting each storage address once. Two slots
// whose tensors share raw() therefore count once. A packed table counts its data bytes plus 4
// bytes per column sum.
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
// Counts every non-Constant node as it was read, including If nodes, folded nodes and nodes later
// merged by fusion.
std::size_t DynamicNetwork::nodeCount() const {
    return impl_->nodes;
}

} // namespace oskel::net
