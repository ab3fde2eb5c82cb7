#pragma once

// The slim seek slider: a filled capsule up to the position and a round white thumb.

#include <QWidget>
#include <functional>

namespace oskel {

// Shows a fraction 0...1 and reports the pointed fraction on a press and on every move while pressed
// (also outside the bar, clamped); nothing on release, nothing while disabled. It knows nothing of
// recordings. Tab reaches it (a click doesn't take the focus); the arrows report a step of 5 %, with Shift
// 1 %, Home and End the ends. The track is the width less `overhang`; fractions are measured along it. One
// accessible element "Position" whose value is the whole percent.
class SeekBar : public QWidget {
    Q_OBJECT

public:
    static constexpr int barHeight = 24;
    static constexpr double trackHeight = 5;
    static constexpr double thumbSide = 14;
    static constexpr double thumbBorder = 2.5;
    // At the end the thumb reaches half its width past the track; a widget can't draw outside itself, so
    // the track stops this much short of the right edge and the thumb stays whole.
    static constexpr int overhang = 7;

    explicit SeekBar(QWidget* parent = nullptr);

    double progress() const { return progress_; }
    // A value that is not finite shows as 0.
    void setProgress(double progress);
    void setOnSeek(std::function<void(double)> onSeek) { onSeek_ = std::move(onSeek); }

    // "N percent", N the integer part of progress × 100.
    QString valueText() const;

    QSize sizeHint() const override { return {120, barHeight}; }
    QSize minimumSizeHint() const override { return {30, barHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    double usedWidth() const;
    void report(double x);

    double progress_ = 0;
    bool pressed_ = false;
    std::function<void(double)> onSeek_;
};

} // namespace oskel
