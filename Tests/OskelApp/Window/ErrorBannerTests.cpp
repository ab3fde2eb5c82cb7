#include "AppTestEnvironment.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <thread>

using namespace oskel;
using namespace oskel::test;
using namespace std::chrono_literals;
using Prop = OskelModel::Prop;

namespace {

// The banner's 5 seconds, shortened; the 3 seconds between two messages scale with it.
constexpr std::chrono::milliseconds bannerTime{400};
constexpr std::chrono::milliseconds gap{240};

ModelTiming shortBanner() {
    ModelTiming timing;
    timing.errorDuration = bannerTime;
    return timing;
}

int bannerSignals(const QSignalSpy& spy) {
    int n = 0;
    for (const auto& args : spy)
        n += args.at(0).toInt() == static_cast<int>(Prop::errorMessage);
    return n;
}

} // namespace

TEST(ErrorBanner, ANewerMessageReplacesTheShownOneAndGetsItsOwnTime) {
    struct Case {
        const char* name;
        std::string second;
        int notifications; // of both calls
    };
    const Case cases[] = {
        {"another text", "Second", 2},
        {"the same text again", "First", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model(shortBanner());
        QSignalSpy spy(model.model.get(), &ObservableState::changed);
        QElapsedTimer clock;
        qint64 goneAt = -1;
        QObject::connect(model.model.get(), &ObservableState::changed, [&](int prop) {
            if (prop == static_cast<int>(Prop::errorMessage) && !model->errorMessage())
                goneAt = clock.elapsed();
        });
        clock.start();
        model->showError("First");
        // Time passes without the event loop, so the first message's timer cannot run out however long a
        // busy machine takes.
        std::this_thread::sleep_for(gap);
        const auto secondAt = clock.elapsed();
        model->showError(c.second);
        EXPECT_EQ(model->errorMessage(), c.second);
        EXPECT_EQ(bannerSignals(spy), c.notifications);

        // The second goes its own time after it was shown, so it was still shown past the first message's
        // time; and it went only once.
        ASSERT_TRUE(waitFor([&] { return !model->errorMessage(); }, longWait));
        EXPECT_GE(goneAt - secondAt, bannerTime.count() - 2);
        EXPECT_GT(goneAt, (bannerTime + 60ms).count());
        EXPECT_EQ(bannerSignals(spy), c.notifications + 1);
    }
}

TEST(ErrorBanner, DismissingStopsTheTimer) {
    FakeModel model(shortBanner());
    model->showError("Gone soon");
    std::this_thread::sleep_for(50ms); // without the event loop: the timer is still running
    ASSERT_TRUE(model->errorTimerRunning());
    model->clearError();
    EXPECT_FALSE(model->errorMessage());
    EXPECT_FALSE(model->errorTimerRunning());

    QSignalSpy spy(model.model.get(), &ObservableState::changed);
    QTest::qWait(static_cast<int>(bannerTime.count()) + 100);
    EXPECT_EQ(spy.count(), 0);
    // Clearing with no message notifies nobody.
    model->clearError();
    EXPECT_EQ(spy.count(), 0);
}

TEST(ErrorBanner, AMessageRaisedAtCreationCountsFromThere) {
    QElapsedTimer clock;
    clock.start();
    FakeModel model(shortBanner());
    model->showError("The Recent list could not be read.");
    // Held before the event loop ever ran, on its own short time rather than the usual 5 s.
    EXPECT_EQ(model->errorMessage(), "The Recent list could not be read.");
    EXPECT_GT(model->errorTimeLeft().count(), 0);
    EXPECT_LE(model->errorTimeLeft(), bannerTime);
    ASSERT_TRUE(waitFor([&] { return !model->errorMessage(); }, longWait));
    EXPECT_GE(clock.elapsed(), bannerTime.count() - 2);
}

TEST(ErrorBanner, AModelDestroyedWhileItsTimerRunsLeavesNothingBehind) {
    auto model = std::make_unique<FakeModel>(shortBanner());
    model->model->showError("Bye");
    model.reset();
    QTest::qWait(static_cast<int>(bannerTime.count()) + 100); // the timer went with the model
    SUCCEED();
}
