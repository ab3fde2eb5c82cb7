/*
 * Turns the memory free for this process into the longest recording a clean may take. limit()
 * takes the tighter of what fits in memory (via samplesThatFit) and, for WAV output, the WAV
 * writer's ceiling, and pairs it with the matching refusal, whose length text lengthText()
 * supplies.
 */
#include "Engines/RoadBudget.hpp"

#include "Files/WAVWriter.hpp"
#include "Media/FreeMemory.hpp"
#include "Transcript/TimeFormat.hpp"
#include "Values/EngineError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace oskel::RoadBudget {

std::optional<std::int64_t> availableBytes() {
    return FreeMemory::availableBytes();
}

std::int64_t samplesThatFit(std::int64_t available) {
    if (available <= fixedBytes) return 0;
    // Truncates: with 1 GiB free, (1073741824 - 402653184) / 18 gives 37282702 samples, about
    // 776.7 s.
    return static_cast<std::int64_t>(static_cast<double>(available - fixedBytes) / peakBytesPerSample);
}

std::string lengthText(std::int64_t samples) {
    const double seconds =
        static_cast<double>(std::max<std::int64_t>(samples, 0)) / AudioFileLoader::sampleRate;
    // Whole seconds below a minute, else whole minutes: 776.7 s is spoken as 720 s.
    return TimeFormat::spoken(seconds < 60 ? std::floor(seconds) : std::floor(seconds / 60) * 60);
}

AudioFileLoader::LengthLimit limit(std::optional<std::int64_t> available, bool wavOutput) {
    const std::int64_t memory =
        available ? samplesThatFit(*available) : std::numeric_limits<std::int64_t>::max();
    const auto wav = static_cast<std::int64_t>(WAVWriter::maxSamples);
    // Unknown memory counts as unlimited, so with WAV output the WAV ceiling then always applies.
    if (wavOutput && wav < memory) {
        return {wav, [] { throw EngineError::couldNotExport(WAVWriter::tooLongText); }};
    }
    return {memory, [memory] { throw EngineError::tooLongForMemory(lengthText(memory)); }};
}

} // namespace oskel::RoadBudget
