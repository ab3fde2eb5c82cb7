/*
 * Answers once per process whether the processor offers AVX2 with FMA, and AVX-512 F and VL on top
 * of those; other architectures always answer no.
 */
#include "Sound/CpuFeatures.hpp"

namespace oskel::cpu {

#if defined(__x86_64__) || defined(__i386__)
bool hasAvx2Fma() {
    static const bool has = [] {
        __builtin_cpu_init(); // may run before libgcc's own initialiser
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has;
}

bool hasAvx512() {
    // Asking hasAvx2Fma first means __builtin_cpu_init has already run whenever the AVX-512
    // queries are reached.
    static const bool has =
        hasAvx2Fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    return has;
}
#else
bool hasAvx2Fma() {
    return false;
}
bool hasAvx512() {
    return false;
}
#endif

} // namespace oskel::cpu
