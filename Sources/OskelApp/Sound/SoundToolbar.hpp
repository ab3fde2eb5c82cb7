#pragma once

// The row above the sound and its parts: the view picker, the colour legend and the position readout.

#include "Look/SegmentedPicker.hpp"

#include <QAbstractButton>
#include <QWidget>

class QButtonGroup;
class QToolButton;

namespace oskel {

class OskelModel;

// The choice between the waveform and the analysis view, in the sound panel's font.
class ViewPicker : public SegmentedPicker {
    Q_OBJECT

public:
    explicit ViewPicker(QWidget* parent = nullptr);

    QAbstractButton* waveformButton() const { return segment(0); }
    QAbstractButton* analysisButton() const { return segment(1); }
};

// What the colours of the current view mean: the two waveform swatches, or the spectrogram's ramp
// between "Quiet" and "Loud".
class SoundLegend : public QWidget {
    Q_OBJECT

public:
    explicit SoundLegend(OskelModel& model, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    OskelModel& model_;
};

// The play position over the recording's length, one accessible element "Playback position".
class PositionReadout : public QWidget {
    Q_OBJECT

public:
    explicit PositionReadout(OskelModel& model, QWidget* parent = nullptr);

    void setCompact(bool compact);
    QString positionText() const;
    QString durationText() const; // "/ " and the length
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont positionFont() const;
    QFont durationFont() const;

    OskelModel& model_;
    bool compact_ = false;
};

// The row above the sound: the view picker, the legend, the zoom buttons and the position readout.
class SoundToolbar : public QWidget {
    Q_OBJECT

public:
    SoundToolbar(OskelModel& model, bool compact, QWidget* parent = nullptr);

    void setCompact(bool compact);
    bool isCompact() const { return compact_; }

    ViewPicker* picker() const { return picker_; }
    SoundLegend* legend() const { return legend_; }
    QWidget* zoomGroup() const { return zoomGroup_; }
    QToolButton* zoomOutButton() const { return zoomOut_; }
    QToolButton* zoomInButton() const { return zoomIn_; }
    QToolButton* wholeButton() const { return whole_; }
    PositionReadout* readout() const { return readout_; }

private:
    void refresh();
    void refreshIcons();

    OskelModel& model_;
    bool compact_;
    ViewPicker* picker_;
    SoundLegend* legend_;
    QWidget* zoomGroup_;
    QToolButton* zoomOut_;
    QToolButton* zoomIn_;
    QToolButton* whole_;
    PositionReadout* readout_;
};

} // namespace oskel
