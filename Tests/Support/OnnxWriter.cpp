/*
 * Encodes ONNX messages by hand in the protobuf wire format. The helpers append varints, keys and
 * length-prefixed fields to strings. Each public call encodes one complete sub-message and appends
 * it, already keyed, to one of four buffers: nodes, initializers, inputs or outputs. graphBytes()
 * joins those buffers into a GraphProto, and bytes() wraps that graph in a ModelProto with an IR
 * version and an opset.
 */
#include "OnnxWriter.hpp"

#include <cstring>

namespace oskel::test {

namespace {

// Seven bits per byte, low bits first, with the high bit set on every byte but the last: 300
// becomes 0xAC (44 | 0x80), then v becomes 2 and the last byte is 0x02.
void varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}
// A protobuf key is the field number shifted left by three, ORed with the wire type; field 20 with
// wire type 0 gives 160, which takes two varint bytes.
void key(std::string& out, int field, int wire) {
    varint(out, static_cast<std::uint64_t>(field) << 3 | wire);
}
// Wire type 2 (length-delimited): the byte count, then the bytes. Nested messages are built as
// strings and passed in here.
void field(std::string& out, int f, const std::string& bytes) {
    key(out, f, 2);
    varint(out, bytes.size());
    out += bytes;
}
// Negative values go through the uint64 cast and so take ten varint bytes, which is how protobuf
// encodes a negative int64.
void fieldInt(std::string& out, int f, std::int64_t v) {
    key(out, f, 0);
    varint(out, static_cast<std::uint64_t>(v));
}

std::string tensorProto(const std::string& name, const std::vector<std::int64_t>& dims, int type,
                        const std::string& raw) {
    std::string t;
    for (auto d : dims)
        fieldInt(t, 1, d);
    fieldInt(t, 2, type);
    field(t, 8, name);
    field(t, 9, raw);
    return t;
}

// With dims null, only the element type is written and no shape at all; output() relies on this,
// so outputs are always declared as float32 of unknown shape.
std::string valueInfo(const std::string& name, const std::vector<std::int64_t>* dims, int elemType = 1) {
    std::string v;
    field(v, 1, name);
    std::string tt;
    fieldInt(tt, 1, elemType);
    if (dims) {
        std::string shape;
        for (auto d : *dims) {
            std::string dim;
            // A negative dimension becomes the named dimension "S" instead of a size.
            if (d < 0)
                field(dim, 2, "S");
            else
                fieldInt(dim, 1, d);
            field(shape, 1, dim);
        }
        field(tt, 2, shape);
    }
    std::string type;
    field(type, 1, tt);
    field(v, 2, type);
    return v;
}

} // namespace

OnnxWriter::Attr OnnxWriter::tensor(std::string name, int elemType, const std::vector<std::int64_t>& dims,
                                    const void* data, std::size_t bytes) {
    Attr a;
    a.name = std::move(name);
    a.kind = Attr::Tensor;
    // The tensor inside an attribute is given an empty name; only initializers carry one.
    a.s = tensorProto("", dims, elemType, std::string(static_cast<const char*>(data), bytes));
    return a;
}
OnnxWriter::Attr OnnxWriter::graph(std::string name, const OnnxWriter& body) {
    Attr a;
    a.name = std::move(name);
    a.kind = Attr::Graph;
    a.s = body.graphBytes();
    return a;
}
void OnnxWriter::input(const std::string& name, const std::vector<std::int64_t>& dims, int elemType) {
    field(inputs_, 11, valueInfo(name, &dims, elemType));
}
void OnnxWriter::initializerRaw(const std::string& name, const std::vector<std::int64_t>& dims, int elemType,
                                const void* data, std::size_t bytes) {
    field(inits_, 5, tensorProto(name, dims, elemType, std::string(static_cast<const char*>(data), bytes)));
}
void OnnxWriter::output(const std::string& name) {
    field(outputs_, 12, valueInfo(name, nullptr));
}
void OnnxWriter::initializer(const std::string& name, const std::vector<std::int64_t>& dims,
                             const std::vector<float>& values) {
    // Four bytes per float in host byte order; elemType 1 is float32.
    std::string raw(values.size() * 4, '\0');
    std::memcpy(raw.data(), values.data(), raw.size());
    field(inits_, 5, tensorProto(name, dims, 1, raw));
}
void OnnxWriter::initializerInts(const std::string& name, const std::vector<std::int64_t>& dims,
                                 const std::vector<std::int64_t>& values) {
    std::string raw(values.size() * 8, '\0');
    std::memcpy(raw.data(), values.data(), raw.size());
    field(inits_, 5, tensorProto(name, dims, 7, raw));
}
void OnnxWriter::randomInitializer(const std::string& name, const std::vector<std::int64_t>& dims,
                                   float scale, std::mt19937& rng) {
    // The element count is the product of the dims, so empty dims give one value, a scalar.
    std::size_t n = 1;
    for (auto d : dims)
        n *= static_cast<std::size_t>(d);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> values(n);
    for (auto& x : values)
        x = d(rng);
    initializer(name, dims, values);
}
void OnnxWriter::node(const std::string& op, const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs, const std::vector<Attr>& attrs) {
    std::string n;
    for (const auto& i : inputs)
        field(n, 1, i);
    for (const auto& o : outputs)
        field(n, 2, o);
    // Node names come from one counter shared by every op in this writer: Add then Relu gives
    // "Add_0" and "Relu_1", so names never repeat within a writer.
    field(n, 3, op + "_" + std::to_string(count_++));
    field(n, 4, op);
    for (const auto& a : attrs) {
        std::string at;
        field(at, 1, a.name);
        switch (a.kind) {
        case Attr::Int:
            fieldInt(at, 3, a.i);
            // Each case also writes field 20, the attribute's kind code, which must agree with the
            // value field written just before it.
            fieldInt(at, 20, 2);
            break;
        case Attr::Ints:
            for (auto v : a.ints)
                fieldInt(at, 8, v);
            fieldInt(at, 20, 7);
            break;
        case Attr::Float: {
            // Wire type 5 is a fixed 32-bit value: the float's four raw bytes follow the key with
            // no length prefix.
            key(at, 2, 5);
            char b[4];
            std::memcpy(b, &a.f, 4);
            at.append(b, 4);
            fieldInt(at, 20, 1);
            break;
        }
        case Attr::String:
            field(at, 4, a.s);
            fieldInt(at, 20, 3);
            break;
        case Attr::Tensor:
            field(at, 5, a.s);
            fieldInt(at, 20, 4);
            break;
        case Attr::Graph:
            field(at, 6, a.s);
            fieldInt(at, 20, 5);
            break;
        }
        field(n, 5, at);
    }
    field(nodes_, 1, n);
}
std::string OnnxWriter::graphBytes() const {
    // Each buffer already holds complete keyed fields, so plain concatenation after the graph name
    // gives a valid message.
    std::string graph = nodes_;
    field(graph, 2, "test");
    graph += inits_ + inputs_ + outputs_;
    return graph;
}
std::vector<std::byte> OnnxWriter::bytes(std::int64_t opset) const {
    const std::string graph = graphBytes();
    std::string model;
    fieldInt(model, 1, 7);
    field(model, 2, "vantor-test");
    field(model, 7, graph);
    std::string op;
    // Only the opset version is written into the operator-set entry.
    fieldInt(op, 2, opset);
    field(model, 8, op);
    std::vector<std::byte> out(model.size());
    std::memcpy(out.data(), model.data(), model.size());
    return out;
}

} // namespace oskel::test
