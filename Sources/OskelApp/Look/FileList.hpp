#pragma once

// The list of the Recent and Batch pages: rows of recordings on one card.

#include "Look/SharedLook.hpp"

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QToolButton;
class QVBoxLayout;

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

} // namespace oskel
