/*
 * Works out and draws what sits over the sound layer, and turns presses and drags into seeking and
 * loop edits. scene reduces the model's state to plain rectangles, lines, labels and x positions
 * in canvas coordinates; paint draws such a Scene in a fixed back-to-front order. decide picks
 * what a press will do, act applies it on each move, and finish settles a press that never moved
 * far enough to make a loop.
 */
#include "SoundOverlay.hpp"

#include "OskelModel.hpp"
#include "Palette.hpp"
#include "SoundCanvas.hpp"
#include "SoundLook.hpp"
#include "SoundMarks.hpp"
#include "TimeFormat.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace oskel::SoundOverlay {

namespace {

// The window's time → x on a canvas of `width`; everything at 0 for an empty window.
struct Mapping {
    // With start 10, span 20 and width 400, the time 15 maps to x 100.
    double t0 = 0, s = 0, w = 0;
    double x(double t) const { return s > 0 ? w * (t - t0) / s : 0; }
};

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

double clampTime(double t, double d) {
    return std::clamp(t, 0.0, std::max(d, 0.0));
}

} // namespace

// g is the playhead's x, rounded to a pixel middle. Cuts and sound bars that lie wholly left of 0
// or right of the width are skipped.
Scene scene(const OskelModel& model, QSizeF size) {
    Scene out;
    const double w = size.width(), h = size.height();
    const SoundTimeline& timeline = model.timeline();
    const Mapping m{timeline.start, timeline.span, w};
    const QRectF wave = SoundGeometry::lanes(size, model.soundView() == SoundViewMode::analysis).wave;
    const bool playable = model.phase().isPlayable();
    const double g = std::round(m.x(model.position())) + 0.5;

    // Only the part of the wave lane right of the playhead, the part still to play, is shaded.
    if (playable && g < w) out.shade = QRectF(std::max(g, 0.0), wave.top(), w - std::max(g, 0.0), wave.height());

    out.looping = model.isLooping();
    if (const auto& loop = model.loop()) {
        const double a = m.x(loop->start), b = m.x(loop->end);
        out.loopBody = QRectF(a, rulerBand, std::max(b - a, 1.0), h - rulerBand);
        out.loopEdges = {QRectF(std::round(a), rulerBand, 1, h - rulerBand),
                         QRectF(std::round(b), rulerBand, 1, h - rulerBand)};
        // The handles are 6 px wide and centred on each edge, in the ruler band.
        out.loopHandles = {QRectF(a - 3, 3, 6, 18), QRectF(b - 3, 3, 6, 18)};
    }

    out.strikeY = wave.center().y();
    for (const ClosedRange& cut : model.approvedCuts()) {
        const double e = m.x(cut.upper);
        if (e < 0) continue;
        const double b = m.x(cut.lower);
        if (b > w) continue;
        out.cuts.emplace_back(b, rulerBand, std::max(e - b, 1.0), h - rulerBand);
    }

    const RulerTicks::Step step = RulerTicks::step(timeline.span, w, 64);
    const double major = step.seconds;
    const double minor = major / std::max(step.divisions, 1);
    for (double mark : RulerTicks::marks(timeline.start, timeline.start + timeline.span, minor)) {
        const double x = std::round(m.x(mark)) + 0.5;
        // A mark is major when it lies within 1% of a minor step of a multiple of the major step.
        // With a major step of 10 and a minor step of 2, mark 20 is major and 22 is minor. Major
        // ticks start at y 13, minor ones at 18, and both run down to the band's edge.
        const bool isMajor = std::abs(major * std::round(mark / major) - mark) < minor * 0.01;
        out.ticks.emplace_back(x, isMajor ? 13 : 18, x, rulerBand);
        if (!isMajor) continue;
        // A label would run under the playhead.
        if (playable && std::abs(x - g) < labelClearance && x < g + 2) continue;
        out.labels.push_back({QPointF(x + 4, 8), QString::fromStdString(RulerTicks::label(mark, major))});
    }

    if (const auto& sounds = model.sounds()) {
        for (const SoundEvent& event : sounds->events) {
            const double e = m.x(event.end);
            if (e < 0) continue;
            const double b = m.x(event.start);
            if (b > w) continue;
            // Bars are at least 3 px wide so a very short sound still shows.
            out.bars.push_back({QRectF(b, 20, std::max(e - b, 3.0), 3), SoundMarks::color(event.label, true)});
        }
    }

    for (const WordCheckIssue& issue : model.wordIssues()) {
        const double x = m.x(issue.start);
        // Marks up to 6 px outside either edge are kept, so a triangle 8 px wide that is half in
        // view still shows.
        if (x >= -6 && x <= w + 6) out.wordMarks.push_back(x);
    }

    // The playhead is set only while it lies within the canvas.
    if (playable && g >= 0 && g <= w) out.playhead = g;
    return out;
}

// Back to front: shade, loop, cuts, ruler band, ticks, labels, sound bars, word marks, loop
// handles, and the playhead last so that nothing covers it.
void paint(QPainter& p, const Scene& s, QSizeF size) {
    const double w = size.width(), h = size.height();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QColor accent = SoundLook::accent();

    if (s.shade) p.fillRect(*s.shade, withAlpha(SoundLook::bandBackground(), 0.22));
    if (s.loopBody) {
        // An active loop is drawn stronger, both its body and its edges.
        p.fillRect(*s.loopBody, withAlpha(accent, s.looping ? 0.12 : 0.05));
        for (const QRectF& edge : s.loopEdges)
            p.fillRect(edge, withAlpha(accent, s.looping ? 0.6 : 0.3));
    }
    if (!s.cuts.empty()) {
        const QColor fill = cutRed(0.16);
        QPainterPath strikes;
        for (const QRectF& cut : s.cuts) {
            p.fillRect(cut, fill);
            strikes.moveTo(cut.left(), s.strikeY);
            strikes.lineTo(cut.right(), s.strikeY);
        }
        p.strokePath(strikes, QPen(cutRed(0.7), 1.5));
    }
    p.fillRect(QRectF(0, 0, w, rulerBand), SoundLook::rulerBand());
    p.fillRect(QRectF(0, rulerBand, w, 1), QColor::fromRgbF(1, 1, 1, 0.08f));

    if (!s.ticks.empty()) {
        QPainterPath ticks;
        for (const QLineF& tick : s.ticks) {
            ticks.moveTo(tick.p1());
            ticks.lineTo(tick.p2());
        }
        p.strokePath(ticks, QPen(SoundLook::laneInk(0.3), 1));
    }
    if (!s.labels.empty()) {
        p.setFont(SoundLook::font(10, QFont::Medium, true));
        p.setPen(SoundLook::laneInk(0.55));
        for (const Label& label : s.labels)
            SoundLook::drawText(p, label.at, SoundLook::Anchor::leading, label.text);
        p.setPen(Qt::NoPen);
    }
    for (const Bar& bar : s.bars) {
        p.setBrush(Palette::color(bar.color, 0.9));
        p.drawRoundedRect(bar.rect, 1.5, 1.5);
    }
    if (!s.wordMarks.empty()) {
        QPainterPath marks;
        for (double x : s.wordMarks) {
            marks.moveTo(x - 4, 14);
            marks.lineTo(x + 4, 14);
            marks.lineTo(x, 21);
            marks.closeSubpath();
        }
        p.fillPath(marks, markOrange());
    }
    if (!s.loopHandles.empty()) {
        p.setBrush(s.looping ? accent : SoundLook::laneInk(0.5));
        for (const QRectF& handle : s.loopHandles)
            p.drawRoundedRect(handle, 3, 3);
    }
    if (s.playhead) {
        const double g = *s.playhead;
        p.fillRect(QRectF(g - 1.5, rulerBand, 3, h - rulerBand), QColor::fromRgbF(0, 0, 0, 0.35f));
        p.fillRect(QRectF(g - 0.75, 6, 1.5, h - 6), Qt::white);
        QPainterPath head;
        head.moveTo(g - 5, 3);
        head.lineTo(g + 5, 3);
        head.lineTo(g, 10);
        head.closeSubpath();
        p.fillPath(head, Qt::white);
    }
    p.restore();
}

// A press below the ruler always seeks. On the ruler it grabs a loop edge within edgeReach, or
// else starts a new loop anchored at the pressed time, clamped to the sound. With a zero span
// every time maps to x 0, so only a press near x 0 grabs an edge, and it is always the start edge.
Drag decide(QPointF press, double width, const SoundTimeline& timeline, const std::optional<LoopRange>& loop) {
    if (press.y() > rulerReach) return {Drag::Kind::seek, 0};
    const double d = timeline.duration, t0 = timeline.start, s = timeline.span;
    const Drag fresh{Drag::Kind::newLoop, clampTime(t0 + s * press.x() / std::max(width, 1.0), d)};
    if (!loop) return fresh;
    if (s > 0) {
        // The start edge wins when both are within reach.
        if (std::abs(press.x() - width * (loop->start - t0) / s) <= edgeReach) return {Drag::Kind::loopStart, 0};
        if (std::abs(press.x() - width * (loop->end - t0) / s) <= edgeReach) return {Drag::Kind::loopEnd, 0};
        return fresh;
    }
    return std::abs(press.x()) <= edgeReach ? Drag{Drag::Kind::loopStart, 0} : fresh;
}

// t is the pointer's time, clamped to 0…duration. A new loop is set only once the drag has moved
// more than loopThreshold; before that, the press still counts as a click.
void act(OskelModel& model, const Drag& drag, QPointF at, double dx, double width, const SoundTimeline& timeline) {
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
        if (std::abs(dx) > loopThreshold) model.setLoop(drag.anchor, t);
        break;
    }
}

// A ruler press that moved no further than loopThreshold made no loop, so it seeks to the pressed
// time.
void finish(OskelModel& model, const Drag& drag, double dx) {
    if (drag.kind == Drag::Kind::newLoop && std::abs(dx) <= loopThreshold) model.seekToSeconds(drag.anchor);
}

// Gives the position and the duration as clock text, joined by "of".
QString reading(const OskelModel& model) {
    return QString::fromStdString(TimeFormat::clock(model.position())) + QStringLiteral(" of ") +
           QString::fromStdString(TimeFormat::clock(model.duration()));
}

} // namespace oskel::SoundOverlay
