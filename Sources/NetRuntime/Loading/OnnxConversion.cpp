// From the parsed ONNX model to the runtime's terms: element types, operator names, and tensors taken over
// from the parsed data.

#include "Loading/OnnxConversion.hpp"

#include <cstring>
#include <type_traits>

namespace oskel::net::detail::dynamic {

// Narrows float64 to float32 and keeps each other listed type. Any other code throws an Error that
// names `what` and the numeric code.
ElementType fromOnnx(std::int32_t t, const std::string& what) {
    switch (static_cast<onnx::DataType>(t)) {
    case onnx::DataType::float32:
    case onnx::DataType::float64:
        return ElementType::float32;
    case onnx::DataType::int64:
        return ElementType::int64;
    case onnx::DataType::int32:
        return ElementType::int32;
    case onnx::DataType::uint8:
        return ElementType::uint8;
    case onnx::DataType::int8:
        return ElementType::int8;
    case onnx::DataType::boolean:
        return ElementType::boolean;
    default:
        throw Error(what + " has unsupported element type " + std::to_string(t));
    }
}

// Dropout maps to the identity op, the same as Identity, and If maps to the branch op. The
// std::less<> comparator lets callers look a name up by string_view without first building a
// std::string.
const std::map<std::string, Op, std::less<>>& opNames() {
    // Never destroyed: a recogniser still loading on a worker at exit must not read a freed table.
    static const auto* names = new std::map<std::string, Op, std::less<>>{
        {"Add", Op::add},
        {"Sub", Op::sub},
        {"Mul", Op::mul},
        {"Div", Op::div},
        {"Pow", Op::pow},
        {"Sqrt", Op::sqrt},
        {"Erf", Op::erf},
        {"Equal", Op::equal},
        {"Less", Op::less},
        {"Where", Op::where},
        {"Cast", Op::cast},
        {"Concat", Op::concat},
        {"ConstantOfShape", Op::constantOfShape},
        {"Gather", Op::gather},
        {"Range", Op::range},
        {"ReduceMean", Op::reduceMean},
        {"Reshape", Op::reshape},
        {"Shape", Op::shape},
        {"Slice", Op::slice},
        {"Softmax", Op::softmax},
        {"Squeeze", Op::squeeze},
        {"Unsqueeze", Op::unsqueeze},
        {"Transpose", Op::transpose},
        {"Expand", Op::expand},
        {"MatMul", Op::matMul},
        {"MatMulInteger", Op::matMulInteger},
        {"ConvInteger", Op::convInteger},
        {"DynamicQuantizeLinear", Op::dynamicQuantizeLinear},
        {"DequantizeLinear", Op::dequantizeLinear},
        {"Identity", Op::identity},
        {"Dropout", Op::identity},
        {"If", Op::branch},
    };
    return *names;
}

// DynamicQuantizeLinear is the one op here counted with three outputs; every other op counts one.
std::size_t outputCount(Op op) {
    return op == Op::dynamicQuantizeLinear ? 3 : 1;
}

Tensor fromTensorData(onnx::TensorData& t, const std::shared_ptr<const void>& owner) {
    const ElementType type = fromOnnx(t.dataType, "Tensor '" + t.name + "'");
    // Borrowed data needs both an owner and an element count equal to the product of dims,
    // otherwise the tensor is reported damaged. The result points into the borrowed storage, and
    // `owner` keeps that storage alive.
    if (!t.borrowed.empty()) {
        if (!owner || static_cast<std::int64_t>(t.borrowed.size()) != checkedCount(t.dims))
            throw Error("Tensor '" + t.name + "' is damaged");
        return Tensor::wrap(type, t.dims, owner, t.borrowed.data());
    }
    // Moves the parsed vector into a shared holder and wraps the holder's buffer, so nothing is
    // copied. On a count mismatch or an empty vector it returns an empty Tensor, and the copying
    // path below then runs instead.
    auto adopt = [&](auto& vec) {
        using V = std::remove_reference_t<decltype(vec)>;
        if (static_cast<std::int64_t>(vec.size()) != checkedCount(t.dims) || vec.empty()) return Tensor();
        auto holder = std::make_shared<V>(std::move(vec));
        return Tensor::wrap(type, t.dims, holder, holder->data());
    };
    Tensor adopted;
    // Only data whose source type is float32 is adopted. A float64 source is also typed float32
    // here, but it is not adopted and goes through the copy below.
    if (type == ElementType::float32 && t.dataType == static_cast<std::int32_t>(onnx::DataType::float32))
        adopted = adopt(t.floats);
    else if (type == ElementType::int64)
        adopted = adopt(t.ints);
    else if (type == ElementType::uint8 || type == ElementType::int8 || type == ElementType::boolean)
        adopted = adopt(t.bytes);
    // A non-null raw() means adoption succeeded. A null one means the layout did not fit, so a
    // fresh tensor is filled instead.
    if (adopted.raw()) return adopted;
    Tensor v(type, t.dims);
    switch (type) {
    case ElementType::float32:
        std::copy(t.floats.begin(), t.floats.end(), v.data<float>());
        break;
    case ElementType::int64:
        std::copy(t.ints.begin(), t.ints.end(), v.data<std::int64_t>());
        break;
    // int32 elements arrive in the 64-bit ints vector and are narrowed one by one.
    case ElementType::int32:
        std::transform(t.ints.begin(), t.ints.end(), v.data<std::int32_t>(),
                       [](std::int64_t x) { return static_cast<std::int32_t>(x); });
        break;
    // The one-byte types are copied as raw bytes. The byte count must equal v.size(), otherwise
    // the tensor is reported damaged.
    default:
        if (static_cast<std::int64_t>(t.bytes.size()) != v.size())
            throw Error("Tensor '" + t.name + "' is damaged");
        std::memcpy(const_cast<void*>(v.raw()), t.bytes.data(), t.bytes.size());
    }
    return v;
}
} // namespace oskel::net::detail::dynamic
