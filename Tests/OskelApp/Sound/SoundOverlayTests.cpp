// What the sound canvas draws over the sound and what its clicks and drags do, on a 600 px canvas over a
// 60 s recording (10 px a second).

#include "Enhance/EnhancePage.hpp"
#include "Sound/SoundArea.hpp"
#include "Sound/TransportStrip.hpp"
#include "SoundViewFixture.hpp"
#include "View/SoundMarks.hpp"

#include <QAccessible>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

// Each test builds its own fixture: a model from the storage and a canvas bound to that model, 600
// × 200 px over a 60 s recording, shown and painted. Members initialise in declaration order and
// are destroyed in reverse, so the model exists before the canvas that takes `*model` and outlives
// it.
struct OverlayFixture {
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    SoundCanvas canvas{*model};

    // Size, recording, show, exposure wait and paint come in this order so that the first press
    // already meets a painted canvas of the final size.
    OverlayFixture() {
        canvas.resize(600, 200);
        setRecording(60);
        canvas.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&canvas));
        paint();
    }
    // The timeline spans the whole duration, so on 600 px each second is 600 / 60 = 10 px. Cleaned
    // and ready is the state in which clicks seek; the cleaning phase set in a later test turns
    // this off.
    void setRecording(double duration) {
        model->setDuration(duration);
        model->setTimeline(SoundTimeline(duration));
        model->setIsCleaned(true);
        model->setPhase(Phase::ready());
    }
    // Drags read what the last paint showed.
    void paint() { canvas.repaint(); }
    // The event's own button is always left; `buttons` is what is still held, so the release
    // passes none. `sendEvent` delivers at once, so the model can be checked on the next line.
    void send(QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, canvas.mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(&canvas, &event);
    }
    void press(QPointF at) { send(QEvent::MouseButtonPress, at, Qt::LeftButton); }
    void move(QPointF at) { send(QEvent::MouseMove, at, Qt::LeftButton); }
    void release(QPointF at) { send(QEvent::MouseButtonRelease, at, Qt::NoButton); }
    // A drag is a single move, so in the ruler it either stays within the 3 px before a loop
    // begins or goes past them in one step.
    void drag(QPointF from, QPointF to) {
        press(from);
        move(to);
        release(to);
    }
    // Converts the model's loop to a plain pair so that expectations can be written as `Loop`
    // literals; with no loop it is empty.
    std::optional<std::pair<double, double>> loop() const {
        if (!model->loop()) return std::nullopt;
        return std::pair{model->loop()->start, model->loop()->end};
    }
    // Builds what the overlay would draw from the model and the canvas size without painting, so
    // tests can inspect shapes directly.
    SoundOverlay::Scene scene() const { return SoundOverlay::scene(*model, QSizeF(canvas.size())); }
};

using Loop = std::optional<std::pair<double, double>>;

} // namespace

TEST(SoundOverlay, ClicksListenAndRulerClicksListenOnRelease) {
    OverlayFixture f;
    // Below the ruler the press itself seeks; the release adds nothing.
    f.press({300, 100});
    // x 300 at 10 px a second is 30 s.
    EXPECT_DOUBLE_EQ(f.model->position(), 30);
    // The player's seek count before the release, so that the release can be shown to add none.
    const auto seeks = f.storage.player->seeks.size();
    f.release({300, 100});
    EXPECT_EQ(f.storage.player->seeks.size(), seeks);

    // In the ruler without a loop: nothing at the press, the clicked time at the release.
    f.press({120, 12});
    EXPECT_DOUBLE_EQ(f.model->position(), 30);
    f.release({120, 12});
    // x 120 becomes 12 s.
    EXPECT_DOUBLE_EQ(f.model->position(), 12);
    EXPECT_FALSE(f.loop());

    // y 26 is still the ruler, 26.5 is below it.
    f.press({400, 26});
    EXPECT_DOUBLE_EQ(f.model->position(), 12);
    f.release({400, 26});
    EXPECT_DOUBLE_EQ(f.model->position(), 40);
    f.press({450, 26.5});
    // At y 26.5 the press alone seeks, to 450 / 10 = 45 s.
    EXPECT_DOUBLE_EQ(f.model->position(), 45);
    f.release({450, 26.5});

    // Dragging below the ruler scrubs, and stays a scrub when it rises into the ruler.
    f.press({100, 150});
    f.move({200, 150});
    EXPECT_DOUBLE_EQ(f.model->position(), 20);
    f.move({260, 5});
    // x 260 gives 26 s; being at y 5 does not turn the scrub into a ruler drag.
    EXPECT_DOUBLE_EQ(f.model->position(), 26);
    f.move({900, 5});
    EXPECT_DOUBLE_EQ(f.model->position(), 60) << "clamped to the recording";
    f.release({900, 5});
    EXPECT_FALSE(f.loop());
}

TEST(SoundOverlay, RulerDragsMarkAndMoveTheLoop) {
    OverlayFixture f;
    // No loop until the pointer is more than 3 px away; then no seek at the release.
    f.press({300, 12});
    // 3 px from the press is not yet enough to start a loop.
    f.move({303, 12});
    EXPECT_FALSE(f.loop());
    f.move({304, 12});
    // The loop runs from the press time, 30 s, to the pointer, 304 / 10 = 30.4 s.
    EXPECT_EQ(f.loop(), (Loop{{30, 30.4}}));
    EXPECT_TRUE(f.model->isLooping());
    f.move({250, 12});
    // Moving left of the press flips the order: the pointer's 25 s becomes the start and 30 s the
    // end.
    EXPECT_EQ(f.loop(), (Loop{{25, 30}}));
    f.release({250, 12});
    // The fixture never seeked, so 0 shows that releasing a ruler drag did not seek.
    EXPECT_DOUBLE_EQ(f.model->position(), 0);

    // Each case names the loop set beforehand, the press, the place the drag ends and the loop
    // expected afterwards.
    struct Case {
        const char* name;
        std::pair<double, double> loop;
        QPointF press;
        QPointF to;
        Loop expected;
    };
    // Worked numbers: in the second case the press at 192.5 starts a new loop at 19.25 s and the
    // drag to 150 puts its start at 15 s. Dragging the start onto the end at 40 gives 40 … 40.25
    // s, and dragging it to 45 gives 40 … 45, the old end becoming the start.
    const Case cases[] = {
        {"7 px from the start edge grabs it", {20, 40}, {193, 12}, {150, 12}, {{15, 40}}},
        {"7.5 px away starts a new loop", {20, 40}, {192.5, 12}, {150, 12}, {{15, 19.25}}},
        {"7 px from the end edge grabs it", {20, 40}, {407, 20}, {500, 20}, {{20, 50}}},
        // The press itself moves the grabbed edge: to 30.6 s, past the end, so the loop is 30.5 … 30.75 s.
        {"edges 5 px apart: the start wins", {30, 30.5}, {306, 12}, {250, 12}, {{25, 30.75}}},
        {"a start edge dragged past the end", {20, 40}, {200, 12}, {450, 12}, {{40, 45}}},
        {"a start edge dragged onto the end", {20, 40}, {200, 12}, {400, 12}, {{40, 40.25}}},
        {"below the ruler an edge is not grabbed", {20, 40}, {200, 100}, {150, 100}, {{20, 40}}},
    };
    // Each case resets the loop and repaints before dragging, because drags read what the last
    // paint showed; the position carries over from case to case.
    for (const auto& c : cases) {
        f.model->setLoop(c.loop.first, c.loop.second);
        f.paint();
        f.drag(c.press, c.to);
        EXPECT_EQ(f.loop(), c.expected) << c.name;
    }

    // The loop removed during an edge drag: nothing until the release.
    f.model->setLoop(20, 40);
    f.paint();
    // A known position, so the release can be shown not to seek.
    f.model->seekToSeconds(5);
    f.press({200, 12});
    // The loop vanishes after its start edge was grabbed by the press.
    f.model->clearLoop();
    f.move({150, 12});
    f.move({100, 12});
    EXPECT_FALSE(f.loop());
    f.release({100, 12});
    EXPECT_FALSE(f.loop());
    // The position is still 5, so the release of the emptied edge drag did not seek either.
    EXPECT_DOUBLE_EQ(f.model->position(), 5);
}

TEST(SoundOverlay, NothingHappensOrMovesWhileNothingCanPlay) {
    OverlayFixture f;
    f.model->setLoop(20, 40);
    // While the phase is cleaning, nothing can play.
    f.model->setPhase(Phase::cleaning(0.5));
    f.paint();
    // The three drags cover a scrub below the ruler, a new loop in the ruler and a grab of the
    // start edge at x 200.
    f.drag({300, 100}, {350, 100});
    f.drag({100, 12}, {150, 12});
    f.drag({200, 12}, {150, 12});
    EXPECT_DOUBLE_EQ(f.model->position(), 0);
    EXPECT_EQ(f.loop(), (Loop{{20, 40}}));
    // While cleaning, the scene drops the shade and the playhead but still draws the loop body and
    // the ticks.
    const auto s = f.scene();
    EXPECT_FALSE(s.shade);
    EXPECT_FALSE(s.playhead);
    EXPECT_TRUE(s.loopBody);
    EXPECT_FALSE(s.ticks.empty());
    // A drag begun while cleaning did nothing so far; once the sound can play, its next report decides.
    f.press({300, 100});
    f.model->setPhase(Phase::ready());
    f.move({320, 100});
    f.release({320, 100});
    EXPECT_DOUBLE_EQ(f.model->position(), 32);
}

TEST(SoundOverlay, LabelsGiveWayToThePlayhead) {
    OverlayFixture f;
    // 10 s labelled marks on this canvas: the one of 0:20 stands at x 200.5.
    auto shows20 = [&] {
        for (const auto& label : f.scene().labels)
            if (label.text == "0:20") return true;
        return false;
    };
    ASSERT_FALSE(f.scene().labels.empty());
    struct Case {
        double position; // the playhead at round(10 × position) + 0.5
        bool shown;
    };
    // Traced: 23.4 s puts the playhead at 234.5 and 19.8 s at 198.5, and both keep the label; 23.3
    // s (233.5), 20 s (200.5) and 19.9 s (199.5) hide it.
    for (const Case c : {Case{23.4, true}, Case{23.3, false}, Case{20, false}, Case{19.9, false}, Case{19.8, true}}) {
        f.model->seekToSeconds(c.position);
        EXPECT_EQ(shows20(), c.shown) << c.position;
    }
    f.model->seekToSeconds(20);
    // Loading has no playhead, so no label gives way.
    f.model->setPhase(Phase::loading());
    EXPECT_TRUE(shows20()) << "no playhead, every label";
}

TEST(SoundOverlay, ATimeLabelThatWouldBeCutAtTheRightEdgeIsLeftOut) {
    OverlayFixture f;
    // Used to measure each label's width for the right-edge check below.
    const QFontMetricsF metrics(SoundLook::font(10, QFont::Medium, true));
    struct Case {
        double duration; // on the 600 px canvas, with labelled marks every 10 s
        const char* last;
    };
    // The mark of 0:50 stands at x 566.5 for 53 s and 577.5 for 52 s; its label begins 4 px to the right.
    for (const Case c : {Case{60, "0:50"}, Case{53, "0:50"}, Case{52, "0:40"}, Case{51, "0:40"}}) {
        f.setRecording(c.duration);
        // Without a playhead, only the right edge can take a label away.
        f.model->setPhase(Phase::loading()); // no playhead: every label that fits
        const auto labels = f.scene().labels;
        ASSERT_FALSE(labels.empty()) << c.duration;
        EXPECT_EQ(labels.back().text.toStdString(), c.last) << c.duration;
        // Each label, from its left x plus its width, must end at or before the canvas's 600 px.
        for (const auto& label : labels)
            EXPECT_LE(label.at.x() + metrics.horizontalAdvance(label.text), 600) << c.duration;
    }
}

TEST(SoundOverlay, MarksAtAndBeyondTheWindowEdges) {
    OverlayFixture f;
    // After the zoom and the move, the window is 20 … 50 s, 30 s across 600 px, which is 20 px a
    // second.
    f.model->zoomIn();
    f.model->moveView(20);
    ASSERT_DOUBLE_EQ(f.model->timeline().start, 20);
    ASSERT_DOUBLE_EQ(f.model->timeline().span, 30);
    // 20 px a second from 20 s: x(t) = 20 × (t − 20).
    std::vector<CutSuggestion> suggestions = {
        {CutSuggestion::Kind::pause, 10, 17, "ends before"},     // not drawn
        {CutSuggestion::Kind::pause, 18, 21, "crosses the start"}, // drawn from its off-screen start
        {CutSuggestion::Kind::pause, 30, 30.01, "thin"},        // at least 1 px
        {CutSuggestion::Kind::pause, 50.1, 55, "starts after"}, // not drawn
    };
    TextSet approved;
    // Approving every suggestion leaves only their times to decide which two of the four are
    // drawn.
    for (const auto& s : suggestions) approved.insert(s.id());
    f.model->setCutSuggestions(suggestions);
    f.model->setApprovedCutIDs(approved);
    SoundEvents sounds;
    // Traced: door 25 … 25.05 s starts at x 100 and is 1 px long; music 35 … 60 s runs from x 300
    // to 800, past the right edge; dog_bark ends and siren starts outside the window.
    sounds.events = {{"dog_bark", 5, 19.9}, {"door", 25, 25.05}, {"music", 35, 60}, {"siren", 50.5, 52}};
    f.model->setSounds(sounds);
    std::vector<WordCheckIssue> issues(4);
    for (std::size_t i = 0; i < issues.size(); ++i)
        issues[i].start = std::array{19.75, 19.65, 50.25, 50.35}[i]; // 5 and 7 px beyond each edge
    f.model->setWordIssues(issues);

    const auto s = f.scene();
    ASSERT_EQ(s.cuts.size(), 2u);
    // The cut of 18 … 21 s keeps its off-screen start: 20 × (18 − 20) = −40.
    EXPECT_DOUBLE_EQ(s.cuts[0].left(), -40);
    EXPECT_DOUBLE_EQ(s.cuts[0].right(), 20);
    EXPECT_DOUBLE_EQ(s.cuts[0].top(), 24);
    EXPECT_DOUBLE_EQ(s.cuts[0].bottom(), 200);
    // 30 … 30.01 s would be only 0.2 px wide.
    EXPECT_DOUBLE_EQ(s.cuts[1].width(), 1);
    EXPECT_DOUBLE_EQ(s.strikeY, f.canvas.lanes().wave.center().y());
    ASSERT_EQ(s.bars.size(), 2u);
    EXPECT_EQ(s.bars[0].rect, QRectF(100, 20, 3, 3)) << "a short bar is 3 px wide";
    EXPECT_EQ(s.bars[0].color, SoundMarks::color("door", true));
    EXPECT_EQ(s.bars[1].rect, QRectF(300, 20, 500, 3));
    // Only the marks 5 px beyond each edge remain; those 7 px beyond are gone.
    EXPECT_EQ(s.wordMarks, (std::vector<double>{-5, 605}));
}

TEST(SoundOverlay, SpeaksAsOneAdjustableRecording) {
    OverlayFixture f;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&f.canvas);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->text(QAccessible::Name), "Recording");
    EXPECT_EQ(face->childCount(), 0);
    QAccessibleActionInterface* actions = face->actionInterface();
    ASSERT_TRUE(actions);
    f.model->seekToSeconds(58);
    // Stepping up from 58 s stops at the recording's 60 s end.
    actions->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_DOUBLE_EQ(f.model->position(), 60);
    f.model->seekToSeconds(3);
    // Stepping down from 3 s stops at 0.
    actions->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_DOUBLE_EQ(f.model->position(), 0);

    f.setRecording(200);
    f.model->seekToSeconds(65);
    // 65 s is 1:05 and the 200 s recording is 3:20.
    EXPECT_EQ(face->text(QAccessible::Value), "1:05 of 3:20");
    EXPECT_EQ(f.canvas.toolTip(),
              "Click to listen from there. Drag along the time ruler at the top to mark a loop.");
}

TEST(SoundOverlay, KeptPicturesFollowEveryChange) {
    OverlayFixture f;
    // One kept painter per screen sharpness, so that none rebuilds for another.
    constexpr double ratios[] = {1, 1.5, 2};
    // Each kept painter only ever paints at its own ratio.
    SoundOverlay::Painter kept[std::size(ratios)];
    // Renders the current scene at one ratio onto black, either through the kept painter or
    // through a one-off paint; the size is read on each call, so the resize below is followed.
    auto picture = [&](std::size_t which, bool fresh) {
        const QSizeF size(f.canvas.size());
        QImage image(f.canvas.size() * ratios[which], QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratios[which]);
        image.fill(Qt::black);
        QPainter p(&image);
        const auto scene = SoundOverlay::scene(*f.model, size);
        if (fresh) SoundOverlay::paint(p, scene, size);
        else kept[which].paint(p, scene, size);
        return image;
    };
    // For each ratio, the largest channel difference between the kept and the fresh picture over
    // every pixel must be at most 2.
    auto same = [&](const char* step) {
        for (std::size_t which = 0; which < std::size(ratios); ++which) {
            const QImage a = picture(which, false), b = picture(which, true);
            int worst = 0;
            for (int y = 0; y < a.height(); ++y)
                for (int x = 0; x < a.width(); ++x)
                    worst = std::max(worst, channelDistance(a.pixelColor(x, y), b.pixelColor(x, y)));
            EXPECT_LE(worst, 2) << step << " at ratio " << ratios[which];
        }
    };
    same("plain");
    f.model->setLoop(10, 20);
    same("loop");
    f.model->setLooping(false);
    same("looping off");
    f.model->seekToSeconds(33);
    // At 33 s the playhead stands at 330.5, close enough to the 30 s label at 300.5 to hide it; at
    // 45 s it is far enough away.
    same("position hiding the 30 s label");
    f.model->seekToSeconds(45);
    same("position showing it again");
    f.model->seekToSeconds(0);
    same("playhead at the left edge");
    // 59.9 s puts the playhead at 599.5, its last visible x.
    f.model->seekToSeconds(59.9);
    same("playhead at the right edge");
    f.model->setCutSuggestions({{CutSuggestion::Kind::pause, 40, 42, "2 s pause"},
                                {CutSuggestion::Kind::filler, 43.3, 43.35, "um"}});
    f.model->setApprovedCutIDs({f.model->cutSuggestions()[0].id(), f.model->cutSuggestions()[1].id()});
    same("cuts");
    f.model->clearLoop();
    same("loop removed");
    // Approving only the filler lets the pause cut go.
    f.model->setApprovedCutIDs({f.model->cutSuggestions()[1].id()});
    same("a cut let go");
    SoundEvents sounds;
    sounds.events = {{"door", 5, 9}};
    f.model->setSounds(sounds);
    same("sound");
    f.model->zoomIn();
    same("zoomed");
    f.canvas.resize(450, 170);
    same("resized");
    {
        // The sky skin applies only within this block.
        SkinScope skin(Skin::sky);
        same("skin");
    }
}

TEST(SoundOverlay, PanelScreenshotsWithLoopCutsSoundsAndWordMarks) {
    Storage storage;
    auto model = storage.makeModel();
    // A speech-like 60 s recording, shown so that the panel can draw it.
    showRecording(*model, speechLikeRecording(60), true);
    model->setCutSuggestions({{CutSuggestion::Kind::pause, 14, 16.5, "2.5 s pause"},
                              {CutSuggestion::Kind::filler, 41.2, 41.8, "um"}});
    TextSet approved;
    for (const auto& s : model->cutSuggestions()) approved.insert(s.id());
    model->setApprovedCutIDs(approved);
    SoundEvents sounds;
    sounds.events = {{"dog_bark", 3, 5.5}, {"door", 22, 23}, {"music", 30, 52}};
    model->setSounds(sounds);
    std::vector<WordCheckIssue> issues(2);
    issues[0].start = 8.4;
    issues[1].start = 47.5;
    model->setWordIssues(issues);
    model->setLoop(24, 33);
    model->seekToSeconds(27.5);
    std::filesystem::create_directories(testOutputFolder() / "screenshots-listening");
    // The same panel is built and checked once in light and once in dark.
    for (bool dark : {false, true}) {
        SoundPanel panel(*model);
        panel.setPalette(Palette::qtPalette(SkinStore::shared().preference().skin, dark));
        panel.resize(1000, 560);
        panel.setSizes(1000, 380, false);
        panel.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
        // Pending events run before the grab, so the picture shows the laid-out, painted panel.
        QApplication::processEvents();
        grabTo(&panel, std::string("screenshots-listening/panel-") + (dark ? "dark" : "light"));
        const QImage image = panel.grab().toImage();
        SoundCanvas* canvas = panel.soundArea()->findChild<SoundCanvas*>();
        ASSERT_TRUE(canvas);
        // The canvas's own width decides the pixels per second, because the panel sets the canvas
        // size.
        const double perSecond = canvas->width() / 60.0;
        // Canvas coordinates are mapped into the panel's grabbed image before a pixel is read.
        auto at = [&](double x, double y) { return image.pixelColor(canvas->mapTo(&panel, QPoint(int(x), int(y)))); };
        // The word mark's orange just under its top edge, and the playhead's white line.
        EXPECT_TRUE(colourNear(at(8.4 * perSecond, 15), QColor(0xFF, 0x9F, 0x0A), 40)) << dark;
        // The playhead x is rounded, as in the label test, so the line is sampled where it is
        // drawn.
        EXPECT_TRUE(colourNear(at(std::round(27.5 * perSecond), 200), Qt::white, 8)) << dark;
        // The music bar in its mark colour over the ruler.
        const RGB music = SoundMarks::color("music", true);
        EXPECT_TRUE(colourNear(at(40 * perSecond, 21), Palette::color(music), 40)) << dark;
        // The transport shows the loop's range.
        EXPECT_TRUE(panel.transport()->row(0)->loopText()->text().startsWith("Loop 0:24"));
    }
}
