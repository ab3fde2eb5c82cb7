// The main window's frame: the sizes the pages get, the page tabs, the file drop, the state label and
// the error banner, measured on the real window. Also its pictures in light and dark.

#include "Enhance/EnhanceBars.hpp"
#include "Enhance/SoundInspector.hpp"
#include "Enhance/StatusPill.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"
#include "Look/WorkspaceHeading.hpp"
#include "Pages/BatchPage.hpp"
#include "SettleJobs.hpp"
#include "Sound/SoundArea.hpp"
#include "WindowFixture.hpp"

#include <QAccessible>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;
using Prop = OskelModel::Prop;

namespace {

// The caller gets ownership of the MIME data; the drag events only point at it, so it has to live
// until the last event has been sent.
std::unique_ptr<QMimeData> urls(const QList<QUrl>& list) {
    auto data = std::make_unique<QMimeData>();
    data->setUrls(list);
    return data;
}

// Sends a drag entering, then either leaving or dropping; returns whether the drop was accepted.
struct DragResult {
    // Both stay false unless the target's handler accepts; dropAccepted also stays false when the
    // drag ends with a leave instead of a drop.
    bool enterAccepted = false;
    bool dropAccepted = false;
};
// QApplication::sendEvent delivers each event synchronously, so every accepted flag read just
// after it is the target's own answer. No move event is sent between enter and drop or leave.
DragResult dragAndDrop(QWidget& target, const QMimeData& data, bool drop) {
    DragResult result;
    // The events take the point in the target's own coordinates, so the centre of its rect lands
    // inside it whatever its position in the window.
    const QPoint middle = target.rect().center();
    QDragEnterEvent enter(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &enter);
    result.enterAccepted = enter.isAccepted();
    // A drag that is not dropped still has to end with a leave event, or the target would stay in
    // its dragged-over state.
    if (drop) {
        QDropEvent dropped(QPointF(middle), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&target, &dropped);
        result.dropAccepted = dropped.isAccepted();
    } else {
        QDragLeaveEvent leave;
        QApplication::sendEvent(&target, &leave);
    }
    return result;
}

} // namespace

TEST(WindowFrame, TheWindowHoldsTheRootViewAtItsDefaultAndMinimumSize) {
    TestApp t;
    EXPECT_EQ(t.window().objectName(), "main");
    EXPECT_EQ(t.window().windowTitle(), "Vantor");
    EXPECT_EQ(t.window().centralWidget(), &t.root());
    t.window().show();
    // Showing and laying out take event-loop turns, so the size is polled. It is the root's size
    // and not the window's, because the menu bar takes height above it.
    ASSERT_TRUE(waitFor([&] { return t.root().size() == QSize(1120, 800); }))
        << t.root().width() << "x" << t.root().height();
    // The menus sit above the content; the content cannot be made smaller than 760 × 640.
    t.window().resize(300, 200);
    ASSERT_TRUE(waitFor([&] { return t.root().size() == QSize(760, 640); }))
        << t.root().width() << "x" << t.root().height();
}

// Qt's painter hands the pieces of a large fill to its global pool and waits for them: with one thread there,
// they follow each other on the core the window's thread leaves, instead of each waiting for a busy core.
TEST(WindowFrame, ItsPaintsWaitForAtMostOnePoolThread) {
    TestApp t;
    // Read straight after constructing the app and before anything is shown, so the limit must
    // already be in place by then.
    EXPECT_EQ(QThreadPool::globalInstance()->maxThreadCount(), 1);
    // The window still paints its large fills whole.
    t.window().show();
    ASSERT_TRUE(waitFor([&] { return t.root().size() == QSize(1120, 800); }));
    QImage picture(t.root().size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    t.root().render(&picture);
    // The image starts fully transparent, so any pixel the render leaves untouched reads alpha 0.
    // At 1120 × 800 the probe is pixel (560, 798), near the bottom of the page's large fill.
    EXPECT_EQ(qAlpha(picture.pixel(picture.width() / 2, picture.height() - 2)), 255);
}

// The window comes back where, as large and as maximised as it was closed, and always on a screen.
TEST(WindowFrame, TheFrameAndMaximisedStateAreKeptBetweenStarts) {
    // All four starts share this storage, so what one start leaves behind when it finishes is what
    // the next one reads through earlierPreferences.
    Storage storage;
    const auto start = [&] {
        auto app = std::make_unique<VantorApplication>(
            AppArgs{}, ModelStorage{storage.defaults, storage.folder(), storage.earlierPreferences()},
            std::make_unique<FakePlayer>(storage.player));
        app->window().show();
        return app;
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    {
        auto first = start();
        // An offset of 13, 7 and a width of 781 differ from any default frame, so the next start
        // can only reproduce them by restoring them.
        first->window().setGeometry(screen.x() + 13, screen.y() + 7, 781, 700);
        ASSERT_TRUE(waitFor(
            [&] { return first->window().geometry().topLeft() == screen.topLeft() + QPoint(13, 7); }));
        first->finish();
    }
    {
        auto second = start();
        // The test screen (800 × 600) is lower than the window: only its height may have been fitted.
        // Qt keeps the frame, whose edge the offscreen platform draws a couple of pixels outside the window.
        EXPECT_NEAR(second->window().x(), screen.x() + 13, 4);
        // The width must come back exact even though the height may be fitted to the screen.
        EXPECT_EQ(second->window().width(), 781);
        EXPECT_TRUE(screen.contains(second->window().geometry().topLeft()));
        EXPECT_FALSE(second->window().isMaximized());
        second->window().showMaximized();
        ASSERT_TRUE(waitFor([&] { return second->window().isMaximized(); }));
        second->finish();
    }
    {
        auto third = start();
        // Starts maximised only because the second start finished while maximised.
        EXPECT_TRUE(third->window().isMaximized());
        third->window().showNormal();
        ASSERT_TRUE(waitFor([&] { return !third->window().isMaximized(); }));
        // Closed on a screen that is gone now.
        third->window().move(screen.right() + 2000, screen.bottom() + 1500);
        ASSERT_TRUE(waitFor([&] { return third->window().x() > screen.right(); }));
        third->finish();
    }
    auto fourth = start();
    EXPECT_FALSE(fourth->window().isMaximized());
    // Only the top-left corner is checked against the screen, so a frame that was brought back may
    // still reach past the bottom.
    EXPECT_TRUE(screen.contains(fourth->window().geometry().topLeft()))
        << fourth->window().x() << ", " << fourth->window().y();
    // The capture neither reads nor writes it.
    AppArgs capture;
    // With capture set, the frame saved by the earlier starts is ignored: the window gets the
    // default content size plus the menu bar. For example, a 30-pixel menu bar gives 1120 × 830.
    capture.capture = true;
    VantorApplication captured(capture,
                               ModelStorage{storage.defaults, storage.folder(), storage.earlierPreferences()},
                               std::make_unique<FakePlayer>(storage.player));
    EXPECT_EQ(captured.window().size(), QSize(1120, 800 + captured.window().menuBar()->sizeHint().height()));
}

TEST(WindowFrame, EnhancePageGetsTheSizesOfTheRootView) {
    struct Case {
        QSize root;
        double contentWidth, soundHeight;
    };
    // Widths 760 and 1100 give columns 56 narrower (704 and 1044), while 2000 stops at 1840.
    // Heights 640 and 700 give sound bands of 220 and 280, and 1200 stops at 640.
    const Case cases[] = {{{760, 640}, 704, 220}, {{1100, 700}, 1044, 280}, {{2000, 1200}, 1840, 640}};
    TestApp t;
    for (const auto& c : cases) {
        ASSERT_TRUE(t.showAt(c.root)) << c.root.width();
        auto* enhance = qobject_cast<EnhancePage*>(t.root().page());
        ASSERT_NE(enhance, nullptr);
        EXPECT_EQ(enhance->contentWidth(), c.contentWidth) << c.root.width();
        EXPECT_EQ(enhance->soundHeight(), c.soundHeight) << c.root.height();
        // The column really is that wide, and at least the content height less 60.
        QWidget* column = t.root().pageColumn();
        EXPECT_TRUE(waitFor([&] { return column->width() == static_cast<int>(c.contentWidth); }))
            << c.root.width() << ": " << column->width();
        // The column's minimum follows the root, for example 640 − 60 = 580; it may grow past that
        // but never shrink below it.
        EXPECT_EQ(column->minimumHeight(), c.root.height() - 60);
        EXPECT_GE(column->height(), c.root.height() - 60);
    }
    // Wider than the widest column: it stays centred.
    ASSERT_TRUE(t.showAt({2560, 1000}));
    QWidget* column = t.root().pageColumn();
    const QPoint left = column->mapTo(&t.root(), QPoint(0, 0));
    // With a 1840 column in a 2560 root, the left margin is (2560 − 1840) / 2 = 360, give or take
    // one pixel of rounding.
    EXPECT_NEAR(left.x(), (2560 - 1840) / 2, 1);
    // A root of 40 would give 40 − 60 = −20; the minimum height is held at 0 instead.
    EXPECT_EQ(RootView::columnMinimumHeight(40), 0);
}

TEST(WindowFrame, ClickingTheShownTabNotifiesNothingAndAnotherTabBuildsItsPageAnew) {
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    QWidget* before = t.root().page();
    {
        // Notifications records every model property changed while it lives, so an empty list
        // shows the click on the shown tab changed nothing.
        Notifications n(t.model());
        QTest::mouseClick(t.root().tabs()->tab(WorkspacePage::enhance), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_TRUE(n.props.empty());
        // The same page object is still in place, so the page was not rebuilt.
        EXPECT_EQ(t.root().page(), before);
    }
    QTest::mouseClick(t.root().tabs()->tab(WorkspacePage::batch), Qt::LeftButton);
    // Checked straight after the click, with no event processing, so the tab switches the model
    // page synchronously.
    EXPECT_EQ(t.model().page(), WorkspacePage::batch);
    ASSERT_NE(qobject_cast<BatchWorkspace*>(t.root().page()), nullptr);
    auto* heading = t.root().page()->findChild<WorkspaceHeading*>();
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->title(), "Clean up several recordings at once.");
    EXPECT_EQ(heading->subtitle(), "Apply your current settings to each file.");
    EXPECT_TRUE(t.root().tabs()->tab(WorkspacePage::batch)->isCurrent());
    EXPECT_FALSE(t.root().tabs()->tab(WorkspacePage::enhance)->isCurrent());
    // Back again: a new Enhance page, not the old one.
    t.model().setPage(WorkspacePage::enhance);
    EXPECT_NE(qobject_cast<EnhancePage*>(t.root().page()), nullptr);
    EXPECT_NE(t.root().page(), before);
}

TEST(WindowFrame, TheShownTabStaysSelectedForAssistiveTechnologies) {
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    SectionTabs* tabs = t.root().tabs();
    // The tabs that speak as checked.
    auto selected = [&] {
        // Goes through every WorkspacePage case, so a tab left checked by mistake would appear
        // next to the right one.
        std::vector<WorkspacePage> out;
        for (const auto& [page, _] : RawValues<WorkspacePage>::cases)
            if (QAccessible::queryAccessibleInterface(tabs->tab(page))->state().checked) out.push_back(page);
        return out;
    };
    using enum WorkspacePage;
    struct Step {
        const char* how;
        WorkspacePage tab;
        std::function<void(PageTab*)> act;
    };
    auto click = [](PageTab* tab) { QTest::mouseClick(tab, Qt::LeftButton); };
    auto space = [](PageTab* tab) {
        tab->setFocus(Qt::TabFocusReason);
        QTest::keyClick(tab, Qt::Key_Space);
    };
    auto toggle = [](PageTab* tab) {
        // A failing ASSERT inside this lambda returns only from the lambda; the test records the
        // failure and moves on to its checks.
        QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(tab)->actionInterface();
        ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        actions->doAction(QAccessibleActionInterface::toggleAction());
    };
    // The same-tab steps check that clicking, Space and the toggle action on the shown tab never
    // uncheck it or leave no tab selected.
    const Step steps[] = {
        {"a click on the shown tab", enhance, click},  {"a second click on it", enhance, click},
        {"a click on another tab", batch, click},      {"a click on that one again", batch, click},
        {"Space on the shown tab", batch, space},      {"the accessible toggle action on it", batch, toggle},
        {"a click back on the first", enhance, click},
    };
    // After each step, exactly one tab is checked for assistive technologies, and it is the
    // model's page and the tab marked current.
    for (const Step& step : steps) {
        step.act(tabs->tab(step.tab));
        QApplication::processEvents();
        EXPECT_EQ(t.model().page(), step.tab) << step.how;
        EXPECT_EQ(selected(), std::vector<WorkspacePage>{step.tab}) << step.how;
        EXPECT_TRUE(tabs->tab(step.tab)->isCurrent()) << step.how;
    }
}

TEST(FileDrop, ThreeFilesOpenOnlyTheFirstAndShowEnhance) {
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    // Starts on another page so the switch to Enhance after the drop can be seen.
    t.model().setPage(WorkspacePage::library);
    TempDir dir;
    const auto data = urls({QUrl::fromLocalFile(QString::fromStdString((dir / "one.wav").native())),
                            QUrl::fromLocalFile(QString::fromStdString((dir / "two.wav").native())),
                            QUrl::fromLocalFile(QString::fromStdString((dir / "three.wav").native()))});
    const auto result = dragAndDrop(t.root(), *data, true);
    EXPECT_TRUE(result.enterAccepted);
    EXPECT_TRUE(result.dropAccepted);
    EXPECT_EQ(t.model().page(), WorkspacePage::enhance);
    // Once the drop is over, the model is no longer marked as dragged over.
    EXPECT_FALSE(t.model().isTargeted());
    // Reading is asynchronous: the wait for the original phase and settleJobs let it finish before
    // the list of read paths is compared. That list holds only the first of the three files.
    ASSERT_TRUE(waitFor([&] { return t.model().phase().kind == Phase::Kind::original; }));
    ASSERT_TRUE(settleJobs());
    EXPECT_EQ(t.reads->read(), std::vector<fs::path>{dir / "one.wav"});
}

TEST(FileDrop, DuringAnExportThePageStillSwitchesAndOpenRefuses) {
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    t.model().setPage(WorkspacePage::settings);
    // While an export runs, the drop is still accepted and still switches the page, but the open
    // is refused with the error message and nothing is read.
    t.model().setIsExporting(true);
    const auto data = urls({QUrl::fromLocalFile("/recordings/talk.wav")});
    EXPECT_TRUE(dragAndDrop(t.root(), *data, true).dropAccepted);
    EXPECT_EQ(t.model().page(), WorkspacePage::enhance);
    EXPECT_EQ(t.model().errorMessage(), "Wait for the export to finish before opening another recording.");
    ASSERT_TRUE(settleJobs());
    EXPECT_TRUE(t.reads->read().empty());
    // Sets the model back to not exporting before the test ends.
    t.model().setIsExporting(false);
}

TEST(FileDrop, DraggingOverAndOutNotifiesOnceEachAndWebAddressesAreRefused) {
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    {
        Notifications n(t.model());
        const auto files = urls({QUrl::fromLocalFile("/recordings/talk.wav")});
        const auto result = dragAndDrop(t.root(), *files, false);
        EXPECT_TRUE(result.enterAccepted);
        // Leaving without a drop is enough to send targeted true on enter and false on leave.
        EXPECT_EQ(n.count(Prop::isTargeted), 2); // true, then false
        EXPECT_FALSE(t.model().isTargeted());
    }
    t.model().setPage(WorkspacePage::compare);
    Notifications n(t.model());
    // Neither URL is a local file, so the drag is refused at enter; the page stays the same,
    // targeted is never set and no error message is shown.
    const auto web = urls({QUrl("https://example.com/talk.wav"), QUrl("ftp://example.com/a.mp3")});
    const auto result = dragAndDrop(t.root(), *web, true);
    EXPECT_FALSE(result.enterAccepted);
    EXPECT_FALSE(result.dropAccepted);
    EXPECT_EQ(t.model().page(), WorkspacePage::compare);
    EXPECT_EQ(n.count(Prop::isTargeted), 0);
    EXPECT_FALSE(t.model().errorMessage());
}

TEST(StatusPill, ShowsEachPhase) {
    struct Case {
        Phase phase;
        bool hasChanges;
        const char* text;
        const char* symbol;
        StatusPill::Tone tone;
        bool spinner;
    };
    using Tone = StatusPill::Tone;
    // Empty and loading show no text, and only loading has a spinner. Progress is cut down, not
    // rounded: 0.999 shows 99%, and only 1 shows 100%.
    const Case cases[] = {
        {Phase::empty(), false, "", "", Tone::secondary, false},
        {Phase::loading(), false, "", "", Tone::secondary, true},
        {Phase::original(), false, "Not cleaned yet", "circle", Tone::secondary, false},
        {Phase::ready(), true, "Playing your previous settings", "circle.fill", Tone::orange, false},
        {Phase::ready(), false, "Preview ready", "checkmark.circle", Tone::accent, false},
        {Phase::cleaning(0), false, "0%", "", Tone::accent, false},
        {Phase::cleaning(0.5), false, "50%", "", Tone::accent, false},
        {Phase::cleaning(0.999), false, "99%", "", Tone::accent, false},
        {Phase::cleaning(1), false, "100%", "", Tone::accent, false},
    };
    StatusPill pill;
    for (const auto& c : cases) {
        pill.setState(c.phase, c.hasChanges);
        EXPECT_EQ(pill.shown().text, c.text) << c.text;
        EXPECT_EQ(pill.shown().symbol, c.symbol) << c.text;
        EXPECT_EQ(pill.shown().tone, c.tone) << c.text;
        EXPECT_EQ(pill.shown().spinner, c.spinner) << c.text;
        // Every symbol it names exists.
        if (!pill.shown().symbol.isEmpty()) {
            EXPECT_TRUE(Symbols::has(pill.shown().symbol));
        }
        // *c.text is the first character, non-zero only for a non-empty text. The pill asks for
        // width only when it has text or a spinner, so the empty phase gives 0.
        EXPECT_EQ(pill.sizeHint().width() > 0, c.spinner || *c.text) << c.text;
    }
}

TEST(ErrorBanner, ALongMessageWrapsUnderTheTabsAndDismissingStopsTheTimer) {
    TestApp t;
    // At the minimum root size, the banner has the least room to wrap in.
    ASSERT_TRUE(t.showAt({760, 640}));
    ErrorToast* toast = t.root().toast();
    EXPECT_FALSE(toast->isVisible());
    const std::string message =
        "The recording couldn't be read. The file may be damaged, or it may use a kind of sound Vantor "
        "doesn't "
        "know. Try exporting it again from the program that made it, then open the new file here.";
    t.model().showError(message);
    ASSERT_TRUE(waitFor([&] { return toast->isVisible(); }));
    EXPECT_EQ(toast->messageLabel()->text().toStdString(), message);
    const QRect box = toast->geometry();
    // The toast's geometry includes a shadow margin on each side, so the card's visible top edge
    // is at y 52.
    EXPECT_EQ(box.top() + ErrorToast::shadow, 52);
    // The card without its shadows fits within 760 − 56 = 704.
    EXPECT_LE(box.width() - 2 * ErrorToast::shadow, 760 - 56);
    EXPECT_NEAR(box.x() + box.width() / 2.0, t.root().width() / 2.0, 1);
    // Wrapped: several lines, all of it visible.
    const int lineHeight = toast->messageLabel()->fontMetrics().lineSpacing();
    EXPECT_GE(toast->messageLabel()->height(), 2 * lineHeight);
    // The label is at least as tall as its text needs at its width, so no wrapped line is cut off.
    EXPECT_GE(toast->messageLabel()->height(),
              toast->messageLabel()->heightForWidth(toast->messageLabel()->width()));
    // A short message gets a card only as wide as it needs.
    t.model().showError("Short.");
    // Polled because the card resizes once the new message is laid out.
    ASSERT_TRUE(waitFor([&] { return toast->width() < 300; })) << toast->width();
    EXPECT_LT(toast->messageLabel()->height(), 2 * lineHeight);

    // Showing an error starts the model's timer; the dismiss button has to stop it as well as
    // clear the message and hide the banner.
    EXPECT_TRUE(t.model().errorTimerRunning());
    EXPECT_EQ(toast->dismissButton()->accessibleName(), "Dismiss message");
    QTest::mouseClick(toast->dismissButton(), Qt::LeftButton);
    EXPECT_FALSE(t.model().errorMessage());
    EXPECT_FALSE(t.model().errorTimerRunning());
    EXPECT_FALSE(toast->isVisible());
}

namespace {

// Whether two colours are within `tolerance` per channel.
bool nearOnFrame(QColor a, QColor b, int tolerance = 3) {
    // Alpha is ignored; only the colour channels are compared.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string frameColourName(QColor c) {
    return c.name().toStdString();
}

// Blends top over bottom by top's alpha and ignores bottom's, giving an opaque colour. Red 1.0 at
// alpha 0.94 over red 0.0 gives 0.94.
QColor composited(QColor top, QColor bottom) {
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + bottom.redF() * (1 - a),
                            top.greenF() * a + bottom.greenF() * (1 - a),
                            top.blueF() * a + bottom.blueF() * (1 - a));
}

// Where the Enhance page's parts stand, in the root view.
struct Arrangement {
    // band is the sound area's height, not a rect; the rects are in the root view's coordinates.
    int band = 0;
    QRect panel, column, inspector, bar;
    // The defaulted comparison compares all five members, so any shift of any part after the first
    // frame fails the test.
    bool operator==(const Arrangement&) const = default;

    static Arrangement of(RootView& root) {
        auto* page = qobject_cast<EnhancePage*>(root.page());
        // A page that is not Enhance gives an all-zero arrangement.
        if (!page) return {};
        auto in = [&](QWidget* w) { return QRect(w->mapTo(&root, QPoint(0, 0)), w->size()); };
        return {page->soundPanel()->soundArea()->height(), in(page->soundPanel()), in(page->settingsColumn()),
                in(page->inspector()), in(page->bottomBar())};
    }
};

// gtest uses this to print an arrangement in failure messages, each rect as "x,y w×h; ".
std::ostream& operator<<(std::ostream& out, const Arrangement& a) {
    auto rect = [&](const QRect& r) {
        out << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << "; ";
    };
    out << "band " << a.band << "; panel ";
    rect(a.panel);
    out << "column ";
    rect(a.column);
    out << "inspector ";
    rect(a.inspector);
    out << "bar ";
    rect(a.bar);
    return out;
}

// Runs everything posted so far, and what that posts in turn, a good many rounds over.
void drainPostedEvents() {
    // Each pass runs events posted so far; later passes catch the events that earlier ones post in
    // turn.
    for (int round = 0; round < 30; ++round)
        QApplication::processEvents();
}

} // namespace

TEST(WindowPictures, LightAndDarkAtThreeSizesWithPixelProbes) {
    const SkinPreference saved = SkinStore::shared().preference();
    const fs::path folder = testOutputFolder() / "screenshots";
    fs::create_directories(folder);
    TestApp t;
    for (const bool dark : {false, true}) {
        SkinPreference preference = saved;
        preference.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(preference);
        SkinStore::shared().applyAppearance();
        for (const QSize size : {QSize(760, 640), QSize(1120, 800), QSize(2560, 1440)}) {
            const std::string name = "window-" + std::to_string(size.width()) + "x" +
                                     std::to_string(size.height()) + (dark ? "-dark" : "-light");
            // The error is shown before each resize, so the banner is up in every picture.
            t.model().showError(
                "The file “talk.m4a” couldn't be opened. Vantor can't open that kind of file.");
            ASSERT_TRUE(t.showAt(size)) << name;
            ASSERT_TRUE(waitFor([&] { return t.root().toast()->isVisible(); }));
            QApplication::processEvents();
            // The root's own image is probed for pixels; grabTo only writes the window's picture
            // to the output folder.
            const QImage picture = t.root().grab().toImage();
            grabTo(&t.window(), "screenshots/" + name);
            ASSERT_EQ(picture.size(), size) << name;
            RootView& root = t.root();

            // The first frame at this size has the final layout: the band at its height, the panel and the
            // column at theirs, the bottom bar under the taller of them, and nothing moves afterwards.
            const Arrangement first = Arrangement::of(root);
            // The band's height is enhanceSizes' soundHeight cut down to an int.
            EXPECT_EQ(first.band, static_cast<int>(RootView::enhanceSizes(QSizeF(size)).soundHeight)) << name;
            auto* page = qobject_cast<EnhancePage*>(root.page());
            ASSERT_NE(page, nullptr);
            EXPECT_EQ(first.panel.height(), page->soundPanel()->sizeHint().height()) << name << ": " << first;
            EXPECT_EQ(first.inspector.height(), page->inspector()->sizeHint().height())
                << name << ": " << first;
            // QRect::bottom is the last row, so the + 1 moves to the first row below, followed by
            // the 16 + 1 + 16 pixels between it and the bar. A taller bottom at 599 puts the bar's
            // top at 633.
            EXPECT_EQ(first.bar.top(),
                      std::max(first.panel.bottom(), first.column.bottom()) + 1 + 16 + 1 + 16)
                << name << ": " << first;
            drainPostedEvents();
            // After many rounds of posted events, every part stays where the first frame put it.
            EXPECT_EQ(Arrangement::of(root), first) << name;
            EXPECT_EQ(Palette::isDark(&root), dark);

            // The window's background, low in the empty page area.
            const QColor background = picture.pixelColor(10, size.height() - 10);
            EXPECT_TRUE(nearOnFrame(background, Palette::window(&root)))
                << name << " " << frameColourName(background);
            // The current tab's surface, inside its rounded corners but left of its title.
            PageTab* current = root.tabs()->tab(WorkspacePage::enhance);
            // Four pixels in from the tab's left edge at mid-height: inside the rounded corners
            // but before the title.
            const QPoint inTab = current->mapTo(&root, QPoint(4, current->height() / 2));
            const QColor tab = picture.pixelColor(inTab);
            EXPECT_TRUE(nearOnFrame(tab, Palette::surface(&root))) << name << " " << frameColourName(tab);
            PageTab* other = root.tabs()->tab(WorkspacePage::compare);
            const QColor otherTab = picture.pixelColor(other->mapTo(&root, QPoint(4, other->height() / 2)));
            // With a tolerance of only 1, the other tab must not be drawn in the surface colour.
            EXPECT_FALSE(nearOnFrame(otherTab, Palette::surface(&root), 1)) << name;
            // The banner's card: the surface, barely translucent, over the window colour.
            ErrorToast* toast = root.toast();
            // Steps past the shadow margin, 4 pixels inward and 6 more downward, so the probe
            // falls on the card's fill.
            const QPoint inCard =
                toast->mapTo(&root, QPoint(ErrorToast::shadow + 4, ErrorToast::shadow + 4 + 6));
            const QColor card = picture.pixelColor(inCard);
            QColor fill = Palette::surface(&root);
            // The card is the surface at 0.94 alpha over the window colour; antialiasing and
            // blending allow a tolerance of 6.
            fill.setAlphaF(0.94f);
            EXPECT_TRUE(nearOnFrame(card, composited(fill, Palette::window(&root)), 6))
                << name << " " << frameColourName(card);
        }
    }
    // Puts back the preference this test started with, so later tests see it.
    SkinStore::shared().setPreference(saved);
    SkinStore::shared().applyAppearance();
}

TEST(WindowPictures, HeadingsFollowASwitchBetweenLightAndDark) {
    const SkinPreference saved = SkinStore::shared().preference();
    TestApp t;
    t.model().setPage(WorkspacePage::compare);
    auto subtitleColor = [&] {
        const auto labels = t.root().page()->findChildren<QLabel*>();
        // Reads the second label on the Compare page.
        return labels.at(1)->palette().color(QPalette::WindowText);
    };
    // Going light, dark and back to light checks the subtitle's colour follows the switch both
    // ways; a lightness above 128 means dark.
    for (const bool dark : {false, true, false}) {
        SkinPreference preference = saved;
        preference.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(preference);
        SkinStore::shared().applyAppearance();
        QApplication::processEvents();
        EXPECT_EQ(subtitleColor().lightness() > 128, dark) << dark;
    }
    SkinStore::shared().setPreference(saved);
    SkinStore::shared().applyAppearance();
}
