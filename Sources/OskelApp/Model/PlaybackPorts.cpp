#include "Model/PlaybackPorts.hpp"

namespace oskel {

void LivePlayerPort::load(Samples dry, Samples wet, const SpeechLevels& levels, float dryGain) {
    player_.load(std::move(dry), std::move(wet), levels, dryGain);
}

} // namespace oskel
