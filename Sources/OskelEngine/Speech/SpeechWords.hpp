#pragma once

// Speech recognition as the rest of the program asks for it: a recording's words, in the user's language
// where the model knows it.

#include "Media/AudioFileLoader.hpp"
#include "Transcript/Transcript.hpp"
#include "Values/Samples.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace oskel {

// On-device speech recognition: 48 kHz mono samples to a timed transcript (Whisper, many languages).
namespace SpeechWords {

class Failure : public std::exception {
public:
    enum class Case { unsupported, nothingHeard };

    explicit Failure(Case c) : case_(c) {}
    Case kind() const noexcept { return case_; }
    // The sentence the user sees.
    const char* what() const noexcept override;
    bool operator==(const Failure&) const = default;

private:
    Case case_;
};

// The speech road's peak per 48 kHz sample: the recording while it is read, twice over for the moment its
// array grows where the file states no length (the 16 kHz copy the recogniser reads, a third as many samples,
// comes once the recording is let go). Its fixed part is the clean road's (RoadBudget::fixedBytes).
inline constexpr double peakBytesPerSample = 2 * sizeof(float);

// The loader's limit for a transcription, as RoadBudget::limit is for a clean: what fits in `available` (no
// memory limit when unknown), refused with EngineError::tooLongForMemory, and the longest sound the speech
// file holds (18 hr 38 min), refused with the same kind of line.
AudioFileLoader::LengthLimit lengthLimit(std::optional<std::int64_t> available);

// The recognition locale to use for a locale identifier ("en_GB", "de-DE" ...): its language and region
// ("en-GB", "de-DE") when the speech model knows the language, else "en-US"; none without the model.
std::optional<std::string> language(std::string_view localeIdentifier);

// Recognises the words of 48 kHz mono samples in the language of `language(localeIdentifier)`, which
// becomes the transcript's locale. Throws Failure (unsupported, nothingHeard), EngineError::couldNotStart
// (a damaged model, or the file format), std::filesystem::filesystem_error for the temporary file, or
// Cancelled when `stop` is requested (checked between decoding steps). `progress` gets the share done after
// each 30 s window. The temporary speech file has no name in the temporary folder, so nothing of it stays
// however the run ends.
Transcript transcribe(std::span<const float> samples, std::string_view localeIdentifier,
                      std::stop_token stop = {}, const std::function<void(double)>& progress = {});
// The same, letting go of the samples once their 16 kHz copy is written: a caller that hands over the only
// reference holds the recording and the recogniser's copy of it one after the other, not at once.
Transcript transcribe(Samples samples, std::string_view localeIdentifier, std::stop_token stop = {},
                      const std::function<void(double)>& progress = {});

} // namespace SpeechWords
} // namespace oskel
