/*
 * Decodes an ONNX model straight from its protobuf bytes, with no protobuf library. A Reader walks
 * the fields of one message, and each parse function takes a Reader for its own sub-message and
 * hands nested messages down: parseModel, then parseGraph, then parseNode, parseAttribute and
 * parseTensor, with parseValueInfo and parseShape for the graph's inputs and outputs. A Context
 * carries the ParseOptions and the current subgraph depth down the calls. Unknown fields are
 * skipped, and caps on rank, element count and nesting depth bound memory and recursion. Every
 * malformed input ends in fail, which throws Error.
 */
#include "Onnx/OnnxModel.hpp"

#include "Onnx/Error.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace oskel::net::onnx {

namespace {

// Raw tensor bytes and fixed-width fields are memcpy'd directly into native floats and integers,
// which is correct only on a little-endian host, so the build stops on any other.
static_assert(std::endian::native == std::endian::little, "the ONNX raw tensor layout is little-endian");

// Caps that keep a corrupt file from asking for absurd amounts of memory.
constexpr std::int64_t maxElements = std::int64_t{1} << 31;
// Applied both to tensor dims in elementCount and to declared value shapes in parseShape.
constexpr std::size_t maxRank = 16;
// parseAttribute checks this before each nested graph, so the recursion parseGraph, parseNode,
// parseAttribute, parseGraph stops at a fixed depth.
constexpr int maxGraphDepth = 8; // nested If branches; keeps a crafted file from exhausting the stack

// Because it is [[noreturn]], callers such as readVarint can end without a return statement after
// calling it.
[[noreturn]] void fail(const std::string& what) {
    throw Error("Not a valid ONNX model: " + what);
}

// Wire types 3 and 4 (groups) are not listed, so skip rejects them.
enum WireType { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

// One protobuf message: a byte range read field by field.
class Reader {
public:
    // The Reader does not own the bytes: every span and string it returns is read from the
    // caller's buffer, which must stay alive while those spans are used.
    explicit Reader(std::span<const std::byte> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    bool atEnd() const { return p_ == end_; }

    // Reads the next field's key; returns false at the end of the message.
    bool next() {
        if (p_ == end_) return false;
        // The key's low 3 bits are the wire type and the rest are the field number. For example,
        // key 66 (0x42) gives field 8 with wire type 2.
        const std::uint64_t key = readVarint();
        field_ = static_cast<std::uint32_t>(key >> 3);
        wire_ = static_cast<int>(key & 7);
        if (field_ == 0) fail("field number 0");
        return true;
    }
    std::uint32_t field() const { return field_; }
    int wire() const { return wire_; }

    // Seven bits per byte, low bits first; a clear high bit ends the number. For example, 0x96
    // 0x01 gives 0x16 | 1<<7 = 150. At most ten bytes are read (shifts 0 to 63), and a tenth byte
    // that still has its continuation bit set fails as overlong.
    std::uint64_t readVarint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) fail("truncated number");
            const auto byte = static_cast<std::uint8_t>(*p_++);
            value |= std::uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80u) == 0) return value;
        }
        fail("overlong number");
    }
    std::int64_t int64() {
        // Negative int64 values arrive as ten-byte two's-complement varints, so the cast restores
        // them. int32 below truncates the same value.
        expect(varint);
        return static_cast<std::int64_t>(readVarint());
    }
    std::int32_t int32() { return static_cast<std::int32_t>(int64()); }
    float float32() {
        expect(fixed32);
        return readFixed32();
    }
    std::span<const std::byte> bytes() {
        expect(lengthDelimited);
        return readBytes();
    }
    std::string string() {
        const auto b = bytes();
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    // The sub-Reader is confined to this field's bytes, so a nested parse can never read past the
    // field into its parent.
    Reader message() { return Reader(bytes()); }

    // Skips the value according to the wire type of the last key read by next. This is the default
    // branch of every parse loop.
    void skip() {
        switch (wire_) {
        case varint:
            readVarint();
            break;
        case fixed64:
            advance(8);
            break;
        case lengthDelimited:
            readBytes();
            break;
        case fixed32:
            advance(4);
            break;
        default:
            fail("unsupported wire type " + std::to_string(wire_));
        }
    }

    // Repeated scalars, packed or not.
    template <typename T> void repeatedVarint(std::vector<T>& out) {
        // Packed form (wire type 2) holds the varints back to back in one length-delimited field;
        // unpacked form is one varint per occurrence. Both append, so several occurrences of the
        // field concatenate.
        if (wire_ == lengthDelimited) {
            Reader packed(readBytes());
            while (!packed.atEnd())
                out.push_back(static_cast<T>(packed.readVarint()));
        } else {
            out.push_back(static_cast<T>(int64()));
        }
    }
    void repeatedFloat(std::vector<float>& out) {
        if (wire_ == lengthDelimited) {
            const auto b = readBytes();
            // Packed floats are copied as raw bytes in one memcpy, relying on the little-endian
            // assert at the top.
            if (b.size() % 4 != 0) fail("packed floats of odd length");
            const std::size_t old = out.size();
            out.resize(old + b.size() / 4);
            std::memcpy(out.data() + old, b.data(), b.size());
        } else {
            out.push_back(float32());
        }
    }
    // Doubles are narrowed to float on reading, so double tensors share the float vector.
    void repeatedDouble(std::vector<float>& out) {
        auto one = [&](const std::byte* q) {
            double d;
            std::memcpy(&d, q, 8);
            out.push_back(static_cast<float>(d));
        };
        if (wire_ == lengthDelimited) {
            const auto b = readBytes();
            if (b.size() % 8 != 0) fail("packed doubles of odd length");
            for (std::size_t i = 0; i < b.size(); i += 8)
                one(b.data() + i);
        } else {
            expect(fixed64);
            // The position is captured before advance because advance checks the bounds first; the
            // memcpy only runs once 8 bytes are known to be there.
            const std::byte* q = p_;
            advance(8);
            one(q);
        }
    }

private:
    void expect(int wire) {
        if (wire_ != wire) fail("field " + std::to_string(field_) + " has the wrong wire type");
    }
    void advance(std::size_t n) {
        // Compares against the bytes left before moving the pointer, so a short message fails
        // instead of reading past end_.
        if (static_cast<std::size_t>(end_ - p_) < n) fail("truncated data");
        p_ += n;
    }
    float readFixed32() {
        const std::byte* q = p_;
        advance(4);
        float f;
        std::memcpy(&f, q, 4);
        return f;
    }
    std::span<const std::byte> readBytes() {
        // The length stays 64-bit while it is compared with the bytes left, so a huge declared
        // length fails rather than wrapping.
        const std::uint64_t n = readVarint();
        if (n > static_cast<std::uint64_t>(end_ - p_)) fail("truncated data");
        const std::byte* q = p_;
        p_ += n;
        return {q, static_cast<std::size_t>(n)};
    }

    const std::byte* p_;
    const std::byte* end_;
    std::uint32_t field_ = 0;
    int wire_ = 0;
};

// The product is checked before each multiply: for dims {65536, 65536}, n becomes 65536, and 65536
// > 2^31 / 65536 = 32768 fails. A zero dim gives 0 elements, and empty dims (a scalar) give 1.
std::int64_t elementCount(const std::vector<std::int64_t>& dims) {
    if (dims.size() > maxRank) fail("tensor of rank " + std::to_string(dims.size()));
    std::int64_t n = 1;
    for (auto d : dims) {
        if (d < 0) fail("negative tensor dimension");
        if (d != 0 && n > maxElements / d) fail("tensor too large");
        n *= d;
    }
    return n;
}

bool isFloatType(std::int32_t t) {
    return t == static_cast<std::int32_t>(DataType::float32) ||
           t == static_cast<std::int32_t>(DataType::float64);
}

// Returns 0 for element types the runtime does not read, such as float16, and parseTensor rejects
// those.
std::size_t rawSize(std::int32_t t) {
    switch (static_cast<DataType>(t)) {
    case DataType::float32:
        return 4;
    case DataType::float64:
        return 8;
    case DataType::int64:
        return 8;
    case DataType::int32:
        return 4;
    case DataType::uint8:
    case DataType::int8:
    case DataType::boolean:
        return 1;
    default:
        return 0;
    }
}

struct Context {
    ParseOptions options;
    int depth = 0;
};

// Declared ahead of its definition because parseAttribute recurses into graph-valued attributes.
Graph parseGraph(Reader r, Context& c);

// Fields are collected in whatever order they arrive and only checked after the loop. raw_data
// (field 9) takes precedence over the typed fields (4, 5, 7, 10) whenever it is present.
TensorData parseTensor(Reader r, const Context& c) {
    TensorData t;
    std::span<const std::byte> raw;
    bool hasRaw = false;
    bool external = false;
    // int32_data also carries 8-bit and boolean values. It is kept apart and used only when
    // int64_data is empty.
    std::vector<std::int64_t> int32s;
    while (r.next()) {
        switch (r.field()) {
        case 1:
            r.repeatedVarint(t.dims);
            break;
        case 2:
            t.dataType = r.int32();
            break;
        case 4:
            r.repeatedFloat(t.floats);
            break;
        case 5:
            r.repeatedVarint(int32s);
            break;
        case 7:
            r.repeatedVarint(t.ints);
            break;
        case 8:
            t.name = r.string();
            break;
        case 9:
            raw = r.bytes();
            hasRaw = true;
            break;
        case 10:
            r.repeatedDouble(t.floats);
            break;
        case 13:
            // The mere presence of external_data marks the tensor as external.
            r.skip(), external = true;
            break;
        case 14:
            // A value of 1 marks the data as external; a later field does not clear a mark already
            // set.
            external = r.int64() == 1 || external;
            break;
        default:
            r.skip();
        }
    }
    // Checked after the loop so the tensor name (field 8) is known whatever the field order.
    if (external) fail("tensor '" + t.name + "' keeps its data in an external file");
    const std::int64_t n = elementCount(t.dims);
    const std::size_t size = rawSize(t.dataType);
    if (size == 0) fail("tensor '" + t.name + "' has unsupported element type " + std::to_string(t.dataType));
    const bool isFloat = isFloatType(t.dataType);
    if (hasRaw) {
        // The raw size must match exactly. For example, float32 dims {2, 3} need 6 * 4 = 24 bytes.
        if (raw.size() != static_cast<std::size_t>(n) * size)
            fail("tensor '" + t.name + "' holds " + std::to_string(raw.size()) + " bytes for " +
                 std::to_string(n) + " elements");
        // Raw data replaces any typed values read earlier.
        t.floats.clear();
        t.ints.clear();
        const std::byte* q = raw.data();
        // Borrowing stores only a span into the input bytes, so nothing is copied.
        if (c.options.compactBytes && c.options.borrowBytes && size == 1) {
            t.borrowed = raw;
            return t;
        }
        if (c.options.compactBytes && size == 1) {
            // Copied in one pass: a resize would zero tens of megabytes of weights first.
            const auto* first = reinterpret_cast<const std::uint8_t*>(q);
            t.bytes.assign(first, first + n);
            return t;
        }
        // Exactly one of floats or ints is sized to n; the loop below fills it element by element.
        if (isFloat)
            t.floats.resize(static_cast<std::size_t>(n));
        else
            t.ints.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i, q += size) {
            switch (static_cast<DataType>(t.dataType)) {
            case DataType::float32:
                std::memcpy(&t.floats[i], q, 4);
                break;
            case DataType::float64: {
                double d;
                std::memcpy(&d, q, 8);
                t.floats[i] = static_cast<float>(d);
                break;
            }
            case DataType::int64:
                std::memcpy(&t.ints[i], q, 8);
                break;
            case DataType::int32: {
                std::int32_t v;
                std::memcpy(&v, q, 4);
                t.ints[i] = v;
                break;
            }
            case DataType::int8:
                t.ints[i] = static_cast<std::int8_t>(*q);
                break;
            // Reached only for uint8 and boolean, the other types rawSize accepts; both are read
            // unsigned.
            default:
                t.ints[i] = static_cast<std::uint8_t>(*q);
                break;
            }
        }
    } else {
        // Typed data for float types already sits in floats (fields 4 and 10). For other types,
        // int32_data stands in for an empty int64_data.
        if (!isFloat && t.ints.empty()) t.ints = std::move(int32s);
        const std::size_t have = isFloat ? t.floats.size() : t.ints.size();
        if (have != static_cast<std::size_t>(n))
            fail("tensor '" + t.name + "' holds " + std::to_string(have) + " values for " +
                 std::to_string(n) + " elements");
        // The typed path has no raw span to borrow, so 8-bit values are always narrowed into bytes
        // here, with a cast per value.
        if (c.options.compactBytes && size == 1) {
            t.bytes.reserve(t.ints.size());
            for (auto v : t.ints)
                t.bytes.push_back(static_cast<std::uint8_t>(v));
            t.ints.clear();
        }
    }
    return t;
}

Attribute parseAttribute(Reader r, Context& c) {
    Attribute a;
    while (r.next()) {
        switch (r.field()) {
        case 1:
            a.name = r.string();
            break;
        case 2:
            a.f = r.float32();
            break;
        case 3:
            a.i = r.int64();
            break;
        case 4:
            a.s = r.string();
            break;
        case 5:
            a.tensors.push_back(parseTensor(r.message(), c));
            break;
        case 6:
            // Set even when the graph is skipped, so callers can tell that a graph-valued
            // attribute exists even though it was not read.
            a.hasGraph = true;
            if (!c.options.subgraphs) {
                r.skip();
                break;
            }
            if (c.depth >= maxGraphDepth) fail("subgraphs nested too deeply");
            // depth counts the graphs currently being parsed below the top one; it is raised only
            // around the recursive call.
            ++c.depth;
            a.graph = std::make_shared<const Graph>(parseGraph(r.message(), c));
            --c.depth;
            break;
        case 7:
            r.repeatedFloat(a.floats);
            break;
        case 8:
            r.repeatedVarint(a.ints);
            break;
        case 20:
            a.type = r.int32();
            break;
        default:
            r.skip();
        }
    }
    return a;
}

Node parseNode(Reader r, Context& c) {
    Node n;
    while (r.next()) {
        switch (r.field()) {
        case 1:
            // Inputs and outputs keep their field order, because their position is their meaning.
            // Empty names are kept as they are.
            n.inputs.push_back(r.string());
            break;
        case 2:
            n.outputs.push_back(r.string());
            break;
        case 3:
            n.name = r.string();
            break;
        case 4:
            n.opType = r.string();
            break;
        case 5:
            n.attributes.push_back(parseAttribute(r.message(), c));
            break;
        case 7:
            n.domain = r.string();
            break;
        default:
            r.skip();
        }
    }
    if (n.opType.empty()) fail("a node without an operator type");
    return n;
}

void parseShape(Reader r, ValueInfo& v) {
    // Set before any dimension is read, so a shape with no dims (a scalar) differs from a missing
    // shape, for which hasShape stays false.
    v.hasShape = true;
    while (r.next()) {
        if (r.field() != 1) {
            r.skip();
            continue;
        }
        Reader dr = r.message();
        // A dimension with neither field keeps value -1 and an empty symbol.
        Dim d;
        while (dr.next()) {
            if (dr.field() == 1)
                d.value = dr.int64();
            else if (dr.field() == 2)
                d.symbol = dr.string();
            else
                dr.skip();
        }
        // Checked before the push, so at most maxRank dims are stored.
        if (v.dims.size() >= maxRank) fail("value '" + v.name + "' has too many dimensions");
        v.dims.push_back(std::move(d));
    }
}

// Follows type (field 2), then tensor_type (field 1), then elem_type (1) and shape (2). Other
// kinds of type are skipped, leaving elemType 0 and hasShape false.
ValueInfo parseValueInfo(Reader r) {
    ValueInfo v;
    while (r.next()) {
        if (r.field() == 1) {
            v.name = r.string();
        } else if (r.field() == 2) {
            Reader tr = r.message();
            while (tr.next()) {
                if (tr.field() != 1) {
                    tr.skip();
                    continue;
                }
                Reader tt = tr.message();
                while (tt.next()) {
                    if (tt.field() == 1)
                        v.elemType = tt.int32();
                    else if (tt.field() == 2)
                        parseShape(tt.message(), v);
                    else
                        tt.skip();
                }
            }
        } else {
            r.skip();
        }
    }
    return v;
}

// Initializers (field 5), inputs (11) and outputs (12) are appended in file order; nodes keep
// their file order as well.
Graph parseGraph(Reader r, Context& c) {
    Graph g;
    while (r.next()) {
        switch (r.field()) {
        case 1:
            g.nodes.push_back(parseNode(r.message(), c));
            break;
        case 2:
            g.name = r.string();
            break;
        case 5:
            g.initializers.push_back(parseTensor(r.message(), c));
            break;
        case 11:
            g.inputs.push_back(parseValueInfo(r.message()));
            break;
        case 12:
            g.outputs.push_back(parseValueInfo(r.message()));
            break;
        default:
            r.skip();
        }
    }
    return g;
}

} // namespace

const Attribute* Node::attribute(std::string_view attrName) const {
    // A linear search that returns the first attribute with the name, or nullptr if there is none.
    for (const auto& a : attributes)
        if (a.name == attrName) return &a;
    return nullptr;
}

// A repeated graph field (7) overwrites the earlier one, so the last occurrence wins.
Model parseModel(std::span<const std::byte> bytes, const ParseOptions& options) {
    if (bytes.empty()) fail("the data is empty");
    Context context{options, 0};
    Model m;
    bool hasGraph = false;
    Reader r(bytes);
    while (r.next()) {
        switch (r.field()) {
        case 1:
            m.irVersion = r.int64();
            break;
        case 2:
            m.producer = r.string();
            break;
        case 7:
            m.graph = parseGraph(r.message(), context);
            hasGraph = true;
            break;
        case 8: {
            Reader o = r.message();
            std::string domain;
            std::int64_t version = 0;
            while (o.next()) {
                if (o.field() == 1)
                    domain = o.string();
                else if (o.field() == 2)
                    version = o.int64();
                else
                    o.skip();
            }
            // An empty domain and "ai.onnx" both name the default domain; the last such entry
            // wins, and other domains are ignored.
            if (domain.empty() || domain == "ai.onnx") m.opsetVersion = version;
            break;
        }
        default:
            r.skip();
        }
    }
    // The checks come after the loop because fields may arrive in any order.
    if (!hasGraph) fail("no graph");
    if (m.irVersion <= 0) fail("no IR version");
    if (m.graph.nodes.empty()) fail("the graph has no nodes");
    if (m.graph.outputs.empty()) fail("the graph has no outputs");
    return m;
}

} // namespace oskel::net::onnx
