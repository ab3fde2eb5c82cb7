// The sound canvas's picture drawn by a worker job: the same pixels as drawn in place, only the newest
// request's picture taken, and paints that never wait for the worker.

#include "Kit/ThreadHandOff.hpp"
#include "SettleJobs.hpp"
#include "SoundViewFixture.hpp"

#include <QBackingStore>
#include <QTest>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

using namespace oskel;
using namespace oskel::test;

namespace {

// What the window shows of `widget`: its place in the window's backing store, where on-screen paints go.
QImage shownPixels(QWidget* widget) {
    QWidget* window = widget->window();
    auto* store =
        window->backingStore() ? dynamic_cast<QImage*>(window->backingStore()->paintDevice()) : nullptr;
    if (!store) return {};
    const double ratio = store->devicePixelRatio();
    const QPoint at = widget->mapTo(window, QPoint(0, 0));
    return store->copy(QRect(at * ratio, widget->size() * ratio)).convertToFormat(QImage::Format_RGB32);
}

// The same place in a grab, which draws the canvas's picture in place.
QImage grabbedPixels(QWidget* widget) {
    QWidget* window = widget->window();
    const QImage whole = window->grab().toImage();
    const double ratio = whole.devicePixelRatio();
    const QPoint at = widget->mapTo(window, QPoint(0, 0));
    return whole.copy(QRect(at * ratio, widget->size() * ratio)).convertToFormat(QImage::Format_RGB32);
}

// Pixels that differ between two pictures of one size; all of them when the sizes differ.
int differingPixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.format() != b.format()) return a.width() * a.height() + 1;
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            count += p[x] != q[x];
    }
    return count;
}

// Holds every thread of the user pool until opened, so that a picture asked of it cannot start.
class PoolGate {
public:
    PoolGate() {
        const int threads = Jobs::user().maxThreadCount();
        // The pool's queue is Qt's, unseen by the thread checker: the hand-off is marked.
        handoff::release(this);
        for (int i = 0; i < threads; ++i)
            Jobs::user().start([this] {
                handoff::acquire(this);
                std::unique_lock lock(mutex_);
                ++parked_;
                opened_.wait(lock, [this] { return open_; });
                --parked_;
            });
        EXPECT_TRUE(waitFor([&] { return parked() == threads; }, longWait));
    }
    ~PoolGate() { open(); }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
        EXPECT_TRUE(waitFor([&] { return parked() == 0; }, longWait));
    }
    int parked() {
        std::lock_guard lock(mutex_);
        return parked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    int parked_ = 0;
    bool open_ = false;
};

// The sound panel shown with a recording in it.
struct ShownPanel {
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    std::unique_ptr<PanelHost> host;
    SoundCanvas* canvas = nullptr;

    ShownPanel(QSize size, bool dark, bool analysis, bool cleaned) {
        showRecording(*model, speechLikeRecording(6), cleaned);
        model->setSoundView(analysis ? SoundViewMode::analysis : SoundViewMode::waveform);
        host = std::make_unique<PanelHost>(*model, dark);
        canvas = host->band->canvas;
        host->resize(size);
        host->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    }
    // Until the picture of the model as it stands has been painted on screen.
    bool settled(int buildsBefore) {
        return waitFor([&] { return canvas->layerBuilds() > buildsBefore && canvas->pictureIsCurrent(); },
                       longWait);
    }
};

} // namespace

TEST(SoundPicture, WorkerDrawsWhatIsDrawnInPlace) {
    Storage storage;
    auto model = storage.makeModel();
    showRecording(*model, speechLikeRecording(6), true);
    struct Case {
        QSizeF size;
        double ratio;
        bool analysis, cleaned, zoomed;
    };
    const Case cases[] = {
        {{400, 224}, 1, false, false, false},    {{400, 224}, 2, true, true, false},
        {{333, 181}, 1.5, true, false, true},    {{1, 60}, 1, true, true, false},
        {{611.5, 300}, 1.25, false, true, true},
    };
    QObject context;
    for (const Case& c : cases) {
        model->setSoundView(c.analysis ? SoundViewMode::analysis : SoundViewMode::waveform);
        model->setIsCleaned(c.cleaned);
        model->setTimeline(SoundTimeline(model->duration()));
        if (c.zoomed) model->zoomIn();
        const SoundLayer layer = SoundLayer::of(*model, c.size, c.ratio);
        const auto& detail = model->detail();
        const auto& spectrogram = model->spectrogram();

        QImage inPlace(c.size.toSize() * c.ratio, QImage::Format_ARGB32_Premultiplied);
        inPlace.setDevicePixelRatio(c.ratio);
        inPlace.fill(Qt::transparent);
        {
            QPainter p(&inPlace);
            layer.draw(p, detail ? &*detail : nullptr, spectrogram ? &*spectrogram : nullptr);
        }
        std::optional<QImage> drawn;
        runJob(
            Jobs::user(), &context,
            [layer,
             sources = layer.gather(detail ? &*detail : nullptr, spectrogram ? &*spectrogram : nullptr)](
                std::stop_token) { return layer.picture(sources); },
            [&](Expected<QImage> result) { drawn = result.hasValue() ? *result : QImage(); });
        ASSERT_TRUE(waitFor([&] { return drawn.has_value(); }, longWait));
        EXPECT_EQ(drawn->devicePixelRatio(), c.ratio);
        EXPECT_EQ(differingPixels(*drawn, inPlace), 0) << c.size.width() << "x" << c.size.height() << " at "
                                                       << c.ratio << (c.analysis ? " analysis" : "");
    }
}

TEST(SoundPicture, TheCanvasShowsTheWorkersPictureAsDrawnInPlace) {
    struct Case {
        const char* name;
        Skin skin;
        bool dark, analysis, cleaned;
        QSize size;
    };
    const Case cases[] = {
        {"green-light-waveform", Skin::green, false, false, true, {760, 300}},
        {"green-dark-analysis", Skin::green, true, true, true, {760, 420}},
        {"bordeaux-light-analysis-original", Skin::bordeaux, false, true, false, {641, 377}},
        {"sky-dark-waveform-original", Skin::sky, true, false, false, {505, 260}},
    };
    for (const Case& c : cases) {
        SkinScope skin(c.skin);
        ShownPanel panel(c.size, c.dark, c.analysis, c.cleaned);
        ASSERT_TRUE(panel.settled(0)) << c.name;
        const int requests = panel.canvas->pictureRequests();
        EXPECT_GE(requests, 1) << c.name;
        const QImage shown = shownPixels(panel.canvas);
        const auto folder = testOutputFolder() / "screenshots-listening";
        std::filesystem::create_directories(folder);
        shown.save(
            QString::fromStdString((folder / ("worker-canvas-" + std::string(c.name) + ".png")).string()));
        const QImage grabbed = grabbedPixels(panel.canvas);
        EXPECT_EQ(differingPixels(shown, grabbed), 0) << c.name;
        // The grab drew its own picture; the screen's stays as it was and nothing more is asked.
        EXPECT_EQ(panel.canvas->pictureRequests(), requests) << c.name;
    }
}

TEST(SoundPicture, TheCanvasTakesOnlyTheNewestRequestsPicture) {
    ShownPanel panel({700, 320}, true, true, true);
    ASSERT_TRUE(panel.settled(0));
    const int requests = panel.canvas->pictureRequests(), taken = panel.canvas->picturesTaken();
    const int builds = panel.canvas->layerBuilds();

    panel.model->zoomIn();
    panel.canvas->repaint(); // asks for the zoomed picture
    panel.model->setIsCleaned(false);
    panel.canvas->repaint(); // and at once for the original sound's
    EXPECT_EQ(panel.canvas->pictureRequests(), requests + 2);
    ASSERT_TRUE(panel.settled(builds));
    ASSERT_TRUE(settleJobs()); // the older job has ended and its picture reached the canvas too
    EXPECT_EQ(panel.canvas->picturesTaken(), taken + 1);
    EXPECT_TRUE(panel.canvas->pictureIsCurrent());
    EXPECT_EQ(differingPixels(shownPixels(panel.canvas), grabbedPixels(panel.canvas)), 0);

    // Back to a picture already held while a newer one is on its way: the one on its way is dropped.
    const int taken2 = panel.canvas->picturesTaken();
    panel.model->setIsCleaned(true);
    panel.canvas->repaint();
    panel.model->setIsCleaned(false);
    panel.canvas->repaint();
    ASSERT_TRUE(settleJobs());
    EXPECT_EQ(panel.canvas->picturesTaken(), taken2);
    EXPECT_TRUE(panel.canvas->pictureIsCurrent());
}

TEST(SoundPicture, TheCanvasPaintsWithoutWaitingForThePicture) {
    ShownPanel panel({600, 300}, true, false, true);
    ASSERT_TRUE(panel.settled(0));
    const double mid = panel.canvas->lanes().wave.center().y();
    const QColor band = SoundLook::bandBackground();
    // A column of the waveform's middle, away from the playhead at the start.
    auto inkAt = [&](const QImage& image, int x) {
        return channelDistance(image.pixelColor(x, int(mid)), band) > 8;
    };
    ASSERT_TRUE(inkAt(shownPixels(panel.canvas), 300));

    {
        PoolGate gate;
        const int builds = panel.canvas->layerBuilds();
        // Twice the size: the old picture is shown stretched over the canvas meanwhile.
        panel.host->resize(1258, 300);
        ASSERT_TRUE(waitFor([&] { return panel.canvas->width() == 1200; }));
        panel.canvas->repaint();
        EXPECT_FALSE(panel.canvas->pictureIsCurrent());
        EXPECT_EQ(panel.canvas->layerBuilds(), builds);
        const QImage stretched = shownPixels(panel.canvas);
        ASSERT_EQ(stretched.width(), 1200);
        EXPECT_TRUE(inkAt(stretched, 600));
        gate.open();
        ASSERT_TRUE(panel.settled(builds));
    }
    EXPECT_EQ(differingPixels(shownPixels(panel.canvas), grabbedPixels(panel.canvas)), 0);

    // A canvas that never had a picture shows the plain band until its first one lands.
    Storage storage;
    auto model = storage.makeModel();
    showRecording(*model, speechLikeRecording(6), true);
    PanelHost fresh(*model, true);
    fresh.resize(600, 300);
    PoolGate gate;
    fresh.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
    fresh.band->canvas->repaint();
    EXPECT_EQ(fresh.band->canvas->layerBuilds(), 0);
    EXPECT_FALSE(inkAt(shownPixels(fresh.band->canvas), 300));
    gate.open();
    ASSERT_TRUE(waitFor([&] { return fresh.band->canvas->layerBuilds() == 1; }, longWait));
    EXPECT_TRUE(inkAt(shownPixels(fresh.band->canvas), 300));
}
