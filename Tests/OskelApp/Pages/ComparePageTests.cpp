// The Compare page on a model of the test's own: the cleaned card by style, what is usable in each phase,
// the cards' arrangement by width, the preview and the ways back to Enhance.

#include "BlindTestDoubles.hpp"
#include "Look/AmbientVoiceWave.hpp"
#include "Look/BusySpinner.hpp"
#include "Look/Palette.hpp"
#include "Look/SystemColorScheme.hpp"
#include "Pages/ComparePage.hpp"
#include "Sound/PlayerControls.hpp"
#include "WindowFixture.hpp"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

// Always reports that the desktop asks for less motion. The fixture hands it to the page in place
// of the desktop's own reader.
class StillMotion final : public MotionReader {
public:
    bool reducesMotion() const override { return true; }
};

// Builds one CompareWorkspace on the blind rig's model inside a host widget. The rig's page is set
// to compare before the page is created. The host then gets the sky light palette, is sized, shown
// and waited on until exposed, so geometry checks run on a laid-out page.
struct ComparePageFixture {
    BlindRig rig;
    StillMotion motion;
    QWidget host;
    // Parented to host. The destructor still deletes it first, so it is gone before host and rig
    // are destroyed.
    CompareWorkspace* page;

    // The default width of 900 is above the side-by-side threshold the arrangement test expects
    // (466), so the cards start side by side.
    explicit ComparePageFixture(int width = 900) {
        rig->setPage(WorkspacePage::compare);
        page = new CompareWorkspace(rig.model(), &host, &motion);
        host.setPalette(Palette::qtPalette(Skin::sky, false));
        setWidth(width);
        host.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
    }
    ~ComparePageFixture() {
        // The blind-test card ends any test as it goes, while the model is still there.
        delete page;
    }
    // Resizes host and page together to width × 1000. It then processes events so the layouts have
    // settled before a test reads any geometry.
    void setWidth(int width) {
        host.resize(width, 1000);
        page->setGeometry(0, 0, width, 1000);
        QApplication::processEvents();
    }
    OskelModel& model() const { return rig.model(); }
    // Emits activated itself because QComboBox::setCurrentIndex alone does not emit activated,
    // which only follows user interaction. A failed ASSERT_GE returns from this helper only, not
    // from the calling test.
    void pick(const QString& style) const {
        QComboBox* picker = page->stylePicker();
        const int index = picker->findText(style);
        ASSERT_GE(index, 0) << style.toStdString();
        picker->setCurrentIndex(index);
        emit picker->activated(index);
    }
    // Starts a clean and waits up to longWait for the ready phase. Settling the rig afterwards
    // lets the cleaning jobs finish before the test continues.
    void clean() const {
        model().cleanAudio();
        EXPECT_TRUE(waitFor([&] { return model().phase().kind == Phase::Kind::ready; }, longWait));
        rig.settle();
    }
    // Shown on screen (within the page), not merely not hidden.
    bool shown(QWidget* w) const { return w->isVisibleTo(page); }
};

// Collects the picker's item texts in order, so the whole list can be compared with one
// QStringList.
QStringList items(QComboBox* picker) {
    QStringList out;
    for (int i = 0; i < picker->count(); ++i)
        out << picker->itemText(i);
    return out;
}

} // namespace

// While nothing has been picked, the picker, description and preview title follow whichever preset
// the settings match. The custom-only parts (summary, edit button, placeholder) stay hidden for a
// preset.
TEST(ComparePage, ShowsTheStyleOfTheCurrentSettingsUntilOneIsPicked) {
    struct Case {
        SoundSettings sound;
        const char* chosen;
        const char* description;
    };
    // Each case pairs a preset with the picker text and the description the page must show for it.
    const Case cases[] = {
        {SoundSettings::studio, "Studio", "More noise and room echo reduction."},
        {SoundSettings::natural, "Natural", "Light cleanup, with the voice sounding natural."},
        {SoundSettings::light, "Light touch", "A gentle cleanup that changes the voice the least."},
    };
    ComparePageFixture f;
    // One fixture for all cases: each setSound replaces the previous one, so the page must track
    // every change, not just the first.
    for (const Case& c : cases) {
        f.model().setSound(c.sound);
        EXPECT_EQ(f.page->stylePicker()->currentText(), c.chosen);
        EXPECT_EQ(f.page->descriptionText()->text(), c.description);
        EXPECT_EQ(f.page->previewButton()->text(), QString("Preview ") + c.chosen);
        EXPECT_TRUE(f.shown(f.page->previewButton()));
        EXPECT_FALSE(f.shown(f.page->summaryText())) << c.chosen;
        EXPECT_FALSE(f.shown(f.page->editButton())) << c.chosen;
        EXPECT_FALSE(f.shown(f.page->placeholder())) << c.chosen;
    }
    EXPECT_EQ(f.page->stylePicker()->accessibleName(), "Style");
}

// A pick is local to the page. It changes the picker, description and preview title, but writes no
// sound setting and sends no sound notification.
TEST(ComparePage, PickingAStyleChangesNoSetting) {
    ComparePageFixture f;
    f.model().setSound(SoundSettings::natural);
    // Created after setSound so only notifications caused by the pick are counted.
    Notifications n(f.model());
    f.pick("Light touch");
    EXPECT_EQ(f.page->chosen(), "Light touch");
    EXPECT_EQ(f.page->previewButton()->text(), "Preview Light touch");
    EXPECT_EQ(f.page->descriptionText()->text(), "A gentle cleanup that changes the voice the least.");
    EXPECT_EQ(n.count(OskelModel::Prop::sound), 0);
    EXPECT_EQ(f.model().sound(), SoundSettings::natural);
    // The pick holds against the settings changing underneath.
    f.model().setSound(SoundSettings::studio);
    EXPECT_EQ(f.page->stylePicker()->currentText(), "Light touch");
}

// Custom is checked first with no custom settings, then after they are stored, while Custom stays
// picked throughout.
TEST(ComparePage, CustomWithoutAndWithCustomSettings) {
    ComparePageFixture f;
    f.model().setSound(SoundSettings::natural);
    f.pick("Custom");
    ASSERT_TRUE(f.page->needsCustom());
    EXPECT_TRUE(f.shown(f.page->customNote()));
    EXPECT_EQ(f.page->customNote()->text(), "You haven't made custom settings yet.");
    EXPECT_TRUE(f.shown(f.page->placeholder()));
    // The placeholder takes a fixed 90 pixels in place of the cleaned wave.
    EXPECT_EQ(f.page->placeholder()->height(), 90);
    EXPECT_TRUE(f.shown(f.page->setUpCustomButton()));
    EXPECT_EQ(f.page->setUpCustomButton()->text(), "Set up Custom in Enhance");
    EXPECT_EQ(f.page->setUpCustomButton()->symbol(), "arrow.right");
    EXPECT_FALSE(f.shown(f.page->previewButton()));
    EXPECT_FALSE(f.shown(f.page->editButton()));
    EXPECT_FALSE(f.shown(f.page->cleanedWave()));

    // The values show the rounding in the summary: 12.5 → 13, 12.4 → 12, 0 → 0 and 99.5 → 100. The
    // level is labelled Balance.
    SoundSettings mine = SoundSettings::natural;
    mine.noise = 12.5;
    mine.echo = 12.4;
    mine.clarity = 0;
    mine.level = 99.5;
    // Storing custom settings while Custom is picked swaps the placeholder for the summary, edit
    // button and cleaned wave.
    f.model().setCustomSound(mine);
    EXPECT_FALSE(f.page->needsCustom());
    EXPECT_FALSE(f.shown(f.page->placeholder()));
    EXPECT_EQ(f.page->descriptionText()->text(), "Your settings from Enhance.");
    EXPECT_TRUE(f.shown(f.page->summaryText()));
    EXPECT_EQ(f.page->summaryText()->text(), "Noise 13% · Echo 12% · Clarity 0% · Balance 100%");
    EXPECT_EQ(f.page->previewButton()->text(), "Preview Custom");
    EXPECT_TRUE(f.shown(f.page->editButton()));
    EXPECT_TRUE(f.shown(f.page->cleanedWave()));
}

// When the current settings match no preset but equal the stored custom ones, Custom counts as the
// current style without any pick.
TEST(ComparePage, SettingsMatchingNoPresetShowTheCustomSummary) {
    ComparePageFixture f;
    SoundSettings own = SoundSettings::natural;
    // 61.5 makes the summary start with "Noise 62%", the half rounded up.
    own.noise = 61.5;
    f.model().setCustomSound(own);
    f.model().setSound(own);
    EXPECT_EQ(f.page->chosen(), "Custom");
    EXPECT_EQ(f.page->stylePicker()->currentText(), "Custom");
    EXPECT_EQ(f.page->summaryText()->text(), CompareWorkspace::summary(own));
    EXPECT_TRUE(f.page->summaryText()->text().startsWith("Noise 62% · Echo "));
}

// summary is static. Each case gives all four values the same number, so one string fills all four
// slots: 0.5 → 1 shows halves going up, and 99.49 → 99 shows just under a half going down.
TEST(ComparePage, TheSummaryRoundsHalvesAwayFromZero) {
    struct Case {
        double value;
        const char* shown;
    };
    for (const Case c :
         {Case{12.5, "13"}, Case{12.4, "12"}, Case{0.5, "1"}, Case{99.49, "99"}, Case{100, "100"}}) {
        SoundSettings s;
        s.noise = s.echo = s.clarity = s.level = c.value;
        const QString n = c.shown;
        EXPECT_EQ(CompareWorkspace::summary(s),
                  "Noise " + n + "% · Echo " + n + "% · Clarity " + n + "% · Balance " + n + "%")
            << c.value;
    }
}

// A fresh fixture for each flag. The second page is built after proInstalled is set, so it reads
// the flag at construction. Both lists must still be the same four styles in the same order.
TEST(ComparePage, EveryStyleIsOfferedWithOrWithoutPro) {
    for (const bool pro : {true, false}) {
        ComparePageFixture f;
        f.rig.state->proInstalled = pro;
        CompareWorkspace page(f.model(), nullptr, &f.motion);
        EXPECT_EQ(items(page.stylePicker()), (QStringList{"Natural", "Studio", "Light touch", "Custom"}))
            << pro;
    }
}

TEST(ComparePage, WhatIsShownAndUsableInEachPhase) {
    struct Case {
        const char* name;
        Phase phase;
        bool exporting;
        // A null hint means the player row replaces the hint.
        const char* hint; // none: the player row
        bool spinner;
        bool usable;
    };
    // Empty and original show a hint without the spinner; loading and cleaning show a hint with
    // the spinner. Ready shows the player. While exporting, the player still shows but listen and
    // preview are disabled.
    const Case cases[] = {
        {"empty", Phase::empty(), false, "Choose a recording in Enhance to compare versions.", false, false},
        {"loading", Phase::loading(), false, "Preparing your comparison…", true, false},
        {"original", Phase::original(), false,
         "Press Clean audio in Enhance, then compare the versions here.", false, false},
        {"cleaning", Phase::cleaning(0.4), false, "Preparing your comparison…", true, false},
        {"ready", Phase::ready(), false, nullptr, false, true},
        {"ready, exporting", Phase::ready(), true, nullptr, false, false},
    };
    ComparePageFixture f;
    // Custom settings exist from the start, so picking Custom in each round shows the edit button.
    SoundSettings own = SoundSettings::natural;
    own.noise = 3;
    f.model().setCustomSound(own);
    // The phases run in sequence on one page. processEvents lets the page react to each phase and
    // export change before it is checked.
    for (const Case& c : cases) {
        f.model().setPhase(c.phase);
        f.model().setIsExporting(c.exporting);
        QApplication::processEvents();
        EXPECT_EQ(f.shown(f.page->playerBox()), c.hint == nullptr) << c.name;
        EXPECT_EQ(f.shown(f.page->hintText()), c.hint != nullptr) << c.name;
        if (c.hint) {
            EXPECT_EQ(f.page->hintText()->text(), c.hint) << c.name;
        }
        EXPECT_EQ(f.shown(f.page->spinner()), c.spinner) << c.name;
        EXPECT_EQ(f.page->spinner()->isSpinning(), c.spinner) << c.name;
        EXPECT_EQ(f.page->listenButton()->isEnabled(), c.usable) << c.name;
        EXPECT_EQ(f.page->previewButton()->isEnabled(), c.usable) << c.name;
        // The ways to Enhance are always open.
        f.pick("Custom");
        EXPECT_TRUE(f.page->editButton()->isEnabled()) << c.name;
        f.model().setCustomSound(std::nullopt);
        EXPECT_TRUE(f.page->setUpCustomButton()->isEnabled()) << c.name;
        f.model().setCustomSound(own);
    }
    // Ends the last case's export state before the fixture is torn down.
    f.model().setIsExporting(false);
}

// Side by side at 466 and above, stacked at 465 and below. The final 466 checks the return from
// stacked to side by side on the same page.
TEST(ComparePage, StacksTheCardsBelowTheWidthOfBothSideBySide) {
    struct Case {
        int width;
        bool sideBySide;
    };
    ComparePageFixture f;
    for (const Case c :
         {Case{900, true}, Case{466, true}, Case{465, false}, Case{300, false}, Case{466, true}}) {
        f.setWidth(c.width);
        CompareCards* cards = f.page->cards();
        // The cards must fill the page width, so the later width checks can compare against the
        // case width.
        ASSERT_EQ(cards->width(), c.width);
        QWidget* original = f.page->originalCard();
        QWidget* cleaned = f.page->cleanedCard();
        EXPECT_EQ(cards->isSideBySide(), c.sideBySide) << c.width;
        if (c.sideBySide) {
            EXPECT_EQ(original->y(), cleaned->y()) << c.width;
            // The cleaned card starts one spacing past the original card's right edge, with both
            // on the same row.
            EXPECT_EQ(cleaned->x(), original->width() + CompareCards::spacing) << c.width;
            EXPECT_GE(original->width(), CompareCards::cardMinimum) << c.width;
            EXPECT_GE(cleaned->width(), CompareCards::cardMinimum) << c.width;
        } else {
            // The original first, the cleaned card under it, both the whole width.
            EXPECT_EQ(cleaned->y(), original->height() + CompareCards::spacing) << c.width;
            EXPECT_EQ(original->width(), c.width) << c.width;
            EXPECT_EQ(cleaned->width(), c.width) << c.width;
        }
        // Nothing under the cards overlaps them.
        EXPECT_GE(f.page->hintText()->y(),
                  cards->y() + std::max(original->geometry().bottom(), cleaned->geometry().bottom()))
            << c.width;
    }
}

// Both buttons lead to Enhance. The first click writes the page, a second click while already on
// Enhance writes nothing, so exactly one page notification is sent.
TEST(ComparePage, EachWayToEnhanceSetsThePageOnce) {
    ComparePageFixture f;
    // Picked once. The custom settings then alternate between none (set-up button shown) and
    // studio (edit button shown).
    f.pick("Custom");
    struct Case {
        const char* name;
        bool custom;
    };
    for (const Case c : {Case{"set up", false}, Case{"edit", true}}) {
        f.model().setCustomSound(c.custom ? std::optional(SoundSettings::studio) : std::nullopt);
        QPushButton* button = c.custom ? f.page->editButton() : f.page->setUpCustomButton();
        ASSERT_TRUE(f.shown(button)) << c.name;
        // The previous round's click left the model on Enhance, so the page is reset to Compare
        // before counting starts.
        f.model().setPage(WorkspacePage::compare);
        Notifications n(f.model());
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(f.model().page(), WorkspacePage::enhance) << c.name;
        // Already on Enhance: nothing is written.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(n.count(OskelModel::Prop::page), 1) << c.name;
    }
}

// Listen to original sets the before mode. Preview writes the picked style as the sound, then the
// after mode, then starts a new cleaning. The rig's last render uses the light settings.
TEST(ComparePage, ListenToOriginalAndPreviewAskTheModelInOrder) {
    ComparePageFixture f;
    f.model().setSound(SoundSettings::natural);
    // Cleaning first reaches the ready phase, the only phase in which listen and preview are
    // enabled.
    f.clean();
    f.pick("Light touch");

    Notifications n(f.model());
    QTest::mouseClick(f.page->listenButton(), Qt::LeftButton);
    EXPECT_EQ(f.model().listenMode(), ListenMode::before);
    ASSERT_EQ(n.count(OskelModel::Prop::listenMode), 1);

    // Cleared so the order checked below comes from the preview click alone.
    n.props.clear();
    QTest::mouseClick(f.page->previewButton(), Qt::LeftButton);
    // The style first, then the cleaned sound, then the new preview.
    auto first = [&](OskelModel::Prop p) {
        return std::find(n.props.begin(), n.props.end(), static_cast<int>(p)) - n.props.begin();
    };
    const auto sound = first(OskelModel::Prop::sound), mode = first(OskelModel::Prop::listenMode),
               phase = first(OskelModel::Prop::phase);
    // Requiring phase to be found, together with sound < mode < phase, requires that all three
    // were sent.
    ASSERT_LT(phase, static_cast<long>(n.props.size()));
    EXPECT_LT(sound, mode);
    EXPECT_LT(mode, phase);
    EXPECT_EQ(f.model().sound(), SoundSettings::light);
    EXPECT_EQ(f.model().listenMode(), ListenMode::after);
    // Preview starts a new clean, so the test waits for ready again before reading the renders.
    EXPECT_TRUE(waitFor([&] { return f.model().phase().kind == Phase::Kind::ready; }, longWait));
    f.rig.settle();
    {
        // The rig's render record is read under the state's mutex.
        std::lock_guard lock(f.rig.state->m);
        ASSERT_FALSE(f.rig.state->rendered.empty());
        EXPECT_EQ(f.rig.state->rendered.back(), SoundSettings::light);
    }
    // The page now shows the style in use, still the one picked.
    EXPECT_EQ(f.page->chosen(), "Light touch");
}

// In the full app, the Compare page is built anew each time it shows. A pick of Natural is lost
// after visiting Engines, and chosen falls back to the style of the current settings, Studio.
TEST(ComparePage, ThePickedStyleStartsEmptyOnEveryShowing) {
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    t.model().setSound(SoundSettings::studio);
    t.model().setPage(WorkspacePage::compare);
    QApplication::processEvents();
    auto* page = qobject_cast<CompareWorkspace*>(t.root().page());
    ASSERT_NE(page, nullptr);
    const int index = page->stylePicker()->findText("Natural");
    emit page->stylePicker()->activated(index);
    EXPECT_EQ(page->chosen(), "Natural");
    t.model().setPage(WorkspacePage::engines);
    t.model().setPage(WorkspacePage::compare);
    QApplication::processEvents();
    // The pointer is fetched again because the root now holds a page built for the new showing.
    page = qobject_cast<CompareWorkspace*>(t.root().page());
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->style().isEmpty());
    EXPECT_EQ(page->chosen(), "Studio");
}

// The waves move only if the real desktop does not ask for less motion. Hiding the window stops
// both waves either way.
TEST(ComparePage, AHiddenPageStopsItsWaves) {
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    t.model().setPage(WorkspacePage::compare);
    QApplication::processEvents();
    auto* page = qobject_cast<CompareWorkspace*>(t.root().page());
    ASSERT_NE(page, nullptr);
    // Moving unless this desktop asks for less motion.
    const bool moves = !PortalReducedMotion::shared().reducesMotion();
    EXPECT_EQ(page->originalWave()->isMoving(), moves);
    EXPECT_EQ(page->cleanedWave()->isMoving(), moves);
    // Kept before hiding, so the same wave object is checked after the hide.
    AmbientVoiceWave* wave = page->originalWave();
    t.window().hide();
    EXPECT_FALSE(wave->isMoving());
    EXPECT_FALSE(page->cleanedWave()->isMoving());
}
