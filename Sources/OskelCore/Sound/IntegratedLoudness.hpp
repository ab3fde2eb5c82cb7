#pragma once

// Loudness: the integrated measure, normalisation to a target, the true-peak envelope and the look-ahead
// limiter that keeps the peaks under the ceiling.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace oskel {

// Integrated loudness of 48 kHz mono sound (BS.1770: K-weighting, gated 400 ms blocks) and normalisation to a
// loudness target under a -1 dBTP ceiling.
namespace IntegratedLoudness {

// -1 dBTP as a linear amplitude.
inline constexpr double ceiling = 0.8912509381337456;

// Loudness in LUFS; nothing for empty input or when no block passes the gates. Input shorter than 400 ms is
// measured as one block. Samples that are not finite are measured as silence.
std::optional<double> measure(std::span<const float> samples);

namespace detail {
// Whether K-weighting runs eight samples at a time on AVX2/FMA (else sample by sample); tests switch to the
// plain form to check it on machines that have AVX2 (not thread-safe: set before runs).
bool haveAvx2Fma();
void useAvx2(bool enabled);

// Whether normalising skips the exact true-peak envelope where no gain could take it to the ceiling (the
// result is the same; tests switch it off to check that).
void skipQuietEnvelopes(bool enabled);

// Loudness of the sound through the limiter at a gain, with the limited values, clamped to the ceiling, left
// in out (as long as the sound). Normalising measures each candidate gain this way.
std::optional<double> limitedLoudness(std::span<const float> samples, std::span<const float> peaks,
                                      double gain, std::span<float> out);
} // namespace detail

// Brings the sound to the target (gain limited to -24...+18 dB), limiting its true peak to the ceiling.
// No or a non-finite target, unmeasurable sound or a true peak of 0 return the input unchanged. Throws
// Cancelled (checked every 76,800 samples of each pass over the sound).
std::vector<float> normalize(std::span<const float> samples, std::optional<double> target,
                             std::stop_token stop = {});

} // namespace IntegratedLoudness

// True-peak envelope by 4x interpolation.
namespace TruePeak {

// Three interpolation phases (at 0.25, 0.5, 0.75 of a sample) of 12 taps each; built once.
const std::array<std::array<double, 12>, 3>& coefficients();

// One value per sample: the estimated true-peak magnitude around it.
std::vector<float> envelope(std::span<const float> samples);

} // namespace TruePeak

// Look-ahead limiter for 48 kHz sound: instant attack, 80 ms release, 5 ms look-ahead, no delay.
namespace PeakLimiter {

inline constexpr double release = 0.0002603827611897813; // 1 - e^(-1/(0.08 * 48000))
inline constexpr std::ptrdiff_t lookAhead = 240;

// Hands every limited, gained sample with its index to emit, in order, unclamped.
template <class Emit>
void run(std::span<const float> samples, std::span<const float> peaks, double gain, double ceiling,
         Emit&& emit);

// The limited, gained samples, each clamped to the ceiling.
std::vector<float> apply(std::span<const float> samples, std::span<const float> peaks, double gain,
                         double ceiling);

namespace detail {
// out[t] = min(in[t], in[t + width]) for t < count.
void pairMinima(const double* in, double* out, std::ptrdiff_t count, std::ptrdiff_t width);

// The limiter's gain factors, worked out a stretch of steps at a time.
class Gains {
public:
    // stretchPeaks, the highest of the peaks each stretch looks at (raiseStretchPeaks()), lets stretches that
    // need no limiting skip their peaks. windowed: peaks[m] is instead the highest peak of samples
    // m - (lookAhead - 1) ... m (of those in the sound), for m up to the sound's length + lookAhead - 2
    // (windowedPeaks()); the same gains follow with no minima to work out.
    Gains(std::span<const float> samples, std::span<const float> peaks, double gain, double ceiling,
          std::span<const float> stretchPeaks = {}, bool windowed = false);

    // How many stretches a sound of count samples has; the highest of levels from...to (levels[0] that of
    // sample from) raises each stretch's entry in highest (start from zeros).
    static std::size_t stretchCount(std::size_t count);
    static void raiseStretchPeaks(const float* levels, std::size_t from, std::size_t to, float* highest);

    // Windowed peaks of levels of samples from...to (levels[0] that of sample from) into out[from...to),
    // given the bits of the lookAhead - 1 levels before from in before (empty at the start; then updated).
    // Past the sound's end the levels are 0.
    static void windowedPeaks(const float* levels, std::size_t from, std::size_t to, float* out,
                              std::vector<std::int32_t>& before, std::vector<std::int32_t>& scratch);

    // The factors of the next samples, from first() on (each multiplied into its sample gives the limited,
    // gained value); empty once every sample has had its factor.
    std::span<const double> next();
    std::ptrdiff_t first() const { return first_; }

    struct Worker; // the work of next(), one copy per vector path

private:
    [[gnu::always_inline]] inline std::span<const double> work();

    static constexpr std::ptrdiff_t stretch = 1024;
    std::span<const float> samples_, peaks_, stretchPeaks_;
    bool windowed_;
    double gain_, ceiling_, scale_;
    std::ptrdiff_t count_, steps_, base_ = 0, first_ = 0;
    // The reduction (distance of the smoothed gain from 1) after the last step, and the sum of the last
    // lookAhead reductions.
    double reduction_ = 0, recentSum_ = 0;
    bool limitedBefore_ = false; // whether a step of the stretch before needed limiting
    bool flooredBefore_ = false; // whether a floor of the stretch before was above 0
    std::vector<double> buffer_;
    double *window_, *half_, *spare_, *floors_, *reductions_, *factors_;
};

// Which vector form works out the smoothed gain (tests check each on machines that have it; not thread-safe:
// set before runs). All give the same results.
enum class Path { plain, avx2, avx512 };
std::vector<Path> availablePaths();
void usePath(Path path);
} // namespace detail

template <class Emit>
void run(std::span<const float> samples, std::span<const float> peaks, double gain, double ceiling,
         Emit&& emit) {
    detail::Gains gains(samples, peaks, gain, ceiling);
    for (auto factors = gains.next(); !factors.empty(); factors = gains.next()) {
        const float* x = samples.data() + gains.first();
        for (std::size_t k = 0; k < factors.size(); ++k)
            emit(gains.first() + static_cast<std::ptrdiff_t>(k), static_cast<float>(factors[k] * x[k]));
    }
}

} // namespace PeakLimiter

} // namespace oskel
