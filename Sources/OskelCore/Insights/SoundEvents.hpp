#pragma once

// What the Sounds tab shows about a recording's background: labelled stretches, seconds per label and
// how much of it has music, drawn from the sound classifier's overlapping windows.

#include "Insights/SoundWindow.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

// One stretch of a background sound.
struct SoundEvent {
    std::string label; // classifier label identifier, e.g. "dog_bark"
    double start = 0;  // seconds from the start of the recording
    double end = 0;    // seconds; never before start

    // label + "-" + start in whole milliseconds: "door-12480" for a door at 12.4804 s.
    std::string id() const;
    std::string name() const;

    bool operator==(const SoundEvent&) const = default;
};

struct SoundEvents {
    struct LabelSeconds {
        std::string label;
        double seconds = 0;

        bool operator==(const LabelSeconds&) const = default;
    };

    // Least confidence for a label to count in a window.
    static constexpr double sureEnough = 0.5;
    // Least total seconds for a label to be listed.
    static constexpr double minimumSeconds = 1;
    // Voice sounds, never listed as background; nor are the other voice classes (male speech, humming …).
    static constexpr std::array<std::string_view, 17> speechLabels{"speech",
                                                                   "conversation",
                                                                   "narration_monologue",
                                                                   "narration",
                                                                   "babbling",
                                                                   "whispering",
                                                                   "shout",
                                                                   "yell",
                                                                   "laughter",
                                                                   "giggling",
                                                                   "chuckle_chortle",
                                                                   "breathing",
                                                                   "sigh",
                                                                   "cough",
                                                                   "sneeze",
                                                                   "throat_clearing",
                                                                   "silence"};

    std::vector<SoundEvent> events;    // by start, then label
    std::vector<LabelSeconds> summary; // most seconds first, equal seconds by label
    double musicShare = 0;             // 0...1
    double musicSeconds = 0;

    SoundEvents() = default;
    // Windows in any order; duration is the recording's length in seconds. Windows with a start or end
    // that is not finite say nothing about a time and are left out. A label's stretch starts and ends
    // where its sound does in the windows that give its extent, elsewhere with the window.
    SoundEvents(std::span<const SoundWindow> windows, double duration);

    bool hasMusic() const { return musicSeconds >= 10 || musicShare >= 0.2; }

    // "music", "singing", "music_...", "..._music" and every other music class (choirs, instruments, genres).
    static bool isMusicLike(std::string_view label);
    // The display name of a classifier label: a fixed name for the common background sounds, else the
    // label's pieces between underscores joined by spaces with the first character upper-cased.
    static std::string name(std::string_view label);

    // Equal when the events, the music share and the order of the summary's labels agree; the summary's
    // seconds and musicSeconds are not compared.
    bool operator==(const SoundEvents& other) const;
};

} // namespace oskel
