/*
 * Tests skin preferences kept in a key-value store, the skin and appearance-mode enums with their
 * names, luminance and contrast math, the per-skin palettes and heat ramp, and window layout
 * sizes. SkinPreference::load reads three keys from a MemoryPrefStore without writing. It falls
 * back to a default for each key that is missing or not of the expected form. save writes exactly
 * those three keys: the raw names as strings and the icon flag as a Boolean. palette returns a
 * reference to a constant for each skin and light or dark mode, and the heat ramp is built from
 * the dark palette.
 */
#include "View/Skins.hpp"
#include "View/WindowLayout.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace oskel;

namespace {

using Keys = SkinPreference::Keys;

} // namespace

TEST(SkinPreference, LoadReadsStoredValuesAndFallsBackPerKey) {
    struct Row {
        const char* what;
        std::optional<PrefValue> skin, mode, icon;
        SkinPreference expected;
    };
    const auto A = AppearanceMode::followMac;
    // Skin names match exactly and case-sensitively, and two old names read as signature; anything
    // else, a number included, falls back to green. The mode accepts only its exact raw strings
    // and the icon flag only a Boolean, so "false" and 0 keep the default true.
    const Row rows[] = {
        {"empty", {}, {}, {}, {Skin::green, A, true}},
        {"steel", "steel", {}, {}, {Skin::signature, A, true}},
        {"slate", "slate", {}, {}, {Skin::signature, A, true}},
        {"Slate", "Slate", {}, {}, {Skin::green, A, true}},
        {"purple", "purple", {}, {}, {Skin::green, A, true}},
        {"signature", "signature", {}, {}, {Skin::signature, A, true}},
        {"skin as a number", 3, {}, {}, {Skin::green, A, true}},
        {"light", {}, "light", {}, {Skin::green, AppearanceMode::light, true}},
        {"dark", "wisteria", "dark", {}, {Skin::wisteria, AppearanceMode::dark, true}},
        {"Dark", {}, "Dark", {}, {Skin::green, A, true}},
        {"auto", {}, "auto", {}, {Skin::green, A, true}},
        {"mode as a Boolean", {}, true, {}, {Skin::green, A, true}},
        {"icon as text", {}, {}, "false", {Skin::green, A, true}},
        {"icon as number 0", {}, {}, 0, {Skin::green, A, true}},
        {"icon false", {}, {}, false, {Skin::green, A, false}},
        {"icon true", {}, {}, true, {Skin::green, A, true}},
    };
    for (const auto& row : rows) {
        MemoryPrefStore store;
        if (row.skin) store.set(Keys::skin, *row.skin);
        if (row.mode) store.set(Keys::appearance, *row.mode);
        if (row.icon) store.set(Keys::iconFollowsSkin, *row.icon);
        const auto before = store.values();
        EXPECT_EQ(SkinPreference::load(store), row.expected) << row.what;
        EXPECT_EQ(store.values(), before) << row.what << ": loading never writes";
    }
    // An empty store gives green with the icon following, and green yields no icon skin.
    EXPECT_EQ(SkinPreference::load(MemoryPrefStore{}).iconSkin(), std::nullopt);
}

TEST(SkinPreference, EveryCombinationRoundTripsAndSavesOnlyItsThreeKeys) {
    int combinations = 0;
    for (Skin skin : allCases<Skin>())
        for (AppearanceMode mode : allCases<AppearanceMode>())
            for (bool icon : {false, true}) {
                const SkinPreference preference{skin, mode, icon};
                MemoryPrefStore store;
                // An unrelated key and a stale skin name are stored first. save must overwrite its
                // own key and leave the other alone, which gives four keys in all.
                store.set("Vantor.other.v1", "kept");
                store.set(Keys::skin, "slate");
                preference.save(store);
                EXPECT_EQ(SkinPreference::load(store), preference);
                EXPECT_EQ(store.get(Keys::skin), PrefValue(std::string(rawValue(skin))));
                EXPECT_EQ(store.get(Keys::appearance), PrefValue(std::string(rawValue(mode))));
                EXPECT_EQ(store.get(Keys::iconFollowsSkin), PrefValue(icon));
                EXPECT_EQ(store.get("Vantor.other.v1"), PrefValue("kept"));
                EXPECT_EQ(store.values().size(), 4u);
                ++combinations;
            }
    // 6 skins × 3 modes × 2 icon settings = 36.
    EXPECT_EQ(combinations, 36);
}

TEST(SkinPreference, IconSkinIsTheSkinOnlyWhenFollowingAndNotGreen) {
    for (Skin skin : allCases<Skin>()) {
        EXPECT_EQ((SkinPreference{skin, AppearanceMode::dark, false}.iconSkin()), std::nullopt);
        const auto following = SkinPreference{skin, AppearanceMode::light, true}.iconSkin();
        if (skin == Skin::green)
            EXPECT_EQ(following, std::nullopt);
        else
            EXPECT_EQ(following, skin);
    }
}

TEST(Skins, NamesOrderAndRawValues) {
    struct Row {
        Skin skin;
        const char *raw, *name, *tagline;
    };
    const Row rows[] = {
        {Skin::green, "green", "Vantor Green", "Default"},
        {Skin::signature, "signature", "Signature", "Black and silver"},
        {Skin::sky, "sky", "Sky", "Clear blue"},
        {Skin::turquoise, "turquoise", "Turquoise", "Deep teal"},
        {Skin::bordeaux, "bordeaux", "Bordeaux", "Wine red"},
        {Skin::wisteria, "wisteria", "Wisteria", "Soft violet"},
    };
    const auto all = allCases<Skin>();
    // allCases must list the skins in the same order as the rows, one for one.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], rows[i].skin);
        EXPECT_EQ(rawValue(rows[i].skin), rows[i].raw);
        EXPECT_EQ(displayName(rows[i].skin), rows[i].name);
        EXPECT_EQ(tagline(rows[i].skin), rows[i].tagline);
        EXPECT_EQ(skinFromSavedName(rows[i].raw), rows[i].skin);
    }
    EXPECT_EQ(standardSkin, Skin::green);
    EXPECT_EQ(fromRaw<Skin>("steel"), std::nullopt); // only the saved-name reading knows old names
    // Saved names are matched case-sensitively, and the empty string is refused.
    EXPECT_EQ(skinFromSavedName("Sky"), std::nullopt);
    EXPECT_EQ(skinFromSavedName(""), std::nullopt);

    EXPECT_EQ(title(AppearanceMode::followMac), "Follow system");
    EXPECT_EQ(title(AppearanceMode::light), "Always light");
    EXPECT_EQ(title(AppearanceMode::dark), "Always dark");
    EXPECT_EQ(rawValue(AppearanceMode::followMac), "followMac");
}

TEST(RGB, HexLuminanceAndContrast) {
    EXPECT_EQ(RGB::hex(0xFFFFFF), RGB(1, 1, 1));
    EXPECT_EQ(RGB::hex(0xAB102030), RGB(0x10 / 255.0, 0x20 / 255.0, 0x30 / 255.0)); // high byte ignored
    EXPECT_EQ(RGB::hex(0x167A47), RGB(22 / 255.0, 122 / 255.0, 71 / 255.0));
    EXPECT_DOUBLE_EQ(RGB(1, 1, 1).relativeLuminance(), 1);
    EXPECT_DOUBLE_EQ(RGB(0, 0, 0).relativeLuminance(), 0);
    // Both sides of the linearisation's knee, and the channel weights.
    EXPECT_DOUBLE_EQ(RGB(0.03, 0, 0).relativeLuminance(), 0.2126 * 0.03 / 12.92);
    // 0.5 lies above the knee, so it goes through the power curve: ((0.5 + 0.055) / 1.055)^2.4 ≈
    // 0.21404, weighted by green's 0.7152.
    EXPECT_NEAR(RGB(0, 0.5, 0).relativeLuminance(), 0.7152 * 0.21404114, 1e-8);
    EXPECT_NEAR(RGB(0, 0, 1).relativeLuminance(), 0.0722, 1e-12);
    // Contrast is (lighter + 0.05) / (darker + 0.05) in either argument order. White on black is
    // 1.05 / 0.05 = 21, and any colour against itself is 1.
    EXPECT_DOUBLE_EQ(RGB::contrast({1, 1, 1}, {0, 0, 0}), 21);
    EXPECT_DOUBLE_EQ(RGB::contrast({0, 0, 0}, {1, 1, 1}), 21);
    for (auto c : {RGB(0.2, 0.4, 0.6), RGB::hex(0x167A47), RGB(0, 0, 0)})
        EXPECT_DOUBLE_EQ(RGB::contrast(c, c), 1);
}

TEST(Skins, PalettesHoldTheTableAndReadableAccents) {
    struct Row {
        Skin skin;
        bool dark;
        std::uint32_t accent, onAccent, window, surface;
    };
    const Row rows[] = {
        {Skin::green, false, 0x167A47, 0xFFFFFF, 0xEEF3EF, 0xFBFDFB},
        {Skin::green, true, 0x7CE2A3, 0x04140A, 0x141A17, 0x1B231F},
        {Skin::signature, false, 0x1C1D20, 0xFFFFFF, 0xF3F3F4, 0xFFFFFF},
        {Skin::signature, true, 0xE6E7EA, 0x0B0C0D, 0x0B0C0D, 0x151618},
        {Skin::sky, false, 0x2D64AE, 0xFFFFFF, 0xEEF3FA, 0xFBFCFE},
        {Skin::sky, true, 0x86B5F4, 0x06142B, 0x08101D, 0x0F1A2C},
        {Skin::turquoise, false, 0x1D7470, 0xFFFFFF, 0xEDF5F4, 0xFAFDFC},
        {Skin::turquoise, true, 0x5FD0C8, 0x04201F, 0x081416, 0x0F2023},
        {Skin::bordeaux, false, 0xA33B4F, 0xFFFFFF, 0xF7F0F1, 0xFDFAFA},
        {Skin::bordeaux, true, 0xE8909F, 0x2A0A10, 0x160B0E, 0x211216},
        {Skin::wisteria, false, 0x6352A8, 0xFFFFFF, 0xF3F1F9, 0xFCFBFE},
        {Skin::wisteria, true, 0xB9A6F2, 0x130C2E, 0x110F1D, 0x1A1729},
    };
    // This takes one 8-bit channel of 0xRRGGBB and scales it to 0…1, so the palette colours can be
    // compared exactly.
    auto byte = [](std::uint32_t hex, int shift) { return ((hex >> shift) & 0xFF) / 255.0; };
    double lowest = 21;
    for (const auto& row : rows) {
        const SkinPalette& p = palette(row.skin, row.dark);
        const std::string what = std::string(rawValue(row.skin)) + (row.dark ? " dark" : " light");
        const std::pair<const RGB*, std::uint32_t> channels[] = {{&p.accent, row.accent},
                                                                 {&p.onAccent, row.onAccent},
                                                                 {&p.window, row.window},
                                                                 {&p.surface, row.surface}};
        for (const auto& [colour, hex] : channels) {
            EXPECT_EQ(colour->red, byte(hex, 16)) << what;
            EXPECT_EQ(colour->green, byte(hex, 8)) << what;
            EXPECT_EQ(colour->blue, byte(hex, 0)) << what;
        }
        // Every accent must reach at least 4.5:1 against the text drawn on it and against both
        // backgrounds. The lowest ratio across all skins and modes is green's light accent on its
        // window.
        for (const RGB* against : {&p.onAccent, &p.window, &p.surface}) {
            const double ratio = RGB::contrast(p.accent, *against);
            EXPECT_GE(ratio, 4.5) << what;
            lowest = std::min(lowest, ratio);
        }
    }
    EXPECT_NEAR(lowest, 4.78, 0.005);
    EXPECT_NEAR(RGB::contrast(palette(Skin::green, false).accent, palette(Skin::green, false).window), lowest,
                1e-12);
    // In signature dark, the text on the accent has the same colour as the window.
    EXPECT_EQ(palette(Skin::signature, true).onAccent, palette(Skin::signature, true).window);
    EXPECT_EQ(&palette(Skin::sky, true), &palette(Skin::sky, true)); // a constant, not a copy
}

// The 256 entries sit at t = i/255. Entry 0 is the dark window scaled by 0.68, and entry 255 lies
// three quarters of the way from the accent to white. The 0.35 and 0.65 stops lie 28% and 75% of
// the way from that base to the accent, and each channel is interpolated linearly between stops.
TEST(StudioPalette, HeatRampRunsFromDarkenedWindowThroughAccentToPaleAccent) {
    for (Skin skin : allCases<Skin>()) {
        const SkinPalette& dark = palette(skin, true);
        const auto ramp = StudioPalette::heatColors(skin);
        ASSERT_EQ(ramp.size(), 256u);
        auto channels = [](const RGB& c) { return std::array<double, 3>{c.red, c.green, c.blue}; };
        const auto window = channels(dark.window), accent = channels(dark.accent);
        std::array<double, 3> base, stop35, stop65, last;
        for (int k = 0; k < 3; ++k) {
            base[k] = window[k] * 0.68;
            stop35[k] = base[k] + (accent[k] - base[k]) * 0.28;
            stop65[k] = base[k] + (accent[k] - base[k]) * 0.75;
            last[k] = accent[k] + (1 - accent[k]) * 0.75;
        }
        const auto e0 = channels(ramp[0]), e89 = channels(ramp[89]), e90 = channels(ramp[90]),
                   e255 = channels(ramp[255]);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(e0[k], base[k], 1e-12);
            EXPECT_NEAR(e255[k], last[k], 1e-12);
            // 89/255 ≈ 0.349 falls just under the 0.35 stop and 90/255 ≈ 0.353 just over it, so
            // the two entries test both sides of that stop.
            const double t89 = 89 / 255.0, t90 = 90 / 255.0;
            // 89 still mixes base and the 0.35 stop; 90 mixes the 0.35 and 0.65 stops.
            EXPECT_NEAR(e89[k], base[k] + (stop35[k] - base[k]) * (t89 / 0.35), 1e-12);
            EXPECT_NEAR(e90[k], stop35[k] + (stop65[k] - stop35[k]) * ((t90 - 0.35) / 0.30), 1e-12);
        }
        // Building the ramp again gives an equal result, and different skins give different ramps.
        EXPECT_EQ(StudioPalette::heatColors(skin), ramp);
    }
    EXPECT_NE(StudioPalette::heatColors(Skin::sky)[128], StudioPalette::heatColors(Skin::green)[128]);
}

TEST(WindowLayout, SizesFollowTheWindow) {
    using namespace WindowLayout;
    struct Row {
        double in, out;
    };
    // The rows fit a content width of the window width minus 56, clamped to 704…1840.
    for (auto [w, c] : {Row{760, 704}, Row{500, 704}, Row{1000, 944}, Row{2000, 1840}, Row{1896, 1840}})
        EXPECT_EQ(contentWidth(w), c) << w;
    EXPECT_TRUE(isCompact(899.5));
    EXPECT_FALSE(isCompact(900));
    EXPECT_EQ(settingsColumnWidthFor(899), 240);
    EXPECT_EQ(settingsColumnWidthFor(900), 290);
    // The rows fit preview = content width − settings column − 18, with the column chosen by the
    // content width. 955 gives 899 − 240 − 18 = 641, while 956 gives 900 − 290 − 18 = 592, so the
    // preview narrows where the wider column starts.
    for (auto [w, p] :
         {Row{955, 641}, Row{956, 592}, Row{760, 446}, Row{300, 446}, Row{1896, 1532}, Row{3000, 1532}})
        EXPECT_EQ(previewWidth(w), p) << w;
    // The rows fit the window height minus 420, clamped to 200…640.
    for (auto [h, wave] : {Row{640, 220}, Row{500, 200}, Row{1200, 640}, Row{1060, 640}, Row{700, 280}})
        EXPECT_EQ(waveformHeight(h), wave) << h;
    // The minimum window leaves exactly the smallest content width, 704, between its two side
    // margins.
    EXPECT_EQ(minimumWidth - 2 * sideMargin, 704);
    EXPECT_EQ(minimumHeight, 640);
}
