// The line clean-up of model text: line feeds, white space around and inside quotation marks, and caps that
// never split a user-perceived character.

#include "Transcript/ModelText.hpp"

#include <gtest/gtest.h>

using namespace oskel;

namespace {

// One row of the table; the name is printed only when its expectation fails, so the rows are
// independent and their order does not matter.
struct LineCase {
    const char* name;
    std::string text;
    // Counted in user-perceived characters, not bytes or scalars: a joined emoji family, a flag
    // pair and a letter with its combining mark each count once. The ellipsis added past the cap
    // is not counted. For example, cap 5 on "abcd efgh" cuts to "abcd ", trims to "abcd", then
    // appends the ellipsis.
    std::size_t cap;
    std::string expected;
};

TEST(ModelText, LineCleansUpAndCaps) {
    const LineCase cases[] = {
        {"line feeds become spaces", "One\ntwo\nthree", 100, "One two three"},
        {"white space and line breaks trimmed", " \n\t Title \r\n", 100, "Title"},
        {"straight quotes after the trim", "  \"A title\"  ", 100, "A title"},
        {"typographic quotes", "\u201CA title\u201D", 100, "A title"},
        {"space inside the quotes stays", "\" A title \"", 100, " A title "},
        {"quotes only at the ends", "Say \"hi\" now", 100, "Say \"hi\" now"},
        {"several quotes at the ends", "\"\u201CHi\u201D\"", 100, "Hi"},
        {"at the cap unchanged", "abcde", 5, "abcde"},
        {"over the cap: cut, trimmed, ellipsis", "abcd efgh", 5, "abcd\u2026"},
        {"cut trims leading space left by quotes", "\" abcdef\"", 3, "ab\u2026"},
        {"emoji family counts as one", "\U0001F468\u200D\U0001F469\u200D\U0001F467xyz", 1,
         "\U0001F468\u200D\U0001F469\u200D\U0001F467\u2026"},
        {"flags are never split", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 1,
         "\U0001F1E9\U0001F1EA\u2026"},
        {"a letter keeps its combining marks", "e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301\u2026"},
        {"empty", "", 10, ""},
        {"only quotes", "\"\"", 10, ""},
        {"cap zero", "abc", 0, "\u2026"},
    };
    // A cap of zero still yields the lone ellipsis, while empty text, or text that is only quotes,
    // gives an empty string with no ellipsis.
    for (const auto& c : cases)
        EXPECT_EQ(ModelText::line(c.text, c.cap), c.expected) << c.name;
}

} // namespace
