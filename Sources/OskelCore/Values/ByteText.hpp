#pragma once

// Bytes that are usually text but need not be (Linux file names and paths), in JSON, which holds only UTF-8.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace oskel::bytetext {

// Whether the bytes are UTF-8 as JSON writers take it: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool isUtf8(std::string_view bytes);

// The bytes with U+FFFD in place of each byte that is not part of a UTF-8 character: for showing.
std::string readable(std::string_view bytes);

// Stores `bytes` under `key` as text. Bytes that are not UTF-8 go there as readable() text, and exactly, in
// Base64, under `key` + "Bytes", so readers that know only `key` still find a text.
void put(nlohmann::ordered_json& object, const std::string& key, std::string_view bytes);

// What put() stored, or a plain text under `key` alone. Throws DecodingError when `key` is missing, either
// value is not a string, or the Base64 is malformed.
std::string get(const nlohmann::json& object, const std::string& key);

} // namespace oskel::bytetext
