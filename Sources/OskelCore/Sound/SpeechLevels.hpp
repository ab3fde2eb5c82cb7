#pragma once

namespace oskel {

// How loud a recording's speech is and how loud the background between it is, in dBFS.
struct SpeechLevels {
    float speechDB = -30;
    float floorDB = -70;

    // Used wherever a recording has not been measured.
    static constexpr SpeechLevels unknown() { return {-30, -70}; }

    bool operator==(const SpeechLevels&) const = default;
};

} // namespace oskel
