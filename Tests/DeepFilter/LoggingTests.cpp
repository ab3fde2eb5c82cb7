/*
 * Tests the library's logging layer: case-insensitive level names, a DfLogger that passes records
 * to a queue only at or above its level and only for targets starting with "df:", printing to
 * standard output once the queue's receiving end is gone, and installation of the process-wide
 * logger through initLogger and df_create. Cases that install the global logger run through
 * inFreshProcess in a child copy of the test program, since FirstInstallationWins shows that a
 * second installation in the same process changes nothing.
 */
#include "DeepFilterTestSupport.hpp"
#include "capi/deep_filter.h"

#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::df::logging;

namespace {

// The trailing 7 reaches the last field of the queued DfLogMessage unchanged, which is why
// LoggerForwardsOnlyLibraryRecordsAtItsLevel expects 7u there.
Record record(Level level, std::string_view target, std::string message,
              std::optional<std::string_view> module = std::nullopt) {
    return Record{{level, target}, std::move(message), module, 7};
}

// The logger is installed once per process: these cases run in a fresh copy of the test program.
template <typename Body> void inFreshProcess(Body body, const char* stderrPattern = "") {
    // The threadsafe style re-executes the test binary for the child instead of only forking it,
    // so the child starts with no logger installed by earlier cases.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child leaves through std::_Exit so no static destructors run; a failing body writes its
    // reason to stderr and exits with 1, and stderrPattern is matched against the child's stderr,
    // the empty default matching anything.
    EXPECT_EXIT(
        {
            const char* failure = body();
            if (failure) std::fprintf(stderr, "FAILED: %s\n", failure);
            std::fflush(stdout);
            std::_Exit(failure ? 1 : 0);
        },
        testing::ExitedWithCode(0), stderrPattern);
}

} // namespace

// Case is ignored, but only the level names themselves are accepted: "off" and "warning" give
// nullopt.
TEST(LibraryLogging, LevelsParseInAnyCase) {
    EXPECT_EQ(parseLevel("Info"), Level::info);
    EXPECT_EQ(parseLevel("TRACE"), Level::trace);
    EXPECT_EQ(parseLevel("warn"), Level::warn);
    EXPECT_EQ(parseLevel("off"), std::nullopt);
    EXPECT_EQ(parseLevel("warning"), std::nullopt);
}

TEST(LibraryLogging, LoggerForwardsOnlyLibraryRecordsAtItsLevel) {
    auto [sender, receiver] = makeLogQueue();
    DfLogger logger(sender, Level::warn);
    // The target test is a prefix match on "df:": "df:" alone passes, while "other::df" and the
    // shorter "d" fail.
    EXPECT_TRUE(logger.enabled({Level::error, "df::network"}));
    EXPECT_TRUE(logger.enabled({Level::warn, "df:"}));
    EXPECT_FALSE(logger.enabled({Level::info, "df::network"}));
    EXPECT_FALSE(logger.enabled({Level::error, "other::df"}));
    EXPECT_FALSE(logger.enabled({Level::error, "d"}));

    logger.log(record(Level::error, "somebody::else", "not ours"));
    logger.log(record(Level::info, "df::network", "too verbose"));
    // Each "reexport_dataset_modules:::" piece is dropped from the module path, so this one
    // arrives as "df::a::b".
    logger.log(record(Level::warn, "df::network", "kept",
                      "df::reexport_dataset_modules:::a::reexport_dataset_modules:::b"));
    logger.log(record(Level::error, "df::capi", "no module"));
    // The first two records are dropped, one by target and one by level, so exactly the warn and
    // error records arrive, in the order logged.
    const auto first = receiver.tryReceive();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (DfLogMessage{Level::warn, "kept", std::string("df::a::b"), 7u}));
    const auto second = receiver.tryReceive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->module, std::nullopt);
    EXPECT_FALSE(receiver.tryReceive());
}

TEST(LibraryLogging, RecordsGoToStandardOutputOnceTheQueueIsGone) {
    auto queue = makeLogQueue();
    DfLogger logger(queue.first, Level::info);
    { auto gone = std::move(queue.second); }
    testing::internal::CaptureStdout();
    logger.log(record(Level::info, "df::network", "Init encoder"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DfDataloader | INFO | Init encoder\n");
}

TEST(LibraryLogging, FirstInstallationWins) {
    inFreshProcess([]() -> const char* {
        auto [sender, receiver] = makeLogQueue();
        initLogger(sender, Level::warn);
        auto later = makeLogQueue();
        // This second queue and its looser debug level must both be ignored.
        initLogger(later.first, Level::debug);
        if (maxLevel() != static_cast<int>(Level::warn)) return "second installation changed the level";
        DF_LOG(Level::warn, "df::test", "to the first queue");
        DF_LOG(Level::info, "df::test", "filtered");
        auto got = receiver.tryReceive();
        if (!got || got->message != "to the first queue" || receiver.tryReceive())
            return "first queue content";
        if (later.second.tryReceive()) return "later queue received";
        return nullptr;
    });
}

TEST(LibraryLogging, CreateInstallsLoggingForValidLevelNames) {
    // A missing archive still installs the logger first: it is set up before the model is read.
    for (const char* level : {"Info", "info"}) {
        inFreshProcess([level]() -> const char* {
            // df_create fails for the missing archive, yet both spellings of the name must leave
            // the level at info.
            if (df_create("/nonexistent/model.tar.gz", 100.0f, level))
                return "created a state without a model";
            return maxLevel() == static_cast<int>(Level::info) ? nullptr : "level is not info";
        });
    }
    inFreshProcess([]() -> const char* {
        if (df_create("/nonexistent/model.tar.gz", 100.0f, nullptr)) return "created a state without a model";
        // A null level name installs nothing, leaving maxLevel at 0.
        return maxLevel() == 0 ? nullptr : "installed a logger without a level";
    });
}

TEST(LibraryLogging, CreateRefusesAnUnknownLevelName) {
    testing::internal::CaptureStderr();
    // parseLevel rejects "off", so df_create returns null even with the shipped model and reports
    // the name on stderr.
    EXPECT_EQ(df_create(test::shippedModel().c_str(), 100.0f, "off"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not parse log level"), std::string::npos);
}

TEST(LibraryLogging, InvalidUtf8LevelIsReportedAndIgnored) {
    inFreshProcess(
        []() -> const char* {
            // "\xff" is not valid UTF-8; the report is matched against the child's stderr by the
            // pattern below.
            df_create("/nonexistent/model.tar.gz", 100.0f, "in\xff");
            return maxLevel() == 0 ? nullptr : "installed a logger for an unreadable level";
        },
        "Could not parse log_level invalid utf-8");
}
