#pragma once

// The Sounds tab: what the sound classifier heard in the background of the original, a warning when
// the recording holds music, the distinct sounds as chips and each event with a link that plays the
// original from it.

#include "Insights/SoundEvents.hpp"
#include "Look/CappedRowList.hpp"

#include <QLabel>
#include <QWidget>
#include <vector>

class QVBoxLayout;

namespace oskel {

class ElidedLabel;
class FlowChips;
class InsightBody;
class OskelModel;
class SymbolMark;
class TimeButton;

// A rounded orange box saying the recording holds music, which cleaning may take for noise.
class MusicWarning : public QWidget {
    Q_OBJECT

public:
    explicit MusicWarning(const SoundEvents& sounds, QWidget* parent = nullptr);

    static QString text(double musicSeconds);
    void setSounds(const SoundEvents& sounds);
    QLabel* label() const { return label_; }
    SymbolMark* mark() const { return mark_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SymbolMark* mark_;
    QLabel* label_;
};

// A 7 × 7 dot in the label's sound mark colour, resolved for this widget's light or dark when it paints.
class SoundDot : public QWidget {
    Q_OBJECT

public:
    explicit SoundDot(std::string label, QWidget* parent = nullptr);

    QColor color() const;
    QSize sizeHint() const override { return {7, 7}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string label_;
};

// One event: its time (plays the original from there), the dot, the sound's name and its length.
class SoundEventRow : public QWidget {
    Q_OBJECT

public:
    SoundEventRow(OskelModel& model, const SoundEvent& event, QWidget* parent = nullptr);

    TimeButton* time() const { return time_; }
    SoundDot* dot() const { return dot_; }
    ElidedLabel* name() const { return name_; }
    QLabel* length() const { return length_; }

private:
    TimeButton* time_;
    SoundDot* dot_;
    ElidedLabel* name_;
    QLabel* length_;
};

// Holds no state: it follows soundsStatus and sounds, and builds its parts again only when the sounds
// change.
class SoundsTab : public QWidget {
    Q_OBJECT

public:
    static constexpr int listMaximumHeight = 150;
    static constexpr int maximumChips = 8;
    static constexpr int maximumRows = 60;
    static const QString idleText;
    static const QString quietText;
    static const QString introText;

    explicit SoundsTab(OskelModel& model, QWidget* parent = nullptr);

    // Widest a chip's name is drawn (px), so one odd label can't make the panel wide.
    static constexpr int chipNameWidth = 240;

    // "Dog · 12 sec": the label's name on one line, cut to chipNameWidth in `metrics`, then its total.
    static QString chip(const SoundEvents::LabelSeconds& entry, const QFontMetrics& metrics);

    InsightBody* body() const { return body_; }
    MusicWarning* musicWarning() const { return warning_; }
    QWidget* quiet() const { return quiet_; }
    QLabel* intro() const { return intro_; }
    FlowChips* chips() const { return chips_; }
    QScrollArea* list() const { return list_; }
    const std::vector<SoundEventRow*>& rows() const { return rows_; }
    // How many times the parts were made again, for the tests and the benchmark.
    int builds() const { return builds_; }

private:
    void modelChanged(int prop);
    void rebuild();

    OskelModel& model_;
    InsightBody* body_;
    QWidget* ready_;
    MusicWarning* warning_;
    QWidget* quiet_;
    QLabel* intro_;
    FlowChips* chips_;
    CappedRowList* list_;
    std::vector<SoundEventRow*> rows_;
    int builds_ = 0;
};

} // namespace oskel
