#pragma once

// The analysis view's spectrogram: levels in log-spaced bands, and the columns drawn from them for a window
// of time.

#include "Values/Uuid.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace oskel {

// A picture of levels: consecutive, non-overlapping Hann-windowed frames, each reduced to `rows`
// logarithmically spaced bands between minHz and maxHz, one byte a cell (0 = no energy).
struct Spectrogram {
    Uuid id;                          // fresh for every spectrogram made
    int rows = 0;                     // row 0 is the lowest band
    double minHz = 0;                 // lower edge of row 0
    double maxHz = 0;                 // upper edge of the last row
    double frameSeconds = 0;          // fftSize / sampleRate
    std::vector<std::uint8_t> levels; // frame-major: frame f, row r at f * rows + r

    // Nothing unless fftSize is a power of two >= 8, rows >= 1, sampleRate >= 1, 0 < minHz < maxHz
    // (both finite), rangeDB is finite and positive, and there is at least one whole frame. A trailing
    // partial frame is dropped; NaN and infinite samples read as silence. Every 256th frame checks
    // `stop` and throws oskel::Cancelled once a stop is requested.
    static std::optional<Spectrogram> make(std::span<const float> samples, int sampleRate, int fftSize,
                                           int rows, double minHz, double maxHz, double rangeDB,
                                           std::stop_token stop = {});

    std::size_t frameCount() const { return rows > 0 ? levels.size() / static_cast<std::size_t>(rows) : 0; }

    // `count` * `rows` bytes, column-major (column c, row r at c * rows + r): per row, the largest byte
    // over the frames each column covers (at least one). Zero outside the recording and for an empty or
    // non-finite window.
    std::vector<std::uint8_t> columns(double start, double span, int count) const;

    // Geometric centre of a row's band.
    double frequency(int row) const;
    // The row whose band holds the frequency: 0 at or below minHz (NaN included), clamped to the last row.
    int row(double frequency) const;

    // FFT bins first ..< end that each row reads; an empty range leaves the row at 0. Bin 0 (DC) and the
    // bin at half the sample rate are never used; a band narrower than one bin takes the bin nearest
    // its centre.
    struct Bins {
        std::size_t first = 0;
        std::size_t end = 0;
        bool operator==(const Bins&) const = default;
    };
    static std::vector<Bins> rowBins(int sampleRate, int fftSize, int rows, double minHz, double maxHz);

    bool operator==(const Spectrogram&) const = default;

private:
    // Made with the levels by make() so that columns() over a long window reads block maxima instead of
    // every frame; used only while the levels keep the size it was made for.
    std::vector<std::vector<std::uint8_t>> summary_;
    std::size_t summaryCells_ = 0;
};

} // namespace oskel
