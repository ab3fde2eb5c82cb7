/*
 * Stores byte strings in JSON so that any bytes survive a round trip. put writes valid UTF-8 as a
 * plain string. Otherwise it writes a readable copy with U+FFFD for each bad byte, plus the exact
 * bytes in Base64 under the key with "Bytes" added. get reverses this and prefers the Base64 field
 * when it is present. Both rest on characterAt, a strict decoder that rejects overlong forms,
 * surrogates and values past U+10FFFF.
 */
#include "Values/ByteText.hpp"

#include "Values/Base64.hpp"
#include "Values/DecodingError.hpp"

#include <cstdint>
#include <vector>

namespace oskel::bytetext {

namespace {

// The length of the UTF-8 character at `at`, or 0 when none starts there.
std::size_t characterAt(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    // Leads 0xC0 and 0xC1, leads 0xF5 and above, and bare continuation bytes all reach the final
    // else and give 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // overlong
        if (lead == 0xED) high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F; // past U+10FFFF
    } else {
        return 0;
    }
    // Checks that the sequence fits before reading past at, so a lead byte in last place gives 0.
    if (bytes.size() - at < length) return 0;
    // E0 A0 80 passes because 0xA0 is the lowest second byte allowed after E0, while E0 9F BF
    // gives 0.
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

} // namespace

bool isUtf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = characterAt(bytes, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

// Each byte that starts no valid character becomes one U+FFFD, and the scan resumes at the next
// byte, so "\xC3(" gives U+FFFD then "(".
std::string readable(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = characterAt(bytes, at);
        if (n == 0) {
            out += "\uFFFD";
            ++at;
        } else {
            out.append(bytes.substr(at, n));
            at += n;
        }
    }
    return out;
}

// The readable text alone loses bytes, so the Base64 copy is the one get returns.
void put(nlohmann::ordered_json& object, const std::string& key, std::string_view bytes) {
    if (isUtf8(bytes)) {
        object[key] = std::string(bytes);
        return;
    }
    object[key] = readable(bytes);
    object[key + "Bytes"] = base64::encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// A missing or non-string key throws even when the Bytes field exists. When that field is present,
// the text value is ignored and the decoded bytes are returned as they are.
std::string get(const nlohmann::json& object, const std::string& key) {
    const auto text = object.find(key);
    if (text == object.end()) throw DecodingError::keyNotFound(key);
    if (!text->is_string()) throw DecodingError::typeMismatch(key, "a string");
    const std::string bytesKey = key + "Bytes";
    const auto exact = object.find(bytesKey);
    if (exact == object.end()) return text->get<std::string>();
    if (!exact->is_string()) throw DecodingError::typeMismatch(bytesKey, "a string");
    const auto decoded = base64::decode(exact->get<std::string>());
    if (!decoded) throw DecodingError::dataCorrupted(bytesKey, "Encountered Data is not valid Base64.");
    return {decoded->begin(), decoded->end()};
}

} // namespace oskel::bytetext
