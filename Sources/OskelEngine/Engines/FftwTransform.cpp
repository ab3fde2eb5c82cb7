/*
 * Wraps FFTW single-precision real and complex transforms of one length, each owning two aligned
 * buffers and a forward and an inverse plan between them. Plans and buffers are made and freed
 * only under the shared planner mutex, because FFTW's planner is not thread-safe, while forward()
 * and inverse() just execute the stored plan on the instance's own buffers. A failed allocation or
 * plan frees whatever was made and throws couldNotStart.
 */
#include "Engines/FftwTransform.hpp"

#include "FftwPlanner.hpp"
#include "Values/EngineError.hpp"

#include <algorithm>
#include <fftw3.h>
#include <mutex>

namespace oskel {

namespace {

// Destroys the plans and frees the buffers that exist, leaving all four empty; with the planner lock held.
template <class Time, class Spectrum>
void releasePlans(void*& forward, void*& inverse, Time*& time, Spectrum*& spectrum) {
    // Each check lets this clean up after a constructor that got only part way, such as one buffer
    // allocated and no plans.
    if (forward) fftwf_destroy_plan(static_cast<fftwf_plan>(forward));
    if (inverse) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse));
    if (time) fftwf_free(time);
    if (spectrum) fftwf_free(spectrum);
    forward = inverse = nullptr;
    time = nullptr;
    spectrum = nullptr;
}

void execute(void* plan) {
    fftwf_execute(static_cast<fftwf_plan>(plan));
}

} // namespace

FftwTransform::FftwTransform(int length) : length_(length) {
    // Odd and tiny lengths are refused; with an even length n the half spectrum holds exactly n/2
    // + 1 bins, e.g. 8 points give 5.
    if (length < 2 || length % 2 != 0) throw EngineError::couldNotStart();
    std::lock_guard lock(fftwPlannerMutex());
    time_ = fftwf_alloc_real(static_cast<std::size_t>(length));
    // std::complex<float> has the same layout as fftwf_complex, so the buffer is shared under both
    // types.
    spectrum_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(static_cast<std::size_t>(bins())));
    if (time_ && spectrum_) {
        auto* spectrum = reinterpret_cast<fftwf_complex*>(spectrum_);
        // FFTW_ESTIMATE plans without writing to the arrays, so filling them afterwards is enough.
        forward_ = fftwf_plan_dft_r2c_1d(length, time_, spectrum, FFTW_ESTIMATE);
        inverse_ = fftwf_plan_dft_c2r_1d(length, spectrum, time_, FFTW_ESTIMATE);
    }
    // A failed allocation also lands here, since the plans were then never made.
    if (!forward_ || !inverse_) {
        release();
        throw EngineError::couldNotStart();
    }
    // fftwf_alloc_* leaves memory uninitialised; zeroing gives a defined first forward().
    std::fill_n(time_, length, 0.0f);
    std::fill_n(spectrum_, bins(), std::complex<float>{});
}

FftwTransform::~FftwTransform() {
    // Destroying plans touches FFTW's planner, so it needs the same lock as creating them.
    std::lock_guard lock(fftwPlannerMutex());
    release();
}

// Called with the planner lock held.
void FftwTransform::release() {
    releasePlans(forward_, inverse_, time_, spectrum_);
}

void FftwTransform::forward() {
    // Needs no lock: executing an existing plan is thread-safe in FFTW, as long as each instance
    // stays on one thread.
    execute(forward_);
}

void FftwTransform::inverse() {
    execute(inverse_);
}

FftwComplexTransform::FftwComplexTransform(int length) : length_(length) {
    // Unlike the real transform, any positive length works here.
    if (length < 1) throw EngineError::couldNotStart();
    std::lock_guard lock(fftwPlannerMutex());
    const auto n = static_cast<std::size_t>(length);
    time_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(n));
    spectrum_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(n));
    if (time_ && spectrum_) {
        auto* time = reinterpret_cast<fftwf_complex*>(time_);
        auto* spectrum = reinterpret_cast<fftwf_complex*>(spectrum_);
        // Out of place: FFTW's estimate plans in place go through a buffer and are slower.
        forward_ = fftwf_plan_dft_1d(length, time, spectrum, FFTW_FORWARD, FFTW_ESTIMATE);
        inverse_ = fftwf_plan_dft_1d(length, spectrum, time, FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    if (!forward_ || !inverse_) {
        release();
        throw EngineError::couldNotStart();
    }
    std::fill_n(time_, length, std::complex<float>{});
    std::fill_n(spectrum_, length, std::complex<float>{});
}

FftwComplexTransform::~FftwComplexTransform() {
    std::lock_guard lock(fftwPlannerMutex());
    release();
}

// Called with the planner lock held.
void FftwComplexTransform::release() {
    releasePlans(forward_, inverse_, time_, spectrum_);
}

void FftwComplexTransform::forward() {
    execute(forward_);
}

void FftwComplexTransform::inverse() {
    execute(inverse_);
}

} // namespace oskel
