/*
 * Returns one shared planner lock; its first call also makes FFTW's planner thread-safe.
 */
#include "FftwPlanner.hpp"

#include <fftw3.h>

namespace oskel {

std::mutex& fftwPlannerMutex() {
    static std::mutex mutex;
    static std::once_flag threadSafe;
    std::call_once(threadSafe, [] { fftwf_make_planner_thread_safe(); });
    return mutex;
}

} // namespace oskel
