/*
 * Tests of the shared look: the palette's colours per widget, AccentButton, GroupedSurface, the
 * symbol set and WindowDragArea. Most tests set the shared SkinStore's preference under a
 * SkinStoreGuard, then build small widget trees whose palettes come from Palette::qtPalette for
 * one skin and appearance. They grab them offscreen and compare sampled pixels against colours
 * worked out from the same SkinPalette, within a small tolerance. The helpers below build those
 * areas, blend the expected colours and find points inside a button's fill. The last tests send
 * mouse events to WindowDragArea by hand, to check which presses it keeps and when it asks for a
 * move.
 */
#include "AppTestEnvironment.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"
#include "SkinTestSupport.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSlider>
#include <QSvgRenderer>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace oskel;

namespace {

using oskel::test::colourDistance;

using oskel::test::rgb;
// a over b at opacity t.
QColor lookBlend(const QColor& b, const QColor& a, double t) {
    // Each channel moves from b toward a by t, so t = 0 gives b and t = 1 gives a. With b's red at
    // 1.0, a's red at 0.2 and t = 0.8, red comes out at 1.0 + (0.2 - 1.0) * 0.8 = 0.36. fromRgbF
    // is given no alpha here, so the result is opaque.
    return QColor::fromRgbF(b.redF() + (a.redF() - b.redF()) * t, b.greenF() + (a.greenF() - b.greenF()) * t,
                            b.blueF() + (a.blueF() - b.blueF()) * t);
}

::testing::AssertionResult nearLook(const QColor& actual, const QColor& expected, int tolerance = 2) {
    // Returning an AssertionResult lets EXPECT_TRUE print both colours as #rrggbb names when the
    // distance goes over the tolerance. The names leave out alpha.
    if (colourDistance(actual, expected) <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actual.name().toStdString() << " is not " << expected.name().toStdString();
}

// Counts every pixel of the image within the tolerance of the colour. An empty image gives 0.
int lookPixelsNear(const QImage& image, const QColor& colour, int tolerance) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (colourDistance(image.pixelColor(x, y), colour) <= tolerance) ++count;
    return count;
}

// A window-coloured widget with the skin's palette for one appearance.
QWidget* lookArea(Skin skin, bool dark, QWidget* parent = nullptr) {
    // With no parent the caller owns the area, which is why the tests hold the top one in a
    // unique_ptr. Children created with it as parent inherit its palette.
    auto* area = new QWidget(parent);
    area->setPalette(Palette::qtPalette(skin, dark));
    // Without the auto-filled background a grab would not show the palette's window colour behind
    // the children, and the window samples would not match.
    area->setAutoFillBackground(true);
    return area;
}

// grab renders the widget and its children offscreen, so several tests compare pixels of windows
// that were never shown.
QImage grabImage(QWidget* widget) {
    return widget->grab().toImage();
}

// A point inside the fill, in the left padding: away from the text and the rounded corners.
QPoint fillPoint(const QWidget* button) {
    // The point is in the button's parent's coordinates, since geometry() is. A button at (10,
    // 30), 28 high, gives (13, 44). A caller whose button sits in a nested area has to map or
    // offset the point itself.
    return button->geometry().topLeft() + QPoint(3, button->height() / 2);
}

std::string lookModeName(bool dark) {
    return dark ? "dark" : "light";
}

// The order matters: entry 2, "circle.fill", is read back by index in the samples test. The 25
// names fill three rows of a ten-column grid there.
const char* const mainRoadSymbols[] = {"waveform",
                                       "circle",
                                       "circle.fill",
                                       "checkmark.circle",
                                       "exclamationmark.circle",
                                       "xmark",
                                       "plus",
                                       "wand.and.stars",
                                       "play",
                                       "play.fill",
                                       "pause.fill",
                                       "arrow.up.right",
                                       "backward.end.fill",
                                       "gobackward.5",
                                       "goforward.5",
                                       "minus.magnifyingglass",
                                       "plus.magnifyingglass",
                                       "arrow.left.and.right",
                                       "info.circle",
                                       "arrow.down.circle",
                                       "checkmark",
                                       "music.note",
                                       "wand.and.sparkles",
                                       "arrow.uturn.backward",
                                       "arrow.up.circle.fill"};

} // namespace

TEST(Palette, ColoursResolvePerWidgetWithTheirAlphas) {
    // The guard is held for the whole test, which changes the shared SkinStore's preference.
    test::SkinStoreGuard guard;
    // The areas carry green palettes while the store is set to sky, and the expected values are
    // read from sky. So the colour follows the store's skin, and the widget's palette only chooses
    // light or dark.
    SkinStore::shared().setPreference({Skin::sky, AppearanceMode::light, true});
    std::unique_ptr<QWidget> light(lookArea(Skin::green, false));
    std::unique_ptr<QWidget> dark(lookArea(Skin::green, true));
    auto* inside = new QWidget(dark.get()); // inherits the dark palette
    struct Row {
        // A Palette function that resolves one colour for a given widget.
        QColor (*colour)(const QWidget*);
        // The SkinPalette channel whose red and blue that colour must carry. mist, waveBackground
        // and hairline all take the accent's channels, at lower alphas.
        RGB SkinPalette::*channel;
        double lightAlpha, darkAlpha;
    };
    const Row rows[] = {
        {Palette::accent, &SkinPalette::accent, 1, 1},
        {Palette::onAccent, &SkinPalette::onAccent, 1, 1},
        {Palette::window, &SkinPalette::window, 1, 1},
        {Palette::surface, &SkinPalette::surface, 1, 1},
        {Palette::mist, &SkinPalette::accent, 0.22, 0.22},
        {Palette::waveBackground, &SkinPalette::accent, 0.055, 0.07},
        {Palette::hairline, &SkinPalette::accent, 0.14, 0.16},
    };
    for (const auto& row : rows) {
        // The second widget is a child of the dark area with no palette of its own. Its dark
        // result shows that the appearance is inherited from its parent.
        for (auto [widget, isDark] : {std::pair<const QWidget*, bool>{light.get(), false}, {inside, true}}) {
            const QColor c = row.colour(widget);
            const RGB& expected = palette(Skin::sky, isDark).*(row.channel);
            // The expected channel is cast to float so that both sides carry the same
            // single-precision rounding. Green is not compared.
            EXPECT_DOUBLE_EQ(c.redF(), static_cast<float>(expected.red));
            EXPECT_DOUBLE_EQ(c.blueF(), static_cast<float>(expected.blue));
            // Alpha is held to 1e-4, which is looser than the channels since the stored alpha is
            // quantised.
            EXPECT_NEAR(c.alphaF(), isDark ? row.darkAlpha : row.lightAlpha, 1e-4);
        }
    }
    EXPECT_FALSE(Palette::isDark(light.get()));
    EXPECT_TRUE(Palette::isDark(inside));
}

// readableSecondary must give an opaque colour that reads at 4.5 : 1 or more on the background. It
// takes the half-and-half mix of text and background when that already reads, and otherwise the
// weakest stronger mix that does.
TEST(Palette, ReadableSecondaryIsHalfStrengthUnlessThatReadsBelowFourAndAHalfToOne) {
    const auto rgb = [](const QColor& c) { return RGB(c.redF(), c.greenF(), c.blueF()); };
    // share is text's part of the mix: 1 gives the text colour, 0 the background.
    const auto mix = [](const QColor& a, const QColor& b, double share) {
        return QColor::fromRgbF(static_cast<float>(a.redF() * share + b.redF() * (1 - share)),
                                static_cast<float>(a.greenF() * share + b.greenF() * (1 - share)),
                                static_cast<float>(a.blueF() * share + b.blueF() * (1 - share)));
    };
    struct Case {
        const char* name;
        QColor text, background;
        bool halfReads; // half strength already reaches 4.5 : 1
    };
    const Case cases[] = {
        {"dark text on white", QColor(0x1D, 0x1D, 0x1F), Qt::white, false},
        {"dark text on the light green window", QColor(0x1D, 0x1D, 0x1F), QColor(0xEE, 0xF3, 0xEF), false},
        {"light text on black", QColor(0xEC, 0xEC, 0xEE), Qt::black, true},
    };
    for (const Case& c : cases) {
        const QColor got = Palette::readableSecondary(c.text, c.background);
        EXPECT_EQ(got.alpha(), 255) << c.name;
        const double ratio = RGB::contrast(rgb(got), rgb(c.background));
        EXPECT_GE(ratio, 4.5) << c.name;
        if (c.halfReads) {
            EXPECT_EQ(got, mix(c.text, c.background, 0.5)) << c.name;
        } else {
            // No stronger than it takes: a percent less falls short.
            double share = 0.5;
            // Walks the share up from 0.5 in steps of 0.01 until the mix equals the result,
            // stopping at 1. If the result is the mix at 0.62, the mix at 0.61 must read below 4.5
            // : 1.
            while (mix(c.text, c.background, share) != got && share < 1)
                share += 0.01;
            EXPECT_LT(RGB::contrast(rgb(mix(c.text, c.background, share - 0.01)), rgb(c.background)), 4.5)
                << c.name;
        }
    }
}

// Orange text and thin signs read at 4.5 : 1 or more on every skin's window and surface in light and dark;
// fills keep the desktop's orange.
TEST(Palette, WarningTextReadsOnEverySkinAndFillsKeepTheDesktopsOrange) {
    const auto rgbOf = [](const QColor& c) { return RGB(c.redF(), c.greenF(), c.blueF()); };
    for (Skin skin : allCases<Skin>()) {
        for (bool dark : {false, true}) {
            SCOPED_TRACE(std::string(rawValue(skin)) + (dark ? " dark" : " light"));
            std::unique_ptr<QWidget> area(lookArea(skin, dark));
            // The warning text is resolved from the area's palette, and checked against both the
            // window and the surface of the same skin and appearance.
            const RGB text = rgbOf(Palette::warningText(area.get()));
            const SkinPalette& colours = palette(skin, dark);
            EXPECT_GE(RGB::contrast(text, colours.surface), 4.5);
            EXPECT_GE(RGB::contrast(text, colours.window), 4.5);
            // The fill orange depends only on light or dark, and is the same for every skin.
            EXPECT_EQ(Palette::systemOrange(area.get()),
                      dark ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xFF, 0x95, 0x00));
        }
    }
}

TEST(AccentButton, ResolvesLightAndDarkPerWidgetAndFollowsTheSkin) {
    test::SkinStoreGuard guard;
    // setPreference starts the store at green, so the first grab can be checked against green's
    // accent in both appearances.
    SkinStore::shared().setPreference({Skin::green, AppearanceMode::light, true});
    std::unique_ptr<QWidget> top(lookArea(Skin::green, false));
    top->resize(320, 90);
    // A dark child on the right half of a light window. Each button must take its accent from the
    // area it lies in.
    QWidget* soundArea = lookArea(Skin::green, true, top.get());
    soundArea->setGeometry(160, 0, 160, 90);
    auto* lightButton = new AccentButton("Export", top.get());
    lightButton->setGeometry(10, 30, 120, 28);
    auto* darkButton = new AccentButton("Play", soundArea);
    darkButton->setGeometry(10, 30, 120, 28);
    // fillPoint gives the dark button's point in soundArea's coordinates. Adding soundArea's
    // position moves it into top's, e.g. (13, 44) + (160, 0) = (173, 44).
    const QPoint lightPoint = fillPoint(lightButton), darkPoint = fillPoint(darkButton) + soundArea->pos();

    QImage image = grabImage(top.get());
    test::grabTo(top.get(), "skins-per-widget-green");
    EXPECT_TRUE(nearLook(image.pixelColor(lightPoint), rgb(palette(Skin::green, false).accent)));
    EXPECT_TRUE(nearLook(image.pixelColor(darkPoint), rgb(palette(Skin::green, true).accent)));

    // After the store moves to bordeaux, the unchanged widgets must show bordeaux's accent in both
    // areas. Their palettes are not set again.
    SkinStore::shared().update({Skin::bordeaux, AppearanceMode::light, false});
    image = grabImage(top.get());
    test::grabTo(top.get(), "skins-per-widget-bordeaux");
    EXPECT_TRUE(nearLook(image.pixelColor(lightPoint), rgb(palette(Skin::bordeaux, false).accent)));
    EXPECT_TRUE(nearLook(image.pixelColor(darkPoint), rgb(palette(Skin::bordeaux, true).accent)));
}

namespace {
// Wraps any widget class, inheriting its constructors, and counts paintEvent calls before handing
// each one on to the class's own painting.
template <class Base> struct PaintCounter : Base {
    using Base::Base;
    int paints = 0;
    void paintEvent(QPaintEvent* event) override {
        ++paints;
        Base::paintEvent(event);
    }
};
} // namespace

TEST(SharedLook, SkinnedWidgetsRepaintWhenTheSkinChanges) {
    test::SkinStoreGuard guard;
    SkinStore::shared().setPreference({Skin::green, AppearanceMode::light, true});
    std::unique_ptr<QWidget> top(lookArea(Skin::green, false));
    top->resize(300, 120);
    auto* button = new PaintCounter<AccentButton>("Export", top.get());
    button->setGeometry(10, 10, 100, 28);
    auto* card = new PaintCounter<GroupedSurface>(top.get());
    card->setGeometry(10, 50, 200, 60);
    top->show();
    // Waits for the first paints after show, so that later counts only grow from a skin change.
    ASSERT_TRUE(test::waitFor([&] { return button->paints > 0 && card->paints > 0; }));
    const int buttonPaints = button->paints, cardPaints = card->paints;
    // Only the store changes here. Both widgets must be painted again without the test asking them
    // to update.
    SkinStore::shared().setPreference({Skin::wisteria, AppearanceMode::light, true});
    EXPECT_TRUE(test::waitFor([&] { return button->paints > buttonPaints && card->paints > cardPaints; }));
}

TEST(AccentButton, DisabledShowsNoAccentAndPressedIsDrawnAtFourFifths) {
    test::SkinStoreGuard guard;
    for (Skin skin : allCases<Skin>()) {
        SkinStore::shared().setPreference({skin, AppearanceMode::light, true});
        for (bool dark : {false, true}) {
            const std::string what = std::string(rawValue(skin)) + " " + lookModeName(dark);
            const SkinPalette& colours = palette(skin, dark);
            const QColor window = rgb(colours.window), accent = rgb(colours.accent);
            std::unique_ptr<QWidget> top(lookArea(skin, dark));
            top->resize(360, 50);
            auto* enabled = new AccentButton("Clean Audio", top.get());
            auto* disabled = new AccentButton("Clean Audio", top.get());
            auto* pressed = new AccentButton("Clean Audio", top.get());
            disabled->setEnabled(false);
            pressed->setDown(true);
            // Buttons 110 wide are placed 118 apart, at x 6, 124 and 242. The last ends at 352,
            // inside the 360-wide area.
            int x = 6;
            for (QWidget* button : {static_cast<QWidget*>(enabled), static_cast<QWidget*>(disabled),
                                    static_cast<QWidget*>(pressed)}) {
                button->setGeometry(x, 10, 110, 28);
                x += 118;
            }
            const QImage image = grabImage(top.get());
            EXPECT_TRUE(nearLook(image.pixelColor(fillPoint(enabled)), accent)) << what;
            // A pressed button's fill is the accent at 0.8 over the window colour.
            EXPECT_TRUE(nearLook(image.pixelColor(fillPoint(pressed)), lookBlend(window, accent, 0.8)))
                << what;
            const QColor text = top->palette().color(QPalette::WindowText);
            // A disabled button's fill is the window text at 0.07 over the window colour, a faint
            // grey.
            EXPECT_TRUE(nearLook(image.pixelColor(fillPoint(disabled)), lookBlend(window, text, 0.07)))
                << what;

            const QImage disabledImage = image.copy(disabled->geometry());
            // Not one pixel of the disabled button is near the accent. The enabled one has more
            // than 1000 of its 3080 pixels near it.
            EXPECT_EQ(lookPixelsNear(disabledImage, accent, 10), 0) << what;
            EXPECT_GT(lookPixelsNear(image.copy(enabled->geometry()), accent, 10), 1000) << what;
            // The text is there, faint: some pixels differ from the grey fill.
            EXPECT_LT(lookPixelsNear(disabledImage, lookBlend(window, text, 0.07), 2),
                      disabledImage.width() * disabledImage.height())
                << what;
        }
    }
}

TEST(AccentButton, KeyboardFocusShowsARingClicksDoNot) {
    test::SkinStoreGuard guard;
    SkinStore::shared().setPreference({Skin::sky, AppearanceMode::light, true});
    std::unique_ptr<QWidget> top(lookArea(Skin::sky, false));
    top->resize(200, 60);
    // A second control in the window besides the AccentButton.
    auto* other = new QPushButton("Other", top.get());
    other->setGeometry(130, 10, 60, 28);
    auto* button = new AccentButton("Export", top.get());
    button->setGeometry(10, 10, 110, 28);
    top->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(top.get()));
    const QColor accent = rgb(palette(Skin::sky, false).accent);
    // The middle of the ring's width, just outside the button's left edge.
    const QPoint ringPoint = button->geometry().topLeft() + QPoint(-4, button->height() / 2);
    const QColor ground = grabImage(top.get()).pixelColor(ringPoint);

    // A click leaves the button unfocused, and the point keeps its ground colour: no ring.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(button->hasFocus());
    EXPECT_TRUE(nearLook(grabImage(top.get()).pixelColor(ringPoint), ground));
    // As Tab gives it.
    top->setAttribute(Qt::WA_KeyboardFocusChange);
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasFocus());
    const QImage focused = grabImage(top.get());
    EXPECT_TRUE(nearLook(focused.pixelColor(ringPoint), focusRingColor(button)));
    // Round the button, never over its fill.
    EXPECT_TRUE(nearLook(focused.pixelColor(fillPoint(button)), accent));
    EXPECT_TRUE(
        nearLook(focused.pixelColor(button->geometry().topLeft() + QPoint(1, button->height() / 2)), accent));
}

TEST(AccentButton, SmallAndRegularMetrics) {
    struct Row {
        bool small;
        int pixelSize, horizontal, vertical;
        qreal radius;
    };
    // The small button uses an 11 px font with 8 px and 3 px padding and a radius of 5. The
    // regular one uses 13 px with 12 px and 5 px padding and a radius of 6.
    for (auto row : {Row{true, 11, 8, 3, 5}, Row{false, 13, 12, 5, 6}}) {
        AccentButton button("Export");
        // Setting the opposite size first means the size under test is reached through a real
        // change, from either starting state.
        button.setSmall(!row.small);
        button.setSmall(row.small);
        EXPECT_EQ(button.font().pixelSize(), row.pixelSize);
        EXPECT_EQ(button.font().weight(), QFont::Medium);
        const QFontMetrics metrics(button.font());
        // The size hint is the text's advance plus padding on both sides, by the font's height
        // plus padding above and below.
        EXPECT_EQ(button.sizeHint(), QSize(metrics.horizontalAdvance("Export") + 2 * row.horizontal,
                                           metrics.height() + 2 * row.vertical));
        EXPECT_EQ(button.radius(), row.radius);
        // A symbol takes a square of the text's height and a small gap.
        button.setSymbol("wand.and.stars");
        // With a symbol the width grows by the text height, for the symbol's square, plus a 4 px
        // gap.
        EXPECT_EQ(button.sizeHint().width(),
                  metrics.horizontalAdvance("Export") + 2 * row.horizontal + metrics.height() + 4);
        // The hit area is the rounded shape: the very corner is outside it.
        button.resize(button.sizeHint());
        int clicks = 0;
        QObject::connect(&button, &QPushButton::clicked, [&] { ++clicks; });
        // One pixel in along the top edge lies within the rounded corner, outside the hit shape,
        // so the click is not taken.
        QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(1, 0)); // (0, 0) would mean the centre
        EXPECT_EQ(clicks, 0);
        QTest::mouseClick(&button, Qt::LeftButton, {}, button.rect().center());
        EXPECT_EQ(clicks, 1);
    }
}

TEST(GroupedSurface, RoundedSurfaceWithAHairline) {
    test::SkinStoreGuard guard;
    SkinStore::shared().setPreference({Skin::turquoise, AppearanceMode::light, true});
    for (bool dark : {false, true}) {
        const SkinPalette& colours = palette(Skin::turquoise, dark);
        std::unique_ptr<QWidget> top(lookArea(Skin::turquoise, dark));
        top->resize(200, 120);
        auto* card = new GroupedSurface(top.get());
        card->setGeometry(20, 20, 160, 80);
        const QImage image = grabImage(top.get());
        const QColor window = rgb(colours.window), surface = rgb(colours.surface);
        // The card's middle shows the surface colour, with no hairline there.
        EXPECT_TRUE(nearLook(image.pixelColor(100, 60), surface)) << dark;
        // One pixel inside the card's bounds, but outside its radius-9 corner, the window still
        // shows.
        EXPECT_TRUE(nearLook(image.pixelColor(21, 21), window)) << dark; // outside the radius-9 corner
        EXPECT_TRUE(nearLook(image.pixelColor(19, 60), window)) << dark;
        // The edge: half surface under the hairline, accent at 0.14 (light) or 0.16 (dark).
        const QColor edge =
            lookBlend(lookBlend(window, surface, 0.5), rgb(colours.accent), dark ? 0.16 : 0.14);
        EXPECT_TRUE(nearLook(image.pixelColor(100, 20), edge, 3)) << dark;
        EXPECT_TRUE(nearLook(image.pixelColor(20, 60), edge, 3)) << dark;
        // 179 is the card's last column, 20 + 160 - 1.
        EXPECT_TRUE(nearLook(image.pixelColor(179, 60), edge, 3)) << dark;
    }
}

TEST(Symbols, EveryMainRoadSymbolDrawsInItsTint) {
    const QStringList names = Symbols::names();
    const QColor tint(0x2D, 0x64, 0xAE);
    for (const char* name : mainRoadSymbols) {
        ASSERT_TRUE(names.contains(name)) << name;
        const QIcon icon = Symbols::icon(name, tint);
        ASSERT_FALSE(icon.isNull()) << name;
        // Converted to ARGB32 so that pixelColor reads straight colours rather than premultiplied
        // ones.
        const QImage image = icon.pixmap(48, 48).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(48, 48)) << name;
        int solid = 0;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 48; ++x) {
                const QColor c = image.pixelColor(x, y);
                // Pixels below 250 alpha are edge antialiasing, where the tint mixes with
                // transparency. Only solid pixels must be the tint within 1.
                if (c.alpha() < 250) continue;
                ++solid;
                EXPECT_LE(colourDistance(c, tint), 1) << name << " at " << x << "," << y;
            }
        // More than 60 of the 2304 pixels must be solid, so that every symbol draws something
        // visible.
        EXPECT_GT(solid, 60) << name;
        const QImage disabled = icon.pixmap(QSize(48, 48), QIcon::Disabled).toImage();
        // The disabled pixmap's alpha at the centre and near the top, summed, may not exceed the
        // normal one's. The + 1 turns the less-than into at most.
        EXPECT_LT(disabled.pixelColor(24, 24).alpha() + disabled.pixelColor(24, 4).alpha(),
                  image.pixelColor(24, 24).alpha() + image.pixelColor(24, 4).alpha() + 1)
            << name;
    }
    const auto centre = [&](const char* name) {
        return Symbols::icon(name, tint).pixmap(48, 48).toImage().pixelColor(24, 24);
    };
    // The filled circle is opaque at its centre, while the outline leaves the centre empty.
    EXPECT_EQ(centre("circle.fill").alpha(), 255);
    EXPECT_EQ(centre("circle").alpha(), 0);
    // An unknown name gives a null icon, and has() reports it absent.
    EXPECT_TRUE(Symbols::icon("no.such.symbol", tint).isNull());
    EXPECT_FALSE(Symbols::has("no.such.symbol"));
}

// Symbols painted again and again, in turns of colour, size and pixel ratio, must look exactly as one drawn
// afresh from its SVG drawing: the kept pictures must never hand back another size's or colour's.
TEST(Symbols, RepeatedPaintsLookLikeAFreshDrawing) {
    // With fresh false the symbol goes through Symbols::paint. Otherwise the SVG is rendered at
    // ceil(side * ratio) device pixels, e.g. 24 for side 16 at 1.5. SourceIn then fills it with
    // the tint, keeping the drawing's alpha, and the layer is drawn scaled into the target.
    const auto drawn = [](const QString& name, int side, qreal ratio, const QColor& tint, bool fresh) {
        // A 3 px white margin on every side of the target, at the device pixel ratio. Translucent
        // tints and edges composite over the same white in both drawings.
        QImage image(QSize(side + 6, side + 6) * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::white);
        QPainter painter(&image);
        const QRectF target(3, 3, side, side);
        if (!fresh) {
            Symbols::paint(painter, target, name, tint);
            return image;
        }
        const int pixels = static_cast<int>(std::ceil(side * ratio));
        QImage layer(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
        layer.fill(Qt::transparent);
        {
            QPainter p(&layer);
            p.setRenderHint(QPainter::Antialiasing);
            QSvgRenderer svg(QStringLiteral(":/symbols/") + name + QStringLiteral(".svg"));
            svg.render(&p, QRectF(0, 0, pixels, pixels));
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(layer.rect(), tint);
        }
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, layer);
        return image;
    };
    struct Case {
        const char* name;
        int side;
        qreal ratio;
        QColor tint;
    };
    // faint has alpha 0x60, so a translucent tint is compared too.
    const QColor blue(0x2D, 0x64, 0xAE), red(0xC0, 0x30, 0x30), faint(0x20, 0x20, 0x20, 0x60);
    // The first four cases draw one symbol in turn with another colour, ratio or size. A picture
    // kept for one of them would show up in the next.
    const Case cases[] = {
        {"checkmark.circle", 16, 1, blue},          {"checkmark.circle", 16, 1, red},
        {"checkmark.circle", 16, 2, blue},          {"checkmark.circle", 22, 1, blue},
        {"exclamationmark.triangle", 16, 1, faint}, {"play.fill", 16, 1.5, blue},
    };
    // The second round paints every case again, after each has been drawn once already.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.side) + " x" + std::to_string(c.ratio) +
                         " " + c.tint.name(QColor::HexArgb).toStdString() + " round " +
                         std::to_string(round));
            ASSERT_TRUE(Symbols::has(c.name));
            EXPECT_EQ(drawn(c.name, c.side, c.ratio, c.tint, false),
                      drawn(c.name, c.side, c.ratio, c.tint, true));
        }
}

// One sample of the shared look per skin and appearance, kept as pictures for people to look at.
TEST(SharedLook, SamplesOfEverySkinInLightAndDark) {
    test::SkinStoreGuard guard;
    // The application's style, as applyAppearance() sets it, so the standard controls show the skin too.
    QApplication::setStyle(ringedFusionStyle());
    for (Skin skin : allCases<Skin>()) {
        SkinStore::shared().setPreference({skin, AppearanceMode::light, true});
        for (bool dark : {false, true}) {
            const std::string what = std::string(rawValue(skin)) + "-" + lookModeName(dark);
            const SkinPalette& colours = palette(skin, dark);
            std::unique_ptr<QWidget> top(lookArea(skin, dark));
            auto* outer = new QVBoxLayout(top.get());
            outer->setContentsMargins(20, 20, 20, 20);
            auto* card = new GroupedSurface;
            outer->addWidget(card);
            auto* inside = new QVBoxLayout(card);
            inside->setContentsMargins(16, 14, 16, 14);
            auto* title = new QLabel(QString::fromUtf8(displayName(skin).data()) + " — " +
                                     QString::fromUtf8(tagline(skin).data()));
            inside->addWidget(title);
            auto* buttons = new QHBoxLayout;
            auto* regular = new AccentButton("Clean Audio");
            regular->setSymbol("wand.and.stars");
            auto* small = new AccentButton("Export");
            small->setSmall(true);
            auto* off = new AccentButton("Export Video");
            off->setEnabled(false);
            buttons->addWidget(regular);
            buttons->addWidget(small);
            buttons->addWidget(off);
            buttons->addStretch();
            inside->addLayout(buttons);
            auto* grid = new QGridLayout;
            int i = 0;
            std::vector<QLabel*> symbols;
            for (const char* name : mainRoadSymbols) {
                auto* label = new QLabel;
                label->setPixmap(Symbols::icon(name, Palette::accent(top.get())).pixmap(22, 22));
                label->setToolTip(name);
                // Ten symbols to a row: index 13 goes to row 1, column 3.
                grid->addWidget(label, i / 10, i % 10);
                symbols.push_back(label);
                ++i;
            }
            inside->addLayout(grid);
            auto* controls = new QHBoxLayout;
            auto* field = new QLineEdit("Interview take 3");
            auto* check = new QCheckBox("Clean on open");
            check->setChecked(true);
            auto* slider = new QSlider(Qt::Horizontal);
            slider->setValue(65);
            controls->addWidget(field);
            controls->addWidget(check);
            controls->addWidget(slider);
            inside->addLayout(controls);
            // At least 420 wide, and as tall as the layout asks.
            top->resize(top->sizeHint().expandedTo(QSize(420, 0)));
            // The window is never shown, so polishing and activating the layout give the children
            // their geometry before the grab.
            top->ensurePolished();
            top->layout()->activate();

            test::grabTo(top.get(), "skins-" + what);
            const QImage image = grabImage(top.get());
            // (5, 5) lies in the 20 px outer margin, on the window colour.
            EXPECT_TRUE(nearLook(image.pixelColor(5, 5), rgb(colours.window))) << what;
            const QPoint cardInside = card->geometry().topLeft() + QPoint(6, card->height() / 2);
            EXPECT_TRUE(nearLook(image.pixelColor(cardInside), rgb(colours.surface))) << what;
            // The layouts place the buttons inside the card, so fillPoint gives card coordinates
            // that are then mapped to top's.
            EXPECT_TRUE(
                nearLook(image.pixelColor(card->mapTo(top.get(), fillPoint(regular))), rgb(colours.accent)))
                << what;
            // 4 px in from the field's right end, past its short text: the field's base shows the
            // surface colour.
            const QPoint fieldInside =
                field->mapTo(top.get(), QPoint(field->width() - 4, field->height() / 2));
            EXPECT_TRUE(nearLook(image.pixelColor(fieldInside), rgb(colours.surface))) << what;
            // Index 2 of the symbol list is "circle.fill". Its centre is solid accent.
            QLabel* filledCircle = symbols[2];
            const QPoint circleCentre = filledCircle->mapTo(top.get(), filledCircle->rect().center());
            EXPECT_TRUE(nearLook(image.pixelColor(circleCentre), rgb(colours.accent))) << what;
        }
    }
}

TEST(WindowDragArea, TakesLeftPressesOnItsEmptyPartsOnly) {
    QWidget window;
    window.resize(300, 60);
    auto* area = new WindowDragArea(&window);
    area->setGeometry(0, 0, 300, 40);
    auto* tab = new QPushButton("Enhance", area);
    tab->setGeometry(10, 5, 80, 30);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    int tabPresses = 0;
    QObject::connect(tab, &QPushButton::pressed, [&] { ++tabPresses; });

    // The event is set unaccepted before sending, so the result shows only whether the target
    // accepted it.
    auto press = [&](QWidget* target, Qt::MouseButton button) {
        QMouseEvent event(QEvent::MouseButtonPress, QPointF(2, 2), target->mapToGlobal(QPointF(2, 2)), button,
                          button, Qt::NoModifier);
        event.setAccepted(false);
        QApplication::sendEvent(target, &event);
        return event.isAccepted();
    };
    // A left press on the area's empty part is taken, since it may turn into a window move.
    EXPECT_TRUE(press(area, Qt::LeftButton));   // may become a move
    // Right presses are left unaccepted and so go on to the parent window.
    EXPECT_FALSE(press(area, Qt::RightButton)); // goes on to the window
    // A press on a child control reaches the control, not the area.
    QTest::mouseClick(tab, Qt::LeftButton);     // a control inside keeps its press
    EXPECT_EQ(tabPresses, 1);
}

// The window manager is asked for a move only once a held press has gone the drag distance: a click, even
// one whose release comes at once, moves nothing.
TEST(WindowDragArea, MovesTheWindowOnADragNotOnAPress) {
    QWidget window;
    window.resize(300, 60);
    auto* area = new WindowDragArea(&window);
    area->setGeometry(0, 0, 300, 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    int moves = 0;
    QObject::connect(area, &WindowDragArea::systemMoveRequested, [&] { ++moves; });
    // The platform's drag distance. The gestures are set just inside and just past it.
    const int distance = QApplication::startDragDistance();
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, QPointF(at), area->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
        QApplication::sendEvent(area, &event);
    };
    const QPoint start(100, 20);
    struct Gesture {
        const char* what;
        QPoint moveBy; // before the release; (0, 0) sends no move
        bool held;     // the button is still down during the move
        int moves;
    };
    // The tremor stays at distance - 1, the drags go to distance + 2, and the hover moves with no
    // button held, as if the release had gone elsewhere.
    const Gesture gestures[] = {
        {"a click", {0, 0}, true, 0},
        {"a tremor within the drag distance", {distance - 1, 0}, true, 0},
        {"a drag", {distance + 2, 1}, true, 1},
        {"a drag upwards", {0, -(distance + 2)}, true, 1},
        {"a hover after a release the area never saw", {distance + 5, 0}, false, 0},
    };
    for (const Gesture& gesture : gestures) {
        // Reset per gesture so that each one's count stands alone. The same area takes every
        // gesture in turn.
        moves = 0;
        send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
        if (!gesture.moveBy.isNull()) {
            const Qt::MouseButtons held = gesture.held ? Qt::MouseButtons(Qt::LeftButton) : Qt::NoButton;
            // The move is sent twice. A drag that asks for a move must still be counted only once.
            send(QEvent::MouseMove, start + gesture.moveBy, Qt::NoButton, held);
            // Further moves of the same gesture ask nothing more.
            send(QEvent::MouseMove, start + gesture.moveBy, Qt::NoButton, held);
        }
        // The release comes at the end point of the gesture, and then a hover far off must ask
        // nothing.
        send(QEvent::MouseButtonRelease, start + gesture.moveBy, Qt::LeftButton, Qt::NoButton);
        // A move after the release is only a hover.
        send(QEvent::MouseMove, start + QPoint(3 * distance, 0), Qt::NoButton, Qt::NoButton);
        EXPECT_EQ(moves, gesture.moves) << gesture.what;
    }
}
