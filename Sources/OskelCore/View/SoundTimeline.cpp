/*
 * Implements the visible-window arithmetic, the ruler and the loop range. The constructor
 * sanitises the duration. Zooming clamps start itself, while center and follow go through
 * moveToStart's clamp, so start stays within 0 … max(duration - span, 0). RulerTicks picks a step,
 * lists its marks and formats them. LoopRange turns a selection into a loop and then into sample
 * indices.
 */
#include "View/SoundTimeline.hpp"

#include "Transcript/TimeFormat.hpp"

#include <algorithm>
#include <cmath>

namespace oskel {

namespace {

double finiteOr(double value, double fallback) {
    return std::isfinite(value) ? value : fallback;
}

// Whole number from a double already rounded; clamps instead of overflowing.
std::int64_t toInt64(double value) {
    // The negated comparison also catches NaN, which returns 0 because NaN < 0 is false; the ±9e18
    // limits stay inside std::int64_t, so the cast is defined.
    if (!(value > -9.0e18)) return value < 0 ? static_cast<std::int64_t>(-9.0e18) : 0; // NaN gives 0
    if (value > 9.0e18) return static_cast<std::int64_t>(9.0e18);
    return static_cast<std::int64_t>(value);
}

} // namespace

SoundTimeline::SoundTimeline(double length) {
    duration = std::isfinite(length) && length >= 0 ? length : 0;
    span = duration;
}

bool SoundTimeline::canZoomIn() const {
    // The 1e-9 tolerance keeps a span that reached the minimum through rounding from counting as
    // zoomable; a 1 s recording shown whole gives min(1, 2) = 1, which is not below a span of 1.
    return std::min(duration, minimumSpan) + 1e-9 < span;
}

SoundTimeline::Range SoundTimeline::overviewRange() const {
    if (!(duration > 0)) return {0, 1};
    return {start / duration, end() / duration};
}

void SoundTimeline::zoom(double factor, double around) {
    if (!(duration > 0) || !(factor > 0) || !std::isfinite(factor)) return;
    // For duration 60, span 10, start 20 and zoom(0.5, 25): newSpan = 5, place = 0.5, newStart =
    // 25 - 2.5 = 22.5, which lies within 0 … 55.
    const double newSpan = std::min(std::max(factor * span, std::min(duration, minimumSpan)), duration);
    const double anchor = std::clamp(finiteOr(around, start), start, start + span);
    // An empty window has no place to keep, so the anchor becomes the new start.
    const double place = span > 0 ? (anchor - start) / span : 0;
    const double newStart = finiteOr(anchor - newSpan * place, 0);
    span = newSpan;
    start = std::min(std::max(newStart, 0.0), std::max(duration - span, 0.0));
}

void SoundTimeline::moveToStart(double time) {
    // A NaN or infinite time counts as 0; when the span covers the whole recording, the upper
    // limit is 0.
    start = std::min(std::max(finiteOr(time, 0), 0.0), std::max(duration - span, 0.0));
}

void SoundTimeline::center(double time) {
    moveToStart(time - 0.5 * span);
}

void SoundTimeline::follow(double time) {
    if (isWhole() || !std::isfinite(time)) return;
    if (start <= time && time < end()) return;
    // With span 10 and a play position of 47 outside the window, start becomes 46.5.
    moveToStart(time - 0.05 * span);
}

void SoundTimeline::showWhole() {
    start = 0;
    span = duration;
}

double SoundTimeline::fraction(double time) const {
    return span > 0 ? (time - start) / span : 0;
}

double SoundTimeline::seconds(double fraction) const {
    const double time = start + span * fraction;
    // NaN arises, for example, from an infinite fraction times an empty span.
    if (std::isnan(time)) return start;
    return std::clamp(time, 0.0, duration);
}

namespace RulerTicks {

const std::array<Step, 16> steps = {{{0.1, 5},
                                     {0.2, 4},
                                     {0.5, 5},
                                     {1, 5},
                                     {2, 4},
                                     {5, 5},
                                     {10, 5},
                                     {15, 3},
                                     {30, 3},
                                     {60, 4},
                                     {120, 4},
                                     {300, 5},
                                     {600, 5},
                                     {900, 3},
                                     {1800, 3},
                                     {3600, 4}}};

Step step(double span, double width, double minimumSpacing) {
    if (span > 0 && width > 0)
        for (const Step& candidate : steps)
            if (width * (candidate.seconds / span) >= minimumSpacing) return candidate;
    return steps.back();
}

std::vector<double> marks(double start, double end, double step) {
    std::vector<double> result;
    if (!(step > 0) || !(start < end) || !std::isfinite(start) || !std::isfinite(end) || !std::isfinite(step))
        return result;
    // Each mark from its index, not by adding steps, so long rulers do not drift.
    for (double k = std::ceil(start / step); step * k <= end + 1e-9; k += 1)
        result.push_back(step * k);
    return result;
}

std::string label(double time, double step) {
    // The small addend makes 59.9999999 s read as a whole minute and 0.3 s as three tenths.
    if (step >= 1) return TimeFormat::clock(time + 1e-6);
    // A time of 12.34 gives raw 123, whole 12 and digit 3, so the label reads clock(12) followed
    // by ".3"; negative times clamp to 0 tenths.
    const double raw = std::isfinite(time) ? std::floor(time * 10 + 1e-6) : 0;
    const std::int64_t tenths = std::max<std::int64_t>(toInt64(raw), 0);
    const std::int64_t whole = tenths / 10;
    return TimeFormat::clock(static_cast<double>(whole)) + "." + std::to_string(tenths - 10 * whole);
}

} // namespace RulerTicks

std::optional<LoopRange> LoopRange::make(double from, double to, double duration) {
    if (!(duration >= minimumSeconds) || !std::isfinite(from) || !std::isfinite(to)) return std::nullopt;
    const double hi = std::clamp(std::max(from, to), 0.0, duration);
    const double lo = std::clamp(std::min(from, to), 0.0, duration);
    if (hi - lo >= minimumSeconds) return LoopRange{lo, hi};
    // Too short: widen to the minimum, growing backwards where the recording ends.
    const double end = std::min(lo + minimumSeconds, duration);
    return LoopRange{end - minimumSeconds, end};
}

LoopRange::SampleRange LoopRange::samples(int sampleRate) const {
    const std::int64_t first = toInt64(std::round(start * sampleRate));
    // Forcing upper past first keeps the range non-empty after rounding; for example, 1 … 1.25 s
    // at 48000 Hz gives 48000 … 60000.
    const std::int64_t last = std::max(toInt64(std::round(end * sampleRate)), first + 1);
    return {first, last};
}

} // namespace oskel
