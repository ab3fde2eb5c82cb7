/*
 * Tests InsightNote, a text label that can show a busy spinner or a warning mark. The spinner
 * takes priority over the warning, whether the flags are set in the constructor or later through
 * the setters. The spinner turns only while it is shown, and the text is always treated as plain
 * text. The note wraps through height-for-width with a 12-pixel font, and the warning is orange in
 * both appearances. Helpers build a window-coloured area for a skin and size it to its layout; the
 * last test saves a sample picture for every skin in light and dark.
 */
#include "AppTestEnvironment.hpp"
#include "Insights/InsightNote.hpp"
#include "Look/BusySpinner.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/Symbols.hpp"
#include "SkinTestSupport.hpp"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace oskel;

namespace {

using oskel::test::colourDistance;

// Scans every pixel and counts those within `tolerance` of `colour` by colourDistance, so the
// count grows with the size of the grab.
int widgetPixelsNear(const QImage& image, const QColor& colour, int tolerance = 6) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += colourDistance(image.pixelColor(x, y), colour) <= tolerance;
    return count;
}

// A window-coloured area with the skin's palette for one appearance.
std::unique_ptr<QWidget> widgetArea(Skin skin, bool dark) {
    auto area = std::make_unique<QWidget>();
    area->setPalette(Palette::qtPalette(skin, dark));
    // Without auto-fill the grab would not show the palette's window colour behind the notes.
    area->setAutoFillBackground(true);
    return area;
}

void layOut(QWidget* top, int width) {
    // A QLayout returns -1 from heightForWidth when nothing in it depends on width, so a
    // non-positive result falls back to the size hint's height.
    top->resize(width, top->layout()->heightForWidth(width) > 0 ? top->layout()->heightForWidth(width)
                                                                : top->sizeHint().height());
    // Polish first so the style and fonts are applied, then activate the layout so the children
    // have their geometry before a grab.
    top->ensurePolished();
    top->layout()->activate();
}

const char* widgetModeName(bool dark) {
    return dark ? "dark" : "light";
}

} // namespace

TEST(InsightNote, TheSpinnerWinsOverTheWarning) {
    struct Case {
        bool working, warning;
        bool spinner, mark;
    };
    // Each row is working, warning, expected spinner, expected mark. The last row is the tie: the
    // spinner shows and the mark stays hidden.
    const Case cases[] = {{false, false, false, false},
                          {true, false, true, false},
                          {false, true, false, true},
                          {true, true, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.working) + " " + std::to_string(c.warning));
        InsightNote note("Listening…", c.working, c.warning);
        EXPECT_EQ(note.spinner()->isVisibleTo(&note), c.spinner);
        EXPECT_EQ(note.warningMark()->isVisibleTo(&note), c.mark);
        // The same through the setters, from the opposite state, as a card updates its note in place.
        InsightNote updated("Listening…", !c.working, !c.warning);
        updated.setWorking(c.working);
        updated.setWarning(c.warning);
        EXPECT_EQ(updated.spinner()->isVisibleTo(&updated), c.spinner);
        EXPECT_EQ(updated.warningMark()->isVisibleTo(&updated), c.mark);
    }
    // The triangle symbol's name must be present in Symbols.
    EXPECT_TRUE(Symbols::has("exclamationmark.triangle"));
}

TEST(InsightNote, ASpinnerNotShownDoesNotTurn) {
    auto top = std::make_unique<QWidget>();
    // The note is parented to top, which owns and deletes it.
    auto* note = new InsightNote("Working", true, false, top.get());
    // top has not been shown yet, so the note is not visible and the spinner does not turn even
    // though working is true.
    EXPECT_FALSE(note->spinner()->isSpinning());
    top->show();
    EXPECT_TRUE(note->spinner()->isSpinning());
    // setWorking(false) must stop the spinner, not just hide it.
    note->setWorking(false);
    EXPECT_FALSE(note->spinner()->isSpinning());
}

// Texts come from file names and the language model: markup is shown as typed.
TEST(InsightNote, ShowsMarkupLiterally) {
    // Bold and image tags that a rich-text label would render or load rather than show as
    // characters.
    const QString markup = QStringLiteral("<b>x</b> <img src=\"/etc/passwd\">");
    InsightNote note(markup);
    QLabel* label = note.label();
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), markup);
    // Wide enough for every character of the markup on one line.
    label->setWordWrap(false);
    // If the tags were rendered away, the label's width would fall short of the advance of the
    // full literal text.
    EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(markup));
    // The setter must keep PlainText as well, not just the constructor.
    note.setText("<i>y</i>");
    EXPECT_EQ(note.text(), "<i>y</i>");
    EXPECT_EQ(note.label()->textFormat(), Qt::PlainText);
}

TEST(InsightNote, WrapsToItsWidth) {
    // Four repeats give text that takes more lines at 200 pixels than at 900.
    const QString text = QString("The language model did not answer in time. ").repeated(4);
    InsightNote note(text, false, true);
    ASSERT_TRUE(note.hasHeightForWidth());
    EXPECT_GT(note.heightForWidth(200), note.heightForWidth(900));
    EXPECT_EQ(note.label()->font().pixelSize(), 12);
}

TEST(InsightNote, WarningOrangeInLightAndDark) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(widgetModeName(dark));
        auto top = widgetArea(Skin::green, dark);
        auto* column = new QVBoxLayout(top.get());
        // A note with only the warning set next to one with both flags set, so the two results can
        // be compared.
        auto* warning = new InsightNote("Couldn't label the sounds.", false, true);
        auto* both = new InsightNote("Listening…", true, true);
        column->addWidget(warning);
        column->addWidget(both);
        layOut(top.get(), 360);
        top->show();

        const QColor orange = Palette::warningText(warning);
        EXPECT_EQ(warning->warningMark()->tint(), orange);
        // With a loose tolerance of 40, more than 8 orange pixels show that the warning is painted
        // in that colour.
        EXPECT_GT(widgetPixelsNear(warning->grab().toImage(), orange, 40), 8);
        // The note with both flags set shows the spinner instead of the mark, so none of its
        // pixels are near orange.
        EXPECT_EQ(widgetPixelsNear(both->grab().toImage(), orange, 40), 0); // the spinner instead
    }
}

// One sample of the notes per skin and appearance, kept as pictures for people to look at.
TEST(InsightNote, SamplesOfEverySkinInLightAndDark) {
    // The shared store is changed below, so the current preference is saved and put back at the
    // end; SkinStore is shared by every test.
    QApplication::setStyle(ringedFusionStyle());
    const SkinPreference before = SkinStore::shared().preference();
    for (Skin skin : allCases<Skin>()) {
        // The store is always set to light; dark comes only from the palette widgetArea applies.
        SkinStore::shared().setPreference({skin, AppearanceMode::light, true});
        for (bool dark : {false, true}) {
            auto top = widgetArea(skin, dark);
            auto* column = new QVBoxLayout(top.get());
            column->setContentsMargins(20, 16, 20, 16);
            column->setSpacing(10);
            column->addWidget(new InsightNote("Writing down what's said…", true, false));
            column->addWidget(new InsightNote(
                "Speech recognition isn't available for this language on this computer. The transcript stays "
                "empty until a speech model is installed.",
                false, true));
            column->addWidget(new InsightNote("Open a recording to see what Vantor hears.", false, false));
            layOut(top.get(), 420);
            top->show();
            // The picture name is the skin's raw value and the mode, such as the skin followed by
            // "-dark".
            const std::string what = std::string(rawValue(skin)) + "-" + widgetModeName(dark);
            EXPECT_FALSE(test::grabTo(top.get(), "insight-notes-" + what).empty()) << what;
        }
    }
    SkinStore::shared().setPreference(before);
}
