#include "Values/NumberText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace oskel::NumberText {

std::string fixed(double value, int decimals) {
    // Room for the largest double written out in full with the most digits asked for.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                      std::clamp(decimals, 0, 60));
    return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string();
}

std::string shortest(double value) {
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Plain digits for ordinary magnitudes, an exponent for the very small and the very large.
    const bool plain = value == 0.0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0);
    const auto [end, error] =
        plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
              : std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

} // namespace oskel::NumberText
