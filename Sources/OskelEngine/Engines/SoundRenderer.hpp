#pragma once

// The shaping chain that turns an engine's output into the sound heard and exported.

#include "Files/CleanedAudio.hpp"
#include "Sound/SoundSettings.hpp"
#include "Values/ClosedRange.hpp"

#include <optional>
#include <stop_token>
#include <vector>

namespace oskel {

// Turns a cleanup's original and engine output into the sound the user hears and exports, at 48 kHz, by the
// shaping chain in its fixed order: strength mix, room-echo reduction, voice enhancer (configured from levels
// measured after the room reduction), quieter pauses, loudness normalisation. Without a loudness target the
// last step gives the speech the level it had before the enhancer through the enhancer's gate, leaving the
// background between it no louder than the mix left it (the look-ahead limiter keeping the speech under the
// enhancer's ceiling where needed).
namespace SoundRenderer {

inline constexpr int sampleRate = 48'000;

// As long as the shorter of dry and wet; the strength mix is taken through boundedSample, so every output
// sample is finite. Speech ranges (seconds) come from the transcript when there is one; without them, or
// with none (a transcript without words), quieter pauses finds speech in the engine output. Throws
// Cancelled (checked inside the room reducer, every second of the enhancer run and inside the loudness
// step) and the room reducer's EngineError. When the loudness step (normalisation, or the limiter that holds
// the original level under the ceiling) makes the result in an array of its own, the array it was made from
// is handed to `spare` (same length) rather than freed, for a caller that needs one more array of that
// length: fresh memory of an hour's size is slow to make ready.
std::vector<float> render(const CleanedAudio& audio, const SoundSettings& settings,
                          const std::optional<std::vector<ClosedRange>>& speech = std::nullopt,
                          std::stop_token stop = {}, std::vector<float>* spare = nullptr);

// The quieter-pauses amount of a setting: 0 for an infinite one, else min(pauses, 100) / 100 as a float.
double pauseAmount(double pauses);

} // namespace SoundRenderer

} // namespace oskel
