// The Audio engines page: cards for what this computer runs, the choice, the subtitle and the notes.

#include "Look/Symbols.hpp"
#include "Look/WorkspaceHeading.hpp"
#include "Pages/EnginesPage.hpp"
#include "StoredModel.hpp"
#include "WindowFixture.hpp"

#include <QApplication>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

using enum CleanupEngine;

// Whether the Pro engine and WebRTC voice isolation are reported as available.
struct Availability {
    bool pro, webrtc;
};

// A stored model whose engines are available as given; the flags may change between pages.
struct EnginesFixture {
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    // Shared and captured by value in the service lambdas, so changing the flags later changes
    // what the services report.
    std::shared_ptr<Availability> available;

    explicit EnginesFixture(Availability a = {true, true}) : available(std::make_shared<Availability>(a)) {
        model->services.proAvailable = [available = available] { return available->pro; };
        model->services.voiceIsolationAvailable = [available = available] { return available->webrtc; };
    }
    // Copies the current sound and changes only its engine, so every other setting is kept.
    void useEngine(CleanupEngine engine) const {
        SoundSettings sound = model->sound();
        sound.engine = engine;
        model->setSound(sound);
    }
};

// The button titles of the three cards, "-" where a card has none.
std::vector<QString> buttonTitles(const EngineWorkspace& page) {
    std::vector<QString> out;
    for (EngineCard* card : page.cards())
        out.push_back(card->button() ? card->button()->text() : QStringLiteral("-"));
    return out;
}

// none matches the "-" that buttonTitles gives a card without a button.
const QString selected = QStringLiteral("Selected"), use = QStringLiteral("Use this engine"), none = "-";

} // namespace

// The subtitle says three engines when Pro is available and two otherwise, whatever WebRTC
// reports. Pro and WebRTC cards show a button when available, else an 11-pixel trailing text.
// Clean always has a button.
TEST(EnginesPage, TheCardsFollowWhatThisComputerCanRun) {
    struct Case {
        const char* name;
        Availability available;
        const char* subtitleStart;
        const char* proTrailing;   // nullptr: a button
        const char* appleTrailing; // nullptr: a button
    };
    const Case cases[] = {
        {"everything", {true, true}, "Three on-device engines", nullptr, nullptr},
        {"no WebRTC", {true, false}, "Three on-device engines", nullptr, "Not available on this computer"},
        {"no Pro", {false, true}, "Two on-device engines", "Not installed on this computer", nullptr},
        {"neither",
         {false, false},
         "Two on-device engines",
         "Not installed on this computer",
         "Not available on this computer"},
    };
    for (const Case& c : cases) {
        // Labels every failure below with the case name.
        SCOPED_TRACE(c.name);
        EnginesFixture f(c.available);
        EngineWorkspace page(*f.model);
        EXPECT_EQ(page.heading()->title(), "How audio cleanup works");
        EXPECT_EQ(
            page.heading()->subtitle(),
            QString::fromUtf8(c.subtitleStart) +
                " for clearer speech. Pick one here or on Enhance. Not sure which suits a recording? Try "
                "the blind test on Compare.");

        // Always all three, in order, with their texts.
        ASSERT_EQ(page.cards()[0]->engine(), clean);
        ASSERT_EQ(page.cards()[1]->engine(), pro);
        ASSERT_EQ(page.cards()[2]->engine(), apple);
        EXPECT_EQ(page.card(clean)->titleLine()->text(),
                  QString::fromUtf8("Vantor Clean \u00B7 Fastest, everyday cleanup"));
        EXPECT_EQ(page.card(pro)->titleLine()->text(), QString::fromUtf8("Vantor Pro \u00B7 Best quality"));
        EXPECT_EQ(page.card(apple)->titleLine()->text(),
                  QString::fromUtf8("WebRTC Noise Suppression \u00B7 Built into Vantor"));
        EXPECT_EQ(page.card(clean)->description()->text(),
                  "Reduces steady background noise while keeping speech clear.");
        EXPECT_EQ(
            page.card(pro)->description()->text(),
            "Vantor Pro is recommended for most recordings. It's the strongest all-round engine and only "
            "takes a little longer than Vantor Clean.");
        EXPECT_EQ(
            page.card(apple)->description()->text(),
            "WebRTC's own noise suppression, the same idea as the noise filter in video calls, run over the "
            "whole recording.");
        ASSERT_NE(page.card(clean)->note(), nullptr);
        ASSERT_NE(page.card(apple)->note(), nullptr);
        EXPECT_EQ(page.card(pro)->note(), nullptr);
        EXPECT_EQ(page.card(clean)->note()->text(), "Good for fan noise, hum, and light hiss.");
        EXPECT_EQ(page.card(apple)->note()->text(),
                  "Nothing to download. Open-source, from the WebRTC project.");

        // Only an installed Pro is recommended; Clean always has its button.
        EXPECT_EQ(page.card(pro)->badge() != nullptr, c.available.pro);
        if (page.card(pro)->badge()) {
            EXPECT_EQ(page.card(pro)->badge()->text(), "Recommended");
        }
        EXPECT_EQ(page.card(clean)->badge(), nullptr);
        EXPECT_EQ(page.card(apple)->badge(), nullptr);
        ASSERT_NE(page.card(clean)->button(), nullptr);
        EXPECT_EQ(page.card(clean)->unavailable(), nullptr);
        for (const auto& [engine, trailing] :
             {std::pair{pro, c.proTrailing}, std::pair{apple, c.appleTrailing}}) {
            EngineCard* card = page.card(engine);
            EXPECT_EQ(card->button() == nullptr, trailing != nullptr) << title(engine);
            if (trailing) {
                ASSERT_NE(card->unavailable(), nullptr);
                EXPECT_EQ(card->unavailable()->text(), trailing);
                EXPECT_EQ(card->unavailable()->font().pixelSize(), 11);
            }
        }
    }
}

// The selected title follows an engine change made after the page was built and is disabled. An
// engine that cannot run shows no button even when it is current, and then no card says Selected.
TEST(EnginesPage, SelectedFollowsTheEngineChangedElsewhereAndNeverMarksOneThatCannotRun) {
    struct Case {
        const char* name;
        Availability available;
        CleanupEngine engine;
        std::vector<QString> titles;
    };
    const Case cases[] = {
        {"clean", {true, true}, clean, {selected, use, use}},
        {"pro", {true, true}, pro, {use, selected, use}},
        {"webrtc", {true, true}, apple, {use, use, selected}},
        {"webrtc where it can't run", {true, false}, apple, {use, use, none}},
        {"pro where it isn't installed", {false, true}, pro, {use, none, use}},
        {"clean with neither", {false, false}, clean, {selected, none, none}},
    };
    for (const Case& c : cases) {
        EnginesFixture f(c.available);
        EngineWorkspace page(*f.model);
        // Changed elsewhere (the Enhance picker, a blind-test version) after the page was built.
        f.useEngine(c.engine == clean ? pro : clean);
        f.useEngine(c.engine);
        EXPECT_EQ(buttonTitles(page), c.titles) << c.name;
        for (EngineCard* card : page.cards())
            if (card->button() && card->button()->text() == selected) {
                EXPECT_FALSE(card->button()->isEnabled()) << c.name;
            }
    }
}

// Pro and WebRTC buttons work in empty, original and ready. They are disabled while loading,
// cleaning or exporting. Clean is selected in the default settings here, so its button is always
// disabled.
TEST(EnginesPage, ButtonsWorkWhenIdleAndWaitWhileLoadingCleaningOrExporting) {
    struct Case {
        const char* name;
        Phase phase;
        bool exporting;
        bool enabled;
    };
    const Case cases[] = {{"empty", Phase::empty(), false, true},
                          {"original", Phase::original(), false, true},
                          {"ready", Phase::ready(), false, true},
                          {"loading", Phase::loading(), false, false},
                          {"cleaning", Phase::cleaning(0), false, false},
                          {"cleaning late", Phase::cleaning(0.99), false, false},
                          {"exporting", Phase::original(), true, false}};
    EnginesFixture f;
    EngineWorkspace page(*f.model);
    for (const Case& c : cases) {
        f.model->setPhase(c.phase);
        f.model->setIsExporting(c.exporting);
        EXPECT_EQ(page.card(pro)->button()->isEnabled(), c.enabled) << c.name;
        EXPECT_EQ(page.card(apple)->button()->isEnabled(), c.enabled) << c.name;
        EXPECT_FALSE(page.card(clean)->button()->isEnabled()) << c.name << ": the selected one never";
    }
}

// Under Natural, choosing Pro keeps the Natural values with the engine changed, which is named
// Custom and stored as the custom settings too. Both keys are written, the page stays and no clean
// starts.
TEST(EnginesPage, UseThisEngineOnProUnderNaturalStoresCustomSettingsAndStaysOnThePage) {
    TestApp t;
    t.model().services.proAvailable = [] { return true; };
    t.model().services.voiceIsolationAvailable = [] { return true; };
    ASSERT_TRUE(t.showAt({1120, 800}));
    t.model().choosePreset("Natural");
    ASSERT_EQ(t.model().sound().presetName(), "Natural");
    t.model().setPage(WorkspacePage::engines);
    auto* page = qobject_cast<EngineWorkspace*>(t.root().page());
    ASSERT_NE(page, nullptr);
    // Cleared so only writes caused by the click are checked.
    t.storage.defaults->writes.clear();

    page->card(pro)->button()->click();
    QApplication::processEvents();
    SoundSettings expected = SoundSettings::natural;
    expected.engine = pro;
    EXPECT_EQ(t.model().sound(), expected);
    EXPECT_EQ(t.model().sound().presetName(), "Custom");
    EXPECT_EQ(t.model().customSound(), std::optional<SoundSettings>(expected));
    const auto written = t.storage.defaults->written();
    EXPECT_TRUE(written.contains("Vantor.sound-settings"));
    EXPECT_TRUE(written.contains("Vantor.custom-sound-settings"));
    // The page stays, the button says so, and nothing cleans.
    EXPECT_EQ(t.model().page(), WorkspacePage::engines);
    EXPECT_EQ(t.root().page(), page);
    EXPECT_EQ(buttonTitles(*page), (std::vector<QString>{use, selected, use}));
    EXPECT_EQ(t.model().phase().kind, Phase::Kind::empty);
}

// Availability is read when the page is built. The first page lacks the Pro button; after the flag
// turns true, visiting Library and returning builds a page with the button, badge and "Three"
// subtitle.
TEST(EnginesPage, APageBuiltLaterSeesAProModelInstalledMeanwhile) {
    TestApp t;
    auto installed = std::make_shared<bool>(false);
    t.model().services.proAvailable = [installed] { return *installed; };
    ASSERT_TRUE(t.showAt({1120, 800}));
    t.model().setPage(WorkspacePage::engines);
    auto* page = qobject_cast<EngineWorkspace*>(t.root().page());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->card(pro)->button(), nullptr);
    *installed = true;
    t.model().setPage(WorkspacePage::library);
    t.model().setPage(WorkspacePage::engines);
    page = qobject_cast<EngineWorkspace*>(t.root().page());
    ASSERT_NE(page->card(pro)->button(), nullptr);
    EXPECT_NE(page->card(pro)->badge(), nullptr);
    EXPECT_TRUE(page->heading()->subtitle().startsWith("Three "));
}

// The controls card's labels are compared in the order findChildren returns them. The footnote
// uses a 10-pixel font, and the checkmark.shield symbol must exist.
TEST(EnginesPage, TheControlsCardAndThePrivacyFootnote) {
    EnginesFixture f;
    EngineWorkspace page(*f.model);
    std::vector<QString> texts;
    for (QLabel* label : page.controlsCard()->findChildren<QLabel*>())
        texts.push_back(label->text());
    EXPECT_EQ(texts,
              (std::vector<QString>{
                  "Voice and output controls",
                  "Shape speech clarity and level, soften sharp S sounds, add warmth and quieten pauses. "
                  "Room echo is reduced with a separate late-reflection filter.",
                  "Adjust each control independently to suit the recording."}));
    EXPECT_EQ(page.footnote()->text(),
              "Audio stays on your computer. No uploads, downloads or processing credits.");
    EXPECT_EQ(page.footnote()->font().pixelSize(), 10);
    EXPECT_TRUE(Symbols::has("checkmark.shield"));
}
