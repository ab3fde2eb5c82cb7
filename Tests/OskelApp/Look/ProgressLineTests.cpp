// The progress line: its value at once, its paint with the window's next one and only when the filled
// length changes, and the look of Qt's own bar.

#include "AppTestEnvironment.hpp"
#include "Look/ProgressLine.hpp"

#include <QApplication>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace oskel;
using namespace oskel::test;

namespace {

// Qt's bar as the busy card and the bottom bar had it.
QImage plainBar(QSize size, int value) {
    QProgressBar bar;
    bar.setRange(0, ProgressLine::steps);
    bar.setTextVisible(false);
    bar.setFixedSize(size);
    bar.setValue(value);
    return bar.grab().toImage();
}

// Events posted so far, the paints they ask for among them, have been handled.
void handlePosted() {
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

} // namespace

TEST(ProgressLine, KeepsTheFractionAsThousandthsAtOnce) {
    struct Case {
        double fraction;
        int value;
    };
    const Case cases[] = {
        {0.3, 300}, {0.3004, 300}, {0.9996, 1000}, {1, 1000},
        {2, 1000},  {-1, 0},       {0, 0},         {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e-4, 0},  {0.5, 500}};
    ProgressLine line;
    for (const Case& c : cases) {
        line.setFraction(c.fraction);
        EXPECT_EQ(line.value(), c.value) << c.fraction;
        EXPECT_EQ(line.maximum(), ProgressLine::steps);
    }
    line.setIndeterminate();
    EXPECT_EQ(line.maximum(), 0);
    line.setFraction(0.25);
    EXPECT_EQ(line.maximum(), ProgressLine::steps);
    EXPECT_EQ(line.value(), 250);
}

TEST(ProgressLine, PaintsWithTheNextTurnOnlyWhenTheBarChanges) {
    QWidget window;
    auto* line = new ProgressLine(&window);
    line->setGeometry(10, 10, 120, 6);
    window.resize(140, 26);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    handlePosted();

    struct Step {
        double fraction;
        bool painted; // on a later turn; never within the call
    };
    const Step steps[] = {
        {0.5, true},     // half the bar
        {0.5004, false}, // the same thousandth
        {0.501, false},  // a thousandth of 120 px: no pixel
        {0.75, true},    //
        {1, true},       // full
        {0, true},       // empty again
    };
    for (const Step& s : steps) {
        const int before = line->paints();
        line->setFraction(s.fraction);
        EXPECT_EQ(line->paints(), before) << s.fraction << " painted within the call";
        if (s.painted)
            EXPECT_TRUE(waitFor([&] { return line->paints() > before; })) << s.fraction;
        else {
            handlePosted();
            EXPECT_EQ(line->paints(), before) << s.fraction;
        }
    }
    const int before = line->paints();
    line->setIndeterminate();
    EXPECT_EQ(line->paints(), before);
    EXPECT_TRUE(waitFor([&] { return line->paints() > before; }));
}

TEST(ProgressLine, LooksLikeQtsOwnBar) {
    for (int value : {0, 1, 333, 500, 999, 1000}) {
        ProgressLine line;
        line.setFixedSize(120, 6);
        line.setFraction(value / 1000.0);
        EXPECT_EQ(line.grab().toImage(), plainBar({120, 6}, value)) << value;
    }
}
