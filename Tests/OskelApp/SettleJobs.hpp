#pragma once

// Waiting out the application's worker jobs, for tests that check that something did not happen: once the
// work that could have done it is over, not after a guessed pause that proves nothing on a busy machine.

#include "AppTestEnvironment.hpp"
#include "Kit/Jobs.hpp"

#include <QCoreApplication>
#include <functional>

namespace oskel::test {

// Lets every worker job end, or stop at a gate the test holds closed (`parked` counts those), and then the
// calls they queued for the GUI thread run; three rounds, since such a call may start another job. False
// when jobs were still running at the time-out.
inline bool settleJobs(const std::function<int()>& parked = [] { return 0; }) {
    const auto idle = [&] {
        return Jobs::user().activeThreadCount() + Jobs::utility().activeThreadCount() +
                   Jobs::requests().activeThreadCount() + Jobs::speech().activeThreadCount() <=
               parked();
    };
    for (int round = 0; round < 3; ++round) {
        if (!waitFor(idle, longWait)) return false;
        // What the ended jobs wrote is seen here, as after Jobs::waitForDone().
        handoff::acquire(&Jobs::detail::taskEndMark);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    return true;
}

} // namespace oskel::test
