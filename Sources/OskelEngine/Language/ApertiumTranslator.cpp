// Apertium as a program: its mode list, and one process per batch of caption texts in its HTML format.

#include "Language/ApertiumTranslator.hpp"

#include "Language/LanguageCodes.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <cstdlib>

namespace oskel {
namespace {

// Matches the six ASCII whitespace characters directly. UTF-8 bytes, which are negative as char,
// therefore never count as spaces and need no cast, as std::isspace would.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Escapes only the characters that could end an element or an attribute. Single quotes and
// non-ASCII bytes pass through, so UTF-8 text stays byte for byte.
void appendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
}

// Encodes one code point as UTF-8, with zero, surrogates and values past U+10FFFF replaced by
// U+FFFD. Example: 0xE9 is below 0x800, so it gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, unsigned long code) {
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Decodes the named entities listed below plus decimal and hex numeric ones. Anything else is
// copied one byte at a time and scanning goes on after it.
std::string unescaped(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t semicolon = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
        // An '&' with no ';' within 10 characters stays literal. Example: in "a & b;" the ';' is 4
        // past the '&', but " b" is no known entity, so the '&' is copied and scanning resumes at
        // the space.
        if (semicolon == std::string_view::npos || semicolon - i > 10) {
            out += text[i++];
            continue;
        }
        const std::string_view entity = text.substr(i + 1, semicolon - i - 1);
        if (entity == "amp")
            out += '&';
        else if (entity == "lt")
            out += '<';
        else if (entity == "gt")
            out += '>';
        else if (entity == "quot")
            out += '"';
        else if (entity == "apos")
            out += '\'';
        else if (entity == "nbsp")
            out += "\u00A0";
        else if (entity.size() > 1 && entity[0] == '#') {
            // "&#233;" and "&#xE9;" both give U+00E9. strtoul must consume every digit, so
            // "&#12a;" or "&#x;" is copied literally.
            const bool hex = entity[1] == 'x' || entity[1] == 'X';
            const std::string digits(entity.substr(hex ? 2 : 1));
            char* end = nullptr;
            const unsigned long code = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            if (digits.empty() || *end != '\0') {
                out += text[i++];
                continue;
            }
            appendUtf8(out, code);
        } else {
            out += text[i++];
            continue;
        }
        // Jumps past the ';' only when an entity was decoded; every fallback above advanced by a
        // single byte instead.
        i = semicolon + 1;
    }
    return out;
}

// The value of the id attribute inside a start tag's text, or nothing.
std::optional<std::string_view> idAttribute(std::string_view tag) {
    // Only the first occurrence of id=" is examined. It must open the tag text or follow
    // whitespace, so something like data-id="…" is not taken as the id.
    const std::size_t at = tag.find("id=\"");
    if (at == std::string_view::npos || (at > 0 && !isSpace(tag[at - 1]))) return std::nullopt;
    const std::size_t start = at + 4, end = tag.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(start, end - start);
}

} // namespace

// Walks the listing line by line, clamping find's npos to the size so a last line without a
// newline is still read. Example: "eng-spa" passes and gives "en" and "es". "spa-eng_US" fails the
// letters test on its second part, and "eng-spa-ca" has a second dash.
std::vector<ApertiumMode> parseApertiumModes(const std::string& listing) {
    std::vector<ApertiumMode> modes;
    std::size_t start = 0;
    while (start < listing.size()) {
        const std::size_t end = std::min(listing.find('\n', start), listing.size());
        const std::string_view line = trimmed(std::string_view(listing).substr(start, end - start));
        start = end + 1;
        const std::size_t dash = line.find('-');
        if (dash == std::string_view::npos || line.find('-', dash + 1) != std::string_view::npos) continue;
        const std::string_view from = line.substr(0, dash), to = line.substr(dash + 1);
        auto plain = [](std::string_view part) {
            return part.size() >= 2 && part.size() <= 3 &&
                   std::all_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        };
        if (!plain(from) || !plain(to)) continue;
        const auto fromCode = minimalLanguageCode(from), toCode = minimalLanguageCode(to);
        // A pair whose parts reduce to the same minimal code translates nothing and is skipped.
        if (!fromCode || !toCode || *fromCode == *toCode) continue;
        modes.push_back({std::string(line), *fromCode, *toCode});
    }
    return modes;
}

std::string apertiumInput(const std::vector<std::string>& texts) {
    std::string input;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The index in the id ties each answer back to its text, so reordered or dropped elements
        // in the output cannot shift answers.
        input += "<p id=\"" + std::to_string(i) + "\">";
        appendEscaped(input, texts[i]);
        input += "</p>\n";
    }
    return input;
}

std::vector<std::string> applyApertiumOutput(const std::vector<std::string>& texts,
                                             const std::string& output) {
    // Starts from the inputs, so any text whose element is missing or malformed in the output
    // keeps its source.
    std::vector<std::string> result = texts;
    const std::string_view out = output;
    std::size_t at = 0;
    // Each pass finds the next "<p", reads its start tag up to '>' and its content up to the next
    // "</p>". A missing '>' or "</p>" ends the whole scan.
    while ((at = out.find("<p", at)) != std::string_view::npos) {
        const std::size_t tagEnd = out.find('>', at);
        if (tagEnd == std::string_view::npos) break;
        const std::string_view tag = out.substr(at + 2, tagEnd - at - 2);
        at = tagEnd + 1;
        if (!tag.empty() && !isSpace(tag.front())) continue; // another element starting with p
        const std::size_t close = out.find("</p>", at);
        if (close == std::string_view::npos) break;
        const std::string_view content = out.substr(at, close - at);
        at = close + 4;
        const auto id = idAttribute(tag);
        if (!id) continue;
        // With first at 0, only plain decimal ids below texts.size() are accepted. A repeated id
        // overwrites the earlier answer.
        if (const auto index = answerIndex(*id, 0, texts.size()))
            result[*index] = unescaped(trimmed(content));
    }
    return result;
}

ApertiumTranslator::ApertiumTranslator(std::string program, ProgramLimits limits)
    : program_(std::move(program)), limits_(limits) {
    // An empty or unset VANTOR_APERTIUM falls back to the name "apertium".
    if (program_.empty()) {
        const char* chosen = std::getenv("VANTOR_APERTIUM");
        program_ = chosen && *chosen ? chosen : "apertium";
    }
}

std::vector<ApertiumMode> ApertiumTranslator::modes() {
    // When findInPath finds nothing, no process is started and there are no modes.
    if (findInPath(program_).empty()) return {};
    try {
        // The listing runs with empty input and a default stop token, so it cannot be cancelled.
        const ProgramResult listed = runProgram({program_, "-l"}, {}, limits_, {});
        if (listed.exitStatus != 0) return {};
        return parseApertiumModes(listed.output);
    } catch (const ProgramError&) {
        return {};
    }
}

// Collects targets only, each once, in first-seen order; a language that is only ever a source is
// not offered.
std::vector<std::string> ApertiumTranslator::languages() {
    std::vector<std::string> codes;
    for (const ApertiumMode& mode : modes())
        if (std::find(codes.begin(), codes.end(), mode.to) == codes.end()) codes.push_back(mode.to);
    return codes;
}

bool ApertiumTranslator::hasPair(const std::string& from, const std::string& to) {
    const auto source = minimalLanguageCode(from), target = minimalLanguageCode(to);
    if (!source || !target) return false;
    // Each call reruns the listing; modes are not cached between calls.
    const auto all = modes();
    return std::any_of(all.begin(), all.end(),
                       [&](const ApertiumMode& mode) { return mode.from == *source && mode.to == *target; });
}

std::vector<std::string> ApertiumTranslator::translate(const std::vector<std::string>& texts,
                                                       const std::string& from, const std::string& to,
                                                       std::stop_token stop) {
    const auto source = minimalLanguageCode(from), target = minimalLanguageCode(to);
    // The pair is checked before empty input is handled, so an unsupported pair throws even when
    // there are no texts.
    const auto all = modes();
    const auto mode = std::find_if(all.begin(), all.end(), [&](const ApertiumMode& m) {
        return source && target && m.from == *source && m.to == *target;
    });
    if (mode == all.end()) throw TranslationError("Apertium has no pair for these languages.");
    if (texts.empty()) return {};
    ProgramResult result;
    try {
        // "-f html" matches the <p id="N"> elements built by apertiumInput; the mode is passed by
        // its listed name.
        result = runProgram({program_, "-u", "-f", "html", mode->name}, apertiumInput(texts), limits_, stop);
    } catch (const ProgramError& error) {
        // Each ProgramError kind becomes a TranslationError with its own message, except stopped,
        // which becomes Cancelled.
        switch (error.kind()) {
        case ProgramError::Kind::stopped:
            throw Cancelled{};
        case ProgramError::Kind::timedOut:
            throw TranslationError("Apertium took too long and was stopped.");
        case ProgramError::Kind::tooMuchOutput:
            throw TranslationError("Apertium wrote too much.");
        case ProgramError::Kind::cannotStart:
            throw TranslationError(error.what());
        }
        // A kind not handled above is rethrown unchanged.
        throw;
    }
    if (result.exitStatus != 0) {
        // Only the first line of standard error is shown. When that line is empty, the exit status
        // is reported instead.
        const std::string_view firstLine =
            trimmed(std::string_view(result.error).substr(0, result.error.find('\n')));
        throw TranslationError(firstLine.empty()
                                   ? "Apertium stopped with status " + std::to_string(result.exitStatus) + "."
                                   : std::string(firstLine));
    }
    return applyApertiumOutput(texts, result.output);
}

} // namespace oskel
