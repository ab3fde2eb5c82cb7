#pragma once

// Large buffers freed during a run are kept for the rest of it: a 30 s encoder window makes the same big
// tensors layer after layer, and fresh pages from the system cost more than the arithmetic that fills them.
// The dynamic network's tensors and the kernels' own large scratch both take theirs from here.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace oskel::net::detail {

struct BufferPool {
    static constexpr std::size_t minBytes = std::size_t{1} << 20;
    static constexpr std::size_t maxHeld = std::size_t{256} << 20;
    std::mutex lock;
    std::multimap<std::size_t, std::unique_ptr<std::byte[]>> free;
    std::size_t held = 0;
    bool closed = false; // the run is over: buffers coming back are freed
    void close() {
        const std::lock_guard guard(lock);
        free.clear();
        held = 0;
        closed = true;
    }
};

// The pool of the run on this thread, if any.
extern thread_local std::shared_ptr<BufferPool> activePool;

// n bytes (n >= BufferPool::minBytes), uninitialised: from the active pool when there is one, and back to it
// when the last owner lets go.
std::shared_ptr<std::byte[]> largeRunBuffer(std::size_t n);

// n bytes, uninitialised; small ones straight from the heap, where most of a run's tensors come from.
inline std::shared_ptr<std::byte[]> runBuffer(std::size_t n) {
    if (n < BufferPool::minBytes) return std::shared_ptr<std::byte[]>(new std::byte[n]);
    return largeRunBuffer(n);
}

} // namespace oskel::net::detail
