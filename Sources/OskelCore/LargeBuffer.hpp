#pragma once

#include <cstddef>
#include <vector>

namespace oskel {

// count zeros, for buffers that hold a whole recording. A fresh buffer of an hour's sound is touched page by
// page on first use; on Linux such buffers ask the kernel for 2 MB pages, which takes a few hundred times
// fewer page faults (about a third of the time to make an hour's buffer ready). Small buffers are plain.
std::vector<float> largeBuffer(std::size_t count);

// The same hint for memory of any kind that is not yet touched (small sizes are left alone).
void adviseHugePages(void* memory, std::size_t bytes);

} // namespace oskel
