// Pictures of the Recent and Audio engines pages in the window, light and dark, with pixel probes.

#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Pages/EnginesPage.hpp"
#include "Pages/RecentPage.hpp"
#include "WindowFixture.hpp"

#include <QApplication>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// Compares only red, green and blue, ignoring alpha, each channel within `tolerance`; for example
// (100, 50, 50) and (104, 46, 50) match at the default 4 but not at 3.
bool nearOnPicture(QColor a, QColor b, int tolerance = 4) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Captures the shared skin preference when constructed and re-stores and applies it when
// destroyed, so a case that flips light and dark leaves the store as it found it.
struct AppearanceGuard {
    SkinPreference saved = SkinStore::shared().preference();
    ~AppearanceGuard() {
        SkinStore::shared().setPreference(saved);
        SkinStore::shared().applyAppearance();
    }
    // Changes only the appearance of the saved preference, keeping its other fields, then
    // processes events so widgets repaint in the new palette before anything is grabbed.
    void set(bool dark) const {
        SkinPreference p = saved;
        p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(p);
        SkinStore::shared().applyAppearance();
        QApplication::processEvents();
    }
};

// Whether any pixel of `area` (in the picture) is near `colour`.
bool shows(const QImage& picture, const QRect& area, const QColor& colour, int tolerance = 8) {
    // Walks the rectangle inclusively, row by row, and returns at the first near pixel; an empty
    // rectangle never enters the loop and gives false.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (nearOnPicture(picture.pixelColor(x, y), colour, tolerance)) return true;
    return false;
}

// The pictures' own folder under the test output.
std::string pictureName(const std::string& name) {
    // The folder is created before its relative name is handed to grabTo; create_directories
    // leaves an existing folder as it is.
    fs::create_directories(testOutputFolder() / "screenshots-pages");
    return "screenshots-pages/" + name;
}

} // namespace

TEST(PagePictures, AudioEnginesWithAndWithoutProInLightAndDark) {
    AppearanceGuard appearance;
    TestApp t;
    // Held in a shared pointer so the lambda installed below reads the current value each time the
    // loop flips it.
    auto pro = std::make_shared<bool>(true);
    t.model().services.proAvailable = [pro] { return *pro; };
    t.model().services.voiceIsolationAvailable = [] { return true; };
    ASSERT_TRUE(t.showAt({1120, 1000}));
    for (const bool dark : {false, true}) {
        appearance.set(dark);
        for (const bool installed : {true, false}) {
            *pro = installed;
            const std::string name =
                std::string("engines-") + (installed ? "pro" : "no-pro") + (dark ? "-dark" : "-light");
            // Leaving and returning to the engines page makes the window show that page again
            // under the current Pro availability and appearance.
            t.model().setPage(WorkspacePage::library);
            t.model().setPage(WorkspacePage::engines);
            QApplication::processEvents();
            auto* page = qobject_cast<EngineWorkspace*>(t.root().page());
            ASSERT_NE(page, nullptr);
            // The root is grabbed into memory for the pixel probes, while the whole window is also
            // saved to a file for viewing.
            const QImage picture = t.root().grab().toImage();
            EXPECT_TRUE(fs::exists(grabTo(&t.window(), pictureName(name))));
            EXPECT_EQ(Palette::isDark(page), dark) << name;

            // Every card is drawn on the surface colour, inside its outline.
            for (EngineCard* card : page->cards()) {
                // Probes 6 px in from the card's right edge at half its height, then maps that
                // point into root coordinates so it indexes the grabbed picture.
                const QPoint inside = card->mapTo(&t.root(), QPoint(card->width() - 6, card->height() / 2));
                EXPECT_TRUE(nearOnPicture(picture.pixelColor(inside), Palette::surface(page))) << name;
                // The card's bottom edge, in root coordinates, must not pass the picture's height,
                // so no card runs off the bottom of the page.
                EXPECT_LE(card->mapTo(&t.root(), QPoint(0, card->height())).y(), picture.height()) << name;
            }
            // The badge shows its accent text only with Pro installed.
            if (EngineBadge* badge = page->card(CleanupEngine::pro)->badge()) {
                const QRect area(badge->mapTo(&t.root(), QPoint(0, 0)), badge->size());
                // The wide tolerance of 40 lets anti-aliased text, where accent and background
                // mix, still count as accent.
                EXPECT_TRUE(shows(picture, area, Palette::accent(page), 40)) << name;
            } else {
                EXPECT_FALSE(installed) << name;
            }
            // The descriptions are secondary: lighter than the text in light, darker in dark.
            QLabel* description = page->card(CleanupEngine::clean)->description();
            const QColor written = description->palette().color(QPalette::WindowText);
            // Lightness runs from 0 to 255, so above 128 counts as light text, which is expected
            // exactly when the page is dark.
            EXPECT_EQ(written.lightness() > 128, dark) << name;
        }
    }
}

TEST(PagePictures, RecentWithEntriesAndEmptyInLightAndDark) {
    AppearanceGuard appearance;
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    for (const bool dark : {false, true}) {
        appearance.set(dark);
        for (const bool empty : {false, true}) {
            if (empty) {
                // An empty list sends the page down its placeholder branch further on.
                t.model().setSessions({});
            } else {
                std::vector<SavedSession> list;
                const char* names[] = {"Episode 42 – interview with the harbour master.wav", "voice memo.m4a",
                                       "Street recording, very windy, take three of the long walk along the "
                                       "river at dusk with the new microphone.wav"};
                const SoundSettings settings[] = {SoundSettings::studio, SoundSettings::natural,
                                                  SoundSettings::light};
                for (int i = 0; i < 3; ++i) {
                    // An empty bookmark is enough because only the name, settings and date are
                    // drawn; the names mix a long line and a non-ASCII dash.
                    auto entry = SavedSession::make({}, names[i], settings[i]);
                    // Each entry is 3 × 86400 seconds older than the one before, so the three rows
                    // carry different date lines.
                    entry.modified = Date::fromUnixSeconds(1718000000 - 86400.0 * 3 * i);
                    list.push_back(entry);
                }
                t.model().setSessions(list);
            }
            const std::string name =
                std::string("recent-") + (empty ? "empty" : "list") + (dark ? "-dark" : "-light");
            // Leaving for Enhance and coming back makes the library page show again with the new
            // list and appearance.
            t.model().setPage(WorkspacePage::enhance);
            t.model().setPage(WorkspacePage::library);
            QApplication::processEvents();
            auto* page = qobject_cast<LibraryWorkspace*>(t.root().page());
            ASSERT_NE(page, nullptr);
            const QImage picture = t.root().grab().toImage();
            EXPECT_TRUE(fs::exists(grabTo(&t.window(), pictureName(name))));
            EXPECT_EQ(Palette::isDark(page), dark) << name;
            if (empty) {
                ASSERT_NE(page->placeholder(), nullptr);
                // An empty page has no rows to probe, so the loop moves on once the placeholder is
                // confirmed.
                continue;
            }
            // Each row's waveform mark in the accent, and the card's surface right of the buttons.
            for (RecentRow* row : page->rows()) {
                // The probed band starts 17 px in from the row's top-left and is 18 px wide and 34
                // px shorter than the row; a 70 px row gives a 36 px band.
                const QRect mark(row->mapTo(&t.root(), QPoint(17, 17)), QSize(18, row->height() - 34));
                EXPECT_TRUE(shows(picture, mark, Palette::accent(page), 40)) << name;
                const QPoint edge = row->mapTo(&t.root(), QPoint(row->width() - 6, 6));
                // Near the row's top-right corner, past its buttons, only the card's surface
                // should show.
                EXPECT_TRUE(nearOnPicture(picture.pixelColor(edge), Palette::surface(page))) << name;
                // The open button's right edge must not pass the remove button's left edge, so the
                // two buttons never overlap.
                EXPECT_LE(row->openButton()->mapTo(&t.root(), QPoint(row->openButton()->width(), 0)).x(),
                          row->removeButton()->mapTo(&t.root(), QPoint(0, 0)).x())
                    << name;
            }
        }
    }
}
