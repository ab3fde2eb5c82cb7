#include "LargeBuffer.hpp"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace oskel {

namespace {
// Below a few huge pages the hint cannot pay for itself.
constexpr std::size_t smallest = 8u << 20;
} // namespace

void adviseHugePages(void* memory, std::size_t bytes) {
#ifdef __linux__
    if (bytes < smallest) return;
    constexpr std::uintptr_t page = 4096;
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t last = (start + bytes) & ~(page - 1);
    // Only a hint: where huge pages are off or unavailable the memory simply uses ordinary pages.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)bytes;
#endif
}

std::vector<float> largeBuffer(std::size_t count) {
    std::vector<float> buffer;
    // Reserved, not yet touched: the hint must come before the first write.
    buffer.reserve(count);
    adviseHugePages(buffer.data(), count * sizeof(float));
    buffer.resize(count);
    return buffer;
}

} // namespace oskel
