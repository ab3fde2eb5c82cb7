#pragma once

#include <complex>
#include <span>

namespace oskel {

// A real-input discrete Fourier transform of one even length on FFTW single precision, with its own aligned
// buffers: forward() turns time() into spectrum() (length/2 + 1 bins), inverse() turns spectrum() back into
// time() unnormalised (scaled by the length) and overwrites spectrum(). Plans are made and destroyed under
// the process-wide planner lock, so instances may live on any thread; one instance serves one thread.
class FftwTransform {
public:
    // Throws EngineError::couldNotStart when FFTW cannot make a plan.
    explicit FftwTransform(int length);
    ~FftwTransform();
    FftwTransform(const FftwTransform&) = delete;
    FftwTransform& operator=(const FftwTransform&) = delete;

    int length() const { return length_; }
    int bins() const { return length_ / 2 + 1; }
    std::span<float> time() { return {time_, static_cast<std::size_t>(length_)}; }
    std::span<std::complex<float>> spectrum() { return {spectrum_, static_cast<std::size_t>(bins())}; }

    void forward();
    void inverse();

private:
    void release();

    int length_;
    float* time_ = nullptr;
    std::complex<float>* spectrum_ = nullptr;
    void* forward_ = nullptr; // fftwf_plan
    void* inverse_ = nullptr;
};

// A complex discrete Fourier transform of one length on FFTW single precision, with its own aligned buffers:
// forward() turns time() into spectrum(), inverse() turns spectrum() back into time() unnormalised (scaled by
// the length). Two real signals of the same length go through it at once as the real and imaginary parts,
// for about the price of one real transform. Plans as FftwTransform does.
class FftwComplexTransform {
public:
    // Throws EngineError::couldNotStart when FFTW cannot make a plan.
    explicit FftwComplexTransform(int length);
    ~FftwComplexTransform();
    FftwComplexTransform(const FftwComplexTransform&) = delete;
    FftwComplexTransform& operator=(const FftwComplexTransform&) = delete;

    int length() const { return length_; }
    std::span<std::complex<float>> time() { return {time_, static_cast<std::size_t>(length_)}; }
    std::span<std::complex<float>> spectrum() { return {spectrum_, static_cast<std::size_t>(length_)}; }

    void forward();
    void inverse();

private:
    void release();

    int length_;
    std::complex<float>* time_ = nullptr;
    std::complex<float>* spectrum_ = nullptr;
    void* forward_ = nullptr; // fftwf_plan
    void* inverse_ = nullptr;
};

} // namespace oskel
