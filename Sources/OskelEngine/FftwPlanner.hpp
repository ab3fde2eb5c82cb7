#pragma once

#include <mutex>

namespace oskel {

// FFTW's planner is not thread-safe: every plan of this process is made and destroyed under this lock.
std::mutex& fftwPlannerMutex();

} // namespace oskel
