#include "Model/PlaybackPorts.hpp"

namespace oskel {

void LivePlayerPort::load(Samples dry, Samples wet, const SpeechLevels& levels) {
    player_.load(std::move(dry), std::move(wet), levels);
}

} // namespace oskel
