#pragma once

// Measures a recording once and turns the measurements into proposed sound settings, one plain
// sentence per decision. Pure functions of their arguments; safe on any thread.

#include "Insights/SoundEvents.hpp"
#include "Sound/SoundSettings.hpp"
#include "Sound/SpeechLevels.hpp"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace oskel {

// The measurements of one recording that the set-up advice works from.
struct RecordingProfile {
    SpeechLevels levels;
    std::optional<double> roomSeconds;    // three times the lower-quartile 20 dB decay after loud speech
    double loudnessSpread = 0;            // dB between loud and quiet 400 ms stretches of speech
    double highShareDB = -30;             // energy from 5 kHz up against all energy of the loud frames
    double sibilanceDB = -15;             // 5-9 kHz against 1-4 kHz in the loud frames
    std::optional<double> floorSpreadDB;  // how much the background level varies
    std::optional<double> audibleFloorDB; // 10th percentile of the frame levels above -100 dB

    struct Tone {
        double high = -30;
        double sibilance = -15;
        bool operator==(const Tone&) const = default;
    };

    // Speech level against the audible floor (or the analysed floor when there is none), in dB.
    double signalToNoise() const;

    // Mono samples at the given rate. Never fails: short, silent or corrupt input gives the fallback
    // values, and every field comes out finite or absent.
    static RecordingProfile measure(std::span<const float> samples, int sampleRate);

    // The steps of measure, on its 10 ms frame levels (frameDB) of `frame` samples each.
    static Tone tone(std::span<const float> samples, int sampleRate, std::span<const double> frameDB,
                     std::size_t frame, double speechDB);
    static std::optional<double> audibleFloor(std::span<const double> frameDB);
    static std::optional<double> roomTime(std::span<const double> frameDB, double frameSeconds,
                                          double speechDB, double floorDB);
    static double spread(std::span<const double> frameDB, double floorDB);
    static std::optional<double> floorSpread(std::span<const double> frameDB, double floorDB);

    bool operator==(const RecordingProfile&) const = default;
};

struct SetupSuggestion {
    SoundSettings settings;           // sanitised
    std::vector<std::string> reasons; // one sentence per decision, the noise sentence first

    bool operator==(const SetupSuggestion&) const = default;
};

// A partial change of the seven percent controls; an absent value keeps the current one.
struct SettingsChange {
    std::optional<double> noise{};
    std::optional<double> echo{};
    std::optional<double> clarity{};
    std::optional<double> level{};
    std::optional<double> sibilance{};
    std::optional<double> warmth{};
    std::optional<double> pauses{};

    bool isEmpty() const;
    // The current settings with the present values put in, sanitised.
    SoundSettings applied(const SoundSettings& to) const;
    // "Background noise 64% → 65%" per percent whose whole number changed, then "Engine: " + the new
    // engine's title when the engine changed.
    static std::vector<std::string> describe(const SoundSettings& from, const SoundSettings& to);

    bool operator==(const SettingsChange&) const = default;
};

namespace SetupAdvisor {

inline constexpr double targetGapDB = 45;
inline constexpr double cleanGapDB = 35;
inline constexpr double steadySpreadDB = 2.5;

// Classifier labels of steady background sounds.
const std::set<std::string, std::less<>>& steadyLabels();

// `sounds` may be null (not labelled). Without Vantor Pro installed every choice of `pro` becomes
// `clean`.
SetupSuggestion suggest(const RecordingProfile& profile, const SoundEvents* sounds,
                        const SoundSettings& current, bool proAvailable = true);

// The noise-removal percent: a multiple of 5 from 30 to 100.
double noiseStrength(double signalToNoise, bool steady);

} // namespace SetupAdvisor

} // namespace oskel
