#include "Kit/Jobs.hpp"

#include <QDeadlineTimer>
#include <sys/resource.h>
#include <unistd.h>

namespace oskel::Jobs {

namespace {
// The background pool's threads yield the processor to the user's own work.
constexpr int utilityNice = 10;
} // namespace

QThreadPool& user() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(QThread::idealThreadCount());
        return p;
    }();
    return *pool;
}

QThreadPool& utility() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

QThreadPool& speech() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

bool waitForDone(std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout.count());
    const auto left = [&] { return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)); };
    const bool userDone = user().waitForDone(left());
    const bool utilityDone = utility().waitForDone(left());
    const bool speechDone = speech().waitForDone(left());
    handoff::acquire(&detail::taskEndMark);
    return userDone && utilityDone && speechDone;
}

bool cancelAndWait(const std::vector<JobHandle>& roles, std::chrono::milliseconds timeout) {
    for (const auto& role : roles)
        role.cancel();
    return waitForDone(timeout);
}

namespace detail {

void enterUtilityThread() {
    // QThread priorities do nothing under Linux's normal scheduler; a thread's own nice value does.
    thread_local bool lowered = false;
    if (lowered) return;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), utilityNice);
    lowered = true;
}

} // namespace detail
} // namespace oskel::Jobs
