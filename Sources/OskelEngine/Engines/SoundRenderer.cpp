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

// The sound times gain; where that would take samples past the ceiling, the look-ahead limiter holds them
// there, in an array of its own (the one it was made from goes to spare).
std::vector<float> kept(std::vector<float> sound, double gain, double ceiling, std::stop_token stop,
                        std::vector<float>* spare) {
    if (gain == 1) return sound;
    float peak = 0;
    for (float x : sound)
        peak = std::max(peak, std::fabs(x));
    if (gain * peak <= ceiling) {
        for (float& x : sound)
            x = static_cast<float>(x * gain);
        return sound;
    }
    checkCancelled(stop);
    std::vector<float> magnitudes(sound.size());
    for (std::size_t i = 0; i < sound.size(); ++i)
        magnitudes[i] = std::fabs(sound[i]);
    auto limited = PeakLimiter::apply(sound, magnitudes, gain, ceiling);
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
    // frames are measured again and the difference is given back at the end.
    double keep = 1;
    if (!loudness && !enhancer.isBypassed() && before.power > 0) {
        const double after = LevelAnalysis::meanPower(shaped, sampleRate, before.speech);
        if (after > 0) keep = std::sqrt(before.power / after);
    }

    if (settings.pauses > 0) {
        // A transcript without words tells nothing about where the speech is, like no transcript.
        const bool known = speech && !speech->empty();
        std::vector<ClosedRange> detected;
        if (!known) detected = QuietPauses::speech(sampleSpan(audio.wet), sampleRate);
        QuietPauses::apply(shaped, sampleRate, known ? *speech : detected, pauseAmount(settings.pauses));
    }

    if (!loudness) return kept(std::move(shaped), keep, enhancer.outputCeiling(), stop, spare);
    auto normalised = IntegratedLoudness::normalize(shaped, loudness, stop);
    if (spare) *spare = std::move(shaped);
    return normalised;
}

} // namespace oskel::SoundRenderer
