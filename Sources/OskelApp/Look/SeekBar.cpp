/*
 * Paints the seek bar (track, filled part, cached blurred shadow, white thumb) and turns presses,
 * drags and keys into fractions passed to onSeek_. It never moves progress_ itself: the owner
 * shows the result through setProgress, which repaints and sends an accessibility value event. On
 * first construction an accessibility factory is installed, exposing the bar as a childless slider
 * named "Position".
 */
#include "Look/SeekBar.hpp"

#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <mutex>

namespace oskel {

namespace {

constexpr double shadowRadius = 3;
constexpr double shadowDrop = 1.5;
// Together with shadowDrop, the room left on each side of the 14 px thumb for the blurred edge.
constexpr int shadowPad = 5; // room around the thumb for the blur

// The thumb's shadow: the thumb's circle in the accent at 0.25, blurred by about 3 px. Made once per
// accent colour (that is, per skin and light or dark), since a blur each frame would cost far more.
const QImage& thumbShadow(const QColor& accent, qreal ratio) {
    struct Cached {
        QRgb accent;
        qreal ratio;
        QImage image;
    };
    // Shared by every bar and keyed by accent and device pixel ratio; when it holds more than 16
    // entries it is emptied whole.
    static std::vector<Cached> cache;
    for (const Cached& c : cache)
        if (c.accent == accent.rgba() && c.ratio == ratio) return c.image;

    // For example, at ratio 2: (14 + 2 × 5) × 2 = 48 device pixels a side.
    const int side = static_cast<int>(std::ceil((SeekBar::thumbSide + 2 * shadowPad) * ratio));
    std::vector<float> alpha(static_cast<std::size_t>(side * side), 0);
    const double centre = side / 2.0, r = SeekBar::thumbSide / 2 * ratio;
    // A hard disc of radius thumbSide / 2 in device pixels, sampled at pixel centres: coverage 1
    // inside, 0 outside.
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            alpha[static_cast<std::size_t>(y * side + x)] =
                std::hypot(x + 0.5 - centre, y + 0.5 - centre) <= r ? 1.f : 0.f;
    // Three box passes each way approximate a Gaussian.
    const int box = std::max(1, static_cast<int>(std::lround(shadowRadius * ratio / 1.5)));
    // With box = 2 at ratio 1 (3 / 1.5), each pass averages a 5-pixel window. Samples past the
    // edge count as zero while the divisor stays 2 × box + 1, so the edges fade. The line buffer
    // keeps each pass reading the values from before its own writes.
    std::vector<float> line(static_cast<std::size_t>(side));
    for (int pass = 0; pass < 3; ++pass)
        for (int axis = 0; axis < 2; ++axis)
            for (int a = 0; a < side; ++a) {
                auto at = [&](int b) -> float& {
                    return alpha[static_cast<std::size_t>(axis == 0 ? a * side + b : b * side + a)];
                };
                for (int b = 0; b < side; ++b) {
                    float sum = 0;
                    for (int k = -box; k <= box; ++k)
                        if (b + k >= 0 && b + k < side) sum += at(b + k);
                    line[static_cast<std::size_t>(b)] = sum / static_cast<float>(2 * box + 1);
                }
                for (int b = 0; b < side; ++b)
                    at(b) = line[static_cast<std::size_t>(b)];
            }
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            QColor c = accent;
            // The thumb's circle at 0.25 of the accent, scaled by the blurred coverage,
            // premultiplied to match the image format.
            c.setAlphaF(0.25f * alpha[static_cast<std::size_t>(y * side + x)]);
            image.setPixel(x, y, qPremultiply(c.rgba()));
        }
    // The image then draws at its logical size, 24 px, whatever the ratio.
    image.setDevicePixelRatio(ratio);
    if (cache.size() > 16) cache.clear();
    cache.push_back({accent.rgba(), ratio, std::move(image)});
    return cache.back().image;
}

class SeekBarAccessible final : public QAccessibleWidget {
public:
    explicit SeekBarAccessible(SeekBar* bar) : QAccessibleWidget(bar, QAccessible::Slider), bar_(bar) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return QStringLiteral("Position");
        if (t == QAccessible::Value) return bar_->valueText();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    QStringList actionNames() const override { return {}; }

private:
    SeekBar* bar_;
};

QAccessibleInterface* seekBarAccessible(const QString& className, QObject* object) {
    // Matches only this class; for any other object, null leaves the choice to other factories.
    if (className != QLatin1String("oskel::SeekBar")) return nullptr;
    if (auto* bar = qobject_cast<SeekBar*>(object)) return new SeekBarAccessible(bar);
    return nullptr;
}

} // namespace

SeekBar::SeekBar(QWidget* parent) : QWidget(parent) {
    // Installed once per process, the first time any bar is built.
    static std::once_flag factory;
    std::call_once(factory, [] { QAccessible::installFactory(seekBarAccessible); });
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(barHeight);
    setMinimumWidth(30);
    setFocusPolicy(Qt::TabFocus);
    setFocusRingRadius(this, focusRingRound);
    repaintOnAppearance(this);
}

void SeekBar::setProgress(double progress) {
    if (!std::isfinite(progress)) progress = 0;
    // An unchanged value repaints nothing and sends no accessibility event.
    if (progress == progress_) return;
    progress_ = progress;
    update();
    QAccessibleValueChangeEvent event(this, valueText());
    QAccessible::updateAccessibility(&event);
}

QString SeekBar::valueText() const {
    // Truncated, not rounded: 0.999 reads "99 percent".
    return QString::number(static_cast<long long>(std::trunc(progress_ * 100))) + QStringLiteral(" percent");
}

double SeekBar::usedWidth() const {
    // At least 1, so report never divides by zero; a bar 120 wide measures 113.
    return std::max(static_cast<double>(width() - overhang), 1.0);
}

void SeekBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.5);
    const double w = usedWidth();
    const double mid = height() / 2.0;
    const QColor accent = Palette::accent(this);

    QColor track = Palette::mist(this);
    track.setAlphaF(track.alphaF() * 0.75f);
    const double r = trackHeight / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(track);
    p.drawRoundedRect(QRectF(0, mid - r, w, trackHeight), r, r);
    p.setBrush(accent);
    // The fill is at least one track height wide, so at 0 a round cap still shows.
    p.drawRoundedRect(QRectF(0, mid - r, std::max(progress_ * w, trackHeight), trackHeight), r, r);

    // At progress 1 with w = 113, the thumb spans 106 … 120, ending exactly at the widget's edge
    // because of the overhang.
    const double left = std::max(w * progress_ - thumbSide / 2, 0.0);
    const QRectF thumb(left, mid - thumbSide / 2, thumbSide, thumbSide);
    // The shadow image is placed shadowPad up and to the left of the thumb, then dropped by
    // shadowDrop.
    p.drawImage(QPointF(left - shadowPad, thumb.top() - shadowPad + shadowDrop),
                thumbShadow(accent, devicePixelRatioF()));
    p.setBrush(Qt::white);
    p.drawEllipse(thumb);
    // The border lies inside the circle.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(accent, thumbBorder));
    const double inset = thumbBorder / 2;
    p.drawEllipse(thumb.adjusted(inset, inset, -inset, -inset));
}

void SeekBar::report(double x) {
    // The grab can deliver x below 0 or past the track; the clamp turns those into 0 and 1.
    if (onSeek_) onSeek_(std::clamp(x / usedWidth(), 0.0, 1.0));
}

void SeekBar::mousePressEvent(QMouseEvent* event) {
    // Other buttons go on to the base class and start no drag.
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressed_ = true;
    report(event->position().x());
}

void SeekBar::mouseMoveEvent(QMouseEvent* event) {
    // The press's grab keeps the moves coming outside the bar.
    if (pressed_ && (event->buttons() & Qt::LeftButton)) report(event->position().x());
}

void SeekBar::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) pressed_ = false;
}

void SeekBar::keyPressEvent(QKeyEvent* event) {
    // Each key moves from the shown progress, not from the last reported value, so repeated
    // presses before the owner calls setProgress all report the same target. For example, from
    // 0.98, Right reports 1 after the clamp.
    const double step = (event->modifiers() & Qt::ShiftModifier) ? 0.01 : 0.05;
    double to = progress_;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Down:
        to -= step;
        break;
    case Qt::Key_Right:
    case Qt::Key_Up:
        to += step;
        break;
    case Qt::Key_Home:
        to = 0;
        break;
    case Qt::Key_End:
        to = 1;
        break;
    default:
        // Other keys go on to the base class and report nothing.
        return QWidget::keyPressEvent(event);
    }
    if (onSeek_) onSeek_(std::clamp(to, 0.0, 1.0));
}

void SeekBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // Cleared so that after being re-enabled, moves without a new press report nothing.
        pressed_ = false;
        update();
    }
}

} // namespace oskel
