// What an empty list shows instead of itself: plain texts, the secondary colour in light and dark, and a
// sample of every skin.

#include "AppTestEnvironment.hpp"
#include "Look/EmptyStatePlaceholder.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SymbolMark.hpp"
#include "SkinTestSupport.hpp"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace oskel;

namespace {

int placeholderPixelsNear(const QImage& image, const QColor& colour, int tolerance) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += test::colourDistance(image.pixelColor(x, y), colour) <= tolerance;
    return count;
}

// A window-coloured area with the skin's palette for one appearance, holding `placeholder` at `width`.
std::unique_ptr<QWidget> placeholderArea(Skin skin, bool dark, EmptyStatePlaceholder* placeholder,
                                         int width) {
    auto area = std::make_unique<QWidget>();
    area->setPalette(Palette::qtPalette(skin, dark));
    area->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(area.get());
    column->setContentsMargins(20, 16, 20, 16);
    column->addWidget(placeholder);
    const int height = column->heightForWidth(width);
    area->resize(width, height > 0 ? height : area->sizeHint().height());
    area->ensurePolished();
    column->activate();
    return area;
}

const char* placeholderModeName(bool dark) {
    return dark ? "dark" : "light";
}

} // namespace

// Texts come from file names and the language model: markup is shown as typed.
TEST(EmptyStatePlaceholder, ShowsMarkupLiterally) {
    const QString markup = QStringLiteral("<b>x</b> <img src=\"/etc/passwd\">");
    EmptyStatePlaceholder placeholder("waveform", markup, markup);
    for (QLabel* label : {placeholder.title(), placeholder.description()}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text(), markup);
        // Wide enough for every character of the markup on one line.
        label->setWordWrap(false);
        EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(markup));
    }
}

TEST(EmptyStatePlaceholder, SecondarySymbolAndDescriptionInLightAndDark) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(placeholderModeName(dark));
        auto* placeholder = new EmptyStatePlaceholder("waveform", "Nothing here", "Add a recording.");
        auto top = placeholderArea(Skin::green, dark, placeholder, 360);
        top->show();

        const QColor secondary = Palette::secondary(placeholder);
        EXPECT_EQ(placeholder->symbol()->tint(), secondary);
        // The half-strength text colour as it lands on the window.
        const QColor window = placeholder->palette().color(QPalette::Window);
        const double a = secondary.alphaF();
        const QColor onWindow = QColor::fromRgbF(window.redF() + (secondary.redF() - window.redF()) * a,
                                                 window.greenF() + (secondary.greenF() - window.greenF()) * a,
                                                 window.blueF() + (secondary.blueF() - window.blueF()) * a);
        EXPECT_GT(placeholderPixelsNear(placeholder->symbol()->grab().toImage(), onWindow, 12), 20);
        EXPECT_EQ(placeholder->description()->palette().color(QPalette::WindowText), secondary);
    }
}

// One sample per skin and appearance, kept as pictures for people to look at.
TEST(EmptyStatePlaceholder, SamplesOfEverySkinInLightAndDark) {
    QApplication::setStyle(ringedFusionStyle());
    const SkinPreference before = SkinStore::shared().preference();
    for (Skin skin : allCases<Skin>()) {
        SkinStore::shared().setPreference({skin, AppearanceMode::light, true});
        for (bool dark : {false, true}) {
            auto top = placeholderArea(
                skin, dark,
                new EmptyStatePlaceholder("waveform", "Your queue is empty",
                                          "Add audio or video recordings to clean them together."),
                420);
            top->show();
            const std::string what = std::string(rawValue(skin)) + "-" + placeholderModeName(dark);
            EXPECT_FALSE(test::grabTo(top.get(), "empty-state-" + what).empty()) << what;
        }
    }
    SkinStore::shared().setPreference(before);
}
