#include "View/SoundMarks.hpp"

#include <cstdint>

namespace oskel::SoundMarks {

const std::array<RGB, 8>& palette(bool dark) {
    static const std::array<RGB, 8> light{RGB::hex(0xFF9500), RGB::hex(0xFF2D55), RGB::hex(0xAF52DE),
                                          RGB::hex(0x30B0C7), RGB::hex(0xFFCC00), RGB::hex(0x00C7BE),
                                          RGB::hex(0x5856D6), RGB::hex(0xA2845E)};
    static const std::array<RGB, 8> darkTints{RGB::hex(0xFF9F0A), RGB::hex(0xFF375F), RGB::hex(0xBF5AF2),
                                              RGB::hex(0x40C8E0), RGB::hex(0xFFD60A), RGB::hex(0x63E6E2),
                                              RGB::hex(0x5E5CE6), RGB::hex(0xAC8E68)};
    return dark ? darkTints : light;
}

std::size_t index(std::string_view label) {
    constexpr std::uint32_t replacement = 0xFFFD;
    std::uint64_t sum = 0;
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(label[at]); };
    while (i < label.size()) {
        const std::uint8_t lead = byte(i);
        int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
        std::uint32_t scalar = extra == 0 ? lead : extra == 1 ? lead & 0x1Fu : extra == 2 ? lead & 0x0Fu : lead & 0x07u;
        bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < label.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const std::uint8_t next = byte(i + static_cast<std::size_t>(k));
            if ((next & 0xC0) != 0x80) valid = false;
            else scalar = (scalar << 6) | (next & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not scalars.
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (valid && (scalar < smallest[extra] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)))
            valid = false;
        if (valid) {
            sum += scalar;
            i += static_cast<std::size_t>(extra) + 1;
        } else {
            sum += replacement;
            i += 1;
        }
    }
    return static_cast<std::size_t>(sum % 8);
}

RGB color(std::string_view label, bool dark) {
    return palette(dark)[index(label)];
}

} // namespace oskel::SoundMarks
