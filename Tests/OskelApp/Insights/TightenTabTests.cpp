// The Tighten tab: what it shows, the summary, the sets its controls hand the model, undo, the rows'
// look and the export note.
#include "AppTestEnvironment.hpp"
#include "InsightTestModels.hpp"
#include "Insights/InsightBlocks.hpp"
#include "Insights/InsightNote.hpp"
#include "Insights/TightenTab.hpp"
#include "Look/ElidedLabel.hpp"
#include "Look/Palette.hpp"
#include "ModelTestDoubles.hpp"
#include "Transcript/TimeFormat.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using namespace oskel;
using test::FakeModel;
using Status = InsightStatus;
using CutKind = CutSuggestion::Kind;

namespace {

// Two fillers, a repeat and a pause; the repeat overlaps the second filler by 0.2 s.
std::vector<CutSuggestion> mixed() {
    return {{CutKind::filler, 1.0, 1.5, "um"},
            {CutKind::filler, 4.0, 4.4, "uh"},
            {CutKind::repeated, 4.2, 4.6, "the"},
            {CutKind::pause, 8.0, 10.5, "2.5 s pause"}};
}

struct TightenTabOnModel {
    FakeModel m;
    std::unique_ptr<TightenTab> tab;
    std::vector<TextSet> handed; // every set the model took, in order

    explicit TightenTabOnModel(std::vector<CutSuggestion> cuts = mixed()) {
        m.show(60, Phase::ready());
        m->setCutSuggestions(std::move(cuts));
        m->setTranscriptStatus(Status::ready());
        tab = std::make_unique<TightenTab>(*m.model);
        tab->resize(760, 500);
        tab->show(); // clicks reach only a shown widget
        QApplication::processEvents();
        QObject::connect(m.model.get(), &ObservableState::changed, m.model.get(), [this](int prop) {
            if (prop == static_cast<int>(OskelModel::Prop::approvedCutIDs))
                handed.push_back(m->approvedCutIDs());
        });
    }
    std::string id(int row) const { return m->cutSuggestions()[static_cast<std::size_t>(row)].id(); }
    void click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    void toggle(int row) { click(tab->rows()[static_cast<std::size_t>(row)]->check()); }
    std::vector<bool> checks() const {
        std::vector<bool> on;
        for (TightenRow* row : tab->rows())
            on.push_back(row->check()->isChecked());
        return on;
    }
    bool shows(QWidget* w) const { return w->isVisibleTo(tab.get()); }
};

} // namespace

TEST(TightenTab, WhatItShowsForEachStatus) {
    enum class Shows { note, none, list };
    struct Case {
        const char* name;
        Status status;
        int suggestions;
        Shows shows;
        QString note;
    };
    const std::vector<Case> cases = {
        {"idle", Status::idle(), 3, Shows::note, TightenTab::idleText},
        {"writing", Status::working("Writing down what's said…"), 0, Shows::note,
         QString::fromUtf8("Writing down what's said…")},
        {"failed", Status::failed("No speech was heard in this recording."), 2, Shows::note,
         "No speech was heard in this recording."},
        {"ready, nothing found", Status::ready(), 0, Shows::none, {}},
        {"ready, found", Status::ready(), 3, Shows::list, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TightenTabOnModel t(test::suggestions(c.suggestions));
        t.m->setTranscriptStatus(c.status);
        EXPECT_EQ(t.shows(t.tab->body()->note()), c.shows == Shows::note);
        if (c.shows == Shows::note) {
            EXPECT_EQ(t.tab->body()->note()->text(), c.note);
            EXPECT_EQ(t.tab->body()->note()->warning(), c.status.kind == Status::Kind::failed);
        }
        EXPECT_EQ(t.shows(t.tab->none()), c.shows == Shows::none);
        EXPECT_EQ(t.shows(t.tab->controls()), c.shows == Shows::list);
        EXPECT_EQ(t.shows(t.tab->list()), c.shows == Shows::list);
        EXPECT_EQ(t.shows(t.tab->note()), c.shows == Shows::list);
    }
    EXPECT_EQ(TightenTab::noneText, "No filler words, repeats or long pauses were found.");
}

// One decimal with a point whatever the locale, also for nothing; no singular forms.
TEST(TightenTab, SummaryWording) {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    struct Case {
        std::size_t found, approved;
        double shorter;
        QString text;
    };
    const Case cases[] = {{12, 0, 0, "12 found · none approved yet"},
                          {1, 0, 0, "1 found · none approved yet"},
                          {12, 3, 4.25, "12 found · 3 approved · 4.2 s shorter"},
                          {1, 1, 0.96, "1 found · 1 approved · 1.0 s shorter"},
                          {2, 1, 0, "2 found · 1 approved · 0.0 s shorter"}};
    for (const auto& c : cases)
        EXPECT_EQ(TightenTab::summary(c.found, c.approved, c.shorter), QString::fromUtf8(c.text.toUtf8()));
    QLocale::setDefault(before);
}

// Two approved suggestions that overlap count twice in the approvals and once in the time saved.
TEST(TightenTab, SummaryAndButtonsFollowTheApprovals) {
    TightenTabOnModel t;
    EXPECT_EQ(t.tab->summaryLabel()->text(), QString::fromUtf8("4 found · none approved yet"));
    EXPECT_FALSE(t.tab->clear()->isEnabled());
    EXPECT_FALSE(t.tab->undo()->isEnabled());
    EXPECT_TRUE(t.tab->approveFillers()->isEnabled());
    EXPECT_TRUE(t.tab->approveAll()->isEnabled());

    t.toggle(1);
    t.toggle(2);
    EXPECT_EQ(t.tab->summaryLabel()->text(), QString::fromUtf8("4 found · 2 approved · 0.6 s shorter"));
    EXPECT_TRUE(t.tab->clear()->isEnabled());
    EXPECT_TRUE(t.tab->undo()->isEnabled());
    EXPECT_EQ(t.checks(), (std::vector<bool>{false, true, true, false}));

    t.click(t.tab->clear());
    EXPECT_EQ(t.tab->summaryLabel()->text(), QString::fromUtf8("4 found · none approved yet"));
    EXPECT_FALSE(t.tab->clear()->isEnabled());
    EXPECT_TRUE(t.tab->undo()->isEnabled()) << "Clear itself can be undone";
}

// Every control hands the model a whole new set, made from the approvals at that moment.
TEST(TightenTab, EachControlHandsTheModelACompleteSet) {
    TightenTabOnModel t;
    const TextSet pause = {t.id(3)};
    const TextSet fillersAndPause = {t.id(0), t.id(1), t.id(3)};
    const TextSet all = {t.id(0), t.id(1), t.id(2), t.id(3)};
    t.toggle(3);
    t.click(t.tab->approveFillers());
    t.click(t.tab->approveFillers()); // nothing more to add: no change, no Undo step
    t.toggle(0);
    t.click(t.tab->approveAll());
    t.click(t.tab->clear());
    t.click(t.tab->undo());
    const std::vector<TextSet> expected = {pause, fillersAndPause, {t.id(1), t.id(3)}, all, {}, all};
    EXPECT_EQ(t.handed, expected);
    EXPECT_EQ(t.m->cutHistory.size(), 4u);
    EXPECT_EQ(t.checks(), (std::vector<bool>{true, true, true, true}));
}

// "Clear" then "Undo" gives back exactly the set before; so does every Undo down the history.
TEST(TightenTab, UndoWalksBackThroughTheHistory) {
    TightenTabOnModel t;
    t.toggle(0);
    t.toggle(2);
    const TextSet before = t.m->approvedCutIDs();
    t.click(t.tab->clear());
    t.click(t.tab->undo());
    EXPECT_EQ(t.m->approvedCutIDs(), before);
    EXPECT_EQ(t.checks(), (std::vector<bool>{true, false, true, false}));
    t.click(t.tab->undo());
    t.click(t.tab->undo());
    EXPECT_TRUE(t.m->approvedCutIDs().empty());
    EXPECT_FALSE(t.tab->undo()->isEnabled());
    EXPECT_FALSE(t.tab->clear()->isEnabled());
}

// The history keeps the 50 latest sets: after 51 changes, 50 Undos lead back to the first change.
TEST(TightenTab, HistoryHoldsFiftySets) {
    TightenTabOnModel t;
    for (int change = 0; change < 51; ++change)
        t.toggle(0);
    EXPECT_EQ(t.checks()[0], true);
    for (int undo = 0; undo < 50; ++undo) {
        ASSERT_TRUE(t.tab->undo()->isEnabled()) << undo;
        t.click(t.tab->undo());
    }
    EXPECT_EQ(t.m->approvedCutIDs(), TextSet{t.id(0)});
    EXPECT_EQ(t.checks(), (std::vector<bool>{true, false, false, false}));
    EXPECT_FALSE(t.tab->undo()->isEnabled());
}

// A word fix renews the suggestions and the model carries the approvals over: a toggle afterwards
// starts from the set the model holds then, and the rows are made once for the new list only.
TEST(TightenTab, ToggleAfterRenewedSuggestionsUsesTheCurrentSet) {
    TightenTabOnModel t;
    t.toggle(0);
    const int builds = t.tab->rowBuilds();
    std::vector<CutSuggestion> renewed = mixed();
    renewed.push_back({CutKind::filler, 20, 20.4, "er"});
    t.m->setCutSuggestions(renewed);
    t.m->setApprovedCutIDs({t.id(0), t.id(4)}); // carried over and added by the model, not by the tab
    EXPECT_EQ(t.tab->rowBuilds(), builds + 1);
    ASSERT_EQ(t.tab->rows().size(), 5u);
    EXPECT_EQ(t.checks(), (std::vector<bool>{true, false, false, false, true}));
    t.toggle(2);
    EXPECT_EQ(t.m->approvedCutIDs(), (TextSet{t.id(0), t.id(2), t.id(4)}));
    EXPECT_EQ(t.tab->rowBuilds(), builds + 1) << "an approval is shown in place";
    EXPECT_EQ(t.tab->summaryLabel()->text(), QString::fromUtf8("5 found · 3 approved · 1.3 s shorter"));
}

// Another recording empties the suggestions, approvals and history (the last without telling): Undo
// follows once the new recording's suggestions are there.
TEST(TightenTab, AnotherRecordingDisablesUndo) {
    TightenTabOnModel t;
    t.toggle(0);
    t.toggle(0);
    EXPECT_TRUE(t.tab->undo()->isEnabled());
    t.m->resetInsights();
    EXPECT_TRUE(t.tab->rows().empty());
    t.m->setCutSuggestions(mixed());
    EXPECT_FALSE(t.tab->undo()->isEnabled());
    EXPECT_EQ(t.checks(), (std::vector<bool>{false, false, false, false}));
}

TEST(TightenTab, RowsShowKindLabelAndLength) {
    struct Case {
        CutSuggestion cut;
        QString kind, label, length;
    };
    const Case cases[] = {
        {{CutKind::filler, 3, 3.45, "um"}, "Filler word", QString::fromUtf8("\u201Cum\u201D"), "0.5 s"},
        {{CutKind::repeated, 5, 5.3, "the"}, "Repeated word", QString::fromUtf8("\u201Cthe\u201D"), "0.3 s"},
        {{CutKind::pause, 8, 10.04, "2.0 s pause"}, "Long pause", "2.0 s pause", "2.0 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.toStdString());
        TightenTabOnModel t({c.cut});
        TightenRow* row = t.tab->rows()[0];
        EXPECT_EQ(row->kindText(), c.kind);
        EXPECT_EQ(row->kindRect().width(), TightenRow::kindWidth);
        EXPECT_EQ(row->label()->text(), c.label);
        EXPECT_EQ(row->lengthText(), c.length);
        EXPECT_EQ(row->check()->text(), QString());
        EXPECT_EQ(row->check()->accessibleName(), "Cut " + QString::fromStdString(c.cut.label));
        EXPECT_EQ(row->time()->text(), QString::fromStdString(TimeFormat::clock(c.cut.start)));
    }
}

// Labels come from speech recognition: markup, entities and direction marks stay literal, a long one is
// cut on its one line, and the lengths stay lined up at the trailing edge.
TEST(TightenTab, LongAndOddLabelsStayOnOneLineAndTheLengthsLineUp) {
    const std::vector<std::string> labels = {"<i>um</i>", "fish &amp; chips", "\u200Fright\u200F",
                                             std::string(500, 'w'), "um"};
    const double lengths[] = {0.4, 1.25, 12.0, 3.5, 0.3};
    std::vector<CutSuggestion> cuts;
    for (std::size_t i = 0; i < labels.size(); ++i)
        cuts.push_back({i % 2 ? CutKind::repeated : CutKind::filler, 2.0 + 20 * i, 2.0 + 20 * i + lengths[i],
                        labels[i]});
    TightenTabOnModel t(cuts);
    t.tab->setPalette(Palette::qtPalette(allCases<Skin>().front(), false));
    t.tab->setAutoFillBackground(true);
    QApplication::processEvents();
    ASSERT_EQ(t.tab->rows().size(), labels.size());
    // The rightmost inked column of each row's length, probed in a picture of the row.
    auto inkRight = [&](TightenRow* row) {
        const QImage image = row->grab().toImage();
        const QRect box = row->lengthRect();
        const QColor background = image.pixelColor(box.left() - 12, box.center().y());
        for (int x = row->width() - 1; x >= box.left(); --x)
            for (int y = box.top(); y <= box.bottom(); ++y)
                if (image.pixelColor(x, y) != background) return x;
        return -1;
    };
    const int right = inkRight(t.tab->rows().front());
    EXPECT_GT(right, t.tab->rows().front()->width() - 8);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        SCOPED_TRACE(labels[i].substr(0, 20));
        TightenRow* row = t.tab->rows()[i];
        EXPECT_EQ(row->label()->text(), QChar(0x201C) + QString::fromStdString(labels[i]) + QChar(0x201D));
        EXPECT_EQ(row->label()->height(), row->label()->fontMetrics().height());
        EXPECT_LE(row->label()->fontMetrics().horizontalAdvance(row->label()->shownText()),
                  row->label()->width());
        EXPECT_LT(row->label()->geometry().right(), row->lengthRect().left());
        EXPECT_EQ(row->lengthRect().right(), row->width() - 1);
        EXPECT_NEAR(inkRight(row), right, 1);
    }
    EXPECT_EQ(t.tab->rows()[2]->lengthText(), "12.0 s");
}

TEST(TightenTab, ExportNoteForAudioAndVideo) {
    const QString audio = "Approved cuts are made when you export (with a short fade, so they never click). "
                          "Nothing is cut until you approve it, and your original never changes.";
    const QString video =
        "Approved cuts are made when you export (the picture is cut at the same places and "
        "saved again at high quality). Nothing is cut until you approve it, and your original "
        "never changes.";
    TightenTabOnModel t;
    EXPECT_EQ(t.tab->note()->text(), audio);
    t.m->setIsVideo(true);
    EXPECT_EQ(t.tab->note()->text(), video);
    EXPECT_EQ(TightenTab::exportNote(false), audio);
}

// More suggestions than 190 px scroll inside the list; the control row and the note stay in view.
TEST(TightenTab, ManySuggestionsScrollBetweenControlsAndNote) {
    for (int count : {2, 40}) {
        SCOPED_TRACE(count);
        TightenTabOnModel t(test::suggestions(count));
        t.tab->resize(760, t.tab->heightForWidth(760) > 0 ? t.tab->heightForWidth(760)
                                                          : t.tab->sizeHint().height());
        t.tab->show();
        QApplication::processEvents();
        QScrollArea* list = t.tab->list();
        const int rowsHeight = list->widget()->sizeHint().height();
        EXPECT_EQ(list->height(), std::min(TightenTab::listMaximumHeight, rowsHeight));
        EXPECT_EQ(list->verticalScrollBar()->maximum() > 0, rowsHeight > TightenTab::listMaximumHeight);
        EXPECT_FALSE(list->isAncestorOf(t.tab->controls()));
        EXPECT_FALSE(list->isAncestorOf(t.tab->note()));
        const QRect tabRect = t.tab->rect();
        const QRect note(t.tab->note()->mapTo(t.tab.get(), QPoint()), t.tab->note()->size());
        EXPECT_TRUE(tabRect.contains(note));
        EXPECT_LT(t.tab->controls()->mapTo(t.tab.get(), QPoint()).y(),
                  list->mapTo(t.tab.get(), QPoint()).y());
    }
}

// The time plays the cleaned sound one second before the place.
TEST(TightenTab, TheTimePlaysTheCleanedSound) {
    TightenTabOnModel t;
    t.m->setIsCleaned(true);
    t.m->setListenMode(ListenMode::before);
    t.tab->show();
    t.m.player->seeks.clear();
    t.click(t.tab->rows()[3]->time());
    EXPECT_EQ(t.m->listenMode(), ListenMode::after);
    EXPECT_EQ(t.m.player->seeks, std::vector<double>{7});
    EXPECT_TRUE(t.m->isPlaying());
    EXPECT_TRUE(t.handed.empty());
}

// Playing moves the position many times a second: the rows stay as they are.
TEST(TightenTab, FollowsOnlyWhatItShows) {
    TightenTabOnModel t;
    const int builds = t.tab->rowBuilds();
    for (int step = 1; step <= 50; ++step)
        t.m->setPosition(step * 0.1);
    t.m->setTranscriptStatus(Status::working("Writing down what's said…"));
    t.m->setTranscriptStatus(Status::ready());
    EXPECT_EQ(t.tab->rowBuilds(), builds);
}
