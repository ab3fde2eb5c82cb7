#pragma once

// The Tighten tab: the filler words, repeated words and long pauses of the transcript, each approved or
// rejected for the export with a checkbox or many at once, with undo and a link to listen to each place.

#include "Insights/Tighten.hpp"
#include "Look/CappedRowList.hpp"

#include <QLabel>
#include <QWidget>
#include <string>
#include <vector>

class QCheckBox;
class QPushButton;
class QSpacerItem;

namespace oskel {

class ElidedLabel;
class InsightBody;
class OskelModel;
class TimeButton;

// One suggestion: the approval checkbox, its time (plays the cleaned sound from there), the kind, the
// words and the length, and the divider below. The kind and the length are drawn by the row itself, in
// the font it inherits, at the secondary strength.
class TightenRow : public QWidget {
    Q_OBJECT

public:
    static constexpr int kindWidth = 96;

    TightenRow(OskelModel& model, const CutSuggestion& suggestion, QWidget* parent = nullptr);

    // The label as shown: in curly quotes for a filler or a repeat, as it is for a pause.
    static QString shownLabel(const CutSuggestion& suggestion);

    const std::string& id() const { return id_; }
    // Follows the model: the checkbox changes without calling it.
    void setApproved(bool approved);

    QCheckBox* check() const { return check_; }
    TimeButton* time() const { return time_; }
    ElidedLabel* label() const { return label_; }
    const QString& kindText() const { return kindText_; }
    const QString& lengthText() const { return lengthText_; }
    // Where the kind (kindWidth wide, text at its leading edge) and the length (text at its trailing
    // edge) are drawn.
    QRect kindRect() const;
    QRect lengthRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string id_;
    QString kindText_;
    QString lengthText_;
    QCheckBox* check_;
    TimeButton* time_;
    ElidedLabel* label_;
    QSpacerItem* kindBox_;
    QSpacerItem* lengthBox_;
};

// Holds no state: the checkboxes, the summary and the buttons follow the model's suggestions and
// approvals, and every change is a complete new set handed to the model. The rows are made again only
// when the suggestions change.
class TightenTab : public QWidget {
    Q_OBJECT

public:
    static constexpr int listMaximumHeight = 190;
    static const QString idleText;
    static const QString noneText;

    explicit TightenTab(OskelModel& model, QWidget* parent = nullptr);

    // "12 found · none approved yet" or "12 found · 3 approved · 4.2 s shorter"; `shorter` in seconds.
    static QString summary(std::size_t found, std::size_t approved, double shorter);
    static QString exportNote(bool video);

    InsightBody* body() const { return body_; }
    QWidget* none() const { return none_; }
    QWidget* controls() const { return controls_; }
    QLabel* summaryLabel() const { return summary_; }
    QPushButton* approveFillers() const { return approveFillers_; }
    QPushButton* approveAll() const { return approveAll_; }
    QPushButton* clear() const { return clear_; }
    QPushButton* undo() const { return undo_; }
    QScrollArea* list() const { return list_; }
    QLabel* note() const { return note_; }
    const std::vector<TightenRow*>& rows() const { return rows_; }
    // How many times the rows were made, for the tests and the benchmark.
    int rowBuilds() const { return rowBuilds_; }

private:
    void modelChanged(int prop);
    void rebuildRows();
    void showApprovals();
    void approve(bool fillersOnly);
    void tintUndo();

    OskelModel& model_;
    InsightBody* body_;
    QWidget* ready_;
    QWidget* none_;
    QWidget* suggestions_;
    QWidget* controls_;
    QLabel* summary_;
    QPushButton* approveFillers_;
    QPushButton* approveAll_;
    QPushButton* clear_;
    QPushButton* undo_;
    CappedRowList* list_;
    QLabel* note_;
    std::vector<TightenRow*> rows_;
    int rowBuilds_ = 0;
};

} // namespace oskel
