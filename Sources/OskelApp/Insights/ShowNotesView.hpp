#pragma once

// Written show notes: the notes in a height-capped scrolling column beside their buttons, and the dot
// rows of the key points.

#include "Insights/ShowNotes.hpp"

#include <QScrollArea>
#include <QWidget>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace oskel {

class FlowChips;
class OskelModel;
class TimeButton;

// A key point: a 4 px dot in the secondary colour on the text's first line, 7 px before the text, which
// wraps at 12 px.
class Bullet : public QWidget {
    Q_OBJECT

public:
    explicit Bullet(const QString& text, QWidget* parent = nullptr);

    QLabel* label() const { return label_; }
    // The dot's centre in this widget's coordinates.
    QPointF dotCentre() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* label_;
};

// A vertical scroll area as high as its content at the width it gets, at most `maximum`; beyond that the
// content scrolls.
class CappedScroll : public QScrollArea {
    Q_OBJECT

public:
    explicit CappedScroll(int maximum, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    int maximum_;
};

// Shows a copy of the notes taken when it is made; follows namesExportsAfterTitle and whether the notes
// predate the latest word fixes.
class ShowNotesView : public QWidget {
    Q_OBJECT

public:
    static constexpr int columnSpacing = 18;
    static constexpr int notesMaximumHeight = 250;
    static constexpr int buttonsWidth = 210;

    ShowNotesView(OskelModel& model, ShowNotes notes, QWidget* parent = nullptr);

    const ShowNotes& notes() const { return notes_; }

    CappedScroll* notesColumn() const { return scroll_; }
    QWidget* buttonsColumn() const { return buttons_; }
    QLabel* title() const { return title_; }
    FlowChips* tags() const { return tags_; }
    QLabel* summary() const { return summary_; }
    // The headings that are there, in order ("Key points", "Chapters", "Quotes").
    const std::vector<QLabel*>& headings() const { return headings_; }
    const std::vector<Bullet*>& keyPoints() const { return keyPoints_; }
    const std::vector<TimeButton*>& chapterTimes() const { return chapterTimes_; }
    const std::vector<QLabel*>& chapterTitles() const { return chapterTitles_; }
    const std::vector<TimeButton*>& quoteTimes() const { return quoteTimes_; }
    const std::vector<QLabel*>& quoteTexts() const { return quoteTexts_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* writeAgainButton() const { return writeAgain_; }
    QCheckBox* namesExports() const { return namesExports_; }
    QLabel* checkNote() const { return checkNote_; }
    QLabel* staleNote() const { return stale_; }

private:
    void buildNotes(QVBoxLayout* column);
    void buildButtons();
    QLabel* heading(const QString& text);
    void modelChanged(int prop);
    void tint();

    OskelModel& model_;
    ShowNotes notes_;
    CappedScroll* scroll_;
    QWidget* column_;
    QWidget* buttons_;
    QLabel* title_ = nullptr;
    FlowChips* tags_ = nullptr;
    QLabel* summary_ = nullptr;
    std::vector<QLabel*> headings_;
    std::vector<Bullet*> keyPoints_;
    std::vector<TimeButton*> chapterTimes_;
    std::vector<QLabel*> chapterTitles_;
    std::vector<TimeButton*> quoteTimes_;
    std::vector<QLabel*> quoteTexts_;
    QPushButton* save_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* writeAgain_ = nullptr;
    QCheckBox* namesExports_ = nullptr;
    QLabel* checkNote_ = nullptr;
    QLabel* stale_ = nullptr;
};

} // namespace oskel
