/*
 * Hands out large uninitialised byte buffers: with no active pool on this thread a plain
 * allocation, otherwise a freed buffer of exactly the requested size if the pool has one, else a
 * fresh one. The deleter gives the memory back to that pool.
 */
#include "Kernels/RunBuffers.hpp"

#include "Kernels/QuantKernels.hpp"

namespace oskel::net::detail {

thread_local std::shared_ptr<BufferPool> activePool;

namespace {

constexpr std::size_t hugeBytes = std::size_t{2} << 20;

} // namespace

std::shared_ptr<std::byte[]> largeRunBuffer(std::size_t n) {
    if (!activePool) return std::shared_ptr<std::byte[]>(new std::byte[n]);
    std::shared_ptr<BufferPool> pool = activePool;
    std::unique_ptr<std::byte[]> buffer;
    {
        const std::lock_guard guard(pool->lock);
        if (const auto it = pool->free.find(n); it != pool->free.end()) {
            buffer = std::move(it->second);
            pool->free.erase(it);
            pool->held -= n;
        }
    }
    if (!buffer) {
        buffer.reset(new std::byte[n]);
        // The large activations of a 30 s window (3-12 MB) on huge pages: fewer faults and TLB misses.
        if (n >= hugeBytes) quant::adviseHugePages(buffer.get(), n);
    }
    // The deleter holds its own reference to the pool, so the pool outlives the buffer; it frees
    // the memory instead once the pool is closed or keeping it would pass maxHeld.
    return std::shared_ptr<std::byte[]>(buffer.release(), [pool, n](std::byte* p) {
        std::unique_ptr<std::byte[]> owned(p);
        const std::lock_guard guard(pool->lock);
        if (pool->closed || pool->held + n > BufferPool::maxHeld) return;
        pool->free.emplace(n, std::move(owned));
        pool->held += n;
    });
}

} // namespace oskel::net::detail
