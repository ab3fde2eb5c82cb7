#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oskel {

// A 128-bit identifier, written in the standard 36-character form with upper-case hex digits.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random(); // version 4
    // Accepts either letter case; anything but the 8-4-4-4-12 form gives nothing.
    static std::optional<Uuid> parse(std::string_view text);
    std::string string() const;

    auto operator<=>(const Uuid&) const = default;
};

} // namespace oskel
