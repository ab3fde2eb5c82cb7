#pragma once

// Per-channel signal state: windowed STFT analysis and overlap-add synthesis, the ERB band
// layout, and the two normalised feature computations the encoder reads.

#include "Error.hpp"

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace oskel::df {

using Complex = std::complex<float>;

// ERB band widths in bins, lowest band first; they sum to fft_size / 2 + 1.
// Throws DfError when the bands cannot fit the spectrum.
std::vector<std::size_t> erbWidths(std::size_t sr, std::size_t fftSize, std::size_t nbBands,
                                   std::size_t minNbFreqs);
// Power-complementary window of fftSize points (sin(pi/2 sin^2)).
std::vector<float> vorbisWindow(std::size_t fftSize);

class DFState {
public:
    // Throws DfError unless hop_size * 2 <= fft_size and the ERB bands fit.
    DFState(std::size_t sr, std::size_t fftSize, std::size_t hopSize, std::size_t nbBands,
            std::size_t minNbFreqs);
    ~DFState();
    DFState(DFState&&) noexcept;
    DFState& operator=(DFState&&) noexcept;

    void initNormStates(std::size_t nbDf);

    // One hop of samples in, one spectrum (bins values) out.
    void analysis(std::span<const float> input, std::span<Complex> output);
    // Normalised ERB-band energies (dB / 40 around a running mean).
    void featErb(std::span<const Complex> input, float alpha, std::span<float> output);
    // Low bins divided by the square root of their running mean magnitude, in place.
    void normSpec(std::span<Complex> bins, float alpha);
    // One spectrum in, one hop of samples out.
    void synthesis(std::span<const Complex> input, std::span<float> output);

    std::size_t sr() const { return sr_; }
    std::size_t hopSize() const { return hopSize_; }
    std::size_t fftSize() const { return fftSize_; }
    std::size_t bins() const { return fftSize_ / 2 + 1; }
    const std::vector<std::size_t>& erbWidths() const { return erbWidths_; }
    const std::vector<float>& window() const { return window_; }
    float windowNorm() const { return windowNorm_; }
    const std::vector<float>& erbNormState() const { return erbNormState_; }
    const std::vector<float>& specNormState() const { return specNormState_; }

private:
    struct Fft;

    std::size_t sr_;
    std::size_t hopSize_;
    std::size_t fftSize_;
    std::unique_ptr<Fft> fft_;
    std::vector<float> window_;
    float windowNorm_;
    std::vector<std::size_t> erbWidths_;
    std::vector<float> inputHistory_;
    std::vector<float> outputOverlap_;
    std::vector<float> erbNormState_;
    std::vector<float> specNormState_;
};

// Optional spectral post filter: sharpens the gain enhanced/noisy per bin, in groups of four bins.
void postFilter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta);

} // namespace oskel::df
