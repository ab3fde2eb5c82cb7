// Pictures of the Compare page in the window in each phase, wide and at the window's least width, stacked
// when narrower still, in light and dark, with pixel probes of the cards and their waves.

#include "BlindTestDoubles.hpp"
#include "Look/AmbientVoiceWave.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Pages/ComparePage.hpp"
#include "WindowFixture.hpp"

#include <QApplication>
#include <QComboBox>
#include <QLayout>
#include <QTest>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// Compares only red, green and blue, each within tolerance; alpha is ignored.
bool nearOnCard(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Saves the skin preference on construction. On destruction it restores and reapplies it, so later
// tests see the original appearance.
struct CompareAppearanceGuard {
    SkinPreference saved = SkinStore::shared().preference();
    ~CompareAppearanceGuard() {
        SkinStore::shared().setPreference(saved);
        SkinStore::shared().applyAppearance();
    }
    // Changes only the appearance of the saved preference. Processing events afterwards lets
    // widgets take the new palette before they are grabbed.
    void set(bool dark) const {
        SkinPreference p = saved;
        p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(p);
        SkinStore::shared().applyAppearance();
        QApplication::processEvents();
    }
};

// Creates the screenshots-compare folder under the test output folder and returns the name
// prefixed with that folder.
std::string comparePictureName(const std::string& name) {
    fs::create_directories(testOutputFolder() / "screenshots-compare");
    return "screenshots-compare/" + name;
}

// How many pixels of `area` are near the accent: the waves' strokes.
int accentPixels(const QImage& picture, const QRect& area, const QColor& accent) {
    // Counts every pixel of area, with right and bottom inclusive as in QRect, lying within 30 per
    // channel of the accent.
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += nearOnCard(picture.pixelColor(x, y), accent, 30);
    return n;
}

// Leaving for Enhance and returning builds a fresh Compare page, made after the current appearance
// and size are applied.
CompareWorkspace* shownPage(TestApp& t) {
    t.model().setPage(WorkspacePage::enhance);
    t.model().setPage(WorkspacePage::compare);
    QApplication::processEvents();
    return qobject_cast<CompareWorkspace*>(t.root().page());
}

} // namespace

// The steps run in order on one app, each building on the last: nothing open, a file opened,
// cleaning held at a gate, then ready with the position moved. Every step is pictured at two
// sizes, in light and dark.
TEST(ComparePictures, EveryPhaseWideAndNarrowInLightAndDark) {
    CompareAppearanceGuard appearance;
    TestApp t;
    // Shared with the blind services, so the test can hold a clean through cleanGate.
    auto state = std::make_shared<BlindState>();
    t.model().services = blindServices(state);
    ASSERT_TRUE(t.showAt({1120, 800}));

    struct Step {
        const char* name;
        std::function<void()> reach;
    };
    const Step steps[] = {
        {"empty", [] {}},
        {"original",
         [&] {
             t.model().open("interview.wav");
             ASSERT_TRUE(waitFor([&] { return t.model().phase().kind == Phase::Kind::original; }, longWait));
         }},
        {"cleaning",
         [&] {
             // The gate closes before cleanAudio so the job blocks. The wait lasts until a job is
             // waiting at it, which keeps the phase at cleaning while the pictures are taken.
             state->cleanGate.close();
             t.model().cleanAudio();
             ASSERT_TRUE(waitFor([&] { return state->cleanGate.waiting.load() > 0; }, longWait));
         }},
        {"ready",
         [&] {
             // Opening the gate releases the held job. After settling, the position moves to 0.4
             // of the duration, for example 24 seconds of a 60-second recording.
             state->cleanGate.open();
             ASSERT_TRUE(waitFor([&] { return t.model().phase().kind == Phase::Kind::ready; }, longWait));
             ASSERT_TRUE(settleJobs());
             t.model().setPosition(t.model().duration() * 0.4);
         }},
    };
    for (const Step& step : steps) {
        step.reach();
        // 760 is the window's least width, and the cards must still be side by side at both sizes.
        for (const QSize size : {QSize(1120, 800), QSize(760, 640)})
            for (const bool dark : {false, true}) {
                appearance.set(dark);
                ASSERT_TRUE(t.showAt(size));
                CompareWorkspace* page = shownPage(t);
                ASSERT_NE(page, nullptr);
                // For example "compare-ready-760-dark", with "-page" added for the grab of the
                // page alone.
                const std::string name = std::string("compare-") + step.name + "-" +
                                         std::to_string(size.width()) + (dark ? "-dark" : "-light");
                EXPECT_TRUE(fs::exists(grabTo(&t.window(), comparePictureName(name))));
                EXPECT_TRUE(fs::exists(grabTo(page, comparePictureName(name + "-page"))));
                EXPECT_TRUE(page->cards()->isSideBySide()) << name;
                EXPECT_EQ(Palette::isDark(page), dark) << name;

                // Both cards on the surface colour; each wave draws accent strokes inside its frame.
                const QImage picture = page->grab().toImage();
                for (QWidget* card : {static_cast<QWidget*>(page->originalCard()),
                                      static_cast<QWidget*>(page->cleanedCard())}) {
                    // Probes 8 pixels in from the card's right edge and 30 pixels down, mapped
                    // into page coordinates to match the page grab.
                    const QPoint inside = card->mapTo(page, QPoint(card->width() - 8, 30));
                    EXPECT_TRUE(nearOnCard(picture.pixelColor(inside), Palette::surface(page), 4)) << name;
                }
                for (AmbientVoiceWave* wave : {page->originalWave(), page->cleanedWave()}) {
                    const QRect area(wave->mapTo(page, QPoint(0, 0)), wave->size());
                    // Each wave's frame must hold more than 100 accent-coloured pixels.
                    EXPECT_GT(accentPixels(picture, area, Palette::accent(page)), 100) << name;
                }
            }
    }
}

// At 420 wide the cards stack. Index 3 is Custom in the picker's order, and the rig's model has no
// custom settings, so the placeholder shows.
TEST(ComparePictures, StackedAndCustomWithoutSettings) {
    CompareAppearanceGuard appearance;
    BlindRig rig;
    for (const bool dark : {false, true}) {
        appearance.set(dark);
        QWidget host;
        host.resize(420, 1300);
        auto* page = new CompareWorkspace(rig.model(), &host);
        page->setGeometry(0, 0, 420, 1300);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        page->stylePicker()->setCurrentIndex(3);
        emit page->stylePicker()->activated(3);
        QApplication::processEvents();
        // As tall as the page asks at this width, as in the window's column.
        const int height = page->layout()->totalHeightForWidth(420);
        host.resize(420, height);
        page->setGeometry(0, 0, 420, height);
        QApplication::processEvents();
        ASSERT_TRUE(page->needsCustom());
        EXPECT_FALSE(page->cards()->isSideBySide());
        EXPECT_TRUE(fs::exists(grabTo(
            page, comparePictureName(std::string("compare-stacked-custom") + (dark ? "-dark" : "-light")))));
        // The dashed outline shows in the hairline colour at the placeholder's middle left edge.
        const QImage picture = page->grab().toImage();
        QWidget* placeholder = page->placeholder();
        // The middle of the placeholder's left edge. The scan from −4 to +4 covers a dash gap that
        // might fall exactly there, and any pixel off the surface by more than 2 counts as
        // outline.
        const QPoint edge = placeholder->mapTo(page, QPoint(0, placeholder->height() / 2));
        bool dashed = false;
        for (int dy = -4; dy <= 4; ++dy)
            dashed =
                dashed || !nearOnCard(picture.pixelColor(edge + QPoint(0, dy)), Palette::surface(page), 2);
        EXPECT_TRUE(dashed) << dark;
        delete page;
    }
}
