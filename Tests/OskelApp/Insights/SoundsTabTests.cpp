// The Sounds tab: what it shows for each status and set of sounds, its limits, the music warning's
// threshold, listening from an event, the chips' row or column and labels that are not plain words.
#include "AppTestEnvironment.hpp"
#include "InsightTestModels.hpp"
#include "Insights/FlowChips.hpp"
#include "Insights/InsightBlocks.hpp"
#include "Insights/InsightNote.hpp"
#include "Insights/SoundsTab.hpp"
#include "Look/ElidedLabel.hpp"
#include "Look/Palette.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/Symbols.hpp"
#include "ModelTestDoubles.hpp"
#include "SkinTestSupport.hpp"
#include "View/SoundMarks.hpp"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using namespace oskel;
using test::FakeModel;
using Status = InsightStatus;

namespace {

using oskel::test::colourDistance;
using oskel::test::layered;

struct SoundsTabOnModel {
    FakeModel m;
    std::unique_ptr<SoundsTab> tab;

    // Defaults to a 200 s recording and a 760 px wide tab, 500 px tall. The recording is shown in
    // the ready phase before the tab is built over the model.
    explicit SoundsTabOnModel(double seconds = 200, int width = 760) {
        m.show(seconds, Phase::ready());
        tab = std::make_unique<SoundsTab>(*m.model);
        tab->resize(width, 500);
    }
    // Sets the sounds first and only then marks their status ready. The table test sets them in
    // the same order.
    void ready(const SoundEvents& sounds) {
        m->setSounds(sounds);
        m->setSoundsStatus(Status::ready());
    }
    // isVisibleTo asks about visibility relative to the tab, so it gives the answer the tab would
    // show even while the tab itself has never been shown.
    bool shows(QWidget* w) const { return w->isVisibleTo(tab.get()); }
};

// Takes the sounds by value and overwrites both music measures. For example, withMusic(two, 0.5,
// 30) has half the recording as music, 30 s of it.
SoundEvents withMusic(SoundEvents sounds, double share, double seconds) {
    sounds.musicShare = share;
    sounds.musicSeconds = seconds;
    return sounds;
}

} // namespace

TEST(SoundsTab, WhatItShowsForEachStatusAndSounds) {
    // note means only the status note; nothing means no section at all; quiet means the
    // nothing-stood-out message; heard means the intro, chips and list together.
    enum class Shows { note, nothing, quiet, heard };
    struct Case {
        const char* name;
        Status status;
        std::optional<SoundEvents> sounds;
        Shows shows;
        bool music;
        QString note;
    };
    // backgroundSounds(labels, events): zero of each gives a ready result where nothing stood out.
    // With two labels and five events, a heard tab expects 2 chips and 5 rows.
    const SoundEvents quiet = test::backgroundSounds(0, 0);
    const SoundEvents two = test::backgroundSounds(2, 5);
    // A failed status still shows only its note, without the music warning, even though sounds
    // with a 0.5 music share are left over. Ready with no sounds at all shows nothing, not the
    // quiet message. The music warning is independent of quiet or heard.
    const std::vector<Case> cases = {
        {"idle", Status::idle(), std::nullopt, Shows::note, false, SoundsTab::idleText},
        {"listening", Status::working("Listening for background sounds…"), two, Shows::note, false,
         QString::fromUtf8("Listening for background sounds…")},
        {"failed, with sounds left over",
         Status::failed("Vantor couldn't listen for background sounds: gone"), withMusic(two, 0.5, 30),
         Shows::note, false, "Vantor couldn't listen for background sounds: gone"},
        {"ready without sounds", Status::ready(), std::nullopt, Shows::nothing, false, {}},
        {"ready, nothing stood out", Status::ready(), quiet, Shows::quiet, false, {}},
        {"ready, only music", Status::ready(), withMusic(quiet, 0.6, 40), Shows::quiet, true, {}},
        {"ready, sounds", Status::ready(), two, Shows::heard, false, {}},
        {"ready, sounds and music", Status::ready(), withMusic(two, 0.3, 12), Shows::heard, true, {}},
    };
    // Each case gets a fresh model and tab, so no case sees what an earlier one built.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoundsTabOnModel t;
        t.m->setSounds(c.sounds);
        t.m->setSoundsStatus(c.status);
        SoundsTab& tab = *t.tab;
        EXPECT_EQ(t.shows(tab.body()->note()), c.shows == Shows::note);
        if (c.shows == Shows::note) {
            EXPECT_EQ(tab.body()->note()->text(), c.note);
            // The note takes its warning style exactly when the status failed, and not for idle or
            // working.
            EXPECT_EQ(tab.body()->note()->warning(), c.status.kind == Status::Kind::failed);
        }
        EXPECT_EQ(t.shows(tab.musicWarning()), c.music);
        EXPECT_EQ(t.shows(tab.quiet()), c.shows == Shows::quiet);
        EXPECT_EQ(t.shows(tab.intro()), c.shows == Shows::heard);
        EXPECT_EQ(t.shows(tab.chips()), c.shows == Shows::heard);
        EXPECT_EQ(t.shows(tab.list()), c.shows == Shows::heard);
        if (c.shows == Shows::heard) {
            EXPECT_EQ(tab.intro()->text(), "Heard in the original by the sound classifier, on your computer. "
                                           "They're marked on the timeline above.");
            // chips()->items() counts with an int, while rows() is a standard vector, hence 2
            // against 5u.
            EXPECT_EQ(tab.chips()->items().size(), 2);
            EXPECT_EQ(tab.rows().size(), 5u);
        }
        // Both quiet and nothing must leave the chips and rows empty, not just hidden.
        if (c.shows == Shows::quiet || c.shows == Shows::nothing) {
            EXPECT_TRUE(tab.chips()->items().isEmpty());
            EXPECT_TRUE(tab.rows().empty());
        }
    }
}

// However many sounds the classifier reported, at most 8 chips and 60 rows, in the sounds' own order.
TEST(SoundsTab, ChipsAndRowsAreCapped) {
    struct Case {
        int labels, events;
        int chips, rows;
    };
    // At the caps (8 labels, 60 events), one past them (9, 61), and the smallest non-empty case
    // (1, 1).
    for (const Case& c : {Case{8, 60, 8, 60}, Case{9, 61, 8, 60}, Case{1, 1, 1, 1}}) {
        SCOPED_TRACE(c.labels);
        SoundsTabOnModel t;
        const SoundEvents sounds = test::backgroundSounds(c.labels, c.events);
        t.ready(sounds);
        ASSERT_EQ(t.tab->chips()->items().size(), c.chips);
        ASSERT_EQ(static_cast<int>(t.tab->rows().size()), c.rows);
        // The expectations take label i to total i + 2 seconds. So with 8 chips the last reads
        // "Sound 7 · 9 sec", and the ninth label of the 9-label case never appears.
        EXPECT_EQ(t.tab->chips()->items()[0], QString::fromUtf8("Sound 0 · 2 sec"));
        EXPECT_EQ(t.tab->chips()->items()[c.chips - 1],
                  QString::fromUtf8("Sound %1 · %2 sec").arg(c.chips - 1).arg(c.chips + 1));
        // The last row must be event c.rows − 1, event 59 for 61 events. This shows the 61st is
        // dropped and the order is kept, each event being 1 sec long.
        SoundEventRow* last = t.tab->rows().back();
        EXPECT_EQ(last->time()->seconds(), sounds.events[c.rows - 1].start);
        EXPECT_EQ(last->name()->text(),
                  QString::fromStdString(SoundEvents::name(sounds.events[c.rows - 1].label)));
        EXPECT_EQ(last->length()->text(), "1 sec");
    }
}

// The warning shows at a music share of 0.2 or at 10 s of music, whichever the other measure says.
TEST(SoundsTab, MusicWarningAtTheThreshold) {
    struct Case {
        double share, seconds;
        bool shown;
    };
    // Share 0.2 alone and 10 s alone each show the warning, so both limits are inclusive and
    // either suffices. Just under both, 0.19 and 9.9, hides it, as does no music.
    for (const Case& c :
         {Case{0.2, 0, true}, Case{0.01, 10, true}, Case{0.19, 9.9, false}, Case{0, 0, false}}) {
        SCOPED_TRACE(::testing::Message() << c.share << " " << c.seconds);
        SoundsTabOnModel t;
        t.ready(withMusic(test::backgroundSounds(2, 3), c.share, c.seconds));
        EXPECT_EQ(t.shows(t.tab->musicWarning()), c.shown);
    }
    // 125 s of music is written as "about 2 min 5 sec", since 125 = 2 × 60 + 5.
    SoundsTabOnModel t;
    t.ready(withMusic(test::backgroundSounds(2, 3), 0.5, 125));
    MusicWarning* warning = t.tab->musicWarning();
    EXPECT_EQ(warning->label()->text(),
              "This recording has music in it (about 2 min 5 sec). Vantor is made for "
              "voices, so it may treat the music as noise and remove or change it.");
    EXPECT_EQ(warning->mark()->name(), "music.note");
    // Also checks the symbol exists, so the warning's mark names a symbol that can be drawn.
    EXPECT_TRUE(Symbols::has("music.note"));
    // Full width, and the text wraps rather than widening the tab.
    t.tab->resize(300, 600);
    t.tab->show();
    // processEvents lets the layout settle at 300 px before the sizes are read.
    QApplication::processEvents();
    EXPECT_EQ(warning->width(), t.tab->width());
    // A label taller than two lines of its font must have wrapped onto at least three.
    EXPECT_GT(warning->label()->height(), 2 * warning->label()->fontMetrics().height());
}

// The event's time plays the original one second before the event, whatever was playing.
TEST(SoundsTab, AnEventsTimePlaysTheOriginalFromJustBefore) {
    struct Case {
        double start;
        double seek;
    };
    // 12.5 s seeks to 11.5 s, one second earlier. 0.4 s would give −0.6 s and instead seeks to 0,
    // the start.
    for (const Case& c : {Case{12.5, 11.5}, Case{0.4, 0}}) {
        SCOPED_TRACE(c.start);
        // A cleaned 30 s recording playing in the after mode, so the click has to switch to the
        // original and keep playing.
        SoundsTabOnModel t(30);
        t.m->setIsCleaned(true);
        t.m->setListenMode(ListenMode::after);
        t.m->togglePlayback();
        ASSERT_TRUE(t.m->isPlaying());
        SoundEvents sounds = test::backgroundSounds(1, 1);
        // The one event is replaced so its start is exactly c.start, lasting 2 s.
        sounds.events[0] = {"dog_bark", c.start, c.start + 2};
        t.ready(sounds);
        t.tab->show();
        // Seeks from setup are cleared so only the click's seek is compared, and it must be the
        // only one.
        t.m.player->seeks.clear();
        QTest::mouseClick(t.tab->rows()[0]->time(), Qt::LeftButton);
        EXPECT_EQ(t.m->listenMode(), ListenMode::before);
        EXPECT_EQ(t.m.player->seeks, std::vector<double>{c.seek});
        EXPECT_TRUE(t.m->isPlaying());
    }
}

// Each dot takes its label's entry of the sound marks (the overlay's bar colour) in the tab's own tint.
TEST(SoundsTab, DotsTakeTheSoundMarkOfTheirLabelInTheTabsTint) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        SoundsTabOnModel t(60, 500);
        // The first skin's palette in light or dark. Auto-filled background makes the grab paint
        // the window colour under the dots.
        t.tab->setPalette(Palette::qtPalette(allCases<Skin>().front(), dark));
        t.tab->setAutoFillBackground(true);
        t.ready(test::backgroundSounds(8, 8));
        t.tab->show();
        QApplication::processEvents();
        const QImage image = t.tab->grab().toImage();
        // The colour set is chosen by tint, and SoundMarks::index maps each label to its entry in
        // it.
        const auto& marks = SoundMarks::palette(dark);
        const QRect shown = t.tab->list()->viewport()->rect();
        for (std::size_t i = 0; i < t.tab->rows().size(); ++i) {
            SoundEventRow* row = t.tab->rows()[i];
            const std::string& label = t.m->sounds()->events[i].label;
            SCOPED_TRACE(label);
            const QColor expected = Palette::color(marks[SoundMarks::index(label)]);
            EXPECT_EQ(row->dot()->color(), expected);
            // (3, 3) is taken as the dot's centre and mapped into the list viewport to see whether
            // the row is visible at all.
            const QPoint centre = row->dot()->mapTo(t.tab->list()->viewport(), QPoint(3, 3));
            // Rows scrolled out of view are checked by colour value only, not by their pixels.
            if (!shown.contains(centre)) continue; // scrolled out of view
            // The grabbed pixel may differ from the expected colour by a distance of at most 6.
            EXPECT_LE(
                colourDistance(image.pixelColor(row->dot()->mapTo(t.tab.get(), QPoint(3, 3))), expected), 6);
        }
    }
}

// Chips side by side in a wide tab, one under the other in a narrow one; none cut either way: both ends
// of every chip's capsule are drawn.
TEST(SoundsTab, ChipsLieInARowOrAColumnNeverCut) {
    // 900 px leaves room for a row of six chips; 260 px forces them into a column.
    for (int width : {900, 260}) {
        SCOPED_TRACE(width);
        SoundsTabOnModel t(200, width);
        t.tab->setPalette(Palette::qtPalette(allCases<Skin>().front(), false));
        t.tab->setAutoFillBackground(true);
        t.ready(test::backgroundSounds(6, 10));
        t.tab->show();
        QApplication::processEvents();
        FlowChips* chips = t.tab->chips();
        EXPECT_EQ(chips->fitsInRow(chips->width()), width == 900);
        // The chips must be at least as tall as their own height-for-width, so a column is not
        // clipped at the bottom.
        EXPECT_GE(chips->height(), chips->heightForWidth(chips->width()));
        const QImage image = t.tab->grab().toImage();
        // A chip's capsule is expected to be the window colour with the text colour laid over it
        // at 0.07.
        const QColor fill =
            layered(t.tab->palette().color(QPalette::Window), Palette::text(t.tab.get()), 0.07);
        for (int i = 0; i < chips->items().size(); ++i) {
            SCOPED_TRACE(i);
            const QRect rect = chips->chipRect(i);
            EXPECT_TRUE(chips->rect().contains(rect));
            // In the column, each chip starts at the left edge and lies wholly below the one
            // before.
            if (width == 260) {
                EXPECT_EQ(rect.left(), 0);
                if (i > 0) {
                    EXPECT_GT(rect.top(), chips->chipRect(i - 1).bottom());
                }
            }
            // Samples 4 px in from each end on the chip's vertical centre. A capsule cut short at
            // either end shows another colour there.
            for (int x : {rect.left() + 4, rect.right() - 4}) {
                const QPoint at = chips->mapTo(t.tab.get(), QPoint(x, rect.center().y()));
                EXPECT_LE(colourDistance(image.pixelColor(at), fill), 4) << x;
            }
        }
    }
}

// Labels reach the tab as the classifier (or a stored file) gave them: markup and entities stay literal,
// long names are cut to one line, and an end before the start is no length.
TEST(SoundsTab, OddLabelsShowLiterallyAndCut) {
    // Markup, an HTML entity, right-to-left marks, a 500-character name and a line break, each of
    // which must reach the row unchanged except for the break.
    const std::vector<std::string> labels = {"<i>dog</i>", "fish &amp; chips", "\u200Fright\u200F_to_left",
                                             std::string(500, 'x'), "two\nlines"};
    SoundEvents sounds;
    for (const auto& label : labels) {
        // Every label totals 3 s and every event runs from 4 to 6 s.
        sounds.summary.push_back({label, 3});
        sounds.events.push_back({label, 4, 6});
    }
    // Ending at 2 before its start at 4, the last event's length must read "0 sec", not a negative
    // one.
    sounds.events.back().end = 2; // set by hand: before the start
    SoundsTabOnModel t(60, 500);
    t.ready(sounds);
    t.tab->show();
    QApplication::processEvents();
    ASSERT_EQ(t.tab->rows().size(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        SCOPED_TRACE(labels[i].substr(0, 20));
        // The expected text is SoundEvents::name of the raw label, with the line break shown as a
        // space.
        QString name = QString::fromStdString(SoundEvents::name(labels[i]));
        name.replace('\n', ' ');
        SoundEventRow* row = t.tab->rows()[i];
        EXPECT_EQ(row->name()->text(), name);
        // The elided text must fit the label's width and stay one font line tall.
        EXPECT_LE(row->name()->fontMetrics().horizontalAdvance(row->name()->shownText()),
                  row->name()->width());
        EXPECT_EQ(row->name()->height(), row->name()->fontMetrics().height());
        EXPECT_LE(row->length()->geometry().right(), row->width()) << "the length keeps its room";
        const QString chip = t.tab->chips()->items()[static_cast<int>(i)];
        EXPECT_TRUE(chip.endsWith(QString::fromUtf8(" · 3 sec")));
        // Names under 100 characters must begin their chip verbatim. The 500-character one is only
        // required to come out shorter than 200.
        if (labels[i].size() < 100)
            EXPECT_TRUE(chip.startsWith(name)) << chip.toStdString();
        else
            EXPECT_LT(chip.size(), 200) << "a 500-character name is cut";
    }
    EXPECT_EQ(t.tab->rows().back()->length()->text(), "0 sec");
    // The chips stay inside the tab.
    EXPECT_LE(t.tab->chips()->minimumSizeHint().width(), SoundsTab::chipNameWidth + 120);
}

// Playing moves the position and the meter many times a second: the tab is not made again for them.
TEST(SoundsTab, FollowsOnlyTheSounds) {
    SoundsTabOnModel t;
    t.ready(test::backgroundSounds(3, 12));
    // Counts builds after the sounds first arrive, to compare against later.
    const int builds = t.tab->builds();
    // Fifty position updates, 0.1 s to 5.0 s, as playback would send them.
    for (int step = 1; step <= 50; ++step)
        t.m->setPosition(step * 0.1);
    // A status going to working and back to ready, with the same sounds, must not rebuild either.
    t.m->setSoundsStatus(Status::working("Listening for background sounds…"));
    t.m->setSoundsStatus(Status::ready());
    EXPECT_EQ(t.tab->builds(), builds);
    // New sounds rebuild exactly once, and the rows follow them: 4 events, 4 rows.
    t.m->setSounds(test::backgroundSounds(2, 4));
    EXPECT_EQ(t.tab->builds(), builds + 1);
    EXPECT_EQ(t.tab->rows().size(), 4u);
}

// More events than 150 px scroll inside the list.
TEST(SoundsTab, ManyEventsScroll) {
    // Two events fit without scrolling; sixty exceed the list's maximum height.
    for (int count : {2, 60}) {
        SoundsTabOnModel t;
        t.ready(test::backgroundSounds(2, count));
        t.tab->show();
        QApplication::processEvents();
        QScrollArea* list = t.tab->list();
        const int rowsHeight = list->widget()->sizeHint().height();
        // The list is as tall as its rows up to the maximum. The scroll bar has range only when
        // the rows are taller than that.
        EXPECT_EQ(list->height(), std::min(SoundsTab::listMaximumHeight, rowsHeight));
        EXPECT_EQ(list->verticalScrollBar()->maximum() > 0, rowsHeight > SoundsTab::listMaximumHeight);
    }
}
