#pragma once

// Caption cues as the samples of a 3GPP timed-text ('tx3g') track.

#include "Transcript/Captions.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

// One timed text sample: its time span in seconds and its bytes (16-bit big-endian length, then UTF-8).
struct TimedTextSample {
    double start = 0;
    double end = 0;
    std::vector<std::uint8_t> bytes;

    // Times on the track's timescale; consecutive samples share their boundary tick, so none overlap or gap.
    std::int64_t startTick() const;
    std::int64_t durationTicks() const;

    bool operator==(const TimedTextSample&) const = default;
};

namespace SubtitleSamples {

inline constexpr int timescale = 600;
inline constexpr std::size_t maxTextBytes = 65535;

// The 'tx3g' sample description after its data-reference index: transparent background, centred at the
// bottom, plain white 18-point text in font 1, "Sans-Serif".
std::vector<std::uint8_t> formatDescription();

// One sample; the text is cut to its first 65,535 bytes.
TimedTextSample sample(std::string_view text, double start, double end);

// A gap-free list from 0 to `duration`: one sample per cue (shifted by `offset`, clipped to what is left)
// and an empty sample for every stretch without a caption.
std::vector<TimedTextSample> samples(std::span<const CaptionCue> cues, double offset, double duration);

// The ISO 639-2 code of a language tag ('en-US' → "eng"), or nothing for a language not in the table.
std::optional<std::string> isoLanguageCode(std::string_view tag);

// The same code as a QuickTime movie spells it (its own table: "ger", "dut", "sve", "nor", "chi", "gre").
std::optional<std::string> quickTimeLanguageCode(std::string_view tag);

} // namespace SubtitleSamples

// Hands prepared samples out one at a time, in order.
class SampleQueue {
public:
    explicit SampleQueue(std::vector<TimedTextSample> samples) : samples_(std::move(samples)) {}

    // The next sample, or nothing once the queue is exhausted.
    std::optional<TimedTextSample> next();
    // The next sample's start without taking it.
    std::optional<double> peekStart();

private:
    std::vector<TimedTextSample> samples_;
    std::size_t index_ = 0;
    std::mutex mutex_;
};

} // namespace oskel
