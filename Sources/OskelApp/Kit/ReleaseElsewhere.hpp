#pragma once

// Letting go of large sound buffers away from the GUI thread.

#include "Values/Samples.hpp"

#include <vector>

namespace oskel {

// Lets go of sound buffers on a utility thread: freeing an hour's array (691 MB) gives its pages back to
// the system, which would otherwise stall the GUI thread. Call it after every other holder has let go.
void releaseElsewhere(std::vector<Samples> buffers);

} // namespace oskel
