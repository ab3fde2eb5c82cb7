#include "Sound/SoundCanvas.hpp"

#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SoundLook.hpp"
#include "Model/OskelModel.hpp"
#include "Sound/SoundOverlay.hpp"
#include "Values/Cancellation.hpp"

#include <QAccessible>
#include <QBackingStore>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <mutex>

namespace oskel {

namespace SoundGeometry {

Lanes lanes(QSizeF size, bool analysis) {
    const double w = size.width();
    const double f = std::max(size.height() - rulerHeight, 0.0);
    if (!analysis) return {QRectF(0, waveTop, w, std::max(f - 8, 0.0)), std::nullopt};
    const double g = std::round(f * 0.5);
    return {QRectF(0, waveTop, w, std::max(g - 4, 0.0)), QRectF(0, g + 42, w, std::max(f - g - 22, 0.0))};
}

} // namespace SoundGeometry

namespace {

constexpr double gridSpacing = 64;
constexpr double guideFrequencies[] = {100, 1000, 10000};

QColor white(double opacity) {
    return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity));
}

// The plate under a frequency label: the band's colour, a little of the picture showing through.
constexpr QSizeF plateMargin(4, 1);

QColor plateColour(Skin skin) {
    QColor colour = SoundLook::bandBackground(skin);
    colour.setAlphaF(0.9f);
    return colour;
}

// One waveform column's rectangle.
struct ColumnSpan {
    double x = 0, width = 0, y = 0, height = 0;
};

// One filled set of columns.
struct ColumnFill {
    const std::vector<ColumnSpan>* spans = nullptr;
    QColor colour;
};

// Exact area coverage of each device pixel by a set of columns that never overlap (so coverages add),
// rows first ..< first + rows of a device-pixel grid `width` wide.
std::vector<float> scatterCoverage(const std::vector<ColumnSpan>& spans, double ratio, int width, int first,
                                   int rows) {
    std::vector<float> coverage(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows), 0.0f);
    const double end = first + rows;
    for (const auto& s : spans) {
        const double x0 = std::max(s.x * ratio, 0.0), x1 = std::min((s.x + s.width) * ratio, double(width));
        const double y0 = std::max(s.y * ratio, double(first)), y1 = std::min((s.y + s.height) * ratio, end);
        if (!(x1 > x0) || !(y1 > y0)) continue;
        const int px0 = static_cast<int>(std::floor(x0)), px1 = static_cast<int>(std::ceil(x1));
        const int py0 = static_cast<int>(std::floor(y0)), py1 = static_cast<int>(std::ceil(y1));
        for (int py = py0; py < py1; ++py) {
            const double v = std::min(y1, py + 1.0) - std::max(y0, double(py));
            float* row = coverage.data() + static_cast<std::size_t>(py - first) * static_cast<std::size_t>(width);
            for (int px = px0; px < px1; ++px)
                row[px] += static_cast<float>(v * (std::min(x1, px + 1.0) - std::max(x0, double(px))));
        }
    }
    return coverage;
}

// Fills the union of each set's columns with antialiasing, as one path per set under the non-zero rule
// would, each set over the ones before it, composed into one picture and drawn once. Rasterising paths
// of thousands of rectangles costs a hundred times more.
void fillColumns(QPainter& p, std::initializer_list<ColumnFill> fills, QSizeF size) {
    const double ratio = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const int width = static_cast<int>(std::ceil(size.width() * ratio));
    const int height = static_cast<int>(std::ceil(size.height() * ratio));
    if (width <= 0 || height <= 0 || fills.size() == 0) return;
    double top = height, bottom = 0;
    for (const auto& f : fills)
        for (const auto& s : *f.spans) {
            top = std::min(top, s.y * ratio);
            bottom = std::max(bottom, (s.y + s.height) * ratio);
        }
    const int first = std::clamp(static_cast<int>(std::floor(top)), 0, height);
    const int rows = std::clamp(static_cast<int>(std::ceil(bottom)), 0, height) - first;
    if (rows <= 0) return;

    // Columns a whole number of device pixels wide, starting on pixel edges (a widget's whole-pixel width):
    // a pixel's coverage is its column's vertical coverage, worked out row by row without a buffer.
    const auto& firstSpans = *fills.begin()->spans;
    const double pixels = firstSpans.empty() ? 0 : firstSpans[0].width * ratio;
    const int k = static_cast<int>(std::lround(pixels));
    bool aligned = k >= 1 && std::abs(pixels - k) < 1e-9;
    for (const auto& f : fills)
        for (std::size_t i = 0; aligned && i < f.spans->size(); ++i) {
            const auto& s = (*f.spans)[i];
            aligned = std::abs(s.x * ratio - static_cast<double>(i) * k) < 1e-9 && std::abs(s.width * ratio - k) < 1e-9;
        }

    struct Layer {
        std::vector<float> top, bottom; // device rows, aligned case
        std::vector<float> coverage;    // otherwise
        float r, g, b, a;
    };
    std::vector<Layer> layers;
    for (const auto& f : fills) {
        Layer l{{}, {}, {}, static_cast<float>(f.colour.redF()), static_cast<float>(f.colour.greenF()),
                static_cast<float>(f.colour.blueF()), static_cast<float>(f.colour.alphaF())};
        if (aligned) {
            l.top.assign(static_cast<std::size_t>(width), 0.0f);
            l.bottom.assign(static_cast<std::size_t>(width), 0.0f);
            for (std::size_t i = 0; i < f.spans->size(); ++i) {
                const auto& s = (*f.spans)[i];
                for (int j = 0; j < k; ++j) {
                    const std::size_t px = i * static_cast<std::size_t>(k) + static_cast<std::size_t>(j);
                    if (px >= l.top.size()) break;
                    l.top[px] = static_cast<float>(s.y * ratio);
                    l.bottom[px] = static_cast<float>((s.y + s.height) * ratio);
                }
            }
        } else {
            l.coverage = scatterCoverage(*f.spans, ratio, width, first, rows);
        }
        layers.push_back(std::move(l));
    }

    // Kept between drawings, one per drawing thread: a fresh picture of this size costs page faults.
    thread_local QImage scratch;
    if (scratch.width() != width || scratch.height() != rows)
        scratch = QImage(width, rows, QImage::Format_ARGB32_Premultiplied);
    if (scratch.isNull()) return;
    // Premultiplied colour of a pixel covered c0 by the first layer and c1 by the second over it.
    const Layer& l0 = layers[0];
    const Layer* l1 = layers.size() > 1 ? &layers[1] : nullptr;
    auto pixel = [&](float c0, float c1) {
        const float a0 = std::min(std::max(c0, 0.0f), 1.0f) * l0.a;
        const float a1 = l1 ? std::min(std::max(c1, 0.0f), 1.0f) * l1->a : 0.0f;
        const float keep = 1 - a1;
        const float r = (l1 ? l1->r * a1 : 0) + l0.r * a0 * keep, g = (l1 ? l1->g * a1 : 0) + l0.g * a0 * keep,
                    b = (l1 ? l1->b * a1 : 0) + l0.b * a0 * keep, a = a1 + a0 * keep;
        return qRgba(static_cast<int>(r * 255 + 0.5f), static_cast<int>(g * 255 + 0.5f),
                     static_cast<int>(b * 255 + 0.5f), static_cast<int>(a * 255 + 0.5f));
    };
    const QRgb full0 = pixel(1, 0), full1 = pixel(0, 1), fullBoth = pixel(1, 1);
    for (int y = 0; y < rows; ++y) {
        auto* out = reinterpret_cast<QRgb*>(scratch.scanLine(y));
        if (!aligned) {
            const std::size_t offset = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
            for (int x = 0; x < width; ++x)
                out[x] = pixel(l0.coverage[offset + x], l1 ? l1->coverage[offset + x] : 0);
            continue;
        }
        const float y0 = static_cast<float>(first + y), y1 = y0 + 1;
        for (int x = 0; x < width; ++x) {
            const float t0 = l0.top[x], b0 = l0.bottom[x];
            const float t1 = l1 ? l1->top[x] : y1, b1 = l1 ? l1->bottom[x] : y1;
            // Most pixels lie wholly inside or outside each column: no arithmetic for those.
            const bool in0 = t0 <= y0 && b0 >= y1, out0 = t0 >= y1 || b0 <= y0;
            const bool in1 = t1 <= y0 && b1 >= y1, out1 = t1 >= y1 || b1 <= y0;
            if ((in0 || out0) && (in1 || out1))
                out[x] = in1 ? (in0 ? fullBoth : full1) : (in0 ? full0 : 0u);
            else
                out[x] = pixel(std::min(b0, y1) - std::max(t0, y0), std::min(b1, y1) - std::max(t1, y0));
        }
    }
    scratch.setDevicePixelRatio(ratio);
    p.drawImage(QPointF(0, first / ratio), scratch);
}

QAccessibleInterface* canvasAccessible(const QString&, QObject* object) {
    // One element for the whole sound.
    if (auto* canvas = qobject_cast<SoundCanvas*>(object))
        return SoundOverlay::playheadAccessible(canvas, canvas->model(), QStringLiteral("Recording"));
    return nullptr;
}

} // namespace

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

std::vector<SoundLayer::Guide> SoundLayer::guides(const Spectrogram& spectrogram, const QRectF& lane,
                                                  double labelHeight) {
    std::vector<Guide> out;
    const double range = std::log(spectrogram.maxHz / spectrogram.minHz);
    for (double f : guideFrequencies) {
        const double y = lane.bottom() - std::log(f / spectrogram.minHz) / range * lane.height();
        if (!std::isfinite(y)) continue; // a range that is no range has no place for a guide
        out.push_back({y, f < 1000 ? QStringLiteral("%1 Hz").arg(static_cast<int>(f))
                                   : QStringLiteral("%1 kHz").arg(static_cast<int>(f / 1000))});
    }
    // In a short lane the three labels run into each other: the outer two say enough.
    for (std::size_t i = 1; i + 1 < out.size(); ++i) {
        const double room = std::min(out[i - 1].y - out[i].y, out[i].y - out[i + 1].y);
        if (room < labelHeight + 1) out[i].label.clear();
    }
    return out;
}

SoundLayer::Sources SoundLayer::gather(const DetailedWaveform* detailWave,
                                       const Spectrogram* spectrum) const {
    Sources out;
    const int count = columns(size.width()).count;
    out.columns = waveColumns(detailWave, count);
    if (SoundGeometry::lanes(size, analysis).spectrogram) {
        if (spectrum) {
            Sources::Spectrum lane;
            lane.range.rows = spectrum->rows;
            lane.range.minHz = spectrum->minHz;
            lane.range.maxHz = spectrum->maxHz;
            lane.range.frameSeconds = spectrum->frameSeconds;
            lane.levels = spectrum->columns(timeline.start, timeline.span, count);
            out.spectrum = std::move(lane);
        }
        out.titleFont = SoundLook::font(10, QFont::Medium);
        out.guideFont = SoundLook::font(9.5, QFont::Medium, true);
    }
    return out;
}

void SoundLayer::draw(QPainter& p, const DetailedWaveform* detailWave, const Spectrogram* spectrum) const {
    draw(p, gather(detailWave, spectrum));
}

void SoundLayer::drawPicture(QImage& image, const Sources& sources) const {
    const QSize pixels = size.toSize() * devicePixelRatio;
    // The same size reuses the picture's memory.
    if (image.size() != pixels || image.format() != QImage::Format_ARGB32_Premultiplied)
        image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return;
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter p(&image);
    draw(p, sources);
}

QImage SoundLayer::picture(const Sources& sources) const {
    QImage image;
    drawPicture(image, sources);
    return image;
}

void SoundLayer::draw(QPainter& p, const Sources& sources) const {
    const double w = size.width(), h = size.height();
    const SoundGeometry::Lanes lanes = SoundGeometry::lanes(size, analysis);
    const double t0 = timeline.start, s = timeline.span;
    auto x = [&](double t) { return s > 0 ? w * (t - t0) / s : 0.0; };

    p.save();
    p.setRenderHint(QPainter::Antialiasing);

    // Time grid on the ruler's labelled ticks. A 1 px line through a pixel's middle covers exactly that
    // pixel column, so each is filled as that column: sharp, and far cheaper than stroking.
    const double step = RulerTicks::step(s, w, gridSpacing).seconds;
    const QColor gridColour = white(0.06);
    for (double m : RulerTicks::marks(t0, t0 + s, step))
        for (double y = SoundGeometry::rulerHeight; y < h; y += 16)
            p.fillRect(QRectF(std::round(x(m)), y, 1, std::min(16.0, h - y)), gridColour);

    const double mid = lanes.wave.center().y();
    p.fillRect(QRectF(0, std::floor(mid), w, 1), white(0.08));

    const ColumnLayout layout = columns(w);
    const auto& cols = sources.columns;
    if (!cols.empty()) {
        const double half = std::max(lanes.wave.height() * 0.5 - 2, 1.0);
        const double pitch = w / layout.count;
        std::vector<ColumnSpan> dry(cols.size()), wet;
        if (cleaned) wet.resize(cols.size());
        for (std::size_t i = 0; i < cols.size(); ++i) {
            const auto& c = cols[i];
            const double cx = pitch * static_cast<double>(i);
            dry[i] = {cx, layout.width, mid - c.dryTop * half, (c.dryTop + c.dryBottom) * half + 1};
            if (cleaned) wet[i] = {cx, layout.width, mid - c.wetTop * half, (c.wetTop + c.wetBottom) * half + 1};
        }
        QColor grey = SoundLook::originalWave();
        grey.setAlphaF(cleaned ? 0.45f : 0.75f);
        if (cleaned)
            fillColumns(p, {{&dry, grey}, {&wet, Palette::color(palette(skin, true).accent)}}, size);
        else
            fillColumns(p, {{&dry, grey}}, size);
    }

    if (lanes.spectrogram) {
        const QRectF lane = *lanes.spectrogram;
        p.setFont(sources.titleFont);
        p.setPen(SoundLook::laneInk(0.6));
        SoundLook::drawText(p, QPointF(8, lanes.wave.top() + 9), SoundLook::Anchor::leading,
                            QStringLiteral("Waveform"));
        p.fillRect(QRectF(0, std::floor(lane.top() - 16), w, 1), white(0.08));
        p.setPen(SoundLook::laneInk(0.6));
        SoundLook::drawText(p, QPointF(8, lane.top() - 7), SoundLook::Anchor::leading,
                            cleaned ? QStringLiteral("Spectrogram · Cleaned up")
                                    : QStringLiteral("Spectrogram · Original"));
        if (!sources.spectrum) {
            SoundLook::drawText(p, lane.center(), SoundLook::Anchor::centre,
                                QStringLiteral("Working out the spectrogram…"));
        } else {
            const Spectrogram& spectrum = sources.spectrum->range;
            const auto ramp = StudioPalette::heatColors(skin);
            if (const auto image = heatImage(sources.spectrum->levels, layout.count, spectrum.rows, ramp)) {
                p.save();
                p.setRenderHint(QPainter::SmoothPixmapTransform);
                p.drawImage(lane, *image);
                p.restore();
            }
            p.setFont(sources.guideFont);
            const QFontMetricsF metrics(p.font(), p.device());
            const double plateHeight = metrics.height() + 2 * plateMargin.height();
            for (const Guide& guide : guides(spectrum, lane, plateHeight)) {
                p.fillRect(QRectF(0, std::round(guide.y), w, 1), white(0.1));
                if (guide.label.isEmpty()) continue;
                // Loud sound is drawn in the ramp's palest colours: the label keeps a plate of the band's
                // own colour under it, so it reads on any of them.
                const QPointF at(w - 8, guide.y - 7);
                const double width = metrics.horizontalAdvance(guide.label);
                const QRectF plate(at.x() - width - plateMargin.width(), at.y() - plateHeight / 2,
                                   width + 2 * plateMargin.width(), plateHeight);
                p.setPen(Qt::NoPen);
                p.setBrush(plateColour(skin));
                p.drawRoundedRect(plate, 3, 3);
                p.setBrush(Qt::NoBrush);
                p.setPen(SoundLook::laneInk(0.75));
                SoundLook::drawText(p, at, SoundLook::Anchor::trailing, guide.label);
            }
        }
    }
    p.restore();
}

SoundCanvas::SoundCanvas(OskelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    static std::once_flag factory;
    std::call_once(factory, [] { QAccessible::installFactory(canvasAccessible); });
    using Prop = OskelModel::Prop;
    // The position is for what is drawn over the layer; the layer itself keeps its picture.
    model.watch(this, {Prop::timeline, Prop::detail, Prop::profile, Prop::spectrogram, Prop::soundView,
                       Prop::isCleaned, Prop::position, Prop::loop, Prop::isLooping, Prop::phase, Prop::sounds,
                       Prop::wordIssues, Prop::cutSuggestions, Prop::approvedCutIDs, Prop::duration});
    repaintOnAppearance(this);
    setToolTip(QStringLiteral("Click to listen from there. Drag along the time ruler at the top to mark a loop."));
    // Tab reaches it, where the arrows move the playhead; a click leaves Space to play.
    setFocusPolicy(Qt::TabFocus);
    setFocusRingRadius(this, 2);
}

SoundGeometry::Lanes SoundCanvas::lanes() const {
    return SoundGeometry::lanes(QSizeF(size()), model_.soundView() == SoundViewMode::analysis);
}

bool SoundCanvas::pictureIsCurrent() const {
    return drawn_ && *drawn_ == SoundLayer::of(model_, QSizeF(size()), devicePixelRatioF());
}

// A paint for the window goes into its backing store; grab() and render() redirect it elsewhere.
bool SoundCanvas::paintsOnScreen() const {
    QBackingStore* store = backingStore();
    return store && redirected(nullptr) == store->paintDevice();
}

void SoundCanvas::request(const SoundLayer& layer) {
    if (pending_) pending_->job.cancel();
    const auto& d = model_.detail();
    const auto& s = model_.spectrogram();
    // Only the window's columns cross to the worker, never the model's results.
    SoundLayer::Sources sources = layer.gather(d ? &*d : nullptr, s ? &*s : nullptr);
    const int serial = ++pictureRequests_;
    pending_ = Request{layer, serial, {}};
    pending_->job = runJob(
        Jobs::user(), this,
        // Drawn into the picture before the shown one: its memory is reused at the same size, and freed
        // here otherwise, never on the GUI thread.
        [layer, sources = std::move(sources), canvas = std::move(spare_)](std::stop_token stop) mutable {
            checkCancelled(stop);
            layer.drawPicture(canvas, sources);
            return std::move(canvas);
        },
        [this, layer, serial](Expected<QImage> result) {
            // Only the newest request's picture is taken; an older one may land after it.
            const bool newest = pending_ && pending_->serial == serial;
            if (newest) pending_.reset();
            if (!result.hasValue()) return;
            if (!newest) {
                if (spare_.isNull()) spare_ = std::move(*result);
                return;
            }
            spare_ = std::move(picture_);
            picture_ = std::move(*result);
            drawn_ = layer;
            unpainted_ = true;
            ++picturesTaken_;
            update();
        });
}

void SoundCanvas::paintEvent(QPaintEvent*) {
    const double ratio = devicePixelRatioF();
    const SoundLayer layer = SoundLayer::of(model_, QSizeF(size()), ratio);
    const bool current = drawn_ && *drawn_ == layer;
    const bool onScreen = paintsOnScreen();
    if (!current && onScreen) {
        if (!pending_ || !(pending_->layer == layer)) request(layer);
    } else if (pending_) {
        // The picture held is the one wanted: whatever is on its way is older.
        pending_->job.cancel();
        pending_.reset();
    }
    if (!current && !onScreen) {
        const auto& d = model_.detail();
        const auto& s = model_.spectrogram();
        layer.drawPicture(picture_, layer.gather(d ? &*d : nullptr, s ? &*s : nullptr));
        drawn_ = layer;
        unpainted_ = true;
    }
    if (unpainted_ && drawn_ && *drawn_ == layer) {
        unpainted_ = false;
        ++layerBuilds_;
    }
    QPainter p(this);
    if (!picture_.isNull()) {
        if (drawn_ && drawn_->size == layer.size && drawn_->devicePixelRatio == ratio)
            p.drawImage(QPointF(0, 0), picture_);
        else
            p.drawImage(QRectF(rect()), picture_); // an older size's picture, until the new one lands
    }
    paintOverlay(p);
}

void SoundCanvas::paintOverlay(QPainter& painter) {
    paintedTimeline_ = model_.timeline();
    paintedLoop_ = model_.loop();
    overlay_.paint(painter, SoundOverlay::scene(model_, QSizeF(size())), QSizeF(size()));
}

// A press is the drag's first movement report, so a click acts at once.
void SoundCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    gesture_ = Gesture{event->position(), std::nullopt};
    report(event->position());
}

void SoundCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (!gesture_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    report(event->position());
}

void SoundCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (!gesture_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    const double dx = event->position().x() - gesture_->press.x();
    if (gesture_->drag) SoundOverlay::finish(model_, *gesture_->drag, dx);
    gesture_.reset();
}

void SoundCanvas::report(QPointF at) {
    if (!model_.phase().isPlayable()) return;
    const double w = width();
    if (!gesture_->drag) gesture_->drag = SoundOverlay::decide(gesture_->press, w, paintedTimeline_, paintedLoop_);
    SoundOverlay::act(model_, *gesture_->drag, at, at.x() - gesture_->press.x(), w, paintedTimeline_);
}

} // namespace oskel
