/*
 * Wraps FFTW single-precision plans of one fixed length: a real-to-complex pair and a
 * complex-to-complex pair, each owning its time and spectrum buffers. The plans are bound to those
 * buffers, so callers fill one buffer and then call forward() or inverse(), and the result appears
 * in the other. Plans are made and destroyed under fftwPlannerMutex(), but running them takes no
 * lock. A failed allocation or plan frees whatever was made and throws EngineError::couldNotStart.
 */
#include "FftwTransform.hpp"

#include "EngineError.hpp"
#include "FftwPlanner.hpp"

#include <algorithm>
#include <fftw3.h>
#include <mutex>

namespace oskel {

FftwTransform::FftwTransform(int length) : length_(length) {
    // Only even lengths of at least 2 are accepted.
    if (length < 2 || length % 2 != 0) throw EngineError::couldNotStart();
    std::lock_guard lock(fftwPlannerMutex());
    // Buffers come from FFTW's allocator so their alignment suits the plans. If either is null,
    // planning is skipped and the check below takes the failure path.
    time_ = fftwf_alloc_real(static_cast<std::size_t>(length));
    spectrum_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(static_cast<std::size_t>(bins())));
    if (time_ && spectrum_) {
        auto* spectrum = reinterpret_cast<fftwf_complex*>(spectrum_);
        forward_ = fftwf_plan_dft_r2c_1d(length, time_, spectrum, FFTW_ESTIMATE);
        inverse_ = fftwf_plan_dft_c2r_1d(length, spectrum, time_, FFTW_ESTIMATE);
    }
    if (!forward_ || !inverse_) {
        release();
        throw EngineError::couldNotStart();
    }
    // Both buffers start zeroed, so a transform run before any fill reads zeros rather than
    // whatever the allocator left.
    std::fill_n(time_, length, 0.0f);
    std::fill_n(spectrum_, bins(), std::complex<float>{});
}

FftwTransform::~FftwTransform() {
    std::lock_guard lock(fftwPlannerMutex());
    release();
}

// Called with the planner lock held.
void FftwTransform::release() {
    // Each pointer is checked before it is freed and nulled afterwards, so a half-built object
    // from the constructor is released without touching null plans or buffers.
    if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
    if (inverse_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
    if (time_) fftwf_free(time_);
    if (spectrum_) fftwf_free(spectrum_);
    forward_ = inverse_ = nullptr;
    time_ = nullptr;
    spectrum_ = nullptr;
}

void FftwTransform::forward() {
    // There is no null check; an object only exists with both plans made, because the constructor
    // throws otherwise.
    fftwf_execute(static_cast<fftwf_plan>(forward_));
}

void FftwTransform::inverse() {
    fftwf_execute(static_cast<fftwf_plan>(inverse_));
}

FftwComplexTransform::FftwComplexTransform(int length) : length_(length) {
    // Any positive length works for the complex transform, odd lengths included.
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
    // The buffers are zeroed for the same reason as in the real transform: a run before any fill
    // reads zeros.
    std::fill_n(time_, length, std::complex<float>{});
    std::fill_n(spectrum_, length, std::complex<float>{});
}

FftwComplexTransform::~FftwComplexTransform() {
    std::lock_guard lock(fftwPlannerMutex());
    release();
}

// Called with the planner lock held.
void FftwComplexTransform::release() {
    if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
    if (inverse_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
    if (time_) fftwf_free(time_);
    if (spectrum_) fftwf_free(spectrum_);
    forward_ = inverse_ = nullptr;
    time_ = nullptr;
    spectrum_ = nullptr;
}

void FftwComplexTransform::forward() {
    fftwf_execute(static_cast<fftwf_plan>(forward_));
}

void FftwComplexTransform::inverse() {
    fftwf_execute(static_cast<fftwf_plan>(inverse_));
}

} // namespace oskel
