#include "Values/NumberText.hpp"

#include <algorithm>
#include <charconv>

namespace oskel::NumberText {

std::string fixed(double value, int decimals) {
    // Room for the largest double written out in full with the most digits asked for.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                      std::clamp(decimals, 0, 60));
    return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string();
}

} // namespace oskel::NumberText
