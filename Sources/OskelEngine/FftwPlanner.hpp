#pragma once

#include <mutex>

namespace oskel {

// FFTW's planner is not thread-safe: the engines make and destroy their plans under this lock. The noise-removal
// library plans under a lock of its own, so FFTW's planner is also made thread-safe process-wide, once.
std::mutex& fftwPlannerMutex();

} // namespace oskel
