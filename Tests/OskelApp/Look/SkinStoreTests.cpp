/*
 * Tests SkinStore, which keeps the skin preference, saves it to a PrefStore, applies the skin's
 * palette and style to the application and sets the window icon. It also tests PortalColorScheme,
 * which reads the desktop's light or dark choice over D-Bus. A fixture connects a store to a
 * logging preference store and a fake colour scheme. Key writes and store signals all go into one
 * shared log, so tests can check their order. The portal tests start a private bus, register a
 * fake portal and send SettingChanged signals from it.
 */
#include "AppTestEnvironment.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SystemColorScheme.hpp"
#include "PrivateBus.hpp"
#include "SkinTestSupport.hpp"
#include "TestSupport.hpp"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QImage>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyle>
#include <QTest>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace oskel;
namespace fs = std::filesystem;
using Keys = SkinPreference::Keys;

namespace {

// Remembers every write and removal, in order, in a log it shares with the test.
class WriteLoggingPrefStore final : public PrefStore {
public:
    // The log is held by reference, so it must outlive this store; the fixture declares the log
    // before the store that uses it.
    explicit WriteLoggingPrefStore(std::vector<std::string>& log) : log_(log) {}
    std::optional<PrefValue> get(std::string_view key) const override { return memory.get(key); }
    void set(std::string_view key, const PrefValue& value) override {
        log_.push_back("set " + std::string(key));
        memory.set(key, value);
    }
    void remove(std::string_view key) override {
        log_.push_back("remove " + std::string(key));
        memory.remove(key);
    }
    std::vector<std::string> keys() const override { return memory.keys(); }
    // Public so tests can read what was saved without adding entries to the log.
    MemoryPrefStore memory;

private:
    std::vector<std::string>& log_;
};

// Stands in for the desktop: set() emits changed() even when the value stays the same, so tests
// can move a following store at once, without a bus.
class FakeColorScheme final : public ColorSchemeReader {
public:
    explicit FakeColorScheme(bool dark) : dark_(dark) {}
    bool prefersDark() const override { return dark_; }
    void set(bool dark) {
        dark_ = dark;
        emit changed();
    }

private:
    bool dark_;
};

QColor applicationWindow() {
    return QApplication::palette().color(QPalette::Window);
}
// The window colour a skin's palette gives for light or dark; tests compare it with the
// application's current window colour to see which skin and mode were applied.
QColor skinWindow(Skin skin, bool dark) {
    return Palette::color(palette(skin, dark).window);
}

// A plain 16x16 picture, so that one pixel is enough to tell which icon is shown.
QImage solidPicture(QColor colour) {
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// Reads the centre of the 16-pixel rendering, which is enough because every test picture is a
// single colour.
QColor iconColour(const QIcon& icon) {
    return icon.pixmap(16, 16).toImage().pixelColor(8, 8);
}

struct SkinStoreTest : ::testing::Test {
    test::ApplicationLookGuard look; // first made, last put back: after the store
    // Used by both the preference store and the signal handlers below, so a single sequence shows
    // key writes and signals in the order they happened.
    std::vector<std::string> log;
    std::shared_ptr<WriteLoggingPrefStore> defaults = std::make_shared<WriteLoggingPrefStore>(log);
    // Raw pointer kept so tests can change the scheme; the store owns it through the unique_ptr
    // below, so it lives exactly as long as the store.
    FakeColorScheme* scheme = new FakeColorScheme(false);
    SkinStore store{defaults, std::unique_ptr<ColorSchemeReader>(scheme)};

    SkinStoreTest() {
        QObject::connect(&store, &SkinStore::changed, [this] { log.push_back("changed"); });
        QObject::connect(&store, &SkinStore::appearanceApplied, [this] { log.push_back("appearance"); });
        QObject::connect(&store, &SkinStore::appIconApplied, [this] { log.push_back("icon"); });
    }
};

} // namespace

TEST_F(SkinStoreTest, StartsFromTheStoredPreferenceAndAppliesNothing) {
    auto stored = std::make_shared<MemoryPrefStore>();
    stored->set(Keys::skin, "steel");
    stored->set(Keys::appearance, "dark");
    const QPalette before = QApplication::palette();
    // The stored skin name "steel" loads as signature and is not written back; constructing the
    // store changes no palette, and appliedDark stays empty until something is applied.
    SkinStore fresh(stored, std::make_unique<FakeColorScheme>(true));
    EXPECT_EQ(fresh.preference(), (SkinPreference{Skin::signature, AppearanceMode::dark, true}));
    EXPECT_EQ(fresh.appliedDark(), std::nullopt);
    EXPECT_EQ(QApplication::palette(), before);
    EXPECT_EQ(stored->get(Keys::skin), PrefValue("steel")); // reading keeps the old name
}

TEST_F(SkinStoreTest, UpdateSavesThenAppliesTheAppearanceThenTheIcon) {
    const SkinPreference chosen{Skin::sky, AppearanceMode::dark, false};
    store.update(chosen);
    // Expected order: changed first, then the three keys, then the palette step, then the icon
    // step.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "changed", "set " + std::string(Keys::skin), "set " + std::string(Keys::appearance),
                       "set " + std::string(Keys::iconFollowsSkin), "appearance",
                       // no icon skin: the launchers' icon is reset within the icon step
                       "remove Vantor.appearance.finderIconShown.v1", "icon"}));
    EXPECT_EQ(SkinPreference::load(defaults->memory), chosen);
    EXPECT_EQ(store.appliedDark(), true);
    EXPECT_EQ(applicationWindow(), skinWindow(Skin::sky, true));
    EXPECT_EQ(QApplication::palette().color(QPalette::Highlight),
              Palette::color(palette(Skin::sky, true).accent));
    // The applied style is the ringed proxy, wrapping Fusion as its base.
    ASSERT_TRUE(isRingedFusionStyle(QApplication::style()));
    EXPECT_EQ(static_cast<QProxyStyle*>(QApplication::style())->baseStyle()->name().toLower(), "fusion");

    // The same preference again: nothing at all.
    log.clear();
    store.update(chosen);
    EXPECT_TRUE(log.empty());

    // Only the mode changes: the icon step runs too.
    store.update({Skin::sky, AppearanceMode::light, false});
    EXPECT_EQ(log.back(), "icon");
    EXPECT_EQ(applicationWindow(), skinWindow(Skin::sky, false));
}

TEST_F(SkinStoreTest, AssigningThePreferenceChangesOnlyWhatIsDrawn) {
    store.update({Skin::green, AppearanceMode::light, true});
    const QIcon own = QApplication::windowIcon();
    log.clear();

    store.setPreference({Skin::bordeaux, AppearanceMode::dark, true});
    EXPECT_EQ(log, std::vector<std::string>{"changed"}); // no key, no appearance step, no icon step
    EXPECT_EQ(store.preference().skin, Skin::bordeaux);
    EXPECT_EQ(store.appliedDark(), false);                             // the mode is not applied
    EXPECT_EQ(applicationWindow(), skinWindow(Skin::bordeaux, false)); // the skin is drawn
    // An unchanged cache key shows that no new window icon was set.
    EXPECT_EQ(QApplication::windowIcon().cacheKey(), own.cacheKey());
    // The saved preference is still the one written by update().
    EXPECT_EQ(SkinPreference::load(defaults->memory).skin, Skin::green);

    log.clear();
    // Assigning an equal preference emits nothing at all.
    store.setPreference(store.preference());
    EXPECT_TRUE(log.empty());
}

TEST_F(SkinStoreTest, FollowingTheSystemTracksTheColorScheme) {
    // Under followMac the store applies whatever the scheme reports, and applies it again on each
    // changed() signal.
    scheme->set(true);
    store.update({Skin::turquoise, AppearanceMode::followMac, true});
    EXPECT_EQ(applicationWindow(), skinWindow(Skin::turquoise, true));
    scheme->set(false);
    EXPECT_EQ(applicationWindow(), skinWindow(Skin::turquoise, false));
    EXPECT_EQ(store.appliedDark(), false);

    // A forced mode ignores the desktop.
    store.update({Skin::turquoise, AppearanceMode::dark, true});
    // Once dark is forced, a light signal from the desktop leaves the dark palette in place.
    scheme->set(false);
    EXPECT_EQ(applicationWindow(), skinWindow(Skin::turquoise, true));
}

TEST_F(SkinStoreTest, WindowIconFollowsTheIconSkinAndFallsBackToTheOwnIcon) {
    test::TempDir resources;
    // Points the store at a temporary resources folder holding a red sky picture and a bordeaux
    // file that is not an image.
    test::ScopedEnv env("VANTOR_RESOURCES", resources.path().c_str());
    // Only these pictures: not the ones the build drew.
    test::ScopedEnv installedOnly("OSKEL_NO_DEVELOPMENT_MODEL", "1");
    fs::create_directories(resources / "SkinIcons");
    ASSERT_TRUE(solidPicture(Qt::red).save(
        QString::fromStdString((resources / "SkinIcons" / "icon-sky.png").native())));
    std::ofstream(resources / "SkinIcons" / "icon-bordeaux.png") << "not a picture";

    store.setOwnIcon(QIcon(QPixmap::fromImage(solidPicture(Qt::blue))));
    store.update({Skin::sky, AppearanceMode::light, true});
    EXPECT_EQ(iconColour(QApplication::windowIcon()), QColor(Qt::red));

    // Green has no picture of its own; a skin whose picture is missing or unreadable shows the own icon.
    for (auto preference : {SkinPreference{Skin::green, AppearanceMode::light, true},
                            SkinPreference{Skin::wisteria, AppearanceMode::light, true},
                            SkinPreference{Skin::sky, AppearanceMode::light, false},
                            SkinPreference{Skin::bordeaux, AppearanceMode::light, true}}) {
        // Each case starts from the red sky icon, so falling back to blue shows. The cases are:
        // green, wisteria with no file, sky with the icon not following the skin, and the
        // unreadable bordeaux file.
        store.update({Skin::sky, AppearanceMode::light, true});
        store.update(preference);
        EXPECT_EQ(iconColour(QApplication::windowIcon()), QColor(Qt::blue)) << rawValue(preference.skin);
    }

    // Loaded pictures are kept; a failed load is tried again.
    fs::remove(resources / "SkinIcons" / "icon-sky.png");
    // Sky still shows red after its file is gone, so the first load was kept.
    EXPECT_EQ(iconColour(store.bundledIcon(Skin::sky)), QColor(Qt::red));
    EXPECT_TRUE(store.bundledIcon(Skin::bordeaux).isNull());
    // After bordeaux failed to load, writing a valid picture makes the next call return it, so a
    // failure is not remembered.
    ASSERT_TRUE(solidPicture(Qt::green).save(
        QString::fromStdString((resources / "SkinIcons" / "icon-bordeaux.png").native())));
    EXPECT_EQ(iconColour(store.bundledIcon(Skin::bordeaux)), QColor(Qt::green));
}

TEST(SkinStore, SharedStoreReadsThePreferencesFileOnce) {
    // shared() returns the same object on every call, and heatColors() with no argument matches
    // the shared store's skin.
    SkinStore& shared = SkinStore::shared();
    EXPECT_EQ(&shared, &SkinStore::shared());
    EXPECT_EQ(StudioPalette::heatColors(), StudioPalette::heatColors(shared.preference().skin));
}

namespace {

// The desktop portal's settings interface, answering one colour scheme.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // The value Read returns; in the tests below, 1 is expected to mean dark, and 0 and 2 light.
    uint scheme = 0;
    // Counts calls, so tests can wait until a reader has asked.
    int reads = 0;
public slots:
    QDBusVariant Read(const QString& group, const QString& key) {
        ++reads;
        // Any other group or key gets an empty string.
        if (group != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QString());
        // The portal's Read wraps the value in a second variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
    }
};

// Broadcasts SettingChanged from the portal's path; giving another key lets tests check that it is
// ignored.
void sendSchemeChange(QDBusConnection& service, uint scheme, const QString& key = "color-scheme") {
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                     "org.freedesktop.portal.Settings", "SettingChanged");
    signal << QString("org.freedesktop.appearance") << key << QVariant::fromValue(QDBusVariant(scheme));
    service.send(signal);
}

} // namespace

TEST(PortalColorScheme, ReadsThePortalAndFallsBackToGtkTheme) {
    {
        test::ScopedEnv theme("GTK_THEME", "Adwaita:dark");
        // An unconnected QDBusConnection leaves GTK_THEME to decide: only the ":dark" suffix
        // counts, "Adwaita:darker" does not, and an unset variable means light.
        EXPECT_TRUE(PortalColorScheme(QDBusConnection(QString())).prefersDark());
    }
    for (const char* value : {"Adwaita", "Adwaita:darker", ""}) {
        test::ScopedEnv theme("GTK_THEME", value);
        EXPECT_FALSE(PortalColorScheme(QDBusConnection(QString())).prefersDark()) << value;
    }
    test::ScopedEnv noTheme("GTK_THEME", nullptr);
    EXPECT_FALSE(PortalColorScheme(QDBusConnection(QString())).prefersDark());

    if (!test::haveProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is missing";
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    QDBusConnection client = bus.connect("scheme-client");
    {
        // A bus without a portal: the theme decides.
        test::ScopedEnv theme("GTK_THEME", "Adwaita:dark");
        PortalColorScheme reader(client);
        // Waits the quiet period so that a late reply would have arrived; the result therefore
        // comes from the theme fallback alone.
        QTest::qWait(static_cast<int>(test::quietWait.count()));
        EXPECT_TRUE(reader.prefersDark());
    }

    QDBusConnection service = bus.connect("scheme-portal");
    FakePortal portal;
    ASSERT_TRUE(
        service.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.portal.Desktop"));
    struct Row {
        uint scheme;
        bool dark;
    };
    for (auto [scheme, dark] : {Row{1, true}, Row{2, false}, Row{0, false}}) {
        test::ScopedEnv theme("GTK_THEME", dark ? nullptr : "Adwaita:dark"); // the portal's answer wins
        portal.scheme = scheme;
        const int readsBefore = portal.reads;
        PortalColorScheme reader(client);
        int changes = 0;
        QObject::connect(&reader, &ColorSchemeReader::changed, [&] { ++changes; });
        // The reader asks the portal on its own: the first wait confirms that it asked, the second
        // that the reply was applied.
        ASSERT_TRUE(test::waitFor([&] { return portal.reads > readsBefore; }));
        ASSERT_TRUE(test::waitFor([&] { return reader.prefersDark() == dark; })) << scheme;
        // A change on the desktop switches it, once; other keys are ignored.
        const int before = changes;
        // The opposite value under accent-color must be ignored; the color-scheme signal must flip
        // the answer and emit changed exactly once.
        sendSchemeChange(service, dark ? 2 : 1, "accent-color");
        sendSchemeChange(service, dark ? 2 : 1);
        ASSERT_TRUE(test::waitFor([&] { return reader.prefersDark() != dark; })) << scheme;
        EXPECT_EQ(changes, before + 1);
    }
}

TEST(PortalColorScheme, SettingChangedSwitchesTheApplicationPalette) {
    if (!test::haveProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is missing";
    test::ScopedEnv noTheme("GTK_THEME", nullptr);
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    QDBusConnection service = bus.connect("palette-portal");
    FakePortal portal;
    portal.scheme = 2;
    ASSERT_TRUE(
        service.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.portal.Desktop"));

    test::ApplicationLookGuard look;
    // The store's reader uses a second connection on the same bus. Scheme 2 starts it light, then
    // a SettingChanged of 1 applies the dark palette again without another update().
    SkinStore store(std::make_shared<MemoryPrefStore>(),
                    std::make_unique<PortalColorScheme>(bus.connect("palette-client")));
    store.update({Skin::wisteria, AppearanceMode::followMac, false});
    ASSERT_TRUE(test::waitFor([] { return applicationWindow() == skinWindow(Skin::wisteria, false); }));
    sendSchemeChange(service, 1);
    ASSERT_TRUE(test::waitFor([] { return applicationWindow() == skinWindow(Skin::wisteria, true); }));
    EXPECT_EQ(store.appliedDark(), true);
}

TEST(PortalColorScheme, UnwrapsNestedVariants) {
    // The value may be a uint wrapped in one or two QDBusVariants, or a bare uint; a string gives
    // nullopt.
    const QVariant once = QVariant::fromValue(QDBusVariant(uint(1)));
    const QVariant twice = QVariant::fromValue(QDBusVariant(once));
    EXPECT_EQ(PortalColorScheme::darkFromPortalValue(twice), true);
    EXPECT_EQ(PortalColorScheme::darkFromPortalValue(once), true);
    EXPECT_EQ(PortalColorScheme::darkFromPortalValue(QVariant(uint(2))), false);
    EXPECT_EQ(PortalColorScheme::darkFromPortalValue(QVariant(QString("dark"))), std::nullopt);
}

#include "SkinStoreTests.moc"

// Widgets take their colours at one moment: once per change of what is drawn, with the new palette already
// in place, also when the followed desktop flips its scheme.
TEST_F(SkinStoreTest, TheAppearanceChangesOnceWithTheNewPaletteInPlace) {
    std::vector<QColor> seen;
    // Records the window colour at each appearanceChanged, which shows the new palette was already
    // applied when the signal fired.
    QObject::connect(&store, &SkinStore::appearanceChanged, [&] { seen.push_back(applicationWindow()); });
    const struct {
        const char* what;
        std::function<void()> change;
        std::vector<QColor> expected;
    } cases[] = {
        {"light to dark",
         [&] {
             store.update({Skin::sky, AppearanceMode::dark, true});
         },
         {skinWindow(Skin::sky, true)}},
        {"the skin and light at once",
         [&] {
             store.update({Skin::bordeaux, AppearanceMode::light, true});
         },
         {skinWindow(Skin::bordeaux, false)}},
        {"only the icon",
         [&] {
             // Only the icon flag changes, so no appearance signal.
             store.update({Skin::bordeaux, AppearanceMode::light, false});
         },
         {}},
        {"the skin, drawn only",
         [&] {
             // setPreference draws the new skin without saving it, and signals once.
             store.setPreference({Skin::wisteria, AppearanceMode::light, false});
         },
         {skinWindow(Skin::wisteria, false)}},
        {"following a light desktop, already light",
         [&] {
             // Following a light desktop while already light changes nothing drawn, so no signal.
             store.update({Skin::wisteria, AppearanceMode::followMac, false});
         },
         {}},
        {"the desktop turns dark", [&] { scheme->set(true); }, {skinWindow(Skin::wisteria, true)}},
    };
    // Cases run in order, each starting from the state the previous one left behind.
    for (const auto& c : cases) {
        seen.clear();
        c.change();
        EXPECT_EQ(seen, c.expected) << c.what;
    }
}
