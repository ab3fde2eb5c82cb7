#pragma once

// What the processor offers beyond plain x86-64, for code that picks a vector path at run time (the build
// itself targets plain x86-64).

// GCC's target_clones picks a copy per processor at load time. Not under a sanitizer: AddressSanitizer and
// ThreadSanitizer instrument that load-time chooser, which then runs before the sanitizer is up and crashes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) &&      \
    !defined(__SANITIZE_THREAD__)
#define OSKEL_HAS_TARGET_CLONES 1
#else
#define OSKEL_HAS_TARGET_CLONES 0
#endif

namespace oskel::cpu {

bool hasAvx2Fma();
// AVX-512 F and VL, along with AVX2 and FMA.
bool hasAvx512();

} // namespace oskel::cpu
