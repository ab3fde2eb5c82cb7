#pragma once

// The small turning arc that says "working on it", for status lines, buttons and pills.

#include <QBasicTimer>
#include <QWidget>

namespace oskel {

// An indeterminate progress spinner: a painted arc in the secondary colour that turns about 30 times a
// second, and only while the spinner is shown.
class BusySpinner : public QWidget {
    Q_OBJECT

public:
    static constexpr int small = 16;
    static constexpr int frameMilliseconds = 33;

    explicit BusySpinner(QWidget* parent = nullptr, int side = small);

    int side() const { return side_; }
    // Turning: shown, so its timer runs.
    bool isSpinning() const { return timer_.isActive(); }

    QSize sizeHint() const override { return {side_, side_}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int side_;
    int angle_ = 0;
    QBasicTimer timer_;
};

} // namespace oskel
