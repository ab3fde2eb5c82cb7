/*
 * Splits release-note Markdown into list items by walking it line by line, trimming spaces and
 * tabs at both ends of each line.
 */
#include "Files/ReleaseNotes.hpp"

namespace oskel::ReleaseNotes {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::vector<std::string> items(std::string_view markdown) {
    std::vector<std::string> result;
    std::size_t start = 0;
    // '<=' lets the text after the last line break be read too; empty input makes one empty line,
    // which is skipped, so there are no items.
    while (start <= markdown.size()) {
        // A carriage return ends a line too: CRLF leaves a blank line between, which is skipped.
        std::size_t end = markdown.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = markdown.size();
        const std::string_view line = trimmed(markdown.substr(start, end - start));
        start = end + 1;
        // Trimming comes first, so an indented '#' line is skipped as a heading.
        if (line.empty() || line.front() == '#') continue;
        // Example: the lines '- Faster', '  cleanup', '* Fix' give 'Faster cleanup' and 'Fix';
        // text before any bullet becomes an item of its own.
        if (line.starts_with("- ") || line.starts_with("* "))
            result.emplace_back(trimmed(line.substr(2)));
        else if (result.empty())
            result.emplace_back(line);
        else
            result.back().append(" ").append(line);
    }
    return result;
}

} // namespace oskel::ReleaseNotes
