#pragma once

// How a recording is cleaned and shaped: the engine, the loudness target, the settings with their presets,
// and the Recent list's entries that keep them.

#include "Values/Date.hpp"
#include "Values/RawValue.hpp"
#include "Values/Uuid.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

// Which engine removes the noise. The raw value is also the engine's tag in cache identities.
enum class CleanupEngine { clean, pro, apple };

template <> struct RawValues<CleanupEngine> {
    static constexpr std::array<std::pair<CleanupEngine, std::string_view>, 3> cases{{
        {CleanupEngine::clean, "clean"},
        {CleanupEngine::pro, "pro"},
        {CleanupEngine::apple, "apple"},
    }};
};

std::string_view title(CleanupEngine engine);

// The engine that cleans when settings ask for `wanted` on this computer: WebRTC's where it can't be made
// falls back to Pro, and Pro without its model to Clean. The settings keep naming `wanted`, so Studio stays
// Studio; the window and `vantor clean` both go by this.
CleanupEngine engineThatRuns(CleanupEngine wanted, bool proInstalled, bool voiceIsolationAvailable);
// The sentence that says settings asking for `wanted` run on `runs` in its place (the engine row's and the
// Batch page's); empty when they are the same engine.
std::string substitutionNote(CleanupEngine wanted, CleanupEngine runs);

// The integrated-loudness target of the shaped sound.
enum class OutputLoudness { original, social, podcast, mono, broadcast };

template <> struct RawValues<OutputLoudness> {
    static constexpr std::array<std::pair<OutputLoudness, std::string_view>, 5> cases{{
        {OutputLoudness::original, "original"},
        {OutputLoudness::social, "social"},
        {OutputLoudness::podcast, "podcast"},
        {OutputLoudness::mono, "mono"},
        {OutputLoudness::broadcast, "broadcast"},
    }};
};

std::string_view title(OutputLoudness output);
// Target in LUFS; nothing for `original` (loudness left as it is).
std::optional<double> target(OutputLoudness output);

// How a recording is cleaned and shaped. Percents run 0...100. The default is the "Natural" preset.
struct SoundSettings {
    double noise = 65;     // cleanup strength: share of engine output mixed in
    double echo = 0;       // room-echo reduction
    double clarity = 25;   // voice enhancer
    double level = 35;     // voice enhancer
    double sibilance = 20; // de-esser
    double warmth = 10;    // low shelf
    bool removeRumble = true;
    OutputLoudness output = OutputLoudness::original;
    CleanupEngine engine = CleanupEngine::clean;
    double pauses = 0; // lowering of the background between sentences

    static const SoundSettings natural;
    static const SoundSettings studio;
    static const SoundSettings light;
    static constexpr std::array<std::string_view, 4> styleNames{"Natural", "Studio", "Light touch", "Custom"};

    // Exact names only ("Natural", "Studio", "Light touch"); "Custom" and anything else give nothing.
    static std::optional<SoundSettings> preset(std::string_view name);
    // "Natural", "Studio", "Light touch", or "Custom" for any other combination.
    std::string_view presetName() const;

    // Clamps every percent into 0...100; non-finite values become 0.
    void sanitize();
    // A percent as a fraction 0...1.
    static float amount(double percent);

    bool operator==(const SoundSettings&) const = default;

    nlohmann::ordered_json toJson() const;
    // Each field on its own: one missing, of the wrong kind or naming no output keeps its default while the
    // others are read. Throws DecodingError only for a value that is not an object.
    static SoundSettings fromJson(const nlohmann::json& json);
    std::string encode() const;
    static SoundSettings decode(std::string_view text);
};

// One entry of the Recent list.
struct SavedSession {
    Uuid id;
    std::vector<std::uint8_t> bookmark; // finds the recording's file again
    std::string name;                   // shown in the Recent list
    Date modified;
    SoundSettings settings;

    // A new entry with a fresh id, made now.
    static SavedSession make(std::vector<std::uint8_t> bookmark, std::string name, SoundSettings settings);

    bool operator==(const SavedSession&) const = default;

    // A name that is not UTF-8 is kept exactly beside its readable text ("nameBytes", see ByteText.hpp).
    nlohmann::ordered_json toJson() const;
    // All five keys are required; throws DecodingError.
    static SavedSession fromJson(const nlohmann::json& json);
    std::string encode() const;
    static SavedSession decode(std::string_view text);

    // The Recent file: one compact JSON array, in list order; writing never fails. Decoding takes the whole
    // array or nothing (throws DecodingError for anything but an array of complete entries).
    static std::string encodeList(std::span<const SavedSession> sessions);
    static std::vector<SavedSession> decodeList(std::string_view text);
    // The Recent file as it is read back: entry by entry, an entry that does not decode is left out and
    // counted in `skipped`, so one damaged entry costs only itself. Throws DecodingError for anything but a
    // JSON array.
    static std::vector<SavedSession> decodeEach(std::string_view text, std::size_t& skipped);
};

// Parses JSON text, reporting malformed text as DecodingError.
nlohmann::json parseJson(std::string_view text);

} // namespace oskel
