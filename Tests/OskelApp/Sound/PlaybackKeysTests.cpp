// The transport keys on the real window: what each key does to the playhead, which presses are left to
// the window, text and sliders, and when the keys are watched at all.

#include "Enhance/EnhancePage.hpp"
#include "Enhance/SoundControl.hpp"
#include "Enhance/SoundInspector.hpp"
#include "Sound/PlaybackKeys.hpp"
#include "WindowFixture.hpp"

#include <QFileDialog>
#include <QLineEdit>
#include <QSlider>
#include <QTest>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

// Counts the key presses that reach a widget after the application's filters.
class KeyCounter final : public QObject {
public:
    // Stays at zero when the transport keys take a press before the window or the focus widget
    // sees it, and counts up for each filtered object a press reaches when they don't.
    int presses = 0;

protected:
    // Returns false so each press is only counted and still goes on to its target, which keeps the
    // window's own handling unchanged.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) ++presses;
        return false;
    }
};

struct KeysFixture {
    TestApp t;

    // The window is shown, activated and waited on before any press, so that presses sent to its
    // window handle reach its focus widget; the 60 s recording then gives the end that the
    // right-arrow cases stop at.
    KeysFixture() {
        EXPECT_TRUE(t.showAt({1120, 800}));
        t.window().activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&t.window()));
        setRecording(60);
    }
    OskelModel& model() { return t.model(); }
    // qobject_cast gives null when the root's page is not the Enhance page; the tests use this
    // without checking, so they rely on that page being shown.
    EnhancePage* page() { return qobject_cast<EnhancePage*>(t.root().page()); }
    // Setting Phase::ready() last makes the recording playable, which is the state the key cases
    // expect; the cases in OnlyForAPlayableRecordingOnTheEnhancePage leave it and then call this
    // again to come back.
    void setRecording(double duration) {
        model().setDuration(duration);
        model().setTimeline(SoundTimeline(duration));
        model().setIsCleaned(true);
        model().setPhase(Phase::ready());
    }
    // The press as the window system delivers it: to the window, which hands it to its focus widget.
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool autoRepeat = false) {
        // The text is left empty, and autoRepeat lets a held key's repeats be sent as separate
        // presses.
        QKeyEvent event(QEvent::KeyPress, key, modifiers, QString(), autoRepeat);
        QApplication::sendEvent(t.window().windowHandle(), &event);
    }
    // Presses `key` at `from` seconds and gives where the playhead went.
    double after(double from, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // Each press starts from a known position, so no case depends on where an earlier one left
        // the playhead.
        model().seekToSeconds(from);
        press(key, modifiers);
        return model().position();
    }
};

} // namespace

// The arrows step 5 s, or 1 s with Shift, and stop at the ends: 3 − 5 gives 0 and 58 + 5 gives 60.
// Home and Return or Enter go to 0. Keypad right still steps, so KeypadModifier alone does not
// stop a key, but Ctrl, Alt, Meta or Shift on Home and Return leave the press alone.
TEST(PlaybackKeys, KeysMoveThePlayhead) {
    KeysFixture f;
    struct Case {
        const char* name;
        double from;
        int key;
        Qt::KeyboardModifiers modifiers;
        double to;
    };
    const Case cases[] = {
        {"right", 10, Qt::Key_Right, Qt::NoModifier, 15},
        {"shift-right", 10, Qt::Key_Right, Qt::ShiftModifier, 11},
        {"left", 10, Qt::Key_Left, Qt::NoModifier, 5},
        {"shift-left", 10, Qt::Key_Left, Qt::ShiftModifier, 9},
        {"left near the start", 3, Qt::Key_Left, Qt::NoModifier, 0},
        {"right near the end", 58, Qt::Key_Right, Qt::NoModifier, 60},
        {"home", 30, Qt::Key_Home, Qt::NoModifier, 0},
        {"return", 30, Qt::Key_Return, Qt::NoModifier, 0},
        {"keypad enter", 30, Qt::Key_Enter, Qt::KeypadModifier, 0},
        {"keypad right", 30, Qt::Key_Right, Qt::KeypadModifier, 35},
        // Left to the window.
        {"ctrl-right", 30, Qt::Key_Right, Qt::ControlModifier, 30},
        {"alt-left", 30, Qt::Key_Left, Qt::AltModifier, 30},
        {"meta-left", 30, Qt::Key_Left, Qt::MetaModifier, 30},
        {"ctrl-return", 30, Qt::Key_Return, Qt::ControlModifier, 30},
        {"shift-home", 30, Qt::Key_Home, Qt::ShiftModifier, 30},
        {"shift-return", 30, Qt::Key_Return, Qt::ShiftModifier, 30},
        {"shift-enter", 30, Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier, 30},
        {"up", 30, Qt::Key_Up, Qt::NoModifier, 30},
        {"end", 30, Qt::Key_End, Qt::NoModifier, 30},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(f.after(c.from, c.key, c.modifiers), c.to) << c.name;
}

TEST(PlaybackKeys, TakenPressesStopThereOthersGoOn) {
    KeysFixture f;
    KeyCounter counter;
    // The counter watches both the window and the focus widget, if there is one, so a press counts
    // wherever it lands first.
    f.t.window().installEventFilter(&counter);
    QWidget* focus = f.t.window().focusWidget();
    if (focus) focus->installEventFilter(&counter);
    f.after(30, Qt::Key_Right);
    EXPECT_EQ(counter.presses, 0) << "swallowed";
    f.after(30, Qt::Key_Right, Qt::ControlModifier);
    // This is ≥ rather than == because a Ctrl-right the focus widget ignores can be counted again
    // at the window.
    EXPECT_GE(counter.presses, 1) << "reaches the window";

    // One press jumps once, though an ignored press is offered again on its way up to the window.
    QWidget* plain = new QWidget(f.page()->soundPanel());
    plain->setFocusPolicy(Qt::StrongFocus);
    plain->show();
    plain->setFocus();
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(f.after(10, Qt::Key_Right), 15);
    QTest::keyClick(plain, Qt::Key_Right);
    EXPECT_DOUBLE_EQ(f.model().position(), 20);
    // Held down: every repeat steps again.
    for (int i = 0; i < 3; ++i)
        f.press(Qt::Key_Right, Qt::NoModifier, true);
    // Three repeats from 20 give 20 + 3 × 5 = 35.
    EXPECT_DOUBLE_EQ(f.model().position(), 35);
    delete plain;
}

TEST(PlaybackKeys, TextSlidersAndDialogsKeepTheirKeys) {
    KeysFixture f;
    // A text field moves its cursor.
    auto* field = new QLineEdit(QStringLiteral("hello"), f.page()->settingsColumn());
    field->show();
    field->setFocus();
    field->setCursorPosition(5);
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(f.after(30, Qt::Key_Left), 30);
    EXPECT_EQ(field->cursorPosition(), 4);
    delete field;

    // A slider of the settings moves.
    auto* control = f.page()->inspector()->findChild<SoundControl*>();
    ASSERT_NE(control, nullptr);
    QAbstractSlider* slider = control->slider();
    slider->setFocus();
    QApplication::processEvents();
    const int value = slider->value();
    EXPECT_DOUBLE_EQ(f.after(30, Qt::Key_Right), 30);
    EXPECT_NE(slider->value(), value);
    // Focus is taken off the slider so that the later presses in this test are not taken by it.
    slider->clearFocus();

    // A window-modal file dialog over the window: nothing is taken.
    QFileDialog dialog(&f.t.window());
    // A non-native, window-modal dialog opened with open() does not block, so presses can be sent
    // while it blocks the window.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.open();
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(f.after(30, Qt::Key_Right), 30);
    // Once the dialog is rejected the keys work again: 30 goes to 35.
    dialog.reject();
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(f.after(30, Qt::Key_Right), 35);
}

TEST(PlaybackKeys, OnlyForAPlayableRecordingOnTheEnhancePage) {
    KeysFixture f;
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> set;
    };
    const Case cases[] = {
        {"loading", [](OskelModel& m) { m.setPhase(Phase::loading()); }},
        {"cleaning", [](OskelModel& m) { m.setPhase(Phase::cleaning(0.3)); }},
        {"no recording", [](OskelModel& m) { m.setPhase(Phase::empty()); }},
        {"exporting", [](OskelModel& m) { m.setIsExporting(true); }},
        {"another page", [](OskelModel& m) { m.setPage(WorkspacePage::compare); }},
    };
    // The position is set before each case's change, and after the case the exporting flag, the
    // page and a ready recording are all put back, so each case starts from a working state.
    for (const auto& c : cases) {
        f.model().seekToSeconds(30);
        c.set(f.model());
        // Lets the model's change reach the key handling before the presses are sent.
        QApplication::processEvents();
        for (int key : {Qt::Key_Right, Qt::Key_Left, Qt::Key_Home, Qt::Key_Return}) {
            f.press(key);
            EXPECT_DOUBLE_EQ(f.model().position(), 30) << c.name << " " << key;
        }
        f.model().setIsExporting(false);
        f.model().setPage(WorkspacePage::enhance);
        f.setRecording(60);
        QApplication::processEvents();
    }
    EXPECT_DOUBLE_EQ(f.after(30, Qt::Key_Right), 35) << "back to normal";
}

TEST(PlaybackKeys, OneWatchWhileThePanelIsShown) {
    KeysFixture f;
    SoundPanel* panel = f.page()->soundPanel();
    PlaybackKeys* keys = panel->playbackKeys();
    ASSERT_TRUE(keys->isStarted());
    // Started twice: still one watch, so one press steps once.
    keys->start(f.model());
    keys->start(f.model());
    EXPECT_DOUBLE_EQ(f.after(10, Qt::Key_Right), 15);
    // Hiding the panel stops the watch, so the press leaves 10 as it is; showing the panel again
    // starts the watch.
    panel->hide();
    EXPECT_FALSE(keys->isStarted());
    EXPECT_DOUBLE_EQ(f.after(10, Qt::Key_Right), 10);
    keys->stop(); // nothing to stop
    panel->show();
    EXPECT_TRUE(keys->isStarted());
    EXPECT_DOUBLE_EQ(f.after(10, Qt::Key_Right), 15);
}
