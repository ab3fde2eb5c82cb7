#pragma once

// What the processor offers beyond plain x86-64, for code that picks a vector path at run time (the build
// itself targets plain x86-64).

namespace oskel::cpu {

bool hasAvx2Fma();
// AVX-512 F and VL, along with AVX2 and FMA.
bool hasAvx512();

} // namespace oskel::cpu
