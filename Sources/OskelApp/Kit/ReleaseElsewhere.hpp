#pragma once

// Letting go of large sound buffers away from the GUI thread.

#include "Values/Samples.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace oskel {

// Lets go of sound buffers on a utility thread: freeing an hour's array (691 MB) gives its pages back to
// the system, which would otherwise stall the GUI thread. Call it after every other holder has let go.
void releaseElsewhere(std::vector<Samples> buffers);

// Lets go of `held` on a utility thread; the caller keeps no share of it.
void releaseHeldElsewhere(std::shared_ptr<void> held);

// Lets go of any value there: an hour's analysis results hold tens of megabytes, whose unmapping would
// otherwise fall on the GUI thread. Leaves the value moved from (an optional empty).
template <class T> void releaseValueElsewhere(T& value) {
    releaseHeldElsewhere(std::shared_ptr<void>(std::make_shared<T>(std::exchange(value, T{}))));
}

} // namespace oskel
