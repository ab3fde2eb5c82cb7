// The Enhance page on the real window: its sizes and the width record, the file row and the bottom bar in
// every state, the empty prompt and the busy card, and the whole road by input events.

#include "Engines/ModelLocator.hpp"
#include "Enhance/EnhanceBars.hpp"
#include "Enhance/StatusPill.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SoundLook.hpp"
#include "SettleJobs.hpp"
#include "Sound/SoundArea.hpp"
#include "Sound/VideoPane.hpp"
#include "Window/OskelCommands.hpp"
#include "WindowFixture.hpp"

#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;
using PhaseKind = Phase::Kind;

namespace {

// qobject_cast yields null when the root's current page is not an EnhancePage, which the callers
// assert against.
EnhancePage* enhance(TestApp& t) {
    return qobject_cast<EnhancePage*>(t.root().page());
}

// Whether two colours are within `tolerance` per channel.
bool nearOnPage(QColor a, QColor b, int tolerance = 4) {
    // Only red, green and blue are compared, alpha is ignored: with the default 4, (100,100,100)
    // and (104,97,100) match.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Keeps the appearance of the process as it was.
struct SkinGuard {
    // Taken once at construction, so the destructor restores what the process had when the guard
    // was made, even after a failed assertion leaves the test early.
    SkinPreference saved = SkinStore::shared().preference();
    ~SkinGuard() {
        SkinStore::shared().setPreference(saved);
        SkinStore::shared().applyAppearance();
    }
    void set(Skin skin, bool dark) const {
        // Starting from the saved preference keeps every other field as it was; only the skin and
        // the appearance change.
        SkinPreference p = saved;
        p.skin = skin;
        p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(p);
        SkinStore::shared().applyAppearance();
        // Lets the restyle reach the widgets before any pixel is probed.
        QApplication::processEvents();
    }
};

void dragOver(QWidget& target, bool enter) {
    // The mime data lives only on this stack frame, which is enough because sendEvent delivers
    // synchronously.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/recordings/talk.wav")});
    if (enter) {
        QDragEnterEvent event(target.rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&target, &event);
    } else {
        // A leave event carries no data; it only ends the highlight the enter started.
        QDragLeaveEvent event;
        QApplication::sendEvent(&target, &event);
    }
}

void drop(QWidget& target, const fs::path& file) {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    const QPoint middle = target.rect().center();
    // The enter comes first, as in a real drag, so whatever the target sets on enter is in place
    // when the drop arrives.
    QDragEnterEvent enter(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &enter);
    QDropEvent dropped(QPointF(middle), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &dropped);
}

QImage picture(TestApp& t) {
    // Flushes pending layout and paint so the grab shows the current state, not the previous one.
    QApplication::processEvents();
    return t.root().grab().toImage();
}

} // namespace

// ---------------------------------------------------------------- sizes and the width record

TEST(EnhancePage, CompactSwitchColumnWidthsAndTheWidthRecord) {
    // Content width is the root width less 56 until it stops at 1840, the column is 240 when
    // compact and 290 otherwise, and the panel takes content width − column − 18: 704 − 240 − 18 =
    // 446, 900 − 290 − 18 = 592, 1840 − 290 − 18 = 1532.
    struct Case {
        QSize root;
        int contentWidth;
        bool compact;
        int column, panel;
    };
    // 955 and 956 straddle the switch: 899 is compact and 900 is not, and 1896 and 2560 both stop
    // at 1840.
    const Case cases[] = {
        {{760, 640}, 704, true, 240, 446},    {{955, 800}, 899, true, 240, 641},
        {{956, 800}, 900, false, 290, 592},   {{1120, 800}, 1064, false, 290, 756},
        {{1896, 900}, 1840, false, 290, 1532}, {{2560, 1440}, 1840, false, 290, 1532},
    };
    // The record is a process-wide map returned by reference, keyed by content width; clearing it
    // means every entry checked below was written by this test.
    auto& record = WorkspaceCapture::previewWidths();
    record.clear();
    TestApp t;
    for (const auto& c : cases) {
        ASSERT_TRUE(t.showAt(c.root)) << c.root.width();
        EnhancePage* page = enhance(t);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->isCompact(), c.compact) << c.contentWidth;
        EXPECT_EQ(page->bottomBar()->isCompact(), c.compact);
        EXPECT_EQ(page->soundPanel()->fileRow()->isCompact(), c.compact);
        EXPECT_EQ(page->settingsColumn()->width(), c.column) << c.contentWidth;
        // Waited for, because the panel reaches its width only after the layout settles.
        EXPECT_TRUE(waitFor([&] { return page->soundPanel()->width() == c.panel; }))
            << c.contentWidth << ": " << page->soundPanel()->width();
        EXPECT_TRUE(waitFor([&] { return record.count(c.contentWidth) && record.at(c.contentWidth) == c.panel; }))
            << c.contentWidth;
        // The page fits: no scroll bar takes width from the column.
        EXPECT_EQ(t.root().pageColumn()->width(), c.contentWidth);
        // The band has the height the frame gives.
        EXPECT_EQ(page->soundPanel()->soundArea()->height(), static_cast<int>(page->soundHeight()));
    }
    // Every content width keeps its own entry; each holds what was measured there.
    for (const auto& c : cases)
        EXPECT_EQ(record[c.contentWidth], c.panel) << c.contentWidth;

    // A resize writes only the entry of the new content width.
    record[1044] = 1;
    // Sentinel values: 1100 wide gives content width 1044, so only that entry may be rewritten, to
    // 1044 − 290 − 18 = 736, while 704 must still hold 2.
    record[704] = 2;
    ASSERT_TRUE(t.showAt({1100, 700}));
    EXPECT_TRUE(waitFor([&] { return record[1044] == 1044 - 290 - 18; })) << record[1044];
    // Gives any delayed write time to land before checking that the untouched entries stayed as
    // they were.
    QTest::qWait(static_cast<int>(quietWait.count()));
    EXPECT_EQ(record[704], 2);
    EXPECT_EQ(record[1840], 1532);
}

TEST(EnhancePage, FractionalContentWidthsDecideCompactAndTheRecordKey) {
    OskelModel model;
    EnhancePage page(model);
    // The page width itself is 1001, which is what the measured panel width follows below,
    // independent of the content width passed to setSizes.
    page.resize(1001, 600);
    page.show();
    // 899.5 is under the 900 switch, so a fraction below it still counts as compact.
    page.setSizes(899.5, 220);
    EXPECT_TRUE(page.isCompact());
    EXPECT_EQ(page.settingsColumn()->width(), 240);
    page.setSizes(900, 220);
    EXPECT_FALSE(page.isCompact());
    EXPECT_EQ(page.settingsColumn()->width(), 290);
    auto& record = WorkspaceCapture::previewWidths();
    // Erased first so the wait below can only succeed on a fresh write.
    record.erase(1000);
    page.setSizes(1000.7, 220);
    EXPECT_TRUE(waitFor([&] { return record.count(1000) == 1; }));
    // The key 1000.7 is cut down to 1000 rather than rounded to 1001, and the value comes from the
    // real page width: 1001 − 290 − 18 = 693.
    EXPECT_EQ(record[1000], 1001 - 290 - 18);
    EXPECT_EQ(record.count(1001), 0u);
}

// ---------------------------------------------------------------- file row and bottom bar

namespace {

struct BarState {
    const char* name;
    Phase phase;
    bool cleaned = false;
    bool changes = false; // ready with other settings than the preview's
    bool exporting = false;
};

// The exporting flag, the file and the preview settings are set before the phase, so the bars see
// the finished state when the phase changes.
void apply(OskelModel& m, const BarState& s) {
    m.setIsExporting(s.exporting);
    // An empty phase gets no name and a zero duration, the same as a page with no recording.
    m.setFileName(s.phase.kind == PhaseKind::empty ? std::string() : "talk.wav");
    m.setDuration(s.phase.kind == PhaseKind::empty ? 0 : 83);
    m.setIsCleaned(s.cleaned);
    SoundSettings other = m.sound();
    // Whatever the current noise is, this value differs from it: 40 becomes 60, anything else
    // becomes 40.
    other.noise = m.sound().noise == 40 ? 60 : 40;
    // A preview exists only once cleaned; it equals the current settings unless the case asks for
    // changes.
    m.setPreviewSettings(s.cleaned ? std::optional(s.changes ? other : m.sound()) : std::nullopt);
    m.setPhase(s.phase);
}

} // namespace

TEST(BottomBar, EveryStateShowsItsIconTextsActionsAndExport) {
    using Icon = StatusIcon::Kind;
    struct Expect {
        BarState state;
        Icon icon;
        const char* headline;
        const char* detail;
        // Which action shows: "clean", "update" (accent when changes), "progress"; and whether enabled.
        const char* action;
        bool actionEnabled;
        int progress; // thousandths, while busy
        bool exportEnabled;
    };
    const char* untouched = "Original file stays untouched · Processed on your computer";
    const char* busy = "Stop keeps your original as it is";
    // The percentage is cut down rather than rounded: 0.426 reads 42% with the bar at 426, and
    // 0.999 reads 99% with the bar at 999.
    const Expect cases[] = {
        {{"empty", Phase::empty()}, Icon::none, "Natural settings", untouched, "clean", false, 0, false},
        {{"loading", Phase::loading()}, Icon::accentRing, "Reading the recording…", busy, "progress", true, 0, false},
        {{"original", Phase::original()},
         Icon::ring,
         "Natural settings",
         "Not cleaned yet · Choose your settings, then Clean audio",
         "clean",
         true,
         0,
         false},
        {{"original exporting", Phase::original(), false, false, true},
         Icon::ring,
         "Natural settings",
         "Not cleaned yet · Choose your settings, then Clean audio",
         "clean",
         false,
         0,
         false},
        {{"cleaning 0.426", Phase::cleaning(0.426)}, Icon::accentRing, "Cleaning the sound… 42%", busy, "progress", true, 426, false},
        {{"cleaning 0.999", Phase::cleaning(0.999)}, Icon::accentRing, "Cleaning the sound… 99%", busy, "progress", true, 999, false},
        {{"cleaning 1.0", Phase::cleaning(1.0)}, Icon::accentRing, "Cleaning the sound… 100%", busy, "progress", true, 1000, false},
        {{"re-render", Phase::cleaning(0.85), true}, Icon::accentRing, "Cleaning the sound… 85%", busy, "progress", true, 850, false},
        {{"ready", Phase::ready(), true}, Icon::checkmark, "Natural settings", untouched, "update", false, 0, true},
        {{"ready exporting", Phase::ready(), true, false, true}, Icon::checkmark, "Natural settings", untouched, "update", false, 0, false},
        {{"ready with changes", Phase::ready(), true, true},
         Icon::orangeDot,
         "Natural settings",
         "Settings changed · Update preview to hear them",
         "update",
         true,
         0,
         false},
        {{"ready with changes exporting", Phase::ready(), true, true, true},
         Icon::orangeDot,
         "Natural settings",
         "Settings changed · Update preview to hear them",
         "update",
         false,
         0,
         false},
    };
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    EnhancePage* page = enhance(t);
    EnhanceBottomBar* bar = page->bottomBar();
    FileRow* row = page->soundPanel()->fileRow();
    // All cases run in order on one model, so each state is laid over the previous one; apply
    // therefore sets every field the checks depend on.
    for (const auto& c : cases) {
        apply(t.model(), c.state);
        QApplication::processEvents();
        const std::string name = c.state.name;
        EXPECT_EQ(bar->statusIcon()->shown(), c.icon) << name;
        EXPECT_EQ(bar->headlineLabel()->text(), c.headline) << name;
        EXPECT_EQ(bar->detailLabel()->text(), c.detail) << name;
        const std::string action = c.action;
        // Exactly one action form shows per state: progress with Stop, Clean, or one of the two
        // Update buttons.
        EXPECT_EQ(bar->progressBar()->isVisible(), action == "progress") << name;
        EXPECT_EQ(bar->stopButton()->isVisible(), action == "progress") << name;
        EXPECT_EQ(bar->cleanButton()->isVisible(), action == "clean") << name;
        const bool update = action == "update";
        EXPECT_EQ(bar->updateAccentButton()->isVisible(), update && c.state.changes) << name;
        EXPECT_EQ(bar->updatePlainButton()->isVisible(), update && !c.state.changes) << name;
        if (action == "progress") {
            EXPECT_EQ(bar->progressBar()->value(), c.progress) << name;
            EXPECT_EQ(bar->progressBar()->width(), 120) << name;
            EXPECT_TRUE(bar->stopButton()->isEnabled()) << name;
        }
        if (action == "clean") {
            EXPECT_EQ(bar->cleanButton()->isEnabled(), c.actionEnabled) << name;
        }
        if (update) {
            // The cast gives both branches of the conditional one pointer type.
            QWidget* shown = c.state.changes ? static_cast<QWidget*>(bar->updateAccentButton()) : bar->updatePlainButton();
            EXPECT_EQ(shown->isEnabled(), c.actionEnabled) << name;
        }
        EXPECT_TRUE(bar->exportButton()->isVisible());
        EXPECT_EQ(bar->exportButton()->isEnabled(), c.exportEnabled) << name;
        EXPECT_EQ(bar->exportButton()->text(), "Export recording");
        // The choose button is off only during an export.
        EXPECT_EQ(row->chooseButton()->isEnabled(), !c.state.exporting) << name;
        // The file row and its pill follow the same state.
        EXPECT_EQ(row->titleLabel()->text(),
                  c.state.phase.kind == PhaseKind::empty ? "Your next recording" : "talk.wav");
        // The pill is compared with what StatusPill::content yields for the same phase and changes
        // flag, so the row and the bar are held to one source.
        EXPECT_EQ(row->pill()->shown().text, StatusPill::content(c.state.phase, c.state.changes).text) << name;
    }
    // The last case leaves exporting on; it is cleared before the video check so that state does
    // not carry over.
    t.model().setIsExporting(false);
    // A video exports as one.
    t.model().setIsVideo(true);
    EXPECT_EQ(bar->exportButton()->text(), "Export video");
    t.model().setIsVideo(false);
}

TEST(BottomBar, LoudnessOutcomeAndCompactForms) {
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    EnhanceBottomBar* bar = enhance(t)->bottomBar();
    EXPECT_FALSE(bar->loudnessLabel()->isVisible());
    t.model().setMeasuredLoudness(-16.04);
    EXPECT_TRUE(bar->loudnessLabel()->isVisible());
    // One decimal: -16.04 shows -16.0, and -9.96 rounds up to -10.0.
    EXPECT_EQ(bar->loudnessLabel()->text(), "Measured output -16.0 LUFS");
    EXPECT_EQ(bar->loudnessLabel()->toolTip(), "How loud the whole cleaned-up recording is");
    EXPECT_EQ(EnhanceBottomBar::loudnessText(-9.96), "Measured output -10.0 LUFS");

    // Nothing to show until an export ended; then either the failure or the reveal button.
    EXPECT_FALSE(bar->failureLabel()->isVisible());
    EXPECT_FALSE(bar->revealButton()->isVisible());
    // The failure text must stay selectable by mouse so the message can be copied.
    t.model().setExportOutcome(ExportOutcome::failed("The file “talk-cleaned.wav” couldn't be saved: No space left on device"));
    QApplication::processEvents();
    EXPECT_TRUE(bar->failureLabel()->isVisible());
    EXPECT_FALSE(bar->revealButton()->isVisible());
    EXPECT_TRUE(bar->failureLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The failure is drawn in the fixed red.
    const QImage shot = bar->failureLabel()->grab().toImage();
    // Counts the label's pixels within 10 of the fixed red; more than 10 are required so a few
    // blended edge pixels cannot pass alone.
    int red = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (nearOnPage(shot.pixelColor(x, y), EnhanceBottomBar::failureRed(), 10)) ++red;
    EXPECT_GT(red, 10);
    t.model().setExportOutcome(ExportOutcome::saved("/recordings/talk-cleaned.wav"));
    QApplication::processEvents();
    EXPECT_FALSE(bar->failureLabel()->isVisible());
    EXPECT_TRUE(bar->revealButton()->isVisible());
    EXPECT_EQ(bar->revealButton()->text(), "Saved · Show in Folder");
    // The outcome sits at the trailing edge, under the export button.
    const int barRight = bar->mapTo(&t.root(), QPoint(bar->width(), 0)).x();
    EXPECT_NEAR(bar->revealButton()->mapTo(&t.root(), QPoint(bar->revealButton()->width(), 0)).x(), barRight, 1);

    // Compact: no loudness, a 70 px bar, the choose button with its symbol alone.
    ASSERT_TRUE(t.showAt({760, 640}));
    EXPECT_TRUE(bar->isCompact());
    EXPECT_FALSE(bar->loudnessLabel()->isVisible());
    t.model().setFileName("talk.wav");
    t.model().setPhase(Phase::cleaning(0.3));
    QApplication::processEvents();
    EXPECT_EQ(bar->progressBar()->width(), 70);
    QPushButton* choose = enhance(t)->soundPanel()->fileRow()->chooseButton();
    // In the compact form the button keeps its icon and tooltip but shows no text, while its
    // accessible name stays the same.
    EXPECT_TRUE(choose->text().isEmpty());
    EXPECT_FALSE(choose->icon().isNull());
    EXPECT_EQ(choose->toolTip(), "Choose a recording or a video");
    EXPECT_EQ(choose->accessibleName(), "Choose a recording");
    // Back to a wide window: the text, the 120 px bar and the loudness label return.
    ASSERT_TRUE(t.showAt({1120, 800}));
    EXPECT_EQ(choose->text(), "Choose a recording");
    EXPECT_EQ(choose->accessibleName(), "Choose a recording");
    EXPECT_EQ(bar->progressBar()->width(), 120);
    EXPECT_TRUE(bar->loudnessLabel()->isVisible());
    // Leaves the shared model empty again.
    t.model().setPhase(Phase::empty());
}

TEST(FileRow, TextsAndALongNameCutInTheMiddle) {
    TestApp t;
    ASSERT_TRUE(t.showAt({760, 640}));
    FileRow* row = enhance(t)->soundPanel()->fileRow();
    EXPECT_EQ(row->titleLabel()->text(), "Your next recording");
    EXPECT_EQ(row->subtitleLabel()->text(), "Drop an audio or video file here");
    const std::string name =
        "Interview with the harbour master about the winter storms and the new sea wall, uncut take 3.wav";
    t.model().setFileName(name);
    t.model().setDuration(83);
    t.model().setPhase(Phase::original());
    QApplication::processEvents();
    EXPECT_EQ(row->titleLabel()->text().toStdString(), name);
    // The subtitle is the model's meta line followed by the fixed channel and rate text.
    EXPECT_EQ(row->subtitleLabel()->text().toStdString(), t.model().metaLine() + " · Mono · 48 kHz");
    // shownText is what fits the label; a cut in the middle keeps both the start and the
    // extension, with U+2026 between them.
    const QString shown = row->titleLabel()->shownText();
    EXPECT_LT(shown.size(), static_cast<int>(name.size()));
    EXPECT_TRUE(shown.startsWith("Interview")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("take 3.wav")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    // The row keeps its pill and button inside the panel.
    const QRect panel = enhance(t)->soundPanel()->rect();
    EXPECT_TRUE(panel.contains(row->chooseButton()->geometry()));
    // Beside the widest pill a long line about the file is cut at its end.
    t.model().setDuration(754);
    t.model().setIsCleaned(true);
    SoundSettings other = t.model().sound();
    other.noise = 12;
    t.model().setPreviewSettings(other);
    t.model().setPhase(Phase::ready());
    QApplication::processEvents();
    EXPECT_EQ(row->pill()->shown().text, "Playing your previous settings");
    const QString line = row->subtitleLabel()->shownText();
    // This line is cut at its end, unlike the title.
    EXPECT_TRUE(line.endsWith(QChar(0x2026))) << line.toStdString();
    EXPECT_TRUE(line.startsWith("12 min 34 sec")) << line.toStdString();
    EXPECT_TRUE(panel.contains(row->pill()->geometry()));
}

// ---------------------------------------------------------------- empty prompt and busy card

TEST(EmptyPrompt, DragHighlightFormatsAndSkinColours) {
    SkinGuard skins;
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    EmptySoundPrompt* prompt = enhance(t)->soundPanel()->soundArea()->prompt();
    ASSERT_TRUE(prompt->isVisible());
    EXPECT_EQ(prompt->formats()->text(), "M4A · WAV · MP3 · AIFF · MP4 · MOV");
    EXPECT_EQ(prompt->chooseButton()->text(), "Choose a recording…");
    EXPECT_EQ(prompt->line()->text(), "Drop a voice recording or a video");

    // The outline's probe: on its left edge, half-way down.
    auto probe = [&] {
        const QImage shot = prompt->grab().toImage();
        // Along the dashed edge 12 px inside, a dash falls on one of ten consecutive pixels.
        std::vector<QColor> edge;
        for (int y = prompt->height() / 2; y < prompt->height() / 2 + 10; ++y)
            edge.push_back(shot.pixelColor(EmptySoundPrompt::outlineInset, y));
        return edge;
    };
    // A wide tolerance of 40, since a dash is blended against the band beneath it.
    auto hasColour = [](const std::vector<QColor>& pixels, QColor c) {
        return std::any_of(pixels.begin(), pixels.end(), [&](QColor p) { return nearOnPage(p, c, 40); });
    };
    for (const Skin skin : {Skin::green, Skin::bordeaux}) {
        for (const bool dark : {false, true}) {
            skins.set(skin, dark);
            // The accent is taken from palette(skin, true) in both appearances.
            const QColor accent = Palette::color(palette(skin, true).accent);
            EXPECT_FALSE(hasColour(probe(), accent));
            dragOver(t.root(), true);
            // Entering a drag changes the line and turns the outline on; leaving restores both.
            EXPECT_EQ(prompt->line()->text(), "Drop to open");
            EXPECT_TRUE(prompt->showsOutline());
            EXPECT_TRUE(hasColour(probe(), accent)) << rawValue(skin) << dark;
            // The symbol is the same dark accent in either appearance.
            const QImage symbol = prompt->symbolLabel()->pixmap().toImage();
            int accentPixels = 0;
            for (int y = 0; y < symbol.height(); ++y)
                for (int x = 0; x < symbol.width(); ++x)
                    if (symbol.pixelColor(x, y).alpha() > 200 &&
                        nearOnPage(symbol.pixelColor(x, y), accent, 6))
                        ++accentPixels;
            EXPECT_GT(accentPixels, 5) << rawValue(skin) << dark;
            dragOver(t.root(), false);
            EXPECT_EQ(prompt->line()->text(), "Drop a voice recording or a video");
            EXPECT_FALSE(prompt->showsOutline());
            EXPECT_FALSE(hasColour(probe(), accent));
            // The band stays dark in the light appearance.
            EXPECT_TRUE(nearOnPage(picture(t).pixelColor(prompt->mapTo(&t.root(), QPoint(4, 4))),
                                   SoundArea::background()))
                << rawValue(skin) << dark;
        }
    }
}

TEST(BusyCard, ReadingCleaningReRenderAndEscape) {
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    // The window must be active for the Escape key clicks below to reach it.
    t.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&t.window()));
    SoundArea* area = enhance(t)->soundPanel()->soundArea();
    BusyCard* card = area->card();
    EXPECT_FALSE(card->isVisible());
    EXPECT_FALSE(area->escape()->isEnabled());

    t.model().setFileName("talk.wav");
    t.model().setPhase(Phase::loading());
    ASSERT_TRUE(card->isVisible());
    EXPECT_FALSE(area->prompt()->isVisible());
    EXPECT_EQ(card->title()->text(), "Reading the recording…");
    // A maximum of 0 makes the bar run without a value while the length is unknown.
    EXPECT_EQ(card->progressBar()->maximum(), 0); // indeterminate
    EXPECT_EQ(card->progressBar()->width(), 180);
    EXPECT_TRUE(area->escape()->isEnabled());
    // Bottom-centred, 16 px above the band's bottom edge.
    const QRect box = card->geometry();
    // QRect's bottom is inclusive, hence the + 1 to get the edge below the card.
    EXPECT_EQ(box.bottom() + 1, area->stage()->height() - 16);
    EXPECT_NEAR(box.center().x(), area->stage()->width() / 2.0, 1);

    t.model().setPhase(Phase::cleaning(0.3));
    EXPECT_EQ(card->title()->text(), "Cleaning the sound…");
    EXPECT_EQ(card->progressBar()->maximum(), 1000);
    EXPECT_EQ(card->progressBar()->value(), 300);
    t.model().setPhase(Phase::cleaning(0.85));
    EXPECT_EQ(card->progressBar()->value(), 850);
    EXPECT_EQ(card->stopButton()->toolTip(), "Stop cleaning. Your original file isn't changed.");
    t.model().setPhase(Phase::empty());
    t.model().setFileName({});
    EXPECT_FALSE(card->isVisible());

    // Escape stops a real cleanup exactly as Stop does, and does nothing once the card is gone.
    for (const bool escape : {true, false}) {
        ASSERT_TRUE(t.openAndWait("/recordings/talk.wav"));
        t.model().cleanAudio();
        ASSERT_EQ(t.model().phase().kind, PhaseKind::cleaning);
        ASSERT_TRUE(waitFor([&] { return card->isVisible(); }));
        const auto generation = t.model().generation;
        if (escape)
            QTest::keyClick(&t.window(), Qt::Key_Escape);
        else
            QTest::mouseClick(card->stopButton(), Qt::LeftButton);
        EXPECT_EQ(t.model().phase().kind, PhaseKind::original) << escape;
        // A changed generation shows that the model left the running cleanup behind.
        EXPECT_NE(t.model().generation, generation);
        EXPECT_FALSE(card->isVisible());
        EXPECT_FALSE(area->escape()->isEnabled());
    }
    const auto generation = t.model().generation;
    // With the card gone, Escape changes neither the phase nor the generation.
    QTest::keyClick(&t.window(), Qt::Key_Escape);
    EXPECT_EQ(t.model().phase().kind, PhaseKind::original);
    EXPECT_EQ(t.model().generation, generation);
}

TEST(SoundBand, VideoPlaceAboveTheCanvasAndTheMeterColumn) {
    TestApp t;
    struct Case {
        QSize root;
        int band, video;
    };
    // The picture takes 42 % of the band, at most 260 px.
    const Case cases[] = {{{1120, 640}, 220, 92}, {{1120, 800}, 380, 159}, {{1120, 1200}, 640, 260}};
    t.model().setFileName("talk.mp4");
    t.model().setIsVideo(true);
    t.model().setPhase(Phase::original());
    for (const auto& c : cases) {
        ASSERT_TRUE(t.showAt(c.root));
        SoundArea* area = enhance(t)->soundPanel()->soundArea();
        // The place stays hidden until a video player is set, even for a video file.
        EXPECT_FALSE(area->videoPlace()->isVisible());
        t.model().setVideoPlayer(std::make_shared<FakeVideoPicture>());
        QApplication::processEvents();
        EXPECT_EQ(area->height(), c.band);
        ASSERT_TRUE(area->videoPlace()->isVisible());
        const QRect video(area->videoPlace()->mapTo(area, QPoint(0, 0)), area->videoPlace()->size());
        EXPECT_EQ(video.height(), c.video);
        // The picture sits 10 px from the band's top and 12 px from either side of the stage.
        EXPECT_EQ(video.top(), 10);
        EXPECT_EQ(video.left(), 12);
        EXPECT_EQ(area->stage()->width() - video.right() - 1, 12);
        // The canvas takes the rest of the band's height; the meter column stands at the right.
        const QRect canvas(area->canvasPlace()->mapTo(area, QPoint(0, 0)), area->canvasPlace()->size());
        // The canvas starts right under the picture and reaches the band's bottom.
        EXPECT_EQ(canvas.top(), video.bottom() + 1);
        EXPECT_EQ(canvas.bottom() + 1, c.band);
        EXPECT_EQ(area->meterPlace()->width(), SoundArea::meterWidth);
        EXPECT_EQ(area->meterPlace()->geometry().right() + 1, area->width());
        // Without a player the canvas takes the band's full height again.
        t.model().setVideoPlayer(nullptr);
        QApplication::processEvents();
        EXPECT_FALSE(area->videoPlace()->isVisible());
        EXPECT_EQ(area->canvasPlace()->height(), c.band);
    }
}

TEST(SoundBand, TheVideoPictureCoversItsPlaceAsTheWindowGrowsAndShrinks) {
    TestApp t;
    t.model().setFileName("talk.mp4");
    t.model().setIsVideo(true);
    t.model().setPhase(Phase::original());
    t.model().setVideoPlayer(std::make_shared<FakeVideoPicture>());
    // Grows then shrinks through the same sizes back to compact, so the pane has to follow its
    // place both ways.
    const QSize sizes[] = {{1120, 800}, {1400, 1100}, {2000, 1300}, {1400, 1100}, {1120, 800}, {760, 640}};
    for (const QSize size : sizes) {
        const std::string name = std::to_string(size.width()) + "x" + std::to_string(size.height());
        ASSERT_TRUE(t.showAt(size)) << name;
        QApplication::processEvents();
        SoundArea* area = enhance(t)->soundPanel()->soundArea();
        QWidget* place = area->videoPlace();
        VideoPane* pane = area->videoPane();
        ASSERT_TRUE(place->isVisible() && pane->isVisible()) << name;
        // The same rule as above, with the band height from the page: 42 % cut down to a whole
        // pixel, at most 260.
        EXPECT_EQ(place->height(), std::min(static_cast<int>(enhance(t)->soundHeight() * 0.42), 260)) << name;
        // The whole place shows, and the pane lies over it with the room for its shadow that the band has.
        const QRect shadowed = place->geometry().adjusted(-VideoPane::shadowRoom, -VideoPane::shadowRoom,
                                                          VideoPane::shadowRoom, VideoPane::shadowRoom);
        EXPECT_TRUE(pane->parentWidget()->rect().contains(place->geometry())) << name;
        EXPECT_EQ(pane->geometry(), shadowed.intersected(pane->parentWidget()->rect())) << name;
        // pictureRect is in the pane's coordinates; moved by the pane's position it must equal the
        // place exactly.
        EXPECT_EQ(pane->pictureRect().translated(pane->pos()), place->geometry()) << name;
    }
}

// ---------------------------------------------------------------- the road, by input events only

namespace {

// A 3-second recording made with ffmpeg: a tone that comes and goes over steady noise; as a movie with a
// test picture when `video`.
fs::path makePageRecording(const fs::path& folder, bool video) {
    // A 180 Hz tone mixed with noise at amplitude 0.02, 3 s at 48 kHz; audio is doubled in volume
    // and written as mono 16-bit PCM, video adds a 320×240 test picture at 25 fps in H.264 with
    // AAC sound.
    const fs::path file = folder / (video ? "talk.mp4" : "talk.wav");
    const std::string sound = "-f lavfi -i 'sine=frequency=180:sample_rate=48000:duration=3' "
                              "-f lavfi -i 'anoisesrc=sample_rate=48000:amplitude=0.02:duration=3' ";
    const std::string command =
        "ffmpeg -v error -y " + sound +
        (video ? "-f lavfi -i 'testsrc=size=320x240:rate=25:duration=3' -filter_complex "
                 "'[0][1]amix=inputs=2[a]' -map '[a]' -map 2:v -c:v libx264 -pix_fmt yuv420p -c:a aac "
               : "-filter_complex '[0][1]amix=inputs=2,volume=2[a]' -map '[a]' -ac 1 -c:a pcm_s16le ") +
        "'" + file.string() + "'";
    // An empty path on failure, which the caller asserts against.
    return runCommand(command).status == 0 ? file : fs::path{};
}

// Numbers the screenshots in order under a prefix, so the audio and video runs keep separate
// series.
struct PageRoad {
    TestApp& t;
    std::string prefix;
    int step = 0;

    void grab(const std::string& name) {
        fs::create_directories(testOutputFolder() / "screenshots-enhance");
        QApplication::processEvents();
        grabTo(&t.window(), "screenshots-enhance/" + prefix + "-" + std::to_string(++step) + "-" + name);
    }
};

void click(QWidget* widget) {
    // A hidden or disabled widget would swallow the click; the assertion marks a fatal failure and
    // returns from click.
    ASSERT_TRUE(widget->isVisible() && widget->isEnabled()) << widget->metaObject()->className();
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
}

} // namespace

TEST(EnhanceRoad, ChooseCleanListenAndExportByInputEvents) {
    const fs::path archive = sourceDir() / "Vendor" / ModelLocator::fileName;
    // The road needs the real model archive and ffmpeg, so without either the test is skipped
    // rather than failed.
    if (!fs::exists(archive)) GTEST_SKIP() << "no model archive in Vendor/";
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    ScopedArguments args({"--capture-workspace"}); // the shared cache stays out of it
    TempDir dir;
    TestApp t;
    // Real services, except that the model's location points at the archive in Vendor.
    t.model().services = ModelServices::real();
    t.model().services.modelURL = [archive]() -> std::optional<fs::path> { return archive; };
    // The fake panels answer each open request from the replies queue; the fake desktop records
    // what is revealed.
    auto panels = std::make_shared<FakeFilePanels>();
    t.model().filePanels = panels;
    auto desktop = std::make_shared<FakeDesktop>();
    t.model().desktop = desktop;
    t.model().setExportDestination(ExportDestination::nextToOriginal);
    ASSERT_TRUE(t.showAt({1120, 800}));
    t.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&t.window()));

    // Audio first, then video, on the same window; after the first file the prompt is gone, which
    // is why the second choice goes through the file row.
    for (const bool video : {false, true}) {
        const fs::path file = makePageRecording(dir.path(), video);
        ASSERT_FALSE(file.empty());
        PageRoad road{t, video ? "video" : "audio"};
        EnhancePage* page = enhance(t);
        SoundPanel* panel = page->soundPanel();
        EnhanceBottomBar* bar = page->bottomBar();
        BusyCard* card = panel->soundArea()->card();
        road.grab("start");

        // Choose: the prompt's button the first time, the file row's the second.
        panels->replies.push_back(file);
        click(video ? panel->fileRow()->chooseButton()
                    : static_cast<QWidget*>(panel->soundArea()->prompt()->chooseButton()));
        // Waiting also ends on an error, so a failed read stops early and the next assertion
        // prints the message.
        ASSERT_TRUE(
            waitFor([&] { return t.model().phase().kind == PhaseKind::original || t.model().errorMessage(); },
                    workWait))
            << "the chosen file read";
        ASSERT_FALSE(t.model().errorMessage()) << *t.model().errorMessage();
        EXPECT_EQ(panel->fileRow()->pill()->shown().text, "Not cleaned yet");
        EXPECT_EQ(panel->fileRow()->titleLabel()->text().toStdString(), file.filename().string());
        EXPECT_FALSE(panel->soundArea()->prompt()->isVisible());
        EXPECT_EQ(panel->soundArea()->videoPlace()->isVisible(), t.model().videoPlayer() != nullptr);
        road.grab("original");

        // Clean: the card and the progress come, then the preview.
        bool sawCard = false, sawProgress = false;
        // The card and the progress can come and go between polls, so every model change is
        // watched instead.
        QMetaObject::Connection watch = QObject::connect(&t.model(), &ObservableState::changed, [&] {
            if (card->isVisible() && card->title()->text() == "Cleaning the sound…") sawCard = true;
            if (bar->progressBar()->isVisible() && bar->progressBar()->value() > 0) sawProgress = true;
        });
        click(bar->cleanButton());
        // The card and Stop show right after the click, before any work has finished.
        EXPECT_TRUE(card->isVisible());
        EXPECT_TRUE(bar->stopButton()->isVisible());
        road.grab("cleaning");
        ASSERT_TRUE(waitFor(
            [&] { return t.model().phase().kind == PhaseKind::ready || t.model().errorMessage(); }, workWait))
            << "the clean";
        // Disconnected before the loop iteration ends, since the lambda holds references to locals
        // of this pass.
        QObject::disconnect(watch);
        ASSERT_FALSE(t.model().errorMessage()) << *t.model().errorMessage();
        EXPECT_TRUE(sawCard);
        EXPECT_TRUE(sawProgress);
        EXPECT_FALSE(card->isVisible());
        EXPECT_EQ(panel->fileRow()->pill()->shown().text, "Preview ready");
        EXPECT_EQ(bar->statusIcon()->shown(), StatusIcon::Kind::checkmark);
        EXPECT_TRUE(bar->loudnessLabel()->text().startsWith("Measured output "));
        road.grab("ready");

        // B: Before, as the Playback menu says.
        EXPECT_EQ(t.model().listenMode(), ListenMode::after);
        // B switches to Before, and the Playback menu's listen item then offers After.
        QTest::keyClick(&t.window(), Qt::Key_B);
        EXPECT_EQ(t.model().listenMode(), ListenMode::before);
        EXPECT_EQ(t.window().commands()->action(OskelCommands::Item::listen)->text(), "Listen to After");
        road.grab("before");

        // Export next to the original.
        ASSERT_TRUE(bar->exportButton()->isEnabled());
        EXPECT_EQ(bar->exportButton()->text(), video ? "Export video" : "Export recording");
        click(bar->exportButton());
        ASSERT_TRUE(waitFor([&] { return t.model().exportOutcome().has_value(); }, workWait)) << "the export";
        ASSERT_EQ(t.model().exportOutcome()->kind, ExportOutcome::Kind::saved) << t.model().exportOutcome()->message;
        const fs::path saved = t.model().exportOutcome()->file;
        // With the next-to-original destination the export lands in the source's folder.
        EXPECT_EQ(saved.parent_path(), file.parent_path());
        ASSERT_TRUE(fs::exists(saved));
        ASSERT_TRUE(bar->revealButton()->isVisible());
        EXPECT_EQ(bar->revealButton()->text(), "Saved · Show in Folder");
        road.grab("saved");
        const auto probe = runCommand("ffprobe -v error -show_entries stream=codec_type,sample_rate,channels "
                                      "-of compact '" + saved.string() + "'");
        EXPECT_EQ(probe.status, 0);
        if (video) {
            EXPECT_NE(probe.output.find("codec_type=video"), std::string::npos) << probe.output;
            EXPECT_NE(probe.output.find("codec_type=audio"), std::string::npos) << probe.output;
        } else {
            EXPECT_EQ(saved.extension(), ".wav");
            // The compact output must show the export kept the source's 48 kHz mono sound.
            EXPECT_NE(probe.output.find("codec_type=audio|sample_rate=48000|channels=1"), std::string::npos)
                << probe.output;
        }
        // The reveal goes to the fake desktop, which must record the saved file last.
        click(bar->revealButton());
        ASSERT_FALSE(desktop->revealed.empty());
        EXPECT_EQ(desktop->revealed.back(), saved);
    }
    // Stops the model's background work before the app and the temporary folder are destroyed.
    t.model().shutdown();
}

TEST(EnhanceRoad, BadInputThroughTheWindow) {
    TempDir dir;
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    EnhancePage* page = enhance(t);
    SoundArea* area = page->soundPanel()->soundArea();

    // Not a recording by its name: the banner says so and nothing else moves.
    writeFile(dir / "notes.txt", "not a recording");
    // Checked right after the drop with no wait: a name that is not a recording is refused before
    // anything loads.
    drop(t.root(), dir / "notes.txt");
    EXPECT_EQ(t.model().errorMessage(), "Vantor can't open that kind of file. Try M4A, WAV, MP3, AIFF, MP4 or MOV.");
    EXPECT_EQ(t.model().phase().kind, PhaseKind::empty);
    EXPECT_TRUE(area->prompt()->isVisible());
    EXPECT_EQ(page->soundPanel()->fileRow()->titleLabel()->text(), "Your next recording");
    t.model().clearError();

    // Text named like a recording: read by the real loader, refused, and the prompt is back.
    writeFile(dir / "fake.wav", "this is text, not sound");
    // The real loader reads the content, so a text file named .wav gets past the name check and is
    // refused only while reading.
    t.model().services.load = ModelServices::real().load;
    drop(t.root(), dir / "fake.wav");
    // The real load may finish before this line runs, so either the reading card or an already
    // empty page is accepted.
    EXPECT_TRUE(area->card()->isVisible() || t.model().phase().kind == PhaseKind::empty);
    ASSERT_TRUE(waitFor([&] { return t.model().errorMessage().has_value(); }, longWait));
    EXPECT_EQ(t.model().errorMessage(), "That file couldn't be opened.");
    EXPECT_EQ(t.model().phase().kind, PhaseKind::empty);
    EXPECT_TRUE(area->prompt()->isVisible());
    EXPECT_FALSE(area->card()->isVisible());
    EXPECT_EQ(page->soundPanel()->fileRow()->titleLabel()->text(), "Your next recording");
}

TEST(EnhanceRoad, AnotherFileOrStopDuringACleanup) {
    std::atomic<int> cleanups{0}; // outlives the model's jobs
    TestApp t;
    auto panels = std::make_shared<FakeFilePanels>();
    t.model().filePanels = panels;
    // A cleanup that takes 300 ms and does not look at Stop: only the model can keep its result out.
    t.model().services.clean = [&cleanups](const LoadedRecording& r, const fs::path&, const fs::path&, CleanupEngine,
                                           bool, const Progress& progress, std::stop_token) -> CleanedAudio {
        ++cleanups;
        progress(0.5);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return {r.samples, r.samples, 0, SpeechLevels::unknown()};
    };
    // The second file reads slowly enough to see the card say so.
    const auto load = t.model().services.load;
    // Wraps the previous loader; only the second file is slowed by 200 ms.
    t.model().services.load = [load](const fs::path& url, std::stop_token stop) {
        if (url.filename() == "second.wav") std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return load(url, stop);
    };
    ASSERT_TRUE(t.showAt({1120, 800}));
    EnhancePage* page = enhance(t);
    SoundArea* area = page->soundPanel()->soundArea();
    EnhanceBottomBar* bar = page->bottomBar();

    ASSERT_TRUE(t.openAndWait("/recordings/first.wav"));
    click(bar->cleanButton());
    ASSERT_EQ(t.model().phase().kind, PhaseKind::cleaning);
    ASSERT_EQ(area->card()->title()->text(), "Cleaning the sound…");
    // The second file is chosen while the first cleanup still runs.
    panels->replies.push_back(fs::path("/recordings/second.wav"));
    click(page->soundPanel()->fileRow()->chooseButton());
    ASSERT_TRUE(waitFor([&] { return t.model().phase().kind == PhaseKind::loading; }));
    EXPECT_TRUE(area->card()->isVisible());
    EXPECT_EQ(area->card()->title()->text(), "Reading the recording…");
    EXPECT_EQ(area->card()->progressBar()->maximum(), 0);
    ASSERT_TRUE(waitFor([&] { return t.model().phase().kind == PhaseKind::original; }));
    // Once the first cleanup has ended: its result never shows.
    ASSERT_TRUE(settleJobs());
    EXPECT_EQ(t.model().phase().kind, PhaseKind::original);
    EXPECT_FALSE(t.model().isCleaned());
    EXPECT_EQ(t.model().fileName(), "second.wav");
    EXPECT_EQ(page->soundPanel()->fileRow()->pill()->shown().text, "Not cleaned yet");

    // Stop during the first cleanup of this file: not cleaned, and it still plays.
    click(bar->cleanButton());
    ASSERT_TRUE(bar->stopButton()->isVisible());
    // Stop returns the page at once even though the fake cleanup keeps running for its 300 ms.
    click(bar->stopButton());
    EXPECT_EQ(page->soundPanel()->fileRow()->pill()->shown().text, "Not cleaned yet");
    EXPECT_TRUE(bar->cleanButton()->isVisible());
    EXPECT_FALSE(area->card()->isVisible());
    ASSERT_TRUE(settleJobs()); // the stopped cleanup ends all the same
    EXPECT_EQ(t.model().phase().kind, PhaseKind::original);
    t.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&t.window()));
    // Focus on the root so Space reaches the window's playback shortcut rather than a button.
    t.root().setFocus();
    QTest::keyClick(&t.window(), Qt::Key_Space);
    EXPECT_TRUE(t.model().isPlaying());
    // One cleanup per Clean click, including the stopped one: Stop does not prevent the job from
    // running.
    EXPECT_EQ(cleanups.load(), 2);
}

// ---------------------------------------------------------------- pictures

TEST(EnhancePictures, StatesInLightAndDarkWithPixelProbes) {
    SkinGuard skins;
    fs::create_directories(testOutputFolder() / "screenshots-enhance");
    TestApp t;
    struct Shot {
        const char* name;
        std::function<void(OskelModel&)> set;
    };
    // Shots build on each other: cleaning clears the target highlight and sets the file, and
    // changed turns that file into a cleaned one with different settings, loudness and a failed
    // export.
    const Shot shots[] = {
        {"empty", [](OskelModel& m) { m.setPhase(Phase::empty()); }},
        {"targeted", [](OskelModel& m) { m.setIsTargeted(true); }},
        {"cleaning",
         [](OskelModel& m) {
             m.setIsTargeted(false);
             m.setFileName("Interview with the harbour master, take 3.wav");
             m.setDuration(754);
             m.setPhase(Phase::cleaning(0.426));
         }},
        {"changed",
         [](OskelModel& m) {
             m.setIsCleaned(true);
             SoundSettings other = m.sound();
             other.noise = 12;
             m.setPreviewSettings(other);
             m.setMeasuredLoudness(-16.04);
             m.setPhase(Phase::ready());
             m.setExportOutcome(ExportOutcome::failed("The file “talk.wav” couldn't be saved: No space left on device"));
         }},
    };
    for (const bool dark : {false, true}) {
        skins.set(Skin::green, dark);
        for (const QSize size : {QSize(1120, 800), QSize(760, 640)}) {
            ASSERT_TRUE(t.showAt(size));
            for (const auto& shot : shots) {
                shot.set(t.model());
                const std::string name = std::string("page-") + shot.name + "-" + std::to_string(size.width()) +
                                         (dark ? "-dark" : "-light");
                const QImage image = picture(t);
                grabTo(&t.window(), "screenshots-enhance/" + name);
                EnhancePage* page = enhance(t);
                SoundPanel* panel = page->soundPanel();
                RootView& root = t.root();
                // The panel's surface beside the file row's tile, the dark band, the dark overview strip.
                const QColor surface = image.pixelColor(panel->mapTo(&root, QPoint(6, 27)));
                EXPECT_TRUE(nearOnPage(surface, Palette::surface(&root)))
                    << name << " " << surface.name().toStdString();
                // The ruler's strip at the band's top, clear of the playhead, ticks and labels.
                const QColor band = image.pixelColor(panel->soundArea()->mapTo(&root, QPoint(3, 20)));
                EXPECT_TRUE(nearOnPage(band, SoundLook::rulerBand()))
                    << name << " " << band.name().toStdString();
                // Above the playhead's knob, left of where the recording starts.
                const QColor overview = image.pixelColor(panel->overviewPlace()->mapTo(&root, QPoint(3, 5)));
                // The overview strip stays dark in both appearances, so only its lightness is
                // bounded.
                EXPECT_LT(overview.lightness(), 60) << name;
                // The panel's corner lies outside its rounded edge: window colour, not surface.
                const QColor corner = image.pixelColor(panel->mapTo(&root, QPoint(0, 0)));
                // A looser tolerance of 12, since the pixel at the rounded corner may be partly
                // blended with the surface.
                EXPECT_TRUE(nearOnPage(corner, Palette::window(&root), 12))
                    << name << " " << corner.name().toStdString();
            }
            // Resets everything the shots set, so the next size or appearance starts from an empty
            // page.
            t.model().setExportOutcome(std::nullopt);
            t.model().setIsCleaned(false);
            t.model().setPreviewSettings(std::nullopt);
            t.model().setMeasuredLoudness(std::nullopt);
            t.model().setFileName({});
            t.model().setPhase(Phase::empty());
        }
    }
}
