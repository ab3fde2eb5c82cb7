/*
 * Each required reader looks up the key and throws keyNotFound when it is absent. It throws
 * typeMismatch when the JSON type is wrong, and otherwise converts the value. number() is the
 * writing side, picking an integer or a floating JSON value.
 */
#pragma once

// Reading and writing the fields of stored values; every reading failure is a DecodingError.

#include "Values/DecodingError.hpp"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace oskel::jsonfields {

inline void requireObject(const nlohmann::json& value, const char* what) {
    if (!value.is_object()) throw DecodingError::typeMismatch(what, "an object");
}

// This returns a reference into `object`, valid only while that object lives. A missing key is
// therefore reported before any type check.
inline const nlohmann::json& required(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw DecodingError::keyNotFound(key);
    return *it;
}

inline std::string requiredString(const nlohmann::json& object, const char* key) {
    const auto& value = required(object, key);
    if (!value.is_string()) throw DecodingError::typeMismatch(key, "a string");
    return value.get<std::string>();
}

inline double requiredNumber(const nlohmann::json& object, const char* key) {
    const auto& value = required(object, key);
    if (!value.is_number()) throw DecodingError::typeMismatch(key, "a number");
    return value.get<double>();
}

// Whole values are written without a fraction ("2", not "2.0").
inline nlohmann::ordered_json number(double value) {
    // An integer is written only for finite whole values below 9e15 in magnitude, where the int64
    // cast is exact. For example, 2.0 becomes 2, while 2.5, 1e16 and NaN stay doubles.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15)
        return static_cast<std::int64_t>(value);
    return value;
}

} // namespace oskel::jsonfields
