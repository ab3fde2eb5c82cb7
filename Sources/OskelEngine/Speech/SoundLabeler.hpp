#pragma once

#include "Insights/SoundLabels.hpp"
#include "Insights/SoundWindow.hpp"
#include "Speech/SoundClassifier.hpp"

#include <span>
#include <stop_token>
#include <vector>

namespace oskel {

// Names the background sounds of a recording: the classifier's windows (0.975 s every 0.4875 s), each
// with the labels it is at least 20 % sure of. Draws no conclusions itself; SoundEvents does. The
// classifier's scores are placed by the sound itself: a passing background sound stays only in windows
// that hold some sound standing out from the recording's quiet level, with its extent there; hiss and hum
// scores are averaged over ten seconds, other steady sounds' steadied over two, and the steady hum and noise
// that SteadyBackground measures in the pauses are added under its labels ("mains_hum", "white_noise",
// "pink_noise", "noise", "mechanical_fan").
namespace SoundLabeler {

// samples: the recording, mono 48 kHz. Returns the windows in time order. Blocks the calling thread for
// the whole analysis; a stop throws Cancelled before the next window. Throws SoundClassifierError when the
// classifier cannot be found, loaded or run; no windows are returned then. The shipped classifier hears each
// window with 0.5 s of sound on each side.
std::vector<SoundWindow> windows(std::span<const float> samples, const std::stop_token& stop = {});

// The same with a given classifier. Each window is given to it with the sound around it when the
// classifier takes more than a window, centred on the window and moved inside the recording where the
// recording allows; sound outside the recording counts as silence.
std::vector<SoundWindow> windows(std::span<const float> samples, soundclass::Classifier& classifier,
                                 const std::stop_token& stop = {});

} // namespace SoundLabeler
} // namespace oskel
