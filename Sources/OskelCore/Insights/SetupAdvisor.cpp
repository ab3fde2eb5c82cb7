/*
 * Turns mono samples into a RecordingProfile: measure runs the level analysis and builds 10 ms
 * frame levels once, then hands those levels to tone, audibleFloor, roomTime, spread and
 * floorSpread, and each of these reduces them to one field. suggest reads a profile, optional
 * sound labels and the current settings. It then sets the engine and the noise, echo, level,
 * clarity, warmth and sibilance percents, and adds a sentence for most of these decisions before
 * sanitising. SettingsChange merges optional percent overrides into settings and lists the visible
 * differences between two settings as lines of text.
 */
#include "Insights/SetupAdvisor.hpp"

#include "Sound/FFT.hpp"
#include "Sound/LevelAnalysis.hpp"
#include "Values/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace oskel {

namespace {

// The FFT window in samples. At 48 kHz it spans about 43 ms, several 10 ms frames, and tone only
// uses frames whose window fits inside the recording.
constexpr std::size_t fftSize = 2048;
// A frame holding a NaN or infinite sample gets the level of digital silence, 10·log10(1e-12): a NaN among
// the levels would make their sorting undefined.
constexpr double silenceDB = -120;

// Mean-square power in dB; the 1e-12 keeps an all-zero frame at -120 rather than minus infinity. A
// frame of constant 0.1 gives a mean of 0.01, so -20 dB.
double frameLevel(double sumOfSquares, std::size_t frame) {
    if (!std::isfinite(sumOfSquares)) return silenceDB;
    return 10 * std::log10(sumOfSquares / static_cast<double>(frame) + 1e-12);
}

// A hundredth of a second of samples (480 at 48 kHz), and at least one sample for rates below 100,
// including zero and negative rates, so frame length is never zero.
std::size_t frameLength(int sampleRate) {
    return sampleRate >= 100 ? static_cast<std::size_t>(sampleRate / 100) : 1;
}

std::string wholePercent(double value) {
    // Halves away from zero; adding zero turns -0 into 0.
    return NumberText::fixed(std::round(value) + 0.0, 0);
}

} // namespace

// Uses the tenth-percentile audible floor when there were enough audible frames, and otherwise the
// floor from the level analysis.
double RecordingProfile::signalToNoise() const {
    return static_cast<double>(levels.speechDB) -
           audibleFloorDB.value_or(static_cast<double>(levels.floorDB));
}

RecordingProfile RecordingProfile::measure(std::span<const float> samples, int sampleRate) {
    RecordingProfile profile;
    profile.levels = LevelAnalysis::analyze(samples, sampleRate);

    const std::size_t frame = frameLength(sampleRate);
    // With a rate of zero this is infinite and with a negative rate it is negative; roomTime
    // rejects both.
    const double frameSeconds = static_cast<double>(frame) / sampleRate;
    // A trailing partial frame is dropped: 48,200 samples at 48 kHz give 100 frames and leave the
    // last 200 samples unused.
    std::vector<double> frameDB(samples.size() / frame);
    for (std::size_t k = 0; k < frameDB.size(); ++k)
        frameDB[k] = frameLevel(LevelAnalysis::sumOfSquares(samples.subspan(k * frame, frame)), frame);

    const double speechDB = profile.levels.speechDB, floorDB = profile.levels.floorDB;
    const Tone measuredTone = tone(samples, sampleRate, frameDB, frame, speechDB);
    profile.highShareDB = measuredTone.high;
    profile.sibilanceDB = measuredTone.sibilance;
    profile.audibleFloorDB = audibleFloor(frameDB);
    profile.roomSeconds = roomTime(frameDB, frameSeconds, speechDB, floorDB);
    profile.loudnessSpread = spread(frameDB, floorDB);
    // The background steadiness is judged around the same floor that signalToNoise uses.
    profile.floorSpreadDB = floorSpread(frameDB, profile.audibleFloorDB.value_or(floorDB));
    return profile;
}

RecordingProfile::Tone RecordingProfile::tone(std::span<const float> samples, int sampleRate,
                                              std::span<const double> frameDB, std::size_t frame,
                                              double speechDB) {
    // Loud frames within 6 dB of the speech level whose full 2048-sample window lies inside the
    // samples.
    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k < frameDB.size(); ++k)
        if (frameDB[k] >= speechDB - 6 && k * frame + fftSize <= samples.size()) candidates.push_back(k);
    if (candidates.empty()) return {};

    // Thins long candidate lists to a regular subset: 1000 candidates give a step of 4 and so 250
    // windows, while fewer than 240 candidates are all used.
    const std::size_t step = candidates.size() >= 240 ? candidates.size() / 240 : 1;
    const FFT fft(static_cast<int>(fftSize));
    std::vector<double> window(fftSize), real(fftSize), imaginary(fftSize);
    // A Hann window, which tapers the ends of each slice so energy leaks less between bands.
    for (std::size_t i = 0; i < fftSize; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / fftSize);

    double total = 0, high = 0, sibilant = 0, presence = 0;
    bool analysed = false;
    for (std::size_t c = 0; c < candidates.size(); c += step) {
        const float* x = samples.data() + candidates[c] * frame;
        // The transform works in place, so the real part is refilled and the imaginary part zeroed
        // for every window.
        for (std::size_t i = 0; i < fftSize; ++i)
            real[i] = x[i] * window[i];
        std::fill(imaginary.begin(), imaginary.end(), 0.0);
        fft.transform(real, imaginary);

        double frameTotal = 0, frameHigh = 0, frameSibilant = 0, framePresence = 0;
        // Bin 0 and the upper mirrored half are skipped. Each bin is rate / 2048 wide, about 23.4
        // Hz at 48 kHz, so the 5 kHz bands start at bin 214 (5015.6 Hz).
        for (std::size_t b = 1; b < fftSize / 2; ++b) {
            const double power = real[b] * real[b] + imaginary[b] * imaginary[b];
            const double frequency = static_cast<double>(b) * sampleRate / fftSize;
            frameTotal += power;
            if (frequency >= 5000) frameHigh += power;
            if (frequency >= 5000 && frequency < 9000) frameSibilant += power;
            if (frequency >= 1000 && frequency < 4000) framePresence += power;
        }
        // A window reaching into samples that are not numbers says nothing about the tone.
        if (!std::isfinite(frameTotal)) continue;
        // Power is summed over all windows before the ratio is taken, so louder windows weigh more
        // than quieter ones.
        total += frameTotal;
        high += frameHigh;
        sibilant += frameSibilant;
        presence += framePresence;
        analysed = true;
    }
    if (!analysed) return {};
    // The ratios of summed powers in dB; 1e-20 keeps the logarithm finite when a band is empty. A
    // high band holding 1% of the total gives -20 dB.
    return {10 * std::log10((high + 1e-20) / (total + 1e-20)),
            10 * std::log10((sibilant + 1e-20) / (presence + 1e-20))};
}

// Needs at least 50 audible frames, half a second; with 200 audible frames the result is the value
// at index 20 of their sorted order.
std::optional<double> RecordingProfile::audibleFloor(std::span<const double> frameDB) {
    std::vector<double> audible;
    for (double f : frameDB)
        if (f > LevelAnalysis::digitalSilenceDB) audible.push_back(f);
    if (audible.size() < 50) return std::nullopt;
    // The value a full ascending sort would put at n / 10, without sorting the whole recording.
    const auto at = audible.begin() + static_cast<std::ptrdiff_t>(audible.size() / 10);
    std::nth_element(audible.begin(), at, audible.end());
    return *at;
}

std::optional<double> RecordingProfile::roomTime(std::span<const double> frameDB, double frameSeconds,
                                                 double speechDB, double floorDB) {
    // Without a time scale (a sample rate of zero or below) there is nothing to measure.
    if (!(speechDB - floorDB >= 25) || !std::isfinite(frameSeconds) || frameSeconds <= 0) return std::nullopt;
    const auto& f = frameDB;
    const std::size_t n = f.size();
    std::vector<double> decays;
    std::size_t i = 1;
    while (i + 1 < n) {
        const double e = f[i];
        // An onset is a frame within 6 dB of the speech level whose next frame is lower and whose
        // level five frames later has fallen more than 2 dB.
        if (!(e >= speechDB - 6 && f[i + 1] < e && i + 5 < n && f[i + 5] < e - 2)) {
            ++i;
            continue;
        }
        // Follows the frames after the onset until one is 20 dB below it and records that many
        // frames as seconds, then jumps past the decay. The attempt is dropped after 150 frames,
        // when the level rises more than 1 dB above the onset, or at the last frame; the scan then
        // moves one frame on.
        for (std::size_t j = 1;; ++j) {
            const double h = f[i + j];
            if (h <= e - 20) {
                decays.push_back(static_cast<double>(j) * frameSeconds);
                i += j;
                break;
            }
            if (j >= 150 || h > e + 1 || i + j == n - 1) {
                ++i;
                break;
            }
        }
    }
    if (decays.size() < 3) return std::nullopt;
    std::sort(decays.begin(), decays.end());
    // Scales the lower-quartile 20 dB decay time by three, the time of a 60 dB fall at the same
    // rate. Decays of 0.1, 0.15, 0.2, 0.3 and 0.4 s pick index 1 and give 0.45 s.
    return 3 * decays[(decays.size() - 1) / 4];
}

// Averages 40-frame (400 ms) blocks, keeps those at least 15 dB above the floor, and returns the
// 90th minus the 10th percentile. At least five blocks must qualify; 11 kept blocks use indexes 9
// and 1.
double RecordingProfile::spread(std::span<const double> frameDB, double floorDB) {
    constexpr std::size_t block = 40;
    if (frameDB.size() < block) return 0;
    std::vector<double> kept;
    for (std::size_t start = 0; start + block <= frameDB.size(); start += block) {
        double power = 0;
        for (std::size_t k = start; k < start + block; ++k)
            power += std::pow(10.0, frameDB[k] / 10);
        const double level = 10 * std::log10(power / block + 1e-12);
        if (level >= floorDB + 15) kept.push_back(level);
    }
    if (kept.size() < 5) return 0;
    std::sort(kept.begin(), kept.end());
    const double last = static_cast<double>(kept.size() - 1);
    return kept[static_cast<std::size_t>(std::floor(last * 0.9))] -
           kept[static_cast<std::size_t>(std::floor(last * 0.1))];
}

// Takes the frames above digital silence and less than 10 dB over the floor, needing at least 50
// of them.
std::optional<double> RecordingProfile::floorSpread(std::span<const double> frameDB, double floorDB) {
    std::vector<double> quiet;
    for (double f : frameDB)
        if (f > LevelAnalysis::digitalSilenceDB && f < floorDB + 10) quiet.push_back(f);
    if (quiet.size() < 50) return std::nullopt;
    // The values a full ascending sort would put at n / 4 and 3n / 4.
    const std::size_t n = quiet.size();
    const auto lower = quiet.begin() + static_cast<std::ptrdiff_t>(n / 4);
    const auto upper = quiet.begin() + static_cast<std::ptrdiff_t>(3 * n / 4);
    std::nth_element(quiet.begin(), upper, quiet.end());
    // After the first call every element before `upper` is no greater than it, so partitioning
    // only that range still places `lower` correctly for the whole set.
    std::nth_element(quiet.begin(), lower, upper);
    // The interquartile range divided by 1.349 estimates the standard deviation of normally
    // distributed levels.
    return (*upper - *lower) / 1.349;
}

bool SettingsChange::isEmpty() const {
    return !noise && !echo && !clarity && !level && !sibilance && !warmth && !pauses;
}

// The merged result is sanitised, so overrides go through the same checks as any other settings.
SoundSettings SettingsChange::applied(const SoundSettings& to) const {
    SoundSettings out = to;
    out.noise = noise.value_or(out.noise);
    out.echo = echo.value_or(out.echo);
    out.clarity = clarity.value_or(out.clarity);
    out.level = level.value_or(out.level);
    out.sibilance = sibilance.value_or(out.sibilance);
    out.warmth = warmth.value_or(out.warmth);
    out.pauses = pauses.value_or(out.pauses);
    out.sanitize();
    return out;
}

// Values are compared after rounding, so 64.4 to 64.2 gives no line, while 64.4 to 64.6 gives "64%
// → 65%". Lines follow the fixed order of `fields`, and the engine line comes last.
std::vector<std::string> SettingsChange::describe(const SoundSettings& from, const SoundSettings& to) {
    static constexpr std::pair<const char*, double SoundSettings::*> fields[]{
        {"Background noise", &SoundSettings::noise},   {"Room echo", &SoundSettings::echo},
        {"Speech clarity", &SoundSettings::clarity},   {"Volume balance", &SoundSettings::level},
        {"Sharp S sounds", &SoundSettings::sibilance}, {"Voice tone", &SoundSettings::warmth},
        {"Quieter pauses", &SoundSettings::pauses},
    };
    std::vector<std::string> lines;
    for (const auto& [label, field] : fields) {
        const double old = std::round(from.*field), now = std::round(to.*field);
        // Unsanitised values that are not numbers count as unchanged among themselves.
        if (old == now || (std::isnan(old) && std::isnan(now))) continue;
        lines.push_back(std::string(label) + " " + wholePercent(old) + "% \u2192 " + wholePercent(now) + "%");
    }
    if (from.engine != to.engine) lines.push_back("Engine: " + std::string(title(to.engine)));
    return lines;
}

// Built once on first use. The transparent comparator lets `contains` look up a label without
// building a std::string key.
const std::set<std::string, std::less<>>& SetupAdvisor::steadyLabels() {
    static const std::set<std::string, std::less<>> labels{
        "hum",    "mains_hum",    "air_conditioner", "mechanical_fan", "white_noise",   "pink_noise",
        "static", "refrigerator", "hair_dryer",      "vacuum_cleaner", "engine_idling",
    };
    return labels;
}

// Example: a gap of 30 dB needs 15 more; r = 10^-0.75 ≈ 0.178, so (1 - r)·100 ≈ 82.2, and rounding
// up to a multiple of 5 gives 85. The -0.01 keeps a result a hair over a multiple of 5 on that
// multiple. A gap of 42 dB or more gives 30.
double SetupAdvisor::noiseStrength(double signalToNoise, bool steady) {
    const double needed = targetGapDB - signalToNoise;
    // An unknown gap gets the gentle setting.
    if (needed <= 3 || std::isnan(needed)) return 30;
    if (steady) return 100;
    const double r = std::pow(10.0, -needed / 20);
    const double strength = std::max(std::ceil(((1 - r) * 100 - 0.01) / 5) * 5, 30.0);
    return std::min(strength, 100.0);
}

SetupSuggestion SetupAdvisor::suggest(const RecordingProfile& profile, const SoundEvents* sounds,
                                      const SoundSettings& current, bool proAvailable) {
    SoundSettings s = current;
    std::vector<std::string> reasons;
    const double gap = profile.signalToNoise();
    const double needed = targetGapDB - gap;
    const bool heard = sounds && !sounds->summary.empty();
    // The background counts as steady when its level varies less than 2.5 dB or when any labelled
    // sound is in the steady set.
    bool steady = profile.floorSpreadDB && *profile.floorSpreadDB < steadySpreadDB;
    if (sounds)
        for (const auto& entry : sounds->summary)
            steady = steady || steadyLabels().contains(entry.label);
    // Clean needs a gap of at least 35 dB, no labelled sounds and a background that is not steady.
    const bool clean = gap >= cleanGapDB && !heard && !steady;
    const CleanupEngine strongEngine = proAvailable ? CleanupEngine::pro : CleanupEngine::clean;

    if (clean) {
        s.noise = 30;
        reasons.emplace_back("This recording is already clean, so Vantor only makes small changes.");
    } else {
        const double n = noiseStrength(gap, steady);
        s.noise = n;
        // Also covers the case where noiseStrength fell back to its 30 minimum.
        if (needed <= 3 || n == 30)
            reasons.emplace_back("The background is already quiet, so noise removal is gentle.");
        else if (steady)
            reasons.emplace_back(
                "The background is a steady sound, like a fan or hum, so it's taken out completely.");
        else
            reasons.push_back("Background noise is set to " + wholePercent(n) +
                              "%, enough to bring it well below the voice.");
    }

    // Any labelled sound, or a gap under 30 dB, selects the strong engine, which is the plain one
    // when Pro is absent; the sentence names only the first summary entry.
    if (heard) {
        s.engine = strongEngine;
        reasons.push_back(SoundEvents::name(sounds->summary.front().label) + " was heard, so " +
                          std::string(title(strongEngine)) + " is used.");
    } else if (gap < 30) {
        s.engine = strongEngine;
        if (proAvailable) reasons.emplace_back("Vantor Pro handles this much background noise best.");
    } else {
        s.engine = CleanupEngine::clean;
    }

    if (!profile.roomSeconds) {
        // Without a room measurement, a clean recording gets no echo removal and any other keeps
        // its current echo, capped at 20.
        s.echo = clean ? 0 : std::min(current.echo, 20.0);
    } else if (const double room = *profile.roomSeconds; room >= 0.9) {
        s.echo = 55;
        reasons.emplace_back("The room sounds echoey.");
    } else if (clean) {
        s.echo = 0;
    } else if (room >= 0.65) {
        s.echo = 35;
        reasons.emplace_back("The room adds some echo.");
    } else if (room >= 0.5) {
        s.echo = 15;
    } else {
        s.echo = 0;
    }

    // Stronger volume balance only applies to recordings that are not clean.
    if (!clean && profile.loudnessSpread >= 12) {
        s.level = 60;
        reasons.emplace_back("Some parts are much quieter than others, so volume balance is stronger.");
    } else if (!clean && profile.loudnessSpread >= 8) {
        s.level = 40;
    } else {
        s.level = 25;
    }

    // Less than about 0.003% of the loud frames' energy above 5 kHz counts as muffled.
    if (profile.highShareDB < -45) {
        s.clarity = 45;
        s.warmth = 0;
        reasons.emplace_back("The voice sounds muffled, so clarity is raised.");
    } else {
        s.clarity = 25;
        s.warmth = 10;
    }

    if (profile.sibilanceDB > -8) {
        s.sibilance = 40;
        reasons.emplace_back("S sounds are sharp, so they are softened.");
    } else {
        s.sibilance = 20;
    }

    // Runs after all choices, so the returned settings are sanitised whatever the inputs were.
    s.sanitize();
    return {s, std::move(reasons)};
}

} // namespace oskel
