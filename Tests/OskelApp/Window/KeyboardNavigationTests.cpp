// The keyboard on the real window: Tab reaches every page button and insight tab, Return and Space press
// the focused one, the arrows walk a row of tabs, and Space plays only where it presses nothing.

#include "Enhance/EnhancePage.hpp"
#include "Insights/InsightsPanel.hpp"
#include "SkinTestSupport.hpp"
#include "Window/AppearanceMenu.hpp"
#include "Window/OskelCommands.hpp"
#include "WindowFixture.hpp"

#include <QTest>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

// The window shown with a playable recording, active, its focus on the content.
struct KeyboardWindow {
    TestApp t;

    KeyboardWindow() {
        EXPECT_TRUE(t.showActiveAt({1366, 768}));
        EXPECT_TRUE(t.openAndWait("/recordings/talk.wav"));
        QApplication::processEvents();
    }
    QWidget* focus() const { return QApplication::focusWidget(); }
    // A press and release of `key` where the focus is, as the window system delivers them.
    void key(int key) {
        QWidget* target = focus() ? focus() : &t.window();
        QTest::keyClick(target, static_cast<Qt::Key>(key));
        QApplication::processEvents();
    }
    InsightsPanel* insights() const {
        auto* page = qobject_cast<EnhancePage*>(t.root().page());
        return page ? qobject_cast<InsightsPanel*>(page->insights()) : nullptr;
    }
};

} // namespace

// From the content, Tab walks the header's page buttons in order and then Appearance; Return and Space
// press the focused one (the page changes, nothing plays); Left and Right walk the row, round at its ends,
// without changing the page. Space plays where the focus is on nothing it presses, and the page buttons show
// a focus ring only while the keyboard has put the focus there.
TEST(KeyboardNavigation, PageButtonsAreReachedAndPressedFromTheKeyboard) {
    KeyboardWindow w;
    using enum WorkspacePage;
    SectionTabs* tabs = w.t.root().tabs();
    ASSERT_EQ(w.focus(), &w.t.root());

    std::vector<QWidget*> reached;
    for (int i = 0; i < 7; ++i) {
        w.key(Qt::Key_Tab);
        reached.push_back(w.focus());
    }
    const std::vector<QWidget*> header{tabs->tab(enhance), tabs->tab(compare), tabs->tab(batch),
                                       tabs->tab(library), tabs->tab(engines), tabs->tab(settings),
                                       tabs->appearanceButton()};
    for (std::size_t i = 0; i < header.size(); ++i)
        EXPECT_EQ(reached[i], header[i]) << i << ": " << focusName(reached[i]);

    // The focus ring shows on the focused button.
    PageTab* compareTab = tabs->tab(compare);
    compareTab->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    const QImage ringed = drawnWithRing(compareTab);
    std::filesystem::create_directories(testOutputFolder() / "screenshots");
    EXPECT_TRUE(std::filesystem::exists(grabTo(&w.t.window(), "screenshots/keyboard-focus-page-button")));
    w.t.root().setFocus();
    QApplication::processEvents();
    EXPECT_NE(drawnWithRing(compareTab), ringed);

    struct Step {
        const char* what;
        int key;
        WorkspacePage focused, page;
    };
    const Step steps[] = {
        {"Return on Settings", Qt::Key_Return, settings, settings},
        {"Left from Settings", Qt::Key_Left, engines, settings},
        {"Space on Audio engines", Qt::Key_Space, engines, engines},
        {"Right to Settings", Qt::Key_Right, settings, engines},
        {"Right round to Enhance", Qt::Key_Right, enhance, engines},
        {"Left round to Settings", Qt::Key_Left, settings, engines},
        {"Right again", Qt::Key_Right, enhance, engines},
        {"Enter on Enhance", Qt::Key_Enter, enhance, enhance},
    };
    tabs->tab(settings)->setFocus(Qt::TabFocusReason);
    for (const Step& step : steps) {
        w.key(step.key);
        EXPECT_EQ(w.focus(), tabs->tab(step.focused)) << step.what << ": " << focusName(w.focus());
        EXPECT_EQ(w.t.model().page(), step.page) << step.what;
        EXPECT_TRUE(tabs->tab(step.page)->isCurrent()) << step.what;
        EXPECT_FALSE(w.t.model().isPlaying()) << step.what;
    }

    // Return on Appearance opens its popover; it closes again.
    tabs->appearanceButton()->setFocus(Qt::TabFocusReason);
    w.key(Qt::Key_Return);
    EXPECT_TRUE(tabs->appearanceButton()->isOpen());
    tabs->appearanceButton()->closePopover();

    // Where Space presses nothing, it plays and pauses; the menu item keeps its shortcut.
    w.t.root().setFocus();
    QApplication::processEvents();
    w.key(Qt::Key_Space);
    EXPECT_TRUE(w.t.model().isPlaying());
    w.key(Qt::Key_Space);
    EXPECT_FALSE(w.t.model().isPlaying());
    EXPECT_EQ(w.t.window().commands()->action(OskelCommands::Item::playPause)->shortcut(),
              QKeySequence(Qt::Key_Space));
}

// Tab stops at each of the six insight tabs in turn; Return, Enter and Space show the focused tab; the
// arrows walk the row (round at its ends) without showing another tab, and the transport keys leave the
// playhead where it was while a tab has the focus.
TEST(KeyboardNavigation, InsightTabsAreReachedAndPressedFromTheKeyboard) {
    KeyboardWindow w;
    using enum InsightTab;
    InsightsPanel* panel = w.insights();
    ASSERT_NE(panel, nullptr);
    w.t.model().setInsightTab(words);
    w.t.model().seekToSeconds(0.5);
    const double position = w.t.model().position();

    const QImage plain = drawnWithRing(panel->tabButton(sounds));
    panel->tabButton(words)->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    for (InsightTab next : {check, sounds, tighten, notes, captions}) {
        w.key(Qt::Key_Tab);
        EXPECT_EQ(w.focus(), panel->tabButton(next)) << rawValue(next) << ": " << focusName(w.focus());
        if (next == sounds) {
            // The focus ring shows on the focused tab.
            EXPECT_NE(drawnWithRing(panel->tabButton(sounds)), plain);
            std::filesystem::create_directories(testOutputFolder() / "screenshots");
            EXPECT_TRUE(
                std::filesystem::exists(grabTo(&w.t.window(), "screenshots/keyboard-focus-insight-tab")));
        }
    }
    EXPECT_EQ(w.t.model().insightTab(), words);

    struct Step {
        const char* what;
        int key;
        InsightTab focused, shown;
    };
    const Step steps[] = {
        {"Return on Captions", Qt::Key_Return, captions, captions},
        {"Right round to Words", Qt::Key_Right, words, captions},
        {"Right to Word check", Qt::Key_Right, check, captions},
        {"Space on Word check", Qt::Key_Space, check, check},
        {"Left to Words", Qt::Key_Left, words, check},
        {"Left round to Captions", Qt::Key_Left, captions, check},
        {"Left to Show notes", Qt::Key_Left, notes, check},
        {"Enter on Show notes", Qt::Key_Enter, notes, notes},
    };
    for (const Step& step : steps) {
        w.key(step.key);
        EXPECT_EQ(w.focus(), panel->tabButton(step.focused)) << step.what << ": " << focusName(w.focus());
        EXPECT_EQ(w.t.model().insightTab(), step.shown) << step.what;
        EXPECT_TRUE(panel->tabButton(step.shown)->isChecked()) << step.what;
        for (InsightTab other : allCases<InsightTab>()) {
            if (other != step.shown) {
                EXPECT_FALSE(panel->tabButton(other)->isChecked()) << step.what;
            }
        }
        EXPECT_DOUBLE_EQ(w.t.model().position(), position) << step.what;
        EXPECT_FALSE(w.t.model().isPlaying()) << step.what;
    }
    // Off the tabs, the arrows step through the recording again.
    w.t.root().setFocus();
    QApplication::processEvents();
    w.key(Qt::Key_Right);
    EXPECT_GT(w.t.model().position(), position);
}
