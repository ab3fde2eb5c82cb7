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
        enum Kind { Int, Ints, Float, String } kind = Int;
        std::int64_t i = 0;
        std::vector<std::int64_t> ints;
        float f = 0;
        std::string s;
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

    // Dimensions < 0 are the symbolic time axis "S".
    void input(const std::string& name, const std::vector<std::int64_t>& dims);
    void output(const std::string& name);
    void initializer(const std::string& name, const std::vector<std::int64_t>& dims,
                     const std::vector<float>& values);
    void initializerInts(const std::string& name, const std::vector<std::int64_t>& dims,
                         const std::vector<std::int64_t>& values);
    // A float tensor of the given shape with random values in [-scale, scale].
    void randomInitializer(const std::string& name, const std::vector<std::int64_t>& dims, float scale,
                           std::mt19937& rng);
    void node(const std::string& op, const std::vector<std::string>& inputs,
              const std::vector<std::string>& outputs, const std::vector<Attr>& attrs = {});
    std::vector<std::byte> bytes(std::int64_t opset = 12) const;

private:
    std::string nodes_, inits_, inputs_, outputs_;
    int count_ = 0;
};

} // namespace oskel::test
