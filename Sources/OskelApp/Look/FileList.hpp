#pragma once

// The list of the Recent and Batch pages: rows of recordings on one card.

#include "Look/EmptyStatePlaceholder.hpp"
#include "Look/SharedLook.hpp"

#include <QVBoxLayout>
#include <QWidget>
#include <vector>

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace oskel {

class ElidedLabel;

// The rows on one card, a divider between each two.
class FileListCard : public GroupedSurface {
    Q_OBJECT

public:
    explicit FileListCard(QWidget* parent = nullptr);

    // At the bottom, after a divider unless it is the first.
    void addRow(QWidget* row);
    int dividers() const { return dividers_; }

private:
    QVBoxLayout* stack_;
    int rows_ = 0;
    int dividers_ = 0;
};

// One recording: its symbol in the accent, the name over a second line in the secondary colour, the row's
// own buttons, and last the remove button (an x in the text colour).
class FileListRow : public QWidget {
    Q_OBJECT

public:
    FileListRow(const QString& symbol, const QString& name, QWidget* parent = nullptr);

    ElidedLabel* nameLabel() const { return name_; }
    QLabel* detailLabel() const { return detail_; }
    QToolButton* removeButton() const { return remove_; }

protected:
    // The column of the name and the second line, for what goes below them.
    QVBoxLayout* texts() const { return texts_; }
    // A button before the remove button.
    void addButton(QWidget* button);

private:
    QHBoxLayout* row_;
    QVBoxLayout* texts_;
    ElidedLabel* name_;
    QLabel* detail_;
    QToolButton* remove_;
};

// Where a page's list is shown: a card of rows, or the empty list's placeholder, made anew whole each time
// the list changes.
template <class Row> class FileListPlace {
public:
    FileListPlace() : layout_(new QVBoxLayout) { layout_->setContentsMargins(0, 0, 0, 0); }

    // For the page's column to take in.
    QVBoxLayout* layout() const { return layout_; }

    // Shows `placeholder` in place of what was shown.
    void showEmpty(EmptyStatePlaceholder* placeholder) {
        clear();
        placeholder_ = placeholder;
        layout_->addWidget(placeholder_);
    }

    // Shows a new card on `owner` with a row for each item, made by `makeRow(item, card)`.
    template <class Items, class MakeRow> void showRows(QWidget* owner, const Items& items, MakeRow makeRow) {
        clear();
        auto* card = new FileListCard(owner);
        for (const auto& item : items) {
            Row* row = makeRow(item, card);
            rows_.push_back(row);
            card->addRow(row);
        }
        card_ = card;
        dividers_ = card->dividers();
        layout_->addWidget(card_);
    }

    GroupedSurface* card() const { return card_; }
    EmptyStatePlaceholder* placeholder() const { return placeholder_; }
    const std::vector<Row*>& rows() const { return rows_; }
    int dividerCount() const { return dividers_; }

private:
    // A row's own remove button can lead here: the old widgets go once its click has returned.
    void clear() {
        for (QWidget* old : {static_cast<QWidget*>(card_), static_cast<QWidget*>(placeholder_)}) {
            if (!old) continue;
            layout_->removeWidget(old);
            old->hide();
            old->deleteLater();
        }
        card_ = nullptr;
        placeholder_ = nullptr;
        rows_.clear();
        dividers_ = 0;
    }

    QVBoxLayout* layout_;
    GroupedSurface* card_ = nullptr;
    EmptyStatePlaceholder* placeholder_ = nullptr;
    std::vector<Row*> rows_;
    int dividers_ = 0;
};

} // namespace oskel
