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

std::vector<float> largeBuffer(std::size_t count) {
    std::vector<float> buffer;
    const std::size_t bytes = count * sizeof(float);
#ifdef __linux__
    if (bytes >= smallest) {
        // Reserved, not yet touched: the hint must come before the first write.
        buffer.reserve(count);
        constexpr std::uintptr_t page = 4096;
        const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
        const std::uintptr_t first = (start + page - 1) & ~(page - 1);
        const std::uintptr_t last = (start + bytes) & ~(page - 1);
        // Only a hint: where huge pages are off or unavailable the buffer simply uses ordinary pages.
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    buffer.resize(count);
    return buffer;
}

} // namespace oskel
