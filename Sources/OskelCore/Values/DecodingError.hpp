#pragma once

// The error of every JSON reader of stored values. what() reads like a sentence.

#include <stdexcept>
#include <string>

namespace oskel {

class DecodingError : public std::runtime_error {
public:
    enum class Kind {
        invalidJSON,   // the text is not JSON at all
        typeMismatch,  // a key holds a value of the wrong JSON type
        keyNotFound,   // a required key is missing
        dataCorrupted, // a value of the right type that names nothing valid
    };

    DecodingError(Kind kind, const std::string& detail);

    Kind kind() const noexcept { return kind_; }

    static DecodingError typeMismatch(const std::string& key, const char* expected);
    static DecodingError keyNotFound(const std::string& key);
    static DecodingError dataCorrupted(const std::string& key, const std::string& what);

private:
    Kind kind_;
};

} // namespace oskel
