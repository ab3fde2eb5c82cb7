/*
 * Every DecodingError gets the same fixed lead-in sentence followed by a detail naming the key.
 * Each of the three factories chooses its Kind and words that detail, and kind() later reports
 * which one was chosen.
 */
#include "Values/DecodingError.hpp"

namespace oskel {

DecodingError::DecodingError(Kind kind, const std::string& detail)
    : std::runtime_error("The data couldn't be read because it isn't in the correct format. " + detail),
      kind_(kind) {}

DecodingError DecodingError::typeMismatch(const std::string& key, const char* expected) {
    // For example, typeMismatch("id", "a string") gives the detail `Expected a string for "id".`
    return {Kind::typeMismatch, "Expected " + std::string(expected) + " for \"" + key + "\"."};
}

DecodingError DecodingError::keyNotFound(const std::string& key) {
    return {Kind::keyNotFound, "No value for \"" + key + "\"."};
}

DecodingError DecodingError::dataCorrupted(const std::string& key, const std::string& what) {
    return {Kind::dataCorrupted, "\"" + key + "\": " + what};
}

} // namespace oskel
