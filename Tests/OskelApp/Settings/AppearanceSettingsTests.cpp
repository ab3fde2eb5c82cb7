// Settings ▸ Appearance: what the tiles, the light/dark row and the icon switch store and apply, the
// tiles' drawing in light and dark, agreement with an open popover, and pictures of the page.

#include "AppTestEnvironment.hpp"
#include "Look/LightDarkChooser.hpp"
#include "Settings/AppearanceSettings.hpp"
#include "Settings/SettingsBlocks.hpp"
#include "Settings/SettingsView.hpp"
#include "SkinTestSupport.hpp"
#include "StoredModel.hpp"
#include "Window/AppearanceMenu.hpp"
#include "Window/SectionTabs.hpp"
#include "WindowFixture.hpp"

#include <QAccessible>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// Sizes the view to 720 px wide at its preferred height, shows it and processes events, so clicks
// and grabs land on laid-out widgets.
struct AppearancePage {
    std::unique_ptr<AppearanceSettings> view = std::make_unique<AppearanceSettings>();
    AppearancePage() {
        view->resize(720, view->sizeHint().height());
        view->show();
        QApplication::processEvents();
    }
};

TEST(AppearanceSettings, EveryControlStoresOnlyItsFieldAndAnEqualChoiceNothing) {
    SkinStoreGuard guard;
    AppearancePage page;
    // Selects which widget a case clicks: a skin tile, a light/dark segment, or the icon switch.
    enum class Control { skin, mode, icon };
    struct Case {
        const char* what;
        SkinPreference start;
        Control control;
        Skin skin;
        AppearanceMode mode;
        SkinPreference expected;
        // `applied` is the count each of the three change counters must reach: 1 for a real
        // change, 0 when the click repeats the current choice.
        int applied;
    };
    const std::vector<Case> cases{
        {"another skin's tile",
         {Skin::green, AppearanceMode::dark, false},
         Control::skin,
         Skin::wisteria,
         {},
         {Skin::wisteria, AppearanceMode::dark, false},
         1},
        {"the current skin's tile",
         {Skin::sky, AppearanceMode::light, true},
         Control::skin,
         Skin::sky,
         {},
         {Skin::sky, AppearanceMode::light, true},
         0},
        {"another segment",
         {Skin::bordeaux, AppearanceMode::light, true},
         Control::mode,
         {},
         AppearanceMode::dark,
         {Skin::bordeaux, AppearanceMode::dark, true},
         1},
        {"the selected segment",
         {Skin::bordeaux, AppearanceMode::light, true},
         Control::mode,
         {},
         AppearanceMode::light,
         {Skin::bordeaux, AppearanceMode::light, true},
         0},
        {"the switch turned off",
         {Skin::signature, AppearanceMode::dark, true},
         Control::icon,
         {},
         {},
         {Skin::signature, AppearanceMode::dark, false},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The start state is chosen before the counters exist, so setting up is not counted.
        SkinStoreGuard::choose(c.start);
        SkinStoreCounts counts;
        // The icon switch is the default target, replaced by a tile or a segment when the case
        // names one.
        QAbstractButton* control = page.view->iconSwitch();
        if (c.control == Control::skin) control = page.view->tile(c.skin);
        if (c.control == Control::mode) control = page.view->chooser()->segment(c.mode);
        QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
        EXPECT_EQ(SkinStore::shared().preference(), c.expected);
        // Loading from the store's defaults checks the choice was also saved, not only held in
        // memory.
        EXPECT_EQ(SkinPreference::load(SkinStore::shared().defaults()), c.expected);
        EXPECT_EQ(counts.changed, c.applied);
        EXPECT_EQ(counts.appearance, c.applied);
        EXPECT_EQ(counts.icon, c.applied);
        // Exactly the expected skin's tile is checked and subtitled "Selected"; every other tile
        // shows its tagline.
        for (SkinTile* tile : page.view->tiles()) {
            EXPECT_EQ(tile->isChecked(), tile->skin() == c.expected.skin);
            EXPECT_EQ(tile->subtitle(), tile->skin() == c.expected.skin
                                            ? QString("Selected")
                                            : QString::fromUtf8(tagline(tile->skin()).data()));
        }
        EXPECT_EQ(page.view->chooser()->selection(), c.expected.appearance);
        EXPECT_EQ(page.view->iconSwitch()->isChecked(), c.expected.iconFollowsSkin);
    }
}

TEST(AppearanceSettings, TilesShowBothPalettesWhateverTheAppearanceAndOutlineOnlyTheCurrentOne) {
    SkinStoreGuard guard;
    for (const bool dark : {false, true}) {
        SkinStoreGuard::choose({Skin::sky, dark ? AppearanceMode::dark : AppearanceMode::light, true});
        AppearancePage page;
        // Six skins, six tiles.
        ASSERT_EQ(page.view->tiles().size(), 6u);
        for (SkinTile* tile : page.view->tiles()) {
            SCOPED_TRACE(std::string(displayName(tile->skin())) + (dark ? " dark page" : " light page"));
            const QImage picture = tile->grab().toImage();
            const QRect preview = tile->previewRect();
            const int half = preview.width() / 2;
            for (const bool darkHalf : {false, true}) {
                const SkinPalette& colours = palette(tile->skin(), darkHalf);
                // The preview is split in half; the dark half starts one pixel past the middle.
                // For a preview 100 px wide at x = 10, half is 50 and the dark half starts at 61.
                const int left = preview.left() + (darkHalf ? half + 1 : 0);
                // The window colour under the blocks, the capsule and the block in the accent.
                const QPoint window(left + half / 2 + 10, preview.bottom() - 6);
                const QPoint capsule(left + 7 + 15, preview.top() + 9);
                const QPoint block(left + 7 + 11, preview.top() + 7 + 8 + 5);
                EXPECT_TRUE(near(pixel(picture, window), rgb(colours.window), 3))
                    << describe(pixel(picture, window));
                EXPECT_TRUE(near(pixel(picture, capsule), rgb(colours.accent), 3))
                    << describe(pixel(picture, capsule));
                EXPECT_TRUE(near(pixel(picture, block), rgb(colours.accent), 3))
                    << describe(pixel(picture, block));
            }
            // The outline's second row: the tile's own light accent on the current tile only.
            const QPoint outline(tile->width() / 2, 1);
            const QColor ownAccent = rgb(palette(tile->skin(), false).accent);
            const QColor background = tile->palette().color(QPalette::Window);
            if (tile->skin() == Skin::sky) {
                EXPECT_TRUE(tile->isChecked());
                EXPECT_EQ(tile->subtitle(), "Selected");
                EXPECT_TRUE(near(pixel(picture, outline), ownAccent, 4)) << describe(pixel(picture, outline));
            } else {
                EXPECT_FALSE(tile->isChecked());
                EXPECT_EQ(tile->subtitle().toStdString(), tagline(tile->skin()));
                EXPECT_TRUE(near(pixel(picture, outline), background, 3))
                    << describe(pixel(picture, outline));
                // A tile that is not current has a top row of its background mixed 25 % toward
                // mid-grey.
                EXPECT_TRUE(near(pixel(picture, {tile->width() / 2, 0}),
                                 blend(background, QColor(128, 128, 128), 0.25), 4))
                    << describe(pixel(picture, {tile->width() / 2, 0}));
            }
            // The accessible name joins the display name and the tagline, and the checked state
            // mirrors the tile.
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(tile);
            ASSERT_NE(face, nullptr);
            EXPECT_EQ(face->text(QAccessible::Name).toStdString(),
                      std::string(displayName(tile->skin())) + ", " + std::string(tagline(tile->skin())));
            EXPECT_EQ(face->state().checked, tile->isChecked());
        }
    }
}

TEST(AppearanceSettings, TheRowsAndTheirTexts) {
    AppearancePage page;
    auto* chooser = page.view->chooser();
    EXPECT_EQ(chooser->width(), 280);
    auto* modeRow = qobject_cast<SettingsRow*>(chooser->parentWidget());
    ASSERT_NE(modeRow, nullptr);
    EXPECT_EQ(modeRow->title(), "Light and dark");
    EXPECT_TRUE(modeRow->help().isEmpty());
    auto* iconRow = qobject_cast<SettingsRow*>(page.view->iconSwitch()->parentWidget());
    ASSERT_NE(iconRow, nullptr);
    EXPECT_EQ(iconRow->title(), "App icon follows the skin");
    EXPECT_EQ(iconRow->help(), "The app launcher, taskbar, and window use the selected skin's icon. Vantor "
                               "Green uses Vantor's own icon.");
    EXPECT_EQ(page.view->iconSwitch()->accessibleName(), "App icon follows the skin");
    // The Skin group is the tile's third ancestor, reached through two intermediate container
    // widgets.
    auto* group = qobject_cast<SettingsGroup*>(
        page.view->tiles().front()->parentWidget()->parentWidget()->parentWidget());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->titleLabel()->text(), "Skin");
}

TEST(AppearanceSettings, TheIconSwitchRestoresTheOwnIconAtOnceAndOnWithGreenChangesNone) {
    SkinStoreGuard guard;
    const QIcon own(QStringLiteral(":/app/com.tidewell.vantor.svg"));
    SkinStore::shared().setOwnIcon(own);
    SkinStoreGuard::choose({Skin::sky, AppearanceMode::light, true});
    ASSERT_FALSE(SkinStore::shared().bundledIcon(Skin::sky).isNull());
    // Equal cache keys mean the window icon is the skin's bundled icon itself.
    EXPECT_EQ(QApplication::windowIcon().cacheKey(), SkinStore::shared().bundledIcon(Skin::sky).cacheKey());
    AppearancePage page;
    // The switch starts on, so this click turns it off, and the own icon must return immediately.
    QTest::mouseClick(page.view->iconSwitch(), Qt::LeftButton);
    EXPECT_EQ(QApplication::windowIcon().cacheKey(), own.cacheKey());

    // Green with the switch off: turning it on stores the choice but changes no icon, since Green
    // uses the app's own icon.
    SkinStoreGuard::choose({Skin::green, AppearanceMode::light, false});
    const qint64 before = QApplication::windowIcon().cacheKey();
    QTest::mouseClick(page.view->iconSwitch(), Qt::LeftButton);
    EXPECT_TRUE(SkinStore::shared().preference().iconFollowsSkin);
    EXPECT_EQ(QApplication::windowIcon().cacheKey(), before);
}

TEST(AppearanceSettings, PopoverAndPageShowEachOthersChangesAtOnce) {
    SkinStoreGuard guard;
    SkinStoreGuard::choose({Skin::green, AppearanceMode::light, true});
    TestApp t;
    ASSERT_TRUE(t.showAt(QSize(1120, 800)));
    t.model().setSettingsCategory(SettingsCategory::appearance);
    t.model().setPage(WorkspacePage::settings);
    auto* settings = qobject_cast<SettingsWorkspace*>(t.root().page());
    ASSERT_NE(settings, nullptr);
    auto* page = qobject_cast<AppearanceSettings*>(settings->detail());
    ASSERT_NE(page, nullptr);
    AppearanceButton* button = t.root().tabs()->appearanceButton();
    button->open();
    // The popover and the settings page are both live at once, so each click below checks the
    // other view without reopening anything.
    AppearancePanelContent* popover = button->popover()->panel()->content();

    QTest::mouseClick(popover->dot(Skin::turquoise), Qt::LeftButton);
    EXPECT_TRUE(page->tile(Skin::turquoise)->isChecked());
    EXPECT_EQ(page->tile(Skin::turquoise)->subtitle(), "Selected");
    EXPECT_FALSE(page->tile(Skin::green)->isChecked());
    QTest::mouseClick(popover->chooser()->segment(AppearanceMode::dark), Qt::LeftButton);
    EXPECT_EQ(page->chooser()->selection(), AppearanceMode::dark);

    // A change on the page must likewise show in the popover without reopening it.
    QTest::mouseClick(page->tile(Skin::bordeaux), Qt::LeftButton);
    EXPECT_TRUE(popover->dot(Skin::bordeaux)->isChecked());
    EXPECT_FALSE(popover->dot(Skin::turquoise)->isChecked());
    QTest::mouseClick(page->iconSwitch(), Qt::LeftButton);
    EXPECT_FALSE(popover->iconSwitch()->isChecked());
    QTest::mouseClick(page->chooser()->segment(AppearanceMode::light), Qt::LeftButton);
    EXPECT_EQ(popover->chooser()->selection(), AppearanceMode::light);
    // Clicking on the page leaves the popover open.
    EXPECT_TRUE(button->isOpen());
    button->closePopover();
}

TEST(AppearanceSettings, PicturesInEverySkinLightAndDark) {
    SkinStoreGuard guard;
    fs::create_directories(testOutputFolder() / "screenshots-appearance");
    TestApp t;
    t.model().setSettingsCategory(SettingsCategory::appearance);
    t.model().setPage(WorkspacePage::settings);
    ASSERT_TRUE(t.showAt(QSize(1120, 800)));
    for (Skin skin : allCases<Skin>()) {
        for (const bool dark : {false, true}) {
            // Each skin is shown in light and dark in turn before the window is grabbed.
            SkinStoreGuard::show(skin, dark);
            // The file name uses the skin's raw value with a light or dark suffix, so each picture
            // gets its own file.
            const std::string name = "screenshots-appearance/settings-appearance-" +
                                     std::string(rawValue(skin)) + (dark ? "-dark" : "-light");
            EXPECT_TRUE(fs::exists(grabTo(&t.window(), name))) << name;
        }
    }
}

} // namespace
