#pragma once

// The loader's view of the parsed ONNX model: element types, operator names and constant tensors in the
// runtime's terms. Only NetRuntime's loader includes it.

#include "Dynamic/DynamicNetworkInternal.hpp"
#include "Onnx/OnnxModel.hpp"

#include <map>

namespace oskel::net::detail::dynamic {

ElementType fromOnnx(std::int32_t t, const std::string& what);
const std::map<std::string, Op, std::less<>>& opNames();
std::size_t outputCount(Op op);
// Takes the parsed data over without copying where the layout already fits; borrowed bytes stay where they
// lie, kept alive by `owner`.
Tensor fromTensorData(onnx::TensorData& t, const std::shared_ptr<const void>& owner);

} // namespace oskel::net::detail::dynamic
