/*
 * Builds the sentence a ModelError carries: a caller's description when one is given, else one
 * chosen by kind, with status filling in the HTTP code, or for otherUser the port.
 */
#include "Language/ModelError.hpp"

namespace oskel {

namespace {

std::string describe(ModelError::Kind kind, int status) {
    switch (kind) {
    case ModelError::Kind::notConfigured:
        return nonLocalAddressText;
    case ModelError::Kind::unreachable:
        return "the server couldn't be reached.";
    case ModelError::Kind::httpStatus:
        return "the server answered with an error (HTTP " + std::to_string(status) + ").";
    case ModelError::Kind::badAnswer:
        return "its answer didn't match the expected form.";
    case ModelError::Kind::tooLong:
        return "its answer was too long.";
    case ModelError::Kind::modelMissing:
        return "the server doesn't offer that model.";
    case ModelError::Kind::otherUser:
        return otherUsersServerText(status);
    }
    // Reached only for a value outside the named kinds.
    return "the server couldn't be reached.";
}

} // namespace

std::string otherUsersServerText(int port) {
    return "The server on port " + std::to_string(port) + " belongs to another user of this computer.";
}

// ModelError(Kind::httpStatus, 503) reads "the server answered with an error (HTTP 503)."
ModelError::ModelError(Kind kind, int status, std::string description)
    : std::runtime_error(description.empty() ? describe(kind, status) : std::move(description)), kind_(kind),
      status_(status) {}

} // namespace oskel
