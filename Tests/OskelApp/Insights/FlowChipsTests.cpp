/*
 * Tests how FlowChips places its chips. At or above the width of its size hint they sit in one
 * row; below it they stack in a left-aligned column with 6 pixels between chips. A helper checks
 * every layout for chips that are cut off or that overlap. The second test puts the widget in a
 * vertical layout to check that the layout gives it the height its width needs, and that an empty
 * list takes no room.
 */
#include "AppTestEnvironment.hpp"
#include "Insights/FlowChips.hpp"

#include <QApplication>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace oskel;

namespace {

// The texts grow in length, so the chips differ in width and the last chip takes up much of the
// row.
const QStringList threeChips{"#interview", "#remote recording", "#a longer tag of several words"};

// No two chips overlap and every chip lies inside the widget.
void expectLaidOutWithoutCuts(const FlowChips& chips) {
    // Each chip is checked against the widget's own rect, so a chip that runs past the right or
    // bottom edge fails, and against every chip before it, so each pair is tested once.
    for (int i = 0; i < chips.items().size(); ++i) {
        const QRect rect = chips.chipRect(i);
        EXPECT_TRUE(chips.rect().contains(rect)) << "chip " << i << " cut at width " << chips.width();
        for (int j = 0; j < i; ++j)
            EXPECT_FALSE(rect.intersects(chips.chipRect(j))) << "chips " << j << " and " << i << " overlap";
    }
}

} // namespace

TEST(FlowChips, OneRowWhenItFitsOtherwiseOneColumnNeverCut) {
    FlowChips chips(threeChips);
    // The size hint's width serves as the narrowest width that still holds one row, so the cases
    // probe that width exactly and one pixel below it.
    const int rowWidth = chips.sizeHint().width();
    const int chipHeight = chips.sizeHint().height();
    struct Case {
        int width;
        bool row;
    };
    // The row boundary is inclusive: rowWidth keeps a row and rowWidth - 1 already gives a column.
    // The minimum size hint's width is the narrowest column.
    for (const Case& c : {Case{rowWidth + 100, true}, Case{rowWidth, true}, Case{rowWidth - 1, false},
                          Case{chips.minimumSizeHint().width(), false}}) {
        SCOPED_TRACE(c.width);
        // The height comes from heightForWidth, so the widget is sized the way a layout would size
        // it.
        chips.resize(c.width, chips.heightForWidth(c.width));
        EXPECT_EQ(chips.fitsInRow(c.width), c.row);
        if (c.row) {
            EXPECT_EQ(chips.height(), chipHeight);
            for (int i = 1; i < threeChips.size(); ++i)
                EXPECT_EQ(chips.chipRect(i).top(), 0);
        } else {
            // Three chip heights plus two gaps of 6; for example, chips 24 high give 3*24 + 12 =
            // 84.
            EXPECT_EQ(chips.height(), 3 * chipHeight + 2 * 6);
            for (int i = 0; i < threeChips.size(); ++i)
                EXPECT_EQ(chips.chipRect(i).left(), 0) << "a column is left-aligned";
        }
        expectLaidOutWithoutCuts(chips);
    }
}

TEST(FlowChips, APanelGivesItTheHeightItsWidthNeeds) {
    QWidget panel;
    auto* layout = new QVBoxLayout(&panel);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* chips = new FlowChips(threeChips);
    layout->addWidget(chips);
    layout->addStretch();
    const int rowWidth = chips->sizeHint().width();

    panel.resize(rowWidth + 50, 300);
    panel.show();
    QApplication::processEvents();
    const int rowHeight = chips->height();

    // Halfway between the row width and the minimum width is narrow enough to force a column but
    // is not the minimum itself.
    panel.resize(rowWidth / 2 + chips->minimumSizeHint().width() / 2, 300);
    QApplication::processEvents();
    EXPECT_GT(chips->height(), 2 * rowHeight) << "a column of three chips is taller than a row";
    expectLaidOutWithoutCuts(*chips);

    // setItems replaces the whole list; an empty list must make heightForWidth return 0.
    chips->setItems({});
    QApplication::processEvents();
    EXPECT_EQ(chips->heightForWidth(400), 0) << "no items take no room";
}
