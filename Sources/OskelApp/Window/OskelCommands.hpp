#pragma once

// The window's menus and what each of their items does.

#include <QObject>
#include <map>

class QAction;
class QMainWindow;
class QMenu;

namespace oskel {

class OskelModel;
class UpdateController;

// The window's menus: File, Playback and Help. Every item is a thin front over a model or updater
// operation; titles, enabled states and presence are worked out again from the model's state whenever
// it changes.
class OskelCommands final : public QObject {
    Q_OBJECT

public:
    enum class Item {
        open,
        cleanAudio,
        exportResult,
        exportAudioOnly,
        settings,
        quit,
        playPause,
        listen,
        loop,
        backToStart,
        back5,
        forward5,
        zoomIn,
        zoomOut,
        showWholeRecording,
        soundView,
        about,
        checkForUpdates,
    };

    OskelCommands(OskelModel& model, UpdateController& updates, QMainWindow& window);

    QAction* action(Item item) const { return actions_.at(item); }
    QMenu* fileMenu() const { return file_; }
    QMenu* playbackMenu() const { return playback_; }
    QMenu* helpMenu() const { return help_; }

    void refresh();

protected:
    // A focused control that Space presses (a button, a tab, a picker) keeps Space from Play.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* add(QMenu* menu, Item item, void (OskelCommands::*run)());

    void open();
    void cleanAudio();
    void exportResult();
    void exportAudioOnly();
    void settings();
    void quit();
    void playPause();
    void listen();
    void loop();
    void backToStart();
    void back5();
    void forward5();
    void zoomIn();
    void zoomOut();
    void showWholeRecording();
    void soundView();
    void about();
    void checkForUpdates();

    OskelModel& model_;
    UpdateController& updates_;
    QMainWindow& window_;
    QMenu* file_;
    QMenu* playback_;
    QMenu* help_;
    std::map<Item, QAction*> actions_;
};

} // namespace oskel
