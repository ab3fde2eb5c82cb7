// The General settings page: the export destination and its folder row, the word fixes' add and remove
// rows, the start page choices, and a page that writes nothing just by being shown.

#include "AppTestEnvironment.hpp"
#include "Kit/FilePanels.hpp"
#include "Settings/GeneralSettings.hpp"
#include "StoredModel.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

struct GeneralPage {
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    std::shared_ptr<FakeFilePanels> panels = std::make_shared<FakeFilePanels>();
    std::unique_ptr<GeneralSettings> page;

    GeneralPage() {
        model->filePanels = panels;
        page = std::make_unique<GeneralSettings>(*model);
        page->resize(720, 1400);
        page->show();
    }
    // Picks the pop-up's entry titled `text` as a user would.
    static void choose(QComboBox* box, const QString& text) {
        const int index = box->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        box->setCurrentIndex(index);
        emit box->activated(index);
    }
    bool folderRowShown() const {
        return page->folderRow()->isVisible() && page->folderDivider()->isVisible();
    }
};

TEST(GeneralSettings, AFolderIsAskedForOnlyWhenNoneWasChosen) {
    GeneralPage t;
    QComboBox* popup = t.page->destinationPopup();
    EXPECT_EQ(popup->currentText(), "Ask each time");
    EXPECT_FALSE(t.folderRowShown());

    // No folder yet: the panel opens and the pop-up stays on the earlier choice; cancelling changes nothing.
    t.panels->replies.push_back(std::nullopt);
    GeneralPage::choose(popup, "In a folder");
    ASSERT_EQ(t.panels->requests.size(), 1u);
    EXPECT_EQ(popup->currentText(), "Ask each time");
    QApplication::processEvents();
    EXPECT_EQ(t.model->exportDestination(), ExportDestination::ask);
    EXPECT_EQ(popup->currentText(), "Ask each time");
    EXPECT_FALSE(t.folderRowShown());

    // A folder picked: "In a folder", the Folder row and its path.
    const fs::path folder = t.storage.dir / "Exports";
    t.panels->replies.push_back(folder);
    GeneralPage::choose(popup, "In a folder");
    EXPECT_EQ(popup->currentText(), "Ask each time");
    ASSERT_TRUE(waitFor([&] { return t.model->exportDestination() == ExportDestination::folder; }));
    EXPECT_EQ(popup->currentText(), "In a folder");
    EXPECT_TRUE(t.folderRowShown());
    EXPECT_EQ(t.page->folderRow()->help().toStdString(), folder.string());
    EXPECT_TRUE(t.page->folderRow()->helpLabel()->isVisible());

    // Away and back again: the same folder, no panel.
    GeneralPage::choose(popup, "Next to the original");
    EXPECT_EQ(t.model->exportDestination(), ExportDestination::nextToOriginal);
    EXPECT_FALSE(t.folderRowShown());
    GeneralPage::choose(popup, "In a folder");
    EXPECT_EQ(t.model->exportDestination(), ExportDestination::folder);
    EXPECT_EQ(t.panels->requests.size(), 2u);
    EXPECT_TRUE(t.folderRowShown());
    EXPECT_EQ(t.page->folderRow()->help().toStdString(), folder.string());

    // "Choose…" always opens the panel; a new folder replaces the path shown.
    const fs::path other = t.storage.dir / "Elsewhere";
    t.panels->replies.push_back(other);
    t.page->chooseFolderButton()->click();
    EXPECT_EQ(t.panels->requests.size(), 3u);
    ASSERT_TRUE(waitFor([&] { return t.page->folderRow()->help().toStdString() == other.string(); }));
}

TEST(GeneralSettings, StartPageChoicesLeaveOutSettings) {
    GeneralPage t;
    QComboBox* popup = t.page->startPagePopup();
    QStringList titles;
    for (int i = 0; i < popup->count(); ++i)
        titles << popup->itemText(i);
    EXPECT_EQ(titles, QStringList({"Enhance", "Compare", "Batch", "Recent", "Audio engines"}));
    GeneralPage::choose(popup, "Recent");
    EXPECT_EQ(t.model->startPage(), WorkspacePage::library);
    t.model->setStartPage(WorkspacePage::engines);
    EXPECT_EQ(popup->currentText(), "Audio engines");
}

TEST(GeneralSettings, SwitchesWriteTheirPropertyAndFollowIt) {
    GeneralPage t;
    struct Case {
        const char* name;
        SettingsSwitch* control;
        std::function<bool()> read;
        std::function<void(bool)> write;
    };
    OskelModel& m = *t.model;
    const Case cases[] = {
        {"reopen", t.page->reopenSwitch(), [&] { return m.reopensLastRecording(); },
         [&](bool on) { m.setReopensLastRecording(on); }},
        {"clean on open", t.page->cleanOnOpenSwitch(), [&] { return m.cleansOnOpen(); },
         [&](bool on) { m.setCleansOnOpen(on); }},
        {"captions", t.page->captionsSwitch(), [&] { return m.captionsInVideos(); },
         [&](bool on) { m.setCaptionsInVideos(on); }},
        {"matched", t.page->matchedListeningSwitch(), [&] { return m.matchedListening(); },
         [&](bool on) { m.setMatchedListening(on); }},
        {"fixes", t.page->wordFixes()->fixesSwitch(), [&] { return m.fixesNewTranscripts(); },
         [&](bool on) { m.setFixesNewTranscripts(on); }},
        {"tip", t.page->wordFixes()->tipSwitch(), [&] { return m.showsInsightsTip(); },
         [&](bool on) { m.setShowsInsightsTip(on); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.control->isChecked(), c.read()) << c.name;
        const bool before = c.read();
        QTest::mouseClick(c.control, Qt::LeftButton);
        EXPECT_EQ(c.read(), !before) << c.name;
        c.write(before);
        EXPECT_EQ(c.control->isChecked(), before) << c.name;
        // Its title is what a screen reader says.
        EXPECT_FALSE(c.control->accessibleName().isEmpty()) << c.name;
    }
}

TEST(GeneralSettings, AddTrimsPutsFirstAndEmptiesTheFields) {
    GeneralPage t;
    WordFixSettings* fixes = t.page->wordFixes();
    const WordFix older(Uuid::random(), "Van Tour", "Vantor");
    const WordFix kept(Uuid::random(), "ocean", "Oskel");
    t.model->setWordFixes({kept, older});
    ASSERT_EQ(fixes->fixRows().size(), 2u);

    QTest::keyClicks(fixes->findField(), "  van   tour ");
    QTest::keyClicks(fixes->replaceField(), "  VANTOR");
    EXPECT_TRUE(fixes->addButton()->isEnabled());
    fixes->addButton()->click();
    const auto& list = t.model->wordFixes();
    ASSERT_EQ(list.size(), 2u); // the older "Van Tour" is replaced
    EXPECT_EQ(list[0].find, "van   tour");
    EXPECT_EQ(list[0].replace, "VANTOR");
    EXPECT_EQ(list[1], kept);
    EXPECT_TRUE(fixes->findField()->text().isEmpty());
    EXPECT_TRUE(fixes->replaceField()->text().isEmpty());
    EXPECT_FALSE(fixes->addButton()->isEnabled());
    ASSERT_EQ(fixes->fixRows().size(), 2u);
    EXPECT_EQ(fixes->fixRows()[0]->title(), QStringLiteral("van   tour  →  VANTOR"));

    // Return in Replace adds as well.
    QTest::keyClicks(fixes->findField(), "gnu");
    QTest::keyClicks(fixes->replaceField(), "GNU");
    QTest::keyClick(fixes->replaceField(), Qt::Key_Return);
    ASSERT_EQ(t.model->wordFixes().size(), 3u);
    EXPECT_EQ(t.model->wordFixes()[0].find, "gnu");
}

TEST(GeneralSettings, UnusableFixesAndReturnInFindAddNothing) {
    struct Case {
        const char* find;
        const char* replace;
        bool usable;
    };
    const Case cases[] = {
        {"   ", "Vantor", false},   {"?!…", "Vantor", false},     {"van tour", "", false},
        {"van tour", "   ", false}, {"van tour", "Vantor", true},
    };
    for (const Case& c : cases) {
        GeneralPage t;
        WordFixSettings* fixes = t.page->wordFixes();
        fixes->findField()->setText(QString::fromUtf8(c.find));
        fixes->replaceField()->setText(QString::fromUtf8(c.replace));
        EXPECT_EQ(fixes->addButton()->isEnabled(), c.usable) << c.find << " / " << c.replace;
        // Return in Find never adds.
        QTest::keyClick(fixes->findField(), Qt::Key_Return);
        EXPECT_TRUE(t.model->wordFixes().empty()) << c.find;
        QTest::keyClick(fixes->replaceField(), Qt::Key_Return);
        EXPECT_EQ(t.model->wordFixes().size(), c.usable ? 1u : 0u) << c.find << " / " << c.replace;
        if (!c.usable) {
            EXPECT_EQ(fixes->findField()->text(), QString::fromUtf8(c.find)); // texts stay
        }
    }
}

TEST(GeneralSettings, RemoveTakesExactlyThatFixAndItsDivider) {
    GeneralPage t;
    WordFixSettings* fixes = t.page->wordFixes();
    const int emptyCount = fixes->rows()->count();
    // The empty layout: fixes switch, divider, add row, divider, tip switch.
    EXPECT_EQ(emptyCount, 5);
    const WordFix a(Uuid::random(), "alpha", "Alpha"), b(Uuid::random(), "beta", "Beta"),
        c(Uuid::random(), "gamma", "Gamma");
    t.model->setWordFixes({a, b, c});
    ASSERT_EQ(fixes->fixRows().size(), 3u);
    EXPECT_EQ(fixes->rows()->count(), emptyCount + 6);
    auto* remove = qobject_cast<QToolButton*>(fixes->fixRows()[1]->control());
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->toolTip(), "Remove this word");
    remove->click();
    EXPECT_EQ(t.model->wordFixes(), (std::vector<WordFix>{a, c}));
    ASSERT_EQ(fixes->fixRows().size(), 2u);
    EXPECT_EQ(fixes->fixRows()[0]->title(), QStringLiteral("alpha  →  Alpha"));
    EXPECT_EQ(fixes->fixRows()[1]->title(), QStringLiteral("gamma  →  Gamma"));
    EXPECT_EQ(fixes->rows()->count(), emptyCount + 4);
}

TEST(GeneralSettings, ShowingThePageWritesNothing) {
    for (const bool wrongTypes : {false, true}) {
        Storage storage;
        {
            // Every preference of the page stored once, by the model itself.
            auto model = storage.makeModel();
            model->setStartPage(WorkspacePage::batch);
            model->setReopensLastRecording(true);
            model->setCleansOnOpen(true);
            model->setExportFolder(storage.dir / "Exports");
            model->setExportDestination(ExportDestination::nextToOriginal);
            model->setCaptionsInVideos(true);
            model->setMatchedListening(false);
            model->setFixesNewTranscripts(false);
            model->setWordFixes({WordFix(Uuid::random(), "van tour", "Vantor")});
            model->setShowsInsightsTip(false);
            model->languageModel.setEndpoint("http://127.0.0.1:9/v1");
            model->languageModel.setModel("tiny");
        }
        if (wrongTypes) {
            for (const auto& key : storage.defaults->keys()) {
                const auto value = storage.defaults->get(key);
                storage.defaults->memory.set(key, value && value->text() ? PrefValue(7) : PrefValue("seven"));
            }
        }
        auto model = storage.makeModel();
        model->filePanels = std::make_shared<FakeFilePanels>();
        storage.defaults->writes.clear();
        {
            GeneralSettings page(*model);
            page.resize(720, 1400);
            page.show();
            QApplication::processEvents();
        }
        QApplication::processEvents();
        EXPECT_TRUE(storage.defaults->writes.empty())
            << (wrongTypes ? "wrong types: " : "stored: ") << storage.defaults->writes.front().first;
    }
}

} // namespace
