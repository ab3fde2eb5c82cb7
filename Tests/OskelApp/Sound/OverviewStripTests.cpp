// The overview strip on a 38 px high strip 220 px wide over a 100 s recording: the recording spans x 10 …
// 210, 2 px a second.

#include "Enhance/EnhancePage.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SoundLook.hpp"
#include "Sound/OverviewStrip.hpp"
#include "SoundViewFixture.hpp"

#include <QAccessible>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTest>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

struct OverviewFixture {
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    OverviewStrip strip{*model};

    OverviewFixture() {
        strip.resize(220, 38);
        setRecording(100);
        strip.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&strip));
        strip.repaint();
    }
    void setRecording(double duration) {
        model->setDuration(duration);
        model->setTimeline(SoundTimeline(duration));
        model->setIsCleaned(true);
        model->setPhase(Phase::ready());
    }
    // The window from `start`, `span` seconds long.
    void view(double start, double span) {
        SoundTimeline t(model->duration());
        t.start = start;
        t.span = span;
        model->setTimeline(t);
        strip.repaint();
    }
    void send(QEvent::Type type, double x, Qt::MouseButtons buttons) {
        const QPointF at(x, 19);
        QMouseEvent event(type, at, strip.mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(&strip, &event);
    }
    void press(double x) { send(QEvent::MouseButtonPress, x, Qt::LeftButton); }
    void move(double x) { send(QEvent::MouseMove, x, Qt::LeftButton); }
    void release(double x) { send(QEvent::MouseButtonRelease, x, Qt::NoButton); }
    OverviewStrip::Shapes shapes() const { return OverviewStrip::shapes(*model, QSizeF(strip.size())); }
};

} // namespace

TEST(OverviewStrip, GeometryOfTheBoxHandlesAndPlayhead) {
    OverviewFixture f;
    f.model->setProfile(WaveformProfile{std::vector<float>(1200, 1.0f), std::vector<float>(1200, 0.5f)});
    auto s = f.shapes();
    EXPECT_FALSE(s.zoomed);
    EXPECT_TRUE(s.handles.empty());
    EXPECT_TRUE(s.inside.empty()) << "whole view: every column grey-green";
    EXPECT_EQ(s.outside.size(), 200u);
    EXPECT_DOUBLE_EQ(s.mid, 19);
    EXPECT_EQ(s.outside.front(), QRectF(10, 7, 1, 25)) << "(mid − 7) × peak each way, plus one";
    EXPECT_EQ(f.strip.toolTip(), "Click or drag to move where you're listening.");

    f.view(20, 50); // x 50 … 150
    s = f.shapes();
    EXPECT_TRUE(s.zoomed);
    EXPECT_EQ(s.box, QRectF(50, 3, 100, 32));
    ASSERT_EQ(s.handles.size(), 2u);
    EXPECT_EQ(s.handles[0], QRectF(48, 11, 4, 16));
    EXPECT_EQ(s.handles[1], QRectF(148, 11, 4, 16));
    EXPECT_EQ(s.inside.size(), 101u) << "columns at x 50 … 150";
    EXPECT_EQ(s.outside.size(), 99u);
    EXPECT_EQ(f.strip.toolTip(), "Click or drag to move where you're listening. Drag the box's white edges to look "
                                 "at another part up close.");

    f.view(40, 2); // 4 px wide at x 90 … 94: drawn 14 wide about its centre
    s = f.shapes();
    EXPECT_EQ(s.box, QRectF(85, 3, 14, 32));

    // The playhead at the position, held at the right end past the recording's length.
    f.model->seekToSeconds(25);
    EXPECT_DOUBLE_EQ(*f.shapes().playhead, 60);
    f.model->setPosition(130);
    EXPECT_DOUBLE_EQ(*f.shapes().playhead, 210);
    f.model->setPhase(Phase::loading());
    EXPECT_FALSE(f.shapes().playhead);

    // Width 20: one column, at x 10.
    s = OverviewStrip::shapes(*f.model, QSizeF(20, 38));
    EXPECT_EQ(s.outside.size() + s.inside.size(), 1u);
    EXPECT_DOUBLE_EQ((s.outside.empty() ? s.inside : s.outside).front().x(), 10);
}

TEST(OverviewStrip, PressesListenAndEdgesMoveTheView) {
    OverviewFixture f;
    // Whole view: a press anywhere jumps, dragging follows.
    f.press(60);
    EXPECT_DOUBLE_EQ(f.model->position(), 25);
    f.move(110);
    EXPECT_DOUBLE_EQ(f.model->position(), 50);
    f.release(110);

    struct Case {
        const char* name;
        double press;
        bool movesView;
    };
    const Case cases[] = {
        {"8 px left of the left edge", 42, true},
        {"8.5 px away", 41.5, false},
        {"8 px inside the right edge", 142, true},
        {"inside, away from the edges", 100, false},
    };
    for (const auto& c : cases) {
        f.view(20, 50); // box x 50 … 150
        f.model->seekToSeconds(0);
        f.press(c.press);
        f.move(c.press + 20); // 10 s on
        f.release(c.press + 20);
        if (c.movesView) {
            EXPECT_DOUBLE_EQ(f.model->timeline().start, 30) << c.name;
        } else {
            EXPECT_DOUBLE_EQ(f.model->position(), (c.press + 10) / 2) << c.name;
        }
    }

    // A 4 px box keeps its grab zones on its true edges: 8 px around x 90 and x 94.
    f.view(40, 2);
    EXPECT_TRUE(OverviewStrip::decide(102, 220, f.model->timeline()).moveView);
    EXPECT_FALSE(OverviewStrip::decide(102.5, 220, f.model->timeline()).moveView);
    EXPECT_TRUE(OverviewStrip::decide(82, 220, f.model->timeline()).moveView);
    EXPECT_FALSE(OverviewStrip::decide(81.5, 220, f.model->timeline()).moveView);

    // Dragging the view past the end stops it there.
    f.view(20, 50);
    f.press(150);
    f.move(400);
    f.release(400);
    EXPECT_DOUBLE_EQ(f.model->timeline().start, 50);
    EXPECT_DOUBLE_EQ(f.shapes().box.right(), 210);

    // Not playable: nothing.
    f.model->setPhase(Phase::cleaning(0.5));
    f.strip.repaint();
    f.model->setPosition(0);
    f.press(100);
    f.release(100);
    EXPECT_DOUBLE_EQ(f.model->position(), 0);
}

TEST(OverviewStrip, SpeaksAsAnAdjustablePlaybackBarInThePanel) {
    OverviewFixture f;
    f.setRecording(200);
    f.model->seekToSeconds(65);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&f.strip);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->text(QAccessible::Name), "Playback bar");
    EXPECT_EQ(face->text(QAccessible::Value), "1:05 of 3:20");
    face->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_DOUBLE_EQ(f.model->position(), 70);
    f.model->seekToSeconds(3);
    face->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_DOUBLE_EQ(f.model->position(), 0);

    SoundPanel panel(*f.model);
    panel.resize(900, 600);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    ASSERT_NE(panel.overview(), nullptr);
    EXPECT_EQ(panel.overview()->geometry(), panel.overviewPlace()->rect());
    EXPECT_EQ(panel.overview()->height(), 38);
}

// The columns look as the union of them all does (filled as one path), within a few levels at their
// anti-aliased ends, at one and two device pixels a point: uneven peaks, half of them inside a zoomed box,
// the rest outside.
TEST(OverviewStrip, ColumnsLookAsTheirUnionDoes) {
    OverviewFixture f;
    std::vector<float> dry(1200), wet(1200);
    for (std::size_t i = 0; i < dry.size(); ++i) {
        dry[i] = float(0.5 + 0.5 * std::sin(double(i) * 0.37)) * 0.93f;
        wet[i] = dry[i] * 0.6f;
    }
    f.model->setProfile(WaveformProfile{dry, wet});
    f.view(20, 50);
    f.model->setPhase(Phase::loading()); // no playhead over the columns
    const auto s = f.shapes();
    for (const qreal ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        QImage drawn(f.strip.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        drawn.setDevicePixelRatio(ratio);
        drawn.fill(Qt::transparent);
        f.strip.render(&drawn);
        QImage reference(drawn.size(), drawn.format());
        reference.setDevicePixelRatio(ratio);
        reference.fill(Qt::transparent);
        {
            QPainter p(&reference);
            p.fillRect(QRectF(QPointF(), QSizeF(f.strip.size())), SoundLook::rulerBand());
            p.setRenderHint(QPainter::Antialiasing);
            for (const auto& [columns, colour] :
                 {std::pair{s.outside, Palette::color(RGB(0.59, 0.63, 0.61), 0.55)},
                  std::pair{s.inside, SoundLook::accent()}}) {
                QPainterPath path;
                for (const QRectF& c : columns)
                    path.addRect(c);
                path.setFillRule(Qt::WindingFill);
                p.fillPath(path, colour);
            }
            QColor faint = SoundLook::accent();
            faint.setAlphaF(0.12f);
            p.fillRect(s.box, faint); // the zoomed box's fill, its outline left out below
        }
        // Away from the box's outline and handles.
        int worst = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                const double at = x / ratio, down = y / ratio;
                if (std::abs(at - s.box.left()) < 4 || std::abs(at - s.box.right()) < 4) continue;
                if (std::abs(down - s.box.top()) < 2 || std::abs(down - s.box.bottom()) < 2) continue;
                const QRgb a = drawn.pixel(x, y), b = reference.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            }
        EXPECT_LE(worst, 4) << "the two rasterizers round edge coverage a little differently";
    }
}

// The band with its columns is kept while the playhead and the phase move, and drawn again, as a fresh strip
// would draw it, when the profile, the shown part, the size or the skin changes.
TEST(OverviewStrip, KeptColumnsFollowWhatTheyAreDrawnFrom) {
    OverviewFixture f;
    std::vector<float> dry(600);
    for (std::size_t i = 0; i < dry.size(); ++i)
        dry[i] = float(0.5 + 0.5 * std::sin(double(i) * 0.21));
    f.model->setProfile(WaveformProfile{dry, dry});
    f.strip.repaint();
    const auto picture = [](OverviewStrip& strip) {
        QImage image(strip.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        strip.render(&image);
        return image;
    };
    // What a strip drawing everything afresh shows for the model as it stands.
    const auto fresh = [&] {
        OverviewStrip other(*f.model);
        other.resize(f.strip.size());
        return picture(other);
    };
    EXPECT_EQ(picture(f.strip), fresh());

    int builds = f.strip.columnBuilds();
    for (const double at : {10.0, 40.0, 70.0}) {
        f.model->setPosition(at);
        f.strip.repaint();
    }
    f.model->setPhase(Phase::cleaning(0.5));
    f.strip.repaint();
    EXPECT_EQ(f.strip.columnBuilds(), builds) << "the playhead and the phase draw over the kept columns";

    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"profile",
         [&] {
             f.model->setProfile(WaveformProfile{std::vector<float>(600, 0.3f), {}});
         }},
        {"shown part", [&] { f.view(30, 20); }},
        {"size", [&] { f.strip.resize(300, 38); }},
        {"skin",
         [&] {
             auto preference = SkinStore::shared().preference();
             preference.skin = preference.skin == Skin::green ? Skin::sky : Skin::green;
             SkinStore::shared().setPreference(preference);
         }},
    };
    const auto skin = SkinStore::shared().preference();
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        builds = f.strip.columnBuilds();
        change();
        f.strip.repaint();
        EXPECT_EQ(f.strip.columnBuilds(), builds + 1);
        EXPECT_EQ(picture(f.strip), fresh());
    }
    SkinStore::shared().setPreference(skin);
}
