#include "AppTestEnvironment.hpp"
#include "Enhance/EnhanceBars.hpp"
#include "Enhance/EnhancePage.hpp"
#include "Insights/InsightsPanel.hpp"
#include "Look/SkinStore.hpp"
#include "WindowFixture.hpp"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>
#include <sstream>

using namespace oskel;

// The window's Enhance page ends with the insights panel, under the bottom bar; a page made again (after
// a visit to another page) gets a panel of its own.
TEST(EnhanceInsights, ThePanelIsTheLastElementOfTheEnhancePage) {
    test::TestApp app;
    ASSERT_TRUE(app.showAt(QSize(1200, 860)));
    for (int visit = 0; visit < 2; ++visit) {
        SCOPED_TRACE(visit);
        auto* page = qobject_cast<EnhancePage*>(app.root().page());
        ASSERT_NE(page, nullptr);
        auto* panel = qobject_cast<InsightsPanel*>(page->insights());
        ASSERT_NE(panel, nullptr);
        QLayout* stack = page->layout();
        EXPECT_EQ(stack->indexOf(panel), stack->count() - 1);
        EXPECT_GT(stack->indexOf(panel), stack->indexOf(page->bottomBar()));
        EXPECT_TRUE(test::waitFor([&] { return panel->isVisible(); }));
        app.model().setPage(WorkspacePage::settings);
        app.model().setPage(WorkspacePage::enhance);
    }
}

namespace {

// What of `widget` can be seen, in `root`'s coordinates: its rectangle cut by every ancestor's up to `root`.
QRect seenIn(const QWidget* widget, const QWidget* root) {
    QRect seen(widget->mapTo(root, QPoint(0, 0)), widget->size());
    for (const QWidget* up = widget->parentWidget(); up && up != root; up = up->parentWidget())
        seen &= QRect(up->mapTo(root, QPoint(0, 0)), up->size());
    return seen;
}

std::string describe(const QWidget* widget) {
    std::ostringstream out;
    out << widget->metaObject()->className();
    if (!widget->objectName().isEmpty()) out << " " << widget->objectName().toStdString();
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        out << " \"" << label->text().left(40).toStdString() << "\"";
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        out << " \"" << button->text().toStdString() << "\"";
    return out.str();
}

} // namespace

// At small windows (a laptop's 1366 x 768 among them) the Enhance page with a recording and its insights
// keeps every control at its size and scrolls: no two visible controls overlap, and no slider or label is
// lower than it asks to be. With the transcript's tip dismissed, nothing on the page wraps its text at these
// sizes, which is where the page used to be squeezed into the window.
TEST(EnhanceInsights, SmallWindowsScrollThePageInsteadOfSquashingIt) {
    test::TestApp app;
    const QSize sizes[] = {{760, 640}, {900, 700}, {760, 860}, {1366, 768}, {1120, 800}};
    ASSERT_TRUE(app.showAt(sizes[0]));
    ASSERT_TRUE(app.openAndWait("/recordings/talk.wav"));
    {
        test::ScopedArguments capturing({"--capture-workspace", "/tmp/shots"});
        app.model().showCaptureInsights();
    }
    for (const bool tip : {true, false}) {
        if (!tip) {
            auto* shown = app.root().findChild<InsightsTip*>();
            ASSERT_NE(shown, nullptr);
            shown->closeButton()->click();
            QApplication::processEvents();
        }
        for (const QSize size : sizes) {
            SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()) +
                         (tip ? " with the tip" : " without the tip"));
            ASSERT_TRUE(app.showAt(size));
            QApplication::processEvents();
            auto* page = qobject_cast<EnhancePage*>(app.root().page());
            ASSERT_NE(page, nullptr);
            ASSERT_TRUE(test::waitFor([&] { return page->insights() && page->insights()->isVisible(); }));
            const auto* shownTip = app.root().findChild<InsightsTip*>();
            EXPECT_EQ(shownTip && shownTip->isVisible(), tip);

            std::vector<const QWidget*> controls;
            for (const QWidget* w : page->findChildren<QWidget*>()) {
                if (!w->isVisible()) continue;
                if (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
                    qobject_cast<const QComboBox*>(w) || qobject_cast<const QLabel*>(w))
                    controls.push_back(w);
            }
            ASSERT_GT(controls.size(), 20u);
            for (const QWidget* w : controls) {
                if (!qobject_cast<const QAbstractSlider*>(w) && !qobject_cast<const QLabel*>(w)) continue;
                const int wanted =
                    w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->sizeHint().height();
                EXPECT_GE(w->height(), wanted) << describe(w);
            }
            int overlaps = 0;
            for (std::size_t i = 0; i < controls.size(); ++i) {
                const QRect a = seenIn(controls[i], page);
                if (a.isEmpty()) continue;
                for (std::size_t j = i + 1; j < controls.size(); ++j) {
                    if (controls[i]->isAncestorOf(controls[j]) || controls[j]->isAncestorOf(controls[i]))
                        continue;
                    if (!a.intersects(seenIn(controls[j], page))) continue;
                    if (++overlaps <= 5)
                        ADD_FAILURE()
                            << describe(controls[i]) << " and " << describe(controls[j]) << " overlap";
                }
            }
            EXPECT_EQ(overlaps, 0);
            // The page is as tall as it asks to be, and what the window can't hold scrolls.
            const int wanted =
                page->hasHeightForWidth() ? page->heightForWidth(page->width()) : page->sizeHint().height();
            EXPECT_GE(page->height(), wanted);
            EXPECT_GT(app.root().scrollArea()->verticalScrollBar()->maximum(), 0);
        }
    }
}

// The Enhance page with a recording and its insights at small windows and a laptop's, light and dark: what
// the window shows and the whole page.
TEST(EnhanceInsights, PicturesAtSmallWindowsInLightAndDark) {
    const SkinPreference saved = SkinStore::shared().preference();
    test::TestApp app;
    ASSERT_TRUE(app.showAt({760, 640}));
    ASSERT_TRUE(app.openAndWait("/recordings/talk.wav"));
    {
        test::ScopedArguments capturing({"--capture-workspace", "/tmp/shots"});
        app.model().showCaptureInsights();
    }
    std::filesystem::create_directories(test::testOutputFolder() / "screenshots-enhance");
    for (const bool dark : {false, true}) {
        SkinPreference p = saved;
        p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(p);
        SkinStore::shared().applyAppearance();
        for (const QSize size : {QSize(760, 640), QSize(900, 700), QSize(1366, 768)}) {
            ASSERT_TRUE(app.showAt(size));
            QApplication::processEvents();
            const std::string name = "screenshots-enhance/enhance-" + std::to_string(size.width()) + "x" +
                                     std::to_string(size.height()) + (dark ? "-dark" : "-light");
            EXPECT_TRUE(std::filesystem::exists(test::grabTo(&app.window(), name)));
            EXPECT_TRUE(std::filesystem::exists(test::grabTo(app.root().page(), name + "-page")));
        }
    }
    SkinStore::shared().setPreference(saved);
    SkinStore::shared().applyAppearance();
}

// Scrolled down to the insights at a laptop's window, the page stays where the user left it while they
// switch from tab to tab, with the mouse or the keyboard.
TEST(EnhanceInsights, SwitchingTabsKeepsThePageWhereItWasScrolled) {
    test::TestApp app;
    ASSERT_TRUE(app.showAt({1366, 768}));
    ASSERT_TRUE(app.openAndWait("/recordings/talk.wav"));
    {
        test::ScopedArguments capturing({"--capture-workspace", "/tmp/shots"});
        app.model().showCaptureInsights();
    }
    QApplication::processEvents();
    auto* page = qobject_cast<EnhancePage*>(app.root().page());
    ASSERT_NE(page, nullptr);
    auto* panel = qobject_cast<InsightsPanel*>(page->insights());
    ASSERT_NE(panel, nullptr);
    QScrollBar* bar = app.root().scrollArea()->verticalScrollBar();
    const auto settle = [] {
        for (int round = 0; round < 10; ++round)
            QApplication::processEvents();
    };
    const InsightTab order[] = {InsightTab::check,   InsightTab::sounds,   InsightTab::tighten,
                                InsightTab::notes,   InsightTab::captions, InsightTab::words,
                                InsightTab::tighten, InsightTab::check};
    for (const bool keyboard : {false, true}) {
        for (const InsightTab tab : order) {
            SCOPED_TRACE(std::string(rawValue(tab)) + (keyboard ? " from the keyboard" : " with the mouse"));
            // The tab strip a little below the top of the window.
            const int strip =
                panel->tabButton(tab)->mapTo(app.root().scrollArea()->widget(), QPoint(0, 0)).y();
            bar->setValue(strip - 120);
            settle();
            const int scrolled = bar->value();
            ASSERT_GT(scrolled, 0);
            if (keyboard) {
                panel->tabButton(tab)->setFocus(Qt::TabFocusReason);
                QTest::keyClick(panel->tabButton(tab), Qt::Key_Space);
            } else {
                QTest::mouseClick(panel->tabButton(tab), Qt::LeftButton);
            }
            ASSERT_EQ(app.model().insightTab(), tab);
            EXPECT_EQ(bar->value(), scrolled);
            settle();
            EXPECT_EQ(bar->value(), scrolled);
        }
    }
}
