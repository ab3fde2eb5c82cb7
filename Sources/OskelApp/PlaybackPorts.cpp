#include "PlaybackPorts.hpp"

namespace oskel {

void LivePlayerPort::load(Samples dry, Samples wet, const SpeechLevels& levels) {
    // The player still keeps copies of its own.
    player_.load(dry ? *dry : std::vector<float>{}, wet ? *wet : std::vector<float>{}, levels);
}

} // namespace oskel
