// The main of every application test program. CTest's environment does not reach the test listing that
// gtest_discover_tests runs at build time, so the platform and the home are set here.

#include "AppTestEnvironment.hpp"
#include "Kit/Jobs.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/SkinStore.hpp"
#include "Speech/WhisperRecognizer.hpp"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyle>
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

// Tests share a process in a shard: one that leaves the application's palette, style or font changed makes
// the tests after it draw otherwise than alone, in whatever order the shards deal them. It fails itself.
class LookStaysAsFound : public testing::EmptyTestEventListener {
public:
    // The style by its name, or the name the application gives one of its own.
    static std::string styleName() {
        const QStyle* style = QApplication::style();
        return (style->name() + QLatin1Char('/') + style->objectName()).toStdString();
    }
    void OnTestStart(const testing::TestInfo&) override {
        palette_ = QApplication::palette();
        style_ = styleName();
        font_ = QApplication::font();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        const QPalette now = QApplication::palette();
        EXPECT_TRUE(now == palette_) << "the test left the application's palette changed: window "
                                     << palette_.color(QPalette::Window).name().toStdString() << " became "
                                     << now.color(QPalette::Window).name().toStdString();
        EXPECT_EQ(styleName(), style_) << "the test left the application's style changed";
        EXPECT_TRUE(QApplication::font() == font_) << "the test left the application's font changed";
    }

private:
    QPalette palette_;
    std::string style_;
    QFont font_;
};
} // namespace

int main(int argc, char** argv) {
    oskel::test::AppTestEnvironment environment;
    QApplication application(argc, argv);
    // As the application has them, whichever test makes the first window.
    oskel::installKeyboardFocus();
    // The stored appearance, as the application applies it at launch: the guards of tests that change the
    // skin put this back.
    oskel::SkinStore::shared().applyAppearance();
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new ShardsStayWithThisProcess);
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    listeners.Append(new NoWorkOutlivesItsTest);
    // Before the printer, so that a test's own line reports what it left behind.
    testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new LookStaysAsFound);
    if (printer) listeners.Append(printer);
    const int result = RUN_ALL_TESTS();
    // As the application does at quit: work a test left running (an insight run of its recording) ends
    // before the program's static data goes away under it.
    oskel::Jobs::cancelAndWait({}, std::chrono::minutes(2));
    oskel::whisper::waitForLoads(std::chrono::minutes(2));
    return result;
}
