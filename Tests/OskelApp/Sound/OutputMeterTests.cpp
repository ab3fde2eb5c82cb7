/*
 * Checks how the output level meter in the sound band draws and reports a level. A fixture hosts
 * the band over a fresh model and sets a level and held peak through the model's meter. It then
 * grabs the band cropped to the meter's rectangle, so pixel positions are in meter coordinates.
 * The tests check which segments light and in which colour, where the hold line falls, how a
 * column too short for segments collapses, and the accessible value text.
 */
#include "SoundViewFixture.hpp"

#include <QAccessible>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

// These are the two upper colours a lit segment takes: warm for segments 35 to 40, and overColour
// from 41 up.
const QColor warm = QColor::fromRgbF(0.89f, 0.71f, 0.42f);
const QColor overColour = QColor::fromRgbF(0.94f, 0.48f, 0.42f);

struct MeterFixture {
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    BandHost host{*model};

    explicit MeterFixture(int height) { host.resize(300, height); }

    void show(float level, float hold = LevelMeter::floorDB) {
        LevelMeter m;
        m.levelDB = level;
        m.holdDB = hold;
        model->setMeter(m);
    }
    // The band as drawn; meter coordinates from here on.
    QImage meterImage() {
        host.layout()->activate();
        return host.grab().toImage().copy(host.meter->geometry());
    }
    // Gives the centre row of segment i, counted from the bottom; the bar is the height less 42 px
    // and starts 30 px down. At height 502 the bar is 460 px with 46 segments, so segment 0 sits
    // at 460 × (1 − 0.5/46) + 30 = 485 and the top segment at 35.
    static double segmentCentre(int i, int height) {
        const double H = std::max(height - 42.0, 1.0);
        return H * (1 - (i + 0.5) / OutputMeter::segments) + 30;
    }
};

} // namespace

TEST(OutputMeter, SegmentsLightUpToTheLevelInTheirColours) {
    constexpr int height = 502; // a bar of 460: segments 10 px apart
    MeterFixture f(height);
    const QColor band = SoundLook::bandBackground();
    const QColor unlit = over(band, Qt::white, 0.06);
    const QColor accent = SoundLook::accent();
    struct Case {
        float level;
        int lit; // segments 0 ..< lit
    };
    // At −60 dB, and at −59.9, which is short of a full segment, no segment lights; −59 lights the
    // first.
    const Case cases[] = {{-12, 32}, {-3, 41}, {0, 46}, {-60, 0}, {-59.9f, 0}, {-59, 1}};
    for (const auto& c : cases) {
        f.show(c.level);
        const QImage image = f.meterImage();
        for (int i = 0; i < OutputMeter::segments; ++i) {
            const QColor lit = i >= 41 ? overColour : i >= 35 ? warm : accent;
            const QColor pixel = image.pixelColor(14, static_cast<int>(MeterFixture::segmentCentre(i, height)));
            EXPECT_TRUE(colourNear(pixel, i < c.lit ? lit : unlit)) << c.level << " dB, segment " << i;
        }
        // 1.5 px gaps between the pieces: between segments 20 and 21 (at y 280) row 279 is a quarter lit.
        EXPECT_TRUE(colourNear(image.pixelColor(14, 279), over(band, c.lit > 21 ? accent : unlit, 0.25)))
            << c.level;
    }
}

TEST(OutputMeter, HoldLineSitsAtTheHeldPeak) {
    MeterFixture f(500);
    // A hold at 0 dB puts the white line at the top of the bar, on rows 29 and 30, with band
    // colour just above it.
    f.show(-30, 0);
    QImage image = f.meterImage();
    const QColor band = SoundLook::bandBackground();
    EXPECT_TRUE(colourNear(image.pixelColor(14, 29), Qt::white, 1));
    EXPECT_TRUE(colourNear(image.pixelColor(14, 30), Qt::white, 1));
    EXPECT_TRUE(colourNear(image.pixelColor(14, 28), band, 1));
    EXPECT_FALSE(colourNear(image.pixelColor(14, 31), Qt::white, 40));

    // A hold at the −60 dB floor draws no line at all.
    f.show(-30, -60);
    image = f.meterImage();
    for (int y = 0; y < image.height(); ++y)
        ASSERT_FALSE(colourNear(image.pixelColor(14, y), Qt::white, 40)) << y;
}

TEST(OutputMeter, AShortColumnCollapsesAtTheTopMargin) {
    // Height 42 leaves no bar: 42 − 42 = 0 is raised to 1 px, so every segment centre lands near
    // row 30.
    MeterFixture f(42);
    f.show(0, 0);
    const QImage image = f.meterImage();
    const QColor band = SoundLook::bandBackground();
    // Every tick (x 21 … 24) lands on row 30 or 31; nothing is drawn below.
    int ticks = 0;
    for (int y = 0; y < image.height(); ++y)
        if (!colourNear(image.pixelColor(22, y), band, 3)) {
            EXPECT_TRUE(y == 30 || y == 31) << y;
            ++ticks;
        }
    EXPECT_GT(ticks, 0);
    // From row 34 down, column 14 shows only the band, so nothing is drawn beneath the collapsed
    // column.
    for (int y = 34; y < image.height(); ++y)
        EXPECT_TRUE(colourNear(image.pixelColor(14, y), band, 3)) << y;
}

TEST(OutputMeter, IsOneAccessibleElementWithTheLevelAsItsValue) {
    MeterFixture f(300);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(f.host.meter);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->text(QAccessible::Name).toStdString(), "Output level");
    EXPECT_EQ(face->childCount(), 0);
    struct Case {
        float level;
        const char* value;
    };
    // Levels at or below −60 read Silent, and the rest round to whole dB. So −59.9 reads −60 dB
    // rather than Silent, −12.5 rounds away from zero to −13, and −0.4 reads 0 dB with no sign.
    const Case cases[] = {{-60, "Silent"},  {-75, "Silent"}, {-59.9f, "-60 dB"}, {-12.5f, "-13 dB"},
                          {-12.4f, "-12 dB"}, {-0.4f, "0 dB"}, {0, "0 dB"}};
    for (const auto& c : cases) {
        f.show(c.level);
        EXPECT_EQ(face->text(QAccessible::Value).toStdString(), c.value) << c.level;
    }
}
