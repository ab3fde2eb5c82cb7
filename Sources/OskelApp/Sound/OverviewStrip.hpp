#pragma once

// The thin dark strip under the sound: the whole recording's profile, the box of the part the sound view
// shows, and the playhead. Clicks and drags listen from there; dragging the box's edges moves the view.

#include "View/SoundTimeline.hpp"

#include <QImage>
#include <QRectF>
#include <QWidget>
#include <optional>
#include <vector>

namespace oskel {

class OskelModel;

class OverviewStrip final : public QWidget {
    Q_OBJECT

public:
    static constexpr double inset = 10;
    static constexpr double boxInset = 3;
    static constexpr double minimumBox = 14;
    static constexpr double edgeReach = 8;

    // Every shape of one repaint, in the strip's coordinates.
    struct Shapes {
        bool zoomed = false;
        QRectF box; // drawn only when zoomed
        std::vector<QRectF> handles;
        std::vector<QRectF> outside; // profile columns in grey-green
        std::vector<QRectF> inside;  // profile columns within the box, in the accent
        std::optional<double> playhead;
        double mid = 0;
    };
    static Shapes shapes(const OskelModel& model, QSizeF size);

    // What a drag does, decided at its press: move the view keeping `grab` seconds of it under the
    // pointer, or listen from the pointer.
    struct Drag {
        bool moveView = false;
        double grab = 0;
    };
    static Drag decide(double pressX, double width, const SoundTimeline& timeline);

    explicit OverviewStrip(OskelModel& model, QWidget* parent = nullptr);
    OskelModel& model() const { return model_; }
    // How many times the band with its profile columns has been drawn afresh.
    int columnBuilds() const { return columnBuilds_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void report(double x);
    void refreshTip();

    OskelModel& model_;
    // A drag reads the window and the phase as the last paint showed them.
    SoundTimeline paintedTimeline_;
    bool paintedPlayable_ = false;
    struct Gesture {
        double pressX = 0;
        std::optional<Drag> drag;
    };
    std::optional<Gesture> gesture_;
    // The band with the profile's columns, kept until what it is drawn from changes: filling a thousand
    // antialiased columns on every playhead or progress repaint costs milliseconds.
    struct ColumnsKey {
        QSize size;
        double ratio = 1;
        std::vector<QRectF> outside, inside;
        QRgb band = 0, grey = 0, accent = 0;
        bool operator==(const ColumnsKey&) const = default;
    };
    std::optional<ColumnsKey> drawnColumns_;
    QImage columns_;
    int columnBuilds_ = 0;
    const QImage& columnsPicture(const Shapes& shapes, double ratio);
};

} // namespace oskel
