// The Batch page through its widgets: the empty queue, rows and dividers, the footer idle and running, the
// overall percent, "Show", long names and long failures, and pictures in the window, light and dark.

#include "Look/Divider.hpp"
#include "Look/ElidedLabel.hpp"
#include "Look/EmptyStatePlaceholder.hpp"
#include "Look/Palette.hpp"
#include "Look/ProgressLine.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/WorkspaceHeading.hpp"
#include "ModelTestDoubles.hpp"
#include "Pages/BatchPage.hpp"
#include "WindowFixture.hpp"

#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

BatchRecording row(const std::string& name, const std::string& status = "In queue",
                   std::optional<double> progress = std::nullopt,
                   std::optional<fs::path> output = std::nullopt) {
    BatchRecording item;
    item.file = fs::path("/recordings") / name;
    item.status = status;
    item.progress = progress;
    item.output = std::move(output);
    return item;
}

// The card's children in layout order: 'r' for a row, 'd' for a divider.
std::string batchCardOrder(const BatchWorkspace& page) {
    std::string order;
    QLayout* stack = page.card()->layout();
    for (int i = 0; i < stack->count(); ++i) {
        QWidget* w = stack->itemAt(i)->widget();
        order += qobject_cast<BatchRow*>(w) ? 'r' : qobject_cast<Divider*>(w) ? 'd' : '?';
    }
    return order;
}

struct BatchPageFixture {
    FakeModel m;
    std::shared_ptr<FakeFilePanels> panels = std::make_shared<FakeFilePanels>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    BatchWorkspace page{*m.model};

    BatchPageFixture() {
        m->filePanels = panels;
        m->desktop = desktop;
        page.resize(720, 600);
        page.show();
    }
};

std::string summaryOf(const OskelModel& model, std::size_t count) {
    return std::string(model.sound().presetName()) + " settings \u00B7 " + std::to_string(count) + " files";
}

} // namespace

TEST(BatchPage, AnEmptyQueueShowsThePlaceholderAndCannotStart) {
    BatchPageFixture f;
    EXPECT_EQ(f.page.heading()->title(), "Clean up several recordings at once.");
    EXPECT_EQ(f.page.heading()->subtitle(), "Apply your current settings to each file.");
    ASSERT_NE(f.page.placeholder(), nullptr);
    EXPECT_EQ(f.page.card(), nullptr);
    EXPECT_EQ(f.page.placeholder()->title()->text(), "Your queue is empty");
    EXPECT_EQ(f.page.placeholder()->description()->text(),
              "Add audio or video recordings to clean them together.");
    EXPECT_FALSE(f.page.startButton()->isEnabled());
    EXPECT_TRUE(f.page.startButton()->isVisible());
    EXPECT_FALSE(f.page.runningBox()->isVisible());
    EXPECT_TRUE(f.page.addButton()->isEnabled());
    EXPECT_EQ(f.page.summary()->text().toStdString(), summaryOf(*f.m.model, 0));
    EXPECT_EQ(f.page.message()->text(), QStringLiteral("Your original files won\u2019t be changed."));

    f.page.addButton()->click();
    ASSERT_EQ(f.panels->requests.size(), 1u);
    EXPECT_EQ(f.panels->requests[0].kind, FakeFilePanels::Kind::openMany);
}

// One row has no divider; more have one between each pair and none after the last; " files" for any count.
TEST(BatchPage, RowsHaveDividersBetweenThemOnly) {
    BatchPageFixture f;
    struct Case {
        int count;
        std::string order;
    };
    const Case cases[] = {{1, "r"}, {2, "rdr"}, {3, "rdrdr"}, {0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<BatchRecording> items;
        for (int i = 0; i < c.count; ++i)
            items.push_back(row("take" + std::to_string(i) + ".wav"));
        f.m->setBatchItems(items);
        EXPECT_EQ(f.page.summary()->text().toStdString(), summaryOf(*f.m.model, c.count));
        EXPECT_EQ(f.page.startButton()->isEnabled(), c.count > 0);
        if (c.count == 0) {
            EXPECT_EQ(f.page.card(), nullptr);
            EXPECT_NE(f.page.placeholder(), nullptr);
            continue;
        }
        ASSERT_NE(f.page.card(), nullptr);
        EXPECT_EQ(f.page.placeholder(), nullptr);
        EXPECT_EQ(batchCardOrder(f.page), c.order);
        EXPECT_EQ(f.page.dividerCount(), c.count - 1);
        ASSERT_EQ(f.page.rows().size(), static_cast<std::size_t>(c.count));
        EXPECT_EQ(f.page.rows()[0]->name()->text(), "take0.wav");
        EXPECT_EQ(f.page.rows()[0]->removeButton()->accessibleName(), "Remove take0.wav");
    }
}

// The overall percent: a hair above the value, held to 0...100; the bar shows the value within its range.
TEST(BatchPage, TheOverallPercentFollowsTheBatch) {
    BatchPageFixture f;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int finished, total;
        std::optional<double> current;
        int percent;
    };
    const Case cases[] = {
        {0, 1, 0.29, 29}, {1, 2, 0.5, 75}, {2, 2, std::nullopt, 100}, {3, 2, 0.4, 100}, {0, 1, -0.5, 0},
        {0, 1, nan, 0},   {0, 0, 0.5, 0},
    };
    f.m->setIsBatchRunning(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.finished) + "/" + std::to_string(c.total));
        f.m->setBatchItems({row("a.wav", "Cleaning\u2026 0%", c.current), row("b.wav")});
        f.m->setBatchTotal(c.total);
        f.m->setBatchFinished(c.finished);
        EXPECT_EQ(f.page.percent()->text(), QString::number(c.percent) + "% of the batch");
        EXPECT_EQ(f.page.overall()->value(), std::lround(std::clamp(f.m->batchOverall(), 0.0, 1.0) * 1000));
    }
}

// Running: adding and removing are disabled, the footer shows the progress and "Stop"; after the end the
// page is idle again with the model's message.
TEST(BatchPage, RunningSwitchesTheFooterAndDisablesEditing) {
    BatchPageFixture f;
    f.m->setBatchItems({row("a.wav"), row("b.wav")});
    f.m->setBatchTotal(2);
    f.m->setBatchMessage("File 1 of 2 \u00B7 Processing with natural settings");
    f.m->setIsBatchRunning(true);
    EXPECT_FALSE(f.page.addButton()->isEnabled());
    for (BatchRow* r : f.page.rows())
        EXPECT_FALSE(r->removeButton()->isEnabled());
    EXPECT_TRUE(f.page.runningBox()->isVisible());
    EXPECT_FALSE(f.page.startButton()->isVisible());
    EXPECT_EQ(f.page.overall()->width(), BatchWorkspace::overallWidth);
    EXPECT_EQ(f.page.message()->text().toStdString(), f.m->batchMessage());

    // "Stop" with no task stored does nothing; with one, it only asks it to stop.
    f.page.stopButton()->click();
    EXPECT_TRUE(f.m->isBatchRunning());
    f.m->batchTask = JobHandle::make();
    f.page.stopButton()->click();
    EXPECT_TRUE(f.m->batchTask.stopRequested());
    EXPECT_TRUE(f.page.runningBox()->isVisible());

    f.m->setIsBatchRunning(false);
    f.m->setBatchMessage("Batch stopped. Completed exports are kept.");
    EXPECT_TRUE(f.page.addButton()->isEnabled());
    for (BatchRow* r : f.page.rows())
        EXPECT_TRUE(r->removeButton()->isEnabled());
    EXPECT_FALSE(f.page.runningBox()->isVisible());
    EXPECT_TRUE(f.page.startButton()->isVisible());
    EXPECT_EQ(f.page.message()->text(), "Batch stopped. Completed exports are kept.");

    f.page.rows()[0]->removeButton()->click();
    ASSERT_EQ(f.m->batchItems().size(), 1u);
    EXPECT_EQ(f.m->batchItems()[0].file.filename(), "b.wav");
}

// A row's bar shows only while it has progress; "Show" only with an output, revealing it as it was written.
TEST(BatchPage, RowsShowProgressWhileWorkedOnAndShowOnceExported) {
    BatchPageFixture f;
    const fs::path moved = "/exports/gone since (Vantor).wav";
    f.m->setBatchItems({row("a.wav", "Exporting\u2026 90%", 0.9),
                        row("b.wav", "Exported", std::nullopt, moved), row("c.wav")});
    const auto& rows = f.page.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0]->progress()->isHidden());
    EXPECT_EQ(rows[0]->progress()->value(), 900);
    EXPECT_LE(rows[0]->progress()->maximumWidth(), BatchRow::progressWidth);
    EXPECT_EQ(rows[0]->status()->text(), QStringLiteral("Exporting\u2026 90%"));
    EXPECT_TRUE(rows[0]->showButton()->isHidden());
    EXPECT_TRUE(rows[1]->progress()->isHidden());
    EXPECT_FALSE(rows[1]->showButton()->isHidden());
    EXPECT_TRUE(rows[2]->progress()->isHidden());
    EXPECT_TRUE(rows[2]->showButton()->isHidden());
    rows[1]->showButton()->click();
    EXPECT_EQ(f.desktop->revealed, std::vector<fs::path>{moved});

    // A progress step updates the same row in place.
    BatchRow* first = rows[0];
    auto items = f.m->batchItems();
    items[0].status = "Exported";
    items[0].progress.reset();
    items[0].output = "/exports/a (Vantor).wav";
    f.m->setBatchItems(items);
    EXPECT_EQ(f.page.rows()[0], first);
    EXPECT_TRUE(first->progress()->isHidden());
    EXPECT_FALSE(first->showButton()->isHidden());
}

// The row's bar takes the row's width up to 260 px at the leading edge, and no more than a narrow row has;
// the status and the percent are in the page's own font, not the fixed-width one.
TEST(BatchPage, TheRowsBarFillsItsRoomUpToItsLimitAndNumbersUseThePagesFont) {
    BatchPageFixture f;
    f.m->setBatchItems({row("a.wav", "Cleaning\u2026 41%", 0.41), row("b.wav")});
    f.m->setIsBatchRunning(true);
    for (const int width : {1060, 300}) {
        SCOPED_TRACE(width);
        f.page.resize(width, 600);
        QApplication::processEvents();
        BatchRow* r = f.page.rows()[0];
        ProgressLine* bar = r->progress();
        const int room = r->status()->width();
        EXPECT_EQ(bar->width(), std::min(room, BatchRow::progressWidth));
        EXPECT_EQ(bar->mapTo(r, QPoint(0, 0)).x(), r->status()->mapTo(r, QPoint(0, 0)).x());
    }
    const QString family = f.page.font().family();
    for (QLabel* numbers : {f.page.rows()[0]->status(), f.page.percent()}) {
        EXPECT_EQ(numbers->font().family(), family);
        EXPECT_EQ(numbers->font().pixelSize(), 11);
        // Equal-width digits, so a percent that counts up keeps its place.
        const QFontMetricsF metrics(numbers->font());
        for (char digit = '1'; digit <= '9'; ++digit)
            EXPECT_EQ(metrics.horizontalAdvance(QChar(digit)), metrics.horizontalAdvance(QChar('0')))
                << digit;
    }
}

// Settings that ask for Vantor Pro where it isn't installed run on Vantor Clean: the page says so with the
// engine row's sentence; with Pro installed, or settings that ask for Clean, it says nothing.
TEST(BatchPage, SaysWhichEngineRunsWhenTheAskedOneIsMissing) {
    BatchPageFixture f;
    auto pro = std::make_shared<std::atomic<bool>>(false);
    f.m->services.proAvailable = [pro] { return pro->load(); };
    f.m->setBatchItems({row("a.wav")});
    f.m->setSound(SoundSettings::studio);
    EXPECT_FALSE(f.page.engineNote()->isHidden());
    EXPECT_EQ(f.page.engineNote()->text(),
              "Vantor Pro isn't installed on this computer, so Vantor Clean runs with these settings.");
    f.m->setSound(SoundSettings::natural);
    EXPECT_TRUE(f.page.engineNote()->isHidden());
    pro->store(true);
    f.m->setSound(SoundSettings::studio);
    EXPECT_TRUE(f.page.engineNote()->isHidden());
}

// A long name stays on one line, cut in the middle; a long failure wraps and is shown whole.
TEST(BatchPage, LongNamesAreCutAndLongFailuresWrap) {
    BatchPageFixture f;
    const std::string name = "Interview with the harbour master about the winter storms, the ferries and "
                             "the new lighthouse keeper, take seven of nine.wav";
    const std::string failure =
        "Failed: The file \u201c" + name + "\u201d couldn't be saved: No space left on device";
    f.m->setBatchItems({row(name, failure)});
    f.page.resize(560, 600);
    QApplication::processEvents();
    BatchRow* r = f.page.rows()[0];
    const QString shown = r->name()->shownText();
    EXPECT_NE(shown, r->name()->text());
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_TRUE(shown.endsWith(".wav"));
    EXPECT_EQ(r->status()->text().toStdString(), failure);
    const int line = r->status()->fontMetrics().height();
    EXPECT_GE(r->status()->height(), 2 * line);
    EXPECT_GE(r->status()->height(), r->status()->heightForWidth(r->status()->width()));
}

// The page in the window, light and dark: the waveform marks in the accent on the card.
TEST(BatchPage, PicturesInLightAndDark) {
    SkinPreference saved = SkinStore::shared().preference();
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    for (const bool dark : {false, true}) {
        SkinPreference p = saved;
        p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(p);
        SkinStore::shared().applyAppearance();
        t.model().setBatchItems(
            {row("Episode 42 \u2013 interview.wav", "Exported", std::nullopt,
                 fs::path("/x/Episode 42 (Vantor).wav")),
             row("voice memo.m4a", "Cleaning\u2026 41%", 0.41),
             row("street.mov", "Failed: The file \u201cstreet.mov\u201d couldn't be opened."),
             row("walk.wav")});
        t.model().setBatchTotal(4);
        t.model().setBatchFinished(2);
        t.model().setBatchMessage("File 2 of 4 \u00B7 Processing with natural settings");
        t.model().setIsBatchRunning(true);
        t.model().setPage(WorkspacePage::enhance);
        t.model().setPage(WorkspacePage::batch);
        QApplication::processEvents();
        auto* page = qobject_cast<BatchWorkspace*>(t.root().page());
        ASSERT_NE(page, nullptr);
        fs::create_directories(testOutputFolder() / "screenshots-pages");
        EXPECT_TRUE(fs::exists(
            grabTo(&t.window(), std::string("screenshots-pages/batch-") + (dark ? "dark" : "light"))));
        EXPECT_EQ(Palette::isDark(page), dark);
        t.model().setIsBatchRunning(false);
        t.model().setBatchItems({});
        QApplication::processEvents();
        EXPECT_TRUE(fs::exists(
            grabTo(&t.window(), std::string("screenshots-pages/batch-empty-") + (dark ? "dark" : "light"))));
    }
    SkinStore::shared().setPreference(saved);
    SkinStore::shared().applyAppearance();
}
