#pragma once

// The part of an ONNX model file the runtime needs, read straight from the protobuf wire format.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace oskel::net::onnx {

enum class DataType : std::int32_t {
    undefined = 0,
    float32 = 1,
    uint8 = 2,
    int8 = 3,
    int32 = 6,
    int64 = 7,
    boolean = 9,
    float16 = 10,
    float64 = 11,
};

// A tensor's contents, converted to float or int64 when read (8-bit ones kept as bytes when asked).
struct TensorData {
    std::string name;
    std::int32_t dataType = 0;
    std::vector<std::int64_t> dims;
    std::vector<float> floats;       // when dataType is float32 or float64
    std::vector<std::int64_t> ints;  // when dataType is an integer or boolean type
    std::vector<std::uint8_t> bytes; // instead of ints for uint8, int8 and bool, with compact bytes
    // Instead of `bytes` when borrowing: the 8-bit raw data where it lies in the parsed bytes.
    std::span<const std::byte> borrowed;
};

struct Graph;

struct Attribute {
    std::string name;
    std::int32_t type = 0;
    float f = 0;
    std::int64_t i = 0;
    std::string s;
    std::vector<float> floats;
    std::vector<std::int64_t> ints;
    std::vector<TensorData> tensors; // the `t` field, 0 or 1 entries
    bool hasGraph = false;
    std::shared_ptr<const Graph> graph; // the `g` field, read only with subgraphs
};

struct Node {
    std::string name;
    std::string opType;
    std::string domain;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<Attribute> attributes;

    const Attribute* attribute(std::string_view attrName) const;
};

// A dimension is either a value (>= 0) or a symbol.
struct Dim {
    std::int64_t value = -1;
    std::string symbol;
};

struct ValueInfo {
    std::string name;
    std::int32_t elemType = 0;
    bool hasShape = false;
    std::vector<Dim> dims;
};

struct Graph {
    std::string name;
    std::vector<Node> nodes;
    std::vector<TensorData> initializers;
    std::vector<ValueInfo> inputs;
    std::vector<ValueInfo> outputs;
};

struct Model {
    std::int64_t irVersion = 0;
    std::int64_t opsetVersion = 0; // of the default domain, 0 when absent
    std::string producer;
    Graph graph;
};

struct ParseOptions {
    // 8-bit tensors keep one byte per element (in TensorData::bytes) rather than widening to int64.
    bool compactBytes = false;
    // With compactBytes, 8-bit raw data is left where it is (TensorData::borrowed) rather than copied: the
    // caller keeps the parsed bytes alive for as long as it reads those tensors.
    bool borrowBytes = false;
    // Graph-valued attributes (the branches of If) are read rather than skipped.
    bool subgraphs = false;
};

// Throws oskel::net::Error when the bytes are not a well-formed ONNX model.
Model parseModel(std::span<const std::byte> bytes, const ParseOptions& options = {});

} // namespace oskel::net::onnx
