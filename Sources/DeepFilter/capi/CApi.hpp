#pragma once

// The record behind the C interface's opaque handle (C++ side only).

#include "DfNetwork.hpp"
#include "capi/deep_filter.h"
#include "logging/Logging.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace oskel::df::capi {

struct DFState {
    std::unique_ptr<DfNetwork> network;
    std::optional<logging::LogReceiver> logQueue; // present only when logging was asked for
    std::vector<float> lsnrs;                     // one run of frames' estimates, a whole number of blocks
};

inline DFState* fromHandle(::DFState* handle) {
    return reinterpret_cast<DFState*>(handle);
}

} // namespace oskel::df::capi
