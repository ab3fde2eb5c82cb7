#pragma once

// File sizes as people read them, in decimal units (1 KB = 1,000 bytes), the way file managers show them.

#include <cstdint>
#include <string>
#include <string_view>

namespace oskel::ByteCountText {

// "0 bytes", "1 byte", "N bytes" below 1,000; then KB whole, MB with at most one decimal, GB and larger
// with at most two, rounded half up with trailing zeros dropped (11,520,000 → "11.5 MB"). A value that rounds
// up to 1,000 of a unit is given in the next one (999,999 → "1 MB"). No digit grouping. The separator is
// the reader's decimal separator ("," gives "1,23 GB").
std::string file(std::int64_t bytes, std::string_view decimalSeparator = ".");

} // namespace oskel::ByteCountText
