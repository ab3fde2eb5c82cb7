#include "NetTestSupport.hpp"

#include "TestSupport.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace oskel::net::test {

const std::map<std::string, std::vector<std::byte>>& modelFiles() {
    static const auto files = [] {
        std::map<std::string, std::vector<std::byte>> out;
        const auto path = oskel::test::sourceDir() / "Vendor" / "DeepFilterNet3_onnx.tar.gz";
        archive* a = archive_read_new();
        archive_read_support_filter_all(a);
        archive_read_support_format_all(a);
        if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK)
            throw std::runtime_error("cannot open " + path.string());
        archive_entry* e = nullptr;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            std::string name = archive_entry_pathname(e);
            name = name.substr(name.find_last_of('/') + 1);
            std::vector<std::byte> data(static_cast<std::size_t>(archive_entry_size(e)));
            if (archive_read_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
                throw std::runtime_error("cannot read " + name);
            out[name] = std::move(data);
        }
        archive_read_free(a);
        return out;
    }();
    return files;
}

namespace {

void varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}
void key(std::string& out, int field, int wire) {
    varint(out, static_cast<std::uint64_t>(field) << 3 | wire);
}
void field(std::string& out, int f, const std::string& bytes) {
    key(out, f, 2);
    varint(out, bytes.size());
    out += bytes;
}
void fieldInt(std::string& out, int f, std::int64_t v) {
    key(out, f, 0);
    varint(out, static_cast<std::uint64_t>(v));
}

std::string tensor(const std::string& name, const std::vector<std::int64_t>& dims, int type,
                   const std::string& raw) {
    std::string t;
    for (auto d : dims)
        fieldInt(t, 1, d);
    fieldInt(t, 2, type);
    field(t, 8, name);
    field(t, 9, raw);
    return t;
}

std::string valueInfo(const std::string& name, const std::vector<std::int64_t>* dims) {
    std::string v;
    field(v, 1, name);
    std::string tt;
    fieldInt(tt, 1, 1);
    if (dims) {
        std::string shape;
        for (auto d : *dims) {
            std::string dim;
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

std::int64_t timeAxis(const TensorInfo& streaming, const TensorInfo& whole) {
    for (std::size_t k = 0; k < whole.shape.size(); ++k)
        if (whole.shape[k] != streaming.shape[k]) return static_cast<std::int64_t>(k);
    throw std::runtime_error("no time axis in " + whole.name);
}

} // namespace

void OnnxWriter::input(const std::string& name, const std::vector<std::int64_t>& dims) {
    field(inputs_, 11, valueInfo(name, &dims));
}
void OnnxWriter::output(const std::string& name) {
    field(outputs_, 12, valueInfo(name, nullptr));
}
void OnnxWriter::initializer(const std::string& name, const std::vector<std::int64_t>& dims,
                             const std::vector<float>& values) {
    std::string raw(values.size() * 4, '\0');
    std::memcpy(raw.data(), values.data(), raw.size());
    field(inits_, 5, tensor(name, dims, 1, raw));
}
void OnnxWriter::initializerInts(const std::string& name, const std::vector<std::int64_t>& dims,
                                 const std::vector<std::int64_t>& values) {
    std::string raw(values.size() * 8, '\0');
    std::memcpy(raw.data(), values.data(), raw.size());
    field(inits_, 5, tensor(name, dims, 7, raw));
}
void OnnxWriter::randomInitializer(const std::string& name, const std::vector<std::int64_t>& dims,
                                   float scale, std::mt19937& rng) {
    std::size_t n = 1;
    for (auto d : dims)
        n *= static_cast<std::size_t>(d);
    initializer(name, dims, randomTensor(n, -scale, scale, rng));
}
void OnnxWriter::node(const std::string& op, const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs, const std::vector<Attr>& attrs) {
    std::string n;
    for (const auto& i : inputs)
        field(n, 1, i);
    for (const auto& o : outputs)
        field(n, 2, o);
    field(n, 3, op + "_" + std::to_string(count_++));
    field(n, 4, op);
    for (const auto& a : attrs) {
        std::string at;
        field(at, 1, a.name);
        switch (a.kind) {
        case Attr::Int:
            fieldInt(at, 3, a.i);
            fieldInt(at, 20, 2);
            break;
        case Attr::Ints:
            for (auto v : a.ints)
                fieldInt(at, 8, v);
            fieldInt(at, 20, 7);
            break;
        case Attr::Float: {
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
        }
        field(n, 5, at);
    }
    field(nodes_, 1, n);
}
std::vector<std::byte> OnnxWriter::bytes(std::int64_t opset) const {
    std::string graph = nodes_;
    field(graph, 2, "test");
    graph += inits_ + inputs_ + outputs_;
    std::string model;
    fieldInt(model, 1, 7);
    field(model, 2, "vantor-test");
    field(model, 7, graph);
    std::string op;
    fieldInt(op, 2, opset);
    field(model, 8, op);
    std::vector<std::byte> out(model.size());
    std::memcpy(out.data(), model.data(), model.size());
    return out;
}

std::vector<Tensor> runWhole(const Network& net, const std::vector<Tensor>& inputs) {
    std::vector<Tensor> outputs;
    for (const auto& o : net.outputs())
        outputs.emplace_back(o.elementCount());
    State state(std::shared_ptr<const Network>(std::shared_ptr<const Network>{}, &net));
    std::vector<std::span<const float>> in(inputs.begin(), inputs.end());
    std::vector<std::span<float>> out(outputs.begin(), outputs.end());
    state.run(in, out);
    return outputs;
}

std::vector<Tensor> runStreaming(const std::shared_ptr<const Network>& streaming, const Network& whole,
                                 const std::vector<Tensor>& inputs, std::int64_t frames) {
    State state(streaming);
    const auto& si = streaming->inputs();
    const auto& so = streaming->outputs();
    std::vector<Tensor> frameIn, frameOut, result;
    for (const auto& i : si)
        frameIn.emplace_back(i.elementCount());
    for (const auto& o : so)
        frameOut.emplace_back(o.elementCount());
    for (const auto& o : whole.outputs())
        result.emplace_back(o.elementCount());
    auto layout = [](const TensorInfo& s, const TensorInfo& w, std::int64_t& outer, std::int64_t& inner) {
        const auto t = static_cast<std::size_t>(timeAxis(s, w));
        outer = inner = 1;
        for (std::size_t k = 0; k < t; ++k)
            outer *= w.shape[k];
        for (std::size_t k = t + 1; k < w.shape.size(); ++k)
            inner *= w.shape[k];
    };
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::size_t i = 0; i < si.size(); ++i) {
            std::int64_t outer, inner;
            layout(si[i], whole.inputs()[i], outer, inner);
            for (std::int64_t o = 0; o < outer; ++o)
                std::copy_n(inputs[i].begin() + (o * frames + f) * inner, inner,
                            frameIn[i].begin() + o * inner);
        }
        std::vector<std::span<const float>> in(frameIn.begin(), frameIn.end());
        std::vector<std::span<float>> out(frameOut.begin(), frameOut.end());
        state.run(in, out);
        for (std::size_t i = 0; i < so.size(); ++i) {
            std::int64_t outer, inner;
            layout(so[i], whole.outputs()[i], outer, inner);
            for (std::int64_t o = 0; o < outer; ++o)
                std::copy_n(frameOut[i].begin() + o * inner, inner,
                            result[i].begin() + (o * frames + f) * inner);
        }
    }
    return result;
}

double relativeError(const Tensor& reference, const Tensor& value) {
    if (reference.size() != value.size()) return INFINITY;
    double scale = 1e-3, diff = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        scale = std::max(scale, std::abs(static_cast<double>(reference[i])));
        const double d = std::abs(static_cast<double>(reference[i]) - value[i]);
        diff = std::isnan(d) ? INFINITY : std::max(diff, d);
    }
    return diff / scale;
}

Tensor randomTensor(std::size_t n, float lo, float hi, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(lo, hi);
    Tensor t(n);
    for (auto& x : t)
        x = d(rng);
    return t;
}

} // namespace oskel::net::test
