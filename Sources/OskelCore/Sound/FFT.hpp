#pragma once

#include <span>
#include <vector>

namespace oskel {

// Our own iterative radix-2 discrete Fourier transform on 64-bit floats: forward and unscaled,
// X[k] = sum over n of x[n] * e^(-2*pi*i*k*n/N). Callers that need the inverse conjugate around it.
// The tables are built once; transform() allocates nothing, works in place and only reads the
// tables, so one instance may serve several threads at once.
class FFT {
public:
    int size = 0;                // N, 0 or a power of two
    int levels = 0;              // log2 N, the number of butterfly stages
    std::vector<double> cosines; // cos(2*pi*k/N), k < N/2
    std::vector<double> sines;   // sin(2*pi*k/N), k < N/2
    std::vector<int> reversed;   // j with its `levels` low bits reversed, j < N

    FFT() = default;
    // Throws std::invalid_argument for a negative size or one that is not a power of two.
    explicit FFT(int size);

    // Transforms real + i*imaginary over the first `size` elements in place. Both spans must hold at
    // least `size` values (std::invalid_argument otherwise); anything past them is left alone.
    void transform(std::span<double> real, std::span<double> imaginary) const;

    bool operator==(const FFT&) const = default;

private:
    // The same twiddles laid out per stage (stage of length m at m/2 ... m - 1) so that the inner
    // loop reads them contiguously.
    std::vector<double> stageCosines_;
    std::vector<double> stageSines_;
};

} // namespace oskel
