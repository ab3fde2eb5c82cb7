#pragma once

// Waiting out the application's worker jobs, for tests that check that something did not happen: once the
// work that could have done it is over, not after a guessed pause that proves nothing on a busy machine.

#include "AppTestEnvironment.hpp"
#include "Kit/Jobs.hpp"

#include <QCoreApplication>
#include <functional>
#include <gtest/gtest.h>

namespace oskel::test {

// Lets every worker job end, or stop at a gate the test holds closed (`parked` counts those), and then the
// calls they queued for the GUI thread run; three rounds, since such a call may start another job. The jobs
// may be real work (a clean, a transcription), so the limit is only a hang guard; a failure names the pools
// still busy.
inline ::testing::AssertionResult settleJobs(const std::function<int()>& parked = [] { return 0; }) {
    const auto running = [] {
        return Jobs::user().activeThreadCount() + Jobs::utility().activeThreadCount() +
               Jobs::requests().activeThreadCount() + Jobs::speech().activeThreadCount();
    };
    for (int round = 0; round < 3; ++round) {
        if (!waitFor([&] { return running() <= parked(); }, workWait))
            return ::testing::AssertionFailure()
                   << "worker jobs still running after " << workWait.count() / 1000 << " s (user "
                   << Jobs::user().activeThreadCount() << ", utility " << Jobs::utility().activeThreadCount()
                   << ", requests " << Jobs::requests().activeThreadCount() << ", speech "
                   << Jobs::speech().activeThreadCount() << "; " << parked() << " parked at a gate)";
        // What the ended jobs wrote is seen here, as after Jobs::waitForDone().
        handoff::acquire(&Jobs::detail::taskEndMark);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    return ::testing::AssertionSuccess();
}

} // namespace oskel::test
