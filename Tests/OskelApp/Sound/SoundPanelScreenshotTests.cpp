#include "SoundViewFixture.hpp"

#include <QApplication>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

// Pictures of the sound panel for every skin, light and dark, waveform and analysis, before and after
// cleaning (kept by CI); the band looks the same in light and dark.
TEST(SoundPanelScreenshots, EverySkinAppearanceViewAndCleanedState) {
    Storage storage;
    auto model = storage.makeModel();
    showRecording(*model, speechLikeRecording(20), false);
    model->setPosition(7.3);
    LevelMeter meter;
    meter.levelDB = -14;
    meter.holdDB = -8;
    model->setMeter(meter);

    const std::filesystem::path folder = testOutputFolder() / "screenshots-sound";
    std::filesystem::create_directories(folder);
    for (const auto& [skin, skinName] : RawValues<Skin>::cases) {
        SkinScope scope(skin);
        for (bool dark : {false, true}) {
            PanelHost host(*model, dark);
            host.resize(1000, 380);
            host.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
            for (SoundViewMode view : {SoundViewMode::waveform, SoundViewMode::analysis})
                for (bool cleaned : {false, true}) {
                    model->setSoundView(view);
                    model->setIsCleaned(cleaned);
                    QApplication::processEvents(); // the legend's new width is laid out
                    const QImage image = host.grab().toImage();
                    const std::string name = std::string(skinName) + (dark ? "-dark-" : "-light-") +
                                             std::string(rawValue(view)) + (cleaned ? "-after" : "-before");
                    image.save(QString::fromStdString((folder / (name + ".png")).native()), "PNG");

                    // A blank point of the ruler's strip, clear of the playhead, ticks and labels.
                    const QPoint blank = host.band->canvas->mapTo(&host, QPoint(3, 20));
                    EXPECT_TRUE(colourNear(image.pixelColor(blank), SoundLook::rulerBand(skin), 1)) << name;
                }
        }
    }
}
