#pragma once

// Speech recognition as the rest of the program asks for it: a recording's words, in the user's language
// where the model knows it.

#include "Transcript/Transcript.hpp"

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

// The recognition locale to use for a locale identifier ("en_GB", "de-DE" ...): its language and region
// ("en-GB", "de-DE") when the speech model knows the language, else "en-US"; none without the model.
std::optional<std::string> language(std::string_view localeIdentifier);

// Recognises the words of 48 kHz mono samples in the language of `language(localeIdentifier)`, which
// becomes the transcript's locale. Throws Failure (unsupported, nothingHeard), EngineError::couldNotStart
// (a damaged model, or the file format), std::filesystem::filesystem_error for the temporary file, or
// Cancelled when `stop` is requested (checked between decoding steps). `progress` gets the share done after
// each 30 s window. The temporary speech file is gone when it returns or throws.
Transcript transcribe(std::span<const float> samples, std::string_view localeIdentifier,
                      std::stop_token stop = {}, const std::function<void(double)>& progress = {});

} // namespace SpeechWords
} // namespace oskel
