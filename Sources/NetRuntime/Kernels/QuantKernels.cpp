#include "Kernels/QuantKernels.hpp"

#include "Kernels/QuantInternal.hpp"

#include <algorithm>

#ifdef __linux__
#include <cpuid.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace oskel::net::detail::quant {

namespace {

// AMX tiles need the CPU's AMX-TILE and AMX-INT8 and the kernel's leave to use the tile registers (Linux
// grants it per process on request).
bool amxUsable() {
#ifdef __linux__
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    if (!(edx & (1u << 24)) || !(edx & (1u << 25))) return false;
    constexpr long requestPermission = 0x1023, tileData = 18; // ARCH_REQ_XCOMP_PERM, XFEATURE_XTILEDATA
    return syscall(SYS_arch_prctl, requestPermission, tileData) == 0;
#else
    return false;
#endif
}

// AVX-VNNI: CPUID leaf 7 subleaf 1, EAX bit 4 (GCC 12's __builtin_cpu_supports does not know it). The
// 256-bit registers it uses are the ones AVX2 already needs the system to save.
bool avxVnniPresent() {
#ifdef __linux__
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & (1u << 4));
#else
    return false;
#endif
}

bool avx2Present() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

} // namespace

const bool cpuHasAvxVnni = avx2Present() && avxVnniPresent();

const Path cpuPath = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vl"))
        return amxUsable() ? Path::amx : Path::avx512;
    if (avx2Present()) return cpuHasAvxVnni ? Path::avxvnni : Path::avx2;
    return Path::plain;
}();
Path path = cpuPath;

// AMX-BF16 (CPUID leaf 7, EDX bit 22) with AVX-512 BF16 for the conversions.
const bool cpuHasSplit = [] {
#ifdef __linux__
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return cpuPath == Path::amx && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (edx & (1u << 22)) &&
           __builtin_cpu_supports("avx512bf16");
#else
    return false;
#endif
}();

void adviseHugePages(void* p, std::size_t bytes) {
#ifdef __linux__
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    const auto start = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
    if (p && end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

Path fastestPath() {
    return cpuPath;
}
bool pathAvailable(Path p) {
    return p <= cpuPath && (p != Path::avxvnni || cpuHasAvxVnni);
}
void usePath(Path p) {
    path = std::min(p, cpuPath);
    if (path == Path::avxvnni && !cpuHasAvxVnni) path = Path::avx2;
}

bool splitProductsAvailable() {
    return path == Path::amx && cpuHasSplit;
}

} // namespace oskel::net::detail::quant
