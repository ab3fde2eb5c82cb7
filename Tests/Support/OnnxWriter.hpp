#pragma once

// Writes small ONNX models in the protobuf wire format, for tests that need a network of their own.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace oskel::test {

// Builds ONNX models in the protobuf wire format.
class OnnxWriter {
public:
    struct Attr {
        std::string name;
        enum Kind { Int, Ints, Float, String, Tensor, Graph } kind = Int;
        std::int64_t i = 0;
        std::vector<std::int64_t> ints;
        float f = 0;
        std::string s; // the string, or the encoded tensor or graph
    };
    static Attr ints(std::string name, std::vector<std::int64_t> v) {
        Attr a;
        a.name = std::move(name);
        a.kind = Attr::Ints;
        a.ints = std::move(v);
        return a;
    }
    static Attr i(std::string name, std::int64_t v) {
        Attr a;
        a.name = std::move(name);
        a.i = v;
        return a;
    }
    static Attr str(std::string name, std::string v) {
        Attr a;
        a.name = std::move(name);
        a.kind = Attr::String;
        a.s = std::move(v);
        return a;
    }

    static Attr f(std::string name, float v) {
        Attr a;
        a.name = std::move(name);
        a.kind = Attr::Float;
        a.f = v;
        return a;
    }
    // A tensor-valued attribute (Constant's or ConstantOfShape's value): ONNX element type and raw bytes.
    static Attr tensor(std::string name, int elemType, const std::vector<std::int64_t>& dims,
                       const void* data, std::size_t bytes);
    // A graph-valued attribute (If's branches): the writer's nodes, initializers and outputs as a subgraph.
    static Attr graph(std::string name, const OnnxWriter& body);

    // ONNX element types for the typed calls.
    static constexpr int float32 = 1, uint8 = 2, int8 = 3, int32 = 6, int64 = 7, boolean = 9;

    // Dimensions < 0 are the symbolic time axis "S".
    void input(const std::string& name, const std::vector<std::int64_t>& dims, int elemType = float32);
    void output(const std::string& name);
    void initializer(const std::string& name, const std::vector<std::int64_t>& dims,
                     const std::vector<float>& values);
    void initializerInts(const std::string& name, const std::vector<std::int64_t>& dims,
                         const std::vector<std::int64_t>& values);
    // Any element type, from its raw little-endian bytes.
    void initializerRaw(const std::string& name, const std::vector<std::int64_t>& dims, int elemType,
                        const void* data, std::size_t bytes);
    // A float tensor of the given shape with random values in [-scale, scale].
    void randomInitializer(const std::string& name, const std::vector<std::int64_t>& dims, float scale,
                           std::mt19937& rng);
    void node(const std::string& op, const std::vector<std::string>& inputs,
              const std::vector<std::string>& outputs, const std::vector<Attr>& attrs = {});
    std::vector<std::byte> bytes(std::int64_t opset = 12) const;
    // The GraphProto alone.
    std::string graphBytes() const;

private:
    std::string nodes_, inits_, inputs_, outputs_;
    int count_ = 0;
};

} // namespace oskel::test
