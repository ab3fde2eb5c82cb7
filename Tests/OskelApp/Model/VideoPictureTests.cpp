// A video's muted picture: FFmpeg's frames on the picture's own clock, the pane that shows them, and the
// model keeping it in step with the live player. Fixtures are small videos made by ffmpeg whose frames carry
// their own number as a colour code.

#include "AppTestEnvironment.hpp"
#include "Model/FFmpegVideoPicture.hpp"
#include "Model/OskelModel.hpp"
#include "Sound/SoundArea.hpp"
#include "Sound/VideoPane.hpp"
#include "TestSupport.hpp"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

constexpr double fps = 30;
constexpr int levels = 7; // per channel; frame n is (n mod 7, n / 7 mod 7, n / 49) in steps of 36

std::string counterSource(double seconds, const std::string& size = "320x180") {
    char text[512];
    std::snprintf(text, sizeof text,
                  "-f lavfi -i \"color=c=black:s=%s:r=30:d=%g,format=rgb24,"
                  "geq=r='20+36*mod(N,7)':g='20+36*mod(floor(N/7),7)':b='20+36*floor(N/49)'\"",
                  size.c_str(), seconds);
    return text;
}

// Lossless, so only the colour conversion blurs the codes; a key frame every 12 frames, with B-frames.
const std::string exactPicture = " -c:v libx264 -qp 0 -g 12 -pix_fmt yuv420p ";

struct Fixtures {
    TempDir dir;
    bool made = false;
    fs::path operator[](const std::string& name) const { return dir / name; }
    Fixtures();
};

const Fixtures& fixtures() {
    static const Fixtures f;
    return f;
}

Fixtures::Fixtures() {
    Fixtures& out = *this;
    if (!haveProgram("ffmpeg")) return;
    auto make = [&](const std::string& args, const std::string& name) {
        const std::string line =
            "ffmpeg -v error -nostdin " + args + " -y '" + (out.dir / name).string() + "'";
        return runCommand(line).status == 0;
    };
    // Upright: red top left, green top right, blue below. Stored turned a quarter clockwise, with a display
    // matrix that turns it back (as a phone stores its video); the matrix is written on a copy.
    const std::string quadrants =
        "-f lavfi -i \"color=c=black:s=320x180:r=30:d=1,format=rgb24,"
        "geq=r='255*lt(Y,H/2)*lt(X,W/2)':g='255*lt(Y,H/2)*gte(X,W/2)':b='255*gte(Y,H/2)'";
    out.made =
        make(counterSource(3) + exactPicture + "-an", "counter.mp4") &&
        make(quadrants + ",transpose=1\"" + exactPicture + "-an", "stored.mov") &&
        make("-i '" + (out.dir / "stored.mov").string() + "' -c copy -metadata:s:v:0 rotate=90",
             "rotated.mov") &&
        make("-f lavfi -i color=c=white:s=180x320:r=30:d=1" + exactPicture + "-an", "portrait.mp4") &&
        make("-f lavfi -i color=c=white:s=640x90:r=30:d=1" + exactPicture + "-an", "wide.mp4") &&
        make(counterSource(10.6) +
                 " -itsoffset 0.5 -f lavfi -i sine=frequency=440:sample_rate=48000:d=10 "
                 "-map 0:v -map 1:a" +
                 exactPicture + "-c:a pcm_s16le -f mov",
             "late.mov") &&
        make(counterSource(2) + " -f lavfi -i sine=d=2 -map 0:v -map 1:a -c:v mjpeg -bsf:v noise=amount=1 "
                                "-c:a pcm_s16le -f mov",
             "broken.mov") &&
        make("-f lavfi -i sine=d=1", "tone.wav") &&
        make("-f lavfi -i color=c=gray:s=1280x720:r=30:d=10 -c:v libx264 -preset ultrafast -g 1000 -an",
             "long.mp4");
    // Lists that name a real video: only the named file itself may be read.
    writeFile(out.dir / "concat.mov", "ffconcat version 1.0\nfile 'counter.mp4'\n");
    writeFile(out.dir / "playlist.mov",
              "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\ncounter.mp4\n#EXT-X-ENDLIST\n");
}

#define NEED_FIXTURES()                                                                                      \
    if (!fixtures().made) GTEST_SKIP() << "ffmpeg with libx264 is needed for the videos"

// The frame number a picture's centre carries, or -1 when it carries none.
int frameNumber(const QImage& image) {
    if (image.isNull()) return -1;
    const QColor c = image.pixelColor(image.width() / 2, image.height() / 2);
    auto level = [](int v) { return static_cast<int>(std::lround((v - 20) / 36.0)); };
    const int r = level(c.red()), g = level(c.green()), b = level(c.blue());
    if (std::min({r, g, b}) < 0 || std::max({r, g, b}) >= levels) return -1;
    return r + levels * g + levels * levels * b;
}

// Seeks and waits for the picture to say it is there.
bool seekAndWait(VideoPicture& picture, double seconds) {
    bool done = false;
    picture.seek(seconds, [&] { done = true; });
    return waitFor([&] { return done; });
}

bool nearFrameColour(QColor a, QColor b, int tolerance = 40) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

TEST(VideoPicture, ASeekShowsTheLastFrameAtOrBeforeItsTime) {
    NEED_FIXTURES();
    FFmpegVideoPicture picture(fixtures()["counter.mp4"]);
    picture.setFrameBox(QSize(320, 180));
    const struct {
        double time;
        int frame;
    } cases[] = {
        {0, 0},
        {1.0, 30},               // on a boundary
        {1.0 + 0.5 / fps, 30},   // between two
        {31 / fps - 0.001, 30},  // just before the next
        {12 / fps - 0.0001, 11}, // the frame before a key frame
        {12 / fps, 12},          // the key frame itself
        {47.5 / fps, 47},        // from a key frame, past B-frames
        {5 / fps, 5},            // backwards again
        {2.99, 89},              // the last frame
        {10, 89},                // past the end: the last one stays
        {-1, 0},                 // before the start: the first one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        ASSERT_TRUE(seekAndWait(picture, c.time));
        EXPECT_EQ(frameNumber(picture.frame()), c.frame);
        EXPECT_NEAR(picture.currentTime(), c.frame / fps, 1e-6);
        EXPECT_EQ(picture.rate(), 0);
    }
}

TEST(VideoPicture, OnlyTheNewestOfQuickSeeksLandsAndCallsBack) {
    NEED_FIXTURES();
    FFmpegVideoPicture picture(fixtures()["counter.mp4"]);
    int calls[3] = {0, 0, 0};
    const double times[3] = {0.3, 1.3, 2.3};
    for (int i = 0; i < 3; ++i)
        picture.seek(times[i], [&calls, i] { ++calls[i]; });
    ASSERT_TRUE(waitFor([&] { return calls[2] > 0; }));
    QTest::qWait(quietWait.count() * 2);
    EXPECT_EQ(calls[0], 0);
    EXPECT_EQ(calls[1], 0);
    EXPECT_EQ(calls[2], 1);
    EXPECT_EQ(frameNumber(picture.frame()), 69);
}

TEST(VideoPicture, PlaysByItsOwnClockPausesInPlaceAndStopsAtTheLastFrame) {
    NEED_FIXTURES();
    using Clock = std::chrono::steady_clock;
    // When the decoder had each frame ready to show, by frame number: a picture shows what it has.
    std::mutex readyLock;
    std::map<int, Clock::time_point> ready;
    FFmpegVideoPicture picture(fixtures()["counter.mp4"], nullptr,
                               [&](double seconds, const std::stop_token&) {
                                   std::lock_guard lock(readyLock);
                                   ready[static_cast<int>(std::lround(seconds * fps))] = Clock::now();
                               });
    picture.setFrameBox(QSize(320, 180));
    ASSERT_TRUE(seekAndWait(picture, 0.5));
    struct Shown {
        int frame;
        double lag;           // the picture's clock minus the time of the frame it shows
        bool nextWasShowable; // the frame after it was due and ready a late tick before
    };
    constexpr double lateTick = 0.02;
    std::vector<Shown> shown;
    // A GUI thread held up by a busy machine hands frames on late whatever the picture does: a 5 ms probe
    // finds those moments, and a frame shown right after one says nothing of the picture's pace.
    Clock::time_point lastProbe = Clock::now();
    Clock::duration longestProbeGap{};
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longestProbeGap = std::max(longestProbeGap, now - lastProbe);
        lastProbe = now;
    });
    probe.start(5);
    QObject::connect(&picture, &VideoPicture::frameChanged, [&] {
        if (picture.rate() <= 0) return;
        const auto now = Clock::now();
        const bool guiHeldUp =
            std::max(longestProbeGap, now - lastProbe) >
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(lateTick));
        longestProbeGap = {};
        const double lag = picture.clock() - picture.currentTime();
        const int next = static_cast<int>(std::lround(picture.currentTime() * fps)) + 1;
        std::lock_guard lock(readyLock);
        const auto nextReady = ready.find(next);
        const bool nextWasShowable = !guiHeldUp && lag > 1 / fps + lateTick && nextReady != ready.end() &&
                                     nextReady->second < now - std::chrono::duration<double>(lateTick);
        shown.push_back({frameNumber(picture.frame()), lag, nextWasShowable});
    });
    QElapsedTimer outer;
    outer.start();
    picture.play();
    QElapsedTimer inner;
    inner.start();
    EXPECT_EQ(picture.rate(), 1);
    // About a second of playing, and ten frames at least, at whatever pace the machine decodes.
    ASSERT_TRUE(waitFor([&] { return picture.clock() >= 1.5 && shown.size() >= 10; }, workWait))
        << "ten frames decoded and shown";
    const double playedAtLeast = static_cast<double>(inner.nsecsElapsed()) * 1e-9;
    picture.pause();
    const double playedAtMost = static_cast<double>(outer.nsecsElapsed()) * 1e-9;
    EXPECT_EQ(picture.rate(), 0);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(shown[i].lag, 0); // never ahead of the clock
        // One frame behind plus a late tick, unless the decoder was later still with the next frame.
        EXPECT_FALSE(shown[i].nextWasShowable) << shown[i].lag;
        EXPECT_GE(shown[i].frame, 15); // a code from where it started, not garbage
        if (i > 0) {
            EXPECT_GT(shown[i].frame, shown[i - 1].frame);
        }
    }
    // Its clock is real time: it moved on by as much as passed between play and pause.
    EXPECT_GE(picture.clock() - 0.5, playedAtLeast);
    EXPECT_LE(picture.clock() - 0.5, playedAtMost);

    const int paused = frameNumber(picture.frame());
    QTest::qWait(200);
    EXPECT_EQ(frameNumber(picture.frame()), paused);
    EXPECT_EQ(picture.rate(), 0);

    ASSERT_TRUE(seekAndWait(picture, 2.7));
    picture.play();
    ASSERT_TRUE(waitFor([&] { return picture.rate() == 0; }));
    EXPECT_EQ(frameNumber(picture.frame()), 89);
    EXPECT_NEAR(picture.currentTime(), 89 / fps, 1e-6);
    QTest::qWait(quietWait.count());
    EXPECT_EQ(frameNumber(picture.frame()), 89);
}

TEST(VideoPicture, APictureThatCannotBeDecodedStaysBlackAndStillAnswers) {
    NEED_FIXTURES();
    for (const char* name : {"broken.mov", "tone.wav", "missing.mp4", "concat.mov", "playlist.mov"}) {
        SCOPED_TRACE(name);
        FFmpegVideoPicture picture(fixtures()[name]);
        ASSERT_TRUE(seekAndWait(picture, 0.5));
        EXPECT_TRUE(picture.frame().isNull());
        picture.play();
        EXPECT_TRUE(waitFor([&] { return picture.rate() == 0; })); // nothing to play: it ends at once
        EXPECT_TRUE(picture.frame().isNull());
    }
}

TEST(VideoPicture, GoingAwayWhileSeekingOrPlayingStopsTheDecoderPromptly) {
    NEED_FIXTURES();
    for (bool playing : {false, true}) {
        SCOPED_TRACE(playing);
        // The decoder is held at its first frame past 3 s, in the middle of the seek below, until the picture
        // goes away; from then on it may finish at most the frame it has in hand.
        std::atomic<bool> midSeek = false;
        std::atomic<int> decodedAfterStop = 0;
        auto watch = [&](double seconds, const std::stop_token& stop) {
            if (stop.stop_requested()) {
                ++decodedAfterStop;
                return;
            }
            if (seconds < 3) return;
            midSeek = true;
            for (int i = 0; i < 30'000 && !stop.stop_requested(); ++i) // bounded, should the test end first
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        auto picture = std::make_unique<FFmpegVideoPicture>(fixtures()["long.mp4"], nullptr, watch);
        picture->setFrameBox(QSize(1280, 720));
        if (playing) {
            ASSERT_TRUE(waitFor([&] { return seekAndWait(*picture, 0); }, longWait));
            picture->play();
            ASSERT_TRUE(waitFor([&] { return picture->currentTime() > 0; })); // playing, and decoding ahead
        }
        // One key frame: reaching 9.9 s decodes the whole clip.
        picture->seek(9.9);
        ASSERT_TRUE(waitFor([&] { return midSeek.load(); }, longWait));
        picture.reset();
        EXPECT_LE(decodedAfterStop.load(), 1);
    }
}

// ---------------------------------------------------------------- the pane

namespace {

// The sound area of a model whose picture is set by hand, shown at a given size.
struct PaneHost {
    OskelModel model;
    SoundArea area{model};

    explicit PaneHost(QSize size = {800, 400}) {
        model.setPhase(Phase::original());
        area.setSoundHeight(size.height());
        area.resize(size);
        area.show();
    }
    VideoPane& pane() { return *area.videoPane(); }
    // The pane's picture once its first frame at the pane's size is shown.
    QImage shown(const fs::path& file) {
        auto picture = std::make_shared<FFmpegVideoPicture>(file);
        model.setVideoPlayer(picture);
        EXPECT_TRUE(seekAndWait(*picture, 0));
        EXPECT_TRUE(waitFor([&] { return !picture->frame().isNull() && pane().picture() == picture; }));
        return pane().grab().toImage();
    }
};

} // namespace

TEST(VideoPane, PicturesOfOtherShapesHaveBlackBarsAndTheTurnedOneStandsUpright) {
    NEED_FIXTURES();
    PaneHost host;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.area));
    QImage image = host.shown(fixtures()["portrait.mp4"]);
    const QRect box = host.pane().pictureRect();
    ASSERT_EQ(box.height(), 168); // 0.42 of the band
    const QPoint mid = box.center();
    grabTo(&host.pane(), "video-pane-portrait");
    EXPECT_TRUE(nearFrameColour(image.pixelColor(box.left() + 20, mid.y()), Qt::black));
    EXPECT_TRUE(nearFrameColour(image.pixelColor(box.right() - 20, mid.y()), Qt::black));
    EXPECT_TRUE(nearFrameColour(image.pixelColor(mid), Qt::white));
    EXPECT_TRUE(nearFrameColour(image.pixelColor(mid.x(), box.top() + 20), Qt::white)); // full height

    image = host.shown(fixtures()["wide.mp4"]);
    grabTo(&host.pane(), "video-pane-wide");
    EXPECT_TRUE(nearFrameColour(image.pixelColor(mid.x(), box.top() + 8), Qt::black));
    EXPECT_TRUE(nearFrameColour(image.pixelColor(mid.x(), box.bottom() - 8), Qt::black));
    EXPECT_TRUE(nearFrameColour(image.pixelColor(mid), Qt::white));
    EXPECT_TRUE(nearFrameColour(image.pixelColor(box.left() + 20, mid.y()), Qt::white)); // full width

    // ffmpeg's own player turns the stored picture the same way.
    const CommandResult upright =
        runCommand("ffmpeg -v error -i '" + fixtures()["rotated.mov"].string() +
                   "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null | head -c 3");
    ASSERT_EQ(upright.output.size(), 3u);
    EXPECT_GT(static_cast<unsigned char>(upright.output[0]), 200); // red in its top left corner
    image = host.shown(fixtures()["rotated.mov"]);
    grabTo(&host.pane(), "video-pane-rotated");
    const QImage frame = host.model.videoPlayer()->frame();
    EXPECT_EQ(frame.size(), QSize(299, 168)); // stored standing, shown lying as it was filmed
    const int quarter = frame.width() / 4;
    EXPECT_TRUE(nearFrameColour(image.pixelColor(mid.x() - quarter, box.top() + box.height() / 4), Qt::red));
    EXPECT_TRUE(
        nearFrameColour(image.pixelColor(mid.x() + quarter, box.top() + box.height() / 4), Qt::green));
    EXPECT_TRUE(nearFrameColour(image.pixelColor(mid.x(), box.top() + box.height() * 3 / 4), Qt::blue));
}

TEST(VideoPane, FollowsAResizeAtOnceAndKeepsOnePaneForEveryPlayer) {
    NEED_FIXTURES();
    PaneHost host({800, 400});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.area));
    VideoPane* pane = &host.pane();
    host.shown(fixtures()["counter.mp4"]);
    auto first = host.model.videoPlayer();
    EXPECT_EQ(first->frame().size(), QSize(299, 168));

    // Taller: the pane stops at 260 px and frames of the new size follow at once.
    host.area.setSoundHeight(700);
    host.area.resize(1000, 700);
    ASSERT_TRUE(waitFor([&] { return pane->pictureRect().height() == 260; }));
    EXPECT_TRUE(waitFor([&] { return first->frame().size() == QSize(462, 260); }));
    const QImage wider = pane->grab().toImage();
    const QRect box = pane->pictureRect();
    EXPECT_TRUE(
        nearFrameColour(wider.pixelColor(box.center().x() - 225, box.center().y()), QColor(20, 20, 20), 12));

    // The same player again changes nothing; a new one takes the same pane.
    host.model.setVideoPlayer(first);
    EXPECT_EQ(pane->picture(), first);
    host.shown(fixtures()["wide.mp4"]);
    EXPECT_EQ(&host.pane(), pane);
    EXPECT_NE(pane->picture(), first);

    // No picture: no pane and no empty frame.
    host.model.setVideoPlayer(nullptr);
    EXPECT_FALSE(pane->isVisible());
    EXPECT_FALSE(host.area.videoPlace()->isVisible());
}

// ---------------------------------------------------------------- with the model and the live player

namespace {

// The frame shown for a picture time: the last one at or before it (late.mov has 318).
int frameAt(double seconds) {
    return std::clamp(static_cast<int>(std::floor(seconds * fps + 1e-6)), 0, 317);
}

// The real picture, with every seek it is sent and every frame it shows written down. How far a picture on
// its own clock strays from the sound depends on how fast the machine decodes; what the model promises is
// the rule that brings it back, and these records are what check it.
class WatchedPicture final : public VideoPicture {
public:
    using Clock = std::chrono::steady_clock;
    enum class By { start, correction, test }; // the model starts the picture with its seek, or corrects it
    struct Seek {
        double to;      // the picture's time asked for
        double soundAt; // the sound's time then, on the picture's clock
        By by;
        Clock::time_point asked;
        std::size_t shownBefore;           // frames shown before it was asked
        std::optional<std::size_t> landed; // frames shown once it had landed
        int frame;                         // the frame it landed on
    };

    WatchedPicture(const fs::path& file, std::function<double()> soundTime)
        : inner_(file), soundTime_(std::move(soundTime)) {
        QObject::connect(&inner_, &VideoPicture::frameChanged, this, [this] {
            shown.push_back(frameNumber(inner_.frame()));
            emit frameChanged();
        });
    }

    void play() override { inner_.play(); }
    void pause() override { inner_.pause(); }
    // Every seek of the model carries its play step, so which one starts the picture is told by the test.
    void seek(double seconds, std::function<void()> onDone) override {
        const By by = std::exchange(nextStarts, false) ? By::start : By::correction;
        record(seconds, by, std::move(onDone));
    }
    // Sends the picture elsewhere behind the model's back.
    void knock(double seconds) { record(seconds, By::test, {}); }
    double rate() const override { return inner_.rate(); }
    double currentTime() const override { return inner_.currentTime(); }
    QImage frame() const override { return inner_.frame(); }
    void setFrameBox(QSize box) override {
        boxChanges += box != box_;
        box_ = box;
        inner_.setFrameBox(box);
    }

    std::vector<Seek> seeks;
    std::vector<int> shown;  // every frame shown, in order
    bool nextStarts = false; // the next seek is the one that starts the picture
    int boxChanges = 0;      // a new box fetches the frame again, as a seek of the picture's own

private:
    void record(double seconds, By by, std::function<void()> onDone) {
        const std::size_t n = seeks.size();
        seeks.push_back({seconds, soundTime_(), by, Clock::now(), shown.size(), std::nullopt, -1});
        inner_.seek(seconds, [this, n, onDone = std::move(onDone)] {
            seeks[n].landed = shown.size();
            seeks[n].frame = frameNumber(inner_.frame());
            if (onDone) onDone();
        });
    }

    FFmpegVideoPicture inner_;
    std::function<double()> soundTime_;
    QSize box_;
};

} // namespace

TEST(VideoWithSound, ThePictureFollowsTheSoundFromItsLateStartThroughPlayAndSeek) {
    NEED_FIXTURES();
    using Clock = WatchedPicture::Clock;
    using By = WatchedPicture::By;
    OskelModel model;
    model.services = ModelServices::real();
    model.services.makeVideoPicture = [&model](const fs::path& file) -> VideoPictureRef {
        return std::make_shared<WatchedPicture>(
            file, [&model] { return model.position() + model.audioStartOffset; });
    };
    SoundArea area(model);
    area.setSoundHeight(400);
    area.resize(800, 400);
    area.show();
    model.startTicker();
    model.open(fixtures()["late.mov"]);
    ASSERT_TRUE(waitFor([&] { return model.phase().isPlayable() || model.errorMessage(); }, workWait))
        << "the video read";
    ASSERT_FALSE(model.errorMessage()) << *model.errorMessage();
    EXPECT_NEAR(model.audioStartOffset, 0.5, 1e-3);
    auto picture = std::dynamic_pointer_cast<WatchedPicture>(model.videoPlayer());
    ASSERT_TRUE(picture);
    EXPECT_EQ(area.videoPane()->picture(), picture);
    ASSERT_TRUE(waitFor([&] { return frameNumber(picture->frame()) == 15; }))
        << frameNumber(picture->frame());

    // At every tick of the model while playing: when, the drift between the picture and the sound, and
    // whether the picture was playing (a picture waiting for its first frame is not corrected).
    struct Tick {
        Clock::time_point at;
        double position, drift;
        bool picturePlays;
    };
    std::vector<Tick> ticks;
    QObject::connect(&model, &ObservableState::changed, &area, [&](int prop) {
        if (prop != static_cast<int>(OskelModel::Prop::position) || !model.isPlaying()) return;
        ticks.push_back({Clock::now(), model.position(),
                         picture->currentTime() - (model.position() + model.audioStartOffset),
                         picture->rate() > 0});
    });
    const std::size_t firstSeek = picture->seeks.size();
    const int boxChanges = picture->boxChanges;
    picture->nextStarts = true;
    model.togglePlayback();
    ASSERT_TRUE(model.isPlaying()) << model.errorMessage().value_or("");
    // Past 3 s the picture is knocked a second behind, to be sure the model has something to correct.
    ASSERT_TRUE(waitFor([&] { return model.position() > 3; }, longWait));
    const std::size_t knock = picture->seeks.size();
    picture->knock(model.position() + model.audioStartOffset - 1);
    ASSERT_TRUE(waitFor([&] { return !model.isPlaying(); }, std::chrono::seconds(40)));
    const auto& seeks = picture->seeks;
    const std::size_t endSeek = seeks.size();
    ASSERT_GT(endSeek, firstSeek);
    ASSERT_TRUE(waitFor([&] { return seeks.back().landed.has_value(); }));
    ASSERT_GE(ticks.size(), 20u);               // about 300 at the model's 33 ms, fewer on a busy machine
    EXPECT_EQ(picture->boxChanges, boxChanges); // the pane kept its size: the picture sought nothing itself
    std::string trace;
    double worstBeforeKnock = 0; // for the record: how far this machine let it drift
    for (const Tick& t : ticks) {
        trace += std::to_string(t.position) + ":" + std::to_string(t.drift) + (t.picturePlays ? " " : "- ");
        if (t.picturePlays && t.at < seeks[knock].asked)
            worstBeforeKnock = std::max(worstBeforeKnock, std::abs(t.drift));
    }

    // Each seek asks for the sound's time and lands on the frame of that time; only a seek overtaken by the
    // next one never lands.
    for (std::size_t k = firstSeek; k < endSeek; ++k) {
        SCOPED_TRACE(k);
        const WatchedPicture::Seek& s = seeks[k];
        if (s.by != By::test) {
            EXPECT_NEAR(s.to, s.soundAt, 0.5 / OskelModel::pictureTimescale + 1e-9);
        }
        if (s.landed) {
            EXPECT_EQ(s.frame, frameAt(s.to));
        } else {
            EXPECT_LT(k + 1, endSeek);
        }
    }
    EXPECT_EQ(seeks[firstSeek].by, By::start); // the first one starts the picture

    // A picture that plays and has drifted past the limit is sent back to the sound at that tick, unless it
    // was within the correction gap before it. (Not the last tick: the one that ends the playing.)
    const auto gap = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(OskelModel::pictureCorrectionGap));
    std::string uncorrected;
    for (std::size_t i = 0; i + 1 < ticks.size(); ++i) {
        const Tick& t = ticks[i];
        if (!t.picturePlays || !(std::abs(t.drift) > OskelModel::pictureDriftLimit)) continue;
        const bool corrected =
            std::any_of(seeks.begin() + firstSeek, seeks.begin() + endSeek, [&](const auto& s) {
                return s.by == By::correction && s.asked <= ticks[i + 1].at && t.at - s.asked <= gap;
            });
        if (!corrected) uncorrected += std::to_string(t.position) + ":" + std::to_string(t.drift) + " ";
    }
    EXPECT_EQ(uncorrected, "") << trace;
    const auto corrections = std::count_if(seeks.begin() + firstSeek, seeks.begin() + endSeek,
                                           [](const auto& s) { return s.by == By::correction; });
    // The knock was corrected.
    EXPECT_TRUE(std::any_of(seeks.begin() + knock, seeks.begin() + endSeek, [](const auto& s) {
        return s.by == By::correction;
    })) << trace;

    // Between its seeks the picture plays on by its own clock, past the frame it landed on and the one
    // queued behind it.
    bool playedOn = false;
    for (std::size_t k = firstSeek; k < endSeek; ++k) {
        const WatchedPicture::Seek& s = seeks[k];
        if (!s.landed) continue;
        const std::size_t until = k + 1 < endSeek ? seeks[k + 1].shownBefore : picture->shown.size();
        for (std::size_t f = *s.landed; f < until; ++f)
            playedOn = playedOn || picture->shown[f] >= s.frame + 2;
    }
    EXPECT_TRUE(playedOn) << trace;
    RecordProperty("worstDrift", std::to_string(worstBeforeKnock));
    RecordProperty("corrections", std::to_string(corrections));

    // A jump lands picture and sound together.
    model.jumpToSeconds(5);
    EXPECT_TRUE(waitFor([&] { return frameNumber(picture->frame()) == 165; }))
        << frameNumber(picture->frame());
    EXPECT_NEAR(model.position(), 5, 1e-6);

    // Another video, opened while this one plays, replaces the picture in the same pane; an audio file takes
    // the pane away.
    model.togglePlayback();
    EXPECT_TRUE(waitFor([&] { return frameNumber(picture->frame()) > 170; }));
    VideoPane* pane = area.videoPane();
    std::weak_ptr<VideoPicture> playing = picture;
    picture.reset();
    model.open(fixtures()["broken.mov"]);
    ASSERT_TRUE(waitFor([&] { return model.videoPlayer() && playing.expired(); }, workWait))
        << "the broken video's picture in place of the last";
    EXPECT_EQ(area.videoPane(), pane);
    EXPECT_EQ(pane->picture(), model.videoPlayer());
    ASSERT_TRUE(waitFor([&] { return model.phase().isPlayable() || model.errorMessage(); }, workWait))
        << "the broken video's sound read";
    EXPECT_FALSE(model.errorMessage()); // an undecodable picture says nothing
    EXPECT_TRUE(model.videoPlayer()->frame().isNull());
    model.open(fixtures()["tone.wav"]);
    ASSERT_TRUE(waitFor([&] { return !model.videoPlayer() && model.phase().isPlayable(); }, workWait))
        << "the sound file read";
    EXPECT_FALSE(area.videoPlace()->isVisible());
    model.shutdown();
}
