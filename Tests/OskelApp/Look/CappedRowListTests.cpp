// The insight tabs' row lists: as high as their rows up to the cap, and rows that go only once the click
// that replaced them is done.

#include "AppTestEnvironment.hpp"
#include "Look/CappedRowList.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace oskel;

namespace {

// `count` rows of 30 px in a column without spacing.
QWidget* rowsOf30(int count) {
    // Returned without a parent; setRows takes the widget into the list.
    auto* rows = new QWidget;
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (int i = 0; i < count; ++i) {
        auto* row = new QWidget(rows);
        row->setFixedHeight(30);
        column->addWidget(row);
    }
    return rows;
}

} // namespace

TEST(CappedRowList, AsHighAsItsRowsUpToTheCapThenScrolls) {
    struct Case {
        int rows;
        int height;
    };
    // The cap is 100, and four rows need 120 px, so from four rows on the list stays at 100 and
    // scrolls.
    for (const Case c : {Case{1, 30}, Case{3, 90}, Case{4, 100}, Case{20, 100}}) {
        CappedRowList list(100);
        list.resize(200, 100);
        // setRows returns the rows' own height, even when it is above the cap.
        EXPECT_EQ(list.setRows(rowsOf30(c.rows)), 30 * c.rows) << c.rows;
        EXPECT_EQ(list.height(), c.height) << c.rows;
        list.show();
        QCoreApplication::processEvents();
        EXPECT_EQ(list.verticalScrollBar()->maximum() > 0, 30 * c.rows > 100) << c.rows;
        // The rows widget does not paint its own background.
        EXPECT_FALSE(list.widget()->autoFillBackground()) << c.rows;
    }
}

TEST(CappedRowList, RowsReplacedFromTheirOwnClickGoOnceItIsDone) {
    CappedRowList list(100);
    QWidget* first = rowsOf30(1);
    auto* button = new QPushButton(first);
    list.setRows(first);
    QPointer<QWidget> old(first);
    QWidget* second = rowsOf30(2);
    QObject::connect(button, &QPushButton::clicked, &list, [&] { list.setRows(second); });
    // The click replaces the rows that hold the button while that button's signal is still being
    // handled.
    button->click();
    EXPECT_EQ(list.widget(), second);
    ASSERT_TRUE(old);
    // The old rows are hidden at once but deleted only when posted deferred deletions run.
    EXPECT_TRUE(old->isHidden());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(old);
    list.clearRows();
    EXPECT_EQ(list.widget(), nullptr);
    // Runs any deletion that clearRows posted before the list goes out of scope.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
