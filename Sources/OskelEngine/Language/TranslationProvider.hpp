#pragma once

// A translator of caption texts on this computer: the languages it translates into, whether it has a pair,
// and the translation of a batch of texts answered by index.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

// A translation that failed, with the reason as a sentence.
class TranslationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TranslationProvider {
public:
    virtual ~TranslationProvider() = default;
    // Minimal codes of the languages it translates into, in its own order.
    virtual std::vector<std::string> languages() = 0;
    // Whether it translates from `from` to `to` (minimal codes) now.
    virtual bool hasPair(const std::string& from, const std::string& to) = 0;
    // One text per input, in input order; a text it gave no answer for stays as it was. Throws
    // TranslationError, or Cancelled when `stop` is requested.
    virtual std::vector<std::string> translate(const std::vector<std::string>& texts, const std::string& from,
                                               const std::string& to, std::stop_token stop) = 0;
};

// Answers matched to their texts: `id` is read as a decimal index; an answer without one, with one that is
// not a decimal integer, or outside [first, first + count) is ignored.
std::optional<std::size_t> answerIndex(std::string_view id, std::size_t first, std::size_t count);

} // namespace oskel
