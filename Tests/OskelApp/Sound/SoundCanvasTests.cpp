#include "PinkNoise.hpp"
#include "SkinTestSupport.hpp"
#include "SoundViewFixture.hpp"

#include <QAccessible>
#include <QPainter>
#include <QPainterPath>
#include <gtest/gtest.h>
#include <random>

using namespace oskel;
using namespace oskel::test;

namespace {

// A layer of a 10 s recording with only its overview profile, in the waveform view.
SoundLayer profileLayer(QSizeF size, std::vector<float> dry, std::vector<float> wet, bool cleaned) {
    SoundLayer layer;
    layer.timeline = SoundTimeline(10);
    layer.profile = WaveformProfile{std::move(dry), std::move(wet)};
    layer.cleaned = cleaned;
    layer.size = size;
    return layer;
}

// The layer drawn over the band colour, as the canvas shows it.
QImage drawOnBand(const SoundLayer& layer, const DetailedWaveform* detail = nullptr,
                  const Spectrogram* spectrogram = nullptr) {
    QImage image(layer.size.toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(SoundLook::bandBackground(layer.skin));
    QPainter p(&image);
    layer.draw(p, detail, spectrogram);
    return image;
}

std::vector<float> ramp(std::size_t n, float scale) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = scale * static_cast<float>(i) / static_cast<float>(n);
    return v;
}

// Flat bands of levels: enough frames for any window, every cell the same.
Spectrogram flatSpectrogram(std::uint8_t level) {
    Spectrogram s;
    s.id = Uuid::random();
    s.rows = 8;
    s.minHz = 50;
    s.maxHz = 16000;
    s.frameSeconds = 0.1;
    s.levels.assign(100 * 8, level);
    return s;
}

} // namespace

TEST(SoundGeometry, LanesFollowTheCanvasHeight) {
    struct Case {
        double width, height;
        bool analysis;
        QRectF wave;
        std::optional<QRectF> spectrogram;
    };
    const Case cases[] = {
        {300, 224, false, {0, 28, 300, 192}, std::nullopt},
        {300, 224, true, {0, 28, 300, 96}, QRectF(0, 142, 300, 78)}, // 28 … 124, 142 … 220
        {300, 225, true, {0, 28, 300, 97}, QRectF(0, 143, 300, 78)}, // g = 100.5 rounds away from zero
        {300, 20, false, {0, 28, 300, 0}, std::nullopt},
        {300, 20, true, {0, 28, 300, 0}, QRectF(0, 42, 300, 0)},
        {1532.5, 640, true, {0, 28, 1532.5, 304}, QRectF(0, 350, 1532.5, 286)},
    };
    for (const auto& c : cases) {
        const auto lanes = SoundGeometry::lanes({c.width, c.height}, c.analysis);
        EXPECT_EQ(lanes.wave, c.wave) << c.height << " " << c.analysis;
        EXPECT_EQ(lanes.spectrogram, c.spectrogram) << c.height << " " << c.analysis;
    }
}

TEST(SoundLayer, OneColumnPerWholePixelAndNeverNone) {
    struct Case {
        double width;
        int count;
        double columnWidth;
    };
    const Case cases[] = {{0, 1, 1}, {0.5, 1, 1}, {1.5, 1, 1.5}, {2, 2, 1}, {300.7, 300, 300.7 / 300}};
    for (const auto& c : cases) {
        const auto layout = SoundLayer::columns(c.width);
        EXPECT_EQ(layout.count, c.count) << c.width;
        EXPECT_DOUBLE_EQ(layout.width, c.columnWidth) << c.width;
    }
    // A 1.5 px canvas: its one column covers the first pixel whole and half the second.
    const SoundLayer layer = profileLayer({1.5, 100}, std::vector<float>(1200, 0.5f), {}, false);
    QImage image(2, 100, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    layer.draw(p, nullptr, nullptr);
    p.end();
    EXPECT_NEAR(image.pixelColor(0, 50).alphaF(), 0.75, 0.02);
    EXPECT_NEAR(image.pixelColor(1, 50).alphaF(), 0.375, 0.03);
}

TEST(SoundLayer, ProfileColumnsSampleThePointUnderTheirCentre) {
    const auto dry = ramp(1200, 1), wet = ramp(1200, 0.5f);
    SoundLayer layer = profileLayer({1200, 200}, dry, wet, true);

    const auto whole = layer.waveColumns(nullptr, 1200);
    ASSERT_EQ(whole.size(), 1200u);
    for (std::size_t i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(whole[i], (DetailedWaveform::Column{dry[i], dry[i], wet[i], wet[i]})) << i;
    }

    // 8 … 12 s of a 10 s recording: half the columns lie past the end and read the last point.
    layer.timeline.start = 8;
    layer.timeline.span = 4;
    const auto late = layer.waveColumns(nullptr, 400);
    ASSERT_EQ(late.size(), 400u);
    for (std::size_t i = 0; i < late.size(); ++i) {
        const double centre = 8 + 4 * (i + 0.5) / 400;
        const std::size_t point = centre >= 10 ? 1199 : static_cast<std::size_t>(centre / 10 * 1200);
        ASSERT_EQ(late[i].dryTop, dry[point]) << i;
        ASSERT_EQ(late[i].wetBottom, wet[point]) << i;
    }

    // Without a length, a profile or any columns asked for there is nothing to draw.
    EXPECT_TRUE(layer.waveColumns(nullptr, 0).empty());
    layer.timeline = SoundTimeline(0);
    EXPECT_TRUE(layer.waveColumns(nullptr, 10).empty());
    layer.timeline = SoundTimeline(10);
    layer.profile.reset();
    EXPECT_TRUE(layer.waveColumns(nullptr, 10).empty());
}

TEST(SoundLayer, AShortWetLineIsNeverReadPastItsEnd) {
    // Run under AddressSanitizer this fails on any read outside the wet line.
    SoundLayer layer = profileLayer({100, 200}, ramp(1200, 1), {0.1f, 0.2f, 0.3f}, true);
    auto cols = layer.waveColumns(nullptr, 100);
    ASSERT_EQ(cols.size(), 100u);
    for (const auto& c : cols) // every column's point lies past the third
        EXPECT_EQ(c.wetTop, 0.3f);
    EXPECT_GT(cols[99].dryTop, 0.99f);

    layer.profile->wet.clear();
    cols = layer.waveColumns(nullptr, 100);
    ASSERT_EQ(cols.size(), 100u);
    for (const auto& c : cols)
        EXPECT_EQ(c.wetTop + c.wetBottom, 0.0f);
    drawOnBand(layer); // and the drawing copes
}

TEST(SoundLayer, TheDetailedWaveformTakesPrecedenceOverTheProfile) {
    const CleanedAudio audio = speechLikeRecording(10);
    const auto detail = DetailedWaveform::make(sampleSpan(audio.dry), sampleSpan(audio.wet), 48000);
    SoundLayer layer = profileLayer({500, 200}, std::vector<float>(1200, 1), {}, true);
    layer.detail = detail.id;
    layer.timeline.start = 2;
    layer.timeline.span = 5;
    EXPECT_EQ(layer.waveColumns(&detail, 500), detail.columns(2, 5, 500));
}

TEST(SoundLayer, TheOriginalIsGreyAloneAndDimsUnderTheCleanedSound) {
    // Dry reaches half the lane, wet a fifth: probe inside both, and inside the dry only.
    const QSizeF size(200, 232); // wave lane 28 … 228, middle 128, half 98
    const QPoint inBoth(110, 128 - 10), dryOnly(110, 128 - 40); // off the grid line at 100
    for (bool cleaned : {false, true}) {
        SoundLayer layer = profileLayer(size, std::vector<float>(1200, 0.5f), std::vector<float>(1200, 0.2f), cleaned);
        layer.skin = Skin::sky;
        const QImage image = drawOnBand(layer);
        const QColor band = SoundLook::bandBackground(Skin::sky);
        const QColor grey = over(band, SoundLook::originalWave(), cleaned ? 0.45 : 0.75);
        EXPECT_TRUE(colourNear(image.pixelColor(dryOnly), grey)) << cleaned;
        EXPECT_TRUE(colourNear(image.pixelColor(inBoth),
                               cleaned ? Palette::color(palette(Skin::sky, true).accent) : grey))
            << cleaned;
        // Above the columns only the band shows.
        EXPECT_TRUE(colourNear(image.pixelColor(110, 128 - 60), band)) << cleaned;
    }
}

TEST(SoundLayer, ColumnFillsMatchAnAntialiasedPathFill) {
    // Random columns, whole-pixel and fractional widths: the drawing against Qt's own antialiased
    // non-zero fill of one path per sound, away from the grid line at x 0 and the centre line.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> level(0, 1);
    for (double width : {64.0, 50.5}) {
        std::vector<float> dry(1200), wet(1200);
        for (std::size_t i = 0; i < dry.size(); ++i) {
            dry[i] = level(random);
            wet[i] = dry[i] * level(random);
        }
        SoundLayer layer = profileLayer({width, 120}, dry, wet, true);
        const QImage drawn = drawOnBand(layer);

        QImage expected(drawn.size(), QImage::Format_ARGB32_Premultiplied);
        expected.fill(SoundLook::bandBackground(layer.skin));
        const auto lanes = SoundGeometry::lanes(layer.size, false);
        const auto layout = SoundLayer::columns(width);
        const auto cols = layer.waveColumns(nullptr, layout.count);
        const double mid = lanes.wave.center().y(), half = lanes.wave.height() * 0.5 - 2;
        QPainterPath dryPath, wetPath;
        for (std::size_t i = 0; i < cols.size(); ++i) {
            const double x = width / layout.count * static_cast<double>(i);
            dryPath.addRect(x, mid - cols[i].dryTop * half, layout.width, (cols[i].dryTop + cols[i].dryBottom) * half + 1);
            wetPath.addRect(x, mid - cols[i].wetTop * half, layout.width, (cols[i].wetTop + cols[i].wetBottom) * half + 1);
        }
        dryPath.setFillRule(Qt::WindingFill);
        wetPath.setFillRule(Qt::WindingFill);
        QPainter p(&expected);
        p.setRenderHint(QPainter::Antialiasing);
        QColor grey = SoundLook::originalWave();
        grey.setAlphaF(0.45f);
        p.fillPath(dryPath, grey);
        p.fillPath(wetPath, Palette::color(palette(layer.skin, true).accent));
        p.end();

        int worst = 0;
        for (int y = 28; y < 116; ++y)
            for (int x = 1; x < drawn.width(); ++x)
                if (y != static_cast<int>(std::floor(mid)))
                    worst = std::max(worst, channelDistance(drawn.pixelColor(x, y), expected.pixelColor(x, y)));
        EXPECT_LE(worst, 3) << width;
    }
}

TEST(SoundLayer, GridLinesFallOnWholePixels) {
    // 10 s over 640 px: a line every second, 64 px apart, each one pixel column wide.
    const SoundLayer layer = profileLayer({640, 200}, {}, {}, false);
    const QImage image = drawOnBand(layer);
    const QColor band = SoundLook::bandBackground(layer.skin);
    const QColor line = over(band, Qt::white, 0.06);
    for (int x : {64, 128, 576}) {
        EXPECT_TRUE(colourNear(image.pixelColor(x, 26), line, 1)) << x;
        EXPECT_TRUE(colourNear(image.pixelColor(x - 1, 26), band, 1)) << x;
        EXPECT_TRUE(colourNear(image.pixelColor(x + 1, 26), band, 1)) << x;
    }
    // Nothing in the ruler band above y 24.
    EXPECT_TRUE(colourNear(image.pixelColor(64, 20), band, 1));
}

TEST(SoundLayer, HeatImageBytesAreRedGreenBlueAndASkippedByte) {
    std::vector<RGB> colours(256);
    for (int i = 0; i < 256; ++i)
        colours[static_cast<std::size_t>(i)] = RGB(i / 255.0, 1 - i / 255.0, 0.5);
    // Two columns of three rows, column-major, row 0 the lowest.
    const std::vector<std::uint8_t> levels = {0, 10, 20, 200, 210, 255};
    const auto image = SoundLayer::heatImage(levels, 2, 3, colours);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->format(), QImage::Format_RGBX8888);
    ASSERT_EQ(image->size(), QSize(2, 3));
    for (int column = 0; column < 2; ++column)
        for (int row = 0; row < 3; ++row) {
            const int level = levels[static_cast<std::size_t>(column * 3 + row)];
            const std::uint8_t* px = image->constScanLine(2 - row) + 4 * column;
            EXPECT_EQ(px[0], level) << column << row;
            EXPECT_EQ(px[1], 255 - level) << column << row;
            EXPECT_EQ(px[2], 128) << column << row; // 127.5 rounds up
            EXPECT_EQ(px[3], 255) << column << row;
        }

    const std::vector<RGB> short255(colours.begin(), colours.end() - 1);
    EXPECT_FALSE(SoundLayer::heatImage(levels, 2, 2, colours));   // 6 levels are not 2 × 2
    EXPECT_FALSE(SoundLayer::heatImage(levels, 3, 3, colours));   // nor 3 × 3
    EXPECT_FALSE(SoundLayer::heatImage(levels, 2, 3, short255));  // 255 colours
    EXPECT_FALSE(SoundLayer::heatImage({}, 0, 3, colours));       // no columns
    EXPECT_FALSE(SoundLayer::heatImage({}, 3, 0, colours));       // no rows
    EXPECT_FALSE(SoundLayer::heatImage(levels, -2, -3, colours)); // negative sizes multiply to 6
}

TEST(SoundLayer, FrequencyGuidesReadUpwardsAtTheirLogarithmicHeights) {
    const Spectrogram s = flatSpectrogram(0);
    const QRectF lane(0, 142, 300, 78);
    const auto guides = SoundLayer::guides(s, lane);
    ASSERT_EQ(guides.size(), 3u);
    const char* const labels[] = {"100 Hz", "1 kHz", "10 kHz"};
    const double frequencies[] = {100, 1000, 10000};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(guides[i].label.toStdString(), labels[i]);
        EXPECT_NEAR(guides[i].y, 220 - std::log(frequencies[i] / 50) / std::log(16000.0 / 50) * 78, 1e-9);
    }

    // Drawn: each guide a sharp white line at 0.1 over the picture (level 0 is the ramp's first colour).
    SoundLayer layer = profileLayer({300, 224}, {}, {}, false);
    layer.analysis = true;
    layer.spectrogram = s.id;
    const QImage image = drawOnBand(layer, nullptr, &s);
    const RGB bottom = StudioPalette::heatColors(layer.skin)[0];
    const QColor picture = Palette::color(bottom);
    for (const auto& g : guides) {
        const int row = static_cast<int>(std::round(g.y));
        EXPECT_TRUE(colourNear(image.pixelColor(20, row), over(picture, Qt::white, 0.1), 2)) << row;
    }
    EXPECT_TRUE(colourNear(image.pixelColor(20, 215), picture, 2));
}

TEST(SoundLayer, TheMiddleGuideLabelGivesWayInAShortLane) {
    const Spectrogram s = flatSpectrogram(0);
    // The guides stand 0.3996 of the lane apart (a decade of 50 … 16,000 Hz): with labels 12 px tall the
    // middle one needs a lane of 32.53 px.
    const double labelHeight = 12;
    // The lane under a video at the window's minimum size: a 118 px canvas.
    const QRectF underVideo = *SoundGeometry::lanes({446 - 58, 118}, true).spectrogram;
    struct Case {
        const char* name;
        QRectF lane;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"tall", QRectF(0, 142, 300, 78), {"100 Hz", "1 kHz", "10 kHz"}},
        {"just enough", QRectF(0, 10, 300, 33), {"100 Hz", "1 kHz", "10 kHz"}},
        {"a pixel short", QRectF(0, 10, 300, 32), {"100 Hz", "", "10 kHz"}},
        {"under a video at the minimum size", underVideo, {"100 Hz", "", "10 kHz"}},
    };
    for (const Case& c : cases) {
        const auto plain = SoundLayer::guides(s, c.lane);
        const auto guides = SoundLayer::guides(s, c.lane, labelHeight);
        ASSERT_EQ(guides.size(), 3u) << c.name;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(guides[i].label.toStdString(), c.labels[i]) << c.name;
            EXPECT_EQ(guides[i].y, plain[i].y) << c.name << ": every line stays";
        }
        // What is labelled does not touch.
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = i + 1; j < 3; ++j)
                if (!guides[i].label.isEmpty() && !guides[j].label.isEmpty()) {
                    EXPECT_GE(guides[i].y - guides[j].y, labelHeight + 1) << c.name;
                }
    }
    EXPECT_LT(underVideo.height(), 32) << "the case this is for";
}

namespace {

// WCAG contrast of two relative luminances.
double luminanceContrast(double a, double b) {
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

double luminanceOf(QColor colour) {
    return RGB(colour.redF(), colour.greenF(), colour.blueF()).relativeLuminance();
}

// The worst contrast between a label's text and the pixels right around it: its text is where the label,
// drawn alone in the same font at the same place, covers at least three quarters of a pixel (small text has
// few whole ones); around it, the pixels within 2 px of any it touches.
struct LabelContrast {
    double worst = 0;
    int textPixels = 0;
};
LabelContrast labelContrast(const QImage& drawn, const QImage& alone) {
    const int w = alone.width(), h = alone.height();
    auto coverage = [&](int x, int y) { return qAlpha(alone.pixel(x, y)); };
    double text = 0;
    int count = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (coverage(x, y) >= 192) {
                text += luminanceOf(drawn.pixelColor(x, y));
                ++count;
            }
    if (count == 0) return {};
    text /= count;
    double worst = 21;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (coverage(x, y) != 0) continue;
            bool near = false;
            for (int dy = -2; dy <= 2 && !near; ++dy)
                for (int dx = -2; dx <= 2 && !near; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    near = nx >= 0 && ny >= 0 && nx < w && ny < h && coverage(nx, ny) != 0;
                }
            if (near) worst = std::min(worst, luminanceContrast(text, luminanceOf(drawn.pixelColor(x, y))));
        }
    return {worst, count};
}

} // namespace

// Loud sound is drawn in the ramp's palest colours, white in Signature: the frequency labels keep 4.5 : 1
// against what lies right around them in every skin, light and dark, over pink noise near full scale made
// into the spectrogram as the model makes it.
TEST(SoundLayer, FrequencyLabelsReadOverALoudSpectrogramInEverySkin) {
    const std::vector<float> loud = scaledToRms(kelletPink(48'000 * 3, 92), 0.3);
    ASSERT_GT(*std::ranges::max_element(loud), 0.9f);
    const auto spectrogram = Spectrogram::make(loud, 48'000, 1024, 96, 60, 16'000, 80);
    ASSERT_TRUE(spectrogram);
    SkinStoreGuard guard;
    SoundLayer layer;
    layer.timeline = SoundTimeline(3);
    layer.spectrogram = spectrogram->id;
    layer.analysis = true;
    layer.cleaned = true;
    layer.size = QSizeF(640, 300);
    const QRectF lane = *SoundGeometry::lanes(layer.size, true).spectrogram;
    const auto folder = testOutputFolder();
    std::filesystem::create_directories(folder);
    for (const auto& [skin, name] : RawValues<Skin>::cases)
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::string(name) + (dark ? " dark" : " light"));
            SkinStoreGuard::show(skin, dark);
            layer.skin = SkinStore::shared().preference().skin;
            const QImage drawn = drawOnBand(layer, nullptr, &*spectrogram);
            drawn.save(QString::fromStdString(
                (folder / ("spectrogram-labels-" + std::string(name) + (dark ? "-dark" : "-light") + ".png"))
                    .string()));
            const SoundLayer::Sources sources = layer.gather(nullptr, &*spectrogram);
            int labels = 0;
            for (const auto& guide : SoundLayer::guides(sources.spectrum->range, lane)) {
                SCOPED_TRACE(guide.label.toStdString());
                QImage alone(drawn.size(), QImage::Format_ARGB32_Premultiplied);
                alone.fill(Qt::transparent);
                {
                    QPainter p(&alone);
                    p.setFont(sources.guideFont);
                    p.setPen(Qt::white);
                    SoundLook::drawText(p, QPointF(layer.size.width() - 8, guide.y - 7),
                                        SoundLook::Anchor::trailing, guide.label);
                }
                const LabelContrast measured = labelContrast(drawn, alone);
                ASSERT_GE(measured.textPixels, 8);
                EXPECT_GE(measured.worst, 4.5);
                ++labels;
            }
            EXPECT_EQ(labels, 3);
        }
}

TEST(SoundLayer, AnalysisViewTitlesAndTheWaitingText) {
    SoundLayer layer = profileLayer({400, 224}, std::vector<float>(1200, 0.3f), {}, false);
    layer.analysis = true;
    const QColor band = SoundLook::bandBackground(layer.skin);
    auto inkIn = [&](const QImage& image, QRect area) {
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                count += image.pixelColor(x, y).lightness() > band.lightness() + 60;
        return count;
    };
    // No spectrogram yet: the text in the middle of the lower lane (142 … 220, centre 181).
    const QImage waiting = drawOnBand(layer);
    EXPECT_GT(inkIn(waiting, QRect(100, 175, 200, 12)), 20);
    // The separator at 126 and the titles above the lanes.
    EXPECT_TRUE(colourNear(waiting.pixelColor(300, 126), over(band, Qt::white, 0.08), 1));
    EXPECT_TRUE(colourNear(waiting.pixelColor(300, 125), band, 1));
    EXPECT_GT(inkIn(waiting, QRect(8, 130, 60, 10)), 10); // "Spectrogram · …" at 135
    EXPECT_GT(inkIn(waiting, QRect(8, 32, 40, 10)), 10);  // "Waveform" at 37

    const Spectrogram s = flatSpectrogram(0);
    layer.spectrogram = s.id;
    const QImage drawn = drawOnBand(layer, nullptr, &s);
    EXPECT_EQ(inkIn(drawn, QRect(100, 175, 200, 12)), 0);
}

TEST(SoundCanvas, RedrawsTheLayerOnlyWhenItsOwnInputsChange) {
    SkinScope skin(Skin::green);
    Storage storage;
    auto model = storage.makeModel();
    showRecording(*model, speechLikeRecording(6), false);
    SoundCanvas canvas(*model);
    canvas.resize(400, 224);
    // grab() paints the widget without showing it.
    auto builds = [&] {
        (void)canvas.grab();
        return canvas.layerBuilds();
    };
    EXPECT_EQ(builds(), 1);
    EXPECT_EQ(builds(), 1);

    model->setPosition(3);
    LevelMeter m;
    m.levelDB = -10;
    model->setMeter(m);
    EXPECT_EQ(builds(), 1) << "the playhead and the meter reuse the picture";

    model->setSpectrogram(model->spectrogram()); // the same result assigned again
    EXPECT_EQ(builds(), 1);
    model->setProfile(WaveformProfile(*model->profile())); // equal content
    EXPECT_EQ(builds(), 1);

    SkinStore::shared().setPreference({Skin::bordeaux, AppearanceMode::followMac, true});
    EXPECT_EQ(builds(), 2) << "a skin change";

    auto fresh = *model->spectrogram();
    fresh.id = Uuid::random(); // equal content, new analysis
    model->setSpectrogram(fresh);
    EXPECT_EQ(builds(), 3) << "a new analysis";

    model->setSoundView(SoundViewMode::analysis);
    EXPECT_EQ(builds(), 4);
    EXPECT_TRUE(canvas.lanes().spectrogram);
    model->setIsCleaned(true);
    EXPECT_EQ(builds(), 5);
    model->zoomIn();
    EXPECT_EQ(builds(), 6);
    canvas.resize(401, 224);
    EXPECT_EQ(builds(), 7);
}

TEST(SoundCanvas, IsOneAccessibleElementWithoutChildren) {
    Storage storage;
    auto model = storage.makeModel();
    SoundCanvas canvas(*model);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&canvas);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->text(QAccessible::Name), "Recording");
    EXPECT_EQ(face->childCount(), 0);
    EXPECT_EQ(face->text(QAccessible::Value), "0:00 of 0:00");
}
