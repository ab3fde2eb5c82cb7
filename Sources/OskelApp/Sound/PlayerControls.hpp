#pragma once

// The Compare page's one-line transport: play/pause, the time, the seek bar and the Original / Cleaned up
// switch.

#include <QToolButton>
#include <QWidget>

class QLabel;

namespace oskel {

class OskelModel;
class SeekBar;
class SegmentedPicker;

// The round bordered play/pause button with its symbol in an 18 × 18 frame.
class RoundPlayButton final : public QToolButton {
    Q_OBJECT

public:
    explicit RoundPlayButton(QWidget* parent = nullptr);

    // "play.fill" or "pause.fill".
    QString symbol() const { return symbol_; }
    void setSymbol(const QString& name);

    QSize sizeHint() const override { return {30, 30}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QString symbol_;
};

// The row keeps nothing of its own: it shows the model's playback and calls the model's operations. All of
// it is usable only while a cleaned result is ready.
class PlayerControls final : public QWidget {
    Q_OBJECT

public:
    static constexpr int listenWidth = 170;

    explicit PlayerControls(OskelModel& model, QWidget* parent = nullptr);

    RoundPlayButton* playButton() const { return play_; }
    QLabel* timeText() const { return time_; }
    SeekBar* seekBar() const { return seek_; }
    // Segment 0 "Original", 1 "Cleaned up".
    SegmentedPicker* listenSwitch() const { return listen_; }

private:
    void refresh();
    void showTime();

    OskelModel& model_;
    RoundPlayButton* play_;
    QLabel* time_;
    SeekBar* seek_;
    SegmentedPicker* listen_;
};

} // namespace oskel
