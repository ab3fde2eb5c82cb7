/*
 * Draws waving lines in the accent colour, rebuilding each one from the clock's seconds on every
 * repaint, so no animation state is kept. A timer drives repaints only while the widget is visible
 * and motion is not reduced. With reduced motion it paints one still frame at time zero. An
 * accessibility factory, installed once per process, presents the widget as one named graphic.
 */
#include "Look/AmbientVoiceWave.hpp"

#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SystemColorScheme.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QTimerEvent>
#include <cmath>
#include <mutex>
#include <numbers>

namespace oskel {

namespace {

QAccessibleInterface* waveAccessible(const QString& className, QObject* object) {
    // Any other class gets null, so Qt falls back to other factories or its default.
    if (className != QLatin1String("oskel::AmbientVoiceWave")) return nullptr;
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    // One image: no children to walk.
    class Image final : public QAccessibleWidget {
    public:
        explicit Image(QWidget* w) : QAccessibleWidget(w, QAccessible::Graphic) {}
        QString text(QAccessible::Text t) const override {
            if (t == QAccessible::Name) return QStringLiteral("Gently moving voice waves");
            return QAccessibleWidget::text(t);
        }
        int childCount() const override { return 0; }
        QAccessibleInterface* child(int) const override { return nullptr; }
    };
    return new Image(widget);
}

} // namespace

AmbientVoiceWave::AmbientVoiceWave(QWidget* parent, MotionReader* motion)
    : QWidget(parent), motion_(motion ? motion : &PortalReducedMotion::shared()) {
    // call_once keeps the factory to a single install however many widgets are made.
    static std::once_flag factory;
    std::call_once(factory, [] { QAccessible::installFactory(waveAccessible); });
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A change in the motion setting starts or stops the timer, and the repaint shows the moving
    // or frozen frame.
    connect(motion_, &MotionReader::changed, this, [this] {
        follow();
        update();
    });
    repaintOnAppearance(this);
}

bool AmbientVoiceWave::reducesMotion() const {
    return motion_ && motion_->reducesMotion();
}

QPolygonF AmbientVoiceWave::wave(int index, double width, double height, double seconds) {
    const double T = 0.45 * seconds;
    const double S = 0.12 * T;
    const double i = index;
    // The amplitude swings between 0.83 and 0.99 of (1 − 0.14·index), so later waves are smaller.
    // For index 0 at zero seconds it is 0.91.
    const double A = (0.08 * std::sin(T + 0.8 * i) + 0.91) * (1 - 0.14 * i);
    QPolygonF path;
    path.reserve(points);
    // The first point is set directly. At t = 1 the envelope e is about 0, so the line also ends
    // at mid-height.
    path << QPointF(0, height / 2);
    for (int j = 1; j < points; ++j) {
        const double t = j / static_cast<double>(points - 1);
        // The max keeps pow from a negative base, which would give NaN, if rounding pushed sin
        // below zero.
        const double e = std::pow(std::max(std::sin(std::numbers::pi * t), 0.0), 1.6);
        // The bracket reaches at most ±0.40, and A is at most 0.99, so y stays within about 0.10
        // to 0.90 of the height.
        const double y =
            height * (A * e * (0.13 * std::sin(38 * t + i) + 0.27 * std::sin(S + 0.5 * i + 19 * t)) + 0.5);
        path << QPointF(width * t, y);
    }
    return path;
}

void AmbientVoiceWave::paintWaves(QPainter& painter, const QSizeF& size, const QColor& accent,
                                  double seconds) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < waves; ++i) {
        const QPolygonF line = wave(i, size.width(), size.height(), seconds);
        const double opacity = accent.alphaF() * opacities[static_cast<std::size_t>(i)];
        QColor colour = accent;
        // Two strokes of alpha a cover 1 − (1 − a)², which equals the wanted opacity. For example,
        // opacity 0.75 gives a = 0.5.
        colour.setAlphaF(static_cast<float>(1 - std::sqrt(std::max(1 - opacity, 0.0))));
        QPen pen(colour, 1);
        pen.setCosmetic(true);
        painter.setPen(pen);
        // The two passes, half a pixel apart, thicken the 1-pixel cosmetic line. Each translate is
        // undone so the next wave starts untranslated.
        for (const double dy : {-0.25, 0.25}) {
            painter.translate(0, dy);
            painter.drawPolyline(line);
            painter.translate(0, -dy);
        }
    }
}

void AmbientVoiceWave::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const double seconds = reducesMotion() ? 0 : clock_().secondsSinceReferenceDate;
    paintWaves(painter, QSizeF(size()), Palette::accent(this), seconds);
}

void AmbientVoiceWave::follow() {
    const bool move = isVisible() && !reducesMotion();
    // The timer starts only if it is idle, so a repeated follow() does not restart its interval.
    if (move && !timer_.isActive()) timer_.start(frameMilliseconds, Qt::PreciseTimer, this);
    if (!move) timer_.stop();
}

void AmbientVoiceWave::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    follow();
}

void AmbientVoiceWave::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // isVisible() is already false here, also for a minimised window.
    timer_.stop();
}

void AmbientVoiceWave::timerEvent(QTimerEvent* event) {
    // Other timers go to the base class.
    if (event->timerId() != timer_.timerId()) return QWidget::timerEvent(event);
    update();
}

} // namespace oskel
