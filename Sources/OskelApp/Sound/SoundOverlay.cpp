/*
 * Turns the model's state into the marks drawn over the sound picture and draws them. `scene` maps
 * the window, playhead, loop, approved cuts, sound events and word issues into a `Scene` of
 * rectangles, ticks, labels and x positions in canvas coordinates. The free `paint` draws a
 * `Scene` directly. `Painter::paint` draws the same marks but keeps images of the below-ruler
 * columns, the ruler, the marks and the playhead row, each rebuilt only when the scene fields it
 * depends on (with size, ratio and skin) change. `decide`, `act` and `finish` turn a press, its
 * moves and its release into seeks and loop edits, and `PlayheadAccessible` reports and steps the
 * position for assistive tools.
 */
#include "Sound/SoundOverlay.hpp"

#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SoundLook.hpp"
#include "Model/OskelModel.hpp"
#include "Sound/SoundCanvas.hpp"
#include "Transcript/TimeFormat.hpp"
#include "View/SoundMarks.hpp"

#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace oskel::SoundOverlay {

namespace {

// The window's time → x on a canvas of `width`; everything at 0 for an empty window.
struct Mapping {
    // s is the window's span; with s ≤ 0 every time maps to 0, so x never divides by zero.
    // Example: t0 10, s 20, w 400 puts t 15 at x 100.
    double t0 = 0, s = 0, w = 0;
    double x(double t) const { return s > 0 ? w * (t - t0) / s : 0; }
};

// Scales the colour's existing alpha rather than replacing it: alpha 0.5 at opacity 0.22 becomes
// 0.11.
QColor withAlpha(QColor c, double opacity) {
    c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
    return c;
}

// The desktop's standard red and orange, on the dark band.
QColor cutRed(double opacity) {
    return Palette::color(RGB::hex(0xFF453A), opacity);
}

QColor markOrange() {
    return Palette::color(RGB::hex(0xFF9F0A));
}

// The ruler's time labels.
QFont labelFont() {
    return SoundLook::font(10, QFont::Medium, true);
}

// A negative duration counts as 0, so std::clamp never gets a lower bound above its upper one and
// every time then becomes 0.
double clampTime(double t, double d) {
    return std::clamp(t, 0.0, std::max(d, 0.0));
}

// Paints `paint` into one row of device pixels (x in the canvas's coordinates, y 0 … 1) over the
// canvas's `from` … `to`.
template <typename Paint>
ColumnRow paintRow(double ratio, double from, double to, Paint paint) {
    // The row starts at the device pixel holding `from` and ends at the one holding `to`. Example:
    // ratio 2, from 98.5, to 102.5 gives origin 197 and 205 − 197 = 8 pixels.
    ColumnRow out;
    out.origin = static_cast<int>(std::floor(from * ratio));
    const int pixels = static_cast<int>(std::ceil(to * ratio)) - out.origin;
    // An empty or reversed stretch returns the row without an image.
    if (pixels <= 0) return out;
    out.image = QImage(pixels, 1, QImage::Format_ARGB32_Premultiplied);
    out.image.fill(Qt::transparent);
    {
        QPainter r(&out.image);
        r.setRenderHint(QPainter::Antialiasing);
        // Translating by −origin and scaling only x lets `paint` use canvas x coordinates while y
        // stays 0 … 1 in the single row.
        r.translate(-out.origin, 0);
        r.scale(ratio, 1);
        paint(r);
    }
    // first begins one past the last index and moves only when a pixel with any alpha is found;
    // last marks the rightmost such pixel, so drawRow can skip the transparent ends.
    out.first = pixels;
    const auto* line = reinterpret_cast<const QRgb*>(out.image.constScanLine(0));
    for (int x = 0; x < pixels; ++x) {
        if (qAlpha(line[x]) == 0) continue;
        out.first = std::min(out.first, x);
        out.last = x;
    }
    return out;
}

// Only the row's painted stretch is drawn, from `top` to `bottom`.
void drawRow(QPainter& p, const ColumnRow& row, double ratio, double top, double bottom) {
    // Nothing is drawn for a row with no painted pixel or for a zero or reversed height.
    if (row.last < row.first || bottom <= top) return;
    const int n = row.last - row.first + 1;
    // The one-pixel-tall source is stretched from top to bottom, and device x is divided by ratio
    // back to canvas x. Example: origin 197, first 2, n 4, ratio 2 draws at x 99.5, 2 wide.
    p.drawImage(QRectF((row.origin + row.first) / ratio, top, n / ratio, bottom - top), row.image,
                QRectF(row.first, 0, n, 1));
}

// A painter without a device counts as ratio 1.
double ratioOf(const QPainter& p) {
    return p.device() ? p.device()->devicePixelRatioF() : 1.0;
}

template <typename Paint>
void drawColumns(QPainter& p, double top, double bottom, double from, double to, Paint paint) {
    // Paints the stretch once as one row and stretches it down, which holds only for content that
    // is the same in every row.
    if (bottom <= top) return;
    const double ratio = ratioOf(p);
    drawRow(p, paintRow(ratio, from, to, paint), ratio, top, bottom);
}

} // namespace

Scene scene(const OskelModel& model, QSizeF size) {
    Scene out;
    const double w = size.width(), h = size.height();
    const SoundTimeline& timeline = model.timeline();
    const Mapping m{timeline.start, timeline.span, w};
    const QRectF wave = SoundGeometry::lanes(size, model.soundView() == SoundViewMode::analysis).wave;
    const bool playable = model.phase().isPlayable();
    // The playhead x is rounded to a whole pixel and moved to that pixel's centre, so its line is
    // centred on a pixel: x 100.3 becomes 100.5.
    const double g = std::round(m.x(model.position())) + 0.5;

    // The shade covers the wave lane from the playhead to the right edge, starting at 0 when the
    // playhead lies left of the window; none when playback is impossible or g is at or past the
    // right edge.
    if (playable && g < w) out.shade = QRectF(std::max(g, 0.0), wave.top(), w - std::max(g, 0.0), wave.height());

    out.looping = model.isLooping();
    if (const auto& loop = model.loop()) {
        const double a = m.x(loop->start), b = m.x(loop->end);
        // The body reaches from the ruler band to the bottom and is at least 1 px wide even for a
        // zero-length loop; edges sit on whole pixels, and handles are 6 × 18 centred on each edge
        // inside the ruler.
        out.loopBody = QRectF(a, rulerBand, std::max(b - a, 1.0), h - rulerBand);
        out.loopEdges = {QRectF(std::round(a), rulerBand, 1, h - rulerBand),
                         QRectF(std::round(b), rulerBand, 1, h - rulerBand)};
        out.loopHandles = {QRectF(a - 3, 3, 6, 18), QRectF(b - 3, 3, 6, 18)};
    }

    out.strikeY = wave.center().y();
    // Cuts ending left of the canvas or starting right of it are dropped; the rest stay unclipped
    // and at least 1 px wide.
    for (const ClosedRange& cut : model.approvedCuts()) {
        const double e = m.x(cut.upper);
        if (e < 0) continue;
        const double b = m.x(cut.lower);
        if (b > w) continue;
        out.cuts.emplace_back(b, rulerBand, std::max(e - b, 1.0), h - rulerBand);
    }

    const QFontMetricsF labelMetrics(labelFont());
    const RulerTicks::Step step = RulerTicks::step(timeline.span, w, 64);
    const double major = step.seconds;
    // The minor spacing splits the major step into its divisions, counting at least one so a zero
    // never divides.
    const double minor = major / std::max(step.divisions, 1);
    for (double mark : RulerTicks::marks(timeline.start, timeline.start + timeline.span, minor)) {
        const double x = std::round(m.x(mark)) + 0.5;
        // A mark counts as major when it lies within 1% of a minor step from a multiple of the
        // major step, which absorbs floating error: with major 10 and minor 2, 20.0000001 is major
        // and 22 is not.
        const bool isMajor = std::abs(major * std::round(mark / major) - mark) < minor * 0.01;
        // Major ticks start at y 13 and minor ones at 18; both end at the band's bottom.
        out.ticks.emplace_back(x, isMajor ? 13 : 18, x, rulerBand);
        if (!isMajor) continue;
        // A label would run under the playhead.
        if (playable && std::abs(x - g) < labelClearance && x < g + 2) continue;
        QString text = QString::fromStdString(RulerTicks::label(mark, major));
        // Cut at the right edge it would show only its first digits.
        if (x + 4 + labelMetrics.horizontalAdvance(text) > w) continue;
        out.labels.push_back({QPointF(x + 4, 8), std::move(text)});
    }

    if (const auto& sounds = model.sounds()) {
        for (const SoundEvent& event : sounds->events) {
            // Events are culled like cuts; each bar sits at y 20, 3 px tall and at least 3 px
            // wide.
            const double e = m.x(event.end);
            if (e < 0) continue;
            const double b = m.x(event.start);
            if (b > w) continue;
            out.bars.push_back({QRectF(b, 20, std::max(e - b, 3.0), 3), SoundMarks::color(event.label, true)});
        }
    }

    for (const WordCheckIssue& issue : model.wordIssues()) {
        const double x = m.x(issue.start);
        // Marks are kept up to 6 px beyond either edge so a triangle 8 px wide that is partly on
        // the canvas still draws.
        if (x >= -6 && x <= w + 6) out.wordMarks.push_back(x);
    }

    // The playhead itself appears only within 0 … w, while the shade above needs only g < w.
    if (playable && g >= 0 && g <= w) out.playhead = g;
    return out;
}

namespace {

// The loop and the cuts in one row (y 0 … 1): they reach from the ruler to the bottom with the same
// colours in every row, and a tall thin fill costs per row.
void paintColumns(QPainter& row, const Scene& s) {
    const QColor accent = SoundLook::accent();
    if (s.loopBody) {
        // The loop body and edges are drawn stronger while looping is on than when the loop is
        // only set.
        row.fillRect(QRectF(s.loopBody->left(), 0, s.loopBody->width(), 1), withAlpha(accent, s.looping ? 0.12 : 0.05));
        for (const QRectF& edge : s.loopEdges)
            row.fillRect(QRectF(edge.left(), 0, edge.width(), 1), withAlpha(accent, s.looping ? 0.6 : 0.3));
    }
    const QColor fill = cutRed(0.16);
    for (const QRectF& cut : s.cuts) row.fillRect(QRectF(cut.left(), 0, cut.width(), 1), fill);
}

// A 1.5 px line with flat ends across each cut.
void paintStrikes(QPainter& p, const Scene& s) {
    const QColor strike = cutRed(0.7);
    // The strike runs through the centre of the wave lane, 1.5 px tall, over each cut's full
    // width.
    for (const QRectF& cut : s.cuts) p.fillRect(QRectF(cut.left(), s.strikeY - 0.75, cut.width(), 1.5), strike);
}

// The ruler's band and ticks.
void paintRuler(QPainter& p, const Scene& s, double w) {
    p.fillRect(QRectF(0, 0, w, rulerBand), SoundLook::rulerBand());
    // A faint 1 px line just under the band separates it from the lanes.
    p.fillRect(QRectF(0, rulerBand, w, 1), QColor::fromRgbF(1, 1, 1, 0.08f));
    if (s.ticks.empty()) return;
    // All ticks go into one path, stroked once with flat caps so each ends exactly at its
    // endpoints.
    QPainterPath ticks;
    for (const QLineF& tick : s.ticks) {
        ticks.moveTo(tick.p1());
        ticks.lineTo(tick.p2());
    }
    p.strokePath(ticks, QPen(SoundLook::laneInk(0.3), 1, Qt::SolidLine, Qt::FlatCap));
}

void paintLabels(QPainter& p, const Scene& s) {
    if (s.labels.empty()) return;
    p.setFont(labelFont());
    p.setPen(SoundLook::laneInk(0.55));
    for (const Label& label : s.labels)
        SoundLook::drawText(p, label.at, SoundLook::Anchor::leading, label.text);
    // The pen is put back to none because the fills and rounded rectangles drawn afterwards expect
    // no outline.
    p.setPen(Qt::NoPen);
}

// What lies in the ruler over its labels: sound bars and word marks.
void paintMarks(QPainter& p, const Scene& s) {
    for (const Bar& bar : s.bars) {
        // The brush is set per bar from the event's label colour; paintHandles sets its own brush
        // later.
        p.setBrush(Palette::color(bar.color, 0.9));
        p.drawRoundedRect(bar.rect, 1.5, 1.5);
    }
    if (!s.wordMarks.empty()) {
        QPainterPath marks;
        for (double x : s.wordMarks) {
            // Each word mark is a downward triangle, 8 px wide at y 14 with its point at y 21
            // under the issue's start.
            marks.moveTo(x - 4, 14);
            marks.lineTo(x + 4, 14);
            marks.lineTo(x, 21);
            marks.closeSubpath();
        }
        p.fillPath(marks, markOrange());
    }
}

void paintHandles(QPainter& p, const Scene& s) {
    if (s.loopHandles.empty()) return;
    // Handles take the accent while looping is on and faint ink otherwise.
    p.setBrush(s.looping ? SoundLook::accent() : SoundLook::laneInk(0.5));
    for (const QRectF& handle : s.loopHandles)
        p.drawRoundedRect(handle, 3, 3);
}

// The shade starts mid-pixel under the playhead line, which covers that pixel: drawn from the
// pixel's edge without smoothing, it looks the same and costs a third.
void paintShade(QPainter& p, const Scene& s) {
    if (!s.shade) return;
    const QRectF r = *s.shade;
    // Antialiasing is turned off only for this fill and turned back on, since everything drawn
    // after it relies on it.
    const double left = std::floor(r.left());
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(QRectF(left, r.top(), r.right() - left, r.height()), withAlpha(SoundLook::bandBackground(), 0.22));
    p.setRenderHint(QPainter::Antialiasing);
}

// The playhead's span along the lanes, and what it draws there.
std::pair<double, double> playheadReach(double g, double w) {
    // The 3 px shadow around g fits within g ± 2, cut to the canvas.
    return {std::max(g - 2, 0.0), std::min(g + 2, w)};
}

void paintPlayheadColumn(QPainter& row, double g) {
    // A dark 3 px shadow under a 1.5 px white core, both one row tall so they can be stretched
    // down the lanes.
    row.fillRect(QRectF(g - 1.5, 0, 3, 1), QColor::fromRgbF(0, 0, 0, 0.35f));
    row.fillRect(QRectF(g - 0.75, 0, 1.5, 1), Qt::white);
}

// The line through the ruler and the head above it.
void paintPlayheadTop(QPainter& p, double g) {
    // The line runs from y 6 to the bottom of the ruler band; the head is a triangle 10 px wide
    // from y 3 down to a point at y 10.
    p.fillRect(QRectF(g - 0.75, 6, 1.5, rulerBand - 6), Qt::white);
    QPainterPath head;
    head.moveTo(g - 5, 3);
    head.lineTo(g + 5, 3);
    head.lineTo(g, 10);
    head.closeSubpath();
    p.fillPath(head, Qt::white);
}

void paintPlayhead(QPainter& p, const Scene& s, double w, double h) {
    if (!s.playhead) return;
    const double g = *s.playhead;
    paintPlayheadTop(p, g);
    const auto [from, to] = playheadReach(g, w);
    drawColumns(p, rulerBand, h, from, to, [&](QPainter& row) { paintPlayheadColumn(row, g); });
}

// Every drawing here fills shapes with antialiasing and no outline.
void begin(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
}

} // namespace

// The order sets what covers what: shade first, then columns and strikes, then the ruler over
// them, its labels and marks, the handles, and the playhead on top; the painter's state is
// restored afterwards.
void paint(QPainter& p, const Scene& s, QSizeF size) {
    const double w = size.width(), h = size.height();
    p.save();
    begin(p);
    paintShade(p, s);
    // The full-width column strip is painted only when there is a loop or a cut.
    if (s.loopBody || !s.cuts.empty())
        drawColumns(p, rulerBand, h, 0, w, [&](QPainter& row) { paintColumns(row, s); });
    paintStrikes(p, s);
    paintRuler(p, s, w);
    paintLabels(p, s);
    paintMarks(p, s);
    paintHandles(p, s);
    paintPlayhead(p, s, w, h);
    p.restore();
}

// A layer with nothing built never matches, so its first update always draws.
bool Painter::Layer::matches(const Key& key) const {
    return built && *built == key;
}

template <typename Draw>
void Painter::Layer::update(const Key& key, QSizeF size, double ratio, Draw paintInto) {
    // The image is reused with its old contents, so `paintInto` has to clear or cover all of it,
    // as both callers do with a transparent fill.
    if (matches(key)) return;
    // The same size keeps the picture's memory.
    const QSize pixels = (size * ratio).toSize();
    // A new image is made only when the pixel size or the ratio changes.
    if (image.size() != pixels || image.devicePixelRatio() != ratio) {
        image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
    }
    paintInto(image);
    built = key;
}

// first and end (exclusive) bracket the painted columns; first == end means nothing to draw.
void Painter::Columns::build(const Scene& s, int width, int top, int height, double ratio) {
    first = end = 0;
    // No loop and no cuts, no rows below the ruler, or zero width leave first == end, so
    // Painter::paint draws no columns.
    if (!(s.loopBody || !s.cuts.empty()) || top >= height || width <= 0) return;
    // A few rows, so that drawing them again and again reads the same memory.
    constexpr int tileRows = 32;
    const QSize tileSize(width, std::min(tileRows, height - top));
    if (tile.size() != tileSize) tile = QImage(tileSize, QImage::Format_ARGB32_Premultiplied);
    tile.fill(Qt::transparent);
    {
        QPainter r(&tile);
        begin(r);
        // The tile is in device pixels horizontally and one row per device row, so its first row
        // holds canvas x scaled by ratio with y 0 … 1; that row is then copied into the remaining
        // rows.
        r.scale(ratio, 1);
        paintColumns(r, s);
    }
    const auto* line = reinterpret_cast<const QRgb*>(tile.constScanLine(0));
    const auto bytes = static_cast<std::size_t>(tile.bytesPerLine());
    for (int y = 1; y < tile.height(); ++y) std::memcpy(tile.scanLine(y), line, bytes);
    first = width;
    for (int x = 0; x < width; ++x) {
        if (qAlpha(line[x]) == 0) continue;
        first = std::min(first, x);
        end = x + 1;
    }
    strikes = QImage();
    // The strike band covers the device rows around strikeY ± 0.75, kept below the ruler and
    // inside the height. Example: strikeY 100, ratio 2 gives rows 198 … 202, an image 4 rows tall.
    strikeTop = std::max(top, static_cast<int>(std::floor((s.strikeY - 0.75) * ratio)));
    const int strikeEnd = std::min(height, static_cast<int>(std::ceil((s.strikeY + 0.75) * ratio)));
    if (s.cuts.empty() || strikeTop >= strikeEnd) return;
    strikes = QImage(width, strikeEnd - strikeTop, QImage::Format_ARGB32_Premultiplied);
    strikes.fill(Qt::transparent);
    QPainter r(&strikes);
    begin(r);
    r.translate(0, -strikeTop);
    r.scale(ratio, ratio);
    paintStrikes(r, s);
}

void Painter::paint(QPainter& p, const Scene& s, QSizeF size) {
    const double w = size.width(), h = size.height();
    const double ratio = ratioOf(p);
    // The skin is part of every key, so a skin change rebuilds each cached image even when the
    // scene is unchanged.
    const Skin skin = SkinStore::shared().preference().skin;
    p.save();
    begin(p);
    paintShade(p, s);

    // The loop and the cuts: every row below the ruler is the same but for the cuts' strike line.
    Key below{size, ratio, skin, {}};
    below.scene.loopBody = s.loopBody;
    below.scene.loopEdges = s.loopEdges;
    below.scene.looping = s.looping;
    below.scene.cuts = s.cuts;
    below.scene.strikeY = s.strikeY;
    // top and height are device rows, rounded the same way build uses them.
    const int top = static_cast<int>(std::round(rulerBand * ratio));
    const int height = static_cast<int>(std::round(h * ratio));
    if (!below_.built || !(*below_.built == below)) {
        below_.build(s, static_cast<int>(std::round(w * ratio)), top, height, ratio);
        below_.built = below;
    }
    if (below_.first < below_.end) {
        const int span = below_.end - below_.first, rows = below_.tile.height();
        // The tile is drawn down in blocks of its height, the last block cut to the rows left.
        // Example: top 48, height 400, 32-row tile gives 11 blocks.
        for (int y = top; y < height; y += rows) {
            const int n = std::min(rows, height - y);
            p.drawImage(QRectF(below_.first / ratio, y / ratio, span / ratio, n / ratio), below_.tile,
                        QRectF(below_.first, 0, span, n));
        }
        if (!below_.strikes.isNull())
            p.drawImage(QRectF(0, below_.strikeTop / ratio, below_.strikes.width() / ratio, below_.strikes.height() / ratio),
                        below_.strikes, QRectF(below_.strikes.rect()));
    }

    // The ruler with its labels, and the marks over it, apart: labels come and go with the playhead
    // and marks are many.
    const QSizeF bandSize(w, rulerBand + 1);
    Key ruler{size, ratio, skin, {}};
    ruler.scene.ticks = s.ticks;
    ruler.scene.labels = s.labels;
    // Rebuilt when ticks or labels change, which includes a label hidden or shown as the playhead
    // passes it.
    ruler_.update(ruler, bandSize, ratio, [&](QImage& image) {
        image.fill(Qt::transparent);
        QPainter into(&image);
        begin(into);
        paintRuler(into, s, w);
        paintLabels(into, s);
    });
    p.drawImage(QPointF(0, 0), ruler_.image);
    Key marks{size, ratio, skin, {}};
    marks.scene.bars = s.bars;
    marks.scene.wordMarks = s.wordMarks;
    marks_.update(marks, bandSize, ratio, [&](QImage& image) {
        image.fill(Qt::transparent);
        QPainter into(&image);
        begin(into);
        paintMarks(into, s);
    });
    p.drawImage(QPointF(0, 0), marks_.image);
    // The handles move with a loop drag.
    paintHandles(p, s);

    if (s.playhead) {
        const double g = *s.playhead;
        paintPlayheadTop(p, g);
        const auto [from, to] = playheadReach(g, w);
        const int origin = static_cast<int>(std::floor(from * ratio));
        // phase is the playhead's offset inside its row in device pixels; while phase, ratio and
        // width stay the same the painted row is reused and only its origin moves. Example: ratio
        // 2, g 100.5 gives origin 197 and phase 4; at g 101.5 the origin is 199 and phase still 4,
        // so nothing is repainted.
        const double phase = g * ratio - origin;
        const int pixels = static_cast<int>(std::ceil(to * ratio)) - origin;
        if (phase != playheadPhase_ || ratio != playheadRatio_ || pixels != playheadRow_.image.width()) {
            playheadRow_ = paintRow(ratio, from, to, [&](QPainter& row) { paintPlayheadColumn(row, g); });
            playheadPhase_ = phase;
            playheadRatio_ = ratio;
        }
        playheadRow_.origin = origin;
        drawRow(p, playheadRow_, ratio, rulerBand, h);
    }
    p.restore();
}

Drag decide(QPointF press, double width, const SoundTimeline& timeline, const std::optional<LoopRange>& loop) {
    // Presses below the ruler's reach always seek; ruler presses grab a loop edge or start a new
    // loop anchored at the press time.
    if (press.y() > rulerReach) return {Drag::Kind::seek, 0};
    const double d = timeline.duration, t0 = timeline.start, s = timeline.span;
    // width counts as at least 1 so the press-to-time mapping never divides by zero, and the
    // anchor is clamped to the recording.
    const Drag fresh{Drag::Kind::newLoop, clampTime(t0 + s * press.x() / std::max(width, 1.0), d)};
    if (!loop) return fresh;
    if (s > 0) {
        // The start edge wins when both are within reach.
        if (std::abs(press.x() - width * (loop->start - t0) / s) <= edgeReach) return {Drag::Kind::loopStart, 0};
        if (std::abs(press.x() - width * (loop->end - t0) / s) <= edgeReach) return {Drag::Kind::loopEnd, 0};
        return fresh;
    }
    // With a zero span every loop time maps to x 0, so only a press near the left edge grabs the
    // start edge.
    return std::abs(press.x()) <= edgeReach ? Drag{Drag::Kind::loopStart, 0} : fresh;
}

void act(OskelModel& model, const Drag& drag, QPointF at, double dx, double width, const SoundTimeline& timeline) {
    // The pointer's time uses the same mapping and clamp as decide, from the timeline passed in.
    const double t = clampTime(timeline.start + timeline.span * at.x() / std::max(width, 1.0), timeline.duration);
    switch (drag.kind) {
    case Drag::Kind::seek:
        model.seekToSeconds(t);
        break;
    case Drag::Kind::loopStart:
        // The model's loop as it is now: it may have been removed since the press.
        if (const auto loop = model.loop()) model.setLoop(t, loop->end);
        break;
    case Drag::Kind::loopEnd:
        if (const auto loop = model.loop()) model.setLoop(loop->start, t);
        break;
    case Drag::Kind::newLoop:
        // A new loop is set only once the drag has moved beyond loopThreshold; anchor and t are
        // passed in pointer order, so t may lie before the anchor.
        if (std::abs(dx) > loopThreshold) model.setLoop(drag.anchor, t);
        break;
    }
}

void finish(OskelModel& model, const Drag& drag, double dx) {
    // A newLoop press released within the threshold acts as a click and seeks to its anchor; other
    // kinds already acted while moving.
    if (drag.kind == Drag::Kind::newLoop && std::abs(dx) <= loopThreshold) model.seekToSeconds(drag.anchor);
}

// Reads as the position's clock text, " of ", and the duration's.
QString reading(const OskelModel& model) {
    return QString::fromStdString(TimeFormat::clock(model.position())) + QStringLiteral(" of ") +
           QString::fromStdString(TimeFormat::clock(model.duration()));
}

namespace {

// A slider element with no children; its name is fixed at construction and its value is read from
// the model on every query.
class PlayheadAccessible final : public QAccessibleWidget {
public:
    PlayheadAccessible(QWidget* widget, OskelModel& model, QString name)
        : QAccessibleWidget(widget, QAccessible::Slider), model_(model), name_(std::move(name)) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return name_;
        if (t == QAccessible::Value) return reading(model_);
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QStringList actionNames() const override { return {increaseAction(), decreaseAction()}; }
    void doAction(const QString& action) override {
        // Each action jumps 5 s from the current position, passing the result to the model
        // unclamped.
        if (action == increaseAction()) model_.jumpToSeconds(model_.position() + 5);
        else if (action == decreaseAction()) model_.jumpToSeconds(model_.position() - 5);
    }

private:
    OskelModel& model_;
    QString name_;
};

} // namespace

// Makes a new interface on every call, for `widget` and `model`.
QAccessibleInterface* playheadAccessible(QWidget* widget, OskelModel& model, const QString& name) {
    return new PlayheadAccessible(widget, model, name);
}

} // namespace oskel::SoundOverlay
