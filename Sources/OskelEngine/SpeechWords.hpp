#pragma once

#include "Transcript.hpp"

#include <exception>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace oskel {

// On-device speech recognition: 48 kHz mono samples to a timed transcript (PocketSphinx, US English).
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

// The recognition locale to use for a locale identifier ("en_GB", "de-DE" ...): "en-US" while the
// model is installed, since it is the only one and the fallback for every language; none without it.
std::optional<std::string> language(std::string_view localeIdentifier);

// Recognises the words of 48 kHz mono samples. Throws Failure (unsupported, nothingHeard),
// EngineError::couldNotStart, std::filesystem::filesystem_error for the temporary file, or Cancelled
// when `stop` is requested (checked between chunks of at most 20 s). The temporary speech file is
// gone when it returns or throws.
Transcript transcribe(std::span<const float> samples, std::string_view localeIdentifier,
                      std::stop_token stop = {});

} // namespace SpeechWords
} // namespace oskel
