#pragma once

// The row under the sound: start, skip, play/pause, the Original / Cleaned up switch, volume matching,
// looping and the marked loop's range.

#include <QAbstractButton>
#include <QWidget>
#include <array>

class QCheckBox;
class QLabel;
class QToolButton;

namespace oskel {

class OskelModel;

// One side of the listening switch: a letter and a title in a rounded capsule.
class ListenSegment final : public QAbstractButton {
    Q_OBJECT

public:
    ListenSegment(const QString& letter, const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    QString letter() const { return letter_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QFont letterFont() const;
    QFont titleFont() const;

    QString letter_;
};

// "A Original" and "B Cleaned up": which sound the player plays.
class ListenSwitch final : public QWidget {
    Q_OBJECT

public:
    explicit ListenSwitch(OskelModel& model, QWidget* parent = nullptr);

    ListenSegment* original() const { return original_; }
    ListenSegment* cleaned() const { return cleaned_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    OskelModel& model_;
    ListenSegment* original_;
    ListenSegment* cleaned_;
};

// The accent circle with play or pause in it; the circle alone takes clicks.
class PlayButton final : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int diameter = 40;

    explicit PlayButton(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {diameter, diameter}; }
    QSize minimumSizeHint() const override { return sizeHint(); }
    // "play.fill" or "pause.fill".
    QString symbol() const { return symbol_; }
    void setSymbol(const QString& symbol);
    // Dimmed when nothing can be played.
    void setDimmed(bool dimmed);
    bool isDimmed() const { return dimmed_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QString symbol_;
    bool dimmed_ = false;
};

// One arrangement of the strip: `full` adds the skip buttons and the space before the switch; `matching` the
// volume-matching checkbox. Rows with either show the marked loop's range.
class TransportRow final : public QWidget {
    Q_OBJECT

public:
    TransportRow(OskelModel& model, bool full, bool matching, QWidget* parent = nullptr);

    bool isFull() const { return full_; }
    bool hasMatching() const { return matching_ != nullptr; }

    QToolButton* startButton() const { return start_; }
    QToolButton* backButton() const { return back_; }       // full rows only
    QToolButton* forwardButton() const { return forward_; } // full rows only
    PlayButton* playButton() const { return play_; }
    ListenSwitch* listenSwitch() const { return switch_; }
    QCheckBox* matchingBox() const { return matching_; } // rows with matching only
    QCheckBox* loopBox() const { return loop_; }
    QWidget* loopRange() const { return range_; } // full rows and rows with matching only
    QLabel* loopText() const { return rangeText_; }
    QToolButton* removeLoopButton() const { return removeLoop_; }

    void refresh();

private:
    void refreshIcons();

    OskelModel& model_;
    bool full_;
    QToolButton* start_ = nullptr;
    QToolButton* back_ = nullptr;
    QToolButton* forward_ = nullptr;
    PlayButton* play_ = nullptr;
    ListenSwitch* switch_ = nullptr;
    QCheckBox* matching_ = nullptr;
    QCheckBox* loop_ = nullptr;
    QWidget* range_ = nullptr;
    QLabel* rangeText_ = nullptr;
    QToolButton* removeLoop_ = nullptr;
};

// The strip shows the first of its three rows that fits the width it is given, the last when none does;
// it never wraps.
class TransportStrip final : public QWidget {
    Q_OBJECT

public:
    explicit TransportStrip(OskelModel& model, QWidget* parent = nullptr);

    // 0 full with "Match listening volume", 1 compact with "Match volume", 2 compact without it.
    TransportRow* row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
    TransportRow* shownRow() const { return rows_[static_cast<std::size_t>(shown_)]; }
    int shownIndex() const { return shown_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void choose();

    std::array<TransportRow*, 3> rows_{};
    int shown_ = 0;
};

} // namespace oskel
