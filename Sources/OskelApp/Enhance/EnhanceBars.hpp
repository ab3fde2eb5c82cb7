#pragma once

// The two rows of the Enhance page that say where the open recording stands: the file row at the top of
// the sound panel and the bottom bar under the panel and the settings column.

#include "Look/Divider.hpp"
#include "Look/ElidedLabel.hpp"
#include "Look/ProgressLine.hpp"
#include "Model/ModelTypes.hpp"

#include <QLabel>
#include <QWidget>

class QPushButton;

namespace oskel {

class AccentButton;
class OskelModel;
class StatusPill;

// The recording's name and a line about it, the status pill and the button that chooses a recording.
class FileRow : public QWidget {
    Q_OBJECT

public:
    explicit FileRow(OskelModel& model, QWidget* parent = nullptr);

    void setCompact(bool compact);
    bool isCompact() const { return compact_; }

    // The two texts for the model's state.
    static QString title(const OskelModel& model);
    static QString subtitle(const OskelModel& model);

    ElidedLabel* titleLabel() const { return title_; }
    ElidedLabel* subtitleLabel() const { return subtitle_; }
    StatusPill* pill() const { return pill_; }
    QPushButton* chooseButton() const { return choose_; }

private:
    void refresh();
    void recolor();

    OskelModel& model_;
    QWidget* tile_;
    ElidedLabel* title_;
    ElidedLabel* subtitle_;
    StatusPill* pill_;
    QPushButton* choose_;
    bool compact_ = false;
};

// The small mark at the start of the bottom bar.
class StatusIcon : public QWidget {
    Q_OBJECT

public:
    enum class Kind { none, ring, accentRing, orangeDot, checkmark };
    static Kind kind(const Phase& phase, bool hasChanges);

    explicit StatusIcon(QWidget* parent = nullptr);
    Kind shown() const { return kind_; }
    void setKind(Kind kind);

    QSize sizeHint() const override { return {18, 18}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind kind_ = Kind::none;
};

// Where the open recording stands and the next step: status icon, headline and detail, the measured
// loudness, the main action (Clean audio, Update preview, or progress with Stop), the export button and
// the outcome of the last export.
class EnhanceBottomBar : public QWidget {
    Q_OBJECT

public:
    explicit EnhanceBottomBar(OskelModel& model, QWidget* parent = nullptr);

    void setCompact(bool compact);
    bool isCompact() const { return compact_; }

    static QString headline(const OskelModel& model);
    static QString detail(const OskelModel& model);
    // "Measured output %.1f LUFS", or nothing without a measurement.
    static QString loudnessText(const std::optional<double>& loudness);

    // A fixed red for failures, the same in light and dark.
    static QColor failureRed() { return QColor(0xff, 0x3b, 0x30); }

    StatusIcon* statusIcon() const { return icon_; }
    ElidedLabel* headlineLabel() const { return headline_; }
    ElidedLabel* detailLabel() const { return detail_; }
    QLabel* loudnessLabel() const { return loudness_; }
    QProgressBar* progressBar() const { return progress_; }
    QPushButton* stopButton() const { return stop_; }
    AccentButton* cleanButton() const { return clean_; }
    // "Update preview": the accent one while settings changed, else the standard one.
    AccentButton* updateAccentButton() const { return updateAccent_; }
    QPushButton* updatePlainButton() const { return updatePlain_; }
    AccentButton* exportButton() const { return export_; }
    QLabel* failureLabel() const { return failure_; }
    QPushButton* revealButton() const { return reveal_; }

private:
    void refresh();
    void recolor();

    OskelModel& model_;
    StatusIcon* icon_;
    ElidedLabel* headline_;
    ElidedLabel* detail_;
    QLabel* loudness_;
    ProgressLine* progress_;
    QPushButton* stop_;
    AccentButton* clean_;
    AccentButton* updateAccent_;
    QPushButton* updatePlain_;
    AccentButton* export_;
    QWidget* outcome_;
    QLabel* failure_;
    QPushButton* reveal_;
    bool compact_ = false;
};

} // namespace oskel
