#pragma once

// How long a recording the clean road can take in the memory this computer has free.

#include "Media/AudioFileLoader.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace oskel::RoadBudget {

// The road's peak per 48 kHz sample: the memory benchmarks hold an hour's load, clean and render within 4.5
// sample arrays.
inline constexpr double peakBytesPerSample = 4.5 * sizeof(float);
// What the road holds whatever the length: the engine's network, the libraries, the window.
inline constexpr std::int64_t fixedBytes = std::int64_t{384} << 20;

// The memory free for this process (FreeMemory::availableBytes).
std::optional<std::int64_t> availableBytes();

// The most samples whose road fits in `available` bytes (0 when not even the fixed part fits).
std::int64_t samplesThatFit(std::int64_t available);

// "2 hr 10 min": the length of `samples`, rounded down to whole minutes (whole seconds below a minute).
std::string lengthText(std::int64_t samples);

// The loader's limit for a clean: what fits in `available` (no memory limit when unknown), refused with
// EngineError::tooLongForMemory, and with `wavOutput` the longest WAV file, refused with the WAV writer's
// error, before anything is decoded.
AudioFileLoader::LengthLimit limit(std::optional<std::int64_t> available, bool wavOutput);

} // namespace oskel::RoadBudget
