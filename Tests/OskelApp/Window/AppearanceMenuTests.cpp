// The Appearance button and its popover: what each control stores and applies, opening and closing,
// focus, the colours it draws, its widths, and pictures in every skin, light and dark.

#include "AppTestEnvironment.hpp"
#include "Cache/Paths.hpp"
#include "Look/LightDarkChooser.hpp"
#include "Settings/SettingsBlocks.hpp"
#include "SkinTestSupport.hpp"
#include "StoredModel.hpp"
#include "Window/AppearanceMenu.hpp"
#include "Window/SectionTabs.hpp"
#include "WindowFixture.hpp"

#include <QAccessible>
#include <QEnterEvent>
#include <QTest>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// A shown window holding one Appearance button over a model of its own.
struct ButtonHost {
    // Declared before the model so it is built first: the model's initialiser calls makeModel on
    // it, and reversing the two would run that call on a Storage not yet constructed.
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    // Members are destroyed in reverse order, so the window, and the button it owns, go before the
    // model the button was made over.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    // Owned by the window as its Qt parent; set in the constructor, never null after it.
    AppearanceButton* button;

    ButtonHost() {
        window->resize(500, 300);
        // The layout puts the button in the top-right corner and the stretch fills the rest,
        // leaving an empty area below that tests click as "outside".
        auto* column = new QVBoxLayout(window.get());
        button = new AppearanceButton(*model, window.get());
        column->addWidget(button, 0, Qt::AlignTop | Qt::AlignRight);
        column->addStretch(1);
        window->show();
        // Waits until the native window is exposed, so clicks sent through windowHandle() reach a
        // window on screen rather than one still being mapped.
        waitFor([this] { return window->windowHandle() && window->windowHandle()->isExposed(); });
    }
    AppearancePanelContent* content() const {
        // Null while no popover exists, so callers open the button before using the result.
        return button->popover() ? button->popover()->panel()->content() : nullptr;
    }
    // A click as the window system delivers it, so an open popup sees it first.
    void systemClick(QPoint inWindow) const {
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, inWindow);
        // Lets the work the click queued (closing, deferred deletion, focus moves) run before the
        // caller checks the outcome.
        QApplication::processEvents();
    }
    // systemClick takes window coordinates, so the button's centre is mapped from its own frame
    // into the window's.
    QPoint buttonCentre() const { return button->mapTo(window.get(), button->rect().center()); }
};

// Sends the event straight to the widget, so hover state changes without moving the real pointer;
// the local point (5, 5) lies inside the button.
void enter(QWidget* widget) {
    QEnterEvent event(QPointF(5, 5), widget->mapToGlobal(QPointF(5, 5)), widget->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(widget, &event);
}

void leave(QWidget* widget) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(widget, &event);
}

// Each case sets a starting preference, clicks one control, then checks the stored preference, the
// saved defaults, the three counts and what every control shows.
TEST(AppearancePanel, EveryControlStoresOnlyItsFieldAndAnEqualChoiceNothing) {
    SkinStoreGuard guard;
    AppearancePanel panel([] {});
    panel.show();
    AppearancePanelContent* content = panel.content();
    enum class Control { skin, mode, icon };
    struct Case {
        const char* what;
        SkinPreference start;
        Control control;
        Skin skin;
        AppearanceMode mode;
        SkinPreference expected;
        // How many times each of the three counts must rise: 1 for a real change, 0 when the click
        // repeats the current choice, as with the turquoise dot clicked while turquoise is chosen.
        int applied;
    };
    const std::vector<Case> cases{
        {"another skin's dot",
         {Skin::green, AppearanceMode::dark, false},
         Control::skin,
         Skin::sky,
         {},
         {Skin::sky, AppearanceMode::dark, false},
         1},
        {"the current skin's dot",
         {Skin::turquoise, AppearanceMode::light, true},
         Control::skin,
         Skin::turquoise,
         {},
         {Skin::turquoise, AppearanceMode::light, true},
         0},
        {"another segment",
         {Skin::sky, AppearanceMode::dark, true},
         Control::mode,
         {},
         AppearanceMode::light,
         {Skin::sky, AppearanceMode::light, true},
         1},
        {"the selected segment",
         {Skin::wisteria, AppearanceMode::dark, false},
         Control::mode,
         {},
         AppearanceMode::dark,
         {Skin::wisteria, AppearanceMode::dark, false},
         0},
        {"the switch turned off",
         {Skin::bordeaux, AppearanceMode::light, true},
         Control::icon,
         {},
         {},
         {Skin::bordeaux, AppearanceMode::light, false},
         1},
        {"the switch turned on",
         {Skin::signature, AppearanceMode::dark, false},
         Control::icon,
         {},
         {},
         {Skin::signature, AppearanceMode::dark, true},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The start is chosen before the counts are made, so the counts checked below are meant to
        // reflect only the click.
        SkinStoreGuard::choose(c.start);
        SkinStoreCounts counts;
        QAbstractButton* control = nullptr;
        switch (c.control) {
        case Control::skin:
            control = content->dot(c.skin);
            break;
        case Control::mode:
            control = content->chooser()->segment(c.mode);
            break;
        case Control::icon:
            control = content->iconSwitch();
            break;
        }
        QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
        EXPECT_EQ(SkinStore::shared().preference(), c.expected);
        // Loading back from the store's defaults checks the choice was written, not only held in
        // memory.
        EXPECT_EQ(SkinPreference::load(SkinStore::shared().defaults()), c.expected);
        // All three counts must equal the same number in every case, so a click on a skin dot is
        // expected to raise the appearance and icon counts as well.
        EXPECT_EQ(counts.changed, c.applied);
        EXPECT_EQ(counts.appearance, c.applied);
        EXPECT_EQ(counts.icon, c.applied);
        // The controls show the store's choice.
        for (SkinDot* dot : content->dots())
            EXPECT_EQ(dot->isChecked(), dot->skin() == c.expected.skin);
        // The mode chooser must follow the store too: both its selection and the checked state of
        // the matching segment.
        EXPECT_EQ(content->chooser()->selection(), c.expected.appearance);
        EXPECT_TRUE(content->chooser()->segment(c.expected.appearance)->isChecked());
        EXPECT_EQ(content->iconSwitch()->isChecked(), c.expected.iconFollowsSkin);
    }
}

TEST(AppearancePanel, ShowingOneWritesNothing) {
    SkinStoreGuard guard;
    SkinStoreGuard::choose({Skin::sky, AppearanceMode::dark, false});
    SkinStoreCounts counts;
    AppearancePanel panel([] {});
    panel.show();
    QApplication::processEvents();
    // The sum of the three counts must be zero, so no single kind of notification may fire when
    // the panel is only shown.
    EXPECT_EQ(counts.changed + counts.appearance + counts.icon, 0);
    EXPECT_TRUE(panel.content()->dot(Skin::sky)->isChecked());
    EXPECT_FALSE(panel.content()->iconSwitch()->isChecked());
}

// Return chooses a dot, and Space chooses a segment and flips the switch; the switch starts on, so
// one Space leaves it off.
TEST(AppearancePanel, ReturnAndSpaceChooseFromTheKeyboard) {
    SkinStoreGuard guard;
    SkinStoreGuard::choose({Skin::green, AppearanceMode::light, true});
    AppearancePanel panel([] {});
    panel.show();
    QTest::keyClick(panel.content()->dot(Skin::bordeaux), Qt::Key_Return);
    EXPECT_EQ(SkinStore::shared().preference().skin, Skin::bordeaux);
    QTest::keyClick(panel.content()->chooser()->segment(AppearanceMode::dark), Qt::Key_Space);
    EXPECT_EQ(SkinStore::shared().preference().appearance, AppearanceMode::dark);
    QTest::keyClick(panel.content()->iconSwitch(), Qt::Key_Space);
    EXPECT_FALSE(SkinStore::shared().preference().iconFollowsSkin);
}

TEST(AppearanceButton, MoreSettingsShowsTheAppearanceCategoryWritingOnlyWhatDiffers) {
    struct Case {
        const char* what;
        WorkspacePage page;
        SettingsCategory category;
        // Expected notifications of the page and of the settings category; both are 0 when the
        // model already shows Settings, Appearance, so only a value that differs is written.
        int pageNotes;
        int categoryNotes;
    };
    const std::vector<Case> cases{
        {"from Enhance", WorkspacePage::enhance, SettingsCategory::general, 1, 1},
        {"from Settings, General", WorkspacePage::settings, SettingsCategory::general, 0, 1},
        {"from Settings, Appearance", WorkspacePage::settings, SettingsCategory::appearance, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ButtonHost host;
        host.model->setPage(c.page);
        host.model->setSettingsCategory(c.category);
        host.button->open();
        ASSERT_TRUE(host.button->isOpen());
        // Made after the page and category are set and the popover is open, so it counts only what
        // the More settings click writes.
        Notifications notes(*host.model);
        QAbstractButton* more = host.content()->moreSettings();
        EXPECT_EQ(more->text(), "More settings…");
        QTest::mouseClick(more, Qt::LeftButton, {}, more->rect().center());
        // Choosing More settings also closes the popover.
        EXPECT_FALSE(host.button->isOpen());
        EXPECT_EQ(host.model->page(), WorkspacePage::settings);
        EXPECT_EQ(host.model->settingsCategory(), SettingsCategory::appearance);
        EXPECT_EQ(notes.count(OskelModel::Prop::page), c.pageNotes);
        EXPECT_EQ(notes.count(OskelModel::Prop::settingsCategory), c.categoryNotes);
        // Lets the closed popover's queued work finish before this case's host is destroyed and
        // the next one built.
        QApplication::processEvents();
    }
}

TEST(AppearanceButton, OpensAndASecondClickOnlyCloses) {
    ButtonHost host;
    EXPECT_EQ(host.button->toolTip(), "Skins, light and dark, and the app icon");
    host.systemClick(host.buttonCentre());
    ASSERT_TRUE(host.button->isOpen());
    AppearancePopover* popover = host.button->popover();
    EXPECT_TRUE(popover->isVisible());
    // As a Qt::Popup it receives clicks outside itself first and closes on them.
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::Popup));
    EXPECT_EQ(popover->panel()->width(), AppearancePanel::panelWidth);
    // Below the button, trailing edges together.
    const QRect button(host.button->mapToGlobal(QPoint(0, 0)), host.button->size());
    // The popover sits at or below the button's bottom edge, with its right edge level with the
    // button's.
    EXPECT_GE(popover->geometry().top(), button.bottom());
    EXPECT_EQ(popover->geometry().right(), button.right());
    // Focus starts on the first dot; Tab goes on through the popover.
    EXPECT_EQ(popover->focusWidget(), host.content()->dots().front());
    QTest::keyClick(host.content()->dots().front(), Qt::Key_Tab);
    EXPECT_EQ(popover->focusWidget(), host.content()->dots()[1]);

    // Tracks the popover so its deletion can be observed; a QPointer becomes null once the object
    // is destroyed.
    QPointer<AppearancePopover> gone(popover);
    // The popup receives this click first and closes, so the same click must not reach the button
    // and reopen it.
    host.systemClick(host.buttonCentre());
    EXPECT_FALSE(host.button->isOpen());
    EXPECT_TRUE(waitFor([&] { return gone.isNull(); }));
    QApplication::processEvents();
    // Checked again after the events of the close have run, so a late reopen would be caught.
    EXPECT_FALSE(host.button->isOpen());
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    // Opened by a click, it leaves no focus on the button, where Space would open it again.
    EXPECT_NE(host.window->focusWidget(), host.button);
    // And the next click opens it again, anew.
    host.systemClick(host.buttonCentre());
    EXPECT_TRUE(host.button->isOpen());
    // Closed before the host goes, so no popup outlives the test.
    host.button->closePopover();
}

// Opened from the keyboard, it gives the focus back to the button.
TEST(AppearanceButton, AClickOutsideOrEscapeClosesWithFocusBackOnTheButton) {
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "a click outside");
        ButtonHost host;
        // Focusing with a Tab reason, then pressing Return, opens the popover as from the
        // keyboard; the focus should return to the button afterwards.
        host.button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(host.button, Qt::Key_Return);
        ASSERT_TRUE(host.button->isOpen());
        if (escape)
            QTest::keyClick(host.content()->dots().front(), Qt::Key_Escape);
        else
            host.systemClick(QPoint(10, host.window->height() - 10));
        EXPECT_FALSE(host.button->isOpen());
        EXPECT_EQ(host.window->focusWidget(), host.button);
        QApplication::processEvents();
    }
}

// Three choices are made in a row; the popover must be the same object throughout and be drawn in
// the bordeaux dark palette.
TEST(AppearanceButton, StaysOpenThroughEveryChoiceAndRedrawsInTheNewSkin) {
    SkinStoreGuard guard;
    SkinStoreGuard::choose({Skin::green, AppearanceMode::light, true});
    ButtonHost host;
    host.button->open();
    AppearancePopover* popover = host.button->popover();
    AppearancePanelContent* content = host.content();
    QTest::mouseClick(content->dot(Skin::bordeaux), Qt::LeftButton);
    QTest::mouseClick(content->chooser()->segment(AppearanceMode::dark), Qt::LeftButton);
    // The switch started on, so this click turns iconFollowsSkin off.
    QTest::mouseClick(content->iconSwitch(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(SkinStore::shared().preference(),
              (SkinPreference{Skin::bordeaux, AppearanceMode::dark, false}));
    // The same pointer shows the popover was kept, not rebuilt, through the changes.
    ASSERT_EQ(host.button->popover(), popover);
    EXPECT_TRUE(popover->isVisible());
    const QImage picture = popover->grab().toImage();
    const SkinPalette& colours = palette(Skin::bordeaux, true);
    // The pixel at (4, 4), near the popover's corner, must be the skin's window colour.
    EXPECT_TRUE(near(pixel(picture, {4, 4}), rgb(colours.window))) << describe(pixel(picture, {4, 4}));
    // The chosen dot's disc in the dark accent.
    SkinDot* dot = content->dot(Skin::bordeaux);
    const QPoint disc = dot->mapTo(popover, dot->discCenter().toPoint());
    EXPECT_TRUE(near(pixel(picture, disc), rgb(colours.accent))) << describe(pixel(picture, disc));
    host.button->closePopover();
}

TEST(AppearanceButton, HoverFillsUntilLeftUnlessOpen) {
    SkinStoreGuard guard;
    SkinStoreGuard::choose({Skin::sky, AppearanceMode::light, true});
    ButtonHost host;
    AppearanceButton* button = host.button;
    // A point 4 px from the button's left edge at half its height, where the hover fill shows and
    // no glyph is drawn.
    const QPoint probe(4, button->height() / 2);
    const QColor background = button->palette().color(QPalette::Window);
    // The expected hover fill: the window colour blended 12% toward the sky light accent.
    const QColor fill = blend(background, rgb(palette(Skin::sky, false).accent), 0.12);
    auto shown = [&] { return pixel(button->grab().toImage(), probe); };
    EXPECT_TRUE(near(shown(), background, 2)) << describe(shown());
    enter(button);
    EXPECT_TRUE(button->isHovered());
    EXPECT_TRUE(near(shown(), fill, 2)) << describe(shown());
    leave(button);
    EXPECT_TRUE(near(shown(), background, 2)) << describe(shown());
    button->open();
    enter(button);
    leave(button);
    // While the popover is open, leaving the button keeps the fill.
    EXPECT_TRUE(near(shown(), fill, 2)) << describe(shown());
    button->closePopover();
    // Closing brings back the plain background even though the pointer left earlier.
    EXPECT_TRUE(near(shown(), background, 2)) << describe(shown());
}

TEST(AppearancePanel, DotsShowTheAccentsOfThePanelsOwnLightOrDark) {
    SkinStoreGuard guard;
    for (const bool dark : {false, true}) {
        // Turquoise is chosen in each mode, so exactly that dot must be checked while every dot
        // shows its accent for that mode.
        SkinStoreGuard::choose({Skin::turquoise, dark ? AppearanceMode::dark : AppearanceMode::light, true});
        AppearancePanel panel([] {});
        panel.show();
        QApplication::processEvents();
        for (SkinDot* dot : panel.content()->dots()) {
            SCOPED_TRACE(std::string(displayName(dot->skin())) + (dark ? " dark" : " light"));
            const QColor accent = rgb(palette(dot->skin(), dark).accent);
            EXPECT_EQ(dot->color(), accent);
            const QImage picture = dot->grab().toImage();
            const QColor background = dot->palette().color(QPalette::Window);
            // The dot's centre column, where the ring, the gap and the disc are probed one above
            // another.
            const int x = dot->width() / 2;
            EXPECT_TRUE(near(pixel(picture, dot->discCenter().toPoint()), accent));
            // The ring (rows 0 and 1 of the 36 px circle) only on the chosen dot, a 1 px gap (row 2)
            // of the background before the disc.
            EXPECT_TRUE(near(pixel(picture, {x, 1}), dot->isChecked() ? accent : background, 10))
                << describe(pixel(picture, {x, 1}));
            EXPECT_TRUE(near(pixel(picture, {x, 2}), background, 12)) << describe(pixel(picture, {x, 2}));
            // Row 4 is inside the disc, which is drawn in the accent whether or not the dot is
            // chosen.
            EXPECT_TRUE(near(pixel(picture, {x, 4}), accent, 10));
            EXPECT_EQ(dot->isChecked(), dot->skin() == Skin::turquoise);
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(dot);
            ASSERT_NE(face, nullptr);
            // Screen readers must get the skin's display name and the dot's checked state.
            EXPECT_EQ(face->text(QAccessible::Name).toStdString(), displayName(dot->skin()));
            EXPECT_EQ(face->state().checked, dot->isChecked());
        }
    }
}

TEST(LightDarkChooser, KeepsNoStateAndReadsAsOneGroupOfRadioButtons) {
    std::vector<AppearanceMode> asked;
    // The callback records each mode asked for, without changing the chooser.
    LightDarkChooser chooser([&](AppearanceMode mode) { asked.push_back(mode); });
    chooser.setSelection(AppearanceMode::light);
    chooser.resize(280, chooser.sizeHint().height());
    chooser.show();
    QTest::mouseClick(chooser.segment(AppearanceMode::dark), Qt::LeftButton);
    EXPECT_EQ(asked, std::vector<AppearanceMode>{AppearanceMode::dark});
    // After the click the chooser still shows light: it only reports the request, and its owner
    // has to call setSelection to move it.
    EXPECT_EQ(chooser.selection(), AppearanceMode::light);
    EXPECT_TRUE(chooser.segment(AppearanceMode::light)->isChecked());
    EXPECT_FALSE(chooser.segment(AppearanceMode::dark)->isChecked());
    EXPECT_EQ(chooser.segment(AppearanceMode::followMac)->text(), "Follow system");

    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(&chooser);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name), "Light and dark");
    // Three radio children in the order Follow system, Light, Dark, of which exactly one is
    // checked.
    ASSERT_EQ(group->childCount(), 3);
    const std::vector<QString> names{"Follow system", "Light", "Dark"};
    int checked = 0;
    for (int i = 0; i < 3; ++i) {
        QAccessibleInterface* child = group->child(i);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->role(), QAccessible::RadioButton);
        EXPECT_EQ(child->text(QAccessible::Name), names[static_cast<std::size_t>(i)]);
        checked += child->state().checked ? 1 : 0;
    }
    EXPECT_EQ(checked, 1);
    // The second child, Light, matches the setSelection call made before the click.
    EXPECT_TRUE(group->child(1)->state().checked);
}

TEST(LightDarkChooser, TheSelectedSegmentSitsOnTheSurface) {
    SkinStoreGuard guard;
    for (const bool dark : {false, true}) {
        SkinStoreGuard::show(Skin::wisteria, dark);
        LightDarkChooser chooser([](AppearanceMode) {});
        // With dark selected, the dark segment must show the surface colour and the light one must
        // not.
        chooser.setSelection(AppearanceMode::dark);
        chooser.resize(280, chooser.sizeHint().height());
        chooser.show();
        const QImage picture = chooser.grab().toImage();
        const QColor surface = rgb(palette(Skin::wisteria, dark).surface);
        auto probe = [&](AppearanceMode mode) {
            const QWidget* segment = chooser.segment(mode);
            // Probes 4 px inside each segment's left edge at half height, mapped into the
            // chooser's picture.
            return pixel(picture, segment->mapTo(&chooser, QPoint(4, segment->height() / 2)));
        };
        EXPECT_TRUE(near(probe(AppearanceMode::dark), surface, 3)) << describe(probe(AppearanceMode::dark));
        EXPECT_FALSE(near(probe(AppearanceMode::light), surface, 3))
            << describe(probe(AppearanceMode::light));
    }
}

TEST(AppearanceWidths, PanelContentAndTabBarFitWithTheButtonInEverySkin) {
    SkinStoreGuard guard;
    Storage storage;
    auto model = storage.makeModel();
    for (Skin skin : allCases<Skin>()) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::string(displayName(skin)) + (dark ? " dark" : " light"));
            SkinStoreGuard::show(skin, dark);
            AppearancePanel panel([] {});
            // The content must fit inside the panel less its padding on both sides.
            EXPECT_LE(panel.content()->sizeHint().width(),
                      AppearancePanel::panelWidth - 2 * AppearancePanel::panelPadding);
            // Made anew for each skin and mode, so its size hint reflects the appearance just
            // shown.
            SectionTabs tabs(*model);
            ASSERT_NE(tabs.appearanceButton(), nullptr);
            EXPECT_LE(tabs.sizeHint().width() - 56, 704.5);
        }
    }
}

TEST(AppearanceButton, ClosingTheWindowOrAChangeWhileClosingLeavesNothingDangling) {
    SkinStoreGuard guard;
    SkinStoreGuard::choose({Skin::green, AppearanceMode::light, true});
    {
        ButtonHost host;
        host.button->open();
        QPointer<AppearancePopover> popover = host.button->popover();
        // The close schedules the popover's deletion; the skin update below comes before events
        // run.
        host.button->closePopover();
        // Its deletion is still pending when the skin changes.
        SkinStore::shared().update({Skin::sky, AppearanceMode::light, true});
        QApplication::processEvents();
        // The popover must still be destroyed, and the button must not report it open afterwards.
        EXPECT_TRUE(waitFor([&] { return popover.isNull(); }));
        EXPECT_FALSE(host.button->isOpen());
    }
    {
        TestApp t;
        ASSERT_TRUE(t.showAt(QSize(1120, 800)));
        AppearanceButton* button = t.root().tabs()->appearanceButton();
        button->open();
        ASSERT_TRUE(button->isOpen());
        // The window is closed and t.app reset while the popover is open; the skin update and
        // event processing then run with those gone, and the test needs them to finish without a
        // crash.
        t.window().close();
        t.app.reset();
        SkinStore::shared().update({Skin::wisteria, AppearanceMode::light, true});
        QApplication::processEvents();
    }
}

TEST(AppearancePanel, AReadOnlyPreferencesFolderStillAppliesEveryChoice) {
    SkinStoreGuard guard;
    SkinStoreGuard::choose({Skin::green, AppearanceMode::light, true});
    const fs::path folder = Paths::preferencesFile().parent_path();
    const fs::path aside = folder.string() + ".aside";
    // The real folder is moved aside and a plain file of the same name takes its place, so nothing
    // can be written under that path.
    fs::rename(folder, aside);
    std::ofstream(folder) << "not a folder";
    {
        AppearancePanel panel([] {});
        panel.show();
        QTest::mouseClick(panel.content()->dot(Skin::sky), Qt::LeftButton);
        QTest::mouseClick(panel.content()->chooser()->segment(AppearanceMode::dark), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(SkinStore::shared().preference(), (SkinPreference{Skin::sky, AppearanceMode::dark, true}));
        // The choice is still applied to the application: its highlight colour is the sky dark
        // accent.
        EXPECT_EQ(QApplication::palette().color(QPalette::Highlight), rgb(palette(Skin::sky, true).accent));
        EXPECT_EQ(SkinStore::shared().appliedDark(), true);
        // The file standing in the folder's place is still there.
        EXPECT_TRUE(fs::is_regular_file(folder));
    }
    // EXPECT checks do not return early, so the folder is always put back here.
    fs::remove(folder);
    fs::rename(aside, folder);
}

TEST(AppearancePopover, PicturesInEverySkinLightAndDark) {
    SkinStoreGuard guard;
    fs::create_directories(testOutputFolder() / "screenshots-appearance");
    ButtonHost host;
    for (Skin skin : allCases<Skin>()) {
        for (const bool dark : {false, true}) {
            SkinStoreGuard::show(skin, dark);
            // Reopened after each show, so every picture shows a popover made in that skin and
            // mode.
            host.button->open();
            QApplication::processEvents();
            const std::string name =
                "screenshots-appearance/popover-" + std::string(rawValue(skin)) + (dark ? "-dark" : "-light");
            EXPECT_TRUE(fs::exists(grabTo(host.button->popover(), name))) << name;
            host.button->closePopover();
            // Lets the closed popover's queued work finish before the next one opens.
            QApplication::processEvents();
        }
    }
}

} // namespace
