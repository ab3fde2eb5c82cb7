#pragma once

#include <map>
#include <string>

namespace oskel {

// One window of the sound classifier: its time span in seconds of the recording and the labels it is at
// least 20 % sure of (label identifier → confidence 0…1). The map may be empty.
struct SoundWindow {
    double start = 0;
    double end = 0;
    std::map<std::string, double> labels;

    bool operator==(const SoundWindow&) const = default;
};

} // namespace oskel
