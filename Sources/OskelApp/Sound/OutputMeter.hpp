#pragma once

#include <QRectF>
#include <QString>
#include <QWidget>

namespace oskel {

class OskelModel;

// The level of what the listener hears, beside the sound: 46 segments from -60 dB at the bottom to 0 dB
// at the top, lit up to the model's meter level, the held peak as a white line and a scale of marks.
// Drawn on the band, in the current skin's dark palette. One accessible element, "Output level".
class OutputMeter : public QWidget {
    Q_OBJECT

public:
    static constexpr int segments = 46;
    static constexpr double topMargin = 30;
    static constexpr double bottomMargin = 12;

    explicit OutputMeter(OskelModel& model, QWidget* parent = nullptr);

    // The spoken value of a level: whole decibels ("-12 dB"), or "Silent" at the floor.
    static QString accessibleValue(float levelDB);

    float levelDB() const;

    QSize sizeHint() const override { return {58, 200}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    OskelModel& model_;
    QString lastValue_;
};

} // namespace oskel
