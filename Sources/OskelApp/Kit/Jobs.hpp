#pragma once

// Worker jobs: the two thread pools, the handle that cancels a job, and runJob, which runs work off the GUI
// thread and brings its result back to it.

#include "Kit/Expected.hpp"
#include "Kit/GuiQueue.hpp"
#include "Kit/ThreadHandOff.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

namespace oskel {

// Renewed by every open (and the like) and compared by the continuations; never stored.
using Generation = std::uint64_t;

// The cancel side of one running job. Empty (default) handles cancel nothing and never report a stop.
class JobHandle {
public:
    JobHandle() = default;
    static JobHandle make() {
        JobHandle handle;
        handle.source_ = std::make_shared<std::stop_source>();
        return handle;
    }

    void cancel() const {
        if (source_) source_->request_stop();
    }
    bool stopRequested() const { return source_ && source_->stop_requested(); }
    std::stop_token token() const { return source_ ? source_->get_token() : std::stop_token{}; }
    bool isEmpty() const { return !source_; }
    // The same job: one stop source.
    bool operator==(const JobHandle&) const = default;

private:
    std::shared_ptr<std::stop_source> source_;
};

// The worker pools: user() for what the user waits for (reading, cleaning, rendering, export);
// utility() for background analysis, whose two threads run at nice 10; speech() for speech recognition,
// two threads at nice 10 too, so two long transcriptions neither wait for a cleanup's pool threads nor
// slow it down;
// requests() for work that mostly waits on another program (the language model's requests and probes), so
// a long wait there never holds the others.
namespace Jobs {

QThreadPool& user();
QThreadPool& utility();
QThreadPool& requests();
QThreadPool& speech();

// Requested by cancelAndWait(), so that requests which outlive their role's job (a model request under
// its time limit) stop at quit. A new token is handed out once that wait is over.
std::stop_token quitToken();

// The nice value a pool's threads run at, taken on by each thread before its first job (QThread priorities
// do nothing under Linux's normal scheduler); 0 keeps the process's own.
int niceOf(const QThreadPool& pool);

// Waits until every pool is idle, at most `timeout` in all; false when work was still running.
bool waitForDone(std::chrono::milliseconds timeout);
// At quit, after every job was cancelled: long steps look at their stop token at least every 100 ms, so
// this is ample on a quiet machine and leaves room for a busy one. Work still running then ends with the
// process, which then skips the program's static destructors (Vantor's front).
inline constexpr std::chrono::milliseconds shutdownWait{4000};
// The model-independent part of quitting: cancel every role's job and the quit token, which stops every
// job runJob started, then wait for every pool within `timeout`. False when some work did not stop in time.
bool cancelAndWait(const std::vector<JobHandle>& roles, std::chrono::milliseconds timeout = shutdownWait);

namespace detail {
// Brings the calling pool thread to its pool's nice value, once per thread; 0 leaves it alone.
void enterPoolThread(int nice);
// The same for a task started on utility() without runJob.
void enterUtilityThread();
// Marks the end of a pool task: waitForDone() waits on Qt's own locks, which the thread checker cannot see.
inline const char taskEndMark = 0;
inline void taskEnded() {
    handoff::release(&taskEndMark);
}
} // namespace detail

} // namespace Jobs

namespace detail {

// One job as the pool sees it. Its own type (not QRunnable::create) so that the hand-off to the pool
// thread is marked before anything of the job is read there.
template <typename Work, typename Done> class JobRunnable final : public QRunnable {
public:
    JobRunnable(Work work, Done done, QPointer<QObject> guard, JobHandle handle, int nice)
        : work_(std::move(work)), done_(std::move(done)), guard_(std::move(guard)),
          handle_(std::move(handle)), nice_(nice) {}

    void run() override {
        handoff::acquire(this);
        Jobs::detail::enterPoolThread(nice_);
        // Quitting stops every job, held by a role or not (an export, a view's own work), so none runs on
        // while the program ends; a job that starts after the quit stops at once.
        const std::stop_callback onQuit(Jobs::quitToken(), [handle = handle_] { handle.cancel(); });
        auto result = captureResult(work_, handle_.token());
        postToGui([done = std::move(done_), guard = std::move(guard_), result = std::move(result)]() mutable {
            if (guard) done(std::move(result));
        });
        Jobs::detail::taskEnded();
    }

private:
    Work work_;
    Done done_;
    QPointer<QObject> guard_; // checked on the GUI thread only, where the context lives and dies
    JobHandle handle_;
    int nice_;
};

} // namespace detail

// Runs work(stop_token) on `pool` and then done(Expected<T>) on the GUI thread, unless `context` was
// destroyed by then (the continuation is dropped: it holds the caller weakly). Work must capture values,
// never `this` of a model or view. A continuation still compares the handle and its generation: a result
// can be queued before a cancel arrives.
template <typename Work, typename Done>
JobHandle runJob(QThreadPool& pool, QObject* context, Work work, Done done) {
    JobHandle handle = JobHandle::make();
    auto* job = new detail::JobRunnable<Work, Done>(std::move(work), std::move(done),
                                                    QPointer<QObject>(context), handle, Jobs::niceOf(pool));
    handoff::release(job);
    pool.start(job); // the pool deletes it after run()
    return handle;
}

} // namespace oskel
