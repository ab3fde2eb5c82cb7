/*
 * Encodes bytes as standard Base64 with '=' padding and decodes it strictly, using one shared
 * alphabet. Encoding packs each three bytes into 24 bits and writes four 6-bit digits. Decoding
 * inverts the alphabet into a lookup table and walks four characters at a time.
 */
#include "Values/Base64.hpp"

#include <array>

namespace oskel::base64 {

static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A final one or two bytes are zero-filled to 24 bits. Byte 0x4D gives v = 0x4D0000, digits 19 and
// 16, so "TQ==".
std::string encode(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Empty text decodes to an empty vector.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    static constexpr auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            // '=' counts only in the third or fourth place of the last group; it shifts in a zero
            // digit, so v keeps its 24 bits.
            if (c == '=' && last && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            int d = table[static_cast<unsigned char>(c)];
            // A real digit after '=' fails, so "AB=C" is rejected while "AB==" and "ABC=" pass.
            if (d < 0 || pad > 0) return std::nullopt;
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        // Two pads keep one byte, and one pad keeps two.
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

} // namespace oskel::base64
