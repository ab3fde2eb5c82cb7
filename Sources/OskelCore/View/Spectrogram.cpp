#include "View/Spectrogram.hpp"

#include "Sound/FFT.hpp"
#include "Values/Cancellation.hpp"
#include "View/RangeMaxima.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>
#include <utility>

namespace oskel {

namespace {

// 0.5 dB steps: 255 at the reference power and above, 1 at 127 dB below it and further down.
std::uint8_t levelByte(double power, double reference) {
    if (!(power > 0)) return 0;
    const double x = std::round(2.0 * (10.0 * std::log10(power / reference) + 127.5));
    return static_cast<std::uint8_t>(std::clamp(x, 1.0, 255.0));
}

// levelByte() without a logarithm per cell: the smallest power that reaches each byte 2 ... 255, found
// once so that the table gives exactly the bytes of the formula.
class LevelBytes {
public:
    explicit LevelBytes(double reference) {
        for (int b = 2; b <= 255; ++b) {
            double t = reference * std::pow(10.0, (b - 255.5) / 20.0);
            while (levelByte(t, reference) >= b)
                t = std::nextafter(t, 0.0);
            while (levelByte(t, reference) < b)
                t = std::nextafter(t, HUGE_VAL);
            thresholds_[static_cast<std::size_t>(b - 2)] = t;
        }
    }

    std::uint8_t operator()(double power) const {
        if (!(power > 0)) return 0;
        std::size_t reached = 0; // thresholds at or below the power
        for (std::size_t step = 128; step > 0; step >>= 1)
            if (reached + step <= thresholds_.size() && thresholds_[reached + step - 1] <= power)
                reached += step;
        return static_cast<std::uint8_t>(1 + reached);
    }

private:
    std::array<double, 254> thresholds_{};
};

void maxInto(std::uint8_t* __restrict to, const std::uint8_t* __restrict from, std::size_t count) {
    for (std::size_t r = 0; r < count; ++r)
        to[r] = std::max(to[r], from[r]);
}

// Windowed frame as 64-bit floats, NaN and infinities read as 0; tells whether any value is non-zero.
// The periodic Hann window is 0 only at k = 0 and no float times it can underflow a double, so a
// windowed value is non-zero exactly when its finite sample is, from k = 1 on.
bool applyWindow(const float* __restrict x, const double* __restrict window, double* __restrict out,
                 std::size_t n) {
    auto finite = [](float v) {
        const std::int32_t bits = std::bit_cast<std::int32_t>(v);
        return bits & -static_cast<std::int32_t>((bits & 0x7fffffff) < 0x7f800000); // bits, or 0
    };
    out[0] = window[0] * static_cast<double>(std::bit_cast<float>(finite(x[0])));
    std::int32_t nonZero = 0;
    for (std::size_t k = 1; k < n; ++k) {
        const std::int32_t kept = finite(x[k]);
        out[k] = window[k] * static_cast<double>(std::bit_cast<float>(kept));
        nonZero |= kept & 0x7fffffff;
    }
    return nonZero != 0;
}

} // namespace

std::vector<Spectrogram::Bins> Spectrogram::rowBins(int sampleRate, int fftSize, int rows, double minHz,
                                                    double maxHz) {
    if (sampleRate < 1 || fftSize < 4 || rows < 1 || !(minHz > 0) || !(minHz < maxHz) ||
        !std::isfinite(maxHz))
        return std::vector<Bins>(static_cast<std::size_t>(std::max(rows, 0)));
    const double binHz = static_cast<double>(sampleRate) / fftSize;
    const double ratio = maxHz / minHz;
    const double half = fftSize / 2;
    std::vector<Bins> result(static_cast<std::size_t>(rows));
    for (int j = 0; j < rows; ++j) {
        const double lo = minHz * std::pow(ratio, static_cast<double>(j) / rows);
        const double hi = minHz * std::pow(ratio, static_cast<double>(j + 1) / rows);
        const double e = std::ceil(lo / binHz), g = std::ceil(hi / binHz);
        // Bin 0 (DC) and the bin at half the sample rate are never used. Limits are applied while
        // still in floating point, so far-out bands cannot overflow the conversions.
        double first, end;
        if (e < g) {
            first = std::max(e, 1.0);
            end = std::min(g, half);
        } else {
            // Narrower than one bin: the bin nearest the band's centre.
            first = std::clamp(std::round(std::sqrt(lo * hi) / binHz), 1.0, half - 1);
            end = first + 1;
        }
        if (first < end)
            result[static_cast<std::size_t>(j)] = {static_cast<std::size_t>(first),
                                                   static_cast<std::size_t>(end)};
    }
    return result;
}

std::optional<Spectrogram> Spectrogram::make(std::span<const float> samples, int sampleRate, int fftSize,
                                             int rows, double minHz, double maxHz, double rangeDB,
                                             std::stop_token stop) {
    const bool powerOfTwo = fftSize >= 8 && (fftSize & (fftSize - 1)) == 0;
    if (!powerOfTwo || rows < 1 || sampleRate < 1) return std::nullopt;
    if (!(minHz > 0) || !(minHz < maxHz) || !std::isfinite(maxHz)) return std::nullopt;
    // A zero, negative or unbounded range would divide by zero or make NaN in the range scaling.
    if (!(rangeDB > 0) || !std::isfinite(rangeDB)) return std::nullopt;
    const auto n = static_cast<std::size_t>(fftSize);
    if (samples.size() < n) return std::nullopt;

    const std::size_t frames = samples.size() / n;
    const auto rowCount = static_cast<std::size_t>(rows);
    const std::vector<Bins> rowBands = rowBins(sampleRate, fftSize, rows, minHz, maxHz);
    std::vector<double> window(n);
    for (std::size_t k = 0; k < n; ++k)
        window[k] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / fftSize);
    // A full-scale sine seen through the window reads as 0 dB.
    const double reference = (fftSize * 0.25) * (fftSize * 0.25);
    const LevelBytes toByte(reference);

    Spectrogram result;
    result.id = Uuid::random();
    result.rows = rows;
    result.minHz = minHz;
    result.maxHz = maxHz;
    result.frameSeconds = static_cast<double>(fftSize) / sampleRate;
    result.levels.assign(frames * rowCount, 0);

    const FFT fft(fftSize);
    std::vector<double> re(n), im(n), powerA(n / 2), powerB(n / 2);
    auto windowed = [&](std::size_t frame, std::vector<double>& into) {
        return applyWindow(samples.data() + frame * n, window.data(), into.data(), n);
    };
    auto writeRows = [&](std::size_t frame, const std::vector<double>& power) {
        std::uint8_t* cells = result.levels.data() + frame * rowCount;
        for (std::size_t r = 0; r < rowCount; ++r) {
            const Bins band = rowBands[r];
            if (band.first >= band.end) continue;
            double p = 0;
            for (std::size_t k = band.first; k < band.end; ++k)
                p = std::max(p, power[k]);
            cells[r] = toByte(p);
        }
    };

    // Real frames go through the complex transform two at a time, one as the real and one as the
    // imaginary part, and are separated by the transform's symmetry: half the work of one per frame.
    for (std::size_t f = 0; f < frames; f += 2) {
        if (f % 256 == 0) checkCancelled(stop);
        const bool paired = f + 1 < frames;
        const bool anyA = windowed(f, re);
        bool anyB = false;
        if (paired)
            anyB = windowed(f + 1, im);
        else
            std::fill(im.begin(), im.end(), 0.0);
        if (!anyA && !anyB) continue; // silence stays 0
        fft.transform(re, im);
        for (std::size_t k = 1; k < n / 2; ++k) {
            const double sumRe = re[k] + re[n - k], diffRe = re[k] - re[n - k];
            const double sumIm = im[k] + im[n - k], diffIm = im[k] - im[n - k];
            if (paired) {
                powerA[k] = anyA ? 0.25 * (sumRe * sumRe + diffIm * diffIm) : 0.0;
                powerB[k] = anyB ? 0.25 * (sumIm * sumIm + diffRe * diffRe) : 0.0;
            } else {
                powerA[k] = re[k] * re[k] + im[k] * im[k];
            }
        }
        writeRows(f, powerA);
        if (paired) writeRows(f + 1, powerB);
    }

    const std::uint8_t loudest =
        result.levels.empty() ? 0 : *std::max_element(result.levels.begin(), result.levels.end());
    if (loudest > 0) {
        // Only 256 possible bytes: scale through a table.
        std::array<std::uint8_t, 256> scaled{};
        for (int x = 1; x < 256; ++x) {
            const double v = std::round((x - loudest + 2.0 * rangeDB) / (2.0 * rangeDB) * 255.0);
            scaled[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
        }
        for (auto& cell : result.levels)
            cell = scaled[cell];
    }
    // Block maxima per row, level by level, each level from the one below.
    for (std::size_t size = rangemaxima::factor; size < frames; size *= rangemaxima::factor) {
        const std::vector<std::uint8_t>& below =
            result.summary_.empty() ? result.levels : result.summary_.back();
        const std::size_t belowCount = below.size() / rowCount;
        std::vector<std::uint8_t> level(rangemaxima::blocks(frames, size) * rowCount, 0);
        for (std::size_t i = 0; i < belowCount; ++i)
            maxInto(level.data() + i / rangemaxima::factor * rowCount, below.data() + i * rowCount, rowCount);
        result.summary_.push_back(std::move(level));
    }
    result.summaryCells_ = result.levels.size();
    return result;
}

std::vector<std::uint8_t> Spectrogram::columns(double start, double span, int count) const {
    if (count <= 0 || rows <= 0) return {};
    const auto rowCount = static_cast<std::size_t>(rows);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count) * rowCount, 0);
    const std::size_t frames = frameCount();
    if (!(span > 0) || frames == 0 || !(frameSeconds > 0)) return out;
    if (!std::isfinite(start) || !std::isfinite(span) || !std::isfinite(frameSeconds)) return out;
    const auto total = static_cast<double>(frames);
    const std::size_t summaryLevels = summaryCells_ == levels.size() ? summary_.size() : 0;
    for (int i = 0; i < count; ++i) {
        const double a = std::floor((start + (span * i) / count) / frameSeconds);
        const double e = std::max(std::floor((start + (span * (i + 1)) / count) / frameSeconds), a + 1);
        if (!(e > 0) || !(a < total)) continue;
        const auto first = static_cast<std::size_t>(std::max(a, 0.0));
        const auto end = static_cast<std::size_t>(std::min(e, total));
        std::uint8_t* column = out.data() + static_cast<std::size_t>(i) * rowCount;
        rangemaxima::cover(first, end, summaryLevels, [&](std::ptrdiff_t level, std::size_t index) {
            const auto& source = level < 0 ? levels : summary_[static_cast<std::size_t>(level)];
            maxInto(column, source.data() + index * rowCount, rowCount);
        });
    }
    return out;
}

double Spectrogram::frequency(int row) const {
    if (rows <= 0) return minHz;
    return minHz * std::pow(maxHz / minHz, (row + 0.5) / rows);
}

int Spectrogram::row(double frequency) const {
    if (rows <= 0 || !(frequency > minHz)) return 0;
    const double x = std::floor(std::log(frequency / minHz) / std::log(maxHz / minHz) * rows);
    if (!(x > 0)) return 0; // NaN too, for a spectrogram without a valid band layout
    return x >= rows - 1 ? rows - 1 : static_cast<int>(x);
}

} // namespace oskel
