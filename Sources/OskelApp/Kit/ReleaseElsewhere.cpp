// Letting go of large sound buffers on a utility thread.

#include "Kit/ReleaseElsewhere.hpp"

#include "Kit/Jobs.hpp"
#include "Kit/ThreadHandOff.hpp"

#include <algorithm>
#include <functional>

namespace oskel {

void releaseElsewhere(std::vector<Samples> buffers) {
    std::erase(buffers, nullptr);
    if (buffers.empty()) return;
    releaseHeldElsewhere(std::make_shared<std::vector<Samples>>(std::move(buffers)));
}

void releaseHeldElsewhere(std::shared_ptr<void> held) {
    if (!held) return;
    // The pool's queue is Qt's, unseen by the thread checker: the hand-off of the finished work is marked.
    static const char handedOver = 0;
    std::function<void()> work = [held = std::move(held)]() mutable {
        handoff::acquire(&handedOver);
        held.reset();
        Jobs::detail::taskEnded();
    };
    handoff::release(&handedOver);
    Jobs::utility().start(std::move(work));
}

} // namespace oskel
