/*
 * Maps AudioSet class display names to the identifiers used elsewhere, reads the classifier's
 * class-list CSV and sorts identifiers into voice, music or background. parseClassList reads each
 * row through nextField as an index, a MID and a display name, and requires the indices to run 0,
 * 1, 2 … in row order. identifier turns a display name into lower-case words joined by
 * underscores, consulting renamed first and plainIdentifier otherwise. group compares against the
 * voiceClasses and musicClasses tables, which hold identifiers in that form, so a display name
 * must pass through identifier before it can match.
 */
#include "Insights/SoundLabels.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace oskel::SoundLabels {

namespace {

// ASCII letters and digits only. Any other byte, including each byte of a multi-byte UTF-8
// character, acts as a word separator in plainIdentifier.
bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// AudioSet classes whose identifier here is the one the event names, advice and display-name tables use.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> renamed{{
    {"Bark", "dog_bark"},
    {"Bow-wow", "dog_bow_wow"},
    {"Giggle", "giggling"},
    {"Air conditioning", "air_conditioner"},
    {"Idling", "engine_idling"},
    {"Vehicle horn, car horn, honking", "car_horn"},
    {"Tick-tock", "clock_tick"},
    {"Clicking", "click"},
}};

// The AudioSet classes of the human voice. Not among them: a baby's cry or laughter and children shouting or
// playing (other people in the room), footsteps, hands, chewing and other body sounds, chatter and crowds.
constexpr std::array<std::string_view, 42> voiceClasses{"speech",
                                                        "male_speech_man_speaking",
                                                        "female_speech_woman_speaking",
                                                        "child_speech_kid_speaking",
                                                        "conversation",
                                                        "narration_monologue",
                                                        "babbling",
                                                        "speech_synthesizer",
                                                        "shout",
                                                        "bellow",
                                                        "whoop",
                                                        "yell",
                                                        "battle_cry",
                                                        "screaming",
                                                        "whispering",
                                                        "laughter",
                                                        "giggling",
                                                        "snicker",
                                                        "belly_laugh",
                                                        "chuckle_chortle",
                                                        "crying_sobbing",
                                                        "whimper",
                                                        "wail_moan",
                                                        "sigh",
                                                        "humming",
                                                        "groan",
                                                        "grunt",
                                                        "whistling",
                                                        "breathing",
                                                        "wheeze",
                                                        "snoring",
                                                        "gasp",
                                                        "pant",
                                                        "snort",
                                                        "cough",
                                                        "throat_clearing",
                                                        "sneeze",
                                                        "sniff",
                                                        "gargling",
                                                        "burping_eructation",
                                                        "hiccup",
                                                        "hubbub_speech_noise_speech_babble"};

// The AudioSet classes of music: singing, choirs and rapping, every instrument, genre and mood, and jingle
// bells; not bells, chimes or a tuning fork, which are heard about the house as much as in music.
constexpr std::array<std::string_view, 149> musicClasses{"singing",
                                                         "choir",
                                                         "yodeling",
                                                         "chant",
                                                         "mantra",
                                                         "male_singing",
                                                         "female_singing",
                                                         "child_singing",
                                                         "synthetic_singing",
                                                         "rapping",
                                                         "music",
                                                         "musical_instrument",
                                                         "plucked_string_instrument",
                                                         "guitar",
                                                         "electric_guitar",
                                                         "bass_guitar",
                                                         "acoustic_guitar",
                                                         "steel_guitar_slide_guitar",
                                                         "tapping_guitar_technique",
                                                         "strum",
                                                         "banjo",
                                                         "sitar",
                                                         "mandolin",
                                                         "zither",
                                                         "ukulele",
                                                         "keyboard_musical",
                                                         "piano",
                                                         "electric_piano",
                                                         "organ",
                                                         "electronic_organ",
                                                         "hammond_organ",
                                                         "synthesizer",
                                                         "sampler",
                                                         "harpsichord",
                                                         "percussion",
                                                         "drum_kit",
                                                         "drum_machine",
                                                         "drum",
                                                         "snare_drum",
                                                         "rimshot",
                                                         "drum_roll",
                                                         "bass_drum",
                                                         "timpani",
                                                         "tabla",
                                                         "cymbal",
                                                         "hi_hat",
                                                         "wood_block",
                                                         "tambourine",
                                                         "rattle_instrument",
                                                         "maraca",
                                                         "gong",
                                                         "tubular_bells",
                                                         "mallet_percussion",
                                                         "marimba_xylophone",
                                                         "glockenspiel",
                                                         "vibraphone",
                                                         "steelpan",
                                                         "orchestra",
                                                         "brass_instrument",
                                                         "french_horn",
                                                         "trumpet",
                                                         "trombone",
                                                         "bowed_string_instrument",
                                                         "string_section",
                                                         "violin_fiddle",
                                                         "pizzicato",
                                                         "cello",
                                                         "double_bass",
                                                         "wind_instrument_woodwind_instrument",
                                                         "flute",
                                                         "saxophone",
                                                         "clarinet",
                                                         "harp",
                                                         "jingle_bell",
                                                         "harmonica",
                                                         "accordion",
                                                         "bagpipes",
                                                         "didgeridoo",
                                                         "shofar",
                                                         "theremin",
                                                         "singing_bowl",
                                                         "scratching_performance_technique",
                                                         "pop_music",
                                                         "hip_hop_music",
                                                         "beatboxing",
                                                         "rock_music",
                                                         "heavy_metal",
                                                         "punk_rock",
                                                         "grunge",
                                                         "progressive_rock",
                                                         "rock_and_roll",
                                                         "psychedelic_rock",
                                                         "rhythm_and_blues",
                                                         "soul_music",
                                                         "reggae",
                                                         "country",
                                                         "swing_music",
                                                         "bluegrass",
                                                         "funk",
                                                         "folk_music",
                                                         "middle_eastern_music",
                                                         "jazz",
                                                         "disco",
                                                         "classical_music",
                                                         "opera",
                                                         "electronic_music",
                                                         "house_music",
                                                         "techno",
                                                         "dubstep",
                                                         "drum_and_bass",
                                                         "electronica",
                                                         "electronic_dance_music",
                                                         "ambient_music",
                                                         "trance_music",
                                                         "music_of_latin_america",
                                                         "salsa_music",
                                                         "flamenco",
                                                         "blues",
                                                         "music_for_children",
                                                         "new_age_music",
                                                         "vocal_music",
                                                         "a_capella",
                                                         "music_of_africa",
                                                         "afrobeat",
                                                         "christian_music",
                                                         "gospel_music",
                                                         "music_of_asia",
                                                         "carnatic_music",
                                                         "music_of_bollywood",
                                                         "ska",
                                                         "traditional_music",
                                                         "independent_music",
                                                         "song",
                                                         "background_music",
                                                         "theme_music",
                                                         "jingle_music",
                                                         "soundtrack_music",
                                                         "lullaby",
                                                         "video_game_music",
                                                         "christmas_music",
                                                         "dance_music",
                                                         "wedding_music",
                                                         "happy_music",
                                                         "funny_music",
                                                         "sad_music",
                                                         "tender_music",
                                                         "exciting_music",
                                                         "angry_music",
                                                         "scary_music"};

// One CSV field starting at `pos`; moves `pos` past the field and its separator.
std::string nextField(std::string_view line, std::size_t& pos) {
    std::string out;
    // A quoted field may hold commas and turns a doubled quote into one quote. For example,
    // "Vehicle horn, car horn, honking" yields that text without its quotes. A quote in the middle
    // of an unquoted field is kept as a plain character.
    if (pos < line.size() && line[pos] == '"') {
        ++pos;
        while (true) {
            // The line ends before the closing quote; a quoted field can't span lines, since
            // parseClassList splits lines before calling this.
            if (pos >= line.size()) throw SoundClassifierError("Unterminated quoted field in the class list");
            const char c = line[pos++];
            if (c == '"') {
                // Two quotes in a row inside a quoted field stand for one literal quote; a single
                // quote closes the field.
                if (pos < line.size() && line[pos] == '"') {
                    out += '"';
                    ++pos;
                } else {
                    break;
                }
            } else {
                out += c;
            }
        }
    } else {
        // An unquoted field runs up to the next comma or the end of the line and may be empty.
        while (pos < line.size() && line[pos] != ',')
            out += line[pos++];
    }
    if (pos < line.size()) {
        // Only a quoted field can get here with something other than a comma after it, as in "a"b,
        // which is rejected.
        if (line[pos] != ',') throw SoundClassifierError("Malformed field in the class list");
        // A comma at the very end leaves pos equal to the line's size, so the next call returns an
        // empty field rather than reporting that no field follows.
        ++pos;
    } else {
        // pos past the end is the signal callers test for "this was the last field". Example:
        // "0,/m/x,Speech" has 13 characters; the three calls leave pos at 2, 7 and then 14.
        pos = line.size() + 1; // no further field
    }
    return out;
}

} // namespace

// Lower-cases ASCII letters and replaces each run of other characters between words with a single
// underscore. Leading and trailing separators leave no underscore. For example, "Vehicle horn, car
// horn" gives "vehicle_horn_car_horn". Non-ASCII letters are dropped as separators, so "Café"
// gives "caf", and a name with no letters or digits gives an empty string.
std::string plainIdentifier(std::string_view displayName) {
    std::string out;
    bool pendingBreak = false;
    for (const char c : displayName) {
        // The apostrophe is dropped without starting a new word, so "Dentist's drill" gives
        // "dentists_drill".
        if (c == '\'') continue; // "dentist's" stays one word
        if (!isWordCharacter(c)) {
            // A separator seen before any word has been written leaves no underscore behind;
            // several separators in a row still give only one.
            pendingBreak = !out.empty();
            continue;
        }
        if (pendingBreak) out += '_';
        pendingBreak = false;
        // Only A–Z are lowered; digits and lower-case letters pass through unchanged.
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// The renamed table is matched exactly and case-sensitively on the whole display name and wins
// over plainIdentifier. For example, "Bark" gives "dog_bark" instead of "bark". Any other name
// goes through plainIdentifier.
std::string identifier(std::string_view displayName) {
    for (const auto& [name, id] : renamed)
        if (name == displayName) return std::string(id);
    return plainIdentifier(displayName);
}

// Returns the display names in index order, so entry i is the name of class i.
std::vector<std::string> parseClassList(std::string_view csv) {
    std::vector<std::string> names;
    bool header = true;
    std::size_t start = 0;
    // Each row ends at a newline. A final row without a newline is still read, and an empty input
    // yields no rows and fails at the end.
    while (start < csv.size()) {
        std::size_t end = csv.find('\n', start);
        if (end == std::string_view::npos) end = csv.size();
        std::string_view line = csv.substr(start, end - start);
        start = end + 1;
        // Strips the carriage return of CRLF line ends before any field is read, so it can't end
        // up in the last field.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines are skipped; they neither count as the header nor advance the expected
        // index.
        if (line.empty()) continue;
        if (header) {
            header = false;
            // Only the first non-blank line can be a header, and only when it starts with "index".
            // Otherwise that line is read as the row of class 0.
            if (line.substr(0, 5) == "index") continue;
        }
        std::size_t pos = 0;
        const std::string index = nextField(line, pos);
        // pos past the end after the first field means the row had just one field, for example
        // "5".
        if (pos > line.size()) throw SoundClassifierError("Class list row without a name");
        // The MID field is read only to move past it; its text is not checked.
        nextField(line, pos); // the AudioSet MID
        if (pos > line.size()) throw SoundClassifierError("Class list row without a name");
        std::string name = nextField(line, pos);
        // After the name, pos still within the line means another comma followed, so a row must
        // have exactly three fields.
        if (pos <= line.size()) throw SoundClassifierError("Class list row with extra fields");
        std::size_t value = 0;
        // The whole index field must be a decimal number; from_chars rejects an empty field, a
        // sign or surrounding spaces. The number must equal the count of names read so far, so
        // rows 0, 1, 3 fail at the third row.
        const auto [ptr, ec] = std::from_chars(index.data(), index.data() + index.size(), value);
        if (ec != std::errc() || ptr != index.data() + index.size() || value != names.size())
            throw SoundClassifierError("Class list indices are not in order");
        // A quoted empty name ("") is rejected here as well as an unquoted one.
        if (name.empty()) throw SoundClassifierError("Class list row with an empty name");
        names.push_back(std::move(name));
    }
    // A file holding only a header or blank lines is an error, so callers always get at least one
    // name.
    if (names.empty()) throw SoundClassifierError("The class list is empty");
    return names;
}

// Exact, case-sensitive lookup of an identifier in identifier's form, so "Speech" is background
// while "speech" is voice. Voice is checked before music, and a label in neither table is
// background.
SoundGroup group(std::string_view identifier) {
    auto holds = [&](const auto& table) {
        return std::find(table.begin(), table.end(), identifier) != table.end();
    };
    if (holds(voiceClasses)) return SoundGroup::voice;
    if (holds(musicClasses)) return SoundGroup::music;
    return SoundGroup::background;
}

} // namespace oskel::SoundLabels
