#pragma once

// Enumerations stored as text: each specialises RawValues<E> with its cases, in declaration order,
// paired with the text they are stored as.
//
//   template <> struct RawValues<Fruit> {
//       static constexpr std::array<std::pair<Fruit, std::string_view>, 2> cases{{
//           {Fruit::apple, "apple"}, {Fruit::pear, "pear"}}};
//   };

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace oskel {

template <class E> struct RawValues;

template <class E> constexpr std::string_view rawValue(E value) {
    for (const auto& [c, raw] : RawValues<E>::cases)
        if (c == value) return raw;
    return {};
}

// Exact match only; anything else gives nothing.
template <class E> constexpr std::optional<E> fromRaw(std::string_view raw) {
    for (const auto& [c, text] : RawValues<E>::cases)
        if (text == raw) return c;
    return std::nullopt;
}

template <class E> constexpr auto allCases() {
    std::array<E, RawValues<E>::cases.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = RawValues<E>::cases[i].first;
    return out;
}

} // namespace oskel
