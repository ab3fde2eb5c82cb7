// The sound helpers box through its widgets: which rows show, what is enabled, the request field bound to
// the model, a request answered by a stand-in language model, plain text only, colours and pictures.

#include "Enhance/SoundHelpers.hpp"
#include "FakeModelServer.hpp"
#include "Look/BusySpinner.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"
#include "SkinTestSupport.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
using oskel::testing::FakeModelServer;
namespace fs = std::filesystem;

namespace {

SoundEvents music(double share, double seconds) {
    SoundEvents events;
    events.musicShare = share;
    events.musicSeconds = seconds;
    return events;
}

struct BoxFixture {
    FakeModel f;
    std::unique_ptr<SoundHelpers> box;

    explicit BoxFixture(bool compact = false) {
        f.show(10);
        box = std::make_unique<SoundHelpers>(*f.model);
        box->setCompact(compact);
        box->resize(compact ? 240 : 290, box->sizeHint().height());
        box->show();
        QApplication::processEvents();
    }
    OskelModel& model() { return *f.model; }
};

// Both layouts get the same state; the note card and the joined text of its change line are the
// same in each, and only what is visible differs.
TEST(SoundHelpers, CompactDropsTheWarningTheLongPlaceholderAndTheChangeLine) {
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact);
        BoxFixture b(compact);
        b.model().setSounds(music(0.5, 60));
        b.model().setHelpNote(std::string("A note."));
        b.model().setHelpChanges({"Background noise 65% \u2192 80%", "Room echo 0% \u2192 55%"});
        QApplication::processEvents();
        EXPECT_EQ(b.box->musicWarning()->isVisible(), !compact);
        EXPECT_EQ(b.box->requestField()->placeholderText(),
                  compact ? "Say what you want" : "Say what you want, like \u201Cless hiss, warmer\u201D");
        EXPECT_TRUE(b.box->noteCard()->isVisible());
        EXPECT_EQ(b.box->noteCard()->changes()->isVisible(), !compact);
        // The two changes are joined into one label with a middle dot between them; compact hides
        // that label but keeps its text.
        EXPECT_EQ(b.box->noteCard()->changes()->text(),
                  "Background noise 65% \u2192 80% \u00B7 Room echo 0% \u2192 55%");
    }
}

// Share 0.2 alone shows the warning and 10 seconds alone shows it, while 0.19 with 9.9 s shows
// nothing, so reaching either bound is enough; no sound events at all hide it.
TEST(SoundHelpers, MusicWarningThresholds) {
    struct Case {
        const char* name;
        std::optional<SoundEvents> sounds;
        bool shown;
    };
    const Case cases[] = {
        {"share 0.2", music(0.2, 0), true},
        {"10 seconds", music(0, 10), true},
        {"0.19 with 9.9 s", music(0.19, 9.9), false},
        {"no sounds", std::nullopt, false},
    };
    // One box runs every case in order, so each case also checks that the warning goes away again:
    // "0.19 with 9.9 s" comes right after "10 seconds" had shown it.
    BoxFixture b;
    for (const auto& c : cases) {
        b.model().setSounds(c.sounds);
        QApplication::processEvents();
        EXPECT_EQ(b.box->musicWarning()->isVisible(), c.shown) << c.name;
    }
    EXPECT_EQ(b.box->musicText()->text(),
              "Music detected. Vantor is made for voices and may treat music as noise.");
}

// Set up starts disabled because the model has no recording profile; a profile with levels -20 and
// -40 enables it.
TEST(SoundHelpers, SetUpNeedsAProfileAndUndoFollowsTheUndoPoint) {
    BoxFixture b;
    EXPECT_FALSE(b.box->setUpButton()->isEnabled());
    EXPECT_FALSE(b.box->undoButton()->isVisible());
    EXPECT_EQ(b.box->setUpButton()->toolTip(), "Choose settings for this recording from its measured noise, "
                                               "room echo and sounds. Undo puts yours back.");
    RecordingProfile noisy;
    noisy.levels = {-20, -40};
    b.model().setRecordingProfile(noisy);
    QApplication::processEvents();
    ASSERT_TRUE(b.box->setUpButton()->isEnabled());
    QTest::mouseClick(b.box->setUpButton(), Qt::LeftButton);
    QApplication::processEvents();
    // Clicking set up moves the sound off Natural and keeps an undo point, which shows the undo
    // button and the note card; undo brings back Natural and hides both.
    EXPECT_NE(b.model().sound(), SoundSettings::natural);
    EXPECT_TRUE(b.box->undoButton()->isVisible());
    EXPECT_TRUE(b.box->noteCard()->isVisible());
    QTest::mouseClick(b.box->undoButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(b.model().sound(), SoundSettings::natural);
    EXPECT_FALSE(b.box->undoButton()->isVisible());
    EXPECT_FALSE(b.box->noteCard()->isVisible());
    // Waits for the background jobs the set up click started before the fixture and its model are
    // destroyed.
    ASSERT_TRUE(settleJobs());
}

TEST(SoundHelpers, SendFollowsTheTextAndReturnAlwaysAsks) {
    BoxFixture b;
    QLineEdit* field = b.box->requestField();
    QToolButton* send = b.box->sendButton();
    EXPECT_EQ(send->toolTip(),
              "The on-device language model moves the sliders to match. Undo puts them back.");
    EXPECT_EQ(send->accessibleName(), "Change the settings");
    EXPECT_FALSE(send->isEnabled());

    // Spaces only: no send, and Return asks the model, which refuses blank text itself.
    QTest::keyClicks(field, "   ");
    // Each key is written to the model as typed, spaces included, while send stays disabled
    // because the text is blank.
    EXPECT_EQ(b.model().askText(), "   ");
    EXPECT_FALSE(send->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    // Return still reached the model, and the status stayed idle because the model turned the
    // blank text down, not the field.
    EXPECT_EQ(b.model().askStatus(), InsightStatus::idle());

    // Text: send enabled; Return reaches the model, which says no model is set up.
    QTest::keyClicks(field, "less hiss");
    EXPECT_TRUE(send->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    // No language model endpoint is set, so the ask fails and the failure label shows the model's
    // message.
    EXPECT_EQ(b.model().askStatus().kind, InsightStatus::Kind::failed);
    EXPECT_TRUE(b.box->failureText()->isVisible());
    EXPECT_EQ(b.box->failureText()->text(),
              "No on-device language model is set up. Add one in Settings \u25B8 General.");

    // While a request runs: the spinner in the button's place, the field still takes typing and Return.
    b.model().setAskStatus(InsightStatus::working("Working out the settings\u2026"));
    // The status is set by hand to working, as if a request were running; the box swaps the send
    // button for the spinner and hides the failure text.
    QApplication::processEvents();
    EXPECT_TRUE(b.box->spinner()->isVisible());
    EXPECT_FALSE(send->isVisible());
    EXPECT_FALSE(b.box->failureText()->isVisible());
    EXPECT_TRUE(field->isEnabled());
    QTest::keyClicks(field, "!");
    // The new key is added to the text already there: the failed ask did not clear the field, so
    // the model holds "   less hiss!".
    EXPECT_EQ(b.model().askText(), "   less hiss!");
    QTest::keyClick(field, Qt::Key_Return);
    // Return while a request runs leaves the working status as it was, so no second request
    // replaces the one running.
    EXPECT_EQ(b.model().askStatus(), InsightStatus::working("Working out the settings\u2026"));
}

// Setting the model to the text the field already holds must not write the field again, because
// that would move the cursor to the end; different text replaces what the field holds.
TEST(SoundHelpers, TheFieldFollowsTheModelWithoutMovingTheCursor) {
    BoxFixture b;
    QLineEdit* field = b.box->requestField();
    QTest::keyClicks(field, "warmer");
    field->setCursorPosition(2);
    b.model().setAskText("warmer");
    EXPECT_EQ(field->cursorPosition(), 2);
    b.model().setAskText("brighter");
    EXPECT_EQ(field->text(), "brighter");
    EXPECT_EQ(b.model().askText(), "brighter");
}

TEST(SoundHelpers, ARequestAnsweredEmptiesTheFieldAndShowsTheNote) {
    FakeModelServer server;
    server.reply("/v1/models", FakeModelServer::models({"small"}));
    // The fake chat reply sets noise to 80 and every other field to -1; the checks below show that
    // only noise changes, from 65 to 80.
    server.reply("/v1/chat/completions",
                 FakeModelServer::chat(R"({"noise":80,"echo":-1,"clarity":-1,"level":-1,"sibilance":-1,)"
                                       R"("warmth":-1,"pauses":-1})"));
    BoxFixture b;
    b.model().languageModel.setEndpoint(server.base());
    // The endpoint is probed in the background, so the test waits until the model reports itself
    // available; sending before that would fail as if no model were set up.
    ASSERT_TRUE(
        waitFor([&] { return b.model().languageModel.state() == ModelAvailability::available; }, longWait));
    QTest::keyClicks(b.box->requestField(), "less hiss");
    QTest::mouseClick(b.box->sendButton(), Qt::LeftButton);
    // Lets the request finish and its reply be applied before the field, the buttons and the note
    // are read.
    ASSERT_TRUE(settleJobs());
    EXPECT_EQ(b.model().askStatus(), InsightStatus::ready());
    EXPECT_EQ(b.box->requestField()->text(), "");
    EXPECT_FALSE(b.box->sendButton()->isEnabled());
    EXPECT_TRUE(b.box->undoButton()->isVisible());
    EXPECT_EQ(b.box->noteCard()->note()->text(), "Changed for \u201Cless hiss\u201D.");
    // One change: the entry alone, no separator.
    EXPECT_EQ(b.box->noteCard()->changes()->text(), "Background noise 65% \u2192 80%");
}

// Markup in the note, the change line and the failure text must show as literal characters: each
// label uses plain text format, so no tag is interpreted and no image is loaded.
TEST(SoundHelpers, ModelTextIsShownAsPlainText) {
    BoxFixture b;
    const std::string markup = "<img src=\"file:///etc/passwd\"> <b>bold</b>";
    b.model().setHelpNote(markup);
    b.model().setHelpChanges({markup});
    b.model().setAskStatus(InsightStatus::failed(markup));
    QApplication::processEvents();
    for (QLabel* label : {b.box->noteCard()->note(), b.box->noteCard()->changes(), b.box->failureText()}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text().toStdString(), markup);
    }
}

// Compact and regular layouts, each in light and dark, give four shots; the skin preference is
// saved first and restored at the end so later tests keep their look.
TEST(SoundHelpers, OrangeTextAndTheTintedCardArePhotographed) {
    fs::create_directories(testOutputFolder() / "screenshots-sound-helpers");
    const SkinPreference saved = SkinStore::shared().preference();
    int shots = 0;
    for (const bool compact : {false, true}) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::to_string(compact) + std::to_string(dark));
            SkinPreference p = saved;
            p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
            SkinStore::shared().setPreference(p);
            SkinStore::shared().applyAppearance();
            BoxFixture b(compact);
            // A share of 0.4 over 30 s is past both music bounds, so the warning shows in the
            // regular layout.
            b.model().setSounds(music(0.4, 30));
            b.model().setRecordingProfile(RecordingProfile{});
            b.model().setSoundBeforeHelp(SoundSettings::light);
            b.model().setAskStatus(
                InsightStatus::failed("The on-device language model took too long. Try again."));
            b.model().setHelpNote(std::string("The background is a steady sound, like a fan or hum, so it's "
                                              "taken out completely. The room sounds echoey."));
            b.model().setHelpChanges({"Background noise 65% \u2192 100%", "Room echo 0% \u2192 55%"});
            QApplication::processEvents();
            // The content changed after the box was sized, so it is resized to the new size hint
            // before the grab; otherwise the note card or the failure text could be cut off.
            b.box->resize(b.box->width(), b.box->sizeHint().height());
            QApplication::processEvents();

            const QImage image = b.box->grab().toImage();
            const std::string name =
                std::string(compact ? "compact" : "regular") + (dark ? "-dark" : "-light");
            EXPECT_TRUE(fs::exists(grabTo(b.box.get(), "screenshots-sound-helpers/" + name)));
            ++shots;

            // The card: accent at 8 % over the window, probed at its right edge, middle height.
            HelpNoteCard* card = b.box->noteCard();
            // The probe point is 4 px inside the card's right edge at half its height, mapped into
            // the box's coordinates, away from the card's text.
            const QPoint inCard = card->mapTo(b.box.get(), QPoint(card->width() - 4, card->height() / 2));
            const QColor window = Palette::window(b.box.get()), accent = Palette::accent(b.box.get());
            // Each channel is 92 % window plus 8 % accent, rounded; for example a window red of
            // 255 with an accent red of 0 gives 234.6, which rounds to 235.
            const auto mix = [&](int w, int a) { return static_cast<int>(std::lround(w * 0.92 + a * 0.08)); };
            const QColor tinted(mix(window.red(), accent.red()), mix(window.green(), accent.green()),
                                mix(window.blue(), accent.blue()));
            // The grabbed image is in device pixels, so widget coordinates are multiplied by the
            // ratio: on a 2x screen the point (100, 20) reads the pixel at (200, 40).
            const qreal ratio = image.devicePixelRatio();
            EXPECT_LE(
                colourDistance(image.pixelColor(QPoint(inCard.x() * ratio, inCard.y() * ratio)), tinted), 3);

            // The failure text: some pixel of its glyphs is the orange for text.
            const QColor orange = Palette::warningText(b.box.get());
            const QRect failure(b.box->failureText()->mapTo(b.box.get(), QPoint(0, 0)),
                                b.box->failureText()->size());
            // Glyph edges are smoothed into the background, so the test keeps only the closest
            // match to the orange over every pixel of the label, within a distance of 24.
            int best = 255;
            for (int y = failure.top(); y <= failure.bottom(); ++y)
                for (int x = failure.left(); x <= failure.right(); ++x)
                    best = std::min(best,
                                    colourDistance(image.pixelColor(QPoint(x * ratio, y * ratio)), orange));
            EXPECT_LE(best, 24);
            // The music text takes the same orange through its palette's WindowText role.
            EXPECT_EQ(b.box->musicText()->palette().color(QPalette::WindowText), orange);
            EXPECT_EQ(b.box->musicWarning()->isVisible(), !compact);
        }
    }
    // Puts back the preference saved before the loop and applies it, so the dark appearance of the
    // last pass does not leak into later tests.
    SkinStore::shared().setPreference(saved);
    SkinStore::shared().applyAppearance();
    EXPECT_EQ(shots, 4);
}

} // namespace
