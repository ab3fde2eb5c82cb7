#include "Kit/Jobs.hpp"

#include <QDeadlineTimer>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

namespace oskel::Jobs {

namespace {
// Background analysis and speech recognition yield the processor to the user's own work: two
// transcriptions beside a cleanup on two cores made it take 1.4-1.7 times as long at normal priority.
constexpr int backgroundNice = 10;
// Requests mostly wait; a few at once is all the application makes.
constexpr int requestThreads = 4;

std::mutex quitMutex;
std::shared_ptr<std::stop_source> quitSource = std::make_shared<std::stop_source>();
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

QThreadPool& requests() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(requestThreads);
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

std::stop_token quitToken() {
    std::lock_guard lock(quitMutex);
    return quitSource->get_token();
}

int niceOf(const QThreadPool& pool) {
    return &pool == &utility() || &pool == &speech() ? backgroundNice : 0;
}

bool waitForDone(std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout.count());
    auto left = [&] { return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)); };
    const bool userDone = user().waitForDone(left());
    const bool utilityDone = utility().waitForDone(left());
    const bool requestsDone = requests().waitForDone(left());
    const bool speechDone = speech().waitForDone(left());
    handoff::acquire(&detail::taskEndMark);
    return userDone && utilityDone && requestsDone && speechDone;
}

bool cancelAndWait(const std::vector<JobHandle>& roles, std::chrono::milliseconds timeout) {
    for (const auto& role : roles)
        role.cancel();
    std::shared_ptr<std::stop_source> quitting;
    {
        std::lock_guard lock(quitMutex);
        quitting = quitSource;
    }
    quitting->request_stop();
    const bool done = waitForDone(timeout);
    // Tests and a window that goes on after its model has shut down still make requests.
    std::lock_guard lock(quitMutex);
    if (quitSource == quitting) quitSource = std::make_shared<std::stop_source>();
    return done;
}

namespace detail {

void enterPoolThread(int nice) {
    // A pool's threads serve only that pool, so once is enough.
    thread_local bool entered = false;
    if (entered || nice == 0) return;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
    entered = true;
}

void enterUtilityThread() {
    enterPoolThread(niceOf(utility()));
}

} // namespace detail
} // namespace oskel::Jobs
