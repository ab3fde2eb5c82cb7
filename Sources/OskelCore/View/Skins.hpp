#pragma once

// The six skins: their colours in light and dark, the spectrogram's ramp, and the user's stored choice of
// skin and appearance.

#include "Files/PrefStore.hpp"
#include "Values/RawValue.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace oskel {

// One sRGB colour, each channel 0…1.
struct RGB {
    double red = 0;
    double green = 0;
    double blue = 0;

    constexpr RGB() = default;
    constexpr RGB(double r, double g, double b) : red(r), green(g), blue(b) {}
    // 0xRRGGBB; bits above the lowest 24 are ignored.
    static constexpr RGB hex(std::uint32_t value) {
        return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0};
    }

    // WCAG 2 relative luminance.
    double relativeLuminance() const;
    // WCAG 2 contrast ratio, 1…21, in either order.
    static double contrast(const RGB& a, const RGB& b);

    bool operator==(const RGB&) const = default;
};

// The four colours of one skin in one appearance.
struct SkinPalette {
    RGB accent;   // accent fills, text buttons, selection rings; tints and hairlines at lower opacity
    RGB onAccent; // text and symbols on an accent fill
    RGB window;   // the window's background
    RGB surface;  // cards, the current tab, the selected segment

    bool operator==(const SkinPalette&) const = default;
};

enum class Skin { green, signature, sky, turquoise, bordeaux, wisteria };

template <> struct RawValues<Skin> {
    static constexpr std::array<std::pair<Skin, std::string_view>, 6> cases{{
        {Skin::green, "green"},
        {Skin::signature, "signature"},
        {Skin::sky, "sky"},
        {Skin::turquoise, "turquoise"},
        {Skin::bordeaux, "bordeaux"},
        {Skin::wisteria, "wisteria"},
    }};
};

inline constexpr Skin standardSkin = Skin::green;

std::string_view displayName(Skin skin);
std::string_view tagline(Skin skin);

namespace detail {
// [skin][dark]
extern const SkinPalette skinPalettes[6][2];
} // namespace detail

// The constant palette of a skin for the light (false) or dark (true) appearance.
inline const SkinPalette& palette(Skin skin, bool dark) {
    return detail::skinPalettes[static_cast<int>(skin)][dark ? 1 : 0];
}

// A stored skin name: the raw values, plus "slate" and "steel" (the black skin's earlier names) as
// signature. Nothing when the name means no skin.
std::optional<Skin> skinFromSavedName(std::string_view name);

enum class AppearanceMode { followMac, light, dark };

template <> struct RawValues<AppearanceMode> {
    static constexpr std::array<std::pair<AppearanceMode, std::string_view>, 3> cases{{
        {AppearanceMode::followMac, "followMac"},
        {AppearanceMode::light, "light"},
        {AppearanceMode::dark, "dark"},
    }};
};

std::string_view title(AppearanceMode mode);

namespace StudioPalette {
inline constexpr int heatColorCount = 256;
// The spectrogram's colour ramp from the skin's dark palette: from the darkened window colour through
// the accent to a pale accent.
std::array<RGB, heatColorCount> heatColors(Skin skin);
} // namespace StudioPalette

// The user's appearance choice.
struct SkinPreference {
    Skin skin = Skin::green;
    AppearanceMode appearance = AppearanceMode::followMac;
    bool iconFollowsSkin = true;

    struct Keys {
        static constexpr std::string_view skin = "Vantor.appearance.skin.v1";
        static constexpr std::string_view appearance = "Vantor.appearance.mode.v1";
        static constexpr std::string_view iconFollowsSkin = "Vantor.appearance.iconFollowsSkin.v1";
    };

    // The skin whose icon the application shows; nothing for the application's own icon (green has none).
    std::optional<Skin> iconSkin() const;

    // Never fails and never writes: unknown or missing values read as the defaults.
    static SkinPreference load(const PrefStore& defaults);
    // Writes the three keys, skin, mode, icon, in that order; nothing else.
    void save(PrefStore& defaults) const;

    bool operator==(const SkinPreference&) const = default;
};

} // namespace oskel
