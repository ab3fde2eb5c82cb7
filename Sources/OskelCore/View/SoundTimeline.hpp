#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oskel {

// The sound view's visible window over a recording, in seconds. Every operation keeps
// 0 <= start <= max(duration - span, 0) and never fails: bad input is ignored or clamped.
struct SoundTimeline {
    static constexpr double minimumSpan = 2;

    double duration = 0; // finite, >= 0
    double start = 0;
    double span = 0;

    SoundTimeline() = default;
    // The whole recording; a negative or non-finite duration counts as 0.
    explicit SoundTimeline(double duration);

    struct Range {
        double lower = 0;
        double upper = 0;
        bool operator==(const Range&) const = default;
    };

    double end() const { return start + span; }
    bool isWhole() const { return span >= duration - 1e-9; }
    bool canZoomIn() const;
    bool canZoomOut() const { return !isWhole(); }
    // start/duration ... end/duration, or 0 ... 1 for an empty recording.
    Range overviewRange() const;

    // Scales the span (not below min(duration, 2 s), not above the duration) keeping the anchor's place
    // in the window; an anchor outside the window is moved to its nearer edge.
    void zoom(double factor, double around);
    void zoomIn(double around) { zoom(0.5, around); }
    void zoomOut(double around) { zoom(2, around); }
    void moveToStart(double time);
    void center(double time);
    // Pages the window so a play position outside it reappears 5 % into it.
    void follow(double time);
    void showWhole();

    // (t - start) / span, not clamped; 0 for an empty window.
    double fraction(double time) const;
    // start + span * fraction, clamped to the recording.
    double seconds(double fraction) const;

    bool operator==(const SoundTimeline&) const = default;
};

// The time ruler: its step for a zoom level, its marks and their labels.
namespace RulerTicks {

struct Step {
    double seconds = 0;
    int divisions = 0; // equal parts between labelled marks, for the unlabelled ticks
    bool operator==(const Step&) const = default;
};

// The 16 steps, smallest first.
extern const std::array<Step, 16> steps;

// The smallest step whose width on screen is at least `minimumSpacing`; (3600, 4) when none is, or
// when span or width is not above 0.
Step step(double span, double width, double minimumSpacing);
// step * k for k from ceil(start / step) while step * k <= end (+1e-9); empty unless step > 0 and start <
// end.
std::vector<double> marks(double start, double end, double step);
// A clock reading; below a one-second step with a tenths digit, as in '0:12.3'.
std::string label(double time, double step);

} // namespace RulerTicks

// The stretch playback repeats: 0 <= start, end <= duration, and never shorter than a quarter second.
struct LoopRange {
    static constexpr double minimumSeconds = 0.25;

    double start = 0;
    double end = 0;

    double length() const { return end - start; }

    // From two selection ends in either order; a selection shorter than the minimum is widened to it
    // (backwards at the end of the recording). Nothing when the recording is shorter than the minimum
    // (NaN included) or either end is not finite.
    static std::optional<LoopRange> make(double from, double to, double duration);

    bool contains(double time) const { return start <= time && time < end; }

    struct SampleRange {
        std::int64_t lower = 0; // first sample
        std::int64_t upper = 0; // one past the last; never equal to lower
        bool operator==(const SampleRange&) const = default;
    };
    SampleRange samples(int sampleRate) const;

    bool operator==(const LoopRange&) const = default;
};

} // namespace oskel
