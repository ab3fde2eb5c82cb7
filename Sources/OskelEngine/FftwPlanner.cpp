/*
 * Hands out one process-wide mutex, built on first use, for FFTW planning.
 */
#include "FftwPlanner.hpp"

namespace oskel {

std::mutex& fftwPlannerMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace oskel
