// Keyboard focus on the real window as a mouse user and a keyboard user meet it: a click on any kind of
// control leaves Space to play, Tab still reaches and presses each of them with a ring that only the
// keyboard brings, a control that goes away hands the focus to the content, and a page opens at its top.

#include "Enhance/EnhancePage.hpp"
#include "Enhance/SoundInspector.hpp"
#include "Insights/InsightsPanel.hpp"
#include "Look/RowTab.hpp"
#include "Look/SkinStore.hpp"
#include "SkinTestSupport.hpp"
#include "Sound/SoundToolbar.hpp"
#include "Sound/TransportStrip.hpp"
#include "Window/SectionTabs.hpp"
#include "WindowFixture.hpp"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

// The window with a cleaned 20 s recording (so a loop fits and both sides of the A/B switch take a
// press) in the Analysis view, active, its focus on the content.
struct FocusWindow {
    TestApp t;

    explicit FocusWindow(QSize size = {1120, 800}) {
        t.readAndCleanAtOnce(20);
        EXPECT_TRUE(t.showActiveAt(size));
        EXPECT_TRUE(t.openAndWait("/recordings/talk.wav"));
        t.model().cleanAudio();
        EXPECT_TRUE(waitFor([&] { return t.model().phase().kind == Phase::Kind::ready; }));
        t.model().setSoundView(SoundViewMode::analysis);
        settle();
        EXPECT_EQ(focus(), &t.root());
    }
    static void settle() {
        for (int round = 0; round < 5; ++round)
            QApplication::processEvents();
    }
    static QWidget* focus() { return QApplication::focusWidget(); }
    // The window's content: the root view, or the page column a click on the page focuses.
    bool focusOnContent() const { return focus() == &t.root() || focus() == t.root().scrollArea(); }
    // A key as the window system delivers it: to the window, which hands it to its focus, shortcuts first.
    void key(Qt::Key key) const {
        QTest::keyClick(t.window().windowHandle(), key);
        settle();
    }
    void click(QWidget* widget) const {
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        settle();
    }
    EnhancePage* enhance() const { return qobject_cast<EnhancePage*>(t.root().page()); }
    SoundPanel* panel() const { return enhance()->soundPanel(); }
    // Space plays and pauses again.
    void expectSpacePlays() const {
        ASSERT_FALSE(t.model().isPlaying());
        key(Qt::Key_Space);
        EXPECT_TRUE(t.model().isPlaying()) << "focus on " << focusName(focus());
        key(Qt::Key_Space);
        EXPECT_FALSE(t.model().isPlaying());
    }
};

// One kind of control: where it is, what pressing it does, and the key that presses it from the keyboard.
struct Control {
    const char* what;
    std::function<QWidget*(const FocusWindow&)> find;
    std::function<bool(const FocusWindow&)> pressed;
    Qt::Key key;
};

QComboBox* presetPicker(const FocusWindow& w) {
    return w.enhance()->inspector()->presetPicker();
}

const std::vector<Control>& controls() {
    static const std::vector<Control> all{
        {"the Loop check box",
         [](const FocusWindow& w) -> QWidget* { return w.panel()->transport()->shownRow()->loopBox(); },
         [](const FocusWindow& w) { return w.t.model().isLooping(); }, Qt::Key_Space},
        {"a page button",
         [](const FocusWindow& w) -> QWidget* { return w.t.root().tabs()->tab(WorkspacePage::compare); },
         [](const FocusWindow& w) { return w.t.model().page() == WorkspacePage::compare; }, Qt::Key_Return},
        {"an insight tab",
         [](const FocusWindow& w) -> QWidget* {
             return qobject_cast<InsightsPanel*>(w.enhance()->insights())->tabButton(InsightTab::sounds);
         },
         [](const FocusWindow& w) { return w.t.model().insightTab() == InsightTab::sounds; }, Qt::Key_Space},
        {"the A/B switch",
         [](const FocusWindow& w) -> QWidget* {
             return w.panel()->transport()->shownRow()->listenSwitch()->original();
         },
         [](const FocusWindow& w) { return w.t.model().listenMode() == ListenMode::before; }, Qt::Key_Space},
        {"the view switch",
         [](const FocusWindow& w) -> QWidget* { return w.panel()->toolbar()->picker()->waveformButton(); },
         [](const FocusWindow& w) { return w.t.model().soundView() == SoundViewMode::waveform; },
         Qt::Key_Space},
        {"a drop-down list", [](const FocusWindow& w) -> QWidget* { return presetPicker(w); },
         [](const FocusWindow& w) { return presetPicker(w)->view()->isVisible(); }, Qt::Key_Space},
    };
    return all;
}

// Closes a drop-down's list the way the user would, with Escape.
void closeList(const FocusWindow& w) {
    if (w.t.model().page() != WorkspacePage::enhance) return;
    QAbstractItemView* list = presetPicker(w)->view();
    if (!list->isVisible()) return;
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return !list->isVisible(); }));
    FocusWindow::settle();
}

} // namespace

// The new user's walk with the mouse: a click presses each kind of control and leaves the focus on the
// content, where Space plays; no control shows a focus ring.
TEST(ClickFocus, AClickOnAnyControlLeavesSpaceToPlay) {
    for (const Control& c : controls()) {
        SCOPED_TRACE(c.what);
        FocusWindow w;
        ASSERT_FALSE(w.t.model().isLooping());
        w.t.model().setMode(ListenMode::after);
        w.settle();
        QWidget* control = c.find(w);
        ASSERT_NE(control, nullptr);
        w.click(control);
        EXPECT_TRUE(c.pressed(w));
        closeList(w);
        EXPECT_TRUE(w.focusOnContent()) << focusName(w.focus());
        EXPECT_FALSE(focusTakesKey(w.focus(), Qt::Key_Space, Qt::NoModifier)) << focusName(w.focus());
        EXPECT_FALSE(w.t.window().testAttribute(Qt::WA_KeyboardFocusChange));
        w.expectSpacePlays();
    }
}

// The keyboard user's walk: Tab reaches each kind of control, which then shows a focus ring, and its key
// presses it. Where that takes the control away, the focus goes to the content, not on to the next
// control. A click after that takes the focus and the ring off the control, and Space plays.
TEST(ClickFocus, TabReachesAndPressesEveryKindOfControlUntilAClick) {
    for (const Control& c : controls()) {
        SCOPED_TRACE(c.what);
        FocusWindow w;
        w.t.model().setMode(ListenMode::after);
        w.settle();
        QWidget* control = c.find(w);
        for (int presses = 0; presses < 200 && w.focus() != control; ++presses)
            w.key(Qt::Key_Tab);
        ASSERT_EQ(w.focus(), control) << focusName(w.focus());
        const QImage ringed = drawnWithRing(control);
        w.t.root().setFocus();
        EXPECT_TRUE(drawnWithRing(control) != ringed) << "no focus ring";
        control->setFocus(Qt::TabFocusReason);

        w.key(c.key);
        EXPECT_TRUE(c.pressed(w));
        closeList(w);
        if (w.focus() != control) {
            EXPECT_FALSE(focusTakesKey(w.focus(), Qt::Key_Space, Qt::NoModifier)) << focusName(w.focus());
        }

        // The ring goes with a click, whatever it presses.
        w.click(c.find(w));
        closeList(w);
        EXPECT_TRUE(w.focusOnContent()) << focusName(w.focus());
        EXPECT_FALSE(w.t.window().testAttribute(Qt::WA_KeyboardFocusChange));
        if (w.t.model().isPlaying()) w.t.model().togglePlayback();
        w.expectSpacePlays();
    }
}

// A control holding the keyboard focus that is hidden, removed with its page or disabled hands the focus
// to the window's content: Space then plays instead of pressing whichever control came next.
TEST(ClickFocus, AControlThatGoesAwayHandsTheFocusToTheContent) {
    struct Case {
        const char* what;
        std::function<QWidget*(const FocusWindow&)> focused;
        std::function<void(FocusWindow&)> takeAway;
        WorkspacePage page;
    };
    const Case cases[] = {
        {"a loop marked: the transport strip changes its layout",
         [](const FocusWindow& w) -> QWidget* { return w.panel()->transport()->shownRow()->loopBox(); },
         [](FocusWindow& w) { w.t.model().setLooping(true); }, WorkspacePage::enhance},
        {"the page goes", [](const FocusWindow& w) -> QWidget* { return presetPicker(w); },
         [](FocusWindow& w) { w.t.model().setPage(WorkspacePage::compare); }, WorkspacePage::compare},
        {"reading another recording disables the transport",
         [](const FocusWindow& w) -> QWidget* { return w.panel()->transport()->shownRow()->playButton(); },
         [](FocusWindow& w) { ASSERT_TRUE(w.t.openAndWait("/recordings/second.wav")); },
         WorkspacePage::enhance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FocusWindow w;
        QWidget* control = c.focused(w);
        w.key(Qt::Key_Tab); // the keyboard's focus, ring and all
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(control->hasFocus());
        const TransportRow* row = w.panel()->transport()->shownRow();
        c.takeAway(w);
        w.settle();
        ASSERT_EQ(w.t.model().page(), c.page);
        if (c.page == WorkspacePage::enhance && control != w.panel()->transport()->shownRow()->playButton()) {
            ASSERT_NE(w.panel()->transport()->shownRow(), row) << "the strip kept its layout";
        }
        EXPECT_EQ(w.focus(), &w.t.root()) << focusName(w.focus());
        if (w.t.model().phase().isPlayable()) w.expectSpacePlays();
    }
}

// A page the user goes to opens at its top, however far down Enhance was scrolled, by a click on its
// button and by the keyboard; only switching insight tabs keeps Enhance's place (EnhanceInsights).
TEST(PageScroll, APageOpensAtItsTop) {
    FocusWindow w({760, 640});
    QScrollBar* bar = w.t.root().scrollArea()->verticalScrollBar();
    SectionTabs* tabs = w.t.root().tabs();
    const auto go = [&](WorkspacePage page, bool keyboard) {
        if (keyboard) {
            tabs->tab(page)->setFocus(Qt::TabFocusReason);
            w.key(Qt::Key_Return);
        } else {
            w.click(tabs->tab(page));
        }
        ASSERT_EQ(w.t.model().page(), page);
    };
    for (const bool keyboard : {false, true}) {
        for (const auto& [page, title] : RawValues<WorkspacePage>::cases) {
            if (page == WorkspacePage::enhance) continue;
            SCOPED_TRACE(std::string(title) + (keyboard ? " from the keyboard" : " by a click"));
            go(WorkspacePage::enhance, keyboard);
            EXPECT_EQ(bar->value(), 0) << "Enhance";
            bar->setValue(bar->maximum());
            w.settle();
            ASSERT_GT(bar->value(), 0);
            go(page, keyboard);
            EXPECT_EQ(bar->value(), 0);
            // The heading shows whole, at the top of the view.
            const QWidget* shown = w.t.root().page();
            EXPECT_GE(shown->mapTo(w.t.root().scrollArea()->viewport(), QPoint(0, 0)).y(), 0);
            if (bar->maximum() > 0) {
                // Scrolled in its turn, Enhance opens at its top too.
                bar->setValue(bar->maximum());
                w.settle();
            }
        }
    }
}

// What the user sees, light and dark: Tab puts a ring on the control it reaches, and a click elsewhere
// (on the window's title in the header, where nothing takes the focus) takes it away, leaving the control
// as it was drawn before.
TEST(ClickFocus, TheRingShowsAfterTabAndGoesWithAClickInLightAndDark) {
    const SkinPreference saved = SkinStore::shared().preference();
    FocusWindow w;
    std::filesystem::create_directories(testOutputFolder() / "screenshots-focus");
    const std::vector<const Control*> shown{&controls()[0], &controls()[1], &controls()[4]};
    for (const bool dark : {false, true}) {
        SkinPreference p = saved;
        p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(p);
        SkinStore::shared().applyAppearance();
        w.settle();
        for (const Control* c : shown) {
            SCOPED_TRACE(std::string(c->what) + (dark ? ", dark" : ", light"));
            QWidget* control = c->find(w);
            const QImage plain = drawnWithRing(control);
            for (int presses = 0; presses < 200 && w.focus() != control; ++presses)
                w.key(Qt::Key_Tab);
            ASSERT_EQ(w.focus(), control) << focusName(w.focus());
            const std::string name = std::string("screenshots-focus/") +
                                     (c == shown[0]   ? "loop"
                                      : c == shown[1] ? "page-button"
                                                      : "view-switch") +
                                     (dark ? "-dark" : "-light");
            EXPECT_TRUE(std::filesystem::exists(grabTo(&w.t.window(), name + "-after-tab")));
            EXPECT_TRUE(drawnWithRing(control) != plain) << "no focus ring";
            SectionTabs* header = w.t.root().tabs();
            QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(60, header->height() / 2));
            w.settle();
            EXPECT_TRUE(std::filesystem::exists(grabTo(&w.t.window(), name + "-after-click")));
            EXPECT_TRUE(drawnWithRing(control) == plain) << "the focus ring stayed";
            EXPECT_TRUE(w.focusOnContent()) << focusName(w.focus());
            // Tab starts again from the content.
            w.t.root().setFocus();
            w.settle();
        }
    }
    SkinStore::shared().setPreference(saved);
    SkinStore::shared().applyAppearance();
}
