/*
 * random() fills 16 bytes from a per-thread generator and then stamps the version and variant
 * bits. parse() reads the dashed hex form in either letter case, and string() writes it back in
 * upper case.
 */
#include "Values/Uuid.hpp"

#include <random>

namespace oskel {

Uuid Uuid::random() {
    // There is one generator per thread, seeded once from six random_device draws on its first use
    // in that thread, so calls need no locking.
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    Uuid id;
    // Two 64-bit draws fill the 16 bytes, each draw's lowest byte first.
    for (std::size_t i = 0; i < 16; i += 8) {
        auto value = engine();
        for (std::size_t k = 0; k < 8; ++k) id.bytes[i + k] = static_cast<std::uint8_t>(value >> (8 * k));
    }
    // The high nibble of byte 6 becomes 4 (version 4), and the top two bits of byte 8 become
    // binary 10 (the RFC 4122 variant).
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid id;
    std::size_t byte = 0;
    // Dashes at 8, 13, 18 and 23 are checked and stepped over, and every other step reads two hex
    // digits. With exactly 36 characters this writes exactly 16 bytes, and text[i + 1] is at most
    // index 35.
    for (std::size_t i = 0; i < 36;) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return id;
}

std::string Uuid::string() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

} // namespace oskel
