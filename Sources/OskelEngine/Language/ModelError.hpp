#pragma once

// Why a request to the on-device language model failed, with the short sentence shown after
// "couldn't answer: ".

#include <stdexcept>
#include <string>

namespace oskel {

class ModelError : public std::runtime_error {
public:
    enum class Kind {
        notConfigured, // no address, or one that is not on this computer
        unreachable,   // refused, no answer, or the connection broke
        httpStatus,    // any status but 200, redirects included
        badAnswer,     // not the JSON of the expected form
        tooLong,       // over the reply's size cap
        modelMissing,  // the configured model is not among those the server lists
        otherUser,     // the server's socket belongs to another user of this computer (status: its port)
    };

    explicit ModelError(Kind kind, int status = 0, std::string description = {});

    Kind kind() const { return kind_; }
    int status() const { return status_; }

private:
    Kind kind_;
    int status_;
};

// Refusal of an address that is not on this computer.
inline constexpr const char* nonLocalAddressText =
    "Only an address on this computer can be used (localhost, 127.0.0.1 or ::1).";

// Refusal of a server another user of this computer runs: loopback ports are not per user.
std::string otherUsersServerText(int port);

} // namespace oskel
