#pragma once

// Small capsule chips in one row, or in one column when the row doesn't fit: the sounds summary and the
// show notes' tags.

#include <QStringList>
#include <QWidget>

namespace oskel {

// Never wraps over several rows and never cuts a chip: one row when it fits the offered width, otherwise
// one column, left-aligned. Its height follows the width through heightForWidth, so a panel can size it.
class FlowChips : public QWidget {
    Q_OBJECT

public:
    explicit FlowChips(QStringList items = {}, QWidget* parent = nullptr);

    void setItems(const QStringList& items);
    const QStringList& items() const { return items_; }

    // Whether the chips lie in one row at this width.
    bool fitsInRow(int width) const;
    QRect chipRect(int index) const; // where chip `index` is drawn at the current width

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QFont chipFont() const;
    QSize chipSize(int index) const;
    int rowWidth() const;
    int columnWidth() const;
    int columnHeight() const;

    QStringList items_;
};

} // namespace oskel
