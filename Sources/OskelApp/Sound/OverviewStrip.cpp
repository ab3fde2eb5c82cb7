/*
 * Draws the strip and turns presses into either jumps of the playhead or moves of the zoomed view.
 * shapes works out all of a repaint's geometry from the model, and decide classifies a press; both
 * are static. paintEvent records the timeline and playability it painted, and report acts on
 * those, so a drag acts on what was on screen. The band with its profile columns is drawn into a
 * cached image keyed on size, pixel ratio, column rectangles and colours, so repaints that move
 * only the playhead reuse it. A press opens a gesture, moves report positions, and a release
 * closes it.
 */
#include "Sound/OverviewStrip.hpp"

#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SoundLook.hpp"
#include "Model/OskelModel.hpp"
#include "Sound/SoundOverlay.hpp"

#include <QAccessible>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <mutex>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

bool isZoomed(const SoundTimeline& t) {
    // The 1e-9 s tolerance stops a span that equals the duration up to rounding from counting as
    // zoomed.
    return t.span < t.duration - 1e-9;
}

// The shown part of the recording as fractions of it; all of it without a length.
std::pair<double, double> shownPart(const SoundTimeline& t) {
    // With start 30 s, span 60 s and duration 120 s the shown part is (0.25, 0.75).
    if (t.duration > 0) return {t.start / t.duration, (t.start + t.span) / t.duration};
    return {0, 1};
}

QAccessibleInterface* barAccessible(const QString&, QObject* object) {
    // The strip is exposed through SoundOverlay's playhead interface under the name "Playback
    // bar"; any other object gets nullptr.
    if (auto* strip = qobject_cast<OverviewStrip*>(object))
        return SoundOverlay::playheadAccessible(strip, strip->model(), QStringLiteral("Playback bar"));
    return nullptr;
}

} // namespace

OverviewStrip::Shapes OverviewStrip::shapes(const OskelModel& model, QSizeF size) {
    Shapes out;
    const double w = size.width(), h = size.height();
    const SoundTimeline& t = model.timeline();
    const auto [lo, hi] = shownPart(t);
    // The drawable width leaves `inset` on each side; it is at least 1, so the fractions and
    // divisions that use it stay finite.
    const double W = std::max(w - 2 * inset, 1.0);
    out.mid = h * 0.5;
    out.zoomed = isZoomed(t);
    // With W = 200 and the part (0.25, 0.75), the box starts at x = 60 and is 100 px wide.
    out.box = QRectF(lo * W + inset, boxInset, (hi - lo) * W, h - 2 * boxInset);
    // A very short view is drawn minimumBox wide around the same centre so it stays visible;
    // decide still uses the true edges.
    if (out.box.width() < minimumBox) {
        const double centre = out.box.center().x();
        out.box = QRectF(centre - minimumBox / 2, boxInset, minimumBox, h - 2 * boxInset);
    }
    if (const auto& profile = model.profile(); profile && !profile->dry.empty()) {
        const std::size_t points = profile->dry.size();
        const std::size_t wets = profile->wet.size();
        // One column per whole pixel of the drawable width, at least one.
        const std::size_t n = std::max<std::size_t>(static_cast<std::size_t>(W), 1);
        out.outside.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Samples the profile proportionally: with 1000 points and 200 columns, column 3 reads
            // point 15; the min keeps the index in range.
            const std::size_t k = std::min(points * i / n, points - 1);
            float peak = profile->dry[k];
            // Where a wet profile exists, the column shows the louder of the two; its index is
            // clamped because it can be shorter than the dry one.
            if (wets > 0) peak = std::max(peak, profile->wet[std::min(wets - 1, k)]);
            // At peak 1 a column reaches 7 px from the top and bottom; the +1 height draws silence
            // as a 1 px line.
            const double amp = (out.mid - 7) * peak;
            const double x = static_cast<double>(i) + inset;
            const QRectF column(x, out.mid - amp, 1, 2 * amp + 1);
            // Columns go into `inside` only while zoomed and within the box's drawn bounds; all
            // others are grey.
            if (out.zoomed && out.box.left() <= x && x <= out.box.right()) out.inside.push_back(column);
            else out.outside.push_back(column);
        }
    }
    if (out.zoomed)
        out.handles = {QRectF(out.box.left() - 2, out.mid - 8, 4, 16), QRectF(out.box.right() - 2, out.mid - 8, 4, 16)};
    const double d = model.duration();
    // The playhead exists only when playable with a positive duration; the position is clamped
    // into the recording.
    if (model.phase().isPlayable() && d > 0) out.playhead = std::clamp(model.position() / d, 0.0, 1.0) * W + inset;
    return out;
}

OverviewStrip::Drag OverviewStrip::decide(double pressX, double width, const SoundTimeline& t) {
    // Unzoomed, a press always listens: a default Drag has moveView false.
    if (!isZoomed(t)) return {};
    // Uses the same width rule as shapes so the grab zones match the drawn edges. grab is seconds
    // from the view's start to the pointer: duration 120 s, W 200, press at x 60 and start 30 s
    // give 30 − 30 = 0.
    const double W = std::max(width - 2 * inset, 1.0);
    const auto [lo, hi] = shownPart(t);
    // The grab zones lie on the box's true edges, however wide it is drawn.
    if (std::abs(lo * W + inset - pressX) <= edgeReach || std::abs(hi * W + inset - pressX) <= edgeReach)
        return {true, t.duration * std::clamp((pressX - inset) / W, 0.0, 1.0) - t.start};
    return {};
}

OverviewStrip::OverviewStrip(OskelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    static std::once_flag factory;
    // The factory is process-wide, so it is installed once for all strips.
    std::call_once(factory, [] { QAccessible::installFactory(barAccessible); });
    setObjectName(QStringLiteral("overviewStrip"));
    model.watch(this, {Prop::timeline, Prop::profile, Prop::position, Prop::phase, Prop::duration});
    connect(&model, &ObservableState::changed, this, [this](int prop) {
        // Only the timeline decides whether the tooltip mentions dragging the box's edges.
        if (static_cast<Prop>(prop) == Prop::timeline) refreshTip();
    });
    repaintOnAppearance(this);
    refreshTip();
    // Tab reaches it, where the arrows move the playhead; a click leaves Space to play.
    setFocusPolicy(Qt::TabFocus);
    setFocusRingRadius(this, 3);
}

void OverviewStrip::refreshTip() {
    setToolTip(isZoomed(model_.timeline())
                   ? QStringLiteral("Click or drag to move where you're listening. Drag the box's white edges to "
                                    "look at another part up close.")
                   : QStringLiteral("Click or drag to move where you're listening."));
}

const QImage& OverviewStrip::columnsPicture(const Shapes& s, double ratio) {
    // Colours are part of the cache key, so a skin or appearance change rebuilds the picture.
    const QColor band = SoundLook::rulerBand(), grey = Palette::color(RGB(0.59, 0.63, 0.61), 0.55);
    const QColor accent = SoundLook::accent();
    ColumnsKey key{size(), ratio, s.outside, s.inside, band.rgba(), grey.rgba(), accent.rgba()};
    // Same size, ratio, columns and colours: the cached picture is reused and columnBuilds_ does
    // not grow.
    if (drawnColumns_ && *drawnColumns_ == key) return columns_;
    // The buffer is reallocated only when its pixel size or ratio changes; otherwise it is cleared
    // and redrawn in place.
    if (columns_.size() != size() * ratio || columns_.devicePixelRatio() != ratio) {
        columns_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        columns_.setDevicePixelRatio(ratio);
    }
    columns_.fill(Qt::transparent);
    QPainter p(&columns_);
    // Drawn in logical coordinates, since the image carries the device pixel ratio.
    p.fillRect(QRectF(QPointF(), QSizeF(size())), band);
    p.setRenderHint(QPainter::Antialiasing);
    // The columns sit side by side on whole pixels and never overlap, so each is filled on its own: one
    // path of them all costs the rasterizer tens of milliseconds on an hour's profile.
    for (const QRectF& c : s.outside)
        p.fillRect(c, grey);
    for (const QRectF& c : s.inside)
        p.fillRect(c, accent);
    drawnColumns_ = std::move(key);
    ++columnBuilds_;
    return columns_;
}

void OverviewStrip::paintEvent(QPaintEvent*) {
    // Records what this paint shows; report reads these rather than the live model.
    paintedTimeline_ = model_.timeline();
    paintedPlayable_ = model_.phase().isPlayable();
    const QSizeF size(this->size());
    const Shapes s = shapes(model_, size);
    QPainter p(this);
    // At the ratio of what is painted on (a picture made of the widget can have its own).
    const QPaintDevice* target = p.paintEngine() ? p.paintEngine()->paintDevice() : nullptr;
    const double ratio = target ? target->devicePixelRatioF() : devicePixelRatioF();
    if (const QImage& columns = columnsPicture(s, ratio); !columns.isNull())
        p.drawImage(QPointF(0, 0), columns);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QColor accent = SoundLook::accent();
    if (s.zoomed) {
        QColor faint = accent;
        faint.setAlphaF(0.12f);
        p.setBrush(faint);
        p.setPen(QPen(accent, 1.3));
        // The box is drawn from the widened rectangle, with white handles on its edges only while
        // zoomed.
        p.drawRoundedRect(s.box, 4, 4);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgbF(1, 1, 1, 0.9f));
        for (const QRectF& handle : s.handles) p.drawRoundedRect(handle, 2, 2);
    }
    if (s.playhead) {
        const double x = *s.playhead;
        // The playhead spans the strip minus boxInset, and its knob sits on a dark disc 1 px
        // lower, which shows as a shadow.
        p.fillRect(QRectF(x - 0.6, boxInset, 1.2, size.height() - 2 * boxInset), Qt::white);
        p.setBrush(QColor::fromRgbF(0, 0, 0, 0.45f));
        p.drawEllipse(QPointF(x, s.mid + 1), 7, 7);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(x, s.mid), 7, 7);
    }
}

// A press is the drag's first movement report: a click acts at once.
void OverviewStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // A fresh gesture with its drag undecided; the first report decides it from pressX.
    gesture_ = Gesture{event->position().x(), std::nullopt};
    report(event->position().x());
}

void OverviewStrip::mouseMoveEvent(QMouseEvent* event) {
    // Moves count only inside a gesture and while the left button is held.
    if (!gesture_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    report(event->position().x());
}

void OverviewStrip::mouseReleaseEvent(QMouseEvent* event) {
    if (!gesture_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    // Clearing the gesture makes later moves without a press fall through to QWidget.
    gesture_.reset();
}

void OverviewStrip::report(double x) {
    const SoundTimeline& t = paintedTimeline_;
    const double d = t.duration;
    // Nothing happens while the painted state is unplayable or has no length; the drag then stays
    // undecided and a later report decides it from the original press.
    if (!paintedPlayable_ || !(d > 0)) return;
    const double W = std::max(width() - 2 * inset, 1.0);
    // Decided once per gesture, so a drag that began on an edge keeps moving the view after the
    // pointer leaves the edge.
    if (!gesture_->drag) gesture_->drag = decide(gesture_->pressX, width(), t);
    const double at = d * std::clamp((x - inset) / W, 0.0, 1.0);
    // Moves the view's start to `at − grab`, keeping the grabbed moment under the pointer.
    if (gesture_->drag->moveView) model_.moveView(at - gesture_->drag->grab);
    else model_.jumpToSeconds(at);
}

} // namespace oskel
