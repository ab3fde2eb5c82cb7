// Every page and every insight tab, shown while the skin or light and dark change, looks as the same page
// made anew in that appearance; and the colours every skin gives check boxes, the logo and text read on
// their ground.

#include "Look/AmbientVoiceWave.hpp"
#include "Look/FramedCheckBox.hpp"
#include "Look/Palette.hpp"
#include "SettleJobs.hpp"
#include "SkinTestSupport.hpp"
#include "WindowFixture.hpp"

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionButton>
#include <functional>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

constexpr QSize switchWindow{900, 640};

struct Appearance {
    Skin skin;
    bool dark;
};

std::string appearanceName(const Appearance& a) {
    return std::string(rawValue(a.skin)) + (a.dark ? "-dark" : "-light");
}

// Every skin in light and dark, each step changing either the skin or light and dark, so both kinds of
// switch are made from every skin; it starts away from the window's first appearance (green, light).
std::vector<Appearance> switchSequence() {
    std::vector<Appearance> sequence;
    const auto& skins = RawValues<Skin>::cases;
    for (std::size_t i = 0; i < skins.size(); ++i) {
        const Skin skin = skins[(i + 1) % skins.size()].first;
        const bool darkFirst = i % 2 == 0;
        sequence.push_back({skin, darkFirst});
        sequence.push_back({skin, !darkFirst});
    }
    return sequence;
}

// As the user chooses it: the store's one change of the preference, nothing applied by hand.
void chooseAppearance(const Appearance& a) {
    SkinPreference p = SkinStore::shared().preference();
    p.skin = a.skin;
    p.appearance = a.dark ? AppearanceMode::dark : AppearanceMode::light;
    SkinStore::shared().update(p);
    QApplication::processEvents();
}

struct PictureDifference {
    int pixels = 0;
    QRect box;
};

// Pixels whose channels differ by more than antialiasing does between two drawings of the same thing.
PictureDifference differenceOf(const QImage& a, const QImage& b) {
    PictureDifference d;
    if (a.size() != b.size()) return {a.width() * a.height(), a.rect()};
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (colourDistance(a.pixelColor(x, y), b.pixelColor(x, y)) > 48) {
                ++d.pixels;
                d.box |= QRect(x, y, 1, 1);
            }
    return d;
}

QImage rootPicture(const TestApp& t) {
    // The Compare page's waves move with the time of day: both pictures of a pair are drawn at one moment.
    for (AmbientVoiceWave* wave : t.root().findChildren<AmbientVoiceWave*>())
        wave->setClock([] { return Date{800'000'000}; });
    // What a page made anew measures in the background (the Storage page's cache) is in both pictures,
    // whatever an earlier test of the process left in the cache.
    EXPECT_TRUE(settleJobs());
    QApplication::processEvents();
    return t.root().grab().toImage().convertToFormat(QImage::Format_RGB32);
}

void expectSamePicture(const QImage& switched, const QImage& fresh, const std::string& what) {
    const PictureDifference d = differenceOf(switched, fresh);
    // A few pixels of a glyph's edge may land differently; a widget left in the old colours is hundreds.
    if (d.pixels <= 12) return;
    const fs::path folder = testOutputFolder() / "appearance-switch";
    fs::create_directories(folder);
    switched.save(QString::fromStdString((folder / (what + "-switched.png")).native()));
    fresh.save(QString::fromStdString((folder / (what + "-fresh.png")).native()));
    ADD_FAILURE() << what << ": " << d.pixels << " pixels differ from the page made anew, within ("
                  << d.box.x() << ", " << d.box.y() << ") " << d.box.width() << " x " << d.box.height()
                  << "; pictures in " << folder.string();
}

// A page as a scene: how to bring it up in the window, and the page it is made anew from.
struct Scene {
    std::string name;
    WorkspacePage page;
    std::function<void(TestApp&)> setUp;
};

// Brings each scene up, then walks four steps of the switch sequence (two of light and dark, one or two of
// the skin), each scene from where the one before stopped, so that a few scenes visit every appearance:
// after each switch the page's picture must match the picture of the same page made anew (by leaving it
// and coming back) in that appearance.
void checkScenes(const std::vector<Scene>& scenes) {
    SkinStoreGuard guard;
    const std::vector<Appearance> sequence = switchSequence();
    constexpr std::size_t walk = 4;
    for (std::size_t index = 0; index < scenes.size(); ++index) {
        const Scene& scene = scenes[index];
        SCOPED_TRACE(scene.name);
        chooseAppearance({Skin::green, false});
        TestApp t;
        ASSERT_TRUE(t.showAt(switchWindow));
        if (scene.setUp) scene.setUp(t);
        t.model().setPage(scene.page);
        QApplication::processEvents();
        const WorkspacePage elsewhere =
            scene.page == WorkspacePage::engines ? WorkspacePage::library : WorkspacePage::engines;
        for (std::size_t step = 0; step < walk; ++step) {
            const Appearance& a = sequence[(index * walk + step) % sequence.size()];
            chooseAppearance(a);
            const QImage switched = rootPicture(t);
            t.model().setPage(elsewhere);
            t.model().setPage(scene.page);
            const QImage fresh = rootPicture(t);
            expectSamePicture(switched, fresh, scene.name + "-" + appearanceName(a));
        }
    }
}

void openWithInsights(TestApp& t, InsightTab tab) {
    ASSERT_TRUE(t.openAndWait("/recordings/talk.wav"));
    {
        ScopedArguments capturing({"--capture-workspace", "/tmp/shots"});
        t.model().showCaptureInsights();
    }
    t.model().setInsightTab(tab);
}

BatchRecording batchItem(const std::string& name, const std::string& status, std::optional<double> progress) {
    BatchRecording item;
    item.file = fs::path("/recordings") / name;
    item.status = status;
    item.progress = progress;
    return item;
}

std::vector<Scene> enhanceScenes(std::size_t firstTab, std::size_t endTab, bool withEmpty) {
    std::vector<Scene> scenes;
    if (withEmpty) scenes.push_back({"enhance-empty", WorkspacePage::enhance, {}});
    for (std::size_t i = firstTab; i < endTab; ++i) {
        const auto& [tab, name] = RawValues<InsightTab>::cases[i];
        scenes.push_back({"enhance-" + std::string(name), WorkspacePage::enhance,
                          [tab = tab](TestApp& t) { openWithInsights(t, tab); }});
    }
    return scenes;
}

} // namespace

// The Enhance page is the heaviest to make: its scenes are split in two tests.
TEST(AppearanceSwitch, TheEnhancePageEmptyAndTheFirstInsightTabsLookAsMadeAnew) {
    checkScenes(enhanceScenes(0, 2, true));
}

TEST(AppearanceSwitch, TheLaterInsightTabsLookAsMadeAnew) {
    checkScenes(enhanceScenes(2, RawValues<InsightTab>::cases.size(), false));
}

TEST(AppearanceSwitch, ThePagesBelowTheTabsLookAsMadeAnew) {
    checkScenes({
        {"recent", WorkspacePage::library,
         [](TestApp& t) {
             t.model().setSessions({SavedSession::make({}, "interview.wav", SoundSettings{}),
                                    SavedSession::make({}, "podcast take 2.m4a", SoundSettings{})});
         }},
        {"recent-empty", WorkspacePage::library, {}},
        {"batch", WorkspacePage::batch,
         [](TestApp& t) {
             t.model().setBatchItems(
                 {batchItem("a.wav", "Cleaning\u2026 40%", 0.4), batchItem("b.wav", "In queue", {})});
             t.model().setIsBatchRunning(true);
             t.model().setBatchTotal(2);
             t.model().setBatchMessage("One file could not be read.");
         }},
        {"batch-empty", WorkspacePage::batch, {}},
        {"compare", WorkspacePage::compare,
         [](TestApp& t) { ASSERT_TRUE(t.openAndWait("/recordings/talk.wav")); }},
        {"engines", WorkspacePage::engines, {}},
    });
}

TEST(AppearanceSwitch, EverySettingsCategoryLooksAsMadeAnew) {
    std::vector<Scene> scenes;
    for (const auto& [category, name] : RawValues<SettingsCategory>::cases)
        scenes.push_back({"settings-" + std::string(name), WorkspacePage::settings,
                          [category = category](TestApp& t) { t.model().setSettingsCategory(category); }});
    checkScenes(scenes);
}

// The window's frame (the logo, its wordmark and the page tabs) is made once: after every switch it looks
// as in a window opened in that appearance.
TEST(AppearanceSwitch, TheWindowFrameLooksAsInAWindowOpenedInThatAppearance) {
    SkinStoreGuard guard;
    std::vector<std::pair<Appearance, QImage>> switched;
    {
        chooseAppearance({Skin::green, false});
        TestApp t;
        ASSERT_TRUE(t.showAt(switchWindow));
        t.model().setPage(WorkspacePage::library);
        for (const Appearance& a : switchSequence()) {
            chooseAppearance(a);
            switched.emplace_back(a, rootPicture(t));
        }
    }
    for (const auto& [a, picture] : switched) {
        chooseAppearance(a);
        TestApp t;
        ASSERT_TRUE(t.showAt(switchWindow));
        t.model().setPage(WorkspacePage::library);
        expectSamePicture(picture, rootPicture(t), "frame-" + appearanceName(a));
    }
}

// Check boxes' frames and the logo reach 3 : 1 on the window and on cards, text of every kind (secondary and
// warnings too) 4.5 : 1, in every skin, light and dark.
TEST(AppearanceContrast, CheckBoxesTheLogoAndTextReadOnTheirGround) {
    SkinStoreGuard guard;
    const auto rgbOf = [](const QColor& c) { return RGB(c.redF(), c.greenF(), c.blueF()); };
    const auto contrast = [&](const QColor& a, const QColor& b) { return RGB::contrast(rgbOf(a), rgbOf(b)); };
    for (const auto& [skin, name] : RawValues<Skin>::cases) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::string(name) + (dark ? " dark" : " light"));
            chooseAppearance({skin, dark});
            QWidget ground;
            ground.setPalette(Palette::qtPalette(skin, dark));
            const QColor window = Palette::window(&ground), surface = Palette::surface(&ground);
            for (const auto& [groundName, behind] :
                 {std::pair{"window", window}, std::pair{"surface", surface}}) {
                SCOPED_TRACE(groundName);
                EXPECT_GE(contrast(FramedCheckBox::frameColor(ground.palette()), behind), 3.0);
                EXPECT_GE(contrast(Palette::accent(&ground), behind), 3.0); // the logo and its wordmark
                EXPECT_GE(contrast(Palette::text(&ground), behind), 4.5);
                const QColor secondary = Palette::secondary(&ground);
                EXPECT_GE(contrast(layered(behind, secondary, secondary.alphaF()), behind), 4.5);
                EXPECT_GE(contrast(Palette::warningText(&ground), behind), 4.5);
            }
        }
    }
}

// Every check box of the Enhance page that can be used (Loop under the sound among them) shows a frame that
// reads at 3 : 1 on the ground beside it, in every skin, light and dark.
TEST(AppearanceContrast, CheckBoxFramesReadOnTheirGround) {
    SkinStoreGuard guard;
    chooseAppearance({Skin::green, false});
    TestApp t;
    ASSERT_TRUE(t.showAt(switchWindow));
    ASSERT_TRUE(t.openAndWait("/recordings/talk.wav"));
    QApplication::processEvents();
    for (const Appearance& a : switchSequence()) {
        SCOPED_TRACE(appearanceName(a));
        chooseAppearance(a);
        int seen = 0;
        for (QCheckBox* box : t.root().page()->findChildren<QCheckBox*>()) {
            // A box that cannot be used yet (Match volume before cleaning) needs no contrast.
            if (!box->isVisible() || !box->isEnabled() || box->text().isEmpty()) continue;
            ++seen;
            QStyleOptionButton option;
            option.initFrom(box);
            option.text = box->text();
            const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            t.root().scrollArea()->ensureWidgetVisible(box);
            const QImage picture = rootPicture(t);
            const QPoint at = box->mapTo(&t.root(), QPoint(indicator.left(), indicator.center().y()));
            const QColor frame = picture.pixelColor(at);
            const QColor beside = picture.pixelColor(at - QPoint(2, 0));
            const auto rgbOf = [](const QColor& c) { return RGB(c.redF(), c.greenF(), c.blueF()); };
            EXPECT_GE(RGB::contrast(rgbOf(frame), rgbOf(beside)), 3.0)
                << box->text().toStdString() << ": frame " << describe(frame) << " on " << describe(beside);
        }
        EXPECT_GE(seen, 1); // Loop at least
    }
}
