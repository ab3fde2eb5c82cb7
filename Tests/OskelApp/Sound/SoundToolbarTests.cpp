/*
 * Checks the sound panel's toolbar inside a PanelHost whose model comes from a test Storage: the
 * position readout, which zoom buttons are usable, accessible names and sizes, the compact layout,
 * the cleaned swatch and the stored view choice. Each test shows a ToolbarFixture, drives the
 * toolbar by setting the model or clicking its buttons, and reads the widgets or the model back.
 */
#include "SoundViewFixture.hpp"

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

// Members are built in declaration order, so storage exists before it makes the model and the
// model before the host takes it by reference; the host is destroyed first.
struct ToolbarFixture {
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    PanelHost host;

    // compact goes to PanelHost as its third argument; the host is shown and exposed so that
    // widths and size hints read later come from a laid-out window.
    explicit ToolbarFixture(bool compact = false) : host(*model, false, compact) {
        host.resize(1000, 300);
        host.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
    }
    SoundToolbar& toolbar() { return *host.toolbar; }

    // Reads the readout through its accessible interface, checking on every call that the name
    // stays the same; the result is the Value, such as 01:15.45 / 03:20.00.
    std::string readout() {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(toolbar().readout());
        EXPECT_EQ(face->text(QAccessible::Name).toStdString(), "Playback position");
        return face->text(QAccessible::Value).toStdString();
    }
    // A length, a timeline spanning all of it and the original phase, which the readout and zoom
    // checks start from.
    void setRecording(double duration) {
        model->setDuration(duration);
        model->setTimeline(SoundTimeline(duration));
        model->setPhase(Phase::original());
    }
};

} // namespace

TEST(SoundToolbar, ReadoutShowsThePrecisePositionOverTheLength) {
    ToolbarFixture f;
    EXPECT_EQ(f.readout(), "00:00.00 / 00:00.00");
    EXPECT_FALSE(f.toolbar().zoomGroup()->isEnabled()) << "no recording";
    EXPECT_FALSE(f.toolbar().zoomInButton()->isEnabled());

    f.setRecording(200);
    // 75.456 s shows as 01:15.45, so the hundredths are cut, not rounded to .46.
    f.model->setPosition(75.456);
    EXPECT_EQ(f.readout(), "01:15.45 / 03:20.00");
    EXPECT_TRUE(f.toolbar().zoomGroup()->isEnabled());

    // At 3725.5 s (1 h, 2 min, 5.5 s) the length gains an hour field, 1:02:05.50, while the
    // position keeps its minutes form.
    f.setRecording(3725.5);
    EXPECT_EQ(f.readout(), "01:15.45 / 1:02:05.50");
    // Wide enough for the hour reading in both sizes.
    for (bool compact : {false, true}) {
        f.toolbar().setCompact(compact);
        QApplication::processEvents();
        EXPECT_GE(f.toolbar().readout()->width(), f.toolbar().readout()->sizeHint().width()) << compact;
    }
}

TEST(SoundToolbar, ZoomButtonsFollowTheVisibleWindow) {
    ToolbarFixture f;
    struct Case {
        const char* what;
        double duration, start, span;
        bool out, in, whole;
    };
    // Zoom out and whole are usable only when the span is shorter than the duration; zoom in is
    // off for the whole 1.5 s recording and at a 2 s span.
    const Case cases[] = {
        {"whole 200 s", 200, 0, 200, false, true, false},
        {"whole 1.5 s", 1.5, 0, 1.5, false, false, false},
        {"2 s of 200 s", 200, 50, 2, true, false, true},
        {"20 s of 200 s", 200, 50, 20, true, true, true},
    };
    for (const auto& c : cases) {
        f.model->setDuration(c.duration);
        SoundTimeline t(c.duration);
        t.start = c.start;
        t.span = c.span;
        f.model->setTimeline(t);
        EXPECT_EQ(f.toolbar().zoomOutButton()->isEnabled(), c.out) << c.what;
        EXPECT_EQ(f.toolbar().zoomInButton()->isEnabled(), c.in) << c.what;
        EXPECT_EQ(f.toolbar().wholeButton()->isEnabled(), c.whole) << c.what;
    }

    f.setRecording(200);
    // From the whole 200 s, zoom in halves the span to 100 s and the whole button restores 200 s.
    QTest::mouseClick(f.toolbar().zoomInButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(f.model->timeline().span, 100);
    QTest::mouseClick(f.toolbar().wholeButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(f.model->timeline().span, 200);
}

TEST(SoundToolbar, ButtonsAndPickerAreNamedForAccessibility) {
    ToolbarFixture f;
    struct Case {
        QToolButton* button;
        const char* name;
    };
    const Case cases[] = {{f.toolbar().zoomOutButton(), "Zoom out"},
                          {f.toolbar().zoomInButton(), "Zoom in"},
                          {f.toolbar().wholeButton(), "Show the whole recording"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.button->toolTip().toStdString(), c.name);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(c.button)->text(QAccessible::Name).toStdString(), c.name);
        EXPECT_EQ(c.button->size(), QSize(24, 22)) << c.name;
        EXPECT_FALSE(c.button->icon().isNull()) << c.name;
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(f.toolbar().picker())->text(QAccessible::Name).toStdString(),
              "View");
    EXPECT_EQ(f.toolbar().picker()->waveformButton()->text().toStdString(), "Waveform");
    EXPECT_EQ(f.toolbar().picker()->analysisButton()->text().toStdString(), "Analysis");
}

TEST(SoundToolbar, CompactHidesTheLegendAndShrinksPickerAndReadout) {
    ToolbarFixture wide(false), compact(true);
    for (auto* f : {&wide, &compact})
        f->setRecording(200);
    // Compact narrows the picker from 172 to 150 px, hides the legend and shrinks the readout's
    // hint both ways.
    EXPECT_EQ(wide.toolbar().picker()->width(), 172);
    EXPECT_EQ(compact.toolbar().picker()->width(), 150);
    EXPECT_FALSE(wide.toolbar().legend()->isHidden());
    EXPECT_TRUE(compact.toolbar().legend()->isHidden());
    EXPECT_LT(compact.toolbar().readout()->sizeHint().height(), wide.toolbar().readout()->sizeHint().height());
    EXPECT_LT(compact.toolbar().readout()->sizeHint().width(), wide.toolbar().readout()->sizeHint().width());
}

TEST(SoundToolbar, CleanedSwatchIsFaintUntilTheSoundIsCleaned) {
    SkinScope skin(Skin::wisteria);
    ToolbarFixture f;
    // Counts pixels in the legend's three middle rows within 3 of the accent laid over the window
    // colour at the given opacity; the swatch's own opacity yields at least 10, the other fewer
    // than 3.
    auto swatchPixels = [&](double opacity) {
        const QImage image = f.toolbar().legend()->grab().toImage();
        const QColor background = f.host.palette().color(QPalette::Window);
        const QColor expected = over(background, SoundLook::accent(), opacity);
        int count = 0;
        const int mid = image.height() / 2;
        for (int y = mid - 1; y <= mid + 1; ++y)
            for (int x = 0; x < image.width(); ++x)
                count += colourNear(image.pixelColor(x, y), expected, 3) ? 1 : 0;
        return count;
    };
    EXPECT_GE(swatchPixels(0.4), 10);
    EXPECT_LT(swatchPixels(1), 3);
    f.model->setIsCleaned(true);
    EXPECT_GE(swatchPixels(1), 10);
    EXPECT_LT(swatchPixels(0.4), 3);
}

TEST(SoundToolbar, ChoosingAnalysisStoresThePreferenceAndSplitsTheCanvas) {
    ToolbarFixture f;
    f.setRecording(30);
    EXPECT_FALSE(f.host.band->canvas->lanes().spectrogram);
    const QSize waveformLegend = f.toolbar().legend()->sizeHint();
    // One click changes the model's view, checks only that segment, writes the choice to the
    // defaults as the string analysis and adds a spectrogram lane.
    QTest::mouseClick(f.toolbar().picker()->analysisButton(), Qt::LeftButton);
    EXPECT_EQ(f.model->soundView(), SoundViewMode::analysis);
    EXPECT_TRUE(f.toolbar().picker()->analysisButton()->isChecked());
    EXPECT_FALSE(f.toolbar().picker()->waveformButton()->isChecked());
    EXPECT_EQ(f.storage.defaults->written().at("Vantor.enhance.soundView.v1"), PrefValue(std::string("analysis")));
    EXPECT_TRUE(f.host.band->canvas->lanes().spectrogram);
    EXPECT_NE(f.toolbar().legend()->sizeHint(), waveformLegend) << "the legend shows the ramp";

    // The model's own change shows in the picker.
    f.model->setSoundView(SoundViewMode::waveform);
    // The picker also follows a change made on the model alone.
    EXPECT_TRUE(f.toolbar().picker()->waveformButton()->isChecked());
}
