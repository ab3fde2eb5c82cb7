#include "Values/ByteCountText.hpp"

#include <array>

namespace oskel::ByteCountText {

namespace {

struct Unit {
    const char* name;
    int decimals;
};

// KB … EB: an int64 holds at most 9.22 EB.
constexpr std::array<Unit, 6> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

std::uint64_t powerOfTen(int exponent) {
    std::uint64_t value = 1;
    for (int i = 0; i < exponent; ++i)
        value *= 10;
    return value;
}

std::string magnitude(std::uint64_t bytes, std::string_view separator) {
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    for (std::size_t k = 0; k < units.size(); ++k) {
        const Unit unit = units[k];
        const std::uint64_t shown = powerOfTen(unit.decimals);
        // Whole steps of the last shown digit, rounded half up; unsigned, so INT64_MAX plus half a step fits.
        const std::uint64_t step = powerOfTen(3 * static_cast<int>(k + 1)) / shown;
        const std::uint64_t steps = (bytes + step / 2) / step;
        if (steps >= 1000 * shown && k + 1 < units.size()) continue;
        std::string text = std::to_string(steps / shown);
        std::string fraction;
        // The digits after the separator, with their leading zeros ("1.05 GB").
        for (std::uint64_t rest = steps % shown, place = shown / 10; place > 0; place /= 10) {
            fraction += static_cast<char>('0' + rest / place);
            rest %= place;
        }
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
        if (!fraction.empty()) {
            text += separator;
            text += fraction;
        }
        return text + " " + unit.name;
    }
    return {};
}

} // namespace

std::string file(std::int64_t bytes, std::string_view decimalSeparator) {
    if (bytes >= 0) return magnitude(static_cast<std::uint64_t>(bytes), decimalSeparator);
    // Sizes are never negative; a difference might be, and reads with its sign.
    std::string text(1, '-');
    text += magnitude(0 - static_cast<std::uint64_t>(bytes), decimalSeparator);
    return text;
}

} // namespace oskel::ByteCountText
