#pragma once

// The plain keys that move the playhead while the sound panel is on screen: the arrows step through the
// recording, Home, Return and the keypad's Enter go back to the start.

#include <QObject>
#include <QPointer>

class QKeyEvent;
class QWidget;

namespace oskel {

class OskelModel;

class PlaybackKeys final : public QObject {
    Q_OBJECT

public:
    // `panel` is the sound panel: keys count only when they go to a widget of its window.
    explicit PlaybackKeys(QWidget* panel);
    ~PlaybackKeys() override;

    // Watches the application's key presses; an earlier watch is removed first.
    void start(OskelModel& model);
    void stop();
    bool isStarted() const { return started_; }

    // Whether the press is a transport key here and now; if so the playhead has moved.
    static bool handle(const QKeyEvent& event, QObject* receiver, const QWidget* panel, OskelModel& model);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* panel_;
    QPointer<OskelModel> model_;
    bool started_ = false;
};

} // namespace oskel
