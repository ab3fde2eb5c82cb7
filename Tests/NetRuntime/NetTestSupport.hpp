#pragma once

// Shared by the runtime's tests: the bundled model's graphs, a writer for small ONNX graphs,
// and frame-by-frame driving of a streaming network.

#include "NetRuntime.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace oskel::net::test {

// The archive entries of Vendor/DeepFilterNet3_onnx.tar.gz by file name ("enc.onnx", ...).
const std::map<std::string, std::vector<std::byte>>& modelFiles();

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

using Tensor = std::vector<float>;

// Runs a whole-mode network once over inputs holding every frame.
std::vector<Tensor> runWhole(const Network& net, const std::vector<Tensor>& inputs);

// Runs a streaming network frame by frame over the same inputs (given with all `frames` frames in whole-mode
// layout) and returns outputs assembled in whole-mode layout.
std::vector<Tensor> runStreaming(const std::shared_ptr<const Network>& streaming, const Network& whole,
                                 const std::vector<Tensor>& inputs, std::int64_t frames);

// max |a - b| / max(max |a|, 1e-3)
double relativeError(const Tensor& reference, const Tensor& value);

Tensor randomTensor(std::size_t n, float lo, float hi, std::mt19937& rng);

} // namespace oskel::net::test
