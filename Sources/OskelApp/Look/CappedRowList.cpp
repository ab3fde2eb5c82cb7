#include "Look/CappedRowList.hpp"

#include <QLayout>
#include <algorithm>

namespace oskel {

void lieOnPanel(QScrollArea* area) {
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->viewport()->setAutoFillBackground(false);
}

CappedRowList::CappedRowList(int cap, QWidget* parent) : QScrollArea(parent), cap_(cap) {
    lieOnPanel(this);
    // Not a stop of its own: Tab goes straight to its rows' controls, each brought into view.
    setFocusPolicy(Qt::NoFocus);
}

void CappedRowList::clearRows() {
    if (QWidget* old = takeWidget()) {
        old->hide();
        old->deleteLater();
    }
}

int CappedRowList::setRows(QWidget* rows) {
    clearRows();
    setWidget(rows);
    rows->setAutoFillBackground(false); // setWidget turns it on: the rows lie on the panel
    const int height = rows->layout()->sizeHint().height();
    setFixedHeight(std::min(cap_, height));
    return height;
}

} // namespace oskel
