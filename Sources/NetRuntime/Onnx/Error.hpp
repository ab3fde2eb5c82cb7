#pragma once

// The one error type of the runtime, thrown by every room from reading a model file to running it.

#include <stdexcept>

namespace oskel::net {

// Every failure of loading or running, with a text a developer can act on.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace oskel::net
