/*
 * Gives each label a fixed tint. The label's decoded code points are summed, and the sum modulo 8
 * picks one of eight colours from a light or a dark table. Both tables are built once, on the
 * first call.
 */
#include "View/SoundMarks.hpp"

#include "Transcript/UnicodeText.hpp"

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
    std::uint64_t sum = 0;
    // Labels with the same characters in any order share a colour; for example, "ab" gives 97 + 98
    // = 195, and 195 % 8 = 3, the fourth tint.
    for (const char32_t scalar : unicode::scalars(label))
        sum += scalar;
    return static_cast<std::size_t>(sum % 8);
}

RGB color(std::string_view label, bool dark) {
    return palette(dark)[index(label)];
}

} // namespace oskel::SoundMarks
