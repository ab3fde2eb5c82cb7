/*
 * Turns the AudioSet class-list CSV into the ordered list of display names, and maps a display
 * name to the identifier the label tables use. parseClassList splits the text into lines, skips a
 * leading header row that begins with "index", and reads each row's three fields through
 * nextField, which also handles quoted fields with doubled quotes. It requires the indices to
 * count up from 0 with no gaps. identifier looks in the fixed renamed table first and otherwise
 * falls back to plainIdentifier, which lowercases ASCII letters and joins runs of letters and
 * digits with single underscores.
 */
#include "SoundLabels.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace oskel::SoundLabels {

namespace {

// Only ASCII counts, so every byte of a multibyte UTF-8 character breaks a word just as
// punctuation does.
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

// One CSV field starting at `pos`; moves `pos` past the field and its separator.
std::string nextField(std::string_view line, std::size_t& pos) {
    std::string out;
    if (pos < line.size() && line[pos] == '"') {
        ++pos;
        while (true) {
            if (pos >= line.size()) throw SoundClassifierError("Unterminated quoted field in the class list");
            const char c = line[pos++];
            if (c == '"') {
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
        while (pos < line.size() && line[pos] != ',')
            out += line[pos++];
    }
    // After a field, pos sits on a comma, at the end, or (after a closing quote) on some other
    // character; the last case throws, e.g. "\"a\"b".
    if (pos < line.size()) {
        if (line[pos] != ',') throw SoundClassifierError("Malformed field in the class list");
        ++pos;
    } else {
        // pos past the end tells the caller the line ended with this field; a trailing comma
        // leaves pos == size, so the caller still reads one more, empty field.
        pos = line.size() + 1; // no further field
    }
    return out;
}

} // namespace

std::string plainIdentifier(std::string_view displayName) {
    std::string out;
    bool pendingBreak = false;
    for (const char c : displayName) {
        // The apostrophe is skipped without marking a break.
        if (c == '\'') continue; // "dentist's" stays one word
        if (!isWordCharacter(c)) {
            // A break is only marked once output has started, and the underscore is written only
            // before the next kept character, so separators at either end vanish: "Vehicle horn,
            // car horn" gives "vehicle_horn_car_horn".
            pendingBreak = !out.empty();
            continue;
        }
        if (pendingBreak) out += '_';
        pendingBreak = false;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

std::string identifier(std::string_view displayName) {
    for (const auto& [name, id] : renamed)
        if (name == displayName) return std::string(id);
    return plainIdentifier(displayName);
}

std::vector<std::string> parseClassList(std::string_view csv) {
    std::vector<std::string> names;
    bool header = true;
    std::size_t start = 0;
    while (start < csv.size()) {
        std::size_t end = csv.find('\n', start);
        if (end == std::string_view::npos) end = csv.size();
        std::string_view line = csv.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (header) {
            header = false;
            // Only the first non-empty line may be a header; a later row starting with "index"
            // fails the index check.
            if (line.substr(0, 5) == "index") continue;
        }
        std::size_t pos = 0;
        const std::string index = nextField(line, pos);
        // pos past the end here means the row held only the index field.
        if (pos > line.size()) throw SoundClassifierError("Class list row without a name");
        nextField(line, pos); // the AudioSet MID
        if (pos > line.size()) throw SoundClassifierError("Class list row without a name");
        std::string name = nextField(line, pos);
        // pos not past the end means a comma followed the name.
        if (pos <= line.size()) throw SoundClassifierError("Class list row with extra fields");
        std::size_t value = 0;
        const auto [ptr, ec] = std::from_chars(index.data(), index.data() + index.size(), value);
        // The index must be plain digits equal to the count so far (0, 1, 2, …); a gap, a
        // duplicate, a sign or a trailing space throws.
        if (ec != std::errc() || ptr != index.data() + index.size() || value != names.size())
            throw SoundClassifierError("Class list indices are not in order");
        if (name.empty()) throw SoundClassifierError("Class list row with an empty name");
        names.push_back(std::move(name));
    }
    // Empty input or a header alone throws here.
    if (names.empty()) throw SoundClassifierError("The class list is empty");
    return names;
}

} // namespace oskel::SoundLabels
