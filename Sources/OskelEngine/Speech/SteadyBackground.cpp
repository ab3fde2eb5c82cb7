#include "Speech/SteadyBackground.hpp"

#include "Sound/FFT.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>

namespace oskel::SteadyBackground {

namespace {

constexpr double rate = 48000;
constexpr int fftSize = 8192; // 5.9 Hz bins: 50 and 60 Hz and their harmonics stand apart
constexpr std::size_t frameSamples = 960;
// Pauses of a transform's length a stretch needs before its background is judged (0.5 s).
constexpr std::size_t leastPauses = 3;
constexpr std::size_t mostPauses = 12;
constexpr double binHz = rate / fftSize;
// Noise averaged over the pauses is flat within each octave; what is left of speech or a tone is not.
constexpr double leastFlatness = 0.6;
// Octave bands this far under the loudest carry none of the noise.
constexpr double carryingBand = 30.0;
// A hum line stands this far above the noise beside it.
constexpr double lineProminence = 12.0;
constexpr std::array<double, 7> octaveCentres{125, 250, 500, 1000, 2000, 4000, 8000};

double decibels(double power) {
    return 10 * std::log10(std::max(power, 1e-20));
}

// The mean power spectrum (mean square per bin, bins 0 … fftSize / 2) of the stretch's pauses: spans of a
// transform's length in which every 20 ms frame lies within 3 dB of the quietest frames. Empty when the
// stretch has fewer than `leastPauses` such spans (speech without pauses, a sound that comes and goes).
std::vector<double> pauseSpectrum(std::span<const float> samples) {
    if (samples.size() < static_cast<std::size_t>(fftSize)) return {};
    const std::size_t frames = samples.size() / frameSamples;
    std::vector<double> levels(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (std::size_t i = f * frameSamples; i < (f + 1) * frameSamples; ++i)
            sum += double(samples[i]) * samples[i];
        levels[f] = sum / frameSamples;
    }
    constexpr std::size_t spanFrames = (fftSize + frameSamples - 1) / frameSamples;
    if (frames < spanFrames) return {};
    // The level of each transform-long span starting at a frame.
    std::vector<double> spans(frames - spanFrames + 1);
    for (std::size_t f = 0; f < spans.size(); ++f) {
        double sum = 0;
        for (std::size_t k = 0; k < spanFrames; ++k)
            sum += levels[f + k];
        spans[f] = decibels(sum / spanFrames);
    }
    std::vector<double> sorted = spans;
    const auto low = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 20);
    std::nth_element(sorted.begin(), low, sorted.end());
    const double quiet = *low + 3.0;

    static const FFT fft(fftSize);
    static const std::vector<double> window = [] {
        std::vector<double> w(fftSize);
        for (int i = 0; i < fftSize; ++i)
            w[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / fftSize);
        return w;
    }();
    const double windowPower = std::inner_product(window.begin(), window.end(), window.begin(), 0.0);
    std::vector<std::size_t> pauses; // the first frame of each pause, none overlapping
    for (std::size_t f = 0; f < spans.size();) {
        if (spans[f] > quiet) {
            ++f;
            continue;
        }
        pauses.push_back(f);
        f += spanFrames;
    }
    if (pauses.size() < leastPauses) return {};
    // A few pauses spread over the stretch tell as much as all of them.
    const std::size_t taken = std::min(pauses.size(), mostPauses);
    std::vector<std::vector<double>> heard(taken, std::vector<double>(fftSize / 2 + 1));
    std::vector<double> re(fftSize), im(fftSize);
    for (std::size_t j = 0; j < taken; ++j) {
        const std::size_t first = pauses[j * pauses.size() / taken] * frameSamples;
        for (int i = 0; i < fftSize; ++i) {
            re[i] = samples[first + i] * window[i];
            im[i] = 0;
        }
        fft.transform(re, im);
        for (int k = 0; k <= fftSize / 2; ++k)
            heard[j][k] = (k == 0 || k == fftSize / 2 ? 1.0 : 2.0) * (re[k] * re[k] + im[k] * im[k]) /
                          (fftSize * windowPower);
    }
    // Per bin the median over the pauses: the tail of a word in one of them does not colour the rest.
    std::vector<double> out(fftSize / 2 + 1), column(heard.size());
    for (int k = 0; k <= fftSize / 2; ++k) {
        for (std::size_t j = 0; j < heard.size(); ++j)
            column[j] = heard[j][k];
        std::nth_element(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(column.size() / 2),
                         column.end());
        out[k] = column[column.size() / 2];
    }
    return out;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

int bin(double hz) {
    return static_cast<int>(std::lround(hz / binHz));
}

// The power of the lines at base, 2·base … 8·base over the noise beside them, counting only lines that
// stand out; how many do.
std::pair<double, int> humLines(const std::vector<double>& p, double base) {
    double power = 0;
    int lines = 0;
    for (int h = 1; h <= 8; ++h) {
        const int c = bin(h * base);
        double peak = 0, line = 0;
        for (int k = c - 2; k <= c + 2; ++k) {
            line += p[k];
            if (std::abs(k - c) <= 1) peak = std::max(peak, p[k]);
        }
        std::vector<double> beside;
        for (int k = 3; k <= 6; ++k) {
            beside.push_back(p[c - k]);
            beside.push_back(p[c + k]);
        }
        const double floor = median(beside);
        if (decibels(peak) - decibels(floor) < lineProminence) continue;
        power += std::max(line - 5 * floor, 0.0);
        ++lines;
    }
    return {power, lines};
}

double fitSlope(std::span<const double> levels, double firstOctave) {
    const double n = static_cast<double>(levels.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double x = firstOctave + static_cast<double>(i);
        sx += x;
        sy += levels[i];
        sxx += x * x;
        sxy += x * levels[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

} // namespace

Measure measure(std::span<const float> samples) {
    Measure m;
    const auto p = pauseSpectrum(samples);
    if (p.empty()) return m;

    for (const double base : {50.0, 60.0}) {
        const auto [power, lines] = humLines(p, base);
        // A lone line at the mains frequency, or two of its harmonics.
        if (lines == 0) continue;
        const double level = decibels(power);
        if (level > m.humLevel) {
            m.humLevel = level;
            m.humBase = base;
        }
    }

    // Band medians pass over hum lines and speak for the noise between them.
    std::array<double, octaveCentres.size()> density{}, bandFlatness{};
    double noise = 0;
    for (std::size_t b = 0; b < octaveCentres.size(); ++b) {
        const int first = bin(octaveCentres[b] / std::numbers::sqrt2),
                  last = bin(octaveCentres[b] * std::numbers::sqrt2);
        std::vector<double> band(p.begin() + first, p.begin() + last);
        const double mid = median(band);
        density[b] = decibels(mid);
        noise += mid * static_cast<double>(band.size());
        double logSum = 0, sum = 0;
        for (double v : band) {
            logSum += std::log(std::max(v, 1e-30));
            sum += v;
        }
        const double n = static_cast<double>(band.size());
        bandFlatness[b] = std::exp(logSum / n) / std::max(sum / n, 1e-30);
    }
    m.noiseLevel = decibels(noise);
    // Only the bands that carry the noise: far under them, what is left of a word would decide.
    const double loudest = *std::max_element(density.begin(), density.end());
    double flatness = 0;
    int carrying = 0;
    for (std::size_t b = 0; b < density.size(); ++b)
        if (density[b] >= loudest - carryingBand) {
            flatness += bandFlatness[b];
            ++carrying;
        }
    m.flatness = flatness / carrying;
    m.slope = fitSlope(density, 0);
    m.lowSlope = fitSlope(std::span(density).first(4), 0);
    return m;
}

std::vector<Finding> find(std::span<const float> samples) {
    std::vector<Finding> out;
    const auto block = static_cast<std::size_t>(blockSeconds * rate);
    for (std::size_t first = 0; first < samples.size();) {
        std::size_t last = std::min(first + block, samples.size());
        if (samples.size() - last < block / 2) last = samples.size(); // no short stretch at the end
        const Measure m = measure(samples.subspan(first, last - first));
        const double start = static_cast<double>(first) / rate, end = static_cast<double>(last) / rate;
        auto confidence = [](double level) { return 0.5 + std::clamp(level - leastLevel, 0.0, 20.0) / 40; };
        // A hum well under the hiss goes unheard (and is more likely what is left of a voice).
        if (m.humBase > 0 && m.humLevel >= leastLevel && m.humLevel >= m.noiseLevel - 10)
            out.push_back({"mains_hum", start, end, confidence(m.humLevel)});
        if (m.noiseLevel >= leastLevel && m.flatness >= leastFlatness) {
            // Noise that stops above a couple of kHz is a fan's or an air conditioner's.
            std::string label = m.slope <= -9 && m.lowSlope >= -4.5 ? "mechanical_fan"
                                : m.slope >= -1.5                   ? "white_noise"
                                : m.slope >= -4.5                   ? "pink_noise"
                                                                    : "noise";
            out.push_back({std::move(label), start, end, confidence(m.noiseLevel)});
        }
        first = last;
    }
    return out;
}

} // namespace oskel::SteadyBackground
