#pragma once

// The colours that mark labelled sounds, the same for a label wherever it is drawn.

#include "View/Skins.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace oskel::SoundMarks {

// Orange, pink, purple, teal, yellow, mint, indigo, brown: the desktop's standard tints, in the light
// or the dark appearance.
const std::array<RGB, 8>& palette(bool dark);

// The place in the palette: the sum of the label's code points (UTF-8 decoded as unicode::scalars does:
// each broken or cut-off sequence counts as one U+FFFD) modulo 8.
std::size_t index(std::string_view label);

RGB color(std::string_view label, bool dark);

} // namespace oskel::SoundMarks
