#pragma once

// How much memory this process may still take: what the system has free, what its cgroup allows and what its
// address-space limit leaves.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace oskel::FreeMemory {

// The smallest of what the system reports as available (MemAvailable), the room left under the process's
// memory cgroup limits (cgroupRoom) and the room under its address-space limit (addressSpaceRoom of
// RLIMIT_AS and the process's VmSize); nothing when none says anything.
std::optional<std::int64_t> availableBytes();

// The room under the memory limits of the cgroup named in `processCgroups` (a /proc/<pid>/cgroup file) and
// of each cgroup above it, under `mount` (/sys/fs/cgroup): for cgroup v2 memory.max less memory.current, for
// v1 memory.limit_in_bytes less memory.usage_in_bytes, each usage less the inactive file pages in memory.stat
// that the kernel reclaims before it runs out. The smallest room counts; nothing when no limit is set.
std::optional<std::int64_t> cgroupRoom(const std::filesystem::path& processCgroups,
                                       const std::filesystem::path& mount);

// The room under an address-space limit (RLIMIT_AS, which `ulimit -v` and batch schedulers' virtual-memory
// limits set): `limit` less `inUse`, the address space the process already holds, never below 0; nothing
// when there is no limit (RLIM_INFINITY). Every allocation counts against it whether touched or not.
std::optional<std::int64_t> addressSpaceRoom(std::uint64_t limit, std::int64_t inUse);

// Below this much free memory a failed allocation is memory's fault; above it, a refused allocation was an
// absurd one (a damaged file's claim), not a sign of too little memory.
inline constexpr std::int64_t shortBelow = std::int64_t{256} << 20;

// Whether memory is short now (availableBytes below shortBelow).
bool isShort();

} // namespace oskel::FreeMemory
