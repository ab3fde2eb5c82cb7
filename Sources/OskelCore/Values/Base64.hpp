#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::base64 {

// Standard alphabet with '=' padding.
std::string encode(const std::vector<std::uint8_t>& bytes);
// Strict: wrong length, stray characters or bad padding give nothing.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

} // namespace oskel::base64
