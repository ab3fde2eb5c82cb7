/*
 * Tests the job runner. runJob sends work to one of the Jobs pools with a std::stop_token and
 * hands an Expected result to a continuation on the GUI thread, but only while the context QObject
 * lives. The tests cover where work and continuation run, how each way a worker ends maps to a
 * value, a cancellation or a user-facing message, and cancelling through a JobHandle. They also
 * cover the nice value of each pool, shutdown through waitForDone, cancelAndWait and the quit
 * token, releaseValueElsewhere, and the coalescing of ProgressRelay. Results arrive as queued
 * posts, so most tests spin the event loop with test::waitFor until a continuation has run.
 */
#include "AppTestEnvironment.hpp"
#include "Kit/Jobs.hpp"
#include "Kit/ProgressRelay.hpp"
#include "Kit/ReleaseElsewhere.hpp"
#include "Values/DecodingError.hpp"
#include "Values/EngineError.hpp"

#include <QThread>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace oskel;
using namespace std::chrono_literals;

namespace {

// The nice value of one thread of this process, field 19 of its stat line.
int niceOfThread(pid_t tid) {
    // Reads the kernel's per-thread stat line; if it cannot be read, field stays empty and
    // std::stoi below throws instead of returning a number.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Skips past the last ')' and the blank after it, so a thread name holding blanks or
    // parentheses cannot shift the count; the remaining text starts at field 3.
    std::istringstream fields(line.substr(line.rfind(')') + 2)); // the name may hold blanks
    std::string field;
    // Reads fields 3 to 19 in turn, seventeen reads in all, so field holds field 19 when the loop
    // ends: the first read gives field 3, the seventeenth gives field 19.
    for (int i = 3; i <= 19; ++i)
        fields >> field;
    return std::stoi(field);
}

} // namespace

TEST(Jobs, ResultArrivesOnTheGuiThreadAndWorkRunsElsewhere) {
    QObject context;
    // Atomic because the worker writes it on a pool thread while the test thread reads it;
    // doneThread is written by the continuation, which runs on this same thread.
    std::atomic<Qt::HANDLE> workThread{nullptr};
    Qt::HANDLE doneThread = nullptr;
    std::optional<int> value;
    // Both pools must show the same split: work on a pool thread, continuation back on the thread
    // that spins the event loop.
    for (QThreadPool* pool : {&Jobs::user(), &Jobs::utility()}) {
        // Cleared each round so the wait below waits for this pool's result and not the previous
        // one.
        value.reset();
        runJob(
            *pool, &context,
            [&](std::stop_token) {
                workThread = QThread::currentThreadId();
                return 42;
            },
            [&](Expected<int> result) {
                doneThread = QThread::currentThreadId();
                if (result.hasValue()) value = *result;
            });
        ASSERT_TRUE(test::waitFor([&] { return value.has_value(); }));
        EXPECT_EQ(value, 42);
        EXPECT_NE(workThread.load(), QThread::currentThreadId());
        EXPECT_EQ(doneThread, QThread::currentThreadId());
    }
}

// One table row per way a worker can end: a value, a Cancelled exception, known error types, an
// arbitrary exception, or a thrown non-exception. Each row states the kind of outcome and the
// exact message the user sees.
TEST(Jobs, EveryWayAWorkerEndsArrivesAsExpected) {
    QObject context;
    struct Case {
        const char* name;
        std::function<int()> work;
        bool cancelled;
        // With cancelled false, an empty message means a value; a non-empty one means a failure
        // carrying that text.
        std::string message; // empty for a value
    };
    const Case cases[] = {
        {"value", [] { return 1; }, false, ""},
        {"cancelled", []() -> int { throw Cancelled{}; }, true, ""},
        {"engine error", []() -> int { throw EngineError::emptyRecording(); }, false,
         "That recording is empty."},
        {"file system",
         []() -> int {
             // The expected message below carries no path, so the file name given here never
             // reaches the text the user sees.
             throw std::filesystem::filesystem_error(
                 "open", "/home/me/secret take.wav",
                 std::make_error_code(std::errc::no_such_file_or_directory));
         },
         false, "That file couldn't be read or written."},
        {"disk full",
         []() -> int {
             throw std::filesystem::filesystem_error("write", "/x",
                                                     std::make_error_code(std::errc::no_space_on_device));
         },
         false, "There isn't enough free space on the disk."},
        {"decoding", []() -> int { throw DecodingError::keyNotFound("noise"); }, false,
         "That file couldn't be read, because it isn't in the right format."},
        {"memory", []() -> int { throw std::bad_alloc(); }, false, "There isn't enough memory to finish."},
        {"anything else", []() -> int { throw std::runtime_error("Cannot open '/tmp/x'"); }, false,
         "Vantor couldn't finish that."},
        {"not even an exception", []() -> int { throw 7; }, false, "Vantor couldn't finish that."},
    };
    // Each case runs alone and waits for its own outcome before the next starts, so outcomes
    // cannot be confused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Expected<int>> outcome;
        runJob(
            Jobs::user(), &context, [work = c.work](std::stop_token) { return work(); },
            [&](Expected<int> result) { outcome = std::move(result); });
        ASSERT_TRUE(test::waitFor([&] { return outcome.has_value(); }));
        EXPECT_EQ(outcome->isCancelled(), c.cancelled);
        // Worked through: "cancelled" gives isCancelled true, hasValue false and isFailure false;
        // "memory" gives isFailure true with its own message; "value" gives hasValue only.
        EXPECT_EQ(outcome->hasValue(), !c.cancelled && c.message.empty());
        EXPECT_EQ(outcome->isFailure(), !c.message.empty());
        if (outcome->isFailure()) {
            EXPECT_EQ(outcome->errorMessage(), c.message);
        }
    }
}

TEST(Jobs, CancelReachesTheWorkersStopToken) {
    QObject context;
    std::atomic<int> steps{0};
    std::optional<Expected<void>> outcome;
    // The handle returned here is the only way the test reaches the worker's stop token.
    JobHandle handle = runJob(
        Jobs::user(), &context,
        [&](std::stop_token stop) {
            // A fake work loop: a look at the token, then one step.
            while (true) {
                // The loop has no other exit, so the cancelled outcome below shows this check is
                // what ends the work once a stop is requested.
                checkCancelled(stop);
                ++steps;
                std::this_thread::sleep_for(1ms);
            }
        },
        [&](Expected<void> result) { outcome = std::move(result); });
    // Waits for at least one step, so the cancel comes while the work is really running rather
    // than before it starts.
    ASSERT_TRUE(test::waitFor([&] { return steps > 0; }));
    EXPECT_FALSE(handle.stopRequested());
    handle.cancel();
    // Read just after the cancel; the worker may be between its check and its sleep, so one more
    // step can still be counted.
    const int stepsAtCancel = steps;
    EXPECT_TRUE(handle.stopRequested());
    ASSERT_TRUE(test::waitFor([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->isCancelled());
    EXPECT_LE(steps - stepsAtCancel, 1); // at most the step under way
}

// The context is destroyed while its work is still blocked on the latch. The result is then posted
// to a dead context, and its continuation must not run.
TEST(Jobs, NoContinuationRunsAfterItsContextIsGone) {
    std::latch release(1);
    std::atomic<bool> workEnded{false};
    bool continued = false;
    auto context = std::make_unique<QObject>();
    runJob(
        Jobs::user(), context.get(),
        [&](std::stop_token) {
            release.wait();
            // A result with its own heap memory, so dropping it is more than discarding a scalar.
            return std::vector<float>(1000, 1.0f);
        },
        [&continued](Expected<std::vector<float>>) { continued = true; });
    context.reset(); // the model goes while its work runs
    // A second job on a living context shows when the event loop has passed the first one's post.
    QObject witness;
    bool witnessed = false;
    release.count_down();
    // Waits until the first worker has finished and posted its result before the witness job is
    // queued, so the witness's post comes after it.
    ASSERT_TRUE(Jobs::user().waitForDone(static_cast<int>(test::longWait.count())));
    runJob(
        Jobs::user(), &witness, [&](std::stop_token) { workEnded = true; },
        [&](Expected<void>) { witnessed = true; });
    ASSERT_TRUE(test::waitFor([&] { return witnessed; }));
    // workEnded is set by the witness's own work, which confirms that the witness ran through the
    // pool and not some shortcut.
    EXPECT_TRUE(workEnded);
    EXPECT_FALSE(continued);
}

// A result queued before the cancel arrived is still delivered: the continuation's own checks drop it.
TEST(Jobs, AStaleGenerationsResultIsDropped) {
    QObject context;
    Generation generation = 1;
    std::vector<int> applied;
    int finished = 0;
    auto start = [&](int value) {
        const Generation captured = generation;
        // Declared first and then assigned; the returned handle is not used by the test.
        JobHandle handle;
        handle = runJob(
            Jobs::user(), &context, [value](std::stop_token) { return value; },
            [&, captured, value](Expected<int> result) {
                ++finished;
                if (result.hasValue() && captured == generation) applied.push_back(value);
            });
        return handle;
    };
    start(1);
    // Continuations run only when the event loop turns, which here happens inside waitFor. So job
    // 1's continuation sees generation 2 against its captured 1 and drops its value, while job 2's
    // matches.
    ++generation; // a new open before the first result arrives
    start(2);
    // Both continuations must run; only one may apply, so finished counts 2 while applied holds
    // just the value 2.
    ASSERT_TRUE(test::waitFor([&] { return finished == 2; }));
    EXPECT_EQ(applied, std::vector<int>{2});
}

TEST(Jobs, UtilityThreadsRunAtNiceTen) {
    QObject context;
    std::vector<int> nices;
    int finished = 0;
    // Four jobs on a pool of two threads, so each thread runs at least one job and some run more.
    for (int i = 0; i < 4; ++i)
        runJob(
            Jobs::utility(), &context,
            [](std::stop_token) { return niceOfThread(static_cast<pid_t>(::gettid())); },
            [&](Expected<int> result) {
                ++finished;
                if (result.hasValue()) nices.push_back(*result);
            });
    ASSERT_TRUE(test::waitFor([&] { return finished == 4; }));
    EXPECT_EQ(nices, std::vector<int>(4, 10));
    EXPECT_EQ(Jobs::utility().maxThreadCount(), 2);
    // The user pool keeps the process's priority.
    std::optional<int> userNice;
    runJob(
        Jobs::user(), &context, [](std::stop_token) { return niceOfThread(static_cast<pid_t>(::gettid())); },
        [&](Expected<int> result) { userNice = *result; });
    ASSERT_TRUE(test::waitFor([&] { return userNice.has_value(); }));
    // The user pool's worker must match the nice value of the test thread itself, whatever the
    // process was started with.
    EXPECT_EQ(userNice, niceOfThread(static_cast<pid_t>(::gettid())));
}

// Every pool's threads run at its own nice value, whatever ran on them before: background analysis and
// speech recognition yield to the user's work, the others keep the process's priority.
TEST(Jobs, EachPoolsThreadsRunAtItsNiceValue) {
    // The test thread's nice value stands for the process's priority; rows whose nice is 0 are
    // checked against it.
    const int own = niceOfThread(static_cast<pid_t>(::gettid()));
    struct Case {
        const char* name;
        QThreadPool& pool;
        int nice; // 0: the process's own
    };
    const Case cases[] = {
        {"utility", Jobs::utility(), 10},
        {"speech", Jobs::speech(), 10},
        {"user", Jobs::user(), 0},
        {"requests", Jobs::requests(), 0},
    };
    QObject context;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // niceOf reports the configured value for a pool, checked apart from what the threads
        // actually show.
        EXPECT_EQ(Jobs::niceOf(c.pool), c.nice);
        std::vector<int> nices;
        int finished = 0;
        // More jobs than threads: threads that ran a job before are seen again.
        const int jobs = 2 * c.pool.maxThreadCount();
        for (int i = 0; i < jobs; ++i)
            runJob(
                c.pool, &context,
                [](std::stop_token) { return niceOfThread(static_cast<pid_t>(::gettid())); },
                [&](Expected<int> result) {
                    ++finished;
                    if (result.hasValue()) nices.push_back(*result);
                });
        ASSERT_TRUE(test::waitFor([&] { return finished == jobs; }));
        // Worked through: with own = 0, utility and speech expect every one of their jobs at 10,
        // while user and requests expect 0; if the process ran at 5, those two would expect 5.
        EXPECT_EQ(nices, std::vector<int>(static_cast<std::size_t>(jobs), c.nice ? c.nice : own));
    }
}

// Shutdown: cancel, then wait for both pools within a bound.
TEST(Jobs, WaitForDoneEndsCancelledWorkAndReportsWorkThatWillNotStop) {
    QObject context;
    std::vector<JobHandle> handles;
    std::atomic<int> running{0};
    // One job on the user pool and one on the utility pool, each spinning until its own token is
    // stopped.
    for (QThreadPool* pool : {&Jobs::user(), &Jobs::utility()})
        handles.push_back(runJob(
            *pool, &context,
            [&](std::stop_token stop) {
                ++running;
                while (!stop.stop_requested())
                    std::this_thread::sleep_for(1ms);
            },
            [](Expected<void>) {}));
    ASSERT_TRUE(test::waitFor([&] { return running == 2; }));
    // Neither job can end on its own, so a 10 ms wait must report failure rather than hang.
    EXPECT_FALSE(Jobs::waitForDone(10ms));
    // cancelAndWait stops each handle's token and then waits; both loops see the stop, so the wait
    // succeeds within longWait.
    EXPECT_TRUE(Jobs::cancelAndWait(handles, test::longWait));
    EXPECT_TRUE(
        std::all_of(handles.begin(), handles.end(), [](const JobHandle& h) { return h.stopRequested(); }));

    // A job that ignores its token is reported, not waited for without end.
    std::latch release(1);
    // This job never looks at its token, so only the latch can end it.
    runJob(
        Jobs::utility(), &context, [&](std::stop_token) { release.wait(); }, [](Expected<void>) {});
    // The bounded wait must give up and report false while the job is still blocked.
    EXPECT_FALSE(Jobs::waitForDone(20ms));
    release.count_down();
    EXPECT_TRUE(Jobs::waitForDone(test::longWait));
    // Runs the continuations still queued from the jobs above while context is alive.
    QCoreApplication::processEvents();
}

// Requests that outlive their role's job: the quit token stops them, the wait covers their pool, and a
// fresh token is handed out afterwards.
TEST(Jobs, QuitStopsTheRequestsPool) {
    QObject context;
    // The quit token held before quitting; cancelAndWait must stop it, and later calls must hand
    // out a fresh one.
    const std::stop_token before = Jobs::quitToken();
    std::atomic<bool> started{false};
    std::optional<bool> sawQuit;
    runJob(
        Jobs::requests(), &context,
        [&, quit = Jobs::quitToken()](std::stop_token) {
            started = true;
            while (!quit.stop_requested())
                std::this_thread::sleep_for(1ms);
            return true;
        },
        [&](Expected<bool> result) { sawQuit = *result; });
    ASSERT_TRUE(test::waitFor([&] { return started.load(); }));
    EXPECT_FALSE(Jobs::waitForDone(10ms));
    // No handles are passed, so the stop can only come through the quit token; the wait also
    // covers the requests pool.
    EXPECT_TRUE(Jobs::cancelAndWait({}, test::longWait));
    EXPECT_TRUE(before.stop_requested());
    EXPECT_FALSE(Jobs::quitToken().stop_requested());
    EXPECT_TRUE(test::waitFor([&] { return sawQuit.has_value(); }));
}

// Quitting stops every job, not only those a role holds (an export, a view's own work): none runs on while
// the program ends. A job queued behind them stops as it starts.
TEST(Jobs, QuitStopsJobsNoRoleHolds) {
    QObject context;
    std::atomic<int> running{0};
    // One job more than the pool has threads, so the last one stays queued until a thread frees
    // up.
    std::vector<std::optional<bool>> stopped(Jobs::utility().maxThreadCount() + 1);
    for (auto& result : stopped)
        runJob(
            Jobs::utility(), &context,
            [&](std::stop_token stop) {
                ++running;
                // A time bound, so a job that is never stopped still ends, and its false result
                // then fails the check below instead of hanging.
                const auto until = std::chrono::steady_clock::now() + test::longWait;
                while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(1ms);
                return stop.stop_requested();
            },
            [&](Expected<bool> outcome) { result = outcome.hasValue() && *outcome; });
    // Only the running jobs are counted; the queued extra job has not started yet.
    ASSERT_TRUE(test::waitFor([&] { return running == Jobs::utility().maxThreadCount(); }));
    // Called with no handles: the jobs here are held by no role, so their own tokens must still be
    // stopped by quitting.
    EXPECT_TRUE(Jobs::cancelAndWait({}, test::longWait));
    EXPECT_TRUE(test::waitFor([&] {
        return std::all_of(stopped.begin(), stopped.end(), [](const auto& r) { return r.has_value(); });
    }));
    // Every entry must be true, including the queued job, which finds its token already stopped
    // when it starts.
    for (const auto& result : stopped)
        EXPECT_EQ(result, true);
    // A job started after the quit's wait is a new one, and runs.
    std::optional<bool> later;
    // A job posted after the wait gets a token that is not stopped, so it returns false.
    runJob(
        Jobs::utility(), &context, [](std::stop_token stop) { return stop.stop_requested(); },
        [&](Expected<bool> outcome) { later = outcome.hasValue() && *outcome; });
    EXPECT_TRUE(test::waitFor([&] { return later.has_value(); }));
    EXPECT_EQ(later, false);
}

// A value holding memory of its own, which notes the thread that lets its memory go (a moved-from one holds
// none).
struct NotedHolding {
    // Shared by all holdings so the record outlives them; the mutex guards it because destructors
    // run on pool threads.
    struct Frees {
        std::mutex m;
        std::vector<std::thread::id> threads;
    };
    std::shared_ptr<Frees> frees;
    std::vector<float> memory;

    NotedHolding(std::shared_ptr<Frees> f, std::size_t size) : frees(std::move(f)), memory(size) {}
    // Defaulted moves move the vector, leaving the moved-from holding with empty memory, so its
    // destructor records nothing.
    NotedHolding(NotedHolding&& other) noexcept = default;
    NotedHolding& operator=(NotedHolding&& other) noexcept = default;
    ~NotedHolding() {
        // Only a holding that still owns memory records a thread. Moved-from shells destroyed on
        // this thread therefore do not count.
        if (!frees || memory.empty()) return;
        std::lock_guard lock(frees->m);
        frees->threads.push_back(std::this_thread::get_id());
    }
};

TEST(ReleaseElsewhere, AnyValueIsLetGoOnAnotherThreadAndLeftEmptyHere) {
    auto frees = std::make_shared<NotedHolding::Frees>();
    std::optional<NotedHolding> analysis(std::in_place, frees, 1 << 20);
    std::vector<NotedHolding> several;
    // The second emplace_back can reallocate and move the first element; the shell left behind is
    // destroyed here but has no memory, so it is not recorded.
    several.emplace_back(frees, 1000);
    several.emplace_back(frees, 1000);
    releaseValueElsewhere(analysis);
    releaseValueElsewhere(several);
    EXPECT_FALSE(analysis);
    EXPECT_TRUE(several.empty());
    // The releases run as pool jobs, so waiting on the pools ensures every destructor has run
    // before the record is read.
    ASSERT_TRUE(Jobs::waitForDone(5s));
    std::lock_guard lock(frees->m);
    // Three holdings own memory: the one in the optional and the two in the vector, each released
    // once on a pool thread.
    ASSERT_EQ(frees->threads.size(), 3u);
    for (const auto id : frees->threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST(JobHandle, EmptyHandleCancelsNothing) {
    // A default handle has no stop state: cancel does nothing, and its token can never be stopped.
    JobHandle empty;
    empty.cancel();
    EXPECT_FALSE(empty.stopRequested());
    EXPECT_FALSE(empty.token().stop_possible());
    // make() creates a handle with its own stop state; copies share it, so a cancel through the
    // copy is seen through the original.
    JobHandle handle = JobHandle::make();
    JobHandle copy = handle;
    copy.cancel();
    EXPECT_TRUE(handle.stopRequested());
}

TEST(ProgressRelay, ManyReportsReachTheGuiAsFewCallsAndTheLastValueArrives) {
    QObject context;
    std::vector<double> seen;
    ProgressRelay relay(&context, [&](double p) { seen.push_back(p); });
    // 100000 reports from one worker; the relay must pass on far fewer than that to the GUI
    // thread.
    constexpr int reports = 100000;
    std::atomic<bool> done{false};
    runJob(
        Jobs::user(), &context,
        [progress = relay.callback()](std::stop_token) {
            for (int i = 1; i <= reports; ++i)
                progress(static_cast<double>(i) / reports);
        },
        [&](Expected<void>) { done = true; });
    // Waits for the work to end and for 1.0, the final report, to have reached the GUI.
    ASSERT_TRUE(test::waitFor([&] { return done && !seen.empty() && seen.back() == 1.0; }));
    // One more event-loop turn lets any still-queued delivery run, so the checks below show
    // nothing arrives after 1.0.
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.back(), 1.0);
    // Fewer than 10000 calls means the GUI saw under one in ten of the reports.
    EXPECT_LT(seen.size(), static_cast<std::size_t>(reports / 10));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// A value wider than an atomic (a step with its fraction) arrives whole, never one report's step with
// another's fraction, and the last one arrives.
TEST(ProgressRelay, AValueOfItsOwnArrivesWholeAndTheLastArrives) {
    // Two fields wider than an atomic, so a relay that copied them piecewise could mix two
    // reports.
    struct StepAndFraction {
        int step;
        double fraction;
    };
    QObject context;
    std::vector<StepAndFraction> seen;
    ProgressRelayOf<StepAndFraction> relay(&context, [&](StepAndFraction value) { seen.push_back(value); });
    constexpr int reports = 100000;
    std::atomic<bool> done{false};
    runJob(
        Jobs::user(), &context,
        [progress = relay.callback()](std::stop_token) {
            for (int i = 1; i <= reports; ++i)
                progress({i, static_cast<double>(i) / reports});
        },
        [&](Expected<void>) { done = true; });
    // The final report has step 100000, so waiting for it shows the last value got through.
    ASSERT_TRUE(test::waitFor([&] { return done && !seen.empty() && seen.back().step == reports; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.back().step, reports);
    EXPECT_EQ(seen.back().fraction, 1.0);
    EXPECT_LT(seen.size(), static_cast<std::size_t>(reports / 10));
    // Each delivered pair must belong to a single report: step 50000 must come with fraction 0.5,
    // never with another report's fraction.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const StepAndFraction& value) {
        return value.fraction == static_cast<double>(value.step) / reports;
    }));
    EXPECT_TRUE(
        std::is_sorted(seen.begin(), seen.end(),
                       [](const StepAndFraction& a, const StepAndFraction& b) { return a.step < b.step; }));
}

TEST(ProgressRelay, ReportsAfterTheContextIsGoneAreDropped) {
    int calls = 0;
    // Declared outside the block so the callback outlives both the relay and its context.
    Progress progress;
    {
        QObject context;
        ProgressRelay relay(&context, [&](double) { ++calls; });
        progress = relay.callback();
        progress(0.5); // queued while the context lives
    }
    // Reported after the context and relay are gone; the callback is still callable but must
    // deliver nothing.
    progress(0.75);
    QObject witness;
    bool witnessed = false;
    // Posted after both reports, so once it has run any delivery queued earlier would have run
    // too; calls staying 0 shows both were dropped.
    QMetaObject::invokeMethod(
        &witness, [&] { witnessed = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(test::waitFor([&] { return witnessed; }));
    EXPECT_EQ(calls, 0);
}
