/*
 * Builds the File, Playback and Help menus on the window's menu bar and keeps one QAction per
 * Item, whose trigger calls a private slot that forwards to the model, the updater or the window.
 * Every action is made by add(), which files it in actions_ so that action() finds it later.
 * Titles that never change are set once in the constructor; refresh() works out the rest, along
 * with enabled and visible states, from the model and the updater, and runs on every changed
 * signal from either. An event filter on the window lets a focused control keep Space from the
 * Play shortcut.
 */
#include "Window/OskelCommands.hpp"

#include "Look/RowTab.hpp"
#include "Model/OskelModel.hpp"
#include "Model/UpdateController.hpp"
#include "Window/AboutPanel.hpp"

#include <QAction>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenuBar>

namespace oskel {

namespace {
// The zoom limits' tolerance, in seconds.
constexpr double zoomTolerance = 1e-9;
} // namespace

// The window is the QObject parent, so it owns and deletes this object; the model and updater must
// outlive it, since they are held by reference.
OskelCommands::OskelCommands(OskelModel& model, UpdateController& updates, QMainWindow& window)
    : QObject(&window), model_(model), updates_(updates), window_(window) {
    QMenuBar* bar = window.menuBar();
    file_ = bar->addMenu(QStringLiteral("&File"));
    add(file_, Item::open, &OskelCommands::open)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    // Return and the keypad's Enter are separate keys, so both are bound.
    add(file_, Item::cleanAudio, &OskelCommands::cleanAudio)
        ->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
    add(file_, Item::exportResult, &OskelCommands::exportResult)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    add(file_, Item::exportAudioOnly, &OskelCommands::exportAudioOnly)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
    file_->addSeparator();
    add(file_, Item::settings, &OskelCommands::settings)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    file_->addSeparator();
    add(file_, Item::quit, &OskelCommands::quit)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    playback_ = bar->addMenu(QStringLiteral("&Playback"));
    // Plain keys: a focused text field claims printable keys first (ShortcutOverride), so typing a "b"
    // or a space into one never reaches these; a focused button, tab or picker claims Space (eventFilter).
    add(playback_, Item::playPause, &OskelCommands::playPause)->setShortcut(QKeySequence(Qt::Key_Space));
    add(playback_, Item::listen, &OskelCommands::listen)->setShortcut(QKeySequence(Qt::Key_B));
    add(playback_, Item::loop, &OskelCommands::loop)->setShortcut(QKeySequence(Qt::Key_L));
    add(playback_, Item::backToStart, &OskelCommands::backToStart);
    add(playback_, Item::back5, &OskelCommands::back5);
    add(playback_, Item::forward5, &OskelCommands::forward5);
    playback_->addSeparator();
    add(playback_, Item::zoomIn, &OskelCommands::zoomIn)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Equal));
    add(playback_, Item::zoomOut, &OskelCommands::zoomOut)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus));
    add(playback_, Item::showWholeRecording, &OskelCommands::showWholeRecording)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    add(playback_, Item::soundView, &OskelCommands::soundView);

    help_ = bar->addMenu(QStringLiteral("&Help"));
    // Items without a fixed title here or below (export, play, listen, loop, sound view) get
    // theirs from the refresh() at the end.
    add(help_, Item::about, &OskelCommands::about)->setText(QStringLiteral("About Vantor"));
    add(help_, Item::checkForUpdates, &OskelCommands::checkForUpdates);

    action(Item::open)->setText(QStringLiteral("Open…"));
    action(Item::cleanAudio)->setText(QStringLiteral("Clean Audio"));
    action(Item::exportAudioOnly)->setText(QStringLiteral("Export Audio Only (WAV)…"));
    action(Item::settings)->setText(QStringLiteral("Settings…"));
    action(Item::quit)->setText(QStringLiteral("Quit"));
    action(Item::backToStart)->setText(QStringLiteral("Back to Start"));
    action(Item::back5)->setText(QStringLiteral("Back 5 Seconds"));
    action(Item::forward5)->setText(QStringLiteral("Forward 5 Seconds"));
    action(Item::zoomIn)->setText(QStringLiteral("Zoom In"));
    action(Item::zoomOut)->setText(QStringLiteral("Zoom Out"));
    action(Item::showWholeRecording)->setText(QStringLiteral("Show Whole Recording"));
    action(Item::checkForUpdates)->setText(QStringLiteral("Check for Updates…"));

    // Any model change recomputes every item, whichever property changed.
    connect(&model_, &ObservableState::changed, this, &OskelCommands::refresh);
    connect(&updates_, &UpdateController::changed, this, &OskelCommands::refresh);
    // The first refresh fills in the titles and states before any signal arrives.
    refresh();
    // The shortcut's override reaches the window when no widget on the way up has claimed the key.
    window.installEventFilter(this);
}

bool OskelCommands::eventFilter(QObject* watched, QEvent* event) {
    // Only the override sent to the window itself is looked at, and only for Space; an accepted
    // override makes Qt deliver Space to the focused widget as a plain key press instead of firing
    // Play.
    if (event->type() == QEvent::ShortcutOverride && watched == &window_) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Space &&
            focusTakesKey(window_.focusWidget(), key->key(), key->modifiers())) {
            event->accept();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Every action starts with an empty title; the caller or refresh() sets it.
QAction* OskelCommands::add(QMenu* menu, Item item, void (OskelCommands::*run)()) {
    auto* action = menu->addAction(QString());
    // Texts are shown as they are: no "&" mnemonics taken from them.
    action->setMenuRole(QAction::NoRole);
    // The shortcuts fire whenever the window is active, not only while the menu is open.
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, run);
    // action() looks items up with at(), so an Item never passed through add() would throw; the
    // constructor adds each of the 18 Items once.
    actions_[item] = action;
    return action;
}

void OskelCommands::refresh() {
    const Phase::Kind phase = model_.phase().kind;
    const bool original = phase == Phase::Kind::original;
    const bool ready = phase == Phase::Kind::ready;
    const bool playable = original || ready;
    const bool exporting = model_.isExporting();
    const bool changes = model_.hasChanges();
    // Exporting and listening need a cleaned result with no pending changes and no export under
    // way.
    const bool exportable = ready && !changes && !exporting;
    const SoundTimeline& timeline = model_.timeline();

    action(Item::cleanAudio)->setEnabled(original && !exporting);
    action(Item::exportResult)
        ->setText(model_.isVideo() ? QStringLiteral("Export Video with Cleaned Sound…")
                                   : QStringLiteral("Export Cleaned Audio…"));
    action(Item::exportResult)->setEnabled(exportable);
    action(Item::exportAudioOnly)->setVisible(model_.isVideo());
    action(Item::exportAudioOnly)->setEnabled(exportable);

    action(Item::playPause)->setText(model_.isPlaying() ? QStringLiteral("Pause") : QStringLiteral("Play"));
    // Play works on the original or the cleaned sound, but not while changes are pending or an
    // export runs.
    action(Item::playPause)->setEnabled(playable && !changes && !exporting);
    action(Item::listen)
        ->setText(model_.listenMode() == ListenMode::after ? QStringLiteral("Listen to Before")
                                                           : QStringLiteral("Listen to After"));
    action(Item::listen)->setEnabled(exportable);
    action(Item::loop)->setText(model_.isLooping() ? QStringLiteral("Stop Looping") : QStringLiteral("Loop"));
    action(Item::loop)->setEnabled(playable);
    for (Item item : {Item::backToStart, Item::back5, Item::forward5})
        action(item)->setEnabled(playable);

    // Zooming in stops at 2 seconds shown, or at the whole recording when it is shorter: with a 60
    // s recording a 2.0 s span disables it; with a 1.5 s recording a 1.5 s span does.
    action(Item::zoomIn)->setEnabled(timeline.span > std::min(timeline.duration, 2.0) + zoomTolerance);
    // The tolerance keeps a span equal to the duration, give or take rounding, from counting as a
    // part.
    const bool partShown = timeline.span < timeline.duration - zoomTolerance;
    action(Item::zoomOut)->setEnabled(partShown);
    action(Item::showWholeRecording)->setEnabled(partShown);
    action(Item::soundView)
        ->setText(model_.soundView() == SoundViewMode::analysis ? QStringLiteral("Show Waveform")
                                                                : QStringLiteral("Show Analysis"));
    action(Item::checkForUpdates)->setEnabled(updates_.canCheckForUpdates());
    // The package manager keeps a package current: there is nothing to check.
    action(Item::checkForUpdates)->setVisible(updates_.selfUpdating());
}

void OskelCommands::open() {
    model_.presentOpenPanel();
}

void OskelCommands::cleanAudio() {
    // The page first, so the cleaning progress is in view.
    model_.setPage(WorkspacePage::enhance);
    model_.cleanAudio();
}

void OskelCommands::exportResult() {
    model_.exportResult();
}

void OskelCommands::exportAudioOnly() {
    model_.exportAudioOnly();
}

void OskelCommands::settings() {
    model_.setPage(WorkspacePage::settings);
}

void OskelCommands::quit() {
    // Closing the one window quits, through the same path as the window's own close button.
    window_.close();
}

void OskelCommands::playPause() {
    model_.togglePlayback();
}

void OskelCommands::listen() {
    model_.toggleMode();
}

void OskelCommands::loop() {
    // Toggles looping by reading the current state, so the item and its L shortcut act the same
    // way.
    model_.setLooping(!model_.isLooping());
}

void OskelCommands::backToStart() {
    model_.jumpToSeconds(0);
}

void OskelCommands::back5() {
    // The target can fall below zero or past the end; it is passed on as is.
    model_.jumpToSeconds(model_.position() - 5);
}

void OskelCommands::forward5() {
    model_.jumpToSeconds(model_.position() + 5);
}

void OskelCommands::zoomIn() {
    model_.zoomIn();
}

void OskelCommands::zoomOut() {
    model_.zoomOut();
}

void OskelCommands::showWholeRecording() {
    model_.showWholeRecording();
}

void OskelCommands::soundView() {
    // Any mode other than analysis switches to analysis.
    model_.setSoundView(model_.soundView() == SoundViewMode::analysis ? SoundViewMode::waveform
                                                                      : SoundViewMode::analysis);
}

void OskelCommands::about() {
    // The window is passed as the panel's parent.
    AboutPanel::show(&window_);
}

void OskelCommands::checkForUpdates() {
    updates_.checkForUpdates();
}

} // namespace oskel
