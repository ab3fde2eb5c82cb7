// The time limit of one model request, driven by a clock the test moves by hand and operations held by
// latches: which outcome wins, and what is dropped.

#include "Language/ModelTimeout.hpp"
#include "Values/Cancellation.hpp"

#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <stdexcept>

using namespace oskel;
using namespace std::chrono_literals;

namespace {

// A clock whose limit passes only when the test says so.
class HandClock final : public ModelClock {
public:
    bool waitFor(std::chrono::nanoseconds limit, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        lastLimit_ = limit;
        woken_.notify_all();
        woken_.wait(lock, stop, [this] { return passed_; });
        return passed_ && !stop.stop_requested();
    }
    void pass() {
        std::lock_guard lock(mutex_);
        passed_ = true;
        woken_.notify_all();
    }
    void waitUntilStarted() {
        std::unique_lock lock(mutex_);
        woken_.wait(lock, [this] { return waiting_ > 0; });
    }
    std::chrono::nanoseconds lastLimit() {
        std::lock_guard lock(mutex_);
        return lastLimit_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any woken_;
    int waiting_ = 0;
    bool passed_ = false;
    std::chrono::nanoseconds lastLimit_{};
};

// Waits until released or stopped; tells which.
bool holdUntil(std::latch& release, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::stop_callback wake(stop, [&] {
        std::lock_guard lock(mutex);
        woken.notify_all();
    });
    std::unique_lock lock(mutex);
    while (!release.try_wait() && !stop.stop_requested())
        woken.wait_for(lock, 10ms);
    return !stop.stop_requested();
}

TEST(ModelTimeout, ValueBeforeTheLimit) {
    HandClock clock;
    const int value = withModelTimeout(
        40s, [](std::stop_token) { return 42; }, {}, clock);
    EXPECT_EQ(value, 42);
    // The real clock with a limit far beyond the operation.
    EXPECT_EQ(withModelTimeout(60s, [](std::stop_token) { return std::string("ok"); }, {}), "ok");
}

TEST(ModelTimeout, AtTheLimitTheLateValueIsDropped) {
    HandClock clock;
    std::latch never(1);
    bool sawStop = false;
    auto call = std::async(std::launch::async, [&] {
        return withModelTimeout(
            40s,
            [&](std::stop_token stop) {
                sawStop = !holdUntil(never, stop);
                return 7; // arrives after the limit
            },
            {}, clock);
    });
    clock.waitUntilStarted();
    EXPECT_EQ(clock.lastLimit(), 40s);
    clock.pass();
    EXPECT_THROW(call.get(), ModelTimeout);
    EXPECT_TRUE(sawStop);
}

TEST(ModelTimeout, ImmediateErrorPassesThroughAtOnce) {
    HandClock clock; // never passes: the error cannot be waiting for the limit
    try {
        withModelTimeout(
            40s, [](std::stop_token) -> int { throw std::runtime_error("refused"); }, {}, clock);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "refused");
    }
}

TEST(ModelTimeout, DoneBeforeTheTimerStarts) {
    // The timer's wait begins only after the operation has ended: the value wins and the timer is stopped.
    class LateClock final : public ModelClock {
    public:
        std::latch operationDone{1};
        bool waitFor(std::chrono::nanoseconds limit, std::stop_token stop) override {
            operationDone.wait();
            return ModelClock::steady().waitFor(limit, stop);
        }
    } clock;
    const int value = withModelTimeout(
        3600s,
        [&](std::stop_token) {
            clock.operationDone.count_down();
            return 5;
        },
        {}, clock);
    EXPECT_EQ(value, 5);
}

TEST(ModelTimeout, CancellingTheCallerDoesNotEndTheWait) {
    HandClock clock;
    std::latch release(1);
    std::jthread caller;
    std::promise<int> outcome;
    caller = std::jthread([&](std::stop_token callerStop) {
        (void)callerStop; // the caller's own stop is not handed to the request
        outcome.set_value(withModelTimeout(
            40s, [&](std::stop_token stop) { return holdUntil(release, stop) ? 9 : -1; }, {}, clock));
    });
    clock.waitUntilStarted();
    caller.request_stop();
    release.count_down();
    EXPECT_EQ(outcome.get_future().get(), 9);
}

TEST(ModelTimeout, QuitStopsTheRequest) {
    HandClock clock;
    std::latch never(1);
    std::stop_source quit;
    auto call = std::async(std::launch::async, [&] {
        return withModelTimeout(
            40s,
            [&](std::stop_token stop) {
                if (!holdUntil(never, stop)) throw Cancelled{};
                return 1;
            },
            quit.get_token(), clock);
    });
    clock.waitUntilStarted();
    quit.request_stop();
    EXPECT_THROW(call.get(), Cancelled);
}

} // namespace
