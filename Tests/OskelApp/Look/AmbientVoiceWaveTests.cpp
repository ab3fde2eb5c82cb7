// The moving voice waves: the still picture with less motion, the timer only while shown, and the portal's
// animation settings read and followed.

#include "AppTestEnvironment.hpp"
#include "Look/AmbientVoiceWave.hpp"
#include "Look/Palette.hpp"
#include "Look/SystemColorScheme.hpp"
#include "PrivateBus.hpp"
#include "TestSupport.hpp"

#include <QAccessible>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QPainter>
#include <QPainterPath>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using namespace oskel;
using namespace oskel::test;

namespace {

// A motion reader whose answer the test sets directly; set() also emits changed, so listeners
// react as they would to a change in the desktop's setting.
class FakeMotion final : public MotionReader {
public:
    // A plain field, written before the wave is built so the constructor sees the starting value
    // without any signal.
    bool reduces = false;
    bool reducesMotion() const override { return reduces; }
    void set(bool on) {
        reduces = on;
        emit changed();
    }
};

struct WaveFixture {
    // Declared before host, so it is destroyed after host and the wave that host owns, and the
    // wave's pointer to it stays valid until the wave is gone.
    FakeMotion motion;
    QWidget host;
    AmbientVoiceWave* wave;
    // The lambda given to setClock reads this field on every call, so a test moves time forward
    // just by adding to it before the next grab.
    double seconds = 800'000'000;

    explicit WaveFixture(bool reduced) {
        motion.reduces = reduced;
        // Parented to host, which owns and deletes it; the fixture keeps only a plain pointer.
        wave = new AmbientVoiceWave(&host, &motion);
        wave->setClock([this] { return Date{seconds}; });
        host.setPalette(Palette::qtPalette(Skin::sky, false));
        host.resize(300, 90);
        wave->setGeometry(0, 0, 300, 90);
        host.show();
        // Waits until the window is really on screen, since whether the wave is moving depends on
        // it being shown.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
    }
    QImage grab() const { return wave->grab().toImage(); }
};

} // namespace

// Every wave starts at x 0 and ends at index 180 at the full width, both at half the height: 45
// for a height of 90.
TEST(AmbientVoiceWave, FollowsTheFormulaAndIsPinnedAtBothEnds) {
    for (int i = 0; i < AmbientVoiceWave::waves; ++i) {
        const QPolygonF path = AmbientVoiceWave::wave(i, 600, 90, 123.4);
        ASSERT_EQ(path.size(), AmbientVoiceWave::points);
        EXPECT_EQ(path.at(0).x(), 0);
        EXPECT_DOUBLE_EQ(path.at(0).y(), 45);
        EXPECT_DOUBLE_EQ(path.at(180).x(), 600);
        EXPECT_NEAR(path.at(180).y(), 45, 1e-9);
    }
    // The middle point of wave 1 at a known time, worked by hand: T = 0.45 s, S = 0.12 T, t = 0.5, e = 1.
    const double seconds = 10, T = 0.45 * seconds, S = 0.12 * T;
    // The expected value repeats the formula term by term with the hand-worked inputs, so any
    // change to the wave's shape or its constants fails within 1e-9.
    const double A = (0.08 * std::sin(T + 0.8) + 0.91) * (1 - 0.14);
    const double y = 90 * (A * (0.13 * std::sin(19 + 1) + 0.27 * std::sin(S + 0.5 + 9.5)) + 0.5);
    const QPolygonF path = AmbientVoiceWave::wave(1, 600, 90, seconds);
    // At width 600, index 90 lands on x 300, half way to index 180 at x 600.
    EXPECT_DOUBLE_EQ(path.at(90).x(), 300);
    EXPECT_NEAR(path.at(90).y(), y, 1e-9);
}

TEST(AmbientVoiceWave, MovesWithTimeOnlyWhenMotionIsAllowed) {
    struct Case {
        bool reduced;
        bool moves;
    };
    // With motion allowed the picture must change after 0.1 s; with reduced motion it must stay
    // the same.
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        WaveFixture f(c.reduced);
        EXPECT_EQ(f.wave->isMoving(), c.moves) << c.reduced;
        const QImage before = f.grab();
        f.seconds += 0.1;
        const QImage after = f.grab();
        EXPECT_EQ(before != after, c.moves) << c.reduced;
        if (c.reduced) {
            // The still picture is the one at T = 0.
            QImage still(300, 90, QImage::Format_ARGB32_Premultiplied);
            still.fill(Qt::transparent);
            QPainter p(&still);
            AmbientVoiceWave::paintWaves(p, QSizeF(300, 90), Palette::accent(f.wave), 0);
            p.end();
            // The grab may come in another pixel format than the reference image, so it is
            // converted before the pixel-by-pixel comparison.
            EXPECT_EQ(before.convertToFormat(QImage::Format_ARGB32_Premultiplied), still);
        }
    }
}

// isMoving follows both the host window's visibility and the wave's own, as well as the reader's
// changed signal.
TEST(AmbientVoiceWave, TheTimerRunsOnlyWhileShownAndFollowsTheSetting) {
    WaveFixture f(false);
    ASSERT_TRUE(f.wave->isMoving());
    f.host.hide();
    EXPECT_FALSE(f.wave->isMoving());
    f.host.show();
    EXPECT_TRUE(f.wave->isMoving());
    f.wave->hide();
    EXPECT_FALSE(f.wave->isMoving());
    f.wave->show();
    ASSERT_TRUE(f.wave->isMoving());

    // The desktop's setting switches it at once, both ways.
    f.motion.set(true);
    // Each set() emits changed, and the wave stops or restarts its timer with no event loop run in
    // between.
    EXPECT_FALSE(f.wave->isMoving());
    f.motion.set(false);
    EXPECT_TRUE(f.wave->isMoving());
    // Never shown: no timer, whatever the setting does.
    FakeMotion motion;
    // It has no parent and is never shown, so a changed signal allowing motion must not start its
    // timer; motion is declared first and so outlives it.
    AmbientVoiceWave hidden(nullptr, &motion);
    motion.set(false);
    EXPECT_FALSE(hidden.isMoving());
}

TEST(AmbientVoiceWave, IsOneImageForAccessibility) {
    WaveFixture f(true);
    // The wave presents itself as a single named graphic with no children.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(f.wave);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::Graphic);
    EXPECT_EQ(face->text(QAccessible::Name), "Gently moving voice waves");
    EXPECT_EQ(face->childCount(), 0);
}

// ---------------------------------------------------------------- the portal's animation settings

namespace {

// The desktop portal's settings interface, answering the GNOME and KDE animation keys.
class FakeAnimationPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // An unset value makes Read answer the portal's NotFound error for that key, as it does for
    // any key it does not serve.
    std::optional<bool> gnomeAnimations;
    std::optional<double> kdeFactor;
    // Counts every Read call, whether answered or not.
    int reads = 0;
public slots:
    // Exported as a D-Bus method through ExportAllSlots on the portal's object path.
    QDBusVariant Read(const QString& group, const QString& key) {
        ++reads;
        QVariant value;
        if (group == "org.gnome.desktop.interface" && key == "enable-animations" && gnomeAnimations)
            value = *gnomeAnimations;
        if (group == "org.kde.kdeglobals.KDE" && key == "AnimationDurationFactor" && kdeFactor)
            value = *kdeFactor;
        // Reached when the group and key are not one of the two served pairs, or when the matching
        // value is unset.
        if (!value.isValid()) {
            // As the portal does for a key it doesn't know.
            sendErrorReply("org.freedesktop.portal.Error.NotFound", "Requested setting not found");
            // After sendErrorReply the caller gets the error, and this empty return value is not
            // sent.
            return QDBusVariant();
        }
        // Returns the value wrapped twice, the same shape the first PortalReducedMotion test
        // builds by hand.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(value)));
    }
};

// Broadcasts SettingChanged from the portal's path on the service connection, with the value
// wrapped once in a variant.
void sendChange(QDBusConnection& service, const QString& group, const QString& key, const QVariant& value) {
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                     "org.freedesktop.portal.Settings", "SettingChanged");
    signal << group << key << QVariant::fromValue(QDBusVariant(value));
    service.send(signal);
}

} // namespace

TEST(PortalReducedMotion, ReadsValuesOfBothDesktops) {
    struct Case {
        const char* group;
        const char* key;
        QVariant value;
        std::optional<bool> reduces;
    };
    // A value of the wrong type and a key outside the two animation settings both yield nullopt; a
    // KDE factor reduces motion only when it is 0.
    const Case cases[] = {
        {"org.gnome.desktop.interface", "enable-animations", false, true},
        {"org.gnome.desktop.interface", "enable-animations", true, false},
        {"org.gnome.desktop.interface", "enable-animations", QString("no"), std::nullopt},
        {"org.kde.kdeglobals.KDE", "AnimationDurationFactor", 0.0, true},
        {"org.kde.kdeglobals.KDE", "AnimationDurationFactor", 0.5, false},
        {"org.kde.kdeglobals.KDE", "AnimationDurationFactor", QString("fast"), std::nullopt},
        {"org.freedesktop.appearance", "color-scheme", 1u, std::nullopt},
    };
    for (const Case& c : cases) {
        // The portal's Read wraps the value in a second variant.
        const QVariant wrapped =
            QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(c.value))));
        EXPECT_EQ(PortalReducedMotion::reducesFromPortalValue(c.group, c.key, wrapped), c.reduces)
            << c.key << " " << c.value.toString().toStdString();
    }
    // Without a bus, motion stays on.
    EXPECT_FALSE(PortalReducedMotion(QDBusConnection(QString())).reducesMotion());
}

TEST(PortalReducedMotion, AsksThePortalAndFollowsSettingChanged) {
    // The test runs its own private bus, so it needs the daemon program.
    if (!haveProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is missing";
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    QDBusConnection client = bus.connect("motion-client");
    {
        // A bus without a portal: motion stays on.
        PortalReducedMotion reader(client);
        // Gives the unanswered Read time to fail before checking that the default still holds.
        QTest::qWait(static_cast<int>(quietWait.count()));
        EXPECT_FALSE(reader.reducesMotion());
    }
    // The portal's connection is made only after the first reader is gone, so the second reader
    // meets a portal from its start.
    QDBusConnection service = bus.connect("motion-portal");
    FakeAnimationPortal portal;
    portal.gnomeAnimations = false; // a GNOME desktop with animations off
    ASSERT_TRUE(
        service.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.portal.Desktop"));

    PortalReducedMotion reader(client);
    int changes = 0;
    QObject::connect(&reader, &MotionReader::changed, [&] { ++changes; });
    ASSERT_TRUE(waitFor([&] { return reader.reducesMotion(); }));
    // The single change is the switch from the default, which allows motion, to the portal's
    // answer.
    EXPECT_EQ(changes, 1);

    // A wave on this reader stands still, and moves as soon as the desktop allows motion again.
    QWidget host;
    auto* wave = new AmbientVoiceWave(&host, &reader);
    host.resize(200, 90);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_FALSE(wave->isMoving());
    // An unrelated key arrives first; changes reaching 2 rather than 3 shows that it is ignored.
    sendChange(service, "org.gnome.desktop.interface", "gtk-theme", QString("Adwaita"));
    sendChange(service, "org.gnome.desktop.interface", "enable-animations", true);
    ASSERT_TRUE(waitFor([&] { return !reader.reducesMotion(); }));
    EXPECT_TRUE(wave->isMoving());
    EXPECT_EQ(changes, 2);

    // KDE's factor 0 reduces too.
    sendChange(service, "org.kde.kdeglobals.KDE", "AnimationDurationFactor", 0.0);
    ASSERT_TRUE(waitFor([&] { return reader.reducesMotion(); }));
    EXPECT_FALSE(wave->isMoving());
}

#include "AmbientVoiceWaveTests.moc"
