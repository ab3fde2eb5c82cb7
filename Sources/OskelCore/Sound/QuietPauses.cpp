#include "Sound/QuietPauses.hpp"

#include "Sound/LevelAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace oskel::QuietPauses {

std::vector<ClosedRange> joined(std::vector<ClosedRange> ranges) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const ClosedRange& a, const ClosedRange& b) { return a.lower < b.lower; });
    std::vector<ClosedRange> result;
    for (const auto& range : ranges) {
        if (!result.empty() && range.lower - result.back().upper < shortestPause)
            result.back().upper = std::max(result.back().upper, range.upper);
        else
            result.push_back(range);
    }
    return result;
}

std::vector<ClosedRange> speech(std::span<const float> samples, int sampleRate) {
    if (sampleRate <= 0) return {};
    const double floorDB = LevelAnalysis::analyze(samples, sampleRate).floorDB;
    const std::size_t frame = std::max(sampleRate / 50, 1);
    const double rate = sampleRate;
    std::vector<ClosedRange> ranges;
    for (std::size_t f = 0; f + frame <= samples.size(); f += frame) {
        const double sum = LevelAnalysis::sumOfSquares(samples.subspan(f, frame));
        const double level = 10 * std::log10(sum / static_cast<double>(frame) + 1e-12);
        if (level >= floorDB + 12) {
            const double start = static_cast<double>(f) / rate;
            ranges.push_back({start, start + static_cast<double>(frame) / rate});
        }
    }
    auto result = joined(std::move(ranges));
    std::erase_if(result, [](const ClosedRange& r) { return r.upper - r.lower < 0.1; });
    return result;
}

void apply(std::span<float> samples, int sampleRate, std::span<const ClosedRange> speech, double amount) {
    if (!(amount > 0) || samples.empty() || sampleRate <= 0) return;
    // No ranges at all (a transcript without words: another language, music) says nothing about where the
    // speech is; the sound itself does.
    std::vector<ClosedRange> detected;
    if (speech.empty()) {
        detected = QuietPauses::speech(samples, sampleRate);
        speech = detected;
    }
    const double gain = amount >= 1 ? 0.17782794100389228 : std::pow(10.0, -maxReductionDB * amount / 20);

    std::vector<ClosedRange> widened;
    widened.reserve(speech.size());
    for (const auto& range : joined({speech.begin(), speech.end()}))
        widened.push_back({std::max(range.lower - hold, 0.0), range.upper + hold});
    const auto ranges = joined(std::move(widened));

    if (ranges.empty()) {
        for (float& s : samples)
            s = static_cast<float>(s * gain);
        return;
    }

    const double rate = sampleRate;
    const std::size_t last = ranges.size() - 1;
    // The last sample safely before time t (two samples' margin), at least i: runs of samples up to there are
    // handled alike, and the sample-by-sample rule takes over near each edge.
    const auto before = [&](double t, std::size_t i) {
        const double index = std::floor(t * rate) - 2;
        if (!(index < static_cast<double>(samples.size()))) return samples.size(); // also for no change ahead
        return index > static_cast<double>(i) ? static_cast<std::size_t>(index) : i;
    };
    std::size_t j = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        while (j < last && ranges[j].upper + ramp < t)
            ++j;
        double distance = INFINITY;
        double edge = INFINITY; // where the nearest change ahead could begin
        if (ranges[j].upper + ramp >= t) edge = ranges[j].upper + ramp;
        for (std::size_t k = j == 0 ? 0 : j - 1; k <= std::min(j + 1, last); ++k) {
            const auto& r = ranges[k];
            if (t >= r.lower && t <= r.upper) {
                distance = 0;
                edge = r.upper;
                break;
            }
            distance = std::min(distance, t < r.lower ? r.lower - t : t - r.upper);
            if (r.lower > t) edge = std::min(edge, r.lower - ramp);
        }
        if (distance == 0) {
            // Inside speech up to the range's end.
            i = std::max(i, before(edge, i));
            continue;
        }
        if (distance >= ramp) {
            // In a pause, at least a ramp away from speech, up to the next ramp or change of neighbours.
            const std::size_t end = std::max(i + 1, before(edge, i));
            for (std::size_t n = i; n < end; ++n)
                samples[n] = static_cast<float>(samples[n] * gain);
            i = end - 1;
            continue;
        }
        const double g = gain + (1 - gain) * (0.5 + 0.5 * std::cos(std::numbers::pi * distance / ramp));
        samples[i] = static_cast<float>(samples[i] * g);
    }
}

} // namespace oskel::QuietPauses
