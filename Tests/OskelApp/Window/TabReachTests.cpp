// The keyboard's reach over the whole window: on every page, in each main state (no recording, a recording
// read, cleaned, a transcript shown), and on the sheets and popovers, Tab stops at every visible, enabled
// control a click can press or change, in the order the page is read, Shift-Tab walks the same stops back,
// the page scrolls to show each one and each shows that it has the focus.

#include "Enhance/EnhanceBars.hpp"
#include "Enhance/EnhancePage.hpp"
#include "Enhance/SoundControl.hpp"
#include "Enhance/SoundInspector.hpp"
#include "Insights/InsightsPanel.hpp"
#include "Insights/TranscriptText.hpp"
#include "Insights/WordsTab.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/RowTab.hpp"
#include "Look/SeekBar.hpp"
#include "SkinTestSupport.hpp"
#include "Sound/SoundArea.hpp"
#include "Window/AppearanceMenu.hpp"
#include "Window/OskelCommands.hpp"
#include "Window/SectionTabs.hpp"
#include "WindowFixture.hpp"

#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

using namespace oskel;
using namespace oskel::test;

namespace {

// A control a click presses or changes: Qt's kinds of control, and any widget of our own that takes the
// focus from Tab, shows the pointing hand or tells assistive technology it is a control. Scroll bars are left
// out: their area scrolls from the keyboard.
bool clickable(const QWidget* w) {
    if (qobject_cast<const QScrollBar*>(w) || qobject_cast<const QMenuBar*>(w)) return false;
    // Parts of a list or spin box: the whole is the control.
    if (qobject_cast<const QLineEdit*>(w) && (qobject_cast<const QComboBox*>(w->parentWidget()) ||
                                              qobject_cast<const QAbstractSpinBox*>(w->parentWidget())))
        return false;
    if (const auto* group = qobject_cast<const QGroupBox*>(w)) return group->isCheckable();
    if (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
        qobject_cast<const QComboBox*>(w) || qobject_cast<const QTabBar*>(w) ||
        qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
        qobject_cast<const QAbstractItemView*>(w) || qobject_cast<const QTextEdit*>(w) ||
        qobject_cast<const QPlainTextEdit*>(w))
        return true;
    if (w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::PointingHandCursor) return true;
    // What assistive technology is told is a control.
    if (QAccessibleInterface* told = QAccessible::queryAccessibleInterface(const_cast<QWidget*>(w))) {
        switch (told->role()) {
        case QAccessible::PushButton:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ButtonMenu:
        case QAccessible::ButtonDropDown:
        case QAccessible::Slider:
        case QAccessible::Dial:
        case QAccessible::SpinBox:
        case QAccessible::ComboBox:
        case QAccessible::PageTab:
        case QAccessible::Link:
        case QAccessible::List:
        case QAccessible::Table:
        case QAccessible::Tree:
            return true;
        default:
            break;
        }
    }
    return w->focusPolicy() & Qt::TabFocus;
}

// A control as a failure names it: its text, accessible name or tool tip, and its kind.
std::string controlName(const QWidget* w) {
    if (!w) return "(none)";
    QString name;
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) name = button->text();
    if (name.isEmpty()) name = w->accessibleName();
    if (name.isEmpty()) name = w->toolTip();
    std::string shown = "\"" + name.toStdString() + "\" (" + w->metaObject()->className();
    if (!w->objectName().isEmpty()) shown += " " + w->objectName().toStdString();
    return shown + ")";
}

// Where the keys of a top-level widget go: to its window, which hands them to its focus, as the window
// system delivers them.
void press(QWidget* top, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(top->windowHandle(), key, modifiers);
    for (int round = 0; round < 3; ++round)
        QApplication::processEvents();
}

struct Walk {
    std::vector<QWidget*> stops;     // Tab's stops from the content, once round
    std::vector<QWidget*> backwards; // Shift-Tab's from the last stop, once round
    std::vector<std::string> unreached;
    std::vector<std::string> hidden; // stops the page left out of view
    std::vector<std::string> faint;  // stops whose focus didn't show as a ring would
};

// WCAG 2 relative luminance of a pixel.
double luminance(QRgb pixel) {
    const auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(pixel)) + 0.7152 * linear(qGreen(pixel)) + 0.0722 * linear(qBlue(pixel));
}

// How a stop shows that it has the keyboard's focus: the pixels on it and round it that change by a contrast
// of 3 : 1 or more between the stop focused and not (the least contrast of a focus indicator for the
// accessibility guidelines), against the area of a 2 px line round the stop, the least a ring covers.
struct RingSeen {
    int changed = 0;
    int least = 0;
};

constexpr int ringMargin = 12;

RingSeen ringSeen(const QImage& focused, const QImage& plain, QSize stop) {
    RingSeen seen;
    seen.least = (stop.width() + 4) * (stop.height() + 4) - stop.width() * stop.height();
    if (focused.size() != plain.size()) return seen;
    const QImage a = focused.convertToFormat(QImage::Format_RGB32);
    const QImage b = plain.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < a.height(); ++y) {
        const auto* lineA = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* lineB = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            if (lineA[x] == lineB[x]) continue;
            const double la = luminance(lineA[x]), lb = luminance(lineB[x]);
            if ((std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05) >= 3) ++seen.changed;
        }
    }
    return seen;
}

// Where `stop` shows in `top`: its rectangle, cut to the scrolled areas it lies in.
QRect shownPart(QWidget* top, QWidget* stop) {
    QRect shown(stop->mapTo(top, QPoint(0, 0)), stop->size());
    for (QWidget* area = stop->parentWidget(); area && area != top; area = area->parentWidget()) {
        const auto* scroll = qobject_cast<QAbstractScrollArea*>(area->parentWidget());
        if (scroll && scroll->viewport() == area)
            shown &= QRect(area->mapTo(top, QPoint(0, 0)), area->size());
    }
    return shown;
}

// The stop as the window draws it, with the focus and without, and how its focus shows. The focus goes to
// the content and back without anything scrolling or running between the two pictures.
RingSeen measureRing(QWidget* top, QWidget* stop, const std::string& picture) {
    const QRect shown = shownPart(top, stop);
    const QRect area = shown.adjusted(-ringMargin, -ringMargin, ringMargin, ringMargin) & top->rect();
    const QImage focused = top->grab(area).toImage();
    windowContent(top)->setFocus(Qt::OtherFocusReason);
    const QImage plain = top->grab(area).toImage();
    stop->setFocus(Qt::TabFocusReason);
    const RingSeen seen = ringSeen(focused, plain, shown.size());
    if (!picture.empty() && seen.changed < seen.least) {
        const auto folder = testOutputFolder() / "focus-rings";
        std::filesystem::create_directories(folder);
        focused.save(QString::fromStdString((folder / (picture + "-focused.png")).string()));
        plain.save(QString::fromStdString((folder / (picture + "-plain.png")).string()));
    }
    return seen;
}

// Each stop once, in the order reached, collapsing the steps Tab takes inside one control (a text's links).
void addStop(std::vector<QWidget*>& stops, QWidget* focus) {
    if (stops.empty() || stops.back() != focus) stops.push_back(focus);
}

bool controlReached(const QWidget* control, const std::set<QWidget*>& reached) {
    for (QWidget* stop : reached)
        if (stop == control || (control->focusProxy() && control->isAncestorOf(stop))) return true;
    return false;
}

// Walks `top` (the window, a sheet or a popover) with Tab from its content until the focus comes round
// again, then back with Shift-Tab, and lists the clickable controls Tab never reached. Pictures of stops
// whose ring is too faint go to focus-rings/, named from `place`.
Walk walk(QWidget* top, const std::function<void()>& toStart, const std::string& place = {}) {
    Walk result;
    toStart();
    QApplication::processEvents();
    QWidget* first = nullptr;
    for (int presses = 0; presses < 600; ++presses) {
        press(top, Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        if (!focus) break;
        if (focus == first && result.stops.back() != first) break;
        if (!first) first = focus;
        const bool fresh = result.stops.empty() || result.stops.back() != focus;
        addStop(result.stops, focus);
        if (!fresh) continue;
        if (focus != windowContent(top)) {
            std::string picture;
            for (char c : place + "-" + std::to_string(result.stops.size()) + "-" + controlName(focus))
                picture += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
            const RingSeen seen = measureRing(top, focus, place.empty() ? std::string() : picture);
            if (seen.changed < seen.least)
                result.faint.push_back(controlName(focus) + ": " + std::to_string(seen.changed) + " px of " +
                                       std::to_string(seen.least) + " change by 3 : 1");
        }
        // In view, inside every scrolled area it lies in.
        for (QWidget* area = focus->parentWidget(); area && area != top; area = area->parentWidget()) {
            auto* scroll = qobject_cast<QScrollArea*>(area);
            if (!scroll || !scroll->widget() || !scroll->widget()->isAncestorOf(focus)) continue;
            const QRect shown(focus->mapTo(scroll->viewport(), QPoint(0, 0)), focus->size());
            const QRect view = scroll->viewport()->rect();
            if (shown.height() <= view.height() ? !view.contains(shown) : !view.intersects(shown))
                result.hidden.push_back(controlName(focus));
        }
    }
    // Back from the last stop: the same stops the other way round.
    if (!result.stops.empty()) {
        result.stops.back()->setFocus(Qt::TabFocusReason);
        std::vector<QWidget*> back{result.stops.back()};
        for (std::size_t presses = 0; presses < 600; ++presses) {
            press(top, Qt::Key_Backtab, Qt::ShiftModifier);
            QWidget* focus = QApplication::focusWidget();
            if (!focus || (focus == result.stops.back() && back.back() != focus)) break;
            addStop(back, focus);
        }
        result.backwards = back;
    }
    const std::set<QWidget*> reached(result.stops.begin(), result.stops.end());
    for (QWidget* w : top->findChildren<QWidget*>()) {
        if (w->window() != top || !w->isVisible() || !w->isEnabled() || !clickable(w)) continue;
        if (w == windowContent(top)) continue;
        if (!controlReached(w, reached)) result.unreached.push_back(controlName(w));
    }
    return result;
}

std::string listed(const std::vector<std::string>& names) {
    std::ostringstream out;
    for (const std::string& name : names)
        out << "\n  " << name;
    return out.str();
}

std::string listed(const std::vector<QWidget*>& stops) {
    std::vector<std::string> names;
    for (const QWidget* w : stops)
        names.push_back(controlName(w));
    return listed(names);
}

enum class Stage { empty, read, cleaned, transcript };

const char* stageName(Stage stage) {
    switch (stage) {
    case Stage::empty:
        return "no recording";
    case Stage::read:
        return "a recording read";
    case Stage::cleaned:
        return "cleaned";
    case Stage::transcript:
        return "a transcript shown";
    }
    return "";
}

// The window, active, at a size where the Enhance page is taller than its view, on a 20 s recording that
// cleans at once.
struct ReachWindow {
    TestApp t;

    explicit ReachWindow(Stage stage) {
        t.readAndCleanAtOnce(20);
        EXPECT_TRUE(t.showActiveAt({1000, 640}));
        if (stage == Stage::empty) return;
        EXPECT_TRUE(t.openAndWait("/recordings/talk.wav"));
        if (stage == Stage::read) return;
        t.model().cleanAudio();
        EXPECT_TRUE(waitFor([&] { return t.model().phase().kind == Phase::Kind::ready; }));
        if (stage == Stage::cleaned) return;
        std::vector<TranscriptWord> words;
        double at = 0.5;
        for (const char* word : {"Welcome", "to", "the", "show.", "Today", "we", "talk", "about", "sound."}) {
            words.emplace_back(word, at, at + 0.4, 0.9);
            at += 0.5;
        }
        t.model().setRecognizedTranscript(Transcript(std::move(words), "en-US"));
        t.model().refreshCorrectedTranscript();
        t.model().setTranscriptStatus(InsightStatus::ready());
        // Rows on the Sounds and Tighten tabs.
        SoundEvents sounds;
        sounds.events = {{"dog", 1, 2.5}, {"door", 3, 3.4}};
        sounds.summary = {{"dog", 1.5}, {"door", 0.4}};
        t.model().setSounds(sounds);
        t.model().setSoundsStatus(InsightStatus::ready());
        t.model().setCutSuggestions({CutSuggestion(CutSuggestion::Kind::filler, 1, 1.4, "um"),
                                     CutSuggestion(CutSuggestion::Kind::pause, 2, 4.5, "2.5 s pause")});
        settle();
    }
    static void settle() {
        for (int round = 0; round < 5; ++round)
            QApplication::processEvents();
    }
    Walk walkWindow(const std::string& place = {}) {
        return walk(
            &t.window(),
            [this] {
                t.root().scrollArea()->verticalScrollBar()->setValue(0);
                t.root().setFocus(Qt::OtherFocusReason);
            },
            place);
    }
    // Walks the sheet or popover that `open` brings up, then closes it.
    Walk walkSheet(const std::function<void()>& open, const std::string& place = {}) {
        const QWidgetList before = QApplication::topLevelWidgets();
        open();
        settle();
        QWidget* sheet = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && !before.contains(top)) sheet = top;
        if (!sheet) sheet = QApplication::activeModalWidget();
        EXPECT_NE(sheet, nullptr);
        if (!sheet) return {};
        sheet->activateWindow();
        settle();
        Walk walked = walk(
            sheet, [sheet] { windowContent(sheet)->setFocus(Qt::OtherFocusReason); }, place);
        sheet->close();
        settle();
        return walked;
    }
    WordsTab* wordsTab() const { return t.window().findChild<WordsTab*>(); }
};

// One place the keyboard walks: a page of the window in a stage, or a sheet over it.
struct Place {
    std::string what;
    Walk walked;
};

std::vector<Place> pagesOf(ReachWindow& w, Stage stage) {
    std::vector<Place> places;
    const auto add = [&](const std::string& what) {
        w.settle();
        const std::string name = std::string(stageName(stage)) + ", " + what;
        places.push_back({name, w.walkWindow(name)});
    };
    for (const auto& [page, title] : RawValues<WorkspacePage>::cases) {
        w.t.model().setPage(page);
        if (page == WorkspacePage::settings) {
            for (const auto& [category, name] : RawValues<SettingsCategory>::cases) {
                w.t.model().setSettingsCategory(category);
                add("Settings, " + std::string(name));
            }
        } else if (page == WorkspacePage::enhance && stage != Stage::empty) {
            for (const auto& [tab, name] : RawValues<InsightTab>::cases) {
                w.t.model().setInsightTab(tab);
                add("Enhance, " + std::string(name));
            }
            w.t.model().setInsightTab(InsightTab::words);
        } else {
            add(std::string(title));
        }
    }
    return places;
}

// Where a walk went wrong, for the failure to list.
std::string faults(const Place& place) {
    std::string found;
    const Walk& walked = place.walked;
    if (!walked.unreached.empty()) found += "\n never reached by Tab:" + listed(walked.unreached);
    if (!walked.hidden.empty()) found += "\n left out of view when reached:" + listed(walked.hidden);
    if (!walked.faint.empty()) found += "\n no focus ring that stands out:" + listed(walked.faint);
    std::vector<QWidget*> back(walked.backwards.rbegin(), walked.backwards.rend());
    if (back != walked.stops)
        found += "\n Tab's stops:" + listed(walked.stops) + "\n Shift-Tab's, reversed:" + listed(back);
    return found.empty() ? found : place.what + ":" + found;
}

} // namespace

// Tab from the content reaches every visible, enabled control of every page (each insight tab, each
// Settings category), in each main stage, and brings each into view with a ring; Shift-Tab walks the same
// stops back.
TEST(TabReach, EveryControlOfEveryPageInEveryStage) {
    for (Stage stage : {Stage::empty, Stage::read, Stage::cleaned, Stage::transcript}) {
        ReachWindow w(stage);
        for (const Place& place : pagesOf(w, stage)) {
            EXPECT_GE(place.walked.stops.size(), 7u) << place.what << ": Tab missed the header";
            const std::string found = faults(place);
            EXPECT_TRUE(found.empty()) << found;
        }
    }
}

// The sheets and popovers over the window: Appearance, About, What's New, and the Words tab's two sheets.
TEST(TabReach, EveryControlOfEverySheet) {
    ReachWindow w(Stage::transcript);
    std::vector<Place> places;
    SectionTabs* tabs = w.t.root().tabs();
    places.push_back({"Appearance", w.walkSheet([&] { tabs->appearanceButton()->click(); }, "Appearance")});
    places.push_back(
        {"About", w.walkSheet([&] { w.t.window().commands()->action(OskelCommands::Item::about)->trigger(); },
                              "About")});
    w.t.model().setPage(WorkspacePage::enhance);
    w.t.model().setInsightTab(InsightTab::words);
    w.settle();
    WordsTab* words = w.wordsTab();
    ASSERT_NE(words, nullptr);
    places.push_back(
        {"Fix words", w.walkSheet([&] { words->fix(words->text()->sentences().front()); }, "Fix words")});
    places.push_back(
        {"Replace words", w.walkSheet([&] { words->replaceButton()->click(); }, "Replace words")});
    for (const Place& place : places) {
        const std::string found = faults(place);
        EXPECT_TRUE(found.empty()) << found;
    }
}

// Enhance on a recording not cleaned yet, from the keyboard alone: after the four sliders Tab goes on down
// the column to the status card's Clean audio and "Fine-tune the sound", which Space opens and whose rows
// Tab then reaches, each scrolled into view. A control taken out of the Tab chain again is listed.
TEST(TabReach, FineTuningIsReachedAfterTheSlidersAndOpensFromTheKeyboard) {
    ReachWindow w(Stage::read);
    SoundInspector* inspector = qobject_cast<EnhancePage*>(w.t.root().page())->inspector();
    const Walk walked = w.walkWindow();
    const auto at = [&](const QWidget* control) {
        return std::find(walked.stops.begin(), walked.stops.end(), control) - walked.stops.begin();
    };
    const auto volume = at(inspector->mainRows().back()->slider());
    ASSERT_LT(volume, static_cast<long>(walked.stops.size()));
    EXPECT_EQ(at(inspector->notCleanedRow()->button()), volume + 1);
    EXPECT_EQ(at(inspector->disclosure()), volume + 2) << listed(walked.stops);

    // Space opens it from the keyboard; Tab then reaches its rows, brought into view.
    inspector->disclosure()->setFocus(Qt::TabFocusReason);
    press(&w.t.window(), Qt::Key_Space);
    ASSERT_TRUE(inspector->fineTuneContent()->isVisible());
    const Walk opened = w.walkWindow();
    EXPECT_TRUE(opened.unreached.empty()) << listed(opened.unreached);
    EXPECT_TRUE(opened.hidden.empty()) << listed(opened.hidden);
    const std::set<QWidget*> reached(opened.stops.begin(), opened.stops.end());
    const std::vector<QWidget*> rows{inspector->rumbleToggle(), inspector->loudnessPicker(),
                                     inspector->fineTuneRows().front()->slider()};
    for (QWidget* control : rows)
        EXPECT_TRUE(reached.count(control)) << controlName(control);

    inspector->disclosure()->setFocusPolicy(Qt::NoFocus);
    const Walk without = w.walkWindow();
    ASSERT_EQ(without.unreached.size(), 1u) << listed(without.unreached);
    EXPECT_NE(without.unreached.front().find("Fine-tune the sound"), std::string::npos);

    // The status card's Clean audio cleans from the keyboard too.
    w.t.root().setFocus();
    for (int presses = 0; presses < 60 && QApplication::focusWidget() != inspector->notCleanedRow()->button();
         ++presses)
        press(&w.t.window(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), inspector->notCleanedRow()->button());
    press(&w.t.window(), Qt::Key_Space);
    EXPECT_TRUE(waitFor([&] { return w.t.model().phase().kind == Phase::Kind::ready; }));
}

// The words from the keyboard: Tab from "Replace…" stops on the list with a ring round it, on its first word;
// the arrows walk the words both ways, each ringed in turn, and stop at the ends; one Tab leaves the list and
// one Shift-Tab from it returns to "Replace…".
TEST(TabReach, TheWordsAreWalkedBothWaysAndLeft) {
    ReachWindow w(Stage::transcript);
    w.t.model().setInsightTab(InsightTab::words);
    w.settle();
    WordsTab* words = w.wordsTab();
    TranscriptText* text = words->text();
    words->replaceButton()->setFocus(Qt::TabFocusReason);
    press(&w.t.window(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), text);
    EXPECT_FALSE(text->textCursor().hasSelection());
    const auto* ring = w.t.window().findChild<QWidget*>(QStringLiteral("oskelFocusRing"));
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(ring->isVisible() && ring->geometry().contains(shownPart(&w.t.window(), text)))
        << "no ring round the list";
    const auto focusedText = [&] {
        const auto word = text->focusedWord();
        return word && text->showsWordFocus() ? w.t.model().transcript()->words[*word].text : std::string();
    };
    const std::vector<std::string> said{"Welcome", "to",   "the",   "show.", "Today",
                                        "we",      "talk", "about", "sound."};
    std::vector<std::string> walked{focusedText()};
    for (std::size_t presses = 0; presses < said.size(); ++presses) {
        press(&w.t.window(), Qt::Key_Right);
        if (focusedText() != walked.back()) walked.push_back(focusedText());
    }
    EXPECT_EQ(walked, said);
    std::vector<std::string> back{focusedText()};
    for (std::size_t presses = 0; presses < said.size(); ++presses) {
        press(&w.t.window(), Qt::Key_Left);
        if (focusedText() != back.back()) back.push_back(focusedText());
    }
    EXPECT_EQ(back, std::vector<std::string>(said.rbegin(), said.rend()));
    EXPECT_EQ(QApplication::focusWidget(), text);

    press(&w.t.window(), Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), text);
    text->setFocus(Qt::TabFocusReason);
    press(&w.t.window(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), words->replaceButton())
        << controlName(QApplication::focusWidget());
}

// A click on a word plays from it and leaves no mark round it, also with the list already focused; the
// keyboard's mark comes back with the next arrow, on the word after the one clicked.
TEST(TabReach, AClickOnAWordLeavesNoMarkUntilTheKeyboardMoves) {
    for (const bool focused : {false, true}) {
        SCOPED_TRACE(focused ? "the list focused" : "the list not focused");
        ReachWindow w(Stage::transcript);
        w.t.model().setInsightTab(InsightTab::words);
        w.settle();
        TranscriptText* text = w.wordsTab()->text();
        if (focused) {
            text->setFocus(Qt::TabFocusReason);
            press(&w.t.window(), Qt::Key_Right);
            ASSERT_TRUE(text->showsWordFocus());
        }
        text->ensureCursorVisible();
        const auto span = text->wordSpan(2);
        ASSERT_TRUE(span.has_value());
        QTextCursor on(text->document());
        on.setPosition(span->first + span->second / 2);
        const QPoint at = text->cursorRect(on).center();
        const QRect word = text->cursorRect(on).adjusted(-40, -4, 40, 4);
        QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, at);
        w.settle();
        EXPECT_NEAR(w.t.model().position(), 1.5, 1e-9) << "the click played from the word";
        EXPECT_FALSE(text->textCursor().hasSelection()) << text->textCursor().selectedText().toStdString();
        EXPECT_FALSE(w.t.window().testAttribute(Qt::WA_KeyboardFocusChange));
        // No dotted box: the word looks as it does with the focus elsewhere.
        const QImage clicked = text->viewport()->grab(word).toImage();
        w.t.root().setFocus();
        w.settle();
        EXPECT_TRUE(text->viewport()->grab(word).toImage() == clicked) << "a mark stayed round the word";

        // An arrow after a click goes on from the clicked word.
        QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, at);
        w.settle();
        ASSERT_EQ(QApplication::focusWidget(), text);
        press(&w.t.window(), Qt::Key_Right);
        ASSERT_EQ(text->focusedWord(), std::optional<std::size_t>(3));
        EXPECT_EQ(w.t.model().transcript()->words[3].text, "show.");
        EXPECT_TRUE(w.t.window().testAttribute(Qt::WA_KeyboardFocusChange));
        EXPECT_TRUE(text->showsWordFocus());
        if (w.t.model().isPlaying()) w.t.model().togglePlayback();
    }
}

// The sound and the playback bar under it are stops of their own, with a ring; there the arrows move the
// playhead and Space plays. The Compare page's position bar moves by 5 % a press.
TEST(TabReach, ThePlayheadMovesFromTheKeyboardWhereTabStopsOnTheSound) {
    ReachWindow w(Stage::cleaned);
    SoundPanel* panel = qobject_cast<EnhancePage*>(w.t.root().page())->soundPanel();
    for (const char* name : {"oskel::SoundCanvas", "overviewStrip"}) {
        SCOPED_TRACE(name);
        QWidget* stop = nullptr;
        for (QWidget* child : panel->findChildren<QWidget*>())
            if (child->objectName() == QLatin1String(name) ||
                QLatin1String(child->metaObject()->className()) == QLatin1String(name))
                stop = child;
        ASSERT_NE(stop, nullptr);
        w.t.model().seekToSeconds(0);
        w.t.root().setFocus();
        for (int presses = 0; presses < 60 && QApplication::focusWidget() != stop; ++presses)
            press(&w.t.window(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), stop);
        const QImage ringed = drawnWithRing(stop);
        press(&w.t.window(), Qt::Key_Right);
        EXPECT_NEAR(w.t.model().position(), 5, 1e-6);
        press(&w.t.window(), Qt::Key_Left, Qt::ShiftModifier);
        EXPECT_NEAR(w.t.model().position(), 4, 1e-6);
        press(&w.t.window(), Qt::Key_Space);
        EXPECT_TRUE(w.t.model().isPlaying());
        press(&w.t.window(), Qt::Key_Space);
        EXPECT_FALSE(w.t.model().isPlaying());
        w.t.model().seekToSeconds(4);
        w.t.root().setFocus();
        w.settle();
        EXPECT_TRUE(drawnWithRing(stop) != ringed) << "no ring";
        // A click listens from there and leaves the focus on the content.
        QTest::mouseClick(stop, Qt::LeftButton, {}, QPoint(stop->width() / 2, stop->height() - 4));
        w.settle();
        EXPECT_NE(QApplication::focusWidget(), stop);
    }

    w.t.model().setPage(WorkspacePage::compare);
    w.settle();
    SeekBar* bar = w.t.root().page()->findChild<SeekBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(bar->isVisible());
    w.t.model().seekToSeconds(0);
    bar->setFocus(Qt::TabFocusReason);
    press(&w.t.window(), Qt::Key_Right);
    EXPECT_NEAR(w.t.model().position(), 1, 1e-6) << "5 % of 20 s";
    press(&w.t.window(), Qt::Key_End);
    EXPECT_GT(w.t.model().position(), 19);
}

// What the keyboard user sees on the new stops, light and dark: the sound, the playback bar and the words
// list with their rings, the list's on a word (pictures in screenshots-focus/).
TEST(TabReach, TheNewStopsShowTheirRingsInLightAndDark) {
    SkinStoreGuard guard;
    ReachWindow w(Stage::transcript);
    w.t.model().setInsightTab(InsightTab::words);
    std::filesystem::create_directories(testOutputFolder() / "screenshots-focus");
    SoundPanel* panel = qobject_cast<EnhancePage*>(w.t.root().page())->soundPanel();
    QWidget* strip = panel->findChild<QWidget*>(QStringLiteral("overviewStrip"));
    ASSERT_NE(strip, nullptr);
    for (const bool dark : {false, true}) {
        SkinPreference p = SkinStore::shared().preference();
        p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStoreGuard::choose(p);
        const std::string shade = dark ? "-dark" : "-light";
        w.t.root().setFocus();
        for (int presses = 0; presses < 60 && QApplication::focusWidget() != strip; ++presses)
            press(&w.t.window(), Qt::Key_Tab);
        EXPECT_TRUE(showsKeyboardFocus(strip)) << controlName(QApplication::focusWidget());
        EXPECT_TRUE(std::filesystem::exists(grabTo(&w.t.window(), "screenshots-focus/playback-bar" + shade)));
        w.wordsTab()->text()->setFocus(Qt::TabFocusReason);
        press(&w.t.window(), Qt::Key_Right);
        EXPECT_TRUE(w.wordsTab()->text()->showsWordFocus());
        EXPECT_TRUE(std::filesystem::exists(grabTo(&w.t.window(), "screenshots-focus/words" + shade)));
        w.t.root().setFocus();
    }
}

namespace {

// Every switch and check box shown in `top` the other way round, as drawn only: their signals are held, so
// nothing they stand for changes. Returns them, to be put back with the same call.
std::vector<QAbstractButton*> flipCheckables(QWidget* top) {
    std::vector<QAbstractButton*> flipped;
    for (QAbstractButton* button : top->findChildren<QAbstractButton*>()) {
        if (!button->isCheckable() || !button->isVisible() || qobject_cast<RowTab*>(button)) continue;
        if (button->group() && button->group()->exclusive()) continue;
        const QSignalBlocker quiet(button);
        button->setChecked(!button->isChecked());
        flipped.push_back(button);
    }
    return flipped;
}

void flipBack(const std::vector<QAbstractButton*>& flipped) {
    for (QAbstractButton* button : flipped) {
        const QSignalBlocker quiet(button);
        button->setChecked(!button->isChecked());
    }
}

} // namespace

// The ring stands out on every stop in light and dark, with switches and check boxes on and off: on each
// stop, the pixels on and round it that change by 3 : 1 or more when it takes the focus cover at least a
// 2 px line round it. (Light with everything as it starts is walked above.)
TEST(TabReach, EveryRingStandsOutInLightAndDarkWithSwitchesOnAndOff) {
    SkinStoreGuard guard;
    for (const bool dark : {false, true}) {
        SkinPreference p = SkinStore::shared().preference();
        p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStoreGuard::choose(p);
        for (const bool flip : {false, true}) {
            if (!dark && !flip) continue;
            // Switches and check boxes stand in the pages of a recording read and of a transcript.
            for (Stage stage : {Stage::empty, Stage::read, Stage::cleaned, Stage::transcript}) {
                if (flip && (stage == Stage::empty || stage == Stage::cleaned)) continue;
                ReachWindow w(stage);
                const std::string how = std::string(dark ? "dark" : "light") + (flip ? ", flipped, " : ", ");
                for (const auto& [page, title] : RawValues<WorkspacePage>::cases) {
                    w.t.model().setPage(page);
                    std::vector<std::pair<std::string, std::function<void()>>> views;
                    if (page == WorkspacePage::settings) {
                        for (const auto& [category, name] : RawValues<SettingsCategory>::cases)
                            views.emplace_back("Settings, " + std::string(name),
                                               [&w, c = category] { w.t.model().setSettingsCategory(c); });
                    } else if (page == WorkspacePage::enhance && stage != Stage::empty) {
                        for (const auto& [tab, name] : RawValues<InsightTab>::cases)
                            views.emplace_back("Enhance, " + std::string(name),
                                               [&w, t = tab] { w.t.model().setInsightTab(t); });
                    } else {
                        views.emplace_back(std::string(title), [] {});
                    }
                    for (const auto& [what, show] : views) {
                        show();
                        w.settle();
                        const auto flipped =
                            flip ? flipCheckables(&w.t.window()) : std::vector<QAbstractButton*>{};
                        const std::string place = how + stageName(stage) + ", " + what;
                        const Walk walked = w.walkWindow(place);
                        flipBack(flipped);
                        EXPECT_TRUE(walked.faint.empty()) << place << ":" << listed(walked.faint);
                    }
                }
                if (stage != Stage::transcript) continue;
                SectionTabs* tabs = w.t.root().tabs();
                QWidget* popover = nullptr;
                const Walk appearance = w.walkSheet(
                    [&] {
                        tabs->appearanceButton()->click();
                        w.settle();
                        popover = QApplication::activePopupWidget();
                        if (flip && popover) flipCheckables(popover);
                    },
                    how + "Appearance");
                EXPECT_TRUE(appearance.faint.empty()) << how << "Appearance:" << listed(appearance.faint);
                w.t.model().setPage(WorkspacePage::enhance);
                w.t.model().setInsightTab(InsightTab::words);
                w.settle();
                WordsTab* words = w.wordsTab();
                ASSERT_NE(words, nullptr);
                const Walk replace =
                    w.walkSheet([&] { words->replaceButton()->click(); }, how + "Replace words");
                EXPECT_TRUE(replace.faint.empty()) << how << "Replace words:" << listed(replace.faint);
            }
        }
    }
}

// The ring on a switched-on switch and a ticked check box, reached with Tab, in light and dark: it stands out
// as on every stop (pictures in screenshots-focus/).
TEST(TabReach, TheRingShowsOnASwitchedOnSwitchAndATickedCheckBox) {
    SkinStoreGuard guard;
    ReachWindow w(Stage::transcript);
    // Pages are made anew when shown: each control is found on its page as shown.
    const auto switchedOn = [&]() -> QWidget* {
        w.t.model().setPage(WorkspacePage::settings);
        w.t.model().setSettingsCategory(SettingsCategory::general);
        w.settle();
        for (auto* button : w.t.root().page()->findChildren<QAbstractButton*>())
            if (button->accessibleName() == "Match listening volume for comparison") {
                if (!button->isChecked()) button->click();
                return button->isChecked() ? button : nullptr;
            }
        return nullptr;
    };
    const auto ticked = [&]() -> QWidget* {
        w.t.model().setPage(WorkspacePage::enhance);
        w.t.model().setInsightTab(InsightTab::tighten);
        w.t.model().setApprovedCutIDs({w.t.model().cutSuggestions().front().id()});
        w.settle();
        for (auto* box : w.t.root().page()->findChildren<QCheckBox*>())
            if (box->isVisible() && box->isChecked() && box->accessibleName().startsWith("Cut")) return box;
        return nullptr;
    };
    std::filesystem::create_directories(testOutputFolder() / "screenshots-focus");
    for (const bool dark : {false, true}) {
        SkinPreference p = SkinStore::shared().preference();
        p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStoreGuard::choose(p);
        const std::string shade = dark ? "-dark" : "-light";
        for (const auto& [name, find] : std::vector<std::pair<std::string, std::function<QWidget*()>>>{
                 {"switch-on", switchedOn}, {"checkbox-ticked", ticked}}) {
            QWidget* control = find();
            ASSERT_NE(control, nullptr) << name;
            w.t.root().setFocus();
            for (int presses = 0; presses < 80 && QApplication::focusWidget() != control; ++presses)
                press(&w.t.window(), Qt::Key_Tab);
            ASSERT_EQ(QApplication::focusWidget(), control) << name;
            const QRect around = QRect(control->mapTo(&w.t.window(), QPoint(0, 0)), control->size())
                                     .adjusted(-280, -20, 280, 20);
            w.t.window().grab(around).save(QString::fromStdString(
                (testOutputFolder() / "screenshots-focus" / (name + shade + ".png")).string()));
            const RingSeen seen = measureRing(&w.t.window(), control, name + shade);
            EXPECT_GE(seen.changed, seen.least) << name << shade;
        }
    }
}

namespace {

// The window's stops that stay in place as its page scrolls (the header's), in the order Tab reaches them
// from the content, once round.
std::vector<QWidget*> unscrolledStops(ReachWindow& w) {
    QWidget* top = &w.t.window();
    const QScrollArea* scroll = w.t.root().scrollArea();
    w.t.root().setFocus(Qt::OtherFocusReason);
    std::vector<QWidget*> reached;
    std::vector<QWidget*> stops;
    for (int presses = 0; presses < 600; ++presses) {
        press(top, Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        if (!focus || (!reached.empty() && focus == reached.front() && reached.back() != focus)) break;
        if (!reached.empty() && reached.back() == focus) continue;
        reached.push_back(focus);
        if (focus != windowContent(top) && !scroll->isAncestorOf(focus)) stops.push_back(focus);
    }
    return stops;
}

// The dark sound band of the page shown, in `top`, if it has one: the sound and the overview strip under it.
QRect soundBandIn(ReachWindow& w, const QWidget* top) {
    const QWidget* page = w.t.root().page();
    const QWidget* parts[] = {page->findChild<SoundArea*>(),
                              page->findChild<QWidget*>(QStringLiteral("overviewPlace"))};
    QRect band;
    for (const QWidget* part : parts)
        if (part && part->isVisible()) band |= QRect(part->mapTo(top, QPoint(0, 0)), part->size());
    return band;
}

// Where a page that scrolls is measured: at its top, part way and at its end. Part way on a page with a
// sound band is where the band lies behind the header, from the window's top edge down, and where its foot
// crosses the page tabs; else half way.
std::vector<std::pair<std::string, int>> scrollSpots(ReachWindow& w) {
    QScrollBar* bar = w.t.root().scrollArea()->verticalScrollBar();
    const QWidget* top = &w.t.window();
    const int end = bar->maximum();
    std::vector<std::pair<std::string, int>> spots{{"at its top", 0}};
    if (const QRect band = soundBandIn(w, top); !band.isEmpty()) {
        const int behind = bar->value() + band.top();
        const QWidget* tab = w.t.root().tabs()->tab(WorkspacePage::enhance);
        const int across = behind + band.height() - tab->mapTo(top, QPoint(0, tab->height() / 2)).y();
        spots.emplace_back("part way", std::min(behind, end));
        spots.emplace_back("part way, the band's foot across the header", std::min(across, end));
    } else {
        spots.emplace_back("part way", end / 2);
    }
    spots.emplace_back("at its end", end);
    return spots;
}

// The ring of each of `stops` as the walks measure it, with the page held at `scrolled`. The faint ones, and
// any that scrolls the page, are added to `faint` with `place`.
void measureAtScroll(ReachWindow& w, const std::vector<QWidget*>& stops, int scrolled,
                     const std::string& place, std::vector<std::string>& faint) {
    QWidget* top = &w.t.window();
    QScrollBar* bar = w.t.root().scrollArea()->verticalScrollBar();
    bar->setValue(scrolled);
    w.settle();
    for (QWidget* stop : stops) {
        stop->setFocus(Qt::TabFocusReason);
        w.settle();
        std::string picture;
        for (char c : place + "-" + controlName(stop))
            picture += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
        const RingSeen seen = measureRing(top, stop, picture);
        if (seen.changed < seen.least)
            faint.push_back(place + ": " + controlName(stop) + ": " + std::to_string(seen.changed) +
                            " px of " + std::to_string(seen.least) + " change by 3 : 1");
        if (bar->value() != scrolled)
            faint.push_back(place + ": " + controlName(stop) + " scrolled the page to " +
                            std::to_string(bar->value()));
    }
}

} // namespace

// The stops that stay in place as the page scrolls under them (the header's) show their rings at every
// position of each page that scrolls, in every skin, light and dark: at its top, part way with the dark
// sound band behind the header or its foot across it, and at its end. The band's ground counts only where
// the band shows in the page's view (pictures of the header over the band in screenshots-focus/).
TEST(TabReach, TheHeadersRingsStandOutAtEveryScrollPositionInEverySkin) {
    SkinStoreGuard guard;
    ReachWindow w(Stage::transcript);
    QWidget* top = &w.t.window();
    const std::vector<std::pair<std::string, std::function<void()>>> pages{
        {"Enhance, Words",
         [&w] {
             w.t.model().setPage(WorkspacePage::enhance);
             w.t.model().setInsightTab(InsightTab::words);
         }},
        {"Compare", [&w] { w.t.model().setPage(WorkspacePage::compare); }},
        {"Settings, General",
         [&w] {
             w.t.model().setPage(WorkspacePage::settings);
             w.t.model().setSettingsCategory(SettingsCategory::general);
         }},
    };
    std::filesystem::create_directories(testOutputFolder() / "screenshots-focus");
    std::vector<std::string> faint;
    for (const auto& [what, show] : pages) {
        show();
        w.settle();
        const std::vector<QWidget*> stops = unscrolledStops(w);
        ASSERT_GE(stops.size(), 7u) << what << ": the header's stops:" << listed(stops);
        for (const auto& [skin, skinName] : RawValues<Skin>::cases) {
            for (const bool dark : {false, true}) {
                SkinStoreGuard::show(skin, dark);
                w.settle();
                const std::string how = std::string(skinName) + (dark ? ", dark, " : ", light, ") + what;
                const auto spots = scrollSpots(w);
                EXPECT_GT(spots.back().second, 0) << how << ": the page doesn't scroll";
                for (const auto& [where, scrolled] : spots) {
                    measureAtScroll(w, stops, scrolled, how + ", " + where, faint);
                    const QRect band = soundBandIn(w, top);
                    if (where != "part way" || band.isEmpty()) continue;
                    // The band lies behind the page tabs' rings, cut away by the page's view.
                    for (WorkspacePage page : {WorkspacePage::enhance, WorkspacePage::settings}) {
                        const PageTab* tab = w.t.root().tabs()->tab(page);
                        EXPECT_TRUE(band.contains(
                            QRect(tab->mapTo(top, QPoint(0, 0)), tab->size()).adjusted(-5, -5, 5, 5)))
                            << how << ": the band lies elsewhere";
                    }
                    if (skin != Skin::green) continue;
                    w.t.root().tabs()->tab(WorkspacePage::compare)->setFocus(Qt::TabFocusReason);
                    w.settle();
                    grabTo(top, std::string("screenshots-focus/header-over-the-band") +
                                    (dark ? "-dark" : "-light"));
                }
            }
        }
    }
    EXPECT_TRUE(faint.empty()) << "no focus ring that stands out:" << listed(faint);
}
