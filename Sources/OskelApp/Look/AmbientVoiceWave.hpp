#pragma once

// The decoration of gently moving voice waves on the Compare page's cards.

#include "Values/Date.hpp"

#include <QBasicTimer>
#include <QPointer>
#include <QPolygonF>
#include <QWidget>
#include <array>
#include <functional>

namespace oskel {

class MotionReader;

// Four accent waves pinned to the middle line at both ends, moving with the time of day. The timer runs
// only while the wave is shown and the desktop allows motion; with less motion it is one still picture.
// One accessible image, "Gently moving voice waves".
class AmbientVoiceWave : public QWidget {
    Q_OBJECT

public:
    static constexpr int waves = 4;
    static constexpr int points = 181;
    static constexpr int frameMilliseconds = 33;
    static constexpr std::array<double, waves> opacities{1.0, 0.6, 0.3, 0.15};

    // `motion` is what says whether the desktop wants less motion; the desktop portal's reader by default.
    explicit AmbientVoiceWave(QWidget* parent = nullptr, MotionReader* motion = nullptr);

    // Moving: the timer runs.
    bool isMoving() const { return timer_.isActive(); }
    bool reducesMotion() const;

    // The 181 points of wave `index` of a W × H picture at `seconds` since 1 January 2001 (0 stands still).
    static QPolygonF wave(int index, double width, double height, double seconds);
    // A 1.5 px line drawn as two antialiased hairlines half a pixel apart, each at the opacity whose
    // double gives the wave's: a true 1.5 px stroke costs several times more, at 30 frames a second.
    static void paintWaves(QPainter& painter, const QSizeF& size, const QColor& accent, double seconds);

    // The clock the waves follow; Date::now by default.
    void setClock(std::function<Date()> clock) { clock_ = std::move(clock); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();

    QPointer<MotionReader> motion_;
    QBasicTimer timer_;
    std::function<Date()> clock_ = &Date::now;
};

} // namespace oskel
