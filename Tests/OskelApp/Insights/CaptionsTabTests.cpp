// The Captions tab: what each transcript and translation state shows, the calls of its buttons, the picker
// following the model without writing back, the language list and the language check on jobs (a counting
// stand-in translator, held on latches), and the whole way with Apertium's English-Spanish pair.

#include "AppTestEnvironment.hpp"
#include "FakeModelServer.hpp"
#include "InsightTestModels.hpp"
#include "Insights/CaptionsTab.hpp"
#include "Insights/InsightBlocks.hpp"
#include "Insights/InsightNote.hpp"
#include "Insights/InsightsPanel.hpp"
#include "Language/CaptionTranslator.hpp"
#include "Look/BusySpinner.hpp"
#include "Look/SymbolMark.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"
#include "StoredModel.hpp"
#include "TestSupport.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

using namespace oskel;
using oskel::testing::ReplyLatch;
using namespace oskel::test;
using test::FakeModel;
using Status = InsightStatus;
namespace fs = std::filesystem;

namespace {

// Offers German and Spanish; counts the list and the checks; a check answers by its number (from 0):
// `missing` ones have no pair, `held` ones wait for their latch first.
class CountingTranslator : public TranslationProvider {
public:
    // Counts before waiting on `listGate`, so a test can see that the list was asked for while its
    // answer is still held back.
    std::vector<std::string> languages() override {
        ++listed;
        if (listGate) listGate->wait();
        return offered;
    }
    // Each check gets its number in arrival order under the mutex. For example, with `missing =
    // {0}` the first check fails and the second succeeds. The latch is found under the lock but
    // waited on outside it, so a held check does not block `pairs()` or later checks.
    bool hasPair(const std::string& from, const std::string& to) override {
        int call = 0;
        std::shared_ptr<ReplyLatch> hold;
        {
            std::lock_guard lock(mutex_);
            call = static_cast<int>(pairs_.size());
            pairs_.emplace_back(from, to);
            if (auto found = held.find(call); found != held.end()) hold = found->second;
        }
        if (hold) hold->wait();
        return !missing.contains(call);
    }
    // Prefixes each text with the target code and ignores the source: "Hello there." into "de"
    // gives "de:Hello there.".
    std::vector<std::string> translate(const std::vector<std::string>& texts, const std::string&,
                                       const std::string& to, std::stop_token) override {
        std::vector<std::string> out;
        for (const auto& text : texts)
            out.push_back(to + ":" + text);
        return out;
    }
    // Returns a copy taken under the lock, so tests can read it while checks run in jobs.
    std::vector<std::pair<std::string, std::string>> pairs() {
        std::lock_guard lock(mutex_);
        return pairs_;
    }

    std::vector<std::string> offered{"de", "es"};
    // Atomic because tests poll it with `waitFor` while the list is loaded by a job.
    std::atomic<int> listed{0};
    std::shared_ptr<ReplyLatch> listGate;
    // Call numbers, counted from 0, whose check answers false.
    std::set<int> missing;
    // Keyed by call number: `held[1]` holds the second check until its latch is released.
    std::map<int, std::shared_ptr<ReplyLatch>> held;

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// Two words forming one sentence. The checks below expect the source to reach the provider as
// "en-US".
Transcript english() {
    std::vector<TranscriptWord> words;
    words.emplace_back("Hello", 0.0, 0.4, 0.9);
    words.emplace_back("there.", 0.5, 0.9, 0.9);
    return Transcript(std::move(words), "en_US");
}

std::vector<QString> pickerEntries(const QComboBox* picker) {
    std::vector<QString> out;
    for (int i = 0; i < picker->count(); ++i)
        out.push_back(picker->itemText(i));
    return out;
}

// Wraps a fake model whose caption translator holds only the counting provider; `open` creates the
// tab on it.
struct CaptionsTabOnModel {
    FakeModel m;
    std::shared_ptr<CountingTranslator> translator = std::make_shared<CountingTranslator>();
    std::unique_ptr<CaptionsTab> tab;

    // The transcript status is a parameter so a test can open the tab before the transcript is
    // ready.
    explicit CaptionsTabOnModel(Status transcriptStatus = Status::ready()) {
        m->captionTranslator = std::make_shared<CaptionTranslator>(
            std::vector<std::shared_ptr<TranslationProvider>>{translator}, "en");
        m.show(10, Phase::ready());
        m->setTranscript(english());
        m->setTranscriptStatus(transcriptStatus);
    }
    // Releases every gate and latch before settling; a job still blocked in `languages()` or
    // `hasPair` would otherwise keep `settleJobs` waiting.
    ~CaptionsTabOnModel() {
        if (translator->listGate) translator->listGate->release();
        for (auto& [call, latch] : translator->held)
            latch->release();
        EXPECT_TRUE(test::settleJobs());
    }
    // The tab on screen, its languages loaded.
    CaptionsTab& open() {
        tab = std::make_unique<CaptionsTab>(*m.model);
        tab->resize(760, 420);
        tab->show();
        // Settling lets the language list arrive before the test looks at the picker.
        EXPECT_TRUE(test::settleJobs());
        return *tab;
    }
    // An empty code picks the "No other language" entry. `setCurrentIndex` does not emit
    // `activated`, so the signal is emitted here the way a user's choice would emit it.
    void choose(const QString& code) {
        const int index = tab->picker()->findData(code);
        ASSERT_GE(index, 0);
        tab->picker()->setCurrentIndex(index);
        emit tab->picker()->activated(index);
    }
    void press(QPushButton* button) {
        // A click on a hidden or disabled button would not reach the tab's handler, so the press
        // first asserts that the button can be used.
        ASSERT_TRUE(button->isVisible() && button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }
};

} // namespace

TEST(CaptionsTab, ControlsOnlyOnceTheTranscriptIsReady) {
    struct Case {
        const char* name;
        Status status;
        QString note;
        bool warning;
    };
    const Case cases[] = {
        {"idle", Status::idle(), CaptionsTab::idleText, false},
        {"working", Status::working("Writing down the words\u2026"), "Writing down the words\u2026", false},
        {"failed", Status::failed("No speech was heard."), "No speech was heard.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptionsTabOnModel t(c.status);
        CaptionsTab& tab = t.open();
        EXPECT_TRUE(tab.body()->note()->isVisible());
        EXPECT_EQ(tab.body()->note()->text(), c.note);
        EXPECT_EQ(tab.body()->note()->warning(), c.warning);
        EXPECT_FALSE(tab.body()->content()->isVisible());
        // The list is loaded whatever the status.
        EXPECT_EQ(t.translator->listed, 1);

        // The same open tab swaps its note for its controls when the model's status changes; it is
        // not reopened.
        t.m->setTranscriptStatus(Status::ready());
        EXPECT_FALSE(tab.body()->note()->isVisible());
        EXPECT_TRUE(tab.saveButtons()[0]->isVisible());
        EXPECT_TRUE(tab.footnote()->isVisible());
    }
}

TEST(CaptionsTab, SaveButtonsSaveTheirFormatUntranslated) {
    CaptionsTabOnModel t;
    auto panels = std::make_shared<FakeFilePanels>();
    t.m->filePanels = panels;
    CaptionsTab& tab = t.open();
    const std::vector<std::pair<QString, std::string>> expected{{"SubRip (.srt)", "srt"},
                                                                {"WebVTT (.vtt)", "vtt"},
                                                                {"Plain text (.txt)", "txt"},
                                                                {"Markdown (.md)", "md"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        QPushButton* button = tab.saveButtons()[i];
        EXPECT_EQ(button->text(), expected[i].first);
        EXPECT_TRUE(button->isEnabled());
        // Cleared for each button, so exactly one request must come from this press.
        panels->requests.clear();
        t.press(button);
        ASSERT_EQ(panels->requests.size(), 1u);
        ASSERT_TRUE(panels->requests[0].save);
        // For example, the WebVTT button must suggest a name ending in ".vtt".
        EXPECT_TRUE(panels->requests[0].save->suggestedName.ends_with("." + expected[i].second))
            << panels->requests[0].save->suggestedName;
    }
    // Nothing is translated: the translated saves do nothing without a translation.
    EXPECT_FALSE(tab.translatedRow()->isVisible());
}

TEST(CaptionsTab, VideoSwitchAndItsNoteFollowEachOtherForAudioAndVideo) {
    for (bool video : {false, true}) {
        SCOPED_TRACE(video);
        CaptionsTabOnModel t;
        t.m->setIsVideo(video);
        CaptionsTab& tab = t.open();
        EXPECT_TRUE(tab.videoSwitch()->isVisible());
        EXPECT_EQ(tab.videoSwitch()->text(), CaptionsTab::switchText);
        EXPECT_FALSE(tab.videoSwitch()->isChecked());
        EXPECT_EQ(tab.videoNote()->text(), CaptionsTab::switchOffNote);

        // The click writes to the model, and the note text follows it.
        QTest::mouseClick(tab.videoSwitch(), Qt::LeftButton);
        EXPECT_TRUE(t.m->captionsInVideos());
        EXPECT_EQ(tab.videoNote()->text(), CaptionsTab::switchOnNote);

        // A change made on the model flows back to the switch and its note.
        t.m->setCaptionsInVideos(false);
        EXPECT_FALSE(tab.videoSwitch()->isChecked());
        EXPECT_EQ(tab.videoNote()->text(), CaptionsTab::switchOffNote);
    }
}

TEST(CaptionsTab, PickerOffersTheListAndTheButtonsFollowTheChosenLanguage) {
    CaptionsTabOnModel t;
    CaptionsTab& tab = t.open();
    QComboBox* picker = tab.picker();
    EXPECT_EQ(picker->accessibleName(), "Translate captions into");
    EXPECT_EQ(picker->width(), 220);
    // The first entry means no translation; the rest are the names of the offered codes, in the
    // order offered.
    EXPECT_EQ(pickerEntries(picker), (std::vector<QString>{"No other language", "German", "Spanish"}));
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_FALSE(tab.translateButton()->isVisible());
    EXPECT_FALSE(tab.checkButton()->isVisible());

    t.choose("es");
    EXPECT_EQ(t.m->captionLanguage(), TextOption("es"));
    EXPECT_TRUE(tab.translateButton()->isVisible());
    EXPECT_TRUE(tab.checkButton()->isVisible());
    EXPECT_EQ(tab.checkButton()->text(), "Check Languages");

    // The empty code clears the language to `nullopt` and hides both buttons again.
    t.choose("");
    EXPECT_EQ(t.m->captionLanguage(), std::nullopt);
    EXPECT_FALSE(tab.translateButton()->isVisible());
    EXPECT_FALSE(tab.checkButton()->isVisible());
}

// Stored before the list arrives, or no longer offered: the picker shows that language, never "No other
// language", and both buttons are there.
TEST(CaptionsTab, StoredLanguageMissingFromTheListStillShows) {
    struct Case {
        const char* name;
        bool listHeld;
    };
    for (const Case c : {Case{"not offered", false}, Case{"list still loading", true}}) {
        SCOPED_TRACE(c.name);
        CaptionsTabOnModel t;
        t.translator->offered = {"de"};
        // The gate holds the list, so the tab is shown before any list has arrived.
        if (c.listHeld) t.translator->listGate = std::make_shared<ReplyLatch>();
        t.m->setCaptionLanguage("fr");
        t.tab = std::make_unique<CaptionsTab>(*t.m.model);
        t.tab->show();
        // Settling while the list is held would wait on the held job, so it is done only when the
        // list answers.
        if (!c.listHeld) {
            ASSERT_TRUE(test::settleJobs());
        }
        CaptionsTab& tab = *t.tab;
        EXPECT_EQ(tab.picker()->currentText(), "French");
        EXPECT_EQ(tab.picker()->currentData().toString(), "fr");
        EXPECT_TRUE(tab.translateButton()->isVisible());
        EXPECT_TRUE(tab.checkButton()->isVisible());
        EXPECT_EQ(pickerEntries(tab.picker()).front(), "No other language");
        // Held list: "No other language" and "French" make 2; arrived list: German is added,
        // making 3.
        EXPECT_EQ(tab.picker()->count(), c.listHeld ? 2 : 3);
    }
}

TEST(CaptionsTab, PickerFollowsTheModelWithoutWritingBack) {
    test::Storage storage;
    // A stored model, so writes to the defaults can be counted per key.
    auto model = storage.makeModel();
    auto translator = std::make_shared<CountingTranslator>();
    model->captionTranslator = std::make_shared<CaptionTranslator>(
        std::vector<std::shared_ptr<TranslationProvider>>{translator}, "en");
    model->setTranscript(english());
    model->setTranscriptStatus(Status::ready());
    model->setCaptionLanguage("de");
    model->setTranslatedCaptions(CaptionTrack{"de", {{0, 1, "Hallo"}}});
    CaptionsTab tab(*model);
    tab.show();
    ASSERT_TRUE(test::settleJobs());
    const auto writesOf = [&](const std::string& key) {
        return std::count_if(storage.defaults->writes.begin(), storage.defaults->writes.end(),
                             [&](const auto& write) { return write.first == key; });
    };
    const std::string languageKey = "Vantor.captions.translateTo.v1";
    const std::string videoKey = "Vantor.export.captionsInVideos.v1";
    // The arriving list moved the picker to "German" without an assignment: the translation is kept.
    EXPECT_EQ(tab.picker()->currentText(), "German");
    // The single write comes from `setCaptionLanguage("de")` above; filling the picker wrote
    // nothing.
    EXPECT_EQ(writesOf(languageKey), 1);
    EXPECT_TRUE(model->translatedCaptions());

    int drops = 0;
    // Counts each change of the translated captions after this point.
    QObject::connect(model.get(), &ObservableState::changed, [&](int prop) {
        if (prop == static_cast<int>(OskelModel::Prop::translatedCaptions)) ++drops;
    });
    model->setCaptionLanguage("es");
    EXPECT_EQ(tab.picker()->currentText(), "Spanish");
    model->setCaptionLanguage(std::nullopt);
    EXPECT_EQ(tab.picker()->currentText(), "No other language");
    model->setCaptionsInVideos(true);
    EXPECT_TRUE(tab.videoSwitch()->isChecked());
    // Three writes: "de", "es" and none, each from the model call; the tab added no write while
    // following.
    EXPECT_EQ(writesOf(languageKey), 3);
    EXPECT_EQ(writesOf(videoKey), 1);
    EXPECT_EQ(drops, 1); // the model's own, at the first change

    // Choosing the language already chosen is no assignment either.
    const int index = tab.picker()->currentIndex();
    // Emits `activated` for the index already current, as a user picking the same entry would.
    emit tab.picker()->activated(index);
    EXPECT_EQ(writesOf(languageKey), 3);
}

TEST(CaptionsTab, TranslationStatusShowsAsNoteOrTranslatedRow) {
    CaptionsTabOnModel t;
    t.m->setCaptionLanguage("es");
    CaptionsTab& tab = t.open();
    const CaptionTrack held{"es", {{0, 1, "Hola"}}};
    struct Case {
        const char* name;
        Status status;
        bool holds;
        bool note, spinner, warning, row, translateEnabled;
    };
    const Case cases[] = {
        {"idle", Status::idle(), false, false, false, false, false, true},
        {"working", Status::working("Translating the captions\u2026"), false, true, true, false, false,
         false},
        {"failed", Status::failed("Couldn't translate into Spanish."), false, true, false, true, false, true},
        {"ready", Status::ready(), true, false, false, false, true, true},
        // The translation was removed (another language, another transcript) without a status change.
        {"ready, nothing held", Status::ready(), false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The track is set before the status, so the refresh on the status change sees the track
        // for this case.
        t.m->setTranslatedCaptions(c.holds ? std::optional(held) : std::nullopt);
        t.m->setTranslationStatus(c.status);
        EXPECT_EQ(tab.translationNote()->isVisible(), c.note);
        if (c.note) {
            EXPECT_EQ(tab.translationNote()->text(), QString::fromStdString(c.status.text));
            EXPECT_EQ(tab.translationNote()->spinner()->isVisible(), c.spinner);
            EXPECT_EQ(tab.translationNote()->warningMark()->isVisible(), c.warning);
        }
        EXPECT_EQ(tab.translatedRow()->isVisible(), c.row);
        // The translate button is disabled only while a translation is working.
        EXPECT_EQ(tab.translateButton()->isEnabled(), c.translateEnabled);
    }
    // Only SubRip and WebVTT are saved translated.
    t.m->setTranslatedCaptions(held);
    t.m->setTranslationStatus(Status::ready());
    std::vector<QString> titles;
    // The titles are taken from the buttons inside the translated row.
    for (QPushButton* button : tab.translatedRow()->findChildren<QPushButton*>())
        titles.push_back(button->text());
    EXPECT_EQ(titles, (std::vector<QString>{"Save translated .srt", "Save translated .vtt"}));
}

TEST(CaptionsTab, TranslateRunsTheModelsTranslation) {
    CaptionsTabOnModel t;
    t.m->setCaptionLanguage("de");
    CaptionsTab& tab = t.open();
    t.press(tab.translateButton());
    // Read right after the press, before settling, while the translation job is still working.
    EXPECT_FALSE(tab.translateButton()->isEnabled()); // working
    ASSERT_TRUE(test::settleJobs());
    EXPECT_EQ(t.m->translationStatus(), Status::ready());
    ASSERT_TRUE(t.m->translatedCaptions());
    // Both words fall in one cue, so the provider's prefix gives "de:Hello there.".
    EXPECT_EQ(t.m->translatedCaptions()->cues.front().text, "de:Hello there.");
    EXPECT_TRUE(tab.translatedRow()->isVisible());
    EXPECT_TRUE(tab.translateButton()->isEnabled());
}

TEST(CaptionsTab, CheckingShowsWhetherThePairIsReady) {
    struct Case {
        const char* name;
        bool missing;
        QString text;
        bool warning;
    };
    const Case cases[] = {
        {"ready", false, CaptionsTab::preparedText, false},
        {"missing", true,
         "The languages couldn't be prepared: install the Debian package apertium-eng-spa, or set up a "
         "language model in Settings \u25B8 General.",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptionsTabOnModel t;
        // Only the first check, number 0, fails.
        if (c.missing) t.translator->missing = {0};
        t.m->setCaptionLanguage("es");
        CaptionsTab& tab = t.open();
        EXPECT_FALSE(tab.checkNote()->isVisible());
        t.press(tab.checkButton());
        ASSERT_TRUE(test::settleJobs());
        // One press makes exactly one check, from "en-US" to "es".
        EXPECT_EQ(t.translator->pairs(), (std::vector<std::pair<std::string, std::string>>{{"en-US", "es"}}));
        EXPECT_TRUE(tab.checkNote()->isVisible());
        EXPECT_EQ(tab.checkNote()->text().toStdString(), c.text.toStdString());
        EXPECT_EQ(tab.checkNote()->warningMark()->isVisible(), c.warning);
        // A download message is kept only when the check fails.
        EXPECT_EQ(tab.downloadMessage().has_value(), c.warning);
    }
}

// The same pair is checked again on every press; another language checks the new pair; a failure stays
// until the next press clears it.
TEST(CaptionsTab, EveryPressChecksAgain) {
    CaptionsTabOnModel t;
    // The first check fails, so there is a message to clear.
    t.translator->missing = {0};
    t.m->setCaptionLanguage("es");
    CaptionsTab& tab = t.open();
    t.press(tab.checkButton());
    ASSERT_TRUE(test::settleJobs());
    EXPECT_TRUE(tab.downloadMessage());

    // The second check is held, so the state right after the press can be seen before its answer
    // comes.
    t.translator->held[1] = std::make_shared<ReplyLatch>();
    t.press(tab.checkButton());
    EXPECT_FALSE(tab.downloadMessage()); // cleared at the press
    EXPECT_FALSE(tab.checkNote()->isVisible());
    t.translator->held[1]->release();
    ASSERT_TRUE(test::settleJobs());
    // Call 1 is not in `missing`, so the repeated check succeeds.
    EXPECT_EQ(tab.checkNote()->text(), CaptionsTab::preparedText);

    t.choose("de");
    t.press(tab.checkButton());
    ASSERT_TRUE(test::settleJobs());
    // Three checks in press order: the repeat of "es", then the newly chosen "de".
    EXPECT_EQ(t.translator->pairs(), (std::vector<std::pair<std::string, std::string>>{
                                         {"en-US", "es"}, {"en-US", "es"}, {"en-US", "de"}}));
}

TEST(CaptionsTab, StartDownloadWithoutLanguageOrTranscriptLeavesTheMessage) {
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> take;
    };
    const Case cases[] = {
        {"no language", [](OskelModel& m) { m.setCaptionLanguage(std::nullopt); }},
        {"no transcript", [](OskelModel& m) { m.setTranscript(std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptionsTabOnModel t;
        t.translator->missing = {0};
        t.m->setCaptionLanguage("es");
        CaptionsTab& tab = t.open();
        // The first start runs a check that fails, which leaves a message.
        tab.startDownload();
        ASSERT_TRUE(test::settleJobs());
        const auto message = tab.downloadMessage();
        ASSERT_TRUE(message);
        c.take(*t.m.model);
        tab.startDownload();
        ASSERT_TRUE(test::settleJobs());
        // Without a language or a transcript, the second start runs no check: the provider still
        // saw only one.
        EXPECT_EQ(t.translator->pairs().size(), 1u);
        EXPECT_EQ(tab.downloadMessage(), message);
        EXPECT_EQ(tab.checkNote()->text(), *message);
    }
}

// The first press answers last: its outcome (the pair missing) never shows over the second's.
TEST(CaptionsTab, OnlyTheNewestCheckDecides) {
    CaptionsTabOnModel t;
    t.translator->missing = {0};
    // The first check is both held and failing, so its answer would be the wrong one if it were
    // shown.
    t.translator->held[0] = std::make_shared<ReplyLatch>();
    t.m->setCaptionLanguage("es");
    CaptionsTab& tab = t.open();
    t.press(tab.checkButton());
    // Waits until the first check is inside `hasPair`, so the second press becomes call 1.
    ASSERT_TRUE(waitFor([&] { return t.translator->pairs().size() == 1; }, longWait));
    t.press(tab.checkButton());
    // Settles the second check while the first is still held.
    ASSERT_TRUE(test::settleJobs([] { return 1; }));
    EXPECT_EQ(tab.checkNote()->text(), CaptionsTab::preparedText);
    // The first check now answers "missing"; its answer must not replace the newer result.
    t.translator->held[0]->release();
    ASSERT_TRUE(test::settleJobs());
    EXPECT_EQ(t.translator->pairs().size(), 2u);
    EXPECT_FALSE(tab.downloadMessage());
    EXPECT_EQ(tab.checkNote()->text(), CaptionsTab::preparedText);
}

// A check or a list answering after the tab was left lands nowhere (the sanitizer run watches for a use of
// the gone tab).
TEST(CaptionsTab, AnswersAfterTheTabWasLeftAreDropped) {
    CaptionsTabOnModel t;
    t.translator->missing = {0};
    t.translator->held[0] = std::make_shared<ReplyLatch>();
    t.m->setCaptionLanguage("es");
    t.open();
    t.press(t.tab->checkButton());
    // The check is now waiting inside `hasPair` when the tab is destroyed.
    ASSERT_TRUE(waitFor([&] { return t.translator->pairs().size() == 1; }, longWait));
    // Destroying the tab while its check is held means that check's answer comes back with no tab
    // to receive it.
    t.tab.reset();
    t.translator->held[0]->release();
    ASSERT_TRUE(test::settleJobs());

    t.translator->listGate = std::make_shared<ReplyLatch>();
    // A new tab starts loading the list on construction, without being shown; this is the second
    // list.
    t.tab = std::make_unique<CaptionsTab>(*t.m.model);
    ASSERT_TRUE(waitFor([&] { return t.translator->listed == 2; }, longWait));
    // The tab is gone before its held list answers.
    t.tab.reset();
    t.translator->listGate->release();
    ASSERT_TRUE(test::settleJobs());
}

// Each showing of the tab is a new tab: the list is loaded again, and a list that comes after the tab was
// left is dropped.
TEST(CaptionsTab, ListLoadedEachTimeTheTabIsShown) {
    FakeModel m;
    auto translator = std::make_shared<CountingTranslator>();
    m->captionTranslator = std::make_shared<CaptionTranslator>(
        std::vector<std::shared_ptr<TranslationProvider>>{translator}, "en");
    m.show(10, Phase::ready());
    m->setTranscript(english());
    m->setTranscriptStatus(Status::ready());
    // The gate is set before the panel shows, so the first list is held.
    translator->listGate = std::make_shared<ReplyLatch>();
    m->setInsightTab(InsightTab::captions);
    InsightsPanel panel(*m.model);
    panel.show();
    ASSERT_TRUE(waitFor([&] { return translator->listed == 1; }, longWait));
    // Leaving for the Words tab removes the Captions tab while its list is still held; the list
    // released next is dropped.
    QTest::mouseClick(panel.tabButton(InsightTab::words), Qt::LeftButton);
    translator->listGate->release();
    ASSERT_TRUE(test::settleJobs());

    // Without the gate, the next load answers at once.
    translator->listGate.reset();
    QTest::mouseClick(panel.tabButton(InsightTab::captions), Qt::LeftButton);
    ASSERT_TRUE(test::settleJobs());
    EXPECT_EQ(translator->listed, 2);
    auto* tab = qobject_cast<CaptionsTab*>(panel.content());
    ASSERT_NE(tab, nullptr);
    // The reloaded list holds the two offered codes, "de" and "es".
    EXPECT_EQ(tab->languages().size(), 2u);
}

// With Apertium's English-Spanish pair: check, translate, and a saved translation with as many cues as the
// recording's own captions.
TEST(CaptionsTab, TranslatesIntoSpanishWithApertium) {
    TempDir dir;
    // No caption translator is set here, so the model's own translator does the work.
    FakeModel m;
    auto panels = std::make_shared<FakeFilePanels>();
    m->filePanels = panels;
    m->sourceURL = dir.path() / "Talk.m4a";
    m->setFileName("Talk.m4a");
    m.show(20, Phase::ready());
    std::vector<TranscriptWord> words;
    // Each word is 0.4 s long. The next word starts 0.5 s later, or 3.0 s later after a word
    // ending in '.'. For example: "big." at 1.5, then "The" at 4.5, "small." at 6.0, then "We" at
    // 9.0. This gives three sentences.
    double t = 0;
    for (const char* word : {"The", "house", "is", "big.", "The", "dog", "is", "small.", "We", "walk", "to",
                             "the", "river", "every", "morning."}) {
        words.emplace_back(word, t, t + 0.4, 0.9);
        t += word[std::strlen(word) - 1] == '.' ? 3.0 : 0.5;
    }
    m->setTranscript(Transcript(std::move(words), "en_US"));
    m->setTranscriptStatus(Status::ready());
    CaptionsTab tab(*m.model);
    tab.show();
    ASSERT_TRUE(test::settleJobs());
    const int spanish = tab.picker()->findData(QStringLiteral("es"));
    // Index 0 is "No other language", so Spanish must come after it.
    ASSERT_GT(spanish, 0);
    tab.picker()->setCurrentIndex(spanish);
    emit tab.picker()->activated(spanish);
    ASSERT_EQ(m->captionLanguage(), TextOption("es"));

    QTest::mouseClick(tab.checkButton(), Qt::LeftButton);
    ASSERT_TRUE(test::settleJobs());
    EXPECT_EQ(tab.checkNote()->text(), CaptionsTab::preparedText);
    EXPECT_FALSE(tab.downloadMessage());

    QTest::mouseClick(tab.translateButton(), Qt::LeftButton);
    ASSERT_TRUE(test::settleJobs());
    ASSERT_EQ(m->translationStatus(), Status::ready());
    ASSERT_TRUE(tab.translatedRow()->isVisible());

    // The file panel's reply is where the save goes; the file is read back as text.
    const auto saved = [&](QPushButton* button, const std::string& name) {
        panels->replies = {dir.path() / name};
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(test::settleJobs());
        std::ifstream in(dir.path() / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // SubRip writes " --> " once per cue, so counting it counts cues.
    const auto cues = [](const std::string& srt) {
        std::size_t count = 0;
        for (std::size_t at = srt.find(" --> "); at != std::string::npos; at = srt.find(" --> ", at + 1))
            ++count;
        return count;
    };
    const std::string original = saved(tab.saveButtons()[0], "original.srt");
    const std::string translated = saved(tab.saveTranslatedButtons()[0], "translated.srt");
    // One cue per sentence, matching the three sentences built above.
    EXPECT_EQ(cues(original), 3u);
    EXPECT_EQ(cues(translated), cues(original));
    EXPECT_NE(translated, original);
    // The translation must contain the Spanish word for house.
    EXPECT_NE(translated.find("casa"), std::string::npos) << translated;
}
