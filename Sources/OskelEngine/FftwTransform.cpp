#include "FftwTransform.hpp"

#include "EngineError.hpp"
#include "FftwPlanner.hpp"

#include <algorithm>
#include <fftw3.h>
#include <mutex>

namespace oskel {

FftwTransform::FftwTransform(int length) : length_(length) {
    if (length < 2 || length % 2 != 0) throw EngineError::couldNotStart();
    std::lock_guard lock(fftwPlannerMutex());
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
    std::fill_n(time_, length, 0.0f);
    std::fill_n(spectrum_, bins(), std::complex<float>{});
}

FftwTransform::~FftwTransform() {
    std::lock_guard lock(fftwPlannerMutex());
    release();
}

// Called with the planner lock held.
void FftwTransform::release() {
    if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
    if (inverse_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
    if (time_) fftwf_free(time_);
    if (spectrum_) fftwf_free(spectrum_);
    forward_ = inverse_ = nullptr;
    time_ = nullptr;
    spectrum_ = nullptr;
}

void FftwTransform::forward() {
    fftwf_execute(static_cast<fftwf_plan>(forward_));
}

void FftwTransform::inverse() {
    fftwf_execute(static_cast<fftwf_plan>(inverse_));
}

// A plan may only run on arrays with its own arrays' SIMD alignment.
void FftwTransform::forward(const float* time, std::complex<float>* spectrum) {
    auto* in = const_cast<float*>(time); // an out-of-place real-to-complex plan keeps its input
    auto* out = reinterpret_cast<float*>(spectrum);
    if (fftwf_alignment_of(in) == fftwf_alignment_of(time_) &&
        fftwf_alignment_of(out) == fftwf_alignment_of(reinterpret_cast<float*>(spectrum_))) {
        fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_), in, reinterpret_cast<fftwf_complex*>(out));
        return;
    }
    std::copy_n(time, length_, time_);
    forward();
    std::copy_n(spectrum_, bins(), spectrum);
}

void FftwTransform::inverse(std::complex<float>* spectrum, float* time) {
    auto* in = reinterpret_cast<float*>(spectrum);
    if (fftwf_alignment_of(in) == fftwf_alignment_of(reinterpret_cast<float*>(spectrum_)) &&
        fftwf_alignment_of(time) == fftwf_alignment_of(time_)) {
        fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_), reinterpret_cast<fftwf_complex*>(in), time);
        return;
    }
    std::copy_n(spectrum, bins(), spectrum_);
    inverse();
    std::copy_n(time_, length_, time);
}

} // namespace oskel
