/*
 * Draws the sound area's still picture: a time grid, a centre line, the waveform as one bar per
 * pixel column, and in analysis view a spectrogram lane with frequency guides. SoundLayer::of
 * collects from the model and the skin store every value the picture depends on; paintEvent
 * compares that with the layer it last drew and repaints the kept image only when they differ,
 * then copies the image and calls paintOverlay. SoundGeometry::lanes splits the height into the
 * wave lane and the optional spectrogram lane, for this file and for the overlay alike. The canvas
 * is marked invisible to accessibility through a factory installed once per process.
 */
#include "SoundCanvas.hpp"

#include "OskelModel.hpp"
#include "Palette.hpp"
#include "SkinStore.hpp"
#include "SoundLook.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <mutex>

namespace oskel {

namespace SoundGeometry {

// The height below the ruler, f, is shared out between the lanes, and every height is clamped at 0
// so a tiny widget gives empty lanes, never negative ones. Without analysis the wave takes f minus
// 8. With it, for f = 300: g = 150, so the wave lane is 146 tall from waveTop, and the spectrogram
// starts at y 192 and is 128 tall.
Lanes lanes(QSizeF size, bool analysis) {
    const double w = size.width();
    const double f = std::max(size.height() - rulerHeight, 0.0);
    if (!analysis) return {QRectF(0, waveTop, w, std::max(f - 8, 0.0)), std::nullopt};
    const double g = std::round(f * 0.5);
    return {QRectF(0, waveTop, w, std::max(g - 4, 0.0)), QRectF(0, g + 42, w, std::max(f - g - 22, 0.0))};
}

} // namespace SoundGeometry

namespace {

// The overlay asks RulerTicks::step for its major ticks with this same 64, so these grid lines
// fall on the ruler's labelled ticks.
constexpr double gridSpacing = 64;
constexpr double guideFrequencies[] = {100, 1000, 10000};

QColor white(double opacity) {
    return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity));
}

QPen hairPen(double opacity) {
    return QPen(white(opacity), 1, Qt::SolidLine, Qt::FlatCap);
}

// A 1 px line covers one whole pixel row or column only when it runs through the pixel's middle.
double sharp(double v) {
    // For example 10.3 becomes 10.5, so the line fills pixel column 10 rather than blurring over
    // two.
    return std::round(v) + 0.5;
}

// Hidden from accessibility: the picture says nothing a screen reader could use.
class HiddenCanvasAccessible final : public QAccessibleWidget {
public:
    explicit HiddenCanvasAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = true;
        return s;
    }
};

// Any other class gets nullptr, which leaves it to Qt's other factories; the SoundCanvas
// constructor installs this factory once.
QAccessibleInterface* canvasAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("oskel::SoundCanvas") && object && object->isWidgetType())
        return new HiddenCanvasAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

// The detail and spectrogram are recorded by id, so a new one with another id counts as a change.
// Skin, size and pixel ratio are included so that a skin change or a resize also forces a new
// picture.
SoundLayer SoundLayer::of(const OskelModel& model, QSizeF size, double devicePixelRatio) {
    SoundLayer layer;
    layer.timeline = model.timeline();
    if (const auto& d = model.detail()) layer.detail = d->id;
    layer.profile = model.profile();
    if (const auto& s = model.spectrogram()) layer.spectrogram = s->id;
    layer.analysis = model.soundView() == SoundViewMode::analysis;
    layer.cleaned = model.isCleaned();
    layer.skin = SkinStore::shared().preference().skin;
    layer.size = size;
    layer.devicePixelRatio = devicePixelRatio;
    return layer;
}

SoundLayer::ColumnLayout SoundLayer::columns(double width) {
    const double whole = std::floor(width);
    const int count = whole >= 2 ? static_cast<int>(std::min(whole, 1e9)) : 1;
    return {count, std::max(width / count, 1.0)};
}

// The detailed waveform is used when there is one; otherwise the profile is sampled at the middle
// of each column. With start 0, span 10, 4 columns, duration 20 and 100 points, column 1's middle
// is 3.75 s, which gives index trunc(3.75 / 20 × 100) = 18. Top and bottom take the same value, so
// each bar is symmetric about the centre. With no profile, an empty dry line, or a duration that
// is not positive (NaN included) the result is empty.
std::vector<DetailedWaveform::Column> SoundLayer::waveColumns(const DetailedWaveform* detailWave, int count) const {
    if (count <= 0) return {};
    const double t0 = timeline.start, s = timeline.span, duration = timeline.duration;
    if (detailWave) return detailWave->columns(t0, s, count);
    if (!profile || profile->dry.empty() || !(duration > 0)) return {};
    const auto& dry = profile->dry;
    const auto& wet = profile->wet;
    const double points = static_cast<double>(dry.size());
    std::vector<DetailedWaveform::Column> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double t = t0 + s * (i + 0.5) / count;
        const double at = std::clamp(std::trunc(t / duration * points), 0.0, points - 1); // NaN stays NaN
        const std::size_t index = std::isnan(at) ? 0 : static_cast<std::size_t>(at);
        // The wet line is kept as long as the dry one; a shorter one never reads past its end.
        const float w = wet.empty() ? 0.0f : wet[std::min(wet.size() - 1, index)];
        out[static_cast<std::size_t>(i)] = {dry[index], dry[index], w, w};
    }
    return out;
}

// Levels are column-major, one run of `rows` bytes per column, and row 0 goes to the bottom
// scanline. With 2 columns and 3 rows, levels[3] is column 1, row 0, drawn on scanline 2. Each
// byte indexes the 256-entry colour table. A table of any other size, a level count that is not
// columns × rows, or an image that cannot be allocated gives nullopt.
std::optional<QImage> SoundLayer::heatImage(std::span<const std::uint8_t> levels, int columns, int rows,
                                            std::span<const RGB> colors) {
    if (columns <= 0 || rows <= 0 || colors.size() != 256) return std::nullopt;
    if (static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows) != levels.size()) return std::nullopt;
    std::array<std::array<std::uint8_t, 3>, 256> table;
    auto byte = [](double channel) {
        return static_cast<std::uint8_t>(std::clamp(std::round(channel * 255), 0.0, 255.0));
    };
    for (std::size_t i = 0; i < 256; ++i)
        table[i] = {byte(colors[i].red), byte(colors[i].green), byte(colors[i].blue)};
    QImage image(columns, rows, QImage::Format_RGBX8888);
    if (image.isNull()) return std::nullopt;
    image.fill(QColor(255, 255, 255)); // every fourth byte stays 255
    for (int j = 0; j < rows; ++j) {
        std::uint8_t* line = image.scanLine(rows - 1 - j);
        for (int i = 0; i < columns; ++i) {
            const auto& c = table[levels[static_cast<std::size_t>(i) * static_cast<std::size_t>(rows) +
                                         static_cast<std::size_t>(j)]];
            std::uint8_t* px = line + 4 * static_cast<std::size_t>(i);
            px[0] = c[0];
            px[1] = c[1];
            px[2] = c[2];
        }
    }
    return image;
}

// Guides sit on a log scale: y = bottom − log(f / min) / log(max / min) × height. With 20 Hz to 20
// kHz, 1 kHz lands about 0.57 of the way up the lane. When maxHz equals minHz the division is not
// finite and every guide is dropped.
std::vector<SoundLayer::Guide> SoundLayer::guides(const Spectrogram& spectrogram, const QRectF& lane) {
    std::vector<Guide> out;
    const double range = std::log(spectrogram.maxHz / spectrogram.minHz);
    for (double f : guideFrequencies) {
        const double y = lane.bottom() - std::log(f / spectrogram.minHz) / range * lane.height();
        if (!std::isfinite(y)) continue; // a range that is no range has no place for a guide
        out.push_back({y, f < 1000 ? QStringLiteral("%1 Hz").arg(static_cast<int>(f))
                                   : QStringLiteral("%1 kHz").arg(static_cast<int>(f / 1000))});
    }
    return out;
}

// The layers go in this order: grid, centre line, waveform, then the spectrogram lane. The painter
// is saved and restored around all of it. A zero span maps every time to x 0.
void SoundLayer::draw(QPainter& p, const DetailedWaveform* detailWave, const Spectrogram* spectrum) const {
    const double w = size.width(), h = size.height();
    const SoundGeometry::Lanes lanes = SoundGeometry::lanes(size, analysis);
    const double t0 = timeline.start, s = timeline.span;
    auto x = [&](double t) { return s > 0 ? w * (t - t0) / s : 0.0; };

    p.save();
    p.setRenderHint(QPainter::Antialiasing);

    // Time grid on the ruler's labelled ticks.
    const double step = RulerTicks::step(s, w, gridSpacing).seconds;
    QPainterPath grid;
    for (double m : RulerTicks::marks(t0, t0 + s, step)) {
        const double gx = sharp(x(m));
        grid.moveTo(gx, SoundGeometry::rulerHeight);
        grid.lineTo(gx, h);
    }
    p.strokePath(grid, hairPen(0.06));

    const double mid = lanes.wave.center().y();
    p.setPen(hairPen(0.08));
    p.drawLine(QPointF(0, sharp(mid - 0.5)), QPointF(w, sharp(mid - 0.5)));

    const ColumnLayout layout = columns(w);
    const auto cols = waveColumns(detailWave, layout.count);
    // Each column becomes a rectangle at i × pitch, one column width wide, 1 px taller than the
    // signal so a silent column still shows. Winding fill makes overlapping rectangles add up
    // instead of cancelling, as they would under the default odd-even rule.
    if (!cols.empty()) {
        const double half = std::max(lanes.wave.height() * 0.5 - 2, 1.0);
        const double pitch = w / layout.count;
        QPainterPath dryPath, wetPath;
        dryPath.setFillRule(Qt::WindingFill);
        wetPath.setFillRule(Qt::WindingFill);
        for (std::size_t i = 0; i < cols.size(); ++i) {
            const auto& c = cols[i];
            const double cx = pitch * static_cast<double>(i);
            dryPath.addRect(cx, mid - c.dryTop * half, layout.width, (c.dryTop + c.dryBottom) * half + 1);
            if (cleaned)
                wetPath.addRect(cx, mid - c.wetTop * half, layout.width, (c.wetTop + c.wetBottom) * half + 1);
        }
        QColor grey = SoundLook::originalWave();
        // Once cleaned up, the original is dimmed and the cleaned-up wave is drawn over it in the
        // skin's accent.
        grey.setAlphaF(cleaned ? 0.45f : 0.75f);
        p.fillPath(dryPath, grey);
        if (cleaned) p.fillPath(wetPath, Palette::color(palette(skin, true).accent));
    }

    if (lanes.spectrogram) {
        const QRectF lane = *lanes.spectrogram;
        p.setFont(SoundLook::font(10, QFont::Medium));
        p.setPen(SoundLook::laneInk(0.6));
        SoundLook::drawText(p, QPointF(8, lanes.wave.top() + 9), SoundLook::Anchor::leading,
                            QStringLiteral("Waveform"));
        p.setPen(hairPen(0.08));
        // The separator sits 16 px above the lane, with the lane's title 7 px above the lane
        // between them.
        const double separator = sharp(lane.top() - 16 - 0.5);
        p.drawLine(QPointF(0, separator), QPointF(w, separator));
        p.setPen(SoundLook::laneInk(0.6));
        SoundLook::drawText(p, QPointF(8, lane.top() - 7), SoundLook::Anchor::leading,
                            cleaned ? QStringLiteral("Spectrogram · Cleaned up")
                                    : QStringLiteral("Spectrogram · Original"));
        if (!spectrum) {
            SoundLook::drawText(p, lane.center(), SoundLook::Anchor::centre,
                                QStringLiteral("Working out the spectrogram…"));
        } else {
            // The spectrogram is asked for as many columns as the wave, and the image is then
            // smoothly stretched over the whole lane.
            const auto levels = spectrum->columns(t0, s, layout.count);
            const auto ramp = StudioPalette::heatColors(skin);
            if (const auto image = heatImage(levels, layout.count, spectrum->rows, ramp)) {
                p.save();
                p.setRenderHint(QPainter::SmoothPixmapTransform);
                p.drawImage(lane, *image);
                p.restore();
            }
            p.setFont(SoundLook::font(9.5, QFont::Medium, true));
            for (const Guide& guide : guides(*spectrum, lane)) {
                p.setPen(hairPen(0.1));
                p.drawLine(QPointF(0, sharp(guide.y)), QPointF(w, sharp(guide.y)));
                p.setPen(SoundLook::laneInk(0.6));
                SoundLook::drawText(p, QPointF(w - 8, guide.y - 7), SoundLook::Anchor::trailing, guide.label);
            }
        }
    }
    p.restore();
}

// call_once keeps the accessibility factory to a single installation however many canvases are
// made.
SoundCanvas::SoundCanvas(OskelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    static std::once_flag factory;
    std::call_once(factory, [] { QAccessible::installFactory(canvasAccessible); });
    using Prop = OskelModel::Prop;
    // The position is for what is drawn over the layer; the layer itself keeps its picture.
    model.watch(this, {Prop::timeline, Prop::detail, Prop::profile, Prop::spectrogram, Prop::soundView,
                       Prop::isCleaned, Prop::position});
    // A skin change only asks for a repaint; the layer's skin field then differs, so the picture
    // is rebuilt.
    connect(&SkinStore::shared(), &SkinStore::changed, this, qOverload<>(&QWidget::update));
}

SoundGeometry::Lanes SoundCanvas::lanes() const {
    return SoundGeometry::lanes(QSizeF(size()), model_.soundView() == SoundViewMode::analysis);
}

// The picture is sized in device pixels. When the widget is empty the image is null and nothing is
// drawn, yet drawn_ still records the layer, so no new attempt is made until the layer changes.
// layerBuilds_ counts the rebuilds.
void SoundCanvas::paintEvent(QPaintEvent*) {
    const double ratio = devicePixelRatioF();
    const SoundLayer layer = SoundLayer::of(model_, QSizeF(size()), ratio);
    if (!drawn_ || !(*drawn_ == layer)) {
        picture_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        if (!picture_.isNull()) {
            picture_.setDevicePixelRatio(ratio);
            picture_.fill(Qt::transparent);
            QPainter lp(&picture_);
            const auto& d = model_.detail();
            const auto& s = model_.spectrogram();
            layer.draw(lp, d ? &*d : nullptr, s ? &*s : nullptr);
        }
        drawn_ = layer;
        ++layerBuilds_;
    }
    QPainter p(this);
    if (!picture_.isNull()) p.drawImage(QPointF(0, 0), picture_);
    paintOverlay(p);
}

// The canvas itself adds nothing over the layer.
void SoundCanvas::paintOverlay(QPainter&) {}

} // namespace oskel
