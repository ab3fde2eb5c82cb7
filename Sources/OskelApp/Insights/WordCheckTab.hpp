#pragma once

// The Word check tab: the places where cleaning made words harder to hear, each playable in the
// original (A), the cleaned sound (B) or as a loop.

#include "Insights/WordCheck.hpp"
#include "Look/CappedRowList.hpp"

#include <QLabel>
#include <QWidget>
#include <vector>

class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace oskel {

class ElidedLabel;
class InsightBody;
class InsightNote;
class OskelModel;
class SymbolMark;
class TimeButton;

// What the check can and cannot find, under the list.
class WordCheckScope : public QWidget {
    Q_OBJECT

public:
    explicit WordCheckScope(QWidget* parent = nullptr);

    QLabel* label() const { return label_; }

private:
    QLabel* label_;
};

// One place: its time, the kind's symbol, the words over the kind's text, and the A, B and loop buttons.
class WordCheckRow : public QWidget {
    Q_OBJECT

public:
    WordCheckRow(OskelModel& model, const WordCheckIssue& issue, QWidget* parent = nullptr);

    TimeButton* time() const { return time_; }
    SymbolMark* mark() const { return mark_; }
    ElidedLabel* words() const { return words_; }
    QLabel* kind() const { return kind_; }
    QPushButton* original() const { return original_; }
    QPushButton* cleaned() const { return cleaned_; }
    QToolButton* loop() const { return loop_; }

private:
    TimeButton* time_;
    SymbolMark* mark_;
    ElidedLabel* words_;
    QLabel* kind_;
    QPushButton* original_;
    QPushButton* cleaned_;
    QToolButton* loop_;
};

// Holds no state: it follows isCleaned, the check's status and its places. The rows are made again only
// when the places change.
class WordCheckTab : public QWidget {
    Q_OBJECT

public:
    static constexpr int listMaximumHeight = 200;
    static const QString notCleanedText;
    static const QString idleText;
    static const QString allClearText;

    explicit WordCheckTab(OskelModel& model, QWidget* parent = nullptr);

    // "One place where …" or "12 places where …".
    static QString summary(std::size_t places);

    InsightNote* notCleanedNote() const { return notCleaned_; }
    InsightBody* body() const { return body_; }
    QWidget* allClear() const { return allClear_; }
    QLabel* summaryLabel() const { return summary_; }
    QScrollArea* list() const { return list_; }
    WordCheckScope* scope() const { return scope_; }
    const std::vector<WordCheckRow*>& rows() const { return rows_; }
    // How many times the rows were made, for the tests and the benchmark.
    int rowBuilds() const { return rowBuilds_; }

private:
    void modelChanged(int prop);
    void showState();
    void rebuildRows();

    OskelModel& model_;
    InsightNote* notCleaned_;
    InsightBody* body_;
    QWidget* ready_;
    QVBoxLayout* readyStack_;
    QWidget* allClear_;
    QLabel* summary_;
    CappedRowList* list_;
    QWidget* rowsHolder_ = nullptr;
    WordCheckScope* scope_;
    std::vector<WordCheckRow*> rows_;
    int rowBuilds_ = 0;
};

} // namespace oskel
