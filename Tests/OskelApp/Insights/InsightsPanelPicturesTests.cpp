/*
 * Shows the insights panel with the demonstration content on the Word check tab, for the first and
 * last skins, each in light and dark, and saves a picture of each. It then reads pixels from a
 * single grab to check the colours. The selected tab's fill must be the accent over the surface,
 * and each badge must be a blend over the fill beneath it. An unselected tab must have no fill,
 * and the news dots must be in the accent. The colour checks allow small distance tolerances for
 * antialiasing and blending.
 */
#include "AppTestEnvironment.hpp"
#include "InsightTestModels.hpp"
#include "Insights/InsightsPanel.hpp"
#include "InsightsPanelHost.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "ModelTestDoubles.hpp"
#include "SkinTestSupport.hpp"

#include <QApplication>
#include <gtest/gtest.h>
#include <memory>

using namespace oskel;

namespace {

using oskel::test::colourDistance;
using oskel::test::layered;

} // namespace

// The panel with the workspace capture's demonstration content on the Word check tab, per skin and
// appearance, kept as pictures; probes of the selected tab's fill, a news dot and a badge.
TEST(InsightsPanelPictures, DemonstrationInTwoSkinsLightAndDark) {
    QApplication::setStyle(ringedFusionStyle());
    const SkinPreference before = SkinStore::shared().preference();
    const auto skins = allCases<Skin>();
    // Only the two ends of the skin list are covered, not every skin.
    for (Skin skin : {skins.front(), skins.back()}) {
        SkinStore::shared().setPreference({skin, AppearanceMode::light, true});
        for (bool dark : {false, true}) {
            const std::string what = std::string(rawValue(skin)) + "-" + (dark ? "dark" : "light");
            SCOPED_TRACE(what);
            test::FakeModel m;
            m->setInsightTab(InsightTab::check);
            // Insights are cleared before the demonstration data for a 13.2-second recording is
            // set, and the timeline is given the same duration.
            m->resetInsights();
            test::showDemonstration(*m.model, 13.2);
            m->setTimeline(SoundTimeline(13.2));

            test::InsightsPanelHost host(*m.model, skin, dark);
            InsightsPanel* panel = host.panel;
            // Processing events lets layout and pending updates finish before the grab.
            QApplication::processEvents();
            EXPECT_FALSE(test::grabTo(panel, "insights-panel-" + what).empty());

            const QImage image = panel->grab().toImage();
            // Maps a point in a tab button to panel coordinates and reads that pixel from the one
            // panel image.
            auto at = [&](QWidget* w, QPointF p) { return image.pixelColor(w->mapTo(panel, p.toPoint())); };
            const QColor surface = Palette::surface(panel);
            const QColor accent = Palette::accent(panel);
            InsightTabButton* check = panel->tabButton(InsightTab::check);
            ASSERT_TRUE(check->isChecked());
            const QColor selected = layered(surface, accent, 0.12);
            // Three pixels in from the left at mid-height lies inside the fill but away from the
            // label and the badge.
            EXPECT_LE(colourDistance(at(check, QPointF(3, check->height() / 2.0)), selected), 6);
            // The selected tab's badge: accent at 0.18 over the selected fill.
            ASSERT_EQ(check->badge(), std::optional<int>(1));
            const QRectF badge = check->badgeRect();
            // The sample is two pixels inside the badge's left edge at its vertical centre, which
            // stays inside the badge's shape.
            EXPECT_LE(colourDistance(at(check, QPointF(badge.left() + 2, badge.center().y())),
                                     layered(selected, accent, 0.18)),
                      6);
            // Another tab's badge: the text colour at 0.07 over the surface.
            InsightTabButton* tighten = panel->tabButton(InsightTab::tighten);
            // The demonstration's Tighten suggestions give that tab a badge too.
            ASSERT_TRUE(tighten->badge().has_value());
            const QRectF other = tighten->badgeRect();
            const QColor text = Palette::text(tighten);
            EXPECT_LE(colourDistance(at(tighten, QPointF(other.left() + 2, other.center().y())),
                                     layered(surface, text, 0.07)),
                      6);
            // A tighter tolerance here: an unselected tab must show the bare surface.
            EXPECT_LE(colourDistance(at(tighten, QPointF(3, tighten->height() / 2.0)), surface),
                      3); // no fill
            // News dots on Words, Show notes and Captions, in the accent.
            for (InsightTab tab : {InsightTab::words, InsightTab::notes, InsightTab::captions}) {
                InsightTabButton* button = panel->tabButton(tab);
                ASSERT_TRUE(button->hasNewsDot());
                EXPECT_LE(colourDistance(at(button, button->dotRect().center()), accent), 8);
            }
            // The selected tab does not show a news dot.
            EXPECT_FALSE(panel->tabButton(InsightTab::check)->hasNewsDot());
        }
    }
    SkinStore::shared().setPreference(before);
}
