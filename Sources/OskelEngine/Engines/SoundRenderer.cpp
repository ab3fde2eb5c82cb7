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
    enhancer.configure(settings, LevelAnalysis::analyze(shaped, sampleRate));
    const std::span<float> all(shaped);
    for (std::size_t i = 0; i < all.size(); i += sampleRate) {
        checkCancelled(stop);
        enhancer.process(all.subspan(i, std::min<std::size_t>(sampleRate, all.size() - i)));
    }

    if (settings.pauses > 0) {
        // A transcript without words tells nothing about where the speech is, like no transcript.
        const bool known = speech && !speech->empty();
        std::vector<ClosedRange> detected;
        if (!known) detected = QuietPauses::speech(sampleSpan(audio.wet), sampleRate);
        QuietPauses::apply(shaped, sampleRate, known ? *speech : detected, pauseAmount(settings.pauses));
    }

    const auto loudness = target(settings.output);
    if (!loudness) return shaped; // the original level, untouched
    auto normalised = IntegratedLoudness::normalize(shaped, loudness, stop);
    if (spare) *spare = std::move(shaped);
    return normalised;
}

} // namespace oskel::SoundRenderer
