#pragma once

#include <stdexcept>
#include <string>

namespace oskel::df {

// A library failure; what() is the whole chain, outermost context first ("context: cause").
class DfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static DfError withContext(const std::string& context, const std::string& cause) {
        return DfError(cause.empty() ? context : context + ": " + cause);
    }
};

} // namespace oskel::df
