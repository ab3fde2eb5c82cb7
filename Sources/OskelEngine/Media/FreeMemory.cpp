/*
 * Reports how much memory the process may still take as the smallest of three independent figures:
 * MemAvailable from /proc/meminfo, the room under every memory cgroup the process sits in, and the
 * room under its RLIMIT_AS address-space limit. Each source yields nothing when it cannot be read
 * or sets no limit, and availableBytes yields nothing only when all three do. cgroupRoom parses
 * the process's cgroup list and hands each memory-relevant path to roomAlong, which walks up to
 * the mount root taking the tightest limit. isShort compares the combined figure with shortBelow.
 */
#include "Media/FreeMemory.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace oskel::FreeMemory {

namespace {

namespace fs = std::filesystem;

std::optional<std::int64_t> memAvailable() {
    std::ifstream info("/proc/meminfo");
    std::string key;
    std::int64_t value = 0;
    std::string unit;
    while (info >> key >> value) {
        std::getline(info, unit);
        // Values are in kB and getline eats the unit, so "MemAvailable: 2048 kB" gives 2097152
        // bytes.
        if (key == "MemAvailable:") return value * 1024;
    }
    return std::nullopt;
}

// The first number in a file ("max" and anything else give nothing).
std::optional<std::int64_t> numberIn(const fs::path& file) {
    std::ifstream in(file);
    std::int64_t value = 0;
    // A failed extraction (as for "max") or a negative value gives nothing, so that file counts as
    // no limit.
    if (in >> value && value >= 0) return value;
    return std::nullopt;
}

std::int64_t statValue(const fs::path& file, std::string_view wanted) {
    std::ifstream in(file);
    std::string key;
    std::int64_t value = 0;
    // memory.stat holds key and value pairs; a missing key gives 0, so nothing is counted as
    // reclaimable.
    while (in >> key >> value)
        if (key == wanted) return value;
    return 0;
}

// Limits at or beyond this are the kernel's way of saying none (v1 writes 2^63 rounded down to a page).
constexpr std::int64_t noLimitFrom = std::int64_t{1} << 60;

struct CgroupFiles {
    const char* limit;
    const char* usage;
    const char* inactive; // key in memory.stat
};
constexpr CgroupFiles version2{"memory.max", "memory.current", "inactive_file"};
constexpr CgroupFiles version1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};

// The smallest room at `cgroup` and every folder above it within `root`.
std::optional<std::int64_t> roomAlong(const fs::path& root, const fs::path& cgroup,
                                      const CgroupFiles& files) {
    std::optional<std::int64_t> room;
    // Dropping the root name keeps `root / at` inside root: "/a/b" becomes "a/b".
    fs::path at = cgroup.relative_path();
    for (;;) {
        const fs::path folder = root / at;
        if (const auto limit = numberIn(folder / files.limit); limit && *limit < noLimitFrom) {
            const std::int64_t used = numberIn(folder / files.usage).value_or(0);
            const std::int64_t reclaimable = statValue(folder / "memory.stat", files.inactive);
            // Reclaimable pages lower the usage, never below 0, and the room never goes below 0: a
            // limit of 1000 MiB, 900 MiB used and 300 MiB inactive leave 1000 - 600 = 400 MiB.
            const std::int64_t here =
                std::max<std::int64_t>(*limit - std::max<std::int64_t>(used - reclaimable, 0), 0);
            room = room ? std::min(*room, here) : here;
        }
        // The walk runs "a/b", then "a", then "" (the root folder itself), and stops after that
        // last one.
        if (at.empty()) break;
        at = at.has_parent_path() && at.parent_path() != at ? at.parent_path() : fs::path();
    }
    return room;
}

// The address space this process holds: /proc/self/statm's first field, in pages.
std::optional<std::int64_t> addressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t pages = 0;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (!(statm >> pages) || pages < 0 || pageSize <= 0) return std::nullopt;
    return pages * pageSize;
}

std::optional<std::int64_t> addressSpaceLimitRoom() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const auto inUse = addressSpaceInUse();
    // Without the address space in use, the whole limit is the most that could be left.
    return addressSpaceRoom(limit.rlim_cur, inUse.value_or(0));
}

} // namespace

std::optional<std::int64_t> addressSpaceRoom(std::uint64_t limit, std::int64_t inUse) {
    if (limit == RLIM_INFINITY) return std::nullopt;
    // Capping at noLimitFrom keeps the cast to int64 from overflowing; a negative in-use figure
    // counts as 0. A 4 GiB limit with 1 GiB in use leaves 3 GiB.
    const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, noLimitFrom));
    return std::max<std::int64_t>(capped - std::max<std::int64_t>(inUse, 0), 0);
}

std::optional<std::int64_t> cgroupRoom(const fs::path& processCgroups, const fs::path& mount) {
    std::ifstream lines(processCgroups);
    std::optional<std::int64_t> room;
    const auto take = [&](std::optional<std::int64_t> found) {
        if (found) room = room ? std::min(*room, *found) : *found;
    };
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        // Each line reads "id:controllers:path"; a line without two colons is skipped.
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const fs::path cgroup = line.substr(second + 1);
        // The v2 line is "0::/path", with an empty controller list.
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            take(roomAlong(mount, cgroup, version2));
            continue;
        }
        std::string_view names = controllers;
        // Running up to and including size reaches the last name: "cpu,memory" yields "cpu", then
        // "memory".
        for (std::size_t at = 0; at <= names.size();) {
            const std::size_t end = std::min(names.find(',', at), names.size());
            if (names.substr(at, end - at) == "memory") take(roomAlong(mount / "memory", cgroup, version1));
            at = end + 1;
        }
    }
    return room;
}

std::optional<std::int64_t> availableBytes() {
    std::optional<std::int64_t> room;
    for (const auto& found :
         {memAvailable(), cgroupRoom("/proc/self/cgroup", "/sys/fs/cgroup"), addressSpaceLimitRoom()})
        if (found) room = room ? std::min(*room, *found) : *found;
    return room;
}

bool isShort() {
    const auto available = availableBytes();
    return available && *available < shortBelow;
}

} // namespace oskel::FreeMemory
