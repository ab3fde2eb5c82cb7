#pragma once

#include <mutex>

namespace oskel {

// FFTW's planner is not thread-safe; executing an existing plan is. Every part of the program that makes or
// destroys plans (the noise-removal library's signal state, the engines, the transforms) does so under this
// one lock. Its first use also makes FFTW's planner thread-safe process-wide, for plans made elsewhere.
std::mutex& fftwPlannerMutex();

} // namespace oskel
