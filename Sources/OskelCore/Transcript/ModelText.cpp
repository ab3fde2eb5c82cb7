/*
 * Reduces a model's reply to one display line: line feeds become spaces, white space and then
 * quotation marks are trimmed from both ends, and text over the cap is cut after its first `cap`
 * user-perceived characters and closed with an ellipsis.
 */
#include "Transcript/ModelText.hpp"

#include "Transcript/UnicodeText.hpp"

namespace oskel::ModelText {

namespace {

bool isQuotationMark(char32_t c) {
    return c == U'"' || c == U'\u201C' || c == U'\u201D';
}

} // namespace

std::string line(std::string_view text, std::size_t cap) {
    std::string flat(text);
    for (char& c : flat)
        if (c == '\n') c = ' ';
    std::string_view kept = unicode::trim(flat, unicode::isWhitespace);
    kept = unicode::trim(kept, isQuotationMark);

    const auto characters = unicode::characters(kept);
    if (characters.size() <= cap) return std::string(kept);
    // Whole characters only: an emoji sequence or a letter with its marks is never split.
    std::string_view head;
    // With a cap of zero nothing is kept, so any longer text becomes the ellipsis alone.
    if (cap > 0) {
        const char* begin = characters.front().data();
        const char* end = characters[cap - 1].data() + characters[cap - 1].size();
        head = std::string_view(begin, static_cast<std::size_t>(end - begin));
    }
    std::string result(unicode::trim(head, unicode::isSpaceOrTab));
    result += "\u2026";
    return result;
}

} // namespace oskel::ModelText
