// The main of every application test program. CTest's environment does not reach the test listing that
// gtest_discover_tests runs at build time, so the platform and the home are set here.

#include "AppTestEnvironment.hpp"
#include "Kit/Jobs.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Speech/WhisperRecognizer.hpp"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
// Tests/tsan-suppressions.txt, read by the sanitizer before main in addition to any file TSAN_OPTIONS names.
extern "C" const char* __tsan_default_suppressions() {
    return
#include "TsanSuppressions.inc"
        ;
}
#endif

namespace {
// A test that runs this program again for one of its tests (a child under a file-size limit) must not pass
// on the shard it was given: GoogleTest has dealt out the tests by the time environments are set up.
class ShardsStayWithThisProcess : public testing::Environment {
public:
    void SetUp() override {
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
    }
};

// Tests share a process in a shard: work a test left running (a request under its time limit, an insight
// run) ends before the next test starts, as it would with the test's own process.
class NoWorkOutlivesItsTest : public testing::EmptyTestEventListener {
public:
    void OnTestEnd(const testing::TestInfo&) override {
        oskel::Jobs::cancelAndWait({}, std::chrono::minutes(2));
        oskel::whisper::waitForLoads(std::chrono::minutes(2));
    }
};
} // namespace

int main(int argc, char** argv) {
    oskel::test::AppTestEnvironment environment;
    QApplication application(argc, argv);
    // As the application has them, whichever test makes the first window.
    oskel::installKeyboardFocus();
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new ShardsStayWithThisProcess);
    testing::UnitTest::GetInstance()->listeners().Append(new NoWorkOutlivesItsTest);
    const int result = RUN_ALL_TESTS();
    // As the application does at quit: work a test left running (an insight run of its recording) ends
    // before the program's static data goes away under it.
    oskel::Jobs::cancelAndWait({}, std::chrono::minutes(2));
    oskel::whisper::waitForLoads(std::chrono::minutes(2));
    return result;
}
