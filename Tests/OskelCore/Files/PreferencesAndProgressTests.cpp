/*
 * Tests the stored-preference helpers for where exports go and what happens when a file opens,
 * then the batch progress arithmetic. That arithmetic turns a stage and its own progress into one
 * overall fraction, a percent and a label. Table-driven cases pin the exact stored keys, raw
 * values and titles. They also feed each function empty, malformed, negative, NaN and out-of-range
 * input to pin the fallback each one takes.
 */
#include "Files/AppPreferences.hpp"
#include "Files/BatchProgress.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace oskel;

// Reading a saved destination is strict. Only an exact raw value maps to its case; a missing
// value, an empty string, another letter case or a trailing space all fall back to asking.
TEST(ExportDestination, StoredValuesKeysAndTitles) {
    EXPECT_EQ(exportDestinationDefaultsKey, "Vantor.export.destination.v1");
    EXPECT_EQ(exportFolderDefaultsKey, "Vantor.export.folder.v1");
    EXPECT_EQ(
        allCases<ExportDestination>(),
        (std::array{ExportDestination::ask, ExportDestination::nextToOriginal, ExportDestination::folder}));
    EXPECT_EQ(rawValue(ExportDestination::nextToOriginal), "nextToOriginal");
    EXPECT_EQ(title(ExportDestination::ask), "Ask each time");
    EXPECT_EQ(title(ExportDestination::nextToOriginal), "Next to the original");
    EXPECT_EQ(title(ExportDestination::folder), "In a folder");

    struct Row {
        std::optional<std::string_view> saved;
        ExportDestination destination;
    };
    const Row rows[] = {
        {std::nullopt, ExportDestination::ask}, {"", ExportDestination::ask},
        {"Folder", ExportDestination::ask},     {"elsewhere", ExportDestination::ask},
        {"folder ", ExportDestination::ask},    {"ask", ExportDestination::ask},
        {"folder", ExportDestination::folder},  {"nextToOriginal", ExportDestination::nextToOriginal},
    };
    // The streamed note prints "(none)" for a missing value, so a failing row can be told apart
    // from the empty-string row.
    for (const auto& row : rows)
        EXPECT_EQ(exportDestination(row.saved), row.destination) << row.saved.value_or("(none)");
    // fromRaw has no fallback of its own and reports an unmatched value as empty, which
    // exportDestination then turns into ask.
    EXPECT_EQ(fromRaw<ExportDestination>("Folder"), std::nullopt);
    EXPECT_EQ(fromRaw<ExportDestination>("folder"), ExportDestination::folder);
}

// The bookmark is the folder path's bytes as they stand, non-ASCII letters included. Reading it
// back rejects empty data, a relative path and a path with an embedded zero byte.
TEST(ExportDestination, FolderBookmarkIsTheAbsolutePath) {
    const std::filesystem::path folder = "/home/ann/Cleaned \u00E9";
    const auto bookmark = exportFolderBookmark(folder);
    EXPECT_EQ(std::string(bookmark.begin(), bookmark.end()), folder.string());
    EXPECT_EQ(exportFolder(bookmark), folder);
    // A relative folder is stored as an absolute one; the arrow assumes that reading it back
    // succeeds.
    EXPECT_TRUE(exportFolder(exportFolderBookmark("relative"))->is_absolute());
    EXPECT_EQ(exportFolder({}), std::nullopt);
    EXPECT_EQ(exportFolder({'a', '/', 'b'}), std::nullopt);
    EXPECT_EQ(exportFolder({'/', 'a', 0, 'b'}), std::nullopt);
}

// A true first argument decides alone. Only when it is false does the second choose between
// cleaning and waiting.
TEST(OpenStep, SavedSoundWinsThenThePreference) {
    EXPECT_EQ(cleansOnOpenDefaultsKey, "Vantor.general.cleanOnOpen.v1");
    EXPECT_EQ(openStepAfter(true, true), OpenStep::useSaved);
    EXPECT_EQ(openStepAfter(true, false), OpenStep::useSaved);
    EXPECT_EQ(openStepAfter(false, true), OpenStep::clean);
    EXPECT_EQ(openStepAfter(false, false), OpenStep::wait);
}

TEST(BatchProgress, StagesFractionsAndLabels) {
    using BatchProgress::Stage;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        Stage stage;
        double fraction;
        const char* label;
    };
    const Row rows[] = {
        {Stage::cleaning(0.5), 0.4, "Cleaning\u2026 40%"},
        {Stage::cleaning(0), 0, "Cleaning\u2026 0%"},
        {Stage::cleaning(-0.3), 0, "Cleaning\u2026 0%"},
        {Stage::cleaning(nan), 0, "Cleaning\u2026 0%"},
        {Stage::cleaning(2), 0.8, "Cleaning\u2026 80%"},
        {Stage::shaping(), 0.85, "Cleaning\u2026 85%"},
        {Stage::exporting(0), 0.85, "Exporting\u2026 85%"},
        {Stage::exporting(1), 1.0, "Exporting\u2026 100%"},
        {Stage::exporting(0.5), 0.925, "Exporting\u2026 92%"},
        {Stage::exporting(-std::numeric_limits<double>::infinity()), 0.85, "Exporting\u2026 85%"},
    };
    for (const auto& row : rows) {
        EXPECT_DOUBLE_EQ(BatchProgress::fraction(row.stage), row.fraction) << row.label;
        EXPECT_EQ(BatchProgress::label(row.stage), row.label);
    }

    // Shaping is built with 0.3 as its value, yet its fraction is the fixed 0.85 above.
    EXPECT_EQ(Stage::shaping(), (Stage{Stage::Kind::shaping, 0.3}));
    EXPECT_EQ(Stage::cleaning(0.5), Stage::cleaning(0.5));
    EXPECT_NE(Stage::cleaning(0.5), Stage::exporting(0.5));
    EXPECT_NE(Stage::cleaning(0.5), Stage::cleaning(0.6));
    // A stage holding NaN is unequal even to an identical stage, since NaN never compares equal.
    EXPECT_NE(Stage::cleaning(nan), Stage::cleaning(nan));
}

TEST(BatchProgress, PercentAndOverall) {
    struct P {
        double x;
        int percent;
    };
    // 0.29 and 0.57 times 100 land just below 29 and 57 in double arithmetic, yet they must give
    // 29 and 57. Meanwhile 0.999 gives 99, so percent rounds down without losing a whole point to
    // floating error. NaN and negatives give 0, and anything over 1 gives 100.
    for (auto [x, percent] : {P{0.29, 29}, P{0.999, 99}, P{1.5, 100}, P{-1, 0}, P{0.57, 57}, P{1, 100},
                              P{std::numeric_limits<double>::quiet_NaN(), 0}})
        EXPECT_EQ(BatchProgress::percent(x), percent) << x;

    struct O {
        int finished;
        double current;
        int total;
        double overall;
    };
    // Overall is finished plus the current item's progress, over the total, clamped to 0..1. For
    // example, 2 + 0.5 over 4 is 0.625, and 5 + 1 over 4 clamps to 1. A current of -2 counts as 0,
    // so 1 over 4 is 0.25; NaN also counts as 0, and a total of zero or less gives 0.
    for (auto [f, p, n, overall] :
         {O{2, 0.5, 4, 0.625}, O{0, 0.5, 0, 0}, O{5, 1, 4, 1}, O{0, 0, -3, 0}, O{1, -2, 4, 0.25},
          O{-3, 0.5, 4, 0}, O{0, std::numeric_limits<double>::quiet_NaN(), 2, 0}})
        EXPECT_DOUBLE_EQ(BatchProgress::overall(f, p, n), overall) << f << " " << p << " " << n;
}
