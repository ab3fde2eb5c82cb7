#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

// A failure of the sound classifier itself (its files missing or unreadable, its network failing), with a
// text a developer can act on. Passed through unchanged by the sound labeler.
class SoundClassifierError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The classifier's label identifiers. It was trained on AudioSet, whose classes have display names such
// as "Narration, monologue"; the rest of the application speaks in identifiers such as
// "narration_monologue".
namespace SoundLabels {

// The display name lower-cased, apostrophes dropped, and the runs of letters and digits joined by "_":
// "Wind noise (microphone)" → "wind_noise_microphone", "Bow-wow" → "bow_wow".
std::string plainIdentifier(std::string_view displayName);

// plainIdentifier, except for the few classes whose identifier elsewhere in the application differs
// ("Bark" → "dog_bark", "Air conditioning" → "air_conditioner", "Idling" → "engine_idling", …).
std::string identifier(std::string_view displayName);

// The display names of a class list in CSV form ("index,mid,display_name" with a header row, names in
// double quotes where they hold commas), in index order. Throws SoundClassifierError when the text is not
// such a list or its indices do not run 0, 1, 2, ….
std::vector<std::string> parseClassList(std::string_view csv);

enum class SoundGroup { background, voice, music };

// What an AudioSet class identifier names: the human voice (speaking, singing aside, laughing, crying,
// breathing, coughing, humming, whistling … of anyone but a baby or children at play), music (instruments,
// genres, singing and choirs), or anything else, a possible background sound. Every class was assigned once
// by hand; identifiers that are not AudioSet classes are background.
SoundGroup group(std::string_view identifier);

} // namespace SoundLabels
} // namespace oskel
