#pragma once

// The clean-up every text a language model returns goes through before it is shown or kept.

#include <cstddef>
#include <string>
#include <string_view>

namespace oskel::ModelText {

// One line of model text: line feeds become spaces; white space and line breaks are trimmed at both ends,
// then the quotation marks U+0022, U+201C and U+201D (white space inside them stays). A text longer than
// `cap` user-perceived characters keeps its first `cap`, trimmed of white space, followed by "…".
std::string line(std::string_view text, std::size_t cap);

} // namespace oskel::ModelText
