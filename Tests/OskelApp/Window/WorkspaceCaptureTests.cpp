// The workspace capture's checks at their edges, its generated recording, a failed preview check that
// leaves no picture, and the demonstration insights over recordings of several lengths.

#include "Enhance/EnhancePage.hpp"
#include "Files/WAVWriter.hpp"
#include "Insights/SoundEvents.hpp"
#include "Insights/Tighten.hpp"
#include "Model/UpdateController.hpp"
#include "Window/WorkspaceCapture.hpp"
#include "WindowFixture.hpp"

#include <QImage>
#include <cmath>
#include <gtest/gtest.h>
#include <sstream>

using namespace oskel;
using namespace oskel::test;
using namespace oskel::WorkspaceCapture;
namespace fs = std::filesystem;

// Each check returns nullopt within its bounds and its message beyond them. The cases show these
// edges. A size may differ by 2 but not 2.5. The window may be 2 short but not 3. The tabs may be
// 704.5 but not 704.6. Panel contents may be 268.5 but not 270. The Enhance preview at 1120 passes
// from 736 to 758 against an expected 756, so it may be 20 narrower or 2 wider.
TEST(WorkspaceCaptureChecks, PassAtTheirEdgesAndFailJustBeyondWithTheirMessages) {
    const std::string line = sizeLine("Recent", QSizeF(1120, 800), QSizeF(1122, 798));
    EXPECT_EQ(line, "Recent: requested (1120.0, 800.0), actual (1122.0, 798.0)");
    // An empty map holds no preview width for any key, so preview(2560, none) reports a measured
    // 0.0.
    std::map<int, int> none;
    // Builds a Preview as key, measured, expected: the 1120 window's key 1064 and its expected
    // 756, with only the measured width varying.
    const auto at1120 = [](double measured) { return Preview{1064, measured, 756}; };
    const struct {
        const char* name;
        std::optional<std::string> failure;
        std::optional<std::string> expected;
    } cases[] = {
        {"2 px wider and shorter", sizeFailure(line, QSizeF(1120, 800), QSizeF(1122, 798)), std::nullopt},
        {"2.5 px narrower", sizeFailure("Batch: x", QSizeF(1120, 800), QSizeF(1117.5, 800)), "Batch: x"},
        {"2.5 px taller", sizeFailure("Batch: y", QSizeF(760, 640), QSizeF(760, 642.5)), "Batch: y"},
        {"window within 2", windowFailure(QSizeF(758, 642)), std::nullopt},
        {"window 3 short", windowFailure(QSizeF(760, 637)),
         "Window: requested (760.0, 640.0), content (760.0, 637.0)"},
        {"tabs at 704.5", tabsFailure(704.5), std::nullopt},
        {"tabs at 704.6", tabsFailure(704.6),
         "The section tabs are 704.6 wide, more than the 704.0 in the smallest window"},
        {"preview 736 at 1120", previewFailure(1120, at1120(736)), std::nullopt},
        {"preview 758 at 1120", previewFailure(1120, at1120(758)), std::nullopt},
        {"preview 735.5 at 1120", previewFailure(1120, at1120(735.5)),
         "Enhance preview is 735.5 wide in a 1120 pt window; expected about 756.0"},
        {"preview 758.5 at 1120", previewFailure(1120, at1120(758.5)),
         "Enhance preview is 758.5 wide in a 1120 pt window; expected about 756.0"},
        {"no recorded preview", previewFailure(2560, preview(2560, none)),
         "Enhance preview is 0.0 wide in a 2560 pt window; expected about 1532.0"},
        {"panel contents at 268.5", panelContentsFailure(268.5), std::nullopt},
        {"panel contents at 270", panelContentsFailure(270),
         "Appearance panel contents are 270.0 wide, more than the 268.0 inside the panel"},
    };
    // Comparing the optionals checks both whether a case passed and the exact message when it
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(c.failure, c.expected) << c.name;
}

// The recorded width is looked up by a key taken from the window width. The key is 56 below the
// window at 1120 and 1680, but 1840 at 2560. The expected width depends on the window alone: 756,
// 1316 and 1532 here.
TEST(WorkspaceCaptureChecks, PreviewKeysAndExpectedWidthsFollowTheWindow) {
    const std::map<int, int> widths{{1064, 750}, {1624, 1316}, {1840, 1530}};
    const struct {
        int window;
        int key;
        double measured, expected;
        const char* line;
    } cases[] = {
        {1120, 1064, 750, 756, "WORKSPACE PREVIEW: window 1120 wide, preview 750.0, expected 756.0"},
        {1680, 1624, 1316, 1316, "WORKSPACE PREVIEW: window 1680 wide, preview 1316.0, expected 1316.0"},
        {2560, 1840, 1530, 1532, "WORKSPACE PREVIEW: window 2560 wide, preview 1530.0, expected 1532.0"},
    };
    for (const auto& c : cases) {
        const Preview p = preview(c.window, widths);
        EXPECT_EQ(p.key, c.key) << c.window;
        EXPECT_EQ(p.measured, c.measured) << c.window;
        EXPECT_EQ(p.expected, c.expected) << c.window;
        EXPECT_EQ(previewLine(c.window, p), c.line);
    }
}

// Snapshot names use a page's own label, not its enum name: engines becomes "audio-engines" and
// library becomes "recent". outputFolder takes the folder after the first option, and an option
// with nothing after it throws missingDirectory.
TEST(WorkspaceCaptureChecks, NamesFoldersAndSnapshots) {
    EXPECT_EQ(pageSnapshotName(WorkspacePage::engines, 1120), "audio-engines-1120.png");
    EXPECT_EQ(pageSnapshotName(WorkspacePage::library, 760), "recent-760.png");
    EXPECT_EQ(outputFolder({"--capture-workspace", "a", "--capture-workspace", "b"}), fs::path("a"));
    // Were outputFolder to return, ADD_FAILURE marks the test failed. An exception of another type
    // escapes the catch and fails it as well.
    try {
        outputFolder({"x.wav", "--capture-workspace"});
        ADD_FAILURE() << "a missing folder passed";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.kind(), CaptureError::Kind::missingDirectory);
        EXPECT_STREQ(error.what(), "The capture output directory was not provided.");
    }
}

// The envelope 0.6 + 0.4·sin(3πt) swings from 0.2 to 1.0 and first reaches 1 at t = 1/6 s. There,
// a 180 Hz tone plus 0.3 of its 360 Hz overtone peaks near 1.1365, and 0.08 × 1.1365 ≈ 0.0909. The
// peak therefore lies between the two bounds checked below.
TEST(WorkspaceCaptureRecording, IsTheSwellingToneBelowATenthAndReadsBackFromItsWAV) {
    const std::vector<float> samples = generatedRecording();
    ASSERT_EQ(samples.size(), 96'000u);
    float peak = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = i / 48'000.0;
        const double expected = (0.6 + 0.4 * std::sin(3 * M_PI * t)) * 0.08 *
                                (std::sin(2 * M_PI * 180 * t) + 0.3 * std::sin(2 * M_PI * 360 * t));
        // The 1e-7 allowance covers rounding when the double is narrowed to float.
        ASSERT_NEAR(samples[i], expected, 1e-7) << i;
        peak = std::max(peak, std::fabs(samples[i]));
    }
    EXPECT_LT(peak, 0.1f);
    EXPECT_GT(peak, 0.09f); // it does swell to full strength

    const std::vector<std::uint8_t> wav = WAVWriter::encode24(samples, 48'000, 1);
    ASSERT_EQ(wav.size(), 44u + 3 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::uint8_t* b = wav.data() + 44 + 3 * i;
        // Three little-endian bytes make a 24-bit value. If bit 23 is set, subtracting 2^24
        // restores the sign, so bytes ff ff ff read as −1.
        std::int32_t v = b[0] | (b[1] << 8) | (b[2] << 16);
        if (v & 0x800000) v -= 0x1000000;
        // Full scale is 2^23 − 1 = 8,388,607, so a sample may differ from its float by one such
        // step.
        ASSERT_NEAR(v / 8'388'607.0, samples[i], 1 / 8'388'607.0) << i; // one step of 24 bits
    }
}

// ---------------------------------------------------------------- a failed preview check

TEST(WorkspaceCapturePreview, AFailedCheckWritesNoPictureAndAPassingOneDoes) {
    // The application starts with the capture option and is shown at 1120 × 800. Capture writes
    // its report lines into the string stream, where the test can read them.
    TempDir dir;
    TestApp t(AppArgs::parse({"--capture-workspace", dir.path().native()}));
    ASSERT_TRUE(t.showAt(QSize(1120, 800)));
    std::ostringstream lines;
    Capture capture(t.model(), t.app->updates(), dir.path(), lines);
    capture.openCaptureWindow();
    capture.setFrame(QSize(1120, 800));
    t.model().setPage(WorkspacePage::enhance);
    Capture::sleep(0.3);
    const fs::path picture = dir / "enhance-1120.png";

    // previewWidths() is shared state keyed like preview's map. 1064 is the key for a 1120 window,
    // and 500 lies below the 736 lower edge, so the step throws.
    previewWidths()[1064] = 500;
    try {
        capture.pageStep(WorkspacePage::enhance, QSize(1120, 800));
        ADD_FAILURE() << "a 500 px preview passed";
    } catch (const CaptureError& error) {
        EXPECT_STREQ(error.what(), "Enhance preview is 500.0 wide in a 1120 pt window; expected about 756.0");
    }
    // The step printed its size and preview lines, then threw before writing the picture.
    EXPECT_FALSE(fs::exists(picture));
    EXPECT_EQ(lines.str(), "WORKSPACE SIZE: Enhance: requested (1120.0, 800.0), actual (1120.0, 800.0)\n"
                           "WORKSPACE PREVIEW: window 1120 wide, preview 500.0, expected 756.0\n");

    // 750 lies within 736 to 758, so the same step now passes and writes a picture at the window's
    // size.
    previewWidths()[1064] = 750;
    capture.pageStep(WorkspacePage::enhance, QSize(1120, 800));
    const QImage written(QString::fromStdString(picture.native()));
    EXPECT_EQ(written.size(), QSize(1120, 800));
    // Emptied so that later tests in this process find no recorded widths.
    previewWidths().clear();
}

// ---------------------------------------------------------------- demonstration insights

TEST(CaptureInsights, SpreadTheWordsOverTheRecordingAndFillEveryPanel) {
    // Capture insights are shown only when the process arguments carry the capture option; the
    // second test checks the other case.
    ScopedArguments capturing({"--capture-workspace", "/tmp/shots"});
    const struct {
        double duration;
        double slot;
    } cases[] = {{13.2, 1.0}, {2.0, 1.8 / 13}, {0.5, 0.05}, {0.0, 0.05}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        OskelModel model(std::make_unique<FakePlayer>(std::make_shared<FakePlayerState>()));
        model.setDuration(c.duration);
        model.showCaptureInsights();
        ASSERT_TRUE(model.transcript());
        const Transcript& shown = *model.transcript();
        EXPECT_EQ(shown.text(), "Thanks for joining us. Um, today we're talking about the the new studio.");
        EXPECT_EQ(shown.localeIdentifier, "en-US");
        ASSERT_EQ(shown.words.size(), 13u);
        for (std::size_t i = 0; i < 13; ++i) {
            EXPECT_NEAR(shown.words[i].start, 0.1 + i * c.slot, 1e-9) << i;
            EXPECT_NEAR(shown.words[i].end - shown.words[i].start, 0.8 * c.slot, 1e-9) << i;
            EXPECT_EQ(shown.words[i].confidence, 0.9);
        }
        EXPECT_EQ(model.recognizedTranscript(), model.transcript());
        EXPECT_EQ(model.originalTranscript(), model.transcript());
        // Counting from zero, "talking" and "about" are words 7 and 8 of the thirteen, so the
        // issue spans from the start of 7 to the end of 8.
        ASSERT_EQ(model.wordIssues().size(), 1u);
        EXPECT_EQ(model.wordIssues()[0].words, "talking about");
        EXPECT_EQ(model.wordIssues()[0].kind, WordCheckIssue::Kind::lessClear);
        EXPECT_EQ(model.wordIssues()[0].start, shown.words[7].start);
        EXPECT_EQ(model.wordIssues()[0].end, shown.words[8].end);
        // The cut suggestions are whatever Tighten works out from the shown transcript and
        // duration, not a fixed list.
        EXPECT_EQ(model.cutSuggestions(), Tighten::suggestions(shown, c.duration));
        ASSERT_TRUE(model.sounds());
        EXPECT_EQ(*model.sounds(),
                  SoundEvents(std::vector<SoundWindow>{{0.2, 1.2, {{"typing", 0.8}, {"speech", 0.9}}},
                                                       {0.7, 1.7, {{"typing", 0.7}, {"speech", 0.9}}}},
                              c.duration));
        ASSERT_TRUE(model.showNotes());
        EXPECT_EQ(model.showNotes()->title, "A new studio");
        EXPECT_EQ(model.showNotes()->summary, "A short welcome and a look at the new studio.");
        EXPECT_EQ(model.showNotes()->tags, std::vector<std::string>{"studio"});
        // All four insight panels report ready, so no panel shows a waiting or failed state.
        for (const InsightStatus& status : {model.transcriptStatus(), model.soundsStatus(),
                                            model.wordCheckStatus(), model.showNotesStatus()})
            EXPECT_EQ(status, InsightStatus::ready());
    }
}

// With ordinary arguments the call does nothing and sends no notification. A second capture call
// after the duration changes re-spreads the same words: 2.8 gives a slot of 0.2, so word 1 moves
// from 1.1 to 0.3. Approved cuts and the translation status are left as set, and no translated
// captions appear.
TEST(CaptureInsights, ChangeNothingOutsideTheCaptureAndOnlyRetimeOnASecondCall) {
    {
        ScopedArguments normal({"talk.wav"});
        OskelModel model(std::make_unique<FakePlayer>(std::make_shared<FakePlayerState>()));
        model.setDuration(13.2);
        Notifications seen(model);
        model.showCaptureInsights();
        EXPECT_TRUE(seen.props.empty());
        EXPECT_FALSE(model.transcript());
    }
    ScopedArguments capturing({"--capture-workspace", "/tmp/shots"});
    OskelModel model(std::make_unique<FakePlayer>(std::make_shared<FakePlayerState>()));
    model.setDuration(13.2);
    model.setApprovedCutIDs({"kept"});
    model.setTranslationStatus(InsightStatus::failed("kept"));
    model.showCaptureInsights();
    const Transcript first = *model.transcript();
    model.setDuration(2.8);
    model.showCaptureInsights();
    EXPECT_EQ(model.transcript()->text(), first.text());
    EXPECT_NEAR(model.transcript()->words[1].start, 0.1 + 0.2, 1e-9);
    EXPECT_NEAR(first.words[1].start, 1.1, 1e-9);
    EXPECT_EQ(model.approvedCutIDs(), TextSet{"kept"});
    EXPECT_EQ(model.translationStatus(), InsightStatus::failed("kept"));
    EXPECT_FALSE(model.translatedCaptions());
}
