// The seek bar under real mouse events: the fractions it reports, the grab outside the bar, what it draws
// at both ends and what it says to accessibility.

#include "AppTestEnvironment.hpp"
#include "Look/Palette.hpp"
#include "Look/SeekBar.hpp"

#include <QAccessible>
#include <QTest>
#include <gtest/gtest.h>

using namespace oskel;

namespace {

struct BarFixture {
    QWidget host;
    SeekBar* bar = new SeekBar(&host);
    std::vector<double> seeks;

    explicit BarFixture(int width = 200) {
        host.setPalette(Palette::qtPalette(Skin::sky, false));
        // The track is `width` long; the thumb's overhang comes on top.
        host.resize(width + 60, 40);
        bar->setGeometry(20, 8, width + SeekBar::overhang, SeekBar::barHeight);
        bar->setOnSeek([this](double f) { seeks.push_back(f); });
        host.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
    }
    // A move while the button is held; QTest's mouseMove carries no buttons.
    void dragTo(QPoint at) {
        QMouseEvent move(QEvent::MouseMove, at, bar->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(bar, &move);
    }
};

bool nearOnBar(QColor a, QColor b, int tolerance = 24) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

TEST(SeekBar, PressesReportTheClampedFraction) {
    struct Case {
        int x;
        double fraction;
    };
    for (const Case c : {Case{0, 0.0}, Case{50, 0.25}, Case{100, 0.5}, Case{200, 1.0}, Case{206, 1.0}}) {
        BarFixture f;
        QTest::mousePress(f.bar, Qt::LeftButton, {}, QPoint(c.x, 12));
        QTest::mouseRelease(f.bar, Qt::LeftButton, {}, QPoint(c.x, 12));
        // One call for the press, none for the release.
        ASSERT_EQ(f.seeks.size(), 1u) << c.x;
        EXPECT_DOUBLE_EQ(f.seeks[0], c.fraction) << c.x;
    }
}

TEST(SeekBar, ADragLeavingTheBarKeepsReportingClampedValues) {
    BarFixture f;
    QTest::mousePress(f.bar, Qt::LeftButton, {}, QPoint(100, 12));
    f.dragTo(QPoint(150, 12));
    f.dragTo(QPoint(-60, 40));  // left of and below the bar
    f.dragTo(QPoint(500, -30)); // right of and above it
    QTest::mouseRelease(f.bar, Qt::LeftButton, {}, QPoint(500, -30));
    f.dragTo(QPoint(20, 12)); // after the release: nothing
    EXPECT_EQ(f.seeks, (std::vector<double>{0.5, 0.75, 0.0, 1.0}));
}

TEST(SeekBar, DisabledTakesNoInput) {
    BarFixture f;
    f.bar->setEnabled(false);
    QTest::mousePress(f.bar, Qt::LeftButton, {}, QPoint(100, 12));
    f.dragTo(QPoint(150, 12));
    QTest::mouseRelease(f.bar, Qt::LeftButton, {}, QPoint(150, 12));
    EXPECT_TRUE(f.seeks.empty());
}

TEST(SeekBar, ABarNarrowerThanOnePixelComputesWithOne) {
    BarFixture f;
    // Laid out with a track below a pixel: the width used is 1, never zero.
    f.bar->setMinimumWidth(0);
    for (int width : {0, SeekBar::overhang}) {
        f.seeks.clear();
        f.bar->setGeometry(20, 8, width, SeekBar::barHeight);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(0.5, 12), f.bar->mapToGlobal(QPointF(0.5, 12)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(f.bar, &press);
        ASSERT_EQ(f.seeks.size(), 1u) << width;
        EXPECT_DOUBLE_EQ(f.seeks[0], 0.5) << width;
        f.dragTo(QPoint(3, 12));
        EXPECT_DOUBLE_EQ(f.seeks.back(), 1.0) << width;
        QTest::mouseRelease(f.bar, Qt::LeftButton, {}, QPoint(3, 12));
    }
}

TEST(SeekBar, DrawsTheDotAtZeroAndTheFullFillAtOne) {
    BarFixture f;
    const QColor accent = Palette::accent(f.bar);
    const QColor track = f.bar->grab().toImage().pixelColor(150, 12);
    // At 0: the thumb covers the start; the 5 px dot is the only fill, the rest is track.
    f.bar->setProgress(0);
    QImage zero = f.bar->grab().toImage();
    EXPECT_FALSE(nearOnBar(zero.pixelColor(100, 12), accent, 8));
    EXPECT_FALSE(nearOnBar(zero.pixelColor(190, 12), accent, 8));
    // At 1: the fill reaches the right end, under the thumb's left half and before it.
    f.bar->setProgress(1);
    QImage one = f.bar->grab().toImage();
    for (int x : {10, 100, 180})
        EXPECT_TRUE(nearOnBar(one.pixelColor(x, 12), accent, 8)) << x;
    // The thumb is whole past the track's end: white at its centre, with the accent ring.
    EXPECT_TRUE(nearOnBar(one.pixelColor(200, 12), Qt::white, 8));
    EXPECT_TRUE(nearOnBar(one.pixelColor(200, 6), accent, 40));
    EXPECT_TRUE(nearOnBar(one.pixelColor(205, 12), accent, 40));
    EXPECT_FALSE(nearOnBar(track, accent, 8));

    // Half way: fill before the middle, track after the thumb.
    f.bar->setProgress(0.5);
    QImage half = f.bar->grab().toImage();
    EXPECT_TRUE(nearOnBar(half.pixelColor(60, 12), accent, 8));
    EXPECT_FALSE(nearOnBar(half.pixelColor(150, 12), accent, 8));
}

TEST(SeekBar, ProgressThatIsNotFiniteShowsAsZero) {
    BarFixture f;
    f.bar->setProgress(0.4);
    f.bar->setProgress(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(f.bar->progress(), 0);
    f.bar->setProgress(std::numeric_limits<double>::infinity());
    EXPECT_EQ(f.bar->progress(), 0);
}

TEST(SeekBar, ReadsAsPositionWithAWholePercent) {
    BarFixture f;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(f.bar);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->text(QAccessible::Name), "Position");
    EXPECT_EQ(face->childCount(), 0);
    EXPECT_EQ(face->actionInterface() ? face->actionInterface()->actionNames().size() : 0, 0);
    struct Case {
        double progress;
        const char* value;
    };
    for (const Case c :
         {Case{0.5, "50 percent"}, Case{0.999, "99 percent"}, Case{1, "100 percent"}, Case{0, "0 percent"}}) {
        f.bar->setProgress(c.progress);
        EXPECT_EQ(face->text(QAccessible::Value), c.value) << c.progress;
    }
}
