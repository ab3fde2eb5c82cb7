// The Show notes tab: what each state of the model shows, the buttons' calls, the time links, the stale
// note, the exports switch, and the written notes' layout.

#include "AppTestEnvironment.hpp"
#include "FakeModelServer.hpp"
#include "InsightTestModels.hpp"
#include "Insights/FlowChips.hpp"
#include "Insights/InsightBlocks.hpp"
#include "Insights/InsightNote.hpp"
#include "Insights/ShowNotesTab.hpp"
#include "Insights/ShowNotesView.hpp"
#include "Look/BusySpinner.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/Symbols.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"
#include "StoredModel.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

using namespace oskel;
using test::FakeModel;
using Status = InsightStatus;

namespace {

// Words a language model can write notes about.
Transcript notesTranscript() {
    // Ten words, each 0.4 s long and starting every 0.5 s: "We" runs from 0 to 0.4 s and "today."
    // from 4.5 to 4.9 s.
    std::vector<TranscriptWord> words;
    double t = 0;
    for (const char* word :
         {"We", "talk", "about", "the", "new", "studio", "and", "the", "microphones", "today."}) {
        words.emplace_back(word, t, t + 0.4, 0.9);
        t += 0.5;
    }
    return Transcript(std::move(words), "en_US");
}

// Two key points, chapters at 0 and 65 s, a quote at 12.5 s and two tags; the tests below count
// and time their checks against these.
ShowNotes fullNotes() {
    return ShowNotes("Our new studio", "We walk through the new studio and its microphones.",
                     {"The room is quieter", "Two new microphones"},
                     {{0, "Welcome"}, {65, "The microphones"}}, {{12.5, "It finally sounds like a room."}},
                     {"studio", "audio"});
}

struct NotesTabOnModel {
    FakeModel m;
    // Declared after m, so the tab is destroyed before the model it reads.
    std::unique_ptr<ShowNotesTab> tab;

    // Passing false sets no transcript, which puts the tab in its no-transcript state. The fixed
    // size gives the tab a width before it is ever shown.
    explicit NotesTabOnModel(bool transcript = true) {
        m.show(3000, Phase::ready());
        if (transcript) m->setTranscript(test::spokenWords(5));
        tab = std::make_unique<ShowNotesTab>(*m.model);
        tab->resize(760, 400);
    }
    // isVisibleTo the tab says whether the widget would show, whether or not the tab itself is
    // shown; null counts as not shown.
    bool shows(QWidget* w) const { return w && w->isVisibleTo(tab.get()); }
    // The push buttons a user could press now.
    QStringList buttonsOnScreen() const {
        QStringList texts;
        // In findChildren order, which is the order the expected button lists are compared in.
        for (QPushButton* b : tab->findChildren<QPushButton*>())
            if (shows(b)) texts.append(b->text());
        return texts;
    }
    ShowNotesView* view() const { return tab->view(); }
};

} // namespace

TEST(ShowNotesTab, WhatItShowsFollowsTheStateTable) {
    // noTranscript, offer and failure use the tab's own note. note is the body's working note with
    // its spinner, notes is the view, and nothing is the body with neither a note nor a view.
    enum class Shows { noTranscript, offer, note, failure, notes, nothing };
    struct Case {
        const char* name;
        bool transcript;
        Status status;
        bool notes;
        Shows shows;
        QString text;
        QStringList buttons;
    };
    const QStringList notesButtons = {"Save as Markdown\u2026", "Copy", "Write again"};
    // Without a transcript the tab shows only the no-transcript note, whatever the status and even
    // when notes exist.
    const std::vector<Case> cases = {
        {"no transcript, idle",
         false,
         Status::idle(),
         false,
         Shows::noTranscript,
         ShowNotesTab::noTranscriptText,
         {}},
        {"no transcript, failed",
         false,
         Status::failed("It broke."),
         false,
         Shows::noTranscript,
         ShowNotesTab::noTranscriptText,
         {}},
        {"no transcript, ready with notes",
         false,
         Status::ready(),
         true,
         Shows::noTranscript,
         ShowNotesTab::noTranscriptText,
         {}},
        {"idle", true, Status::idle(), false, Shows::offer, ShowNotesTab::offerText, {"Write show notes"}},
        {"working over earlier notes",
         true,
         Status::working("Writing show notes\u2026 part 2 of 3"),
         true,
         Shows::note,
         "Writing show notes\u2026 part 2 of 3",
         {}},
        {"failed over earlier notes",
         true,
         Status::failed("The on-device language model took too long."),
         true,
         Shows::failure,
         "The on-device language model took too long.",
         {"Try again"}},
        {"ready with notes", true, Status::ready(), true, Shows::notes, {}, notesButtons},
        {"ready without notes", true, Status::ready(), false, Shows::nothing, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotesTabOnModel t(c.transcript);
        // Notes are set before the status, the order the model would hold them in.
        if (c.notes) t.m->setShowNotes(fullNotes());
        t.m->setShowNotesStatus(c.status);
        ShowNotesTab& tab = *t.tab;
        // The three states that show the tab's own note rather than the body.
        const bool noted =
            c.shows == Shows::noTranscript || c.shows == Shows::offer || c.shows == Shows::failure;
        EXPECT_EQ(t.shows(tab.note()), noted);
        if (noted) {
            EXPECT_EQ(tab.note()->text(), c.text);
            EXPECT_EQ(t.shows(tab.note()->warningMark()), c.shows == Shows::failure);
            // The tab's own note never spins; only the body's working note does.
            EXPECT_FALSE(t.shows(tab.note()->spinner()));
        }
        // The body shows for working, for ready with notes and for ready without notes.
        EXPECT_EQ(t.shows(tab.body()),
                  c.shows == Shows::note || c.shows == Shows::notes || c.shows == Shows::nothing);
        if (c.shows == Shows::note) {
            EXPECT_TRUE(t.shows(tab.body()->note()));
            EXPECT_EQ(tab.body()->note()->text(), c.text);
            EXPECT_TRUE(t.shows(tab.body()->note()->spinner()));
        }
        if (c.shows == Shows::nothing) {
            EXPECT_FALSE(t.shows(tab.body()->note()));
            // Ready without notes builds no view at all.
            EXPECT_EQ(tab.view(), nullptr);
        }
        EXPECT_EQ(t.shows(t.view()), c.shows == Shows::notes);
        // Exact texts in exact order; a state with no buttons gives an empty list.
        EXPECT_EQ(t.buttonsOnScreen(), c.buttons);
        EXPECT_EQ(t.shows(tab.writeButton()), c.shows == Shows::offer);
        EXPECT_EQ(t.shows(tab.tryAgainButton()), c.shows == Shows::failure);
    }
}

// The same case keeps its widgets: a new part's text or message lands in place.
TEST(ShowNotesTab, ANewStatusTextOfTheSameCaseUpdatesInPlace) {
    NotesTabOnModel t;
    t.m->setShowNotesStatus(Status::working("Writing show notes\u2026 part 1 of 3"));
    InsightBody* body = t.tab->body();
    t.m->setShowNotesStatus(Status::working("Writing show notes\u2026 part 2 of 3"));
    EXPECT_EQ(t.tab->body(), body);
    EXPECT_EQ(body->note()->text(), "Writing show notes\u2026 part 2 of 3");

    t.m->setShowNotesStatus(Status::failed("First reason."));
    InsightNote* note = t.tab->note();
    t.m->setShowNotesStatus(Status::failed("Second reason."));
    EXPECT_EQ(t.tab->note(), note);
    EXPECT_EQ(note->text(), "Second reason.");

    // Notes that change while ready are shown anew.
    t.m->setShowNotes(fullNotes());
    t.m->setShowNotesStatus(Status::ready());
    ASSERT_NE(t.view(), nullptr);
    ShowNotes other = fullNotes();
    other.title = "Another title";
    t.m->setShowNotes(other);
    // The new notes may reach the view through the event queue, so pending events run before the
    // title is read.
    QApplication::processEvents();
    ASSERT_NE(t.view(), nullptr);
    EXPECT_EQ(t.view()->title()->text(), "Another title");
}

// Writing again: the working note stands in for the notes at their height, so the page doesn't jump; the
// tab follows its content again once the new notes (or a failure) arrive.
TEST(ShowNotesTab, WritingAgainKeepsTheNotesHeightUntilTheNewNotesArrive) {
    QWidget page; // made first: the tab goes before it
    NotesTabOnModel t;
    t.m->setShowNotes(fullNotes());
    t.m->setShowNotesStatus(Status::ready());
    // The tab sits in a column with a stretch below it, so its height is its own and not the
    // page's.
    auto* column = new QVBoxLayout(&page);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(t.tab.get());
    column->addStretch(1);
    page.resize(900, 1200);
    page.show();
    QApplication::processEvents();
    // Runs pending events and activates the layout before reading, so the height read is the
    // settled one.
    const auto settledHeight = [&] {
        QApplication::processEvents();
        column->activate();
        return t.tab->height();
    };
    const int withNotes = settledHeight();
    // The notes must take real height, or keeping that height would prove nothing.
    ASSERT_GT(withNotes, 120);

    t.m->setShowNotesStatus(Status::working("Writing show notes\u2026"));
    // The view is hidden, yet the tab keeps the notes' height, and a later part's text does not
    // change it.
    EXPECT_FALSE(t.view()->isVisible());
    EXPECT_EQ(settledHeight(), withNotes);
    t.m->setShowNotesStatus(Status::working("Writing show notes\u2026 part 2 of 3"));
    EXPECT_EQ(settledHeight(), withNotes);

    const struct {
        const char* name;
        Status end;
    } ends[] = {{"failed", Status::failed("The language model stopped.")}, {"ready", Status::ready()}};
    // Whether the write fails or new notes arrive, the kept height is let go.
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        t.m->setShowNotesStatus(Status::working("Writing show notes\u2026"));
        t.m->setShowNotes(fullNotes());
        t.m->setShowNotesStatus(end.end);
        // The minimum height that held the notes' height is back to 0.
        EXPECT_EQ(t.tab->minimumHeight(), 0);
        // At most the old height, and equal when the same notes come back.
        EXPECT_LT(settledHeight(), withNotes + 1);
        // Back to ready with notes, so the next case starts from the notes.
        t.m->setShowNotesStatus(Status::ready());
    }
}

TEST(ShowNotesTab, TheWriteButtonIsTheAccentOne) {
    NotesTabOnModel t;
    ASSERT_NE(t.tab->writeButton(), nullptr);
    EXPECT_NE(qobject_cast<AccentButton*>(t.tab->writeButton()), nullptr);
    EXPECT_EQ(t.tab->writeButton()->text(), "Write show notes");
    t.m->setShowNotesStatus(Status::failed("No."));
    EXPECT_EQ(qobject_cast<AccentButton*>(t.tab->tryAgainButton()), nullptr); // an ordinary button
}

TEST(ShowNotesTab, TheNotesButtonsCarryTheirSymbols) {
    NotesTabOnModel t;
    t.m->setShowNotes(fullNotes());
    t.m->setShowNotesStatus(Status::ready());
    ShowNotesView* view = t.view();
    ASSERT_NE(view, nullptr);
    const std::pair<QPushButton*, QString> buttons[] = {{view->saveButton(), "square.and.arrow.down"},
                                                        {view->copyButton(), "doc.on.doc"},
                                                        {view->writeAgainButton(), "arrow.clockwise"}};
    for (const auto& [button, symbol] : buttons) {
        SCOPED_TRACE(symbol.toStdString());
        // The symbol is one Symbols knows, and the button's icon is not empty.
        EXPECT_TRUE(Symbols::has(symbol));
        EXPECT_FALSE(button->icon().isNull());
        EXPECT_TRUE(button->isEnabled());
        // Drawn, not blank.
        const QImage image = button->icon().pixmap(32, 32).toImage();
        int ink = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                ink += image.pixelColor(x, y).alpha() > 128;
        EXPECT_GT(ink, 20);
    }
}

TEST(ShowNotesTab, SaveAndCopyEachCallTheModelOnce) {
    NotesTabOnModel t;
    // Records each file panel request the model makes, so the save can be checked without a
    // dialog.
    auto panels = std::make_shared<FakeFilePanels>();
    t.m->filePanels = panels;
    t.m->setShowNotes(fullNotes());
    t.m->setShowNotesStatus(Status::ready());
    t.tab->show();
    ASSERT_NE(t.view(), nullptr);

    QTest::mouseClick(t.view()->saveButton(), Qt::LeftButton);
    ASSERT_EQ(panels->requests.size(), 1u);
    EXPECT_EQ(panels->requests[0].kind, FakeFilePanels::Kind::save);
    ASSERT_TRUE(panels->requests[0].save);
    // The suggested name is the notes' title plus ".md".
    EXPECT_EQ(panels->requests[0].save->suggestedName, "Our new studio.md");

    QClipboard* clipboard = QGuiApplication::clipboard();
    // Cleared before connecting, so the clear's own change is not counted.
    clipboard->clear();
    int copies = 0;
    QObject::connect(clipboard, &QClipboard::dataChanged, t.tab.get(), [&] { ++copies; });
    QTest::mouseClick(t.view()->copyButton(), Qt::LeftButton);
    EXPECT_EQ(copies, 1);
    // The copied Markdown holds the title as a level-one heading on its own line.
    EXPECT_TRUE(clipboard->text().contains("\n# Our new studio\n")) << clipboard->text().toStdString();
}

// A chapter at 65 s plays from 65 s: the link gives listen one second more, listen starts a second early.
TEST(ShowNotesTab, TimeLinksPlayTheCleanedSoundFromTheirOwnStart) {
    struct Case {
        const char* name;
        std::function<TimeButton*(ShowNotesView*)> link;
        QString label;
        double seek;
    };
    const Case cases[] = {
        {"chapter at 65 s", [](ShowNotesView* v) { return v->chapterTimes()[1]; }, "1:05", 65},
        {"chapter at 0 s", [](ShowNotesView* v) { return v->chapterTimes()[0]; }, "0:00", 0},
        {"quote at 12.5 s", [](ShowNotesView* v) { return v->quoteTimes()[0]; }, "0:12", 12.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotesTabOnModel t;
        t.m->setIsCleaned(true);
        // Starts out listening to the sound before cleaning; a time link must switch it to after.
        t.m->setListenMode(ListenMode::before);
        t.m->setShowNotes(fullNotes());
        t.m->setShowNotesStatus(Status::ready());
        t.tab->show();
        TimeButton* link = c.link(t.view());
        EXPECT_EQ(link->text(), c.label);
        // Forgets earlier seeks, so only the click's seek is compared.
        t.m.player->seeks.clear();
        QTest::mouseClick(link, Qt::LeftButton);
        // Exactly one seek, to the link's own time: the quote is labelled "0:12" but plays from
        // 12.5 s, not 12.
        EXPECT_EQ(t.m.player->seeks, std::vector<double>{c.seek});
        EXPECT_EQ(t.m->listenMode(), ListenMode::after);
        EXPECT_TRUE(t.m->isPlaying());
    }
}

TEST(ShowNotesTab, EmptyListsLeaveOutTheirHeadings) {
    struct Case {
        const char* name;
        // Which of fullNotes' lists are kept; the others are cleared.
        bool points, chapters, quotes;
        std::vector<std::string> tags;
        QStringList headings;
        QStringList chips; // empty: no chips at all
    };
    const Case cases[] = {
        {"everything",
         true,
         true,
         true,
         {"studio", "#", "two words"},
         {"Key points", "Chapters", "Quotes"},
         {"#studio", "##", "#two words"}},
        {"only key points", true, false, false, {}, {"Key points"}, {}},
        {"only chapters", false, true, false, {"a"}, {"Chapters"}, {"#a"}},
        {"only quotes", false, false, true, {}, {"Quotes"}, {}},
        {"nothing but the title", false, false, false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShowNotes notes = fullNotes();
        if (!c.points) notes.keyPoints.clear();
        if (!c.chapters) notes.chapters.clear();
        if (!c.quotes) notes.quotes.clear();
        // The case's tags replace fullNotes' own in every case.
        notes.tags = c.tags;
        NotesTabOnModel t;
        // Built straight from the notes, without the tab or a status.
        ShowNotesView view(*t.m.model, notes);
        QStringList headings;
        for (QLabel* heading : view.headings())
            headings.append(heading->text());
        // A heading shows only for a list with rows, in the order key points, chapters, quotes.
        EXPECT_EQ(headings, c.headings);
        // Every heading and row lies in the one column, in order.
        const auto labels = view.notesColumn()->widget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
        for (QLabel* heading : view.headings())
            EXPECT_TRUE(labels.contains(heading));
        // Each tag gets a "#" in front as it is, so "#" becomes "##" and "two words" keeps its
        // space. No tags means no tag widget at all.
        EXPECT_EQ(view.tags() != nullptr, !c.chips.isEmpty());
        if (view.tags()) {
            EXPECT_EQ(view.tags()->items(), c.chips);
        }
        EXPECT_EQ(view.keyPoints().size(), c.points ? 2u : 0u);
        EXPECT_EQ(view.chapterTitles().size(), c.chapters ? 2u : 0u);
        if (c.quotes) {
            ASSERT_EQ(view.quoteTexts().size(), 1u);
            // The quote is put in curly quotes and shown in italics.
            EXPECT_EQ(view.quoteTexts()[0]->text(), "\u201CIt finally sounds like a room.\u201D");
            EXPECT_TRUE(view.quoteTexts()[0]->font().italic());
        }
    }
}

TEST(ShowNotesTab, TheStaleNoteShowsOnlyWhileTheNotesPredateTheShownWords) {
    const Transcript shown = test::spokenWords(5);
    // Six words against the five shown, so notes written from them differ from the current
    // transcript.
    const Transcript fixed = test::spokenWords(6);
    struct Case {
        const char* name;
        std::optional<Transcript> written;
        bool stale;
    };
    // Notes with no recorded source words are never called stale.
    const Case cases[] = {
        {"written from the shown words", shown, false},
        {"written from other words", fixed, true},
        {"where they came from is unknown", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotesTabOnModel t;
        t.m->setTranscript(shown);
        t.m->setShowNotes(fullNotes());
        t.m->setNotesTranscript(c.written);
        t.m->setShowNotesStatus(Status::ready());
        ASSERT_NE(t.view(), nullptr);
        EXPECT_EQ(t.shows(t.view()->staleNote()), c.stale);
        // The note's text is set even while the note is hidden.
        EXPECT_EQ(t.view()->staleNote()->text(),
                  "Written before your latest word fixes. Write again to use them.");
    }

    // A word fix after writing brings it up on the notes already shown; undoing it takes it away.
    NotesTabOnModel t;
    t.m->setTranscript(shown);
    t.m->setShowNotes(fullNotes());
    t.m->setNotesTranscript(shown);
    t.m->setShowNotesStatus(Status::ready());
    ShowNotesView* view = t.view();
    t.m->setTranscript(fixed);
    // The same view stays in place; only the stale note's visibility follows the transcript.
    EXPECT_EQ(t.view(), view);
    EXPECT_TRUE(t.shows(view->staleNote()));
    t.m->setTranscript(shown);
    EXPECT_FALSE(t.shows(view->staleNote()));
}

// The switch is the model's unsaved property: clicking sets it and stores nothing; the model moves it.
TEST(ShowNotesTab, TheExportsSwitchFollowsTheModelAndStoresNothing) {
    // A storage-backed model, so any stored write would show up.
    test::Storage storage;
    auto model = storage.makeModel();
    model->setPhase(Phase::ready());
    model->setTranscript(test::spokenWords(3));
    model->setShowNotes(fullNotes());
    model->setShowNotesStatus(Status::ready());
    ShowNotesTab tab(*model);
    tab.show();
    QCheckBox* box = tab.view()->namesExports();
    EXPECT_EQ(box->text(), "Name exports after this title");
    EXPECT_FALSE(box->isChecked());
    storage.defaults->writes.clear();
    int changes = 0;
    // Counts changes of this one property only.
    QObject::connect(model.get(), &ObservableState::changed, &tab, [&](int prop) {
        changes += prop == static_cast<int>(OskelModel::Prop::namesExportsAfterTitle);
    });

    // Clicks 6 px from the left edge at mid-height.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    EXPECT_TRUE(model->namesExportsAfterTitle());
    // Turning the switch on makes the title the export source name.
    EXPECT_EQ(model->exportSourceName(), "Our new studio");
    EXPECT_EQ(changes, 1);
    model->setNamesExportsAfterTitle(false);
    EXPECT_FALSE(box->isChecked());
    model->setNamesExportsAfterTitle(true);
    EXPECT_TRUE(box->isChecked());
    // Three changes: the click and the two model sets, with the box following each.
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(storage.defaults->writes.empty());
}

// Long notes scroll inside their 250 px column; the buttons' column keeps its place and width.
TEST(ShowNotesTab, LongNotesScrollInsideTheirColumn) {
    ShowNotes longNotes = fullNotes();
    longNotes.summary.clear();
    // 60 sentences of summary and 30 more key points push the content past the column's cap; the
    // short notes keep a single key point.
    for (int i = 0; i < 60; ++i)
        longNotes.summary += "A sentence of the summary that goes on. ";
    for (int i = 0; i < 30; ++i)
        longNotes.keyPoints.push_back("Key point " + std::to_string(i));
    ShowNotes shortNotes = fullNotes();
    shortNotes.keyPoints.resize(1);

    QRect buttonsAt[2];
    int index = 0;
    for (const ShowNotes& notes : {shortNotes, longNotes}) {
        SCOPED_TRACE(index);
        NotesTabOnModel t;
        t.m->setShowNotes(notes);
        t.m->setShowNotesStatus(Status::ready());
        t.tab->show();
        QApplication::processEvents();
        ShowNotesView* view = t.view();
        CappedScroll* column = view->notesColumn();
        // The content's height at the viewport's width, which the column shows up to its cap.
        const int content = column->widget()->heightForWidth(column->viewport()->width());
        const bool scrolls = index == 1;
        EXPECT_EQ(content > ShowNotesView::notesMaximumHeight, scrolls);
        // The column is as tall as its content up to notesMaximumHeight, and scrolls beyond that.
        EXPECT_EQ(column->height(), std::min(content, ShowNotesView::notesMaximumHeight));
        EXPECT_EQ(column->verticalScrollBar()->maximum() > 0, scrolls)
            << content << " viewport " << column->viewport()->height() << " widget "
            << column->widget()->height() << " min " << column->widget()->minimumSizeHint().height();
        EXPECT_EQ(view->buttonsColumn()->width(), ShowNotesView::buttonsWidth);
        // geometry().right() is x + width − 1, so the extra −1 turns the difference into the gap
        // between the two columns.
        EXPECT_EQ(view->buttonsColumn()->x() - column->geometry().right() - 1, ShowNotesView::columnSpacing);
        EXPECT_EQ(column->y(), view->buttonsColumn()->y()); // top-aligned
        buttonsAt[index++] = view->buttonsColumn()->geometry();
    }
    // Short and long notes put the buttons column at the same place and size.
    EXPECT_EQ(buttonsAt[0], buttonsAt[1]);
}

// Notes come from a language model: whatever they hold is shown as plain text within the page's width.
TEST(ShowNotesTab, BadNotesStayPlainTextWithinThePage) {
    const std::string markup =
        "<b>bold</b> <script>alert(1)</script> &amp; line\nbreak \u05E9\u05DC\u05D5\u05DD";
    std::string wordyTitle;
    // "title words " is 12 characters long, so 167 of them make 2,004 characters.
    while (wordyTitle.size() < 2000)
        wordyTitle += "title words ";
    struct Case {
        const char* name;
        std::string title;
        int tags;
    };
    const Case cases[] = {
        {"a 2,000-character title of words", wordyTitle, 3},
        {"a 2,000-character title without a space", std::string(2000, 'W'), 3},
        {"an empty title", "", 3},
        {"200 tags", "Title", 200},
        {"one long tag", "Title", -1},
    };
    constexpr int pageWidth = 760;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShowNotes notes(c.title, markup, {markup}, {{5, markup}}, {{7, markup}}, {});
        // The first tag is "#". The "one long tag" case, with −1, skips this loop and gets one
        // 600-character tag instead.
        for (int i = 0; i < c.tags; ++i)
            notes.tags.push_back(i == 0 ? "#" : "tag" + std::to_string(i));
        if (c.tags < 0) notes.tags.push_back(std::string(600, 'x'));
        NotesTabOnModel t;
        t.m->setShowNotes(notes);
        t.m->setShowNotesStatus(Status::ready());
        t.tab->resize(pageWidth, 400);
        t.tab->show();
        QApplication::processEvents();
        ShowNotesView* view = t.view();
        ASSERT_NE(view, nullptr);

        // Plain text, so markup and entities show exactly as written.
        for (QLabel* label : {view->title(), view->summary(), view->quoteTexts()[0], view->chapterTitles()[0],
                              view->keyPoints()[0]->label()})
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        // The summary keeps the text byte for byte.
        EXPECT_EQ(view->summary()->text().toStdString(), markup);
        EXPECT_EQ(view->title()->text().toStdString(), c.title);
        for (QLabel* label : {view->title(), view->summary(), view->quoteTexts()[0]})
            EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);

        // Nothing widens the page: the column's content is as wide as its viewport, the buttons stay whole.
        EXPECT_LE(t.tab->minimumSizeHint().width(), pageWidth);
        // The view's right edge stays at or before pixel 759 of the 760 px page.
        EXPECT_LE(view->geometry().right(), pageWidth - 1);
        CappedScroll* column = view->notesColumn();
        // The content is exactly as wide as the viewport, so nothing scrolls sideways.
        EXPECT_EQ(column->widget()->width(), column->viewport()->width());
        EXPECT_EQ(view->buttonsColumn()->width(), ShowNotesView::buttonsWidth);
        EXPECT_LE(column->height(), ShowNotesView::notesMaximumHeight);
        if (c.title == wordyTitle) {
            // The worded title wraps over more than three lines instead of widening the page.
            EXPECT_GT(view->title()->height(), 3 * view->title()->fontMetrics().height()); // wrapped
        }
    }
}

// The buttons that write run the model's real write against a stand-in language-model server: the panel
// goes to the working note at once, with no notes' button on screen, and to the new notes when they land.
TEST(ShowNotesTab, EachWriteButtonStartsOneRealWrite) {
    using nlohmann::json;
    using oskel::testing::FakeModelServer;
    FakeModelServer server;
    // Lists "general" as the only model, so the model named below can become available.
    server.reply("/v1/models", FakeModelServer::models({"general"}));
    // Answers each chat by the json_schema name in its request: a part draft, the whole draft, or
    // else the topics.
    server.respond("/v1/chat/completions", [](const FakeModelServer::Request& request) {
        const std::string schema = json::parse(request.body)["response_format"]["json_schema"]["name"];
        json answer;
        if (schema == "NotesPartDraft")
            answer = {{"chapter", "Part"},
                      {"summary", "A part."},
                      {"points", {"A point"}},
                      {"quotes", json::array()}};
        else if (schema == "NotesWholeDraft")
            answer = {
                {"title", "Written by the server"}, {"summary", "The whole."}, {"points", json::array()}};
        else
            answer = {{"topics", {"studio"}}};
        return FakeModelServer::chat(answer.dump());
    });
    // Counts only chat requests, not the model listing.
    auto chats = [&] {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.path == "/v1/chat/completions";
        return count;
    };
    struct Case {
        const char* name;
        Status before;
        std::function<QAbstractButton*(ShowNotesTab&)> button;
    };
    const Case cases[] = {
        {"Write show notes", Status::idle(), [](ShowNotesTab& tab) { return tab.writeButton(); }},
        {"Try again", Status::failed("It broke."), [](ShowNotesTab& tab) { return tab.tryAgainButton(); }},
        {"Write again", Status::ready(), [](ShowNotesTab& tab) { return tab.view()->writeAgainButton(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotesTabOnModel t;
        t.m->languageModel.setModel("general");
        t.m->languageModel.setEndpoint(server.base());
        // Waits until the language model reports itself available at the server's address.
        ASSERT_TRUE(test::waitFor([&] { return t.m->languageModel.state() == ModelAvailability::available; },
                                  test::longWait));
        t.m->setTranscript(notesTranscript());
        // Notes from before a word fix, so the stale note shows until the new ones land.
        t.m->setShowNotes(fullNotes());
        // The notes are recorded as written from two words while ten are shown, so they are stale.
        t.m->setNotesTranscript(test::spokenWords(2));
        t.m->setShowNotesStatus(c.before);
        t.tab->show();
        // Counts from here, so each case measures only its own write.
        const std::size_t before = chats();
        if (c.before == Status::ready()) {
            EXPECT_TRUE(t.shows(t.view()->staleNote()));
        }

        QAbstractButton* button = c.button(*t.tab);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), c.name);
        QTest::mouseClick(button, Qt::LeftButton);
        // The status turns to working on the click itself, before any reply comes in.
        EXPECT_EQ(t.m->showNotesStatus(), Status::working("Writing show notes\u2026"));
        ASSERT_NE(t.tab->body(), nullptr);
        EXPECT_TRUE(t.shows(t.tab->body()->note()));
        EXPECT_TRUE(t.shows(t.tab->body()->note()->spinner()));
        // No push button shows while the write runs.
        EXPECT_TRUE(t.buttonsOnScreen().isEmpty());

        // Runs the write to its end.
        ASSERT_TRUE(test::settleJobs());
        EXPECT_EQ(t.m->showNotesStatus(), Status::ready());
        EXPECT_EQ(chats() - before, 3u); // one write: a part, the whole, the tags
        ASSERT_NE(t.view(), nullptr);
        EXPECT_TRUE(t.shows(t.view()));
        // The title comes from the server's whole-draft answer.
        EXPECT_EQ(t.view()->title()->text(), "Written by the server");
        // The new notes were written from the shown words, so they are not stale.
        EXPECT_FALSE(t.shows(t.view()->staleNote()));
    }
}
