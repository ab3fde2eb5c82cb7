// The menus: every item's title, enabled state and presence over the model's states, the page changes
// that come with some of them, the plain-key shortcuts beside text fields, and the About dialog.

#include "Look/SkinStore.hpp"
#include "Window/AboutPanel.hpp"
#include "Window/OskelCommands.hpp"
#include "WindowFixture.hpp"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <set>

using namespace oskel;
using namespace oskel::test;
using Item = OskelCommands::Item;

namespace {

// Every command checked for its enabled state, eighteen in all. An item left out here would go
// unchecked in the table test.
const std::vector<Item> allItems = {Item::open,     Item::cleanAudio,  Item::exportResult, Item::exportAudioOnly,
                                    Item::settings, Item::quit,        Item::playPause,    Item::listen,
                                    Item::loop,     Item::backToStart, Item::back5,        Item::forward5,
                                    Item::zoomIn,   Item::zoomOut,     Item::showWholeRecording,
                                    Item::soundView, Item::about,      Item::checkForUpdates};

// A timeline of `duration` seconds that shows only `span` of them. partOf(10, 4) is zoomed in to 4
// of 10 seconds, which enables Zoom Out and Show Whole Recording.
SoundTimeline partOf(double duration, double span) {
    SoundTimeline t(duration);
    t.span = span;
    return t;
}

// A recording shown with a cleaned result and no changed settings.
void ready(OskelModel& m) {
    // Preview settings equal to the current sound settings count as unchanged. A row that then
    // alters `sound` makes the preview stale.
    m.setPhase(Phase::ready());
    m.setPreviewSettings(m.sound());
}

} // namespace

// Each row states which items are enabled and the titles of the state-dependent items. Disabled
// items are everything in allItems not in `enabled`.
TEST(MenuCommands, TitlesEnabledStatesAndPresenceFollowTheModel) {
    struct Row {
        const char* state;
        std::function<void(OskelModel&)> setUp;
        std::set<Item> enabled;
        // Titles of the items whose title follows the state, and whether the WAV-only export is there.
        const char* exportTitle;
        const char* playTitle;
        const char* listenTitle;
        const char* loopTitle;
        const char* viewTitle;
        bool audioOnlyPresent;
    };
    // Items that are enabled in every state, even with nothing open.
    const std::set<Item> always = {Item::open, Item::settings, Item::quit, Item::soundView, Item::about};
    // `always` plus the items a row adds.
    auto with = [&](std::initializer_list<Item> more) {
        std::set<Item> s = always;
        s.insert(more);
        return s;
    };
    const Row rows[] = {
        {"empty", [](OskelModel&) {}, always, "Export Cleaned Audio…", "Play", "Listen to Before", "Loop",
         "Show Analysis", false},
        {"loading",
         [](OskelModel& m) {
             // Loading a video enables nothing beyond `always`, but it already switches the export
             // title and shows the WAV-only export.
             m.setPhase(Phase::loading());
             m.setIsVideo(true);
         },
         always, "Export Video with Cleaned Sound…", "Play", "Listen to Before", "Loop", "Show Analysis", true},
        {"original, whole recording",
         [](OskelModel& m) {
             // A whole 10 s recording can be zoomed in but not out, since span equals duration.
             m.setPhase(Phase::original());
             m.setTimeline(SoundTimeline(10));
         },
         with({Item::cleanAudio, Item::playPause, Item::loop, Item::backToStart, Item::back5, Item::forward5,
               Item::zoomIn}),
         "Export Cleaned Audio…", "Play", "Listen to Before", "Loop", "Show Analysis", false},
        {"cleaning, zoomed in",
         [](OskelModel& m) {
             // While cleaning, Clean Audio, playback and seeking are disabled, but zooming stays
             // available.
             m.setPhase(Phase::cleaning(0.4));
             m.setTimeline(partOf(10, 4));
         },
         with({Item::zoomIn, Item::zoomOut, Item::showWholeRecording}), "Export Cleaned Audio…", "Play",
         "Listen to Before", "Loop", "Show Analysis", false},
        {"ready video, playing Before in a loop, analysis shown",
         [](OskelModel& m) {
             // Every toggled title flips here: Pause, Listen to After, Stop Looping and Show
             // Waveform.
             ready(m);
             m.setIsVideo(true);
             m.setIsPlaying(true);
             m.setListenMode(ListenMode::before);
             m.setIsLooping(true);
             m.setSoundView(SoundViewMode::analysis);
             m.setTimeline(partOf(10, 2));
         },
         with({Item::exportResult, Item::exportAudioOnly, Item::playPause, Item::listen, Item::loop,
               Item::backToStart, Item::back5, Item::forward5, Item::zoomOut, Item::showWholeRecording}),
         "Export Video with Cleaned Sound…", "Pause", "Listen to After", "Stop Looping", "Show Waveform", true},
        {"ready with changed settings",
         [](OskelModel& m) {
             // Raising noise to 20 makes the settings differ from the preview. Export, Play and
             // Listen become disabled, while Loop and seeking stay enabled.
             ready(m);
             SoundSettings changed = m.sound();
             changed.noise = 20;
             m.setSound(changed);
         },
         with({Item::loop, Item::backToStart, Item::back5, Item::forward5}), "Export Cleaned Audio…", "Play",
         "Listen to Before", "Loop", "Show Analysis", false},
        {"ready audio while exporting",
         [](OskelModel& m) {
             // Exporting disables the same items as changed settings do.
             ready(m);
             m.setIsExporting(true);
         },
         with({Item::loop, Item::backToStart, Item::back5, Item::forward5}), "Export Cleaned Audio…", "Play",
         "Listen to Before", "Loop", "Show Analysis", false},
        {"original video while exporting",
         [](OskelModel& m) {
             // Video while exporting: Clean Audio is disabled and the WAV-only export is still
             // shown.
             m.setPhase(Phase::original());
             m.setIsVideo(true);
             m.setIsExporting(true);
         },
         with({Item::loop, Item::backToStart, Item::back5, Item::forward5}), "Export Video with Cleaned Sound…",
         "Play", "Listen to Before", "Loop", "Show Analysis", true},
        {"1.5 s recording shown whole",
         [](OskelModel& m) {
             // At 1.5 s, Zoom In is not enabled even though the whole recording is shown, unlike
             // the 10 s row.
             m.setPhase(Phase::original());
             m.setTimeline(SoundTimeline(1.5));
         },
         with({Item::cleanAudio, Item::playPause, Item::loop, Item::backToStart, Item::back5, Item::forward5}),
         "Export Cleaned Audio…", "Play", "Listen to Before", "Loop", "Show Analysis", false},
    };
    // A fresh TestApp per row, so no state carries from one row to the next.
    for (const auto& row : rows) {
        TestApp t;
        row.setUp(t.model());
        OskelCommands& commands = *t.window().commands();
        for (Item item : allItems)
            EXPECT_EQ(commands.action(item)->isEnabled(), row.enabled.count(item) == 1)
                << row.state << ": " << commands.action(item)->text().toStdString();
        EXPECT_EQ(commands.action(Item::exportResult)->text(), row.exportTitle) << row.state;
        EXPECT_EQ(commands.action(Item::playPause)->text(), row.playTitle) << row.state;
        EXPECT_EQ(commands.action(Item::listen)->text(), row.listenTitle) << row.state;
        EXPECT_EQ(commands.action(Item::loop)->text(), row.loopTitle) << row.state;
        EXPECT_EQ(commands.action(Item::soundView)->text(), row.viewTitle) << row.state;
        // The WAV-only export is visible only for video rows; its title never changes.
        EXPECT_EQ(commands.action(Item::exportAudioOnly)->isVisible(), row.audioOnlyPresent) << row.state;
        // The titles that never change.
        EXPECT_EQ(commands.action(Item::checkForUpdates)->text(), "Check for Updates…");
        EXPECT_EQ(commands.action(Item::exportAudioOnly)->text(), "Export Audio Only (WAV)…");
    }
}

// Menu contents in order, with separators written as "-", followed by the shortcut of each item.
TEST(MenuCommands, MenusOrderAndShortcuts) {
    TestApp t;
    OskelCommands& c = *t.window().commands();
    auto titles = [](QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions())
            out << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return out;
    };
    EXPECT_EQ(titles(c.fileMenu()), QStringList({"Open…", "Clean Audio", "Export Cleaned Audio…",
                                                 "Export Audio Only (WAV)…", "-", "Settings…", "-", "Quit"}));
    EXPECT_EQ(titles(c.playbackMenu()),
              QStringList({"Play", "Listen to Before", "Loop", "Back to Start", "Back 5 Seconds",
                           "Forward 5 Seconds", "-", "Zoom In", "Zoom Out", "Show Whole Recording",
                           "Show Analysis"}));
    EXPECT_EQ(titles(c.helpMenu()), QStringList({"About Vantor", "Check for Updates…"}));
    // Shortcuts compared in PortableText form, so the strings do not depend on the platform's key
    // names.
    const std::pair<Item, const char*> keys[] = {
        {Item::open, "Ctrl+O"},      {Item::exportResult, "Ctrl+E"}, {Item::exportAudioOnly, "Ctrl+Shift+E"},
        {Item::settings, "Ctrl+,"},  {Item::quit, "Ctrl+Q"},         {Item::playPause, "Space"},
        {Item::listen, "B"},         {Item::loop, "L"},              {Item::zoomIn, "Ctrl+="},
        {Item::zoomOut, "Ctrl+-"},   {Item::showWholeRecording, "Ctrl+0"}};
    for (const auto& [item, key] : keys)
        EXPECT_EQ(c.action(item)->shortcut().toString(QKeySequence::PortableText), key) << key;
    // Clean Audio answers both Return and the keypad Enter, in that order.
    const auto clean = c.action(Item::cleanAudio)->shortcuts();
    ASSERT_EQ(clean.size(), 2);
    EXPECT_EQ(clean[0].toString(QKeySequence::PortableText), "Ctrl+Return");
    EXPECT_EQ(clean[1].toString(QKeySequence::PortableText), "Ctrl+Enter");
    // These items must carry no shortcut at all.
    for (Item item : {Item::backToStart, Item::back5, Item::forward5, Item::soundView, Item::about,
                      Item::checkForUpdates})
        EXPECT_TRUE(c.action(item)->shortcut().isEmpty());
}

// Triggering Clean Audio from the settings page switches to Enhance, builds an EnhancePage and
// starts cleaning. Settings… then switches straight back.
TEST(MenuCommands, CleanAudioFromTheSettingsPageShowsEnhanceAndStartsCleaning) {
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    ASSERT_TRUE(t.openAndWait("/recordings/talk.wav"));
    t.model().setPage(WorkspacePage::settings);
    // Settings… and Clean Audio change the page without a detour.
    t.window().commands()->action(Item::cleanAudio)->trigger();
    EXPECT_EQ(t.model().page(), WorkspacePage::enhance);
    EXPECT_EQ(t.model().phase().kind, Phase::Kind::cleaning);
    EXPECT_NE(qobject_cast<EnhancePage*>(t.root().page()), nullptr);
    t.window().commands()->action(Item::settings)->trigger();
    EXPECT_EQ(t.model().page(), WorkspacePage::settings);
    // Nothing happens on "Check for Updates…" while no updater exists.
    t.window().commands()->action(Item::checkForUpdates)->trigger();
}

// Plain-key shortcuts (Space, B, L) must reach a focused text field as typed text and not trigger
// their menu items.
TEST(MenuCommands, PlainKeysGoToAFocusedTextFieldNotToTheMenus) {
    TestApp t;
    t.model().setPhase(Phase::ready());
    t.model().setPreviewSettings(t.model().sound());
    ASSERT_TRUE(t.showAt({1120, 800}));
    t.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&t.window()));
    OskelCommands& c = *t.window().commands();
    // The spies count `triggered` emissions, so a key that changes nothing still shows up if it
    // reached the action.
    QSignalSpy play(c.action(Item::playPause), &QAction::triggered);
    QSignalSpy listen(c.action(Item::listen), &QAction::triggered);
    QSignalSpy loop(c.action(Item::loop), &QAction::triggered);

    // Without a text field in focus the keys reach the menus.
    t.root().setFocus();
    // L with no text field in focus triggers Loop once. That count of 1 must survive the typing
    // below.
    QTest::keyClick(&t.root(), Qt::Key_L);
    EXPECT_EQ(loop.count(), 1);
    const bool looping = t.model().isLooping();

    // Parented to the page column, which owns and deletes it.
    auto* field = new QLineEdit(t.root().pageColumn());
    field->show();
    field->setFocus();
    ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }));
    const ListenMode mode = t.model().listenMode();
    QTest::keyClicks(field, "bl b");
    QTest::keyClick(field, Qt::Key_Space);
    // Every key landed in the field, including the final Space, and the counts and model states
    // below are unchanged.
    EXPECT_EQ(field->text(), "bl b ");
    EXPECT_EQ(play.count(), 0);
    EXPECT_EQ(listen.count(), 0);
    EXPECT_EQ(loop.count(), 1);
    EXPECT_EQ(t.model().isLooping(), looping);
    EXPECT_FALSE(t.model().isPlaying());
    EXPECT_EQ(t.model().listenMode(), mode);
}

// While the dialog is open, a second show() returns the same dialog, and exactly one visible
// top-level AboutDialog exists.
TEST(AboutDialog, ShowsNameVersionAndCreditsOnce) {
    AboutDialog* first = AboutPanel::show();
    AboutDialog* second = AboutPanel::show();
    EXPECT_EQ(first, second);
    int shown = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        shown += qobject_cast<AboutDialog*>(w) && w->isVisible();
    EXPECT_EQ(shown, 1);
    QStringList texts;
    for (QLabel* label : first->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains("Vantor"));
    EXPECT_TRUE(texts.contains(AboutDialog::versionText()));
    EXPECT_TRUE(AboutDialog::versionText().startsWith("Version 0.1.0 (build ")) << AboutDialog::versionText().toStdString();
    const QString credits = first->credits()->text();
    EXPECT_TRUE(credits.startsWith("Voice recordings, enhanced on your computer. Your audio is never uploaded.\n\n"
                                   "Noise removal uses DeepFilterNet3"));
    EXPECT_TRUE(credits.contains("converted to ONNX, when its model is installed.\nWebRTC Noise Suppression"));
    // Exactly two blank-line breaks, so the credits form three paragraphs.
    EXPECT_EQ(credits.count("\n\n"), 2);
    EXPECT_EQ(first->credits()->font().pixelSize(), 11);
    EXPECT_TRUE(first->credits()->alignment() & Qt::AlignHCenter);
    // No nested event loop: show() returned at once; closing deletes it, the next call makes a new one.
    first->close();
    // Closing schedules deletion. Posting DeferredDelete events runs it, and the wait ends once no
    // AboutDialog remains among the top-level widgets.
    ASSERT_TRUE(waitFor([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<AboutDialog*>(w)) return false;
        return true;
    }));
}

// For each skin in light and dark, the credits' contrast against the window is at least 4.5:1 and
// below that of the primary text.
TEST(AboutDialog, CreditsReadAtFourAndAHalfToOneInEverySkinLightAndDark) {
    const SkinPreference saved = SkinStore::shared().preference();
    AboutDialog* about = AboutPanel::show();
    // Drops alpha; used for the opaque window colour.
    const auto rgb = [](const QColor& c) { return RGB(c.redF(), c.greenF(), c.blueF()); };
    // What the label's text shows on the dialog, its alpha laid over the window colour.
    auto shown = [&](const QColor& ink, const QColor& ground) {
        const double a = ink.alphaF();
        return RGB(ink.redF() * a + ground.redF() * (1 - a), ink.greenF() * a + ground.greenF() * (1 - a),
                   ink.blueF() * a + ground.blueF() * (1 - a));
    };
    // Every skin case, each in light and then dark appearance, is applied through the shared
    // SkinStore.
    for (const auto& [skin, _] : RawValues<Skin>::cases) {
        for (const bool dark : {false, true}) {
            SkinPreference p = saved;
            p.skin = skin;
            p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
            SkinStore::shared().setPreference(p);
            SkinStore::shared().applyAppearance();
            QApplication::processEvents();
            const std::string name = std::string(rawValue(skin)) + (dark ? " dark" : " light");
            const QColor ground = about->palette().color(QPalette::Window);
            // Checks that the appearance actually took effect: the window colour is dark exactly
            // in the dark case.
            ASSERT_EQ(ground.lightness() < 128, dark) << name;
            const QColor ink = about->credits()->palette().color(QPalette::Active, QPalette::WindowText);
            const QColor text = about->palette().color(QPalette::Active, QPalette::WindowText);
            const double credits = RGB::contrast(shown(ink, ground), rgb(ground));
            EXPECT_GE(credits, 4.5) << name;
            // Still the secondary text: weaker than the primary.
            EXPECT_LT(credits, RGB::contrast(shown(text, ground), rgb(ground))) << name;
        }
    }
    // Restores the saved preference so later tests see the skin they started with.
    SkinStore::shared().setPreference(saved);
    SkinStore::shared().applyAppearance();
    about->close();
    // Same teardown as the previous test: waits until the dialog is deleted, so the next show()
    // makes a new one.
    ASSERT_TRUE(waitFor([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<AboutDialog*>(w)) return false;
        return true;
    }));
}
