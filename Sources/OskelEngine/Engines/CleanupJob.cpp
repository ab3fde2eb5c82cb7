/*
 * Routes one recording through the cleaned-sound cache or one of the three engines. `run` loads
 * the file and hands the samples to onLoaded; both `clean` overloads and `run` then meet in
 * cleanRecording, which tries the cache, runs the engine through an EngineRun, measures the result
 * and saves it. `runEngine` picks the engine and asks EngineAvailability first. `savedSound` reads
 * the cache alone and swallows every failure except cancellation.
 */
#include "Engines/CleanupJob.hpp"

#include "Cache/CleanedSoundStore.hpp"
#include "Engines/Bundle.hpp"
#include "Engines/DeepFilterEngine.hpp"
#include "Engines/MossFormerEngine.hpp"
#include "Engines/VoiceIsolationEngine.hpp"
#include "Sound/LevelAnalysis.hpp"
#include "Values/EngineError.hpp"

namespace oskel::CleanupJob {

namespace fs = std::filesystem;

namespace {

// The dry side shares the recording's buffer, and the levels come from the cache header, so a hit
// needs no new analysis.
CleanedAudio fromCache(const LoadedRecording& recording, CleanedSoundStore::Hit hit) {
    return CleanedAudio{recording.samples, std::move(hit.wet), recording.startOffset,
                        SpeechLevels{hit.header.speechDB, hit.header.floorDB}};
}

} // namespace

// The lambdas ask the machine each time they are called, not when this value is built.
EngineAvailability EngineAvailability::installed() {
    return {
        [] { return VoiceIsolationEngine::isAvailable(); },
        [] { return MossFormerEngine::bundledModel(Bundle::main()); },
    };
}

std::vector<float> runEngine(CleanupEngine engine, std::span<const float> samples, const fs::path& modelURL,
                             const Progress& progress, std::stop_token stop,
                             const EngineAvailability& availability) {
    switch (engine) {
    case CleanupEngine::clean: {
        // 100 dB is the value DeepFilterEngine treats as no limit.
        DeepFilterEngine deepFilter(modelURL, 100.0f);
        return deepFilter.clean(samples, progress, stop);
    }
    case CleanupEngine::pro: {
        // An empty proModel function counts as no installed model.
        auto model = availability.proModel ? availability.proModel() : std::nullopt;
        if (!model) throw EngineError::modelMissing();
        // The second argument turns dither on.
        MossFormerEngine pro(*model, true);
        return pro.clean(samples, progress, stop);
    }
    case CleanupEngine::apple: {
        // An empty voiceIsolation function counts the same as one answering false.
        if (!availability.voiceIsolation || !availability.voiceIsolation())
            throw EngineError::voiceIsolationUnavailable();
        return VoiceIsolationEngine().clean(samples, progress, stop);
    }
    }
    // Reached only for a value outside the three enumerators.
    throw EngineError::couldNotStart();
}

namespace {

// The shared part: the result's dry side is the recording's buffer itself, never a copy.
CleanedAudio cleanRecording(const LoadedRecording& recording, const fs::path& url, const fs::path& modelURL,
                            CleanupEngine engine, bool reuseSaved, const Progress& progress,
                            std::stop_token stop, const EngineRun& engineRun) {
    // The sample count goes with the url, engine and source into the cache lookup.
    const std::span<const float> samples = sampleSpan(recording.samples);
    const auto count = static_cast<std::int64_t>(samples.size());
    if (reuseSaved) {
        if (auto hit = CleanedSoundStore::load(url, engine, count, stop, recording.source)) {
            // A hit runs no engine, so progress jumps straight to done.
            report(progress, 1.0);
            return fromCache(recording, std::move(*hit));
        }
    }
    // The engine (and the library state behind it) is gone once this returns.
    std::vector<float> wet = engineRun(engine, samples, modelURL, progress, stop);
    // Measured on the wet sound at 48 kHz before saving, so the levels are stored along with the
    // samples.
    const SpeechLevels levels = LevelAnalysis::analyze(wet, sampleRate);
    CleanedAudio result{recording.samples, makeSamples(std::move(wet)), recording.startOffset, levels};
    // Without reuseSaved nothing is written, matching the skipped read above.
    if (reuseSaved) CleanedSoundStore::save(result, url, engine, stop, recording.source);
    return result;
}

// A default argument is not part of a function's type, so runEngine cannot be stored as an
// EngineRun directly; this five-argument wrapper fills the sixth with the installed availability.
std::vector<float> realEngines(CleanupEngine engine, std::span<const float> samples, const fs::path& modelURL,
                               const Progress& progress, std::stop_token stop) {
    return runEngine(engine, samples, modelURL, progress, stop);
}

} // namespace

CleanedAudio clean(const LoadedRecording& recording, const fs::path& url, const fs::path& modelURL,
                   CleanupEngine engine, bool reuseSaved, const Progress& progress, std::stop_token stop,
                   const EngineRun& engineRun) {
    return cleanRecording(recording, url, modelURL, engine, reuseSaved, progress, stop, engineRun);
}

CleanedAudio clean(const LoadedRecording& recording, const fs::path& url, const fs::path& modelURL,
                   CleanupEngine engine, bool reuseSaved, const Progress& progress, std::stop_token stop) {
    return cleanRecording(recording, url, modelURL, engine, reuseSaved, progress, stop, realEngines);
}

CleanedAudio run(const fs::path& url, const fs::path& modelURL, CleanupEngine engine, bool reuseSaved,
                 const OnLoaded& onLoaded, const Progress& progress, std::stop_token stop) {
    // Cancellation is checked after the load so a stopped job never hands its samples to onLoaded.
    const LoadedRecording recording = AudioFileLoader::load(url, stop);
    checkCancelled(stop);
    if (onLoaded) onLoaded(recording.samples);
    return cleanRecording(recording, url, modelURL, engine, reuseSaved, progress, stop, realEngines);
}

std::optional<CleanedAudio> savedSound(const LoadedRecording& recording, const fs::path& url,
                                       CleanupEngine engine, std::stop_token stop) {
    // Cancelled must be caught before the catch-all, which would otherwise turn a stop into "no
    // saved sound".
    try {
        const auto count = static_cast<std::int64_t>(sampleSpan(recording.samples).size());
        auto hit = CleanedSoundStore::load(url, engine, count, stop, recording.source);
        if (!hit) return std::nullopt;
        return fromCache(recording, std::move(*hit));
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        return std::nullopt; // never an error: no memory for the cached sound is simply no saved sound
    }
}

} // namespace oskel::CleanupJob
