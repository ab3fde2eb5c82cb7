// The model's input features: log-mel spectrograms of 30 s windows.

#include "Engines/FftwTransform.hpp"
#include "Speech/WhisperRecognizer.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>

namespace oskel::whisper {

namespace {

// Turns up to one 30 s window of samples into log-mel features. It builds a bank of triangular mel
// filters over the FFT bins, using a frequency scale that is linear below 1000 Hz and logarithmic
// above it. Each hop then takes a Hann-windowed power spectrum, sums it through every filter and
// applies log10. Finally all values are clamped to 8 decades under the window's peak and rescaled.
// logMel builds the filters, the Hann window and each filter's nonzero bin span once, as statics,
// and reuses them on every call.
double hzToMel(double f) {
    constexpr double fSp = 200.0 / 3, minLogHz = 1000, minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27;
    return f < minLogHz ? f / fSp : minLogMel + std::log(f / minLogHz) / logStep;
}
// Inverts hzToMel piece by piece, switching at the same 1000 Hz boundary.
double melToHz(double m) {
    constexpr double fSp = 200.0 / 3, minLogHz = 1000, minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27;
    return m < minLogMel ? m * fSp : minLogHz * std::exp(logStep * (m - minLogMel));
}

} // namespace

std::vector<float> melFilters() {
    constexpr std::size_t bins = fftLength / 2 + 1;
    std::vector<double> hz(melBins + 2);
    const double top = hzToMel(sampleRate / 2.0);
    // melBins + 2 edges, evenly spaced in mel from 0 to Nyquist; filter m uses edges m, m+1 and
    // m+2.
    for (std::size_t i = 0; i < hz.size(); ++i)
        hz[i] = melToHz(top * double(i) / double(melBins + 1));
    std::vector<float> filters(melBins * bins);
    for (std::size_t m = 0; m < melBins; ++m) {
        // The triangle's height is 2 over its width in Hz, so each filter has unit area.
        const double norm = 2.0 / (hz[m + 2] - hz[m]);
        for (std::size_t k = 0; k < bins; ++k) {
            const double f = double(k) * sampleRate / double(fftLength);
            const double lower = (f - hz[m]) / (hz[m + 1] - hz[m]);
            const double upper = (hz[m + 2] - f) / (hz[m + 2] - hz[m + 1]);
            // Outside the triangle one of the two slopes is negative, so the max with 0 clips it
            // to zero.
            filters[m * bins + k] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * norm);
        }
    }
    return filters;
}

std::vector<float> logMel(std::span<const float> samples) {
    constexpr std::size_t bins = fftLength / 2 + 1, half = fftLength / 2;
    static const std::vector<float> filters = melFilters();
    static const std::vector<float> hann = [] {
        std::vector<float> w(fftLength);
        for (std::size_t n = 0; n < fftLength; ++n)
            w[n] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * double(n) / double(fftLength)));
        return w;
    }();
    // The 30 s window, reflect-padded by half a frame at each end.
    std::vector<float> padded(windowSamples + fftLength, 0.0f);
    // Samples past the window are ignored, and a shorter clip leaves zeros after its end.
    const std::size_t n = std::min(samples.size(), windowSamples);
    std::copy_n(samples.begin(), n, padded.begin() + half);
    auto at = [&](std::size_t i) { return i < n ? samples[i] : 0.0f; };
    for (std::size_t i = 0; i < half; ++i) {
        // Mirrors the start without repeating sample 0: padded[0] gets samples[half].
        padded[i] = at(half - i);
        // Mirrors about sample windowSamples - 1; for a short clip this reads zeros through at().
        padded[half + windowSamples + i] = at(windowSamples - 2 - i);
    }
    // Each filter's bins with a weight: the others add exact zeros.
    static const std::vector<std::pair<std::size_t, std::size_t>> spans = [] {
        std::vector<std::pair<std::size_t, std::size_t>> r(melBins, {0, 0});
        for (std::size_t m = 0; m < melBins; ++m) {
            const float* f = filters.data() + m * bins;
            // A filter with no weight gets the empty span {bins, bins}.
            std::size_t first = 0, last = bins;
            while (first < bins && f[first] == 0.0f)
                ++first;
            while (last > first && f[last - 1] == 0.0f)
                --last;
            r[m] = {first, last};
        }
        return r;
    }();
    // A frame of silence (most of a short clip's window) has no power in any bin: the floor, as computed.
    const double silentFrame = std::log10(std::max(0.0, 1e-10));
    FftwTransform fft(static_cast<int>(fftLength));
    std::vector<double> power(bins);
    std::vector<double> mel(melBins * melFrames);
    for (std::size_t t = 0; t < melFrames; ++t) {
        const float* frame = padded.data() + t * hopLength;
        // Skipping the FFT gives the same value the full path would, since zero power falls to the
        // 1e-10 floor.
        if (std::all_of(frame, frame + fftLength, [](float v) { return v == 0.0f; })) {
            for (std::size_t m = 0; m < melBins; ++m)
                mel[m * melFrames + t] = silentFrame;
            continue;
        }
        auto time = fft.time();
        for (std::size_t i = 0; i < fftLength; ++i)
            time[i] = padded[t * hopLength + i] * hann[i];
        fft.forward();
        const auto spectrum = fft.spectrum();
        for (std::size_t k = 0; k < bins; ++k)
            power[k] = std::norm(std::complex<double>(spectrum[k]));
        for (std::size_t m = 0; m < melBins; ++m) {
            double s = 0;
            const float* f = filters.data() + m * bins;
            for (std::size_t k = spans[m].first; k < spans[m].second; ++k)
                s += f[k] * power[k];
            // The layout is bin-major, [melBins][melFrames], which is the order the encoder's
            // input tensor takes.
            mel[m * melFrames + t] = std::log10(std::max(s, 1e-10));
        }
    }
    // Example: a peak of -1 sets the floor at -9, which maps to -1.25, while the peak itself maps
    // to 0.75.
    const double floor = *std::max_element(mel.begin(), mel.end()) - 8;
    std::vector<float> out(mel.size());
    for (std::size_t i = 0; i < mel.size(); ++i)
        out[i] = static_cast<float>((std::max(mel[i], floor) + 4) / 4);
    return out;
}

} // namespace oskel::whisper
