#include "Engines/SoundRenderer.hpp"

#include "Engines/RoomReducer.hpp"
#include "Sound/IntegratedLoudness.hpp"
#include "Sound/LevelAnalysis.hpp"
#include "Sound/QuietPauses.hpp"
#include "Sound/SampleBound.hpp"
#include "Sound/Strength.hpp"
#include "Sound/VoiceEnhancer.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace oskel::SoundRenderer {

namespace {

// "Keep original level": a gain for each 20 ms frame (as LevelAnalysis cuts them) that gives the speech back
// the level it had before the enhancer without giving the noise between it a lift. The speech's gain goes
// through the enhancer's own gate, read off the frames' levels before the enhancer, so the background stays
// where the mix left it; where the enhancer brought that background up (its clarity shelves on a bright
// noise), the frames the gate keeps shut are set back down to it. Empty when nothing is to change.
std::vector<float> keptGains(const LevelAnalysis::SpeechFrames& before, std::span<const float> after) {
    const std::size_t count = before.frameDB.size();
    if (count == 0) return {};
    constexpr std::size_t frameLength = sampleRate / 50;
    // Where the analysis found no speech above the background, nothing tells the two apart: every frame is
    // a pause below.
    const bool found = before.power > 0;
    std::vector<double> share(count), power(count), powerBefore(count);
    std::vector<bool> pause(count);
    for (std::size_t f = 0; f < count; ++f) {
        const double level = before.frameDB[f];
        const bool known = !std::isnan(level);
        powerBefore[f] = known ? std::pow(10, level / 10) : 0;
        share[f] = known && found
                       ? VoiceEnhancer::gateShare(level, before.levels.speechDB, before.levels.floorDB)
                       : 0;
        pause[f] = share[f] == 0;
        power[f] = LevelAnalysis::sumOfSquares(after.subspan(f * frameLength, frameLength)) / frameLength;
    }
    // The gate opens a little ahead of a syllable and closes a little after it (over four frames), so the
    // gain never jumps.
    for (std::size_t f = 1; f < count; ++f)
        share[f] = std::max(share[f], share[f - 1] - 0.25);
    for (std::size_t f = count - 1; f-- > 0;)
        share[f] = std::max(share[f], share[f + 1] - 0.25);

    std::vector<double> gainDB(count);
    if (found) {
        const auto speechPower = [&](double speechDB) {
            double sum = 0, frames = 0;
            for (std::size_t f = 0; f < count; ++f)
                if (before.speech[f]) sum += power[f] * std::pow(10, speechDB * share[f] / 10), ++frames;
            return frames > 0 ? sum / frames : 0.0;
        };
        const double flat = speechPower(0);
        if (!(flat > 0)) return {};
        // The speech's gain: flat where the speech came out louder (turning everything down lifts no noise),
        // else through the gate, raised until the speech frames, some of them not fully open, reach their
        // level.
        double speechDB = 10 * std::log10(before.power / flat);
        const bool gated = speechDB > 0;
        if (gated) {
            const double most = 2 * speechDB;
            for (int round = 0; round < 12; ++round) {
                const double missing = 10 * std::log10(before.power / speechPower(speechDB));
                speechDB = std::min(speechDB + missing, most);
                if (std::fabs(missing) < 0.005) break;
            }
        }
        for (std::size_t f = 0; f < count; ++f)
            gainDB[f] = gated ? speechDB * share[f] : speechDB;
    }

    // The pauses never come out louder than the mix left them, measured over a stretch of a fifth of a second
    // around each frame (a single frame's level wavers too much to go by), aiming a tenth of a dB under so
    // the gains' glide from frame to frame cannot carry a pause over. Without speech found, this gives every
    // stretch back its own level.
    std::vector<double> pausesBefore(count + 1), pausesAfter(count + 1);
    for (std::size_t f = 0; f < count; ++f) {
        pausesBefore[f + 1] = pausesBefore[f] + (pause[f] ? powerBefore[f] : 0);
        pausesAfter[f + 1] = pausesAfter[f] + (pause[f] ? power[f] * std::pow(10, gainDB[f] / 10) : 0);
    }
    constexpr std::size_t reach = 5;
    for (std::size_t f = 0; f < count; ++f) {
        if (!pause[f]) continue;
        const std::size_t from = f > reach ? f - reach : 0, to = std::min(count, f + reach + 1);
        const double was = 0.977 * (pausesBefore[to] - pausesBefore[from]); // -0.1 dB
        const double is = pausesAfter[to] - pausesAfter[from];
        if (is > 0 && (is > was || !found)) gainDB[f] += 10 * std::log10(std::max(was, 1e-30) / is);
    }

    std::vector<float> gains(count);
    bool any = false;
    for (std::size_t f = 0; f < count; ++f) {
        gains[f] = static_cast<float>(std::pow(10, gainDB[f] / 20));
        any |= gains[f] != 1;
    }
    if (!any) gains.clear();
    return gains;
}

// The frames' gains applied, each reached at its frame's middle and moved to the next in a straight line;
// where that would take samples past the ceiling, the look-ahead limiter holds them there, in an array of its
// own (the one it was made from goes to spare).
std::vector<float> kept(std::vector<float> sound, const std::vector<float>& gains, double ceiling,
                        std::stop_token stop, std::vector<float>* spare) {
    if (gains.empty()) return sound;
    constexpr std::size_t frameLength = sampleRate / 50, half = frameLength / 2;
    const std::size_t last = gains.size() - 1;
    float peak = 0;
    for (std::size_t i = 0; i < sound.size(); ++i) {
        float gain;
        if (i < half) {
            gain = gains[0];
        } else {
            const std::size_t f = std::min((i - half) / frameLength, last);
            const float step = static_cast<float>((i - half) - f * frameLength) / frameLength;
            gain = f == last ? gains[last] : gains[f] + step * (gains[f + 1] - gains[f]);
        }
        sound[i] *= gain;
        peak = std::max(peak, std::fabs(sound[i]));
    }
    if (peak <= ceiling) return sound;
    checkCancelled(stop);
    std::vector<float> magnitudes(sound.size());
    for (std::size_t i = 0; i < sound.size(); ++i)
        magnitudes[i] = std::fabs(sound[i]);
    auto limited = PeakLimiter::apply(sound, magnitudes, 1, ceiling);
    if (spare) *spare = std::move(sound);
    return limited;
}

} // namespace

double pauseAmount(double pauses) {
    if (std::isinf(pauses)) return 0;
    return static_cast<float>(std::min(pauses, 100.0) / 100);
}

std::vector<float> render(const CleanedAudio& audio, const SoundSettings& settings,
                          const std::optional<std::vector<ClosedRange>>& speech, std::stop_token stop,
                          std::vector<float>* spare) {
    std::vector<float> shaped;
    {
        // The mix is dropped as soon as the reducer has made its own copy, to keep the peak memory down.
        auto mix = Strength::mixed(sampleSpan(audio.dry), sampleSpan(audio.wet),
                                   SoundSettings::amount(settings.noise));
        // One damaged sample must not reach the filters below: a NaN or infinity would stay in their states
        // for the rest of the sound, an absurd value would lead the loudness step.
        bound(mix);
        // Without echo reduction the reducer would only copy the mix.
        const float echo = SoundSettings::amount(settings.echo);
        shaped = echo > 0 ? RoomReducer::reduce(mix, echo, stop) : std::move(mix);
    }

    VoiceEnhancer enhancer(sampleRate);
    const auto before = LevelAnalysis::analyzeFrames(shaped, sampleRate);
    enhancer.configure(settings, before.levels);
    const std::span<float> all(shaped);
    for (std::size_t i = 0; i < all.size(); i += sampleRate) {
        checkCancelled(stop);
        enhancer.process(all.subspan(i, std::min<std::size_t>(sampleRate, all.size() - i)));
    }

    const auto loudness = target(settings.output);
    // Without a loudness target the voice keeps the level it came in at. The compressor turns speech down,
    // and the make-up gain, held back where the background is loud, need not give that back: the speech
    // frames are measured again and the difference is given back at the end, to the speech only.
    std::vector<float> gains;
    if (!loudness && !enhancer.isBypassed()) gains = keptGains(before, shaped);

    if (settings.pauses > 0) {
        // A transcript without words tells nothing about where the speech is, like no transcript.
        const bool known = speech && !speech->empty();
        std::vector<ClosedRange> detected;
        if (!known) detected = QuietPauses::speech(sampleSpan(audio.wet), sampleRate);
        QuietPauses::apply(shaped, sampleRate, known ? *speech : detected, pauseAmount(settings.pauses));
    }

    if (!loudness) return kept(std::move(shaped), gains, enhancer.outputCeiling(), stop, spare);
    auto normalised = IntegratedLoudness::normalize(shaped, loudness, stop);
    if (spare) *spare = std::move(shaped);
    return normalised;
}

} // namespace oskel::SoundRenderer
