/*
 * Builder turns a parsed ONNX model into a Network::Impl in one pass. build() defines the
 * constants and the graph inputs, visits each node to either fold it into a constant or emit a
 * kernel, records the outputs and then plans the buffers. Values live in values_, indexed by id,
 * and ids_ maps each name to its newest id. node_ points at the node being visited, so the helpers
 * that read inputs, attributes and output names, and fail()'s message prefix, only make sense
 * during visit(). When streaming, each value's timeAxis, history and aggregate flag decide which
 * operators may consume it.
 */
#pragma once

// Turns a parsed ONNX graph into a Network::Impl: defines its values, folds what is constant, prepares a
// kernel per operator (NetworkBuilder.cpp for values and emitting, NetworkLayoutOps.cpp and
// NetworkComputeOps.cpp for the operators) and plans the buffers (NetworkPlanner.cpp). Internal to
// NetRuntime.

#include "Kernels/Kernels.hpp"
#include "Onnx/OnnxModel.hpp"
#include "Streaming/NetworkImpl.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace oskel::net::detail {

// Far above any real network's tensor; keeps a corrupt shape from asking for gigabytes.
constexpr std::int64_t maxTensorElements = std::int64_t{1} << 26;
constexpr std::int64_t maxAttribute = std::int64_t{1} << 24; // strides, pads, sizes: keeps products in range

std::string shapeText(const Shape& s);

class Builder {
public:
    // probe may be null, which leaves time axes unanalysed. frames becomes the Impl's blockFrames
    // in both modes.
    Builder(const onnx::Model& model, std::int64_t frames, Mode mode,
            const std::map<std::string, Shape>* probe)
        : model_(model), frames_(frames), streaming_(mode == Mode::streaming), probe_(probe) {
        impl_ = std::make_unique<Network::Impl>();
        impl_->mode = mode;
        impl_->blockFrames = frames;
    }

    // gru() and einsum() read compact_ when they emit, so this must be set before build().
    void setCompactWeights(bool compact) { compact_ = compact; }

    std::unique_ptr<Network::Impl> build();

    // Shapes of the run-time values, by name.
    const std::map<std::string, Shape>& shapes() const { return shapes_; }

private:
    // --- values ---

    [[noreturn]] void fail(const std::string& what) const {
        // Messages read like "Node 'conv3' (Conv): bias does not fit the output channels".
        if (node_) throw Error("Node '" + node_->name + "' (" + node_->opType + "): " + what);
        throw Error(what);
    }
    [[noreturn]] void cannotStream(const std::string& what) const {
        fail("cannot be run one frame at a time: " + what);
    }

    // Each factor is checked before it is multiplied, so the running product never exceeds
    // maxTensorElements. For example, [8192,8192] (exactly 2^26) passes, while [8193,8192] fails.
    // A zero dimension passes and makes the product 0.
    void checkShape(const Shape& s) const {
        std::int64_t n = 1;
        for (auto d : s) {
            if (d < 0) fail("negative dimension in " + shapeText(s));
            if (d != 0 && n > maxTensorElements / d) fail("tensor " + shapeText(s) + " is too large");
            n *= d;
        }
    }

    Value fromTensor(const onnx::TensorData& t) const;

    // Forces the name and the constant flag, and requires the active vector (f for f32, i for i64)
    // to hold exactly the shape's product of elements.
    int defineConst(const std::string& name, Value v) {
        v.name = name;
        v.isConst = true;
        checkShape(v.shape);
        const std::size_t n = static_cast<std::size_t>(product(v.shape));
        if ((v.type == DType::f32 ? v.f.size() : v.i.size()) != n)
            fail("constant '" + name + "' has the wrong size");
        return add(std::move(v));
    }

    // Redefining a name points ids_ at the newest value; the older one stays in values_ under its
    // id.
    int add(Value v) {
        if (v.name.empty()) fail("a value without a name");
        const int id = static_cast<int>(values_.size());
        ids_[v.name] = id;
        values_.push_back(std::move(v));
        return id;
    }

    void analyseTime(Value& v) const;
    int defineDynamic(const std::string& name, const Shape& shape, int aliasOf = -1);
    void defineInput(const onnx::ValueInfo& in);

    const Value& val(int id) const { return values_[static_cast<std::size_t>(id)]; }

    // The k-th input of the current node, -1 when absent.
    int input(std::size_t k) const {
        // An empty input name means an omitted optional input and gives -1.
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
    const std::string& outputName(std::size_t k) const {
        // A missing output gives an empty name, which emit treats as an unused output.
        static const std::string none;
        return k < node_->outputs.size() ? node_->outputs[k] : none;
    }
    std::int64_t toInt(float x) const {
        // The negated comparison also rejects NaN. The 9e18 bound keeps the cast inside int64; the
        // cast truncates toward zero.
        if (!(std::abs(x) < 9.0e18f)) fail("converts " + std::to_string(x) + " to an integer");
        return static_cast<std::int64_t>(x);
    }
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
    // Reads the integer field without checking the attribute's declared type.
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
    // Accepts [-rank, rank) and maps negatives from the end: with rank 4, axis -1 becomes 3.
    std::size_t axis(std::int64_t a, std::size_t rank) const {
        const std::int64_t r = static_cast<std::int64_t>(rank);
        if (a < -r || a >= r)
            fail("axis " + std::to_string(a) + " is out of range for rank " + std::to_string(rank));
        return static_cast<std::size_t>(a < 0 ? a + r : a);
    }

    // --- emitting ---

    // Adds a kernel, or runs it right away when every input is a constant.
    void emit(std::unique_ptr<Kernel> k, std::vector<int> ins,
              const std::vector<std::pair<std::string, Shape>>& outs, int aliasOf = -1);
    void alias(int src, const Shape& shape);

    // --- operators ---

    void visit(const onnx::Node& n);

    // Shapes and layouts (NetworkLayoutOps.cpp).
    // Applies an index map to constants, or adds a gather kernel.
    void layout(IndexMap m, const std::vector<int>& ins, double pad, const std::string& name);
    void constant();
    void shapeOp();
    void gather();
    std::vector<std::int64_t> axesOf(bool optional) const;
    void unsqueeze();
    void squeeze();
    void checkFrameLocalReshape(int data, const Shape& out);
    void reshape();
    void flatten();
    void concat();
    void cast();
    void constantOfShape();
    void slice();
    IndexMap transposeMap(const Shape& s, const std::vector<std::int64_t>& perm,
                          bool shapeOnly = false) const;
    void transpose();
    IndexMap padMap(const Shape& s, const std::vector<std::int64_t>& begin,
                    const std::vector<std::int64_t>& end) const;
    void pad();

    // Arithmetic (NetworkComputeOps.cpp).
    void binary(BinaryOp op);
    void unary(UnaryOp op);
    void globalAveragePool();
    void gemm();
    void conv(bool transposed);
    void checkConvTime(int x, const ConvParams& p, const Shape& ws, bool transposed);
    void einsum();
    void matmul();
    void gru();

    // --- planning (NetworkPlanner.cpp) ---

    void fuseRelus();
    void plan();

    // Held by reference, so the model must outlive the builder; probe_ must outlive it too when
    // not null.
    const onnx::Model& model_;
    std::int64_t frames_;
    bool streaming_;
    const std::map<std::string, Shape>* probe_;
    std::unique_ptr<Network::Impl> impl_;
    std::vector<Value> values_;
    std::unordered_map<std::string, int> ids_;
    const onnx::Node* node_ = nullptr;
    // Filled only at the end of build().
    std::map<std::string, Shape> shapes_;
    bool compact_ = false;
};

} // namespace oskel::net::detail
