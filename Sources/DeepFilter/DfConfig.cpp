// The model's config.ini: the INI reader, and the strict number and UTF-8 checks its values go through.

#include "DfNetwork.hpp"
#include "DfNetworkParts.hpp"

#include <cctype>
#include <charconv>

namespace oskel::df {

namespace {

using parts::debugQuoted;

// Strips spaces, tabs, CR, FF and VT from both ends and returns a view into the same buffer. '\n'
// is not in the set because parseIni has already split on it, while '\r' is, so CRLF files parse
// like LF files.
std::string_view trim(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Encodes a code point below 0x10000 as one to three UTF-8 bytes. The only caller passes at most
// four hex digits, so the four-byte form is never needed. For example, 0xE9 becomes 0xC3 0xA9.
void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Unescapes text up to an unescaped quote (when quote is set) or the end. Returns the position after
// the consumed text; throws on a missing closing quote.
std::size_t unescape(std::string_view text, std::size_t pos, char quote, std::string& out,
                     std::size_t lineNumber) {
    while (pos < text.size()) {
        const char c = text[pos];
        // With quote set, the first unescaped matching quote ends the value, and the returned
        // position is just past it.
        if (quote && c == quote) return pos + 1;
        // A backslash as the very last character has nothing to escape, so it is kept literally.
        if (c != '\\' || pos + 1 >= text.size()) {
            out += c;
            ++pos;
            continue;
        }
        const char e = text[pos + 1];
        // Skips both the backslash and the escape letter; the \x case then reads its digits from
        // the new position.
        pos += 2;
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '0':
            out += '\0';
            break;
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'x': {
            std::uint32_t code = 0;
            std::size_t digits = 0;
            // Exactly four hex digits are required. For example, "\x00e9" gives code 0xE9, while
            // "\x4g" stops after one digit and throws below.
            while (digits < 4 && pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos]))) {
                const char h = text[pos];
                // OR-ing 0x20 lowercases A–F, so 'B' maps to 'b' and then to 11.
                code = code * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                ++pos;
                ++digits;
            }
            if (digits != 4)
                throw DfError("Parsing error at line " + std::to_string(lineNumber) + ": bad \\x escape");
            appendUtf8(out, code);
            break;
        }
        default:
            out += e;
            break; // \\ \" \' \; \# \= \: and anything else stand for themselves
        }
    }
    // Reaching the end while a quote is still open means the closing quote is missing.
    if (quote)
        throw DfError("Parsing error at line " + std::to_string(lineNumber) + ": missing closing quote");
    return pos;
}

// Expects raw already trimmed. A leading quote makes a quoted value, and only whitespace may
// follow its closing quote: `"a b"  ` gives "a b", while `"a" b` throws. Unquoted values are taken
// whole with escapes applied, so a trailing "; note" stays part of the value.
std::string parseValue(std::string_view raw, std::size_t lineNumber) {
    std::string out;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
        const std::size_t end = unescape(raw, 1, raw.front(), out, lineNumber);
        if (!trim(raw.substr(end)).empty())
            throw DfError("Parsing error at line " + std::to_string(lineNumber) +
                          ": text after a quoted value");
        return out;
    }
    unescape(raw, 0, 0, out, lineNumber);
    return out;
}

// Position of the first '=' that is not escaped, or npos.
std::size_t findEquals(std::string_view line) {
    // The character after each backslash is skipped, so in `a\=b = c` the split falls at the
    // second '='.
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\')
            ++i;
        else if (line[i] == '=')
            return i;
    }
    return std::string_view::npos;
}

} // namespace

// Decodes each sequence from its lead byte. The lead byte fixes the length and the smallest code
// point that length may carry, so overlong forms can be rejected.
std::optional<std::string> utf8Error(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = bytes[i];
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        if (c < 0x80)
            length = 1;
        else if ((c & 0xE0) == 0xC0)
            length = 2, minimum = 0x80;
        else if ((c & 0xF0) == 0xE0)
            length = 3, minimum = 0x800;
        else if ((c & 0xF8) == 0xF0)
            length = 4, minimum = 0x10000;
        // Continuation bytes (0x80–0xBF) and bytes 0xF8 and above match no lead pattern, leave
        // length at 0 and so count as invalid. A sequence cut off by the end of the text is
        // invalid as well.
        bool valid = length > 0 && i + length <= text.size();
        // `0x7F >> length` keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three
        // and 0x07 for four.
        std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Rejects overlong forms (C0 80 decodes to 0, which is below 0x80), values above 0x10FFFF,
        // and the surrogate range.
        if (valid && length > 1 && (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            valid = false;
        // The index in the message is the byte offset of the offending lead byte.
        if (!valid) return "invalid utf-8 sequence from index " + std::to_string(i);
        i += length;
    }
    return std::nullopt;
}

// Only '"' and '\\' are escaped; every other byte, control bytes included, is copied as it is.
std::string parts::debugQuoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Returns null for an absent section. The transparent comparator lets a string_view be looked up
// without building a std::string.
const IniDocument::Section* IniDocument::section(std::string_view name) const {
    auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : &it->second;
}

IniDocument parseIni(std::string_view text) {
    IniDocument document;
    IniDocument::Section* current = nullptr;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // A last line without a trailing newline is consumed whole, which ends the loop.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        ++lineNumber;
        line = trim(line);
        // A UTF-8 byte-order mark is dropped only on the first line.
        if (lineNumber == 1 && line.starts_with("\xEF\xBB\xBF")) line = trim(line.substr(3));
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any text after the first ']' is ignored.
            const auto close = line.find(']');
            if (close == std::string_view::npos)
                throw DfError("Parsing error at line " + std::to_string(lineNumber) + ": missing ']'");
            // addSection returns the existing map when a header repeats, so repeated sections
            // merge and a later key overwrites an earlier one.
            current = &document.addSection(std::string(trim(line.substr(1, close - 1))));
            continue;
        }
        const auto equals = findEquals(line);
        if (equals == std::string_view::npos)
            throw DfError("Parsing error at line " + std::to_string(lineNumber) + ": expecting '='");
        std::string key;
        // Keys take escapes but not quotes, and an empty key is accepted.
        unescape(trim(line.substr(0, equals)), 0, 0, key, lineNumber);
        std::string value = parseValue(trim(line.substr(equals + 1)), lineNumber);
        // Keys before any header go into the "" section, created only when such a key appears.
        if (!current) current = &document.addSection("");
        (*current)[key] = std::move(value);
    }
    return document;
}

// The '+' is stripped because from_chars accepts no sign. Empty text, any '-', overflow, or
// trailing characters such as "12a" all throw, and the message quotes the text as it was given.
std::size_t parseUnsigned(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || digits.front() == '-' || error != std::errc() ||
        end != digits.data() + digits.size())
        throw DfError("invalid unsigned integer " + debugQuoted(text));
    return value;
}

// Like parseUnsigned, but a leading '-' is accepted by from_chars. The general format takes both
// fixed and exponent notation, and a value out of float range throws.
float parseFloat(std::string_view text) {
    std::string_view number = text;
    if (number.starts_with('+')) number.remove_prefix(1);
    float value = 0.0f;
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::general);
    if (number.empty() || error != std::errc() || end != number.data() + number.size())
        throw DfError("invalid float literal " + debugQuoted(text));
    return value;
}

} // namespace oskel::df
