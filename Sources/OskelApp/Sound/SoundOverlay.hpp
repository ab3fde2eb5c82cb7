#pragma once

// What the sound canvas draws over the sound at playback pace, and what its clicks and drags do: the
// shade ahead of the playhead, the loop, approved cuts, the time ruler, sound bars, word marks and the
// playhead; a click listens from there, a drag along the ruler marks a loop or moves one of its edges.

#include "View/Skins.hpp"
#include "View/SoundTimeline.hpp"

#include <QImage>
#include <QLineF>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>
#include <vector>

class QAccessibleInterface;
class QPainter;
class QWidget;

namespace oskel {

class OskelModel;

namespace SoundOverlay {

inline constexpr double rulerBand = 24;
inline constexpr double rulerReach = 26; // a press at or above this y is in the ruler
inline constexpr double edgeReach = 7;
inline constexpr double loopThreshold = 3;
inline constexpr double labelClearance = 34;

struct Label {
    QPointF at; // leading edge, vertical middle
    QString text;
    bool operator==(const Label&) const = default;
};

struct Bar {
    QRectF rect;
    RGB color;
    bool operator==(const Bar&) const = default;
};

// Every shape of one repaint, in the canvas's coordinates.
struct Scene {
    std::optional<QRectF> shade;
    std::optional<QRectF> loopBody;
    std::vector<QRectF> loopEdges;   // the two 1 px edges
    std::vector<QRectF> loopHandles; // start, end
    bool looping = false;
    std::vector<QRectF> cuts;
    double strikeY = 0; // the cuts' strike line, at the waveform lane's middle
    std::vector<QLineF> ticks;
    std::vector<Label> labels;
    std::vector<Bar> bars;
    std::vector<double> wordMarks; // x of each mark's tip
    std::optional<double> playhead; // x of the line's middle

    bool operator==(const Scene&) const = default;
};

Scene scene(const OskelModel& model, QSizeF size);
// Draws every shape afresh.
void paint(QPainter& painter, const Scene& scene, QSizeF size);

// One row of device pixels, stretched down over a band of the canvas: columns that are the same in
// every row cost one row's painting.
struct ColumnRow {
    QImage image;
    int origin = 0;           // the device column of the image's first pixel
    int first = 0, last = -1; // the image's columns that hold paint
};

// Draws like `paint`, keeping what does not move with the playhead as pictures until it changes: the
// loop and cuts below the ruler, the ruler with its labels, and the marks. What the playhead draws down
// the lanes is kept too.
class Painter {
public:
    void paint(QPainter& painter, const Scene& scene, QSizeF size);

private:
    struct Key {
        QSizeF size;
        double ratio = 1;
        Skin skin = standardSkin;
        Scene scene;
        bool operator==(const Key&) const = default;
    };
    struct Layer {
        QImage image;
        std::optional<Key> built;
        bool matches(const Key& key) const;
        // Paints into a transparent picture of `size` when `key` changed.
        template <typename Draw> void update(const Key& key, QSizeF size, double ratio, Draw paintInto);
    };
    // Below the ruler: a few device rows of the loop and cuts, drawn again and again down the canvas,
    // and the rows of the cuts' strike line drawn over them.
    struct Columns {
        QImage tile, strikes;
        int strikeTop = 0;        // device row
        int first = 0, end = 0;   // device columns that hold paint
        std::optional<Key> built;
        void build(const Scene& scene, int width, int top, int height, double ratio);
    };
    Columns below_;
    Layer ruler_, marks_;
    // What the playhead draws down the lanes, the same for every position at the same offset within
    // its device pixel.
    ColumnRow playheadRow_;
    double playheadPhase_ = -1, playheadRatio_ = 0;
};

// What a drag does, decided at its press.
struct Drag {
    enum class Kind { newLoop, seek, loopStart, loopEnd };
    Kind kind = Kind::seek;
    double anchor = 0; // newLoop: the time under the press
};

// The drag a press at `press` starts on a canvas of `width`, with the window and loop of the last paint.
Drag decide(QPointF press, double width, const SoundTimeline& timeline, const std::optional<LoopRange>& loop);
// A movement report: the drag acts on the model for the pointer at `at`, `dx` from the press.
void act(OskelModel& model, const Drag& drag, QPointF at, double dx, double width, const SoundTimeline& timeline);
// The drag's end: a click in the ruler listens from the clicked time.
void finish(OskelModel& model, const Drag& drag, double dx);

// "1:05 of 3:20".
QString reading(const OskelModel& model);

// The accessible element of a view of the playhead: a slider named `name` reading the position, moved
// 5 s at a time.
QAccessibleInterface* playheadAccessible(QWidget* widget, OskelModel& model, const QString& name);

} // namespace SoundOverlay
} // namespace oskel
