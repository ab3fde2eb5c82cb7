#pragma once

// Unicode questions about UTF-8 text, answered by ICU so that every script behaves alike.
// Malformed UTF-8 reads as U+FFFD; nothing here throws.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::unicode {

std::u32string scalars(std::string_view text);
std::string utf8(std::u32string_view scalars);

// Full case folding (no language rules), then the diacritical marks removed (canonical decomposition,
// nonspacing diacritics dropped, recomposed). Invisible format and variation characters go too, so a
// word reads the same whether or not its emoji carries a presentation selector.
std::u32string folded(std::string_view text);

// Equal after canonical composition (NFC): 'é' as one scalar equals 'e' followed by the combining acute.
// Texts with malformed UTF-8 are compared byte for byte.
bool canonicallyEqual(std::string_view a, std::string_view b);

bool isLetterMarkOrNumber(char32_t c); // general categories L, M, N
bool isPunctuation(char32_t c);        // general category P
bool isWhitespace(char32_t c);         // White_Space: spaces, tabs, line breaks
bool isSpaceOrTab(char32_t c);         // space separators (Zs) and the tab

// The user-perceived characters (extended grapheme clusters), as views into the text.
std::vector<std::string_view> characters(std::string_view text);
std::size_t characterCount(std::string_view text);
std::string_view firstCharacter(std::string_view text); // empty for empty text
std::string_view lastCharacter(std::string_view text);
// The first `count` user-perceived characters, the whole text when it has no more: a cut never splits a
// character, nor a scalar's bytes.
std::string_view firstCharacters(std::string_view text, std::size_t count);

// The pieces between runs of whitespace, empty pieces dropped.
std::vector<std::string_view> splitAtWhitespace(std::string_view text);

// The text without the scalars matching `drop` at both ends.
std::string_view trim(std::string_view text, bool (*drop)(char32_t));

} // namespace oskel::unicode
