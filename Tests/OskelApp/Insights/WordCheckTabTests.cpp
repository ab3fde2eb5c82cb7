/*
 * Tests for the Word check tab, run against a fake model whose setters stand in for cleaning, the
 * word check's status and the places it found. Each test builds a fresh fixture, changes the model
 * after the tab exists and expects the tab to follow with no refresh call. The tests then check
 * the tab's widgets for which of them show, their texts, their layout and colours, and what a
 * click on a row passes to the model and the fake player.
 */
#include "AppTestEnvironment.hpp"
#include "InsightTestModels.hpp"
#include "Insights/InsightBlocks.hpp"
#include "Insights/InsightNote.hpp"
#include "Insights/WordCheckTab.hpp"
#include "Look/ElidedLabel.hpp"
#include "Look/Palette.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/Symbols.hpp"
#include "ModelTestDoubles.hpp"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

using namespace oskel;
using test::FakeModel;
using Status = InsightStatus;
using IssueKind = WordCheckIssue::Kind;

namespace {

// Every case builds its own fixture, so no visibility, loop or player state carries from one case
// into the next.
struct WordCheckTabOnModel {
    FakeModel m;
    std::unique_ptr<WordCheckTab> tab;

    // The default length is 120 seconds. Loop and listen tests pass 30 so that a clamped loop end
    // can be checked against the recording's length.
    explicit WordCheckTabOnModel(double seconds = 120) {
        m.show(seconds, Phase::ready());
        tab = std::make_unique<WordCheckTab>(*m.model);
        tab->resize(760, 400);
    }
    // isVisibleTo measures against the tab rather than the screen, so the checks work even when
    // the tab was never shown and only reflect what the tab itself hides or shows.
    bool shows(QWidget* w) const { return w->isVisibleTo(tab.get()); }
};

} // namespace

// Not being cleaned decides first. After that, any status other than ready shows the body's note
// with the status text. A ready status shows the all-clear with no places and the summary and list
// with places.
TEST(WordCheckTab, WhatItShowsDecidedInOrder) {
    enum class Shows { notCleaned, note, allClear, places };
    struct Case {
        const char* name;
        bool cleaned;
        Status status;
        int places;
        Shows shows;
        QString note;
    };
    // For example, the first case has 3 places and a ready status, yet it still shows only the
    // not-cleaned note, because cleaned is false.
    const std::vector<Case> cases = {
        {"not cleaned, with places and ready", false, Status::ready(), 3, Shows::notCleaned,
         WordCheckTab::notCleanedText},
        {"not cleaned, working", false, Status::working("Checking every word…"), 0, Shows::notCleaned,
         WordCheckTab::notCleanedText},
        {"cleaned, idle", true, Status::idle(), 2, Shows::note, "Word check runs after cleaning."},
        {"cleaned, working", true, Status::working("Checking every word…"), 0, Shows::note,
         QString::fromUtf8("Checking every word…")},
        {"cleaned, failed", true, Status::failed("No speech was heard in this recording."), 0, Shows::note,
         "No speech was heard in this recording."},
        {"ready, no places", true, Status::ready(), 0, Shows::allClear, {}},
        {"ready, places", true, Status::ready(), 2, Shows::places, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WordCheckTabOnModel t;
        t.m->setIsCleaned(c.cleaned);
        t.m->setWordIssues(test::places(c.places));
        t.m->setWordCheckStatus(c.status);
        WordCheckTab& tab = *t.tab;
        EXPECT_EQ(t.shows(tab.notCleanedNote()), c.shows == Shows::notCleaned);
        // The body shows in every case except not cleaned. The note inside it shows only while the
        // status is not ready.
        EXPECT_EQ(t.shows(tab.body()), c.shows != Shows::notCleaned);
        EXPECT_EQ(t.shows(tab.body()->note()), c.shows == Shows::note);
        if (c.shows == Shows::notCleaned) {
            EXPECT_EQ(tab.notCleanedNote()->text(), c.note);
        }
        if (c.shows == Shows::note) {
            EXPECT_EQ(tab.body()->note()->text(), c.note);
        }
        EXPECT_EQ(t.shows(tab.allClear()), c.shows == Shows::allClear);
        EXPECT_EQ(t.shows(tab.summaryLabel()), c.shows == Shows::places);
        EXPECT_EQ(t.shows(tab.list()), c.shows == Shows::places);
        // The scope footnote shows in both ready outcomes, under the all-clear and under the list
        // alike.
        EXPECT_EQ(t.shows(tab.scope()), c.shows == Shows::allClear || c.shows == Shows::places);
    }
}

// A count of 1 is spelled out as "One place". Other counts use digits with "places". Both share
// the same advice that follows.
TEST(WordCheckTab, SummaryCountsThePlaces) {
    const QString one = WordCheckTab::summary(1);
    const QString twelve = WordCheckTab::summary(12);
    const QString rest = " where cleaning made words harder to make out. Compare A and B there; if it sounds "
                         "worse, lower Background noise or try another engine, then Update preview.";
    EXPECT_EQ(one, "One place" + rest);
    EXPECT_EQ(twelve, "12 places" + rest);

    // The label set from the model must match the static summary, with one row for each place: 12
    // issues give summary(12) and 12 rows.
    WordCheckTabOnModel t;
    t.m->setIsCleaned(true);
    t.m->setWordCheckStatus(Status::ready());
    t.m->setWordIssues(test::places(12));
    EXPECT_EQ(t.tab->summaryLabel()->text(), twelve);
    EXPECT_EQ(t.tab->rows().size(), 12u);
}

// Rows beyond 200 px scroll inside the list; the summary and the footnote stay outside it.
TEST(WordCheckTab, ManyRowsScrollBetweenSummaryAndFootnote) {
    // One row stays under the list's maximum height, so there is no scroll range. Forty rows
    // exceed it, so the list is capped at listMaximumHeight and its scroll bar gains a range.
    for (int count : {1, 40}) {
        SCOPED_TRACE(count);
        WordCheckTabOnModel t;
        t.m->setIsCleaned(true);
        t.m->setWordCheckStatus(Status::ready());
        t.m->setWordIssues(test::places(count));
        t.tab->show();
        // Events are processed after show so the layout gives the list its real height before that
        // height is read.
        QApplication::processEvents();
        QScrollArea* list = t.tab->list();
        const int rowsHeight = list->widget()->sizeHint().height();
        EXPECT_EQ(list->height(), std::min(WordCheckTab::listMaximumHeight, rowsHeight));
        EXPECT_EQ(list->verticalScrollBar()->maximum() > 0, rowsHeight > WordCheckTab::listMaximumHeight);
        EXPECT_FALSE(list->isAncestorOf(t.tab->summaryLabel()));
        EXPECT_FALSE(list->isAncestorOf(t.tab->scope()));
        // The summary's bottom is compared in tab coordinates with the scope's top, so the summary
        // must sit above the scope.
        EXPECT_LT(t.tab->summaryLabel()->geometry().bottom(),
                  t.tab->scope()->mapTo(t.tab.get(), QPoint()).y());
    }
}

// Every issue kind needs a symbol name that Symbols knows, the warning tint and its own text.
TEST(WordCheckTab, EachKindsSymbolAndText) {
    struct Case {
        IssueKind kind;
        QString symbol, text;
    };
    const Case cases[] = {
        {IssueKind::lessClear, "waveform.badge.exclamationmark", "Less clear after cleaning"},
        {IssueKind::missing, "speaker.slash", "Heard in the original, not after cleaning"}};
    for (const auto& c : cases) {
        WordCheckTabOnModel t;
        t.m->setIsCleaned(true);
        t.m->setWordCheckStatus(Status::ready());
        // The issue's fields are start, end, words and kind. A start of 4 seconds is shown as
        // "0:04".
        t.m->setWordIssues({{4, 5, "the new studio", c.kind}});
        ASSERT_EQ(t.tab->rows().size(), 1u);
        WordCheckRow* row = t.tab->rows()[0];
        EXPECT_EQ(row->mark()->name(), c.symbol);
        EXPECT_TRUE(Symbols::has(c.symbol));
        EXPECT_EQ(row->mark()->tint(), Palette::warningText(row));
        EXPECT_EQ(row->kind()->text(), c.text); // never quoted
        // The words come wrapped in curly quotes (U+201C, U+201D). The kind's text has none.
        EXPECT_EQ(row->words()->text(), QString::fromUtf8("\u201Cthe new studio\u201D"));
        EXPECT_EQ(row->time()->text(), "0:04");
        EXPECT_EQ(row->loop()->toolTip(), "Loop this place, to switch between A and B");
    }
}

// Words come from speech recognition: markup and entities show as typed, a line feed never breaks the
// row, and long words are cut to the row's one line.
TEST(WordCheckTab, WordsStayLiteralOnOneLine) {
    struct Case {
        std::string words;
        QString shown;
    };
    // Markup and an entity must come through unchanged, a line feed turns into a space, and 400
    // letters must be elided.
    const Case cases[] = {{"<b>bold</b>", "<b>bold</b>"},
                          {"fish &amp; chips", "fish &amp; chips"},
                          {"two\nlines", "two lines"},
                          {std::string(400, 'w'), QString(400, 'w')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.substr(0, 20));
        WordCheckTabOnModel t;
        t.m->setIsCleaned(true);
        t.m->setWordCheckStatus(Status::ready());
        t.m->setWordIssues({{4, 5, c.words, IssueKind::missing}});
        t.tab->show();
        QApplication::processEvents();
        ElidedLabel* words = t.tab->rows()[0]->words();
        EXPECT_EQ(words->text(), QChar(0x201C) + c.shown + QChar(0x201D));
        // A height of exactly one font line means the label never wraps, whatever the words.
        EXPECT_EQ(words->height(), words->fontMetrics().height());
        // shownText is the elided text, and it must fit the label's width.
        EXPECT_LE(words->fontMetrics().horizontalAdvance(words->shownText()), words->width());
        // The buttons keep their room, whatever the words.
        EXPECT_TRUE(t.tab->rows()[0]->loop()->geometry().right() <= t.tab->rows()[0]->width());
    }
}

// The time button and "B Cleaned" make the same call; "A Original" differs only in choosing Before.
TEST(WordCheckTab, ListenCallsThroughThePlayer) {
    // Heard gathers the player's recorded calls and seeks along with the model's mode and play
    // state after one click. The defaulted == lets two clicks be compared as a whole.
    struct Heard {
        std::vector<std::string> calls;
        std::vector<double> seeks;
        ListenMode mode;
        bool playing;
        bool operator==(const Heard&) const = default;
    };
    // Each press starts from a new 30 second fixture in ListenMode::before. The player's calls are
    // cleared after show, so only the click's own calls are counted.
    auto press = [](const std::function<QAbstractButton*(WordCheckRow*)>& which) {
        WordCheckTabOnModel t(30);
        t.m->setIsCleaned(true);
        t.m->setListenMode(ListenMode::before);
        t.m->setWordCheckStatus(Status::ready());
        t.m->setWordIssues({{10, 12, "talking about", IssueKind::lessClear}});
        t.tab->show();
        t.m.player->calls.clear();
        QTest::mouseClick(which(t.tab->rows()[0]), Qt::LeftButton);
        return Heard{t.m.player->calls, t.m.player->seeks, t.m->listenMode(), t.m->isPlaying()};
    };
    const Heard time = press([](WordCheckRow* r) { return r->time(); });
    const Heard cleaned = press([](WordCheckRow* r) { return r->cleaned(); });
    const Heard original = press([](WordCheckRow* r) { return r->original(); });
    EXPECT_EQ(time, cleaned);
    EXPECT_EQ(cleaned.mode, ListenMode::after);
    // The place starts at 10 seconds and the seek lands at 9, one second before it.
    EXPECT_EQ(cleaned.seeks, std::vector<double>{9});
    EXPECT_TRUE(cleaned.playing);
    // Choosing Original leaves the mode at before. Only the mode differs from Cleaned: the seek
    // and playing match.
    EXPECT_EQ(original.mode, ListenMode::before);
    EXPECT_EQ(original.seeks, cleaned.seeks);
    EXPECT_EQ(original.playing, cleaned.playing);
}

TEST(WordCheckTab, TheLoopButtonLoopsAroundThePlaceInsideTheRecording) {
    struct Case {
        double start, end;
        double loopStart, loopEnd;
    };
    // The place 10 to 12 widens by half a second on each side, to 9.5 to 12.5. The place 0.2 to
    // 29.8 would widen to -0.3 to 30.3, and that is clamped to 0 and 30 in the 30 second
    // recording.
    const Case cases[] = {{10, 12, 9.5, 12.5}, {0.2, 29.8, 0, 30}};
    for (const auto& c : cases) {
        WordCheckTabOnModel t(30);
        t.m->setIsCleaned(true);
        t.m->setWordCheckStatus(Status::ready());
        t.m->setWordIssues({{c.start, c.end, "talking about", IssueKind::lessClear}});
        t.tab->show();
        QTest::mouseClick(t.tab->rows()[0]->loop(), Qt::LeftButton);
        // The loop must reach the model and the player alike, with looping and playback both
        // turned on.
        ASSERT_TRUE(t.m->loop().has_value());
        EXPECT_DOUBLE_EQ(t.m->loop()->start, c.loopStart);
        EXPECT_DOUBLE_EQ(t.m->loop()->end, c.loopEnd);
        EXPECT_TRUE(t.m->isLooping());
        EXPECT_TRUE(t.m.player->loop.has_value());
        EXPECT_TRUE(t.m->isPlaying());
    }
}

// Another recording opened while the places are shown: the reset takes the rows away, and the old rows
// are deleted, even when the reset comes from a click on one of them.
TEST(WordCheckTab, AResetTakesTheRowsAway) {
    WordCheckTabOnModel t(30);
    t.m->setIsCleaned(true);
    t.m->setWordCheckStatus(Status::ready());
    t.m->setWordIssues(test::places(3));
    t.tab->show();
    // A QPointer turns null when the row is deleted, so the deletion can be observed without
    // touching freed memory.
    QPointer<WordCheckRow> row = t.tab->rows()[0];
    // A click that leads to a new recording, as a reopen from the keyboard would mid-click.
    QObject::connect(row->cleaned(), &QPushButton::clicked, t.m.model.get(), [&t] { t.m->resetInsights(); });
    // The reset runs inside the row's own clicked signal. The row list is empty at once, but the
    // widget is only expected to be gone once the deferred deletions are delivered.
    QTest::mouseClick(row->cleaned(), Qt::LeftButton);
    EXPECT_TRUE(t.tab->rows().empty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(row.isNull());
    // A new recording is not cleaned yet.
    t.m->setIsCleaned(false);
    // After the reset, with the new recording not cleaned, the not-cleaned note shows again.
    EXPECT_TRUE(t.tab->notCleanedNote()->isVisible());
}

// The secondary texts stay at half strength of the panel's text through every change of appearance.
TEST(WordCheckTab, SecondaryTextsFollowLightAndDark) {
    WordCheckTabOnModel t;
    t.m->setIsCleaned(true);
    t.m->setWordCheckStatus(Status::ready());
    t.m->setWordIssues(test::places(2));
    QWidget top;
    // The tab is put under a parent so that a palette set on that parent reaches it. The order
    // dark, light, dark checks each direction of change.
    t.tab->setParent(&top);
    for (bool dark : {true, false, true}) {
        top.setPalette(Palette::qtPalette(Skin::green, dark));
        const QColor secondary = Palette::secondary(t.tab.get());
        EXPECT_EQ(t.tab->scope()->label()->palette().color(QPalette::WindowText), secondary);
        EXPECT_EQ(t.tab->summaryLabel()->palette().color(QPalette::WindowText), secondary);
        EXPECT_EQ(t.tab->rows()[0]->kind()->palette().color(QPalette::WindowText), secondary);
    }
    // The tab is detached before top is destroyed. Otherwise top would delete its child, and the
    // unique_ptr would then delete the tab a second time.
    t.tab->setParent(nullptr);
}
