#pragma once

// The lists of rows of the insight tabs: as high as their rows up to a cap, scrolling beyond it.

#include <QScrollArea>

namespace oskel {

// A vertical scroll area lying on the panel: no frame, no fill of its own, no horizontal scrolling.
void lieOnPanel(QScrollArea* area);

// A scroll area on the panel holding one widget of rows, as high as their layout wants, at most `cap`.
class CappedRowList : public QScrollArea {
    Q_OBJECT

public:
    explicit CappedRowList(int cap, QWidget* parent = nullptr);

    int cap() const { return cap_; }
    // Takes the rows away. They may be in the middle of a click of theirs: they go once it is done.
    void clearRows();
    // Shows `rows`, a widget whose layout holds them, in place of any shown before, and takes the height
    // of that layout, at most the cap. Returns the layout's own height.
    int setRows(QWidget* rows);

private:
    int cap_;
};

} // namespace oskel
