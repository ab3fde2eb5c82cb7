/*
 * Gives the display titles, engine fallback and loudness targets for the settings enums, defines
 * the three presets, and reads and writes settings and Recent entries as JSON. Writing goes toJson
 * then dump; reading goes parseJson then fromJson, with DecodingError as the one failure type
 * callers see. Settings are read forgivingly, field by field, and end with sanitize, while a
 * session requires every key. decodeList lets one bad entry fail the whole list; decodeEach drops
 * it and counts it.
 */
#include "Sound/SoundSettings.hpp"

#include "Values/Base64.hpp"
#include "Values/ByteText.hpp"
#include "Values/DecodingError.hpp"

#include <algorithm>
#include <cmath>

namespace oskel {

using nlohmann::json;
using nlohmann::ordered_json;

std::string_view title(CleanupEngine engine) {
    switch (engine) {
    case CleanupEngine::clean: return "Vantor Clean";
    case CleanupEngine::pro: return "Vantor Pro";
    case CleanupEngine::apple: return "WebRTC Noise Suppression";
    }
    // Reached only for a value outside the named cases, for instance one cast from an integer,
    // since each case returns.
    return "";
}

CleanupEngine engineThatRuns(CleanupEngine wanted, bool proInstalled, bool voiceIsolationAvailable) {
    CleanupEngine engine = wanted;
    // The order matters: a wanted apple engine falls to pro first and then, if pro is not
    // installed either, to clean, so one call can go from apple to clean.
    if (engine == CleanupEngine::apple && !voiceIsolationAvailable) engine = CleanupEngine::pro;
    if (engine == CleanupEngine::pro && !proInstalled) engine = CleanupEngine::clean;
    return engine;
}

std::string substitutionNote(CleanupEngine wanted, CleanupEngine runs) {
    // An empty string means nothing to say, so callers can test empty() instead of comparing
    // engines again.
    if (wanted == runs) return {};
    return std::string(title(wanted)) + " isn't installed on this computer, so " + std::string(title(runs)) +
           " runs with these settings.";
}

std::string_view title(OutputLoudness output) {
    switch (output) {
    case OutputLoudness::original: return "Keep original level";
    case OutputLoudness::social: return "YouTube & social video \u00B7 \u221214 LUFS";
    case OutputLoudness::podcast: return "Podcast \u00B7 \u221216 LUFS";
    case OutputLoudness::mono: return "Mono voice \u00B7 \u221219 LUFS";
    case OutputLoudness::broadcast: return "TV & broadcast \u00B7 \u221223 LUFS";
    }
    return "";
}

// These figures are the ones shown in the titles above, so a title and its target agree.
std::optional<double> target(OutputLoudness output) {
    switch (output) {
    case OutputLoudness::original: return std::nullopt;
    case OutputLoudness::social: return -14.0;
    case OutputLoudness::podcast: return -16.0;
    case OutputLoudness::mono: return -19.0;
    case OutputLoudness::broadcast: return -23.0;
    }
    return std::nullopt;
}

const SoundSettings SoundSettings::natural{};
// Positional order follows the members: noise, echo, clarity, level, sibilance, warmth,
// removeRumble, output, engine, pauses; so studio has noise 85 and pauses 0.
const SoundSettings SoundSettings::studio{85, 35, 40, 55, 35, 15, true, OutputLoudness::original, CleanupEngine::pro, 0};
const SoundSettings SoundSettings::light{30, 0, 10, 15, 10, 0, true, OutputLoudness::original, CleanupEngine::clean, 0};

std::optional<SoundSettings> SoundSettings::preset(std::string_view name) {
    if (name == "Natural") return natural;
    if (name == "Studio") return studio;
    if (name == "Light touch") return light;
    return std::nullopt;
}

std::string_view SoundSettings::presetName() const {
    // Compares all ten fields with the defaulted ==, so any single change, or a NaN percent that
    // equals nothing, gives "Custom".
    if (*this == natural) return "Natural";
    if (*this == studio) return "Studio";
    if (*this == light) return "Light touch";
    return "Custom";
}

void SoundSettings::sanitize() {
    // removeRumble, output and engine are not percents and are left as they are.
    for (double* p : {&noise, &echo, &clarity, &level, &sibilance, &warmth, &pauses}) {
        // The finiteness test comes first, so +infinity becomes 0, not 100; e.g. −5 → 0, 150 →
        // 100, 42.5 stays.
        if (!std::isfinite(*p) || *p < 0) *p = 0;
        else if (*p >= 100) *p = 100;
    }
}

// E.g. 65 → 0.65f, 250 → 1, NaN or +infinity → 0.
float SoundSettings::amount(double percent) {
    if (!std::isfinite(percent) || percent < 0) return 0;
    return static_cast<float>(std::min(percent, 100.0) / 100.0);
}

namespace {

// Whole values are written without a fraction ("65", not "65.0"), as stored files have them.
ordered_json number(double value) {
    // Below 9e15 every double is exactly an integer-valued number that fits an int64, so the cast
    // loses nothing.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15)
        return static_cast<std::int64_t>(value);
    return value;
}

const json* optionalKey(const json& object, const char* key) {
    auto it = object.find(key);
    // A key present with null counts as absent, so the caller's fallback applies.
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// A value of the wrong kind is dropped on its own: the field keeps its default, the others are read.
double readNumber(const json& object, const char* key, double fallback) {
    const json* value = optionalKey(object, key);
    // Any JSON number, integer or float, is read as a double; a string such as "65" keeps the
    // fallback.
    if (!value || !value->is_number()) return fallback;
    return value->get<double>();
}

void requireObject(const json& value, const char* what) {
    if (!value.is_object()) throw DecodingError::typeMismatch(what, "an object");
}

const json& requiredKey(const json& object, const char* key) {
    auto it = object.find(key);
    // A key present with null passes here; the type checks that follow reject it.
    if (it == object.end()) throw DecodingError::keyNotFound(key);
    return *it;
}

} // namespace

ordered_json SoundSettings::toJson() const {
    // JSON has no NaN or infinity, and null would read back as the "Natural" value: a non-finite percent
    // is written as sanitize() makes it.
    SoundSettings s = *this;
    s.sanitize();
    // A finite value is written as it is, even out of range (150 stays 150); only a non-finite one
    // takes its sanitized value, 0.
    const auto written = [](double value, double sanitized) {
        return number(std::isfinite(value) ? value : sanitized);
    };
    ordered_json out = ordered_json::object();
    out["noise"] = written(noise, s.noise);
    out["echo"] = written(echo, s.echo);
    out["clarity"] = written(clarity, s.clarity);
    out["level"] = written(level, s.level);
    out["sibilance"] = written(sibilance, s.sibilance);
    out["warmth"] = written(warmth, s.warmth);
    out["removeRumble"] = removeRumble;
    // Written as the raw string from the RawValues table, the text fromJson reads back.
    out["output"] = rawValue(output);
    out["engine"] = rawValue(engine);
    out["pauses"] = written(pauses, s.pauses);
    return out;
}

SoundSettings SoundSettings::fromJson(const json& object) {
    requireObject(object, "settings");
    // Starts from the defaults, the Natural preset, which readNumber uses as fallbacks.
    SoundSettings s;
    s.noise = readNumber(object, "noise", s.noise);
    s.echo = readNumber(object, "echo", s.echo);
    s.clarity = readNumber(object, "clarity", s.clarity);
    s.level = readNumber(object, "level", s.level);
    s.sibilance = readNumber(object, "sibilance", s.sibilance);
    s.warmth = readNumber(object, "warmth", s.warmth);
    if (const json* v = optionalKey(object, "removeRumble"); v && v->is_boolean())
        s.removeRumble = v->get<bool>();
    if (const json* v = optionalKey(object, "output"); v && v->is_string())
        s.output = fromRaw<OutputLoudness>(v->get<std::string>()).value_or(s.output);
    if (const json* v = optionalKey(object, "engine"); v && v->is_string()) {
        // Older names of the Pro engine still read as Pro; anything unknown is Clean.
        auto raw = v->get<std::string>();
        // Read by hand rather than through fromRaw, so the old names map to pro and unknown text
        // to clean; a missing or non-string key also leaves clean.
        if (raw == "pro" || raw == "studio" || raw == "max") s.engine = CleanupEngine::pro;
        else if (raw == "apple") s.engine = CleanupEngine::apple;
        else s.engine = CleanupEngine::clean;
    }
    s.pauses = readNumber(object, "pauses", s.pauses);
    // Sanitizing last keeps stored out-of-range percents, such as 150, from reaching callers as
    // anything but 100.
    s.sanitize();
    return s;
}

std::string SoundSettings::encode() const { return toJson().dump(); }

SoundSettings SoundSettings::decode(std::string_view text) { return fromJson(parseJson(text)); }

SavedSession SavedSession::make(std::vector<std::uint8_t> bookmark, std::string name, SoundSettings settings) {
    return {Uuid::random(), std::move(bookmark), std::move(name), Date::now(), std::move(settings)};
}

ordered_json SavedSession::toJson() const {
    ordered_json out = ordered_json::object();
    out["id"] = id.string();
    // The bytes travel as a Base64 string; fromJson throws dataCorrupted if it no longer decodes.
    out["bookmark"] = base64::encode(bookmark);
    bytetext::put(out, "name", name); // a file name need not be UTF-8
    // Stored as a plain number of seconds; fromJson accepts any JSON number there.
    out["modified"] = modified.secondsSinceReferenceDate;
    out["settings"] = settings.toJson();
    return out;
}

SavedSession SavedSession::fromJson(const json& object) {
    requireObject(object, "session");
    SavedSession s;
    // The key must exist, be a string and parse as a UUID; each failure throws its own
    // DecodingError.
    const json& id = requiredKey(object, "id");
    if (!id.is_string()) throw DecodingError::typeMismatch("id", "a string");
    auto uuid = Uuid::parse(id.get<std::string>());
    if (!uuid) throw DecodingError::dataCorrupted("id", "Attempted to decode UUID from invalid UUID string.");
    s.id = *uuid;

    const json& bookmark = requiredKey(object, "bookmark");
    if (!bookmark.is_string()) throw DecodingError::typeMismatch("bookmark", "a string");
    auto bytes = base64::decode(bookmark.get<std::string>());
    if (!bytes) throw DecodingError::dataCorrupted("bookmark", "Encountered Data is not valid Base64.");
    s.bookmark = std::move(*bytes);

    // Read through bytetext, the counterpart of put in toJson.
    s.name = bytetext::get(object, "name");

    const json& modified = requiredKey(object, "modified");
    if (!modified.is_number()) throw DecodingError::typeMismatch("modified", "a number");
    s.modified = Date{modified.get<double>()};

    // Throws only if the key is missing or not an object; bad fields inside fall back as fromJson
    // allows.
    s.settings = SoundSettings::fromJson(requiredKey(object, "settings"));
    return s;
}

std::string SavedSession::encode() const { return toJson().dump(); }

SavedSession SavedSession::decode(std::string_view text) { return fromJson(parseJson(text)); }

std::string SavedSession::encodeList(std::span<const SavedSession> sessions) {
    ordered_json list = ordered_json::array();
    for (const auto& session : sessions)
        list.push_back(session.toJson());
    // dump() with no indent gives the compact single-line form.
    return list.dump();
}

std::vector<SavedSession> SavedSession::decodeList(std::string_view text) {
    const json list = parseJson(text);
    // Any entry that fails to decode throws out of the loop, so nothing is returned for the list.
    if (!list.is_array()) throw DecodingError::typeMismatch("sessions", "an array");
    std::vector<SavedSession> out;
    out.reserve(list.size());
    for (const auto& item : list)
        out.push_back(fromJson(item));
    return out;
}

std::vector<SavedSession> SavedSession::decodeEach(std::string_view text, std::size_t& skipped) {
    const json list = parseJson(text);
    if (!list.is_array()) throw DecodingError::typeMismatch("sessions", "an array");
    std::vector<SavedSession> out;
    out.reserve(list.size());
    // Reset only after the array check, so when that check throws, `skipped` keeps the caller's
    // value.
    skipped = 0;
    for (const auto& item : list) {
        try {
            out.push_back(fromJson(item));
        } catch (const DecodingError&) {
            ++skipped;
        }
    }
    return out;
}

// Turns every nlohmann failure into DecodingError, so callers catch a single type.
json parseJson(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::parse_error&) {
        throw DecodingError(DecodingError::Kind::invalidJSON, "The given data was not valid JSON.");
    } catch (const json::exception&) {
        // e.g. a number beyond the range of a 64-bit float
        throw DecodingError(DecodingError::Kind::dataCorrupted, "A number in it can't be represented.");
    }
}

} // namespace oskel
