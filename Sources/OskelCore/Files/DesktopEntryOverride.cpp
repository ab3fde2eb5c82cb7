/*
 * Builds the user's copy of an installed desktop entry and reads values back, both through one
 * line model. split cuts the text into lines that keep their own line ends. mainGroupBody finds
 * the [Desktop Entry] body, and keyOf names the key of each key line. make replaces only the
 * body's Icon and marker keys and copies every other line byte for byte. mainGroupValue returns
 * the first value found for a key.
 */
#include "Files/DesktopEntryOverride.hpp"

#include <vector>

namespace oskel::DesktopEntryOverride {

namespace {

constexpr std::string_view mainGroup = "[Desktop Entry]";

struct Line {
    std::string_view content; // without its line end
    std::string_view end;     // "\n", "\r\n" or nothing (the last line)
};

// Text ending in a newline gives no empty last line. For example, "a\r\nb" gives {"a","\r\n"} and
// {"b",""}.
std::vector<Line> split(std::string_view text) {
    std::vector<Line> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        std::string_view end;
        if (newline != std::string_view::npos) {
            const bool crlf = !line.empty() && line.back() == '\r';
            if (crlf) line.remove_suffix(1);
            // The end is taken from the original text, so it is exactly "\n" or "\r\n".
            end = text.substr(line.size(), crlf ? 2 : 1);
            text.remove_prefix(newline + 1);
        } else {
            text = {};
        }
        lines.push_back({line, end});
    }
    return lines;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // Trims only spaces and tabs.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool isGroup(std::string_view content) {
    const auto text = trimmed(content);
    return text.size() >= 2 && text.front() == '[' && text.back() == ']';
}

// The key of a "key=value" line; nothing for comments, blanks and group lines.
std::optional<std::string_view> keyOf(std::string_view content) {
    const auto text = trimmed(content);
    if (text.empty() || text.front() == '#' || isGroup(content)) return std::nullopt;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trimmed(text.substr(0, eq));
}

// Lines [begin, end) of the main group's body, after its header; nothing without the group.
std::optional<std::pair<std::size_t, std::size_t>> mainGroupBody(const std::vector<Line>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The first [Desktop Entry] header wins. Its body runs to the next group line or to the
        // end of the text.
        if (trimmed(lines[i].content) != mainGroup) continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !isGroup(lines[end].content))
            ++end;
        return std::pair{i + 1, end};
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> make(std::string_view installed, std::string_view icon, std::string_view skin,
                                std::string_view sourceDigest) {
    const auto lines = split(installed);
    const auto body = mainGroupBody(lines);
    if (!body) return std::nullopt;
    const auto [begin, end] = *body;
    // The line-end style follows the first line. A text with no line end at all uses "\n".
    const std::string_view eol = !lines.empty() && lines.front().end == "\r\n" ? "\r\n" : "\n";

    // Where the keys go: in place of the first Icon line, else after the group's last non-blank line.
    std::size_t at = begin;
    // By default the keys go after the body's last non-blank line, or right after the header when
    // the body is blank.
    for (std::size_t i = begin; i < end; ++i)
        if (!trimmed(lines[i].content).empty()) at = i + 1;
    // The first Icon line, when present, overrides that position.
    for (std::size_t i = begin; i < end; ++i)
        if (keyOf(lines[i].content) == "Icon") {
            at = i;
            break;
        }
    // These are the keys make writes. Any existing copies in the body are dropped, so each key
    // appears exactly once.
    const auto ours = [](std::string_view key) {
        return key == "Icon" || key.starts_with("Icon[") || key == skinKey || key == sourceKey;
    };

    std::string out;
    out.reserve(installed.size() + 160);
    const auto keys = [&] {
        // A last line without its end gets one before anything follows it.
        if (!out.empty() && out.back() != '\n') out += eol;
        for (const auto& [key, value] : {std::pair{std::string_view("Icon"), icon}, std::pair{skinKey, skin},
                                         std::pair{sourceKey, sourceDigest}})
            out.append(key).append("=").append(value).append(eol);
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == at) keys();
        if (i >= begin && i < end) {
            const auto key = keyOf(lines[i].content);
            // This also skips the Icon line at `at`, which the new keys replace.
            if (key && ours(*key)) continue;
        }
        out.append(lines[i].content).append(lines[i].end);
    }
    // `at` is past the last line when the body runs to the end of the text.
    if (at >= lines.size()) keys();
    return out;
}

std::optional<std::string> mainGroupValue(std::string_view text, std::string_view key) {
    const auto lines = split(text);
    const auto body = mainGroupBody(lines);
    if (!body) return std::nullopt;
    for (std::size_t i = body->first; i < body->second; ++i) {
        if (keyOf(lines[i].content) != key) continue;
        const auto content = trimmed(lines[i].content);
        // keyOf matched, so the line contains '=' and the find cannot fail.
        return std::string(trimmed(content.substr(content.find('=') + 1)));
    }
    return std::nullopt;
}

} // namespace oskel::DesktopEntryOverride
