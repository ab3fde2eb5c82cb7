#pragma once

// What the sound canvas draws over the sound at playback pace, and what its clicks and drags do: the
// shade ahead of the playhead, the loop, approved cuts, the time ruler, sound bars, word marks and the
// playhead; a click listens from there, a drag along the ruler marks a loop or moves one of its edges.

#include "Skins.hpp"
#include "SoundTimeline.hpp"

#include <QImage>
#include <QLineF>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>
#include <vector>

class QPainter;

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

// Draws like `paint`, keeping what does not move with the playhead (the loop and cuts, the ruler, the
// marks) as pictures until they change.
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
        template <typename Draw> void draw(QPainter& p, const Key& key, QSizeF size, double ratio, Draw paintInto);
    };
    Layer below_, ruler_, marks_;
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

} // namespace SoundOverlay
} // namespace oskel
