#pragma once

#include <cstddef>
#include <vector>

namespace oskel {

// count zeros, for buffers that hold a whole recording. They are plain pages on purpose: asking for 2 MB
// pages only pays off when the memory was freed a moment ago. Memory that has sat idle for a second or more,
// as it has before almost every open, cleanup or re-render, costs several times as much to clear as 2 MB
// pages on a virtual machine that hands idle memory back to its host (bench_freshmemory measures both).
std::vector<float> largeBuffer(std::size_t count);

} // namespace oskel
