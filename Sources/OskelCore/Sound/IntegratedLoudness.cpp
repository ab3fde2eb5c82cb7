// Normalising to a loudness target under the -1 dBTP ceiling, searching for the gain whose limited sound
// meets it.

#include "Sound/IntegratedLoudness.hpp"

#include "Sound/CpuFeatures.hpp"
#include "Sound/LargeBuffer.hpp"
#include "Sound/LoudnessParts.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace oskel {

using loudnessparts::allFinite;
using loudnessparts::envelopeInto;
using loudnessparts::gatedLoudness;
using loudnessparts::Meter;

namespace {

bool skipQuietEnvelope = true;

#if OSKEL_HAS_TARGET_CLONES
#define OSKEL_LOUDNESS_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define OSKEL_LOUDNESS_CLONES
#endif

// y = factor * x, each rounded once to a float: the same on every machine (copies chosen at load time).
OSKEL_LOUDNESS_CLONES void scaleInto(const double* __restrict factors, const float* __restrict x,
                                     float* __restrict y, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        y[k] = static_cast<float>(factors[k] * x[k]);
}

OSKEL_LOUDNESS_CLONES void clampAll(float* x, std::size_t count, float limit) {
    for (std::size_t i = 0; i < count; ++i)
        x[i] = std::clamp(x[i], -limit, limit);
}

// The limiter's windowed peaks of a whole sound's envelope.
std::vector<float> windowedPeaksOf(std::span<const float> peaks) {
    constexpr std::size_t more = PeakLimiter::lookAhead - 1;
    std::vector<float> windowed(peaks.size() + more);
    std::vector<std::int32_t> before, scratch;
    PeakLimiter::detail::Gains::windowedPeaks(peaks.data(), 0, peaks.size(), windowed.data(), before,
                                              scratch);
    const std::vector<float> after(more, 0.0f);
    PeakLimiter::detail::Gains::windowedPeaks(after.data(), peaks.size(), windowed.size(), windowed.data(),
                                              before, scratch);
    return windowed;
}

// The highest windowed peak in each stretch of the limiter, for a sound of count samples.
std::vector<float> stretchPeaksOfWindowed(std::span<const float> windowed, std::size_t count) {
    std::vector<float> highest(PeakLimiter::detail::Gains::stretchCount(count), 0.0f);
    PeakLimiter::detail::Gains::raiseStretchPeaks(windowed.data(), 0, windowed.size(), highest.data());
    return highest;
}

// Gated loudness of the limited sound at a gain, the limited values clamped to the ceiling left in out. Each
// stretch is metered while still in cache, in pieces of whole flush intervals and segments (76,800 samples),
// so the meter's sums come out as in one push of everything. windowedPeaks as the limiter takes them; meters
// only when asked. Throws Cancelled (checked every piece).
std::optional<double> limitedLoudness(std::span<const float> samples, std::span<const float> windowedPeaks,
                                      std::span<const float> stretchPeaks, double gain, float* out,
                                      bool measuring = true, const std::stop_token& stop = {}) {
    constexpr std::size_t piece = 76'800;
    const std::size_t count = samples.size();
    Meter meter(count);
    PeakLimiter::detail::Gains gains(samples, windowedPeaks, gain, IntegratedLoudness::ceiling, stretchPeaks,
                                     true);
    const auto limit = static_cast<float>(IntegratedLoudness::ceiling);
    std::size_t metered = 0;
    for (auto factors = gains.next(); !factors.empty(); factors = gains.next()) {
        const auto first = static_cast<std::size_t>(gains.first());
        scaleInto(factors.data(), samples.data() + first, out + first, factors.size());
        const std::size_t done = first + factors.size();
        const std::size_t upTo = done == count ? done : metered + (done - metered) / piece * piece;
        if (upTo > metered) {
            checkCancelled(stop);
            if (measuring) meter.pushAll({out + metered, upTo - metered});
            clampAll(out + metered, upTo - metered, limit);
            metered = upTo;
        }
    }
    return measuring ? gatedLoudness(meter.powers()) : std::nullopt;
}

} // namespace

void IntegratedLoudness::detail::skipQuietEnvelopes(bool enabled) {
    skipQuietEnvelope = enabled;
}

std::optional<double> IntegratedLoudness::detail::limitedLoudness(std::span<const float> samples,
                                                                  std::span<const float> peaks, double gain,
                                                                  std::span<float> out) {
    const auto windowed = windowedPeaksOf(peaks);
    const auto stretchPeaks = stretchPeaksOfWindowed(windowed, samples.size());
    return oskel::limitedLoudness(samples, windowed, stretchPeaks, gain, out.data());
}

std::vector<float> IntegratedLoudness::normalize(std::span<const float> input, std::optional<double> target,
                                                 std::stop_token stop) {
    // Copied only when it is the answer: the sound may be an hour long.
    const auto unchanged = [&] { return std::vector<float>(input.begin(), input.end()); };
    if (!target || !std::isfinite(*target)) return unchanged();

    if (input.empty()) return unchanged();

    // Loudness, true-peak envelope (as the limiter's windowed peaks) and the highest of those in each stretch
    // of the limiter (so its passes skip the calm ones) in one pass over the sound, piece by piece while each
    // is in cache. Pieces of whole flush intervals and segments leave the meter's sums as in one push.
    constexpr std::size_t piece = 76'800;
    using Gains = PeakLimiter::detail::Gains;
    constexpr std::size_t more = PeakLimiter::lookAhead - 1;
    std::span<const float> samples = input;
    std::vector<float> cleaned; // the sound cleaned of samples that are not finite
    std::optional<double> loudness;
    // Every place is written before it is read: no need to clear an array as long as the sound.
    std::unique_ptr<float[]> windowed(new float[input.size() + more]);
    const std::span<float> peaks(windowed.get(), input.size() + more);
    std::vector<float> stretchPeaks(Gains::stretchCount(input.size()));
    // False, part-way, at the first piece holding a sample that is not finite.
    const auto firstPass = [&](std::span<const float> sound) {
        // Levels that no gain up to +18 dB takes to the ceiling change nothing: they need no exact envelope
        // (so long as what stands for them stays as low and is not 0 where it is not).
        const double mattersFrom = skipQuietEnvelope ? ceiling / std::pow(10, 18.0 / 20) * (1 - 1e-6) : 0.0;
        std::fill(stretchPeaks.begin(), stretchPeaks.end(), 0.0f);
        Meter meter(sound.size());
        double previous = 0;
        std::vector<float> envelope(std::min(piece, sound.size()));
        std::vector<std::int32_t> before, scratch;
        for (std::size_t from = 0; from < sound.size(); from += piece) {
            checkCancelled(stop);
            const std::size_t to = std::min(sound.size(), from + piece);
            if (!allFinite(sound.data() + from, to - from)) return false;
            meter.pushAll(sound.subspan(from, to - from));
            envelopeInto(sound, from, to, envelope.data(), previous, mattersFrom, true);
            Gains::windowedPeaks(envelope.data(), from, to, peaks.data(), before, scratch);
            Gains::raiseStretchPeaks(peaks.data() + from, from, to, stretchPeaks.data());
        }
        loudness = gatedLoudness(meter.powers());
        const std::vector<float> after(more, 0.0f);
        Gains::windowedPeaks(after.data(), sound.size(), peaks.size(), peaks.data(), before, scratch);
        Gains::raiseStretchPeaks(peaks.data() + sound.size(), sound.size(), peaks.size(),
                                 stretchPeaks.data());
        return true;
    };
    if (!firstPass(input)) {
        // Samples that are not finite would spread through the limiter's gain; they go out as silence (and
        // are measured so).
        cleaned.assign(input.begin(), input.end());
        for (float& x : cleaned)
            if (!std::isfinite(x)) x = 0;
        samples = cleaned;
        firstPass(samples);
    }
    if (!loudness) return unchanged();
    const double peak = *std::max_element(stretchPeaks.begin(), stretchPeaks.end());
    if (!(peak > 0)) return unchanged();

    double e = std::clamp(*target - *loudness, -24.0, 18.0);
    const double gain = std::pow(10, e / 20);
    if (gain * peak <= ceiling) {
        auto out = largeBuffer(samples.size());
        for (std::size_t from = 0; from < samples.size(); from += 16 * piece) {
            checkCancelled(stop);
            const std::size_t to = std::min(samples.size(), from + 16 * piece);
            for (std::size_t i = from; i < to; ++i)
                out[i] = static_cast<float>(samples[i] * gain);
        }
        return out;
    }

    // The limiter takes loudness away: search for the gain whose limited result meets the target. Each
    // candidate's limited sound is kept in the output, so the one chosen last needs no further limiter pass.
    auto out = largeBuffer(samples.size());
    double measuredE = std::numeric_limits<double>::quiet_NaN();
    double previousE = 0, previousL = 0;
    for (int measurement = 1; measurement <= 6; ++measurement) {
        const auto limited =
            limitedLoudness(samples, peaks, stretchPeaks, std::pow(10, e / 20), out.data(), true, stop);
        measuredE = e;
        if (!limited || std::fabs(*target - *limited) <= 0.05) break;
        double slope = 1;
        if (measurement > 1 && std::fabs(e - previousE) > 1e-6)
            slope = std::clamp((*limited - previousL) / (e - previousE), 0.2, 1.0);
        const double next = std::clamp(e + (*target - *limited) / slope, -24.0, 18.0);
        if (std::fabs(next - e) < 0.001) break;
        if (measurement == 6) {
            e = next;
            break;
        }
        previousE = e;
        previousL = *limited;
        e = next;
    }
    if (e != measuredE)
        limitedLoudness(samples, peaks, stretchPeaks, std::pow(10, e / 20), out.data(), false, stop);
    return out;
}

} // namespace oskel
