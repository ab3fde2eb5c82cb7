#pragma once

// The sound view's canvas: where its lanes lie, the value its picture is drawn from, and the widget that
// draws it and answers clicks and drags.

#include "Kit/Jobs.hpp"
#include "Sound/SoundOverlay.hpp"
#include "Values/Uuid.hpp"
#include "View/DetailedWaveform.hpp"
#include "View/Skins.hpp"
#include "View/SoundTimeline.hpp"
#include "View/Spectrogram.hpp"
#include "View/WaveformPeaks.hpp"

#include <QFont>
#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class QPainter;

namespace oskel {

class OskelModel;

// Where the canvas draws the waveform and, in the analysis view, the spectrogram: a pure function of
// the canvas size, shared with everything drawn over the sound so marks line up with it.
namespace SoundGeometry {

// Height of the ruler band at the top of the canvas; the lanes start below it.
inline constexpr double rulerHeight = 24;
inline constexpr double waveTop = 28;

struct Lanes {
    QRectF wave;
    std::optional<QRectF> spectrogram; // only in the analysis view
    bool operator==(const Lanes&) const = default;
};

Lanes lanes(QSizeF size, bool analysis);

} // namespace SoundGeometry

// The drawn sound below the overlay: time grid, original and cleaned waveform columns, and in the
// analysis view the spectrogram picture with its frequency guides and lane titles. A value of exactly
// what the picture depends on; two equal values draw the same picture, so the canvas redraws only
// when the value changes. Analysis results are told apart by id, the overview profile by content.
struct SoundLayer {
    SoundTimeline timeline;
    std::optional<Uuid> detail;
    std::optional<WaveformProfile> profile;
    std::optional<Uuid> spectrogram;
    bool analysis = false;
    bool cleaned = false;
    Skin skin = standardSkin;
    QSizeF size;
    double devicePixelRatio = 1;

    bool operator==(const SoundLayer&) const = default;

    // The model's values as they stand, for a canvas of this size.
    static SoundLayer of(const OskelModel& model, QSizeF size, double devicePixelRatio);

    // Columns of the drawing for a width: one per whole pixel, at least one.
    struct ColumnLayout {
        int count = 0;
        double width = 0; // of one column
    };
    static ColumnLayout columns(double width);

    // `count` columns of the window from the detailed waveform when there is one, else sampled from the
    // overview profile; none without either.
    std::vector<DetailedWaveform::Column> waveColumns(const DetailedWaveform* detailWave, int count) const;

    // One pixel per column and frequency row, row 0 at the bottom, each level's ramp colour. Nothing
    // unless columns and rows are positive, the levels are exactly columns × rows (column-major) and the
    // ramp has 256 colours.
    static std::optional<QImage> heatImage(std::span<const std::uint8_t> levels, int columns, int rows,
                                           std::span<const RGB> colors);

    // The frequency guides of a spectrogram lane, lowest first. With labels (on their plates) `labelHeight`
    // tall, centred 7 px above their lines, the middle guide loses its label where it would come within 1 px
    // of a neighbour's (its line stays).
    struct Guide {
        double y = 0;
        QString label;
    };
    static std::vector<Guide> guides(const Spectrogram& spectrogram, const QRectF& lane,
                                     double labelHeight = 0);

    // What drawing reads besides the layer: the window's columns, the spectrogram's levels and the fonts.
    // Taken on the GUI thread (the model's results and the fonts live there); drawing from it needs
    // nothing else, so it may happen on any thread.
    struct Sources {
        std::vector<DetailedWaveform::Column> columns;
        struct Spectrum {
            Spectrogram range; // rows and frequencies only; its levels stay empty
            std::vector<std::uint8_t> levels;
        };
        std::optional<Spectrum> spectrum; // none while the spectrogram is worked out
        QFont titleFont, guideFont;
    };
    Sources gather(const DetailedWaveform* detailWave, const Spectrogram* spectrum) const;

    // Draws onto a transparent painter of `size`. `detailWave` and `spectrum` are the results named by
    // `detail` and `spectrogram`.
    void draw(QPainter& painter, const DetailedWaveform* detailWave, const Spectrogram* spectrum) const;
    void draw(QPainter& painter, const Sources& sources) const;
    // The whole layer on a transparent picture of `size` at `devicePixelRatio`; null when none can be made.
    QImage picture(const Sources& sources) const;
    // The same into `image`, whose memory is kept when it has that size already.
    void drawPicture(QImage& image, const Sources& sources) const;
};

// The sound area's canvas: the layer picture, kept until the layer value changes, and the overlay drawn
// over it at playback pace; clicks listen, drags along the ruler loop. Not opaque: the band shows
// through where nothing is drawn. One accessible element, "Recording", adjustable in 5 s steps.
// On screen a new picture is drawn by a worker job (an hour's picture at a large size takes tens of
// milliseconds); until it lands the last one is shown stretched over the canvas, or nothing. A paint
// into a picture of its own (grab(), render()) draws it in place, as the caller wants it whole.
class SoundCanvas : public QWidget {
    Q_OBJECT

public:
    explicit SoundCanvas(OskelModel& model, QWidget* parent = nullptr);

    // How many fresh layer pictures have been painted (each counted at its first paint).
    int layerBuilds() const { return layerBuilds_; }
    // How many pictures were asked of a worker, and how many of those were taken when they landed (a
    // newer request drops an older one's picture).
    int pictureRequests() const { return pictureRequests_; }
    int picturesTaken() const { return picturesTaken_; }
    // Whether the picture held is of the model's values as they stand at the canvas's size.
    bool pictureIsCurrent() const;
    SoundGeometry::Lanes lanes() const;
    OskelModel& model() const { return model_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    // Drawn over the layer on every repaint.
    virtual void paintOverlay(QPainter& painter);
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    OskelModel& model_;
    std::optional<SoundLayer> drawn_; // what picture_ shows
    QImage picture_;
    QImage spare_;           // the picture shown before, for the next worker to draw into
    bool unpainted_ = false; // picture_ is fresh and not painted yet
    struct Request {
        SoundLayer layer;
        int serial = 0;
        JobHandle job;
    };
    std::optional<Request> pending_; // the newest picture asked of a worker
    int layerBuilds_ = 0;
    int pictureRequests_ = 0;
    int picturesTaken_ = 0;
    // A drag reads the window and the loop as the last paint showed them.
    SoundTimeline paintedTimeline_;
    std::optional<LoopRange> paintedLoop_;
    struct Gesture {
        QPointF press;
        std::optional<SoundOverlay::Drag> drag; // absent when the press came while nothing could play
    };
    std::optional<Gesture> gesture_;
    SoundOverlay::Painter overlay_;

    void report(QPointF at);
    bool paintsOnScreen() const;
    void request(const SoundLayer& layer);
};

} // namespace oskel
