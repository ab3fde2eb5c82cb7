/*
 * Implements the skin colour model and the stored appearance choice. Channel linearisation feeds
 * relative luminance, and luminance feeds the contrast ratio. A constant table indexed by skin and
 * appearance holds every palette. The spectrogram ramp interpolates five stops taken from a skin's
 * dark palette. SkinPreference reads and writes three preference keys, and any missing, wrongly
 * typed or unknown stored value falls back to the default.
 */
#include "View/Skins.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace oskel {

namespace {

// The sRGB transfer curve: a straight segment at or below 0.03928 and a 2.4 power above it; for
// example, 0.5 gives (0.555 / 1.055)^2.4 ≈ 0.214.
double linear(double c) {
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The constexpr builder lets the table below be constinit; its arguments follow SkinPalette's
// field order: accent, onAccent, window, surface.
constexpr SkinPalette make(std::uint32_t accent, std::uint32_t onAccent, std::uint32_t window,
                           std::uint32_t surface) {
    return {RGB::hex(accent), RGB::hex(onAccent), RGB::hex(window), RGB::hex(surface)};
}

} // namespace

double RGB::relativeLuminance() const {
    return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}

double RGB::contrast(const RGB& a, const RGB& b) {
    const double la = a.relativeLuminance(), lb = b.relativeLuminance();
    // The 0.05 added to both sides bounds the ratio: white against black gives 1.05 / 0.05 = 21,
    // and equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace detail {
// Rows must follow Skin's enumerator order, because palette() indexes by static_cast<int>(skin);
// column 0 is light and column 1 is dark.
constinit const SkinPalette skinPalettes[6][2] = {
    {make(0x167A47, 0xFFFFFF, 0xEEF3EF, 0xFBFDFB), make(0x7CE2A3, 0x04140A, 0x141A17, 0x1B231F)},
    {make(0x1C1D20, 0xFFFFFF, 0xF3F3F4, 0xFFFFFF), make(0xE6E7EA, 0x0B0C0D, 0x0B0C0D, 0x151618)},
    {make(0x2D64AE, 0xFFFFFF, 0xEEF3FA, 0xFBFCFE), make(0x86B5F4, 0x06142B, 0x08101D, 0x0F1A2C)},
    {make(0x1D7470, 0xFFFFFF, 0xEDF5F4, 0xFAFDFC), make(0x5FD0C8, 0x04201F, 0x081416, 0x0F2023)},
    {make(0xA33B4F, 0xFFFFFF, 0xF7F0F1, 0xFDFAFA), make(0xE8909F, 0x2A0A10, 0x160B0E, 0x211216)},
    {make(0x6352A8, 0xFFFFFF, 0xF3F1F9, 0xFCFBFE), make(0xB9A6F2, 0x130C2E, 0x110F1D, 0x1A1729)},
};
} // namespace detail

std::string_view displayName(Skin skin) {
    switch (skin) {
    case Skin::green:
        return "Vantor Green";
    case Skin::signature:
        return "Signature";
    case Skin::sky:
        return "Sky";
    case Skin::turquoise:
        return "Turquoise";
    case Skin::bordeaux:
        return "Bordeaux";
    case Skin::wisteria:
        return "Wisteria";
    }
    // Reached only for a value outside the enumerators, which yields an empty name.
    return {};
}

std::string_view tagline(Skin skin) {
    switch (skin) {
    case Skin::green:
        return "Default";
    case Skin::signature:
        return "Black and silver";
    case Skin::sky:
        return "Clear blue";
    case Skin::turquoise:
        return "Deep teal";
    case Skin::bordeaux:
        return "Wine red";
    case Skin::wisteria:
        return "Soft violet";
    }
    return {};
}

std::optional<Skin> skinFromSavedName(std::string_view name) {
    // The earlier names are mapped before the raw-value lookup.
    if (name == "slate" || name == "steel") return Skin::signature;
    return fromRaw<Skin>(name);
}

std::string_view title(AppearanceMode mode) {
    switch (mode) {
    case AppearanceMode::followMac:
        return "Follow system";
    case AppearanceMode::light:
        return "Always light";
    case AppearanceMode::dark:
        return "Always dark";
    }
    return {};
}

namespace StudioPalette {

std::array<RGB, heatColorCount> heatColors(Skin skin) {
    const SkinPalette& dark = palette(skin, true);
    auto mix = [](const RGB& a, const RGB& b, double t) {
        if (t == 1) return b; // a + (b - a) can miss b by a rounding step
        return RGB(a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t,
                   a.blue + (b.blue - a.blue) * t);
    };
    const RGB black(0, 0, 0), white(1, 1, 1);
    // The ramp's floor is the dark window colour moved 32 % of the way to black.
    const RGB base = mix(dark.window, black, 0.32);
    struct Stop {
        double position;
        RGB colour;
    };
    const Stop stops[] = {
        {0, base},           {0.35, mix(base, dark.accent, 0.28)}, {0.65, mix(base, dark.accent, 0.75)},
        {0.85, dark.accent}, {1.0, mix(dark.accent, white, 0.75)},
    };
    std::array<RGB, heatColorCount> ramp;
    for (int i = 0; i < heatColorCount; ++i) {
        // Entry i sits at t = i / 255, so the first entry is exactly t = 0 and the last is exactly
        // t = 1.
        const double t = i / 255.0;
        // Finds the first stop at or after t. For i = 128 (t ≈ 0.502), upper stops at 2, so the
        // mix runs from the 0.35 stop to the 0.65 stop with a weight of about 0.507. The upper + 1
        // bound keeps t = 1 on the last segment with a weight of 1.
        std::size_t upper = 1;
        while (upper + 1 < std::size(stops) && t > stops[upper].position)
            ++upper;
        const Stop& lo = stops[upper - 1];
        const Stop& hi = stops[upper];
        ramp[i] = mix(lo.colour, hi.colour, (t - lo.position) / (hi.position - lo.position));
    }
    return ramp;
}

} // namespace StudioPalette

std::optional<Skin> SkinPreference::iconSkin() const {
    // Green, or an icon that does not follow the skin, leaves the application's own icon.
    if (!iconFollowsSkin || skin == Skin::green) return std::nullopt;
    return skin;
}

SkinPreference SkinPreference::load(const PrefStore& defaults) {
    SkinPreference preference;
    if (auto stored = defaults.get(Keys::skin)) {
        // An unrecognised name becomes green; a non-text value leaves the default, which is also
        // green.
        if (auto name = stored->text()) preference.skin = skinFromSavedName(*name).value_or(Skin::green);
    }
    if (auto stored = defaults.get(Keys::appearance)) {
        if (auto name = stored->text()) {
            // Only "light" and "dark" change the mode; any other text, "followMac" included,
            // leaves followMac.
            if (*name == "light")
                preference.appearance = AppearanceMode::light;
            else if (*name == "dark")
                preference.appearance = AppearanceMode::dark;
        }
    }
    if (auto stored = defaults.get(Keys::iconFollowsSkin)) {
        if (auto flag = stored->boolean()) preference.iconFollowsSkin = *flag;
    }
    return preference;
}

void SkinPreference::save(PrefStore& defaults) const {
    // The raw values written here are the same strings load() recognises, so save followed by load
    // returns an equal preference.
    defaults.set(Keys::skin, std::string(rawValue(skin)));
    defaults.set(Keys::appearance, std::string(rawValue(appearance)));
    defaults.set(Keys::iconFollowsSkin, iconFollowsSkin);
}

} // namespace oskel
