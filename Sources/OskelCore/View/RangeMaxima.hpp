#pragma once

#include <cstddef>

namespace oskel::rangemaxima {

// Summaries for per-redraw maxima over long ranges: level k holds the maximum of every aligned block
// of factor^(k+1) items, so a range of any length is covered by a few aligned blocks instead of
// all of its items.
constexpr std::size_t factor = 4;

// Number of blocks of level k over `count` items (the last one may be partial).
constexpr std::size_t blocks(std::size_t count, std::size_t blockSize) {
    return (count + blockSize - 1) / blockSize;
}

// Covers first ..< end with the largest aligned blocks the `levels` summary levels hold:
// take(level, index) with level -1 meaning item `index` itself.
template <typename Take> void cover(std::size_t first, std::size_t end, std::size_t levels, Take take) {
    std::size_t i = first;
    while (i < end) {
        std::size_t block = 1;
        std::size_t level = 0; // 0 = the items themselves, k + 1 = summary level k
        while (level < levels) {
            const std::size_t next = block * factor;
            if (i % next != 0 || i + next > end) break;
            block = next;
            ++level;
        }
        take(static_cast<std::ptrdiff_t>(level) - 1, i / block);
        i += block;
    }
}

} // namespace oskel::rangemaxima
