/*
 * Implements per-channel short-time Fourier processing. Analysis windows the stored history plus a
 * new hop and runs FFTW's real forward transform. Synthesis runs the inverse, windows again and
 * overlap-adds into a carried tail. The feature helpers normalise against exponentially smoothed
 * states. The Fft record owns the FFTW buffers and plans, and takes the shared planner lock only
 * to create or destroy them. Both transforms use the same two buffers, so analysis and synthesis
 * on one state must not run at the same time. initNormStates must run before featErb and normSpec;
 * with empty states their normalising loops do nothing.
 */
#include "DFState.hpp"

#include "FftwPlanner.hpp"

#include <algorithm>
#include <cmath>
#include <fftw3.h>
#include <mutex>
#include <numbers>

namespace oskel::df {

// Owns one real buffer and one half-spectrum buffer, which both plans share, so every execute
// reads and writes this same memory.
struct DFState::Fft {
    std::size_t n;
    float* real = nullptr;             // n samples
    fftwf_complex* spectrum = nullptr; // n / 2 + 1 bins
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    // A failed allocation leaves the plans null, so one check covers both allocation and planning;
    // release frees whatever was obtained before the throw, because a throwing constructor never
    // runs the destructor.
    explicit Fft(std::size_t size) : n(size) {
        std::lock_guard lock(fftwPlannerMutex());
        real = fftwf_alloc_real(n);
        spectrum = fftwf_alloc_complex(n / 2 + 1);
        if (real && spectrum) {
            // FFTW_ESTIMATE plans without trial runs, so planning does not overwrite the buffers.
            forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), real, spectrum, FFTW_ESTIMATE);
            inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(n), spectrum, real, FFTW_ESTIMATE);
        }
        if (!forward || !inverse) {
            release();
            throw DfError("Could not plan the Fourier transform");
        }
    }
    ~Fft() {
        std::lock_guard lock(fftwPlannerMutex());
        release();
    }
    // Resetting every pointer to null means a second release does nothing.
    void release() {
        if (forward) fftwf_destroy_plan(forward);
        if (inverse) fftwf_destroy_plan(inverse);
        if (real) fftwf_free(real);
        if (spectrum) fftwf_free(spectrum);
        forward = inverse = nullptr;
        real = nullptr;
        spectrum = nullptr;
    }
    // fftwf_complex is two floats, the same layout as std::complex<float>, so the spectrum can be
    // read as Complex values.
    Complex* bins() { return reinterpret_cast<Complex*>(spectrum); }
};

// Places band edges evenly on the ERB-rate scale 9.265*ln(1 + f/228.84552) from 0 to Nyquist and
// rounds each edge to a bin index; the bins between edges form the widths.
std::vector<std::size_t> erbWidths(std::size_t sr, std::size_t fftSize, std::size_t nbBands,
                                   std::size_t minNbFreqs) {
    const std::size_t bins = fftSize / 2 + 1;
    if (nbBands == 0 || fftSize == 0 || sr == 0) throw DfError("Invalid ERB band layout");
    const float nyquist = static_cast<float>(sr / 2);
    const float top = 9.265f * std::log1p(nyquist / 228.84552f);
    const float step = top / static_cast<float>(nbBands);
    const float freqWidth = static_cast<float>(sr) / static_cast<float>(fftSize);
    const auto minimum = static_cast<long long>(minNbFreqs);

    std::vector<long long> widths(nbBands);
    long long prev = 0;
    long long carry = 0;
    // A band narrower than the minimum is widened to it, and the surplus is carried into the next
    // band: with minimum 2, edges 1, 2 and 5 give widths 2, 2 and 2 with carries 1, 2 and 1.
    for (std::size_t i = 1; i <= nbBands; ++i) {
        const float f = 228.84552f * (std::exp(static_cast<float>(i) * step / 9.265f) - 1.0f);
        const auto edge = static_cast<long long>(std::round(f / freqWidth));
        const long long n = edge - prev - carry;
        if (n < minimum) {
            widths[i - 1] = minimum;
            carry = minimum - n;
        } else {
            widths[i - 1] = n;
            carry = 0;
        }
        prev = edge;
    }
    // The last band then takes up the difference, so the widths sum to exactly fftSize / 2 + 1;
    // this can shrink it.
    widths.back() += 1; // the Nyquist bin
    long long sum = 0;
    for (auto w : widths)
        sum += w;
    widths.back() -= sum - static_cast<long long>(bins);
    // Too many bands for this transform: the last band would need a negative width.
    if (widths.back() < 0) throw DfError("The ERB bands do not fit the spectrum");
    // Every earlier width is at least minNbFreqs, so checking only the last band is enough before
    // converting to unsigned.
    return {widths.begin(), widths.end()};
}

// Computes sin(pi/2 * sin^2(pi*(n+0.5)/fftSize)) for even sizes; the half-sample offset makes the
// window symmetric and nonzero at both ends.
std::vector<float> vorbisWindow(std::size_t fftSize) {
    std::vector<float> window(fftSize);
    const double half = static_cast<double>(fftSize / 2);
    for (std::size_t n = 0; n < fftSize; ++n) {
        const double s = std::sin((static_cast<double>(n) + 0.5) * (std::numbers::pi / 2) / half);
        window[n] = static_cast<float>(std::sin(std::numbers::pi / 2 * s * s));
    }
    return window;
}

DFState::DFState(std::size_t sr, std::size_t fftSize, std::size_t hopSize, std::size_t nbBands,
                 std::size_t minNbFreqs)
    : sr_(sr), hopSize_(hopSize), fftSize_(fftSize) {
    if (hopSize * 2 > fftSize) throw DfError("assertion failed: hop_size * 2 <= fft_size");
    // The first check passes a zero hop, so this second check is still needed.
    if (hopSize == 0) throw DfError("hop_size must not be 0");
    erbWidths_ = df::erbWidths(sr, fftSize, nbBands, minNbFreqs);
    window_ = vorbisWindow(fftSize);
    // Gives 2*hop / fftSize^2: fftSize 960 with hop 480 gives 960/921600, about 0.00104.
    windowNorm_ = 1.0f / (static_cast<float>(fftSize * fftSize) / static_cast<float>(2 * hopSize));
    // History and overlap each hold fftSize - hopSize samples and start at zero, so the first
    // frames begin from silence.
    inputHistory_.assign(fftSize - hopSize, 0.0f);
    outputOverlap_.assign(fftSize - hopSize, 0.0f);
    fft_ = std::make_unique<Fft>(fftSize);
}

DFState::~DFState() = default;
DFState::DFState(DFState&&) noexcept = default;
DFState& DFState::operator=(DFState&&) noexcept = default;

// Seeds the ERB states on a linear ramp from -60 dB down to -90 dB, and the spectral states from
// 0.001 down to 0.0001 across the low bins.
void DFState::initNormStates(std::size_t nbDf) {
    const std::size_t nbBands = erbWidths_.size();
    erbNormState_.resize(nbBands);
    for (std::size_t i = 0; i < nbBands; ++i)
        erbNormState_[i] = -60.0f - (30.0f / static_cast<float>(nbBands - 1)) * static_cast<float>(i);
    specNormState_.resize(nbDf);
    for (std::size_t j = 0; j < nbDf; ++j)
        specNormState_[j] = 0.001f - (0.0009f / static_cast<float>(nbDf - 1)) * static_cast<float>(j);
}

// A short input is zero-padded to a full hop, and samples beyond hopSize are ignored.
void DFState::analysis(std::span<const float> input, std::span<Complex> output) {
    const std::size_t keep = fftSize_ - hopSize_;
    const std::size_t fresh = std::min(input.size(), hopSize_);
    float* frame = fft_->real;
    for (std::size_t n = 0; n < keep; ++n)
        frame[n] = inputHistory_[n] * window_[n];
    for (std::size_t n = 0; n < hopSize_; ++n)
        frame[keep + n] = (n < fresh ? input[n] : 0.0f) * window_[keep + n];

    // The history becomes the last fft_size - hop_size samples of (history, new hop).
    std::copy(inputHistory_.begin() + static_cast<std::ptrdiff_t>(hopSize_), inputHistory_.end(),
              inputHistory_.begin());
    // keep - hopSize is where the newest hop goes; it cannot wrap because the constructor requires
    // hopSize * 2 <= fftSize.
    for (std::size_t n = 0; n < hopSize_; ++n)
        inputHistory_[keep - hopSize_ + n] = n < fresh ? input[n] : 0.0f;

    fftwf_execute(fft_->forward);
    const Complex* bins = fft_->bins();
    // Only as many bins as output holds are written; any extra output entries stay untouched.
    const std::size_t count = std::min(output.size(), this->bins());
    for (std::size_t k = 0; k < count; ++k)
        output[k] = bins[k] * windowNorm_;
}

// Averages the bin power in each band, converts it to dB with a 1e-10 floor, then subtracts a
// running mean, state = (1 - alpha) * x + alpha * state, and divides by 40.
void DFState::featErb(std::span<const Complex> input, float alpha, std::span<float> output) {
    std::fill(output.begin(), output.end(), 0.0f);
    const std::size_t bands = std::min(erbWidths_.size(), output.size());
    std::size_t bin = 0;
    for (std::size_t b = 0; b < bands; ++b) {
        const std::size_t width = erbWidths_[b];
        // A zero-width band keeps power 0 and reads as -100 dB before normalisation.
        if (width > 0) {
            const float scale = 1.0f / static_cast<float>(width);
            float sum = 0.0f;
            // Bins past the end of input add nothing to their band.
            for (std::size_t k = bin; k < bin + width && k < input.size(); ++k)
                sum += std::norm(input[k]) * scale;
            output[b] = sum;
        }
        bin += width;
    }
    for (auto& value : output)
        value = 10.0f * std::log10(value + 1e-10f);
    const std::size_t normed = std::min(output.size(), erbNormState_.size());
    for (std::size_t b = 0; b < normed; ++b) {
        float& state = erbNormState_[b];
        state = output[b] * (1.0f - alpha) + state * alpha;
        output[b] = (output[b] - state) / 40.0f;
    }
}

void DFState::normSpec(std::span<Complex> bins, float alpha) {
    const std::size_t count = std::min(bins.size(), specNormState_.size());
    for (std::size_t j = 0; j < count; ++j) {
        float& state = specNormState_[j];
        // The state is updated before the division, so the current frame's magnitude already
        // counts toward its own divisor.
        state = std::hypot(bins[j].real(), bins[j].imag()) * (1.0f - alpha) + state * alpha;
        bins[j] /= std::sqrt(state);
    }
}

// Missing bins are treated as zero.
void DFState::synthesis(std::span<const Complex> input, std::span<float> output) {
    const std::size_t nbins = bins();
    Complex* bins = fft_->bins();
    const std::size_t count = std::min(input.size(), nbins);
    std::copy_n(input.begin(), count, bins);
    std::fill(bins + count, bins + nbins, Complex{});
    // The inverse of a real signal has no imaginary part at DC and Nyquist; ignore any given.
    bins[0].imag(0.0f);
    // An odd size has no Nyquist bin, so only the DC bin is fixed.
    if (fftSize_ % 2 == 0) bins[nbins - 1].imag(0.0f);
    // By FFTW's convention the inverse is unscaled and may overwrite its complex input, which is
    // harmless here because the bins are refilled on every call.
    fftwf_execute(fft_->inverse);

    float* frame = fft_->real;
    for (std::size_t n = 0; n < fftSize_; ++n)
        frame[n] *= window_[n];
    // If output is shorter than a hop, the samples it cannot hold are lost; they are not carried
    // into the overlap.
    const std::size_t produced = std::min(output.size(), hopSize_);
    for (std::size_t i = 0; i < produced; ++i)
        output[i] = frame[i] + outputOverlap_[i];
    const std::size_t keep = fftSize_ - hopSize_;
    for (std::size_t j = 0; j < keep; ++j)
        outputOverlap_[j] = frame[hopSize_ + j] + (j + hopSize_ < keep ? outputOverlap_[j + hopSize_] : 0.0f);
}

// Takes the per-bin gain g = |enhanced| / |noisy|, clamped to [1e-12, 1], sharpens it to
// g*sin(pi*g/2), and scales the bin by the new gain over g.
void postFilter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) {
    constexpr float halfPi = std::numbers::pi_v<float> / 2;
    // The count is rounded down to a multiple of four, so up to three trailing bins stay
    // unfiltered: 481 bins filter 480.
    const std::size_t count = std::min(noisy.size(), enhanced.size()) / 4 * 4;
    for (std::size_t k = 0; k < count; ++k) {
        const float noisyMagnitude = std::hypot(noisy[k].real(), noisy[k].imag());
        const float enhancedMagnitude = std::hypot(enhanced[k].real(), enhanced[k].imag());
        const float g = std::clamp(enhancedMagnitude / (noisyMagnitude + 1e-12f), 1e-12f, 1.0f);
        const float gSharp = g * std::sin(halfPi * g);
        const float ratio = g / gSharp;
        // This reduces to (1+beta) / (1 + beta/sin^2(pi*g/2)): at g = 1 the factor is 1, so bins
        // passed in full stay unchanged, and a smaller g gives a factor below 1.
        const float factor = ((1.0f + beta) * g / (1.0f + beta * ratio * ratio)) / g;
        enhanced[k] *= factor;
    }
}

} // namespace oskel::df
