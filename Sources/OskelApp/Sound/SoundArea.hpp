#pragma once

// The dark band in the middle of the sound panel: the prompt while nothing is open, otherwise the video's
// and the sound drawing's places with the busy card floating over them, and the meter column.

#include "Look/ProgressLine.hpp"

#include <QColor>
#include <QWidget>

class QLabel;
class QPushButton;
class QShortcut;
class QStackedLayout;

namespace oskel {

class OskelModel;
class OutputMeter;
class SoundCanvas;
class VideoPane;

// Stands in for the sound view while no recording is open: drop a file, or choose one.
class EmptySoundPrompt : public QWidget {
    Q_OBJECT

public:
    explicit EmptySoundPrompt(OskelModel& model, QWidget* parent = nullptr);

    // The pale ink of the prompt's texts, fixed whatever the appearance.
    static QColor ink() { return QColor::fromRgbF(0.9f, 0.93f, 0.91f); }
    // How far inside the prompt's edge the drop outline runs.
    static constexpr int outlineInset = 12;

    bool showsOutline() const { return targeted_; }
    QLabel* symbolLabel() const { return symbol_; }
    QLabel* line() const { return line_; }
    QPushButton* chooseButton() const { return choose_; }
    QLabel* formats() const { return formats_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    void recolor();

    OskelModel& model_;
    QLabel* symbol_;
    QLabel* line_;
    QPushButton* choose_;
    QLabel* formats_;
    bool targeted_ = false;
};

// Floats over the sound view while a recording is read or cleaned: what is happening, its progress and
// Stop (also Escape while it shows).
class BusyCard : public QWidget {
    Q_OBJECT

public:
    explicit BusyCard(OskelModel& model, QWidget* parent = nullptr);

    QLabel* title() const { return title_; }
    QProgressBar* progressBar() const { return progress_; }
    QPushButton* stopButton() const { return stop_; }

    // Follows the model's phase; hidden unless reading or cleaning.
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    OskelModel& model_;
    QLabel* title_;
    ProgressLine* progress_;
    QPushButton* stop_;
};

// The band itself, always drawn in the dark palette of the current skin.
class SoundArea : public QWidget {
    Q_OBJECT

public:
    explicit SoundArea(OskelModel& model, QWidget* parent = nullptr);

    static constexpr int meterWidth = 58;
    static constexpr int cardBottomGap = 16;
    // The band's background: the dark palette's window colour at 68 %.
    static QColor background();

    void setSoundHeight(int height);

    EmptySoundPrompt* prompt() const { return prompt_; }
    BusyCard* card() const { return card_; }
    QShortcut* escape() const { return escape_; }
    // The places other views fill: the video picture, the sound drawing and the output meter.
    QWidget* videoPlace() const { return videoPlace_; }
    VideoPane* videoPane() const { return videoPane_; }
    QWidget* canvasPlace() const { return canvasPlace_; }
    QWidget* meterPlace() const { return meterPlace_; }
    SoundCanvas* canvas() const { return canvas_; }
    OutputMeter* meter() const { return meter_; }
    QWidget* stage() const { return stage_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void applySkin();
    void placeCard();

    OskelModel& model_;
    QWidget* stage_;
    QStackedLayout* pages_;
    EmptySoundPrompt* prompt_;
    QWidget* sound_;
    QWidget* videoBox_;
    QWidget* videoPlace_;
    VideoPane* videoPane_ = nullptr;
    QWidget* canvasPlace_;
    QWidget* meterPlace_;
    SoundCanvas* canvas_ = nullptr;
    OutputMeter* meter_ = nullptr;
    BusyCard* card_;
    QShortcut* escape_;
    int height_ = 200;
};

} // namespace oskel
