#pragma once

// Cleaning a recording with one of the three engines, through the cleaned-sound cache.

#include "Files/CleanedAudio.hpp"
#include "Media/AudioFileLoader.hpp"
#include "Sound/SoundSettings.hpp"
#include "Values/Cancellation.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace oskel {

// The one front door of the three cleanup engines: reuses the cached engine output of a recording when
// allowed and present, otherwise runs the engine, measures the result and caches it. No state between calls.
// Progress and onLoaded may be called on the calling (background) thread.
namespace CleanupJob {

inline constexpr int sampleRate = 48000;

// Receives the loaded samples once, before any cleaning (the buffer the result's `dry` will share).
using OnLoaded = std::function<void(const Samples&)>;

// Runs one engine on mono 48 kHz samples: the same number of cleaned samples back, progress passed on.
using EngineRun = std::function<std::vector<float>(CleanupEngine, std::span<const float>,
                                                   const std::filesystem::path& modelURL, const Progress&,
                                                   std::stop_token)>;

// Reads the file, then cleans it. Loader errors and Cancelled pass through unchanged.
CleanedAudio run(const std::filesystem::path& url, const std::filesystem::path& modelURL,
                 CleanupEngine engine, bool reuseSaved, const OnLoaded& onLoaded = {},
                 const Progress& progress = {}, std::stop_token stop = {});

// Cleans samples already read; `url` serves only the cache identity. With reuseSaved false the cache is
// neither read nor written. A cache hit reports progress 1.0 once and runs no engine. The result's `dry` is
// the recording's own buffer. Cancelled is also thrown while the cache is read or written (a stopped write
// leaves no file).
CleanedAudio clean(const LoadedRecording& recording, const std::filesystem::path& url,
                   const std::filesystem::path& modelURL, CleanupEngine engine, bool reuseSaved,
                   const Progress& progress = {}, std::stop_token stop = {});

// The same with another engine run in place of the real ones.
CleanedAudio clean(const LoadedRecording& recording, const std::filesystem::path& url,
                   const std::filesystem::path& modelURL, CleanupEngine engine, bool reuseSaved,
                   const Progress& progress, std::stop_token stop, const EngineRun& engineRun);

// The cached result for this recording and engine, or nothing; its `dry` is the recording's own buffer.
// Never fails and never reports progress; only throws Cancelled (checked every few megabytes of the read).
std::optional<CleanedAudio> savedSound(const LoadedRecording& recording, const std::filesystem::path& url,
                                       CleanupEngine engine, std::stop_token stop = {});

// What the real engine run asks of the machine; replaceable for tests.
struct EngineAvailability {
    std::function<bool()> voiceIsolation;                           // the `apple` engine can be made
    std::function<std::optional<std::filesystem::path>()> proModel; // the installed Pro model, if any

    static EngineAvailability installed();
};

// The real engines: DeepFilterNet with no attenuation limit (`clean`), the Pro network with dither (`pro`,
// EngineError::modelMissing without an installed model), the voice-isolation engine (`apple`,
// EngineError::voiceIsolationUnavailable where it cannot be made). Each engine is released before returning.
std::vector<float> runEngine(CleanupEngine engine, std::span<const float> samples,
                             const std::filesystem::path& modelURL, const Progress& progress,
                             std::stop_token stop,
                             const EngineAvailability& availability = EngineAvailability::installed());

} // namespace CleanupJob
} // namespace oskel
